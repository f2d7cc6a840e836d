// The IPC key: 32 raw bytes handed over by the desktop app on descriptor 3
// at start, read once and never written anywhere.
#pragma once

#include <array>

#include "core/result.h"

namespace quenta::ipc {

inline constexpr int kAuthKeyFd = 3;
inline constexpr std::size_t kAuthKeySize = 32;

using AuthKey = std::array<unsigned char, kAuthKeySize>;

// Reads exactly 32 bytes from fd (no byte beyond the 32nd) and closes fd in
// every case. Errors: "ipc auth fd 3 unavailable" when fd is not open,
// "read ipc key: <cause>" when reading fails or the stream ends early.
core::Result<AuthKey> readIPCAuthKey(int fd = kAuthKeyFd);

}  // namespace quenta::ipc
