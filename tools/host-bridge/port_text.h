// The text of a port file: the port checked for UTF-8 and escaped as a JSON
// string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenta::hostbridge {

// {"Port":"<port>"} with the port escaped as a JSON string (quote,
// backslash and control characters; everything else as it is, so "8080"
// gives {"Port":"8080"}). None when port is not valid UTF-8.
std::optional<std::string> PortFileContent(std::string_view port);

}  // namespace quenta::hostbridge
