// Safe local names, download-address file names, containment and free paths.
#include "fileutil/file_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/format.h"
#include "fileutil/byte_pattern.h"
#include "fileutil/detail/path_ops.h"

namespace quenta::fileutil {

namespace {

// Compiled once, never destroyed: tasks may still use them while the process
// exits.
const RE2& unsafeChars() {
  static const RE2& re = *new RE2(R"([:\/\x00])", BytePatternOptions());
  return re;
}
const RE2& quotedFileName() {
  static const RE2& re = *new RE2(R"re(filename="([^"]+)")re", BytePatternOptions());
  return re;
}
const RE2& downloadParam() {
  static const RE2& re = *new RE2(R"(download=([^&]+))", BytePatternOptions());
  return re;
}

// The name decoded as a query component, or the name unchanged when an
// escape in it is malformed.
std::string decodeFileName(std::string_view name) {
  std::optional<std::string> decoded = detail::queryUnescape(name);
  return decoded ? std::move(*decoded) : std::string(name);
}

bool allDots(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; });
}

// The extension of a name: from its last "." after its last "/", or empty.
std::string_view extensionOf(std::string_view name) {
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// What a status probe says about a candidate path.
enum class Probe { present, absent, unknown };

Probe probe(const std::string& path) {
  if (detail::hasNul(path)) return Probe::unknown;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return Probe::present;
  return errno == ENOENT ? Probe::absent : Probe::unknown;
}

}  // namespace

bool IsDotName(std::string_view name) { return allDots(decodeFileName(name)); }

std::string CleanupFileName(std::string_view name) {
  if (name.empty() || IsDotName(name)) return "Untitled";
  std::string cleaned = decodeFileName(name);
  RE2::GlobalReplace(&cleaned, unsafeChars(), "-");
  return cleaned;
}

bool IsWithinFolder(std::string_view folder, std::string_view path) {
  const std::optional<std::string> rel = detail::relPath(folder, path);
  if (!rel) return false;
  return *rel != "." && *rel != ".." && !rel->starts_with("../") && !rel->starts_with("/");
}

std::string UniquePath(std::string_view fileName, std::string_view folder, std::string_view extension) {
  const std::string_view root = fileName.substr(0, fileName.size() - extensionOf(fileName).size());
  std::string candidate = detail::joinPath(folder, std::string(root) + std::string(extension));
  for (int64_t counter = 1; probe(candidate) == Probe::present; ++counter) {
    candidate = detail::joinPath(folder, core::Sprintf("%s %d%s", root, counter, extension));
  }
  return candidate;
}

core::Result<std::string> ReplaceExtension(std::string_view urlText) {
  const std::optional<std::string> decoded = detail::queryUnescape(urlText);
  if (!decoded) return core::NewErr("Error unescaping URL");
  std::string name;
  if (!RE2::PartialMatch(*decoded, quotedFileName(), &name) &&
      !RE2::PartialMatch(*decoded, downloadParam(), &name)) {
    return core::NewErr("No filename");
  }
  std::erase(name, '\\');
  if (IsDotName(name)) return core::Errorf("Invalid file name: %q", name);
  return CleanupFileName(name);
}

}  // namespace quenta::fileutil
