// The texts of local paths an upload names its items by: the cleaned form
// of a path the user gave, and its last element.
#pragma once

#include <string>

namespace quenta::upload {

// path made absolute (against the working folder), cleaned lexically, without
// a trailing separator.
std::string cleanPath(const std::string& path);

// The last element of a path, trailing separators ignored ("/" for the root).
std::string baseName(const std::string& path);

}  // namespace quenta::upload
