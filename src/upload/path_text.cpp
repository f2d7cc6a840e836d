// Cleaning a local path and taking its last element.
#include "upload/path_text.h"

#include <filesystem>
#include <string_view>

namespace quenta::upload {

// A relative path whose absolute form cannot be found is cleaned as it stands and stays relative.
std::string cleanPath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(p, ec);
    if (!ec) p = std::move(absolute);
  }
  // Normalising keeps a final separator: "/a/b/../c/" becomes "/a/c/" here, and the loop below
  // makes it "/a/c".
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string baseName(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace quenta::upload
