// The sending side of the authenticated input channel: builds signed lines
// exactly as the desktop app must, with increasing sequence numbers. Used by
// the command-line driver and the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ipc/auth_key.h"
#include "ipc/hmac.h"

namespace quenta::ipc {

// A fresh random key from the system's secure generator.
AuthKey GenerateAuthKey();

class LineSigner {
 public:
  explicit LineSigner(const AuthKey& key, uint64_t firstSeq = 1);

  // The signed line {"type":T,"data":D,"seq":S,"mac":M} with LF, using the
  // next sequence number. data is raw JSON text (nullopt: no data member);
  // it is sent as given and must be one valid JSON value.
  core::Result<std::string> Sign(std::string_view type, std::optional<std::string_view> data);

  // The same with an explicit sequence number (the counter is not moved).
  core::Result<std::string> SignWithSeq(std::string_view type, std::optional<std::string_view> data,
                                        uint64_t seq);

  uint64_t nextSeq() const { return next_; }

 private:
  HmacSha256 hmac_;
  uint64_t next_;
};

}  // namespace quenta::ipc
