// The authenticated input channel: every inbound line carries a sequence
// number and an HMAC-SHA-256 code made with the IPC key. Lines that pass are
// forwarded, stripped of both, as {"type","data"} lines; the rest are logged
// once and dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/io.h"
#include "core/result.h"
#include "ipc/auth_key.h"
#include "ipc/hmac.h"

namespace quenta::ipc {

// One inbound line. Member names match without regard to case; when a
// member repeats, the last one wins; unknown members are ignored.
struct Envelope {
  std::string Type;                // decoded
  std::optional<std::string> Data; // raw JSON text as received; absent: nullopt
  uint64_t Seq = 0;
  std::string Mac;                 // Base64 text
};

core::Result<Envelope> parseEnvelope(std::string_view line);

// The signed body {"type":T,"data":D,"seq":S}: T re-encoded by the exact
// string rules, D with white space outside strings removed (null when
// absent), S in decimal. No trailing LF.
std::string marshalMacBody(std::string_view type, std::optional<std::string_view> rawData, uint64_t seq);

// The code of a body: Base64 of HMAC-SHA-256 over "v1\n" and the body.
std::string macOfBody(HmacSha256& hmac, std::string_view body);

// Checks lines against one key and keeps the last accepted sequence number.
class LineAuthenticator {
 public:
  // An empty key is accepted here and fails every line ("missing ipc mac key").
  explicit LineAuthenticator(std::span<const unsigned char> key);

  // The forwarded line ({"type":T,"data":D} and LF), the empty text when the
  // line is blank, or the rejection: "missing ipc mac key", "missing type",
  // "missing or zero seq", "missing mac", "seq replay or out of order",
  // "bad mac", or the JSON reader's error. Only acceptance advances lastSeq.
  core::Result<std::string> transformLine(std::string_view line);

  uint64_t lastSeq() const { return lastSeq_; }

 private:
  std::optional<HmacSha256> hmac_;
  uint64_t lastSeq_ = 0;
};

// Starts the reading task on input and returns the stream of forwarded lines.
// The stream ends (ErrEOF) when the input ends and fails with the input's
// error when reading fails. Each forwarded line is handed over synchronously:
// the task waits until the consumer has read all of it. Dropping the stream
// makes the task stop at its next hand-over.
std::shared_ptr<core::Reader> NewAuthenticatedReader(std::shared_ptr<core::Reader> input,
                                                     const AuthKey& key);

}  // namespace quenta::ipc
