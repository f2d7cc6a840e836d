// Review-link credentials as clients send them: two plain headers on REST
// ("x-review-link-id", "x-password"), one header on GraphQL
// ("x-korvid-share-authentication": URL-safe Base64 of "id:password").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace sim::apicommon {

struct LinkCredentials {
  std::string id;
  std::string password;
};

// Nothing when the request names no review link.
std::optional<LinkCredentials> RestLinkCredentials(const server::Request& request);

struct ShareHeader {
  std::optional<LinkCredentials> credentials;  // nothing when absent
  bool malformed = false;                      // present but not Base64 of "id:password"
};
ShareHeader GraphQLLinkCredentials(const server::Request& request);

// The header value a client sends for a link (padded URL-safe Base64).
std::string EncodeShareAuthentication(std::string_view id, std::string_view password);

// Padded URL-safe Base64.
std::string EncodeBase64Url(std::string_view raw);
// Base64 in its URL-safe or standard alphabet, padded or not; nothing when
// the text is not Base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace sim::apicommon
