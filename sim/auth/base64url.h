// Unpadded URL-safe Base64, the encoding of every part of a JWT.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sim::auth {

std::string EncodeBase64Url(std::string_view bytes);
// Nothing when the text has padding, characters outside the URL-safe
// alphabet, or a length no encoding produces.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace sim::auth
