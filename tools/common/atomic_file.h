// Atomic replacement of a small file: the content goes to a fresh temporary
// file in the destination's folder, is flushed to disk and renamed over the
// destination, so readers see the old content or the new, never a mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenta::tools {

// Replaces (or creates) the regular file at path with content. An existing
// file keeps its permission bits; a new one gets 0666 less the umask. The
// temporary file is created exclusively under a random name (a symlink
// planted there is never followed) and removed again on failure, when the
// old content stays. Returns a description of the failure, or none.
std::optional<std::string> ReplaceFileAtomically(const std::string& path, std::string_view content);

// The whole content of the file at path into content; an absent file is
// empty. False when the file exists but cannot be read.
bool ReadWholeFile(const std::string& path, std::string& content);

}  // namespace quenta::tools
