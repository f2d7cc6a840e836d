// Review-link credentials from REST headers and the GraphQL share header.
#include "apicommon/credentials.h"

#include "auth/base64url.h"

namespace sim::apicommon {

// Reads review-link credentials from request headers and encodes them as clients send them. REST
// takes two headers as they are, while GraphQL decodes one and splits it. GraphQLLinkCredentials
// reads back what EncodeShareAuthentication makes if the id is not empty and holds no colon.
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
  // The first colon splits, so "ab:c:d" gives id "ab" and password "c:d". Text that fails to
  // decode counts as having no colon.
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
  std::string out = auth::EncodeBase64Url(raw);
  // Pads to a multiple of 4: length 6 gets two "=", and the outer % 4 gives length 8 none.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The standard alphabet differs from the URL-safe one in two characters.
  std::string urlSafe(text);
  for (char& c : urlSafe) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return auth::DecodeBase64Url(urlSafe);
}

}  // namespace sim::apicommon
