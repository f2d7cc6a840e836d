// Signed line construction for senders.
#include "ipc/line_signer.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "core/json_scan.h"
#include "ipc/auth_reader.h"

namespace quenta::ipc {

AuthKey GenerateAuthKey() {
  AuthKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    std::fputs("[ipc] no secure random source\n", stderr);
    std::abort();
  }
  return key;
}

LineSigner::LineSigner(const AuthKey& key, uint64_t firstSeq) : hmac_(key), next_(firstSeq) {}

core::Result<std::string> LineSigner::Sign(std::string_view type, std::optional<std::string_view> data) {
  auto line = SignWithSeq(type, data, next_);
  if (line.ok()) ++next_;
  return line;
}

core::Result<std::string> LineSigner::SignWithSeq(std::string_view type, std::optional<std::string_view> data,
                                                  uint64_t seq) {
  if (data) {
    if (core::Err err = core::json::Validate(*data)) return err;
  }
  // The checker signs the type as it decodes it (bytes that are not UTF-8
  // become U+FFFD); sign that same text.
  std::string decodedType = core::json::DecodeString(core::json::EncodeString(type));
  std::string body = marshalMacBody(decodedType, data, seq);
  std::string line = "{\"type\":";
  line += core::json::EncodeString(type);
  if (data) {
    line += ",\"data\":";
    line += *data;
  }
  line += ",\"seq\":" + std::to_string(seq);
  line += ",\"mac\":\"" + macOfBody(hmac_, body) + "\"}\n";
  return line;
}

}  // namespace quenta::ipc
