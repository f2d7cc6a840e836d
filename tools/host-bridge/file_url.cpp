// File URLs for libHostBridge: reading "file://" text into an absolute path
// (percent escapes decoded) and making URLs of paths.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "host_bridge/port_file.h"

namespace quenta::hostbridge {
namespace {

// Only text is folded, so prefix must already be in lower case. Folding covers the ASCII letters
// alone and does not depend on the locale.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%41" into "A" (4 * 16 + 1 = 65) and copies other characters as they are. One bad escape
// refuses the whole text.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the percent sign is at 1, and 1 + 2 >= 3 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    // A decoded NUL would end the path early in the system calls that take c_str().
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<FileURL> FileURL::FromString(std::string_view text) {
  if (!startsWithNoCase(text, "file:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    // The length test makes this an exact match; the prefix test alone would also accept
    // "localhost.example".
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // Looked for before decoding, so "%3F" and "%23" can still put "?" or "#" into a path.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  std::optional<std::string> path = percentDecode(rest);
  if (!path) return std::nullopt;
  return FileURL(std::move(*path));
}

std::optional<FileURL> FileURL::FromPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.front() == '/') return FileURL(std::string(path));
  std::vector<char> buf(PATH_MAX);
  // ERANGE means the buffer is too small: it is doubled and tried again until it has grown past 1
  // MiB. Other errors give none at once.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1U << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  return FileURL(std::string(buf.data()) + "/" + std::string(path));
}

}  // namespace quenta::hostbridge
