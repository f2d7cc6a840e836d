// Reading the IPC key from its inherited descriptor.
#include "ipc/auth_key.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/format.h"
#include "core/io.h"

namespace quenta::ipc {

// Probes the descriptor with F_GETFD, which consumes no bytes, so an absent one gets its own
// error. Closing comes before the error check, so a failed read releases the descriptor too.
core::Result<AuthKey> readIPCAuthKey(int fd) {
  if (::fcntl(fd, F_GETFD) == -1) return core::Errorf("ipc auth fd %d unavailable", fd);
  AuthKey key{};
  core::FdReader in(fd, "ipcauthkey");
  core::Err err = core::ReadFull(in, std::span<char>(reinterpret_cast<char*>(key.data()), key.size()));
  ::close(fd);
  if (err) return core::Errorf("read ipc key: %w", err);
  return key;
}

}  // namespace quenta::ipc
