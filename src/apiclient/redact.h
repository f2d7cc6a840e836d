// Secrets out of texts that reach logs and error messages: the signature
// parts of presigned storage addresses, the user's access token, and the
// credential header fields of a response.
#pragma once

#include <string>
#include <string_view>

#include "net/address_secrets.h"

namespace quenta::apiclient {

// Secret parameters of addresses: see net/address_secrets.h.
using net::MaskAddressSecrets;

// The text with every occurrence of the access token's credential (the
// value after "Bearer ", or the whole value without that word) replaced by
// "***". Tokens shorter than kMinMaskedToken bytes are left alone: they
// cannot be told apart from ordinary words.
inline constexpr std::size_t kMinMaskedToken = 8;
std::string MaskAccessToken(std::string text, std::string_view accessToken);

// Both of the above.
std::string Redact(std::string_view text, std::string_view accessToken);

// True for header fields that carry credentials and never appear in a dump:
// Authorization, Proxy-Authorization, Cookie, Set-Cookie (any letter case).
bool IsCredentialHeader(std::string_view name);

}  // namespace quenta::apiclient
