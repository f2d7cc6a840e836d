// Access tokens: HS256 JWTs signed under a key made at start, with the
// issuer's generation in "gen" so that every earlier token can be revoked.
#include "auth/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <random>

#include <nlohmann/json.hpp>

#include "auth/base64url.h"

namespace sim::auth {

namespace {

using nlohmann::json;

// Makes and checks three-part tokens of the form header.claims.signature. Issue encodes both JSON
// parts, signs their joined text and appends the signature; Verify takes off an optional scheme,
// splits at the dots, recomputes the signature over the text as received and reads the claims
// after it has matched. Both rely on the key set in the constructor and on the generation counter,
// which ExpireAll raises so that the number in older tokens no longer fits. Lifetime and
// generation are atomics, so they can change while requests are being checked.
constexpr std::size_t kKeyBytes = 32;
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Not reached on a working system; a process-local key is still unknown
    // to clients, which is all the simulation needs.
    std::random_device rd;
    for (char& c : out) c = static_cast<char>(rd());
  }
  return out;
}

// Returns the raw 32-byte MAC, not text. It can contain zero bytes, so the string is built with an
// explicit length.
std::string sign(const std::string& key, std::string_view signingInput) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "Bearer <jwt>" as clients send it in a header or a query parameter.
std::string_view stripScheme(std::string_view token) {
  // The casts matter: isspace and tolower are undefined for negative values, which a plain char
  // above 127 can have.
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  token = trim(token);
  constexpr std::string_view scheme = "bearer";
  // White space must follow the six letters, so a bare token that happens to begin with "bearer"
  // is left whole. For "Bearer abc", token[6] is the space and the trimmed rest is "abc".
  if (token.size() > scheme.size() && std::isspace(static_cast<unsigned char>(token[scheme.size()]))) {
    bool match = true;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      match = match && std::tolower(static_cast<unsigned char>(token[i])) == scheme[i];
    }
    if (match) token = trim(token.substr(scheme.size()));
  }
  return token;
}

std::optional<json> decodeJsonPart(std::string_view part) {
  const std::optional<std::string> text = DecodeBase64Url(part);
  if (!text) return std::nullopt;
  // The false argument turns off exceptions: malformed text yields a discarded value, tested on
  // the next line.
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing claim, a string and a fraction such as 1.5 all give nullopt, so Verify can refuse them
// in one test.
std::optional<std::int64_t> intClaim(const json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

TokenIssuer::TokenIssuer(std::chrono::seconds lifetime)
    : key_(randomBytes(kKeyBytes)), lifetimeSeconds_(lifetime.count()) {}

std::string TokenIssuer::Issue(const std::string& userId) {
  const std::int64_t now = nowSeconds();
  // "jti" makes two tokens for one user in one second differ, so a client
  // can tell a renewed token from the one it had.
  const json claims = {{"sub", userId},
                       {"iat", now},
                       {"exp", now + lifetimeSeconds_.load()},
                       {"gen", generation_.load()},
                       {"jti", EncodeBase64Url(randomBytes(9))}};
  std::string input = EncodeBase64Url(kHeader) + "." + EncodeBase64Url(claims.dump());
  const std::string signature = EncodeBase64Url(sign(key_, input));
  return input + "." + signature;
}

// Stricter about form than stripScheme: the scheme must be the very first characters and be
// followed by a plain space. The token itself is not verified here.
bool TokenIssuer::HasBearerScheme(std::string_view authorization) {
  constexpr std::string_view scheme = "bearer ";
  if (authorization.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return false;
  }
  return !stripScheme(authorization).empty();
}

std::optional<TokenClaims> TokenIssuer::Verify(std::string_view token) const {
  token = stripScheme(token);
  const std::size_t dot1 = token.find('.');
  // A missing first dot is passed on as npos, so one test covers no dot and one dot. "a.b.c" gives
  // 1 and 3; a third dot is refused as well.
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;

  // The algorithm is fixed: a token naming another ("none", RS256) is
  // refused before its signature is looked at.
  const std::optional<json> header = decodeJsonPart(token.substr(0, dot1));
  if (!header || header->value("alg", json()) != "HS256") return std::nullopt;

  const std::optional<std::string> signature = DecodeBase64Url(token.substr(dot2 + 1));
  const std::string expected = sign(key_, token.substr(0, dot2));
  // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // buffers. Its running time does not depend on where they differ.
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }

  const std::optional<json> claims = decodeJsonPart(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return std::nullopt;
  const auto sub = claims->find("sub");
  const std::optional<std::int64_t> iat = intClaim(*claims, "iat");
  const std::optional<std::int64_t> exp = intClaim(*claims, "exp");
  const std::optional<std::int64_t> gen = intClaim(*claims, "gen");
  if (sub == claims->end() || !sub->is_string() || !iat || !exp || !gen) return std::nullopt;
  // The expiry second itself is already too late: issued at 1000 with a lifetime of 3600, a token
  // passes at 4599 and fails at 4600.
  if (*gen != generation_.load() || nowSeconds() >= *exp) return std::nullopt;
  return TokenClaims{sub->get<std::string>(), *iat, *exp};
}

void TokenIssuer::ExpireAll() { generation_.fetch_add(1); }

// Affects tokens issued from now on; those already out keep the "exp" written into them.
void TokenIssuer::SetLifetime(std::chrono::seconds lifetime) { lifetimeSeconds_ = lifetime.count(); }

std::chrono::seconds TokenIssuer::Lifetime() const { return std::chrono::seconds(lifetimeSeconds_.load()); }

}  // namespace sim::auth
