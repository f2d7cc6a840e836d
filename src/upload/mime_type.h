// The content type of a local file, found from its content (libmagic), for
// the asset record and the part uploads of an upload file.
#pragma once

#include <string>
#include <string_view>

namespace quenta::upload {

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// The standard type name ("video/quicktime", "image/png", ...) that the
// file's first bytes show; kDefaultMimeType when the file cannot be read or
// nothing is recognised. Links are followed. Safe from several tasks.
std::string DetectMimeType(const std::string& path);

}  // namespace quenta::upload
