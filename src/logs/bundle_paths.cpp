// The home folder and the name test.
#include "logs/bundle_paths.h"

#include <cstdlib>
#include <filesystem>

namespace quenta::logs::detail {

// Resolves folders from HOME and tests file names by plain string work, without looking at the
// file system.
core::Result<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::NewErr("$HOME is not defined");
  return std::string(home);
}

std::string joinHome(std::string_view home, std::string_view rel) {
  // An absolute rel replaces home here, since the path operator / then drops its left side.
  std::string joined = (std::filesystem::path(home) / std::filesystem::path(rel)).lexically_normal().string();
  while (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  return joined;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A path ending in "/" gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool nameContains(std::string_view name, std::string_view fragment) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";  // U+212A
  std::string lower;
  lower.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i, kKelvinSign.size()) == kKelvinSign) {
      lower += 'k';
      // Skips two of the sign's three bytes; the loop's own ++i takes the third.
      i += kKelvinSign.size() - 1;
      continue;
    }
    const char c = name[i];
    lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return lower.find(fragment) != std::string::npos;
}

}  // namespace quenta::logs::detail
