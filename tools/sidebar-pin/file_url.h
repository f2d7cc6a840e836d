// File URLs of sidebar entries: an absolute, lexically normalised path (a
// relative one is taken relative to the current folder) and its "file://"
// text with every byte outside the unreserved set and "/" percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quenta::sidebar {

class FileURL {
 public:
  // The URL of a path. "." and ".." segments and repeated or trailing
  // slashes are folded away without looking at the disk. None for an empty
  // path, a path holding NUL, or a relative path when the current folder
  // cannot be read.
  static std::optional<FileURL> FromPath(std::string_view path);

  const std::string& path() const { return path_; }
  // "file://" followed by the encoded path; a blank or a line break in the
  // path becomes %20 or %0A, so the text never spans two lines.
  std::string string() const;

 private:
  explicit FileURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace quenta::sidebar
