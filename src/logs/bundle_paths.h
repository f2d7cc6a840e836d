// Where the support bundle looks: the user's home folder, paths below it,
// and the name test that picks files by a lower-case fragment.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::logs::detail {

// The home folder from HOME. Error: "$HOME is not defined" when it is unset
// or empty.
core::Result<std::string> homeDir();

// home and rel joined and cleaned lexically ("/Users/a/" and "Desktop" give
// "/Users/a/Desktop").
std::string joinHome(std::string_view home, std::string_view rel);

// The last element of path.
std::string_view baseName(std::string_view path);

// Whether name, lower-cased, contains fragment (lower-case ASCII). Letters
// are lowered as Unicode does for these fragments: ASCII letters, and the
// Kelvin sign, whose lower case is "k".
bool nameContains(std::string_view name, std::string_view fragment);

}  // namespace quenta::logs::detail
