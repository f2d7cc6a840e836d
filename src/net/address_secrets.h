// The secret parameters of addresses (presigned signatures, credentials,
// tokens), masked wherever an address may reach a log or an error text.
#pragma once

#include <string>
#include <string_view>

namespace quenta::net {

// The text with the value of every sensitive query parameter of any address
// in it replaced by "***". A parameter starts after "?", "&" or the JSON
// escape "\u0026" and is sensitive when its name, in any letter case, is
// "authorization" or contains "sig", "token" or "credential" (X-Amz-Signature,
// X-Amz-Credential, X-Amz-Security-Token, Signature, sig, access_token, ...).
// A value ends at "&", "#", a quote, a backslash, "<", ">" or white space.
std::string MaskAddressSecrets(std::string_view text);

}  // namespace quenta::net
