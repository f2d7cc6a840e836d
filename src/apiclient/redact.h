// Secrets out of texts that reach logs and error messages: the signature
// parts of presigned storage addresses, the user's access token, and the
// credential header fields of a response.
#pragma once

#include <string>
#include <string_view>

namespace quenta::apiclient {

// The text with the value of every sensitive query parameter of any address
// in it replaced by "***". A parameter starts after "?", "&" or the JSON
// escape "\u0026" and is sensitive when its name, in any letter case, is
// "authorization" or contains "sig", "token" or "credential" (X-Amz-Signature,
// X-Amz-Credential, X-Amz-Security-Token, Signature, sig, access_token, ...).
// A value ends at "&", "#", a quote, a backslash, "<", ">" or white space.
std::string MaskAddressSecrets(std::string_view text);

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
