// Splitting, Base64 decoding and JSON reading of the access token's payload.
#include "apiclient/jwt.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/timing.h"

namespace quenta::apiclient {

namespace {

// The value of one character of the URL-safe alphabet, -1 for any other.
int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded URL-safe Base64; line breaks are skipped. A character outside the
// alphabet (padding included) or a dangling last character is an error
// naming its position.
core::Result<std::string> decodeRawURLBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, inGroup = 0;
  std::size_t lastAt = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    const int v = base64URLValue(c);
    if (v < 0) return core::Errorf("illegal base64 data at input byte %d", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    inGroup = (inGroup + 1) % 4;
    lastAt = i;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (inGroup == 1) return core::Errorf("illegal base64 data at input byte %d", lastAt);
  return out;
}

// A claim in whole seconds: absent or null gives the epoch; anything but a
// whole number that fits 64 bits is an error.
core::Err readSeconds(const nlohmann::json& payload, const char* name, Seconds& out) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return nullptr;
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() ||
       it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
    out = Seconds(std::chrono::seconds(it->get<int64_t>()));
    return nullptr;
  }
  return core::Errorf("cannot read JWT claim %q: %s is not a whole number of seconds", name, it->dump());
}

}  // namespace

core::Result<Claims> decode(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return core::Errorf("invalid JWT. Has only %d of 2 parts", parts.size());

  auto [payload, err] = decodeRawURLBase64(parts[1]);
  if (err) return core::Errorf("failed decoding JWT string\n%v", err);

  nlohmann::json j;
  try {
    j = nlohmann::json::parse(payload);
  } catch (const nlohmann::json::exception& e) {
    return core::NewErr(e.what());
  }
  if (!j.is_object()) return core::Errorf("cannot read JWT claims from %s", j.type_name());
  Claims claims;
  if (core::Err e = readSeconds(j, "exp", claims.ExpiresAt)) return e;
  if (core::Err e = readSeconds(j, "iat", claims.IssuedAt)) return e;
  return claims;
}

bool ShouldRefreshAuthToken(std::string_view token) {
  auto [claims, err] = decode(token);
  if (err) return false;
  // Whole seconds on both sides: no overflow for any 64-bit claim.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto ahead = std::chrono::ceil<std::chrono::seconds>(core::timing().tokenRefreshAhead);
  const int64_t exp = claims.ExpiresAt.time_since_epoch().count();
  const int64_t limit = now.time_since_epoch().count() + ahead.count();
  return exp < limit;
}

}  // namespace quenta::apiclient
