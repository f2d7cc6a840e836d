// Signing and checking presigned storage addresses: the signed text is the
// method, the decoded path, the signing time and the lifetime; the key is 32
// random bytes made when the signer is built and never leaves the process.
#include "storage/presign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <random>

namespace sim::storage {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
// Storage checks no credential; clients only expect the parameter.
constexpr std::string_view kCredentialOwner = "KORVIDSIMSTORAGE";
constexpr std::size_t kSignatureHexLength = 64;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string formatDate(std::int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int digitsValue(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// The unix time of a "YYYYMMDDTHHMMSSZ" text; nullopt when it is anything else.
std::optional<std::int64_t> parseDate(std::string_view text) {
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return std::nullopt;
  if (!allDigits(text.substr(0, 8)) || !allDigits(text.substr(9, 6))) return std::nullopt;
  std::tm tm{};
  tm.tm_year = digitsValue(text.substr(0, 4)) - 1900;
  tm.tm_mon = digitsValue(text.substr(4, 2)) - 1;
  tm.tm_mday = digitsValue(text.substr(6, 2));
  tm.tm_hour = digitsValue(text.substr(9, 2));
  tm.tm_min = digitsValue(text.substr(11, 2));
  tm.tm_sec = digitsValue(text.substr(13, 2));
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  const std::time_t t = timegm(&tm);
  // timegm normalises days past the month's end; a round trip rejects them.
  if (formatDate(t) != text) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> parseSeconds(std::string_view text) {
  if (!allDigits(text) || text.size() > 12) return std::nullopt;
  std::int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string signature(const std::string& key, std::string_view method, std::string_view path,
                      std::string_view date, std::string_view expires) {
  std::string text;
  text.reserve(method.size() + path.size() + date.size() + expires.size() + 3);
  text.append(method).append("\n").append(path).append("\n").append(date).append("\n").append(expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &macLength);
  return hex(mac, macLength);
}

// The path as it goes into an address: each segment escaped, slashes kept.
std::string encodePath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out += server::PercentEncode(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace

Presigner::Presigner() : key_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), static_cast<int>(key_.size())) != 1) {
    std::random_device rd;
    for (char& c : key_) c = static_cast<char>(rd());
  }
}

std::string Presigner::Sign(std::string_view base, std::string_view method, std::string_view path,
                            std::chrono::seconds lifetime) const {
  // Dates have whole seconds: an address made in the second of an
  // ExpireAll is dated just after it, so it is not expired with the rest.
  const std::int64_t signedAt = std::max(unixNow(), expiredBefore_.load());
  const std::string date = formatDate(signedAt);
  const std::string expires = std::to_string(std::max<std::int64_t>(lifetime.count(), 0));
  const std::string credential =
      std::string(kCredentialOwner) + "/" + date.substr(0, 8) + "/local/storage/korvid_request";

  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += encodePath(path);
  url += "?X-Amz-Algorithm=" + std::string(kAlgorithm);
  url += "&X-Amz-Credential=" + server::PercentEncode(credential);
  url += "&X-Amz-Date=" + date;
  url += "&X-Amz-Expires=" + expires;
  url += "&X-Amz-SignedHeaders=host";
  url += "&X-Amz-Signature=" + signature(key_, method, path, date, expires);
  return url;
}

Presigner::Check Presigner::Verify(const server::Request& request) const {
  const auto algorithm = request.Query("X-Amz-Algorithm");
  const auto date = request.Query("X-Amz-Date");
  const auto expires = request.Query("X-Amz-Expires");
  const auto given = request.Query("X-Amz-Signature");
  if (!algorithm || *algorithm != kAlgorithm || !date || !expires || !given) return Check::BadSignature;
  const auto signedAt = parseDate(*date);
  const auto lifetime = parseSeconds(*expires);
  if (!signedAt || !lifetime || given->size() != kSignatureHexLength) return Check::BadSignature;

  // A HEAD is the head of the GET its address was made for.
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  const std::string expected = signature(key_, method, request.path, *date, *expires);
  if (CRYPTO_memcmp(expected.data(), given->data(), kSignatureHexLength) != 0) return Check::BadSignature;

  if (*signedAt < expiredBefore_.load() || unixNow() >= *signedAt + *lifetime) return Check::Expired;
  return Check::Valid;
}

void Presigner::ExpireAll() {
  // Everything dated up to now is expired, including addresses dated
  // ahead by an earlier ExpireAll in this same second.
  std::int64_t before = expiredBefore_.load();
  while (!expiredBefore_.compare_exchange_weak(before, std::max(unixNow(), before) + 1)) {
  }
}

}  // namespace sim::storage
