// HMAC-SHA-256 on precomputed pad states, Base64, constant-time comparison.
#include "ipc/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>

namespace quenta::ipc {

namespace {
// Computes HMAC-SHA-256 with OpenSSL digest contexts and offers Base64 and comparison helpers for
// the result. The constructor hashes both key pads once; Compute copies each keyed state into a
// scratch context before adding data, so the originals stay fit for the next call. A failed digest
// call ends the process, so callers get no error to handle.
constexpr std::size_t kBlock = 64;

void check(int ok) {
  // The digest calls fail only on allocation failure or a broken library.
  if (ok != 1) {
    std::fputs("[ipc] sha256 failed\n", stderr);
    std::abort();
  }
}
}  // namespace

HmacSha256::HmacSha256(std::span<const unsigned char> key)
    : inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()), scratch_(EVP_MD_CTX_new()) {
  if (inner_ == nullptr || outer_ == nullptr || scratch_ == nullptr) check(0);
  std::array<unsigned char, kBlock> k{};
  // Keys longer than a block are replaced by their digest, shorter ones are padded with zeros: a
  // 32-byte key fills the first half of k.
  if (key.size() > kBlock) {
    unsigned int n = 0;
    check(EVP_Digest(key.data(), key.size(), k.data(), &n, EVP_sha256(), nullptr));
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<unsigned char, kBlock> pad{};
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  check(EVP_DigestInit_ex(inner_, EVP_sha256(), nullptr));
  check(EVP_DigestUpdate(inner_, pad.data(), pad.size()));
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  check(EVP_DigestInit_ex(outer_, EVP_sha256(), nullptr));
  check(EVP_DigestUpdate(outer_, pad.data(), pad.size()));
  // OPENSSL_cleanse is used because a plain memset just before the buffers go out of scope could
  // be optimised away.
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
}

HmacSha256::~HmacSha256() {
  EVP_MD_CTX_free(inner_);
  EVP_MD_CTX_free(outer_);
  EVP_MD_CTX_free(scratch_);
}

Mac HmacSha256::Compute(std::initializer_list<std::string_view> parts) {
  Mac inner{};
  Mac mac{};
  unsigned int n = 0;
  check(EVP_MD_CTX_copy_ex(scratch_, inner_));
  for (std::string_view p : parts) check(EVP_DigestUpdate(scratch_, p.data(), p.size()));
  check(EVP_DigestFinal_ex(scratch_, inner.data(), &n));
  check(EVP_MD_CTX_copy_ex(scratch_, outer_));
  check(EVP_DigestUpdate(scratch_, inner.data(), inner.size()));
  check(EVP_DigestFinal_ex(scratch_, mac.data(), &n));
  return mac;
}

std::string Base64(std::span<const unsigned char> bytes) {
  // One extra byte holds the NUL that EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45, and
  // the resize below leaves 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers all differences instead of stopping at the first, so the position of a mismatch does
  // not show in the time taken.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace quenta::ipc
