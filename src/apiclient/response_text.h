// The texts the API client makes of a response it does not accept: the body
// re-indented when it is JSON, else a dump of the whole response with its
// credential header fields masked.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quenta::apiclient {

// The JSON text with one value per line and one tab per level of nesting:
// ": " after each member name, empty objects and arrays kept as "{}" and
// "[]", strings and numbers exactly as written, leading white space dropped
// and trailing white space kept. Nothing when the text is not one JSON value.
std::optional<std::string> IndentJSON(std::string_view text);

// "PROTO STATUS REASON", each header field, an empty line and the body, lines
// ended by CR LF. Credential fields (IsCredentialHeader) show "***".
std::string DumpResponse(const net::Response& resp);

// The reason phrase of a status ("Not Found"); "status code N" when unknown.
std::string StatusText(int status);

}  // namespace quenta::apiclient
