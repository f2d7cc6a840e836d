// HMAC-SHA-256 with the key schedule computed once: each code costs two
// digest-state copies and the hashing of the message itself.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quenta::ipc {

using Mac = std::array<unsigned char, 32>;

class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const unsigned char> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The code over the concatenation of the parts. Not safe for concurrent use
  // of one object (it reuses a scratch state).
  Mac Compute(std::initializer_list<std::string_view> parts);

 private:
  evp_md_ctx_st* inner_ = nullptr;    // state after hashing key XOR ipad
  evp_md_ctx_st* outer_ = nullptr;    // state after hashing key XOR opad
  evp_md_ctx_st* scratch_ = nullptr;
};

// Standard Base64 with "=" padding.
std::string Base64(std::span<const unsigned char> bytes);

// Compares two texts in time that depends only on their length.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quenta::ipc
