// Name and path texts (internal): extensions, names without them, the last
// element of a slash path, file names from percent-encoded path URLs, and
// literal replacement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenta::conform::detail {

// The extension of a path: from its last "." on, provided no "/" follows
// that "."; empty when there is none ("a/b.c.dpx" -> ".dpx", "a.b/c" -> "").
std::string_view Ext(std::string_view path);

// The extension as a type word: lower case (ASCII letters), every "."
// removed ("cut.EDL" -> "edl", "cut." -> "").
std::string ExtensionWord(std::string_view path);

// The name without its extension ("A001.mov" -> "A001", "shot" -> "shot").
std::string_view WithoutExt(std::string_view name);

// The last element of a slash path: trailing "/" removed first; a path of
// only "/" gives "/", the empty path ".".
std::string BaseName(std::string_view path);

// The last path element of a percent-encoded path ("%XX" is a byte, "+" a
// blank); none when an escape is malformed.
std::optional<std::string> FileNameFromPathURL(std::string_view pathURL);

// text with every occurrence of from (not empty) replaced by to, left to
// right, without overlaps.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quenta::conform::detail
