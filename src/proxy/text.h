// White space trimming as the proxy settings are read: ASCII white space
// only (environment values, the settings' input, a proxy script's answer).
#pragma once

#include <string_view>

namespace quenta::proxy {

inline std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace quenta::proxy
