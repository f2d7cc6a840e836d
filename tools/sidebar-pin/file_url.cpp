// File URLs of sidebar entries: absolute paths from command-line paths and
// their percent-encoded "file://" text.
#include "tools/sidebar-pin/file_url.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace quenta::sidebar {
namespace {

// Turns a path into an absolute, normalised one and renders it as percent-encoded URL text.
// FromPath puts the current folder in front of a relative path and stores what normalise returns;
// string encodes that stored path afresh on each call, with unreserved deciding which bytes stay
// as they are.
std::optional<std::string> currentFolder() {
  std::vector<char> buf(PATH_MAX);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles and tries again. Starting from 4096
    // bytes, the last attempt is made with 2 MiB.
    if (errno != ERANGE || buf.size() > (1U << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// Joins the segments of an absolute path, dropping empty and "." segments
// and letting ".." take the previous one away (never above the root).
std::string normalise(std::string_view absolute) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // The bound is inclusive so that the final segment, possibly empty after a trailing slash, also
  // ends the loop cleanly. "/a/../b/" pushes "a", pops it at "..", pushes "b" and gives "/b".
  while (pos <= absolute.size()) {
    size_t end = absolute.find('/', pos);
    if (end == std::string_view::npos) end = absolute.size();
    const std::string_view seg = absolute.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  if (segments.empty()) return "/";
  std::string out;
  for (const std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<FileURL> FileURL::FromPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.front() == '/') return FileURL(normalise(path));
  const std::optional<std::string> cwd = currentFolder();
  if (!cwd) return std::nullopt;
  // In /home/u, "../x" is joined as "/home/u/../x" and becomes "/home/x".
  return FileURL(normalise(*cwd + "/" + std::string(path)));
}

std::string FileURL::string() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path_) {
    // Where char is signed, bytes from 0x80 up are negative and would index outside kHex. As
    // unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace quenta::sidebar
