// Extensions, base names, path-URL decoding and literal replacement.
#include "conform/detail/path_text.h"

#include "net/url.h"

namespace quenta::conform::detail {

// Ext scans back from the end and is the base of two others: ExtensionWord lowers its result,
// WithoutExt cuts its length off the name. Both Ext and WithoutExt return views into the caller's
// text, which must outlive them.
std::string_view Ext(std::string_view path) {
  for (std::size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

std::string ExtensionWord(std::string_view path) {
  std::string word;
  for (char c : Ext(path)) {
    if (c == '.') continue;
    word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return word;
}

std::string_view WithoutExt(std::string_view name) { return name.substr(0, name.size() - Ext(name).size()); }

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const std::size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::optional<std::string> FileNameFromPathURL(std::string_view pathURL) {
  auto [decoded, err] = net::Unescape(pathURL, true);
  if (err) return std::nullopt;
  // Decoding comes first, so an encoded slash separates elements too: "a%2Fb.mov" gives "b.mov".
  return BaseName(decoded);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty from would match at pos without moving it on, and the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // The search resumes behind the match in text, so inserted text is not searched again: "aaa"
  // with "aa" replaced by "b" gives "ba".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

}  // namespace quenta::conform::detail
