// Local file status: whether a path exists, a file's size, and the xxHash64
// digest of a file's content as the service reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quenta::fileutil {

// False only when the system says the path does not exist (links are
// followed). Any other outcome, a refused permission among them, answers
// true, so that nothing that might be there is taken as absent.
bool PathExists(std::string_view path);

// The size of the file at path (links followed). Error: "stat PATH: TEXT".
core::Result<int64_t> GetFileSize(std::string_view path);

// The XXH64 digest (seed 0) of the whole content of the file at path, as 16
// lower-case hexadecimal digits. The file is read once from start to end.
// Errors: "open PATH: TEXT" when it cannot be opened, "read PATH: TEXT" when
// reading fails part way (no digest of a partial content is ever returned).
core::Result<std::string> XXHash(std::string_view path);

// The same digest of the file open at fd, read by position from its first
// byte (the descriptor's offset is neither used nor moved); path names it in
// errors ("read PATH: TEXT").
core::Result<std::string> XXHashOf(int fd, std::string_view path);

}  // namespace quenta::fileutil
