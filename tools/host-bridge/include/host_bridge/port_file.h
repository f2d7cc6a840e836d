// libHostBridge's C++ interface: the port file written as PortFile's class
// operation, and the file URL it is written to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_bridge.h"

namespace quenta::hostbridge {

class HOSTBRIDGE_API FileURL {
 public:
  // "file:///path" or "file://localhost/path" (also "file:/path"), with
  // percent escapes decoded. None for another scheme or host, a malformed
  // escape, an escaped NUL, a query or a fragment (an unescaped "?" or "#"
  // in a path is taken as a mistake, not silently cut off).
  static std::optional<FileURL> FromString(std::string_view text);
  // The URL of a path; a relative one is taken relative to the current
  // folder. None for an empty path, one holding NUL, or an unknown folder.
  static std::optional<FileURL> FromPath(std::string_view path);

  // The absolute file-system path.
  const std::string& path() const { return path_; }

 private:
  explicit FileURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class HOSTBRIDGE_API PortFile {
 public:
  // Writes {"Port":"<port>"} to url as HostBridgeWritePort does: 0 when the
  // file was written, 1 (and one error entry in the system log) when not.
  static int writePortTo(const char* port, const FileURL& url);
};

}  // namespace quenta::hostbridge
