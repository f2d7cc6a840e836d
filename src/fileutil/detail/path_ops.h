// Path text operations shared by the file utilities: lexical cleaning,
// joining and relative paths with "/" as separator, query-component
// decoding, making a path absolute, and resolving symbolic links component
// by component. Not part of the subsystem's interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::fileutil::detail {

// The shortest path naming the same file by lexical processing alone:
// repeated separators collapse, "." elements go, each ".." removes the
// element before it, ".." at the start of a rooted path goes, a trailing
// separator goes (except for "/"). The empty path becomes ".".
std::string cleanPath(std::string_view path);

// a and b joined with one separator and cleaned; an empty part is left out,
// and two empty parts give the empty path.
std::string joinPath(std::string_view a, std::string_view b);

// The path that, joined to base, names the same file as target, both taken
// cleaned. None when one is rooted and the other is not, or when base has a
// ".." that cannot be matched ("../a" against "b").
std::optional<std::string> relPath(std::string_view base, std::string_view target);

// Decodes a query component: "%" with two hexadecimal digits becomes that
// byte, "+" becomes a space. None when a "%" is not followed by two
// hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view text);

// The path made absolute against the current working folder, without any
// lexical cleaning (so that ".." keeps the meaning the system gives it after
// a symbolic link). Fails when the working folder cannot be read, or with
// "invalid argument" when the path holds a NUL byte, which no file name can.
core::Result<std::string> absolutePath(std::string_view path);

// The absolute path with every symbolic link resolved as the system does
// when it opens the path: element by element, ".." applied to the folder
// reached so far. From the first element that cannot be examined (it does
// not exist yet, cannot be searched, or links loop) on, the rest is applied
// lexically. The result is clean and absolute.
std::string resolveLinks(std::string_view absolute);

// A path usable as a C string: none when it holds a NUL byte.
inline bool hasNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace quenta::fileutil::detail
