// Review-link credentials from REST headers and the GraphQL share header.
#include "apicommon/credentials.h"

namespace sim::apicommon {

namespace {

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<LinkCredentials> RestLinkCredentials(const server::Request& request) {
  std::string id = request.Header("x-review-link-id");
  if (id.empty()) return std::nullopt;
  return LinkCredentials{std::move(id), request.Header("x-password")};
}

ShareHeader GraphQLLinkCredentials(const server::Request& request) {
  ShareHeader out;
  const std::string value = request.Header("x-korvid-share-authentication");
  if (value.empty()) return out;
  std::optional<std::string> decoded = DecodeBase64(value);
  const std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
  if (colon == std::string::npos || colon == 0) {
    out.malformed = true;
    return out;
  }
  out.credentials = LinkCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  return out;
}

std::string EncodeShareAuthentication(std::string_view id, std::string_view password) {
  return EncodeBase64Url(std::string(id) + ":" + std::string(password));
}

std::string EncodeBase64Url(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                       static_cast<unsigned char>(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kUrlAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = raw.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    out += kUrlAlphabet[(v >> 18) & 63];
    out += kUrlAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kUrlAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace sim::apicommon
