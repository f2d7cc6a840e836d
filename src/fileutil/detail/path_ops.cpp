// Lexical path operations, query decoding and link resolution.
#include "fileutil/detail/path_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/format.h"
#include "core/io.h"

namespace quenta::fileutil::detail {

namespace {

// More links than this on one path is taken as a loop (the system's own
// limit is lower).
constexpr int maxLinks = 255;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The elements of a path in reverse order, so that the first is at the back.
void pushElements(std::vector<std::string>& stack, std::string_view path) {
  std::vector<std::string> elems;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t slash = path.find('/', begin);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > begin) elems.emplace_back(path.substr(begin, slash - begin));
    begin = slash + 1;
  }
  stack.insert(stack.end(), elems.rbegin(), elems.rend());
}

// The target of the link at path, or none.
std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // out[0, dotdot) may not be backtracked over
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::optional<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  const std::string target = cleanPath(targetPath);
  if (target == base) return ".";
  if (base == ".") base.clear();
  const bool baseRooted = !base.empty() && base[0] == '/';
  const bool targetRooted = !target.empty() && target[0] == '/';
  if (baseRooted != targetRooted) return std::nullopt;

  // Advance base[b0, bi) and target[t0, ti) to the first elements that differ.
  const std::size_t bl = base.size(), tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // One ".." per element of base left over, then the rest of target.
    std::string rel = "..";
    for (std::size_t i = b0; i < bl; ++i) {
      if (base[i] == '/') rel += "/..";
    }
    if (t0 != tl) {
      rel.push_back('/');
      rel.append(target, t0);
    }
    return rel;
  }
  return target.substr(t0);
}

std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

core::Result<std::string> absolutePath(std::string_view path) {
  if (hasNul(path)) return core::NewErr(core::SysText(EINVAL));
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return core::Errorf("getcwd: %s", core::SysText(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  if (path.empty()) return cwd;
  if (cwd.back() != '/') cwd.push_back('/');
  cwd.append(path);
  return cwd;
}

std::string resolveLinks(std::string_view absolute) {
  std::vector<std::string> pending;  // elements still to walk, the next at the back
  pushElements(pending, absolute);
  std::string dest;  // the folder reached so far; empty for the root
  bool examining = !hasNul(absolute);  // such a path names no file to examine
  int links = 0;
  while (!pending.empty()) {
    std::string elem = std::move(pending.back());
    pending.pop_back();
    if (elem == ".") continue;
    if (elem == "..") {
      dest.resize(dest.empty() ? 0 : dest.rfind('/'));  // dest is empty or starts with "/"
      continue;
    }
    std::string next = dest + "/" + elem;
    if (examining) {
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0) {
        examining = false;  // the rest cannot be examined: take it lexically
      } else if (S_ISLNK(st.st_mode)) {
        std::optional<std::string> target;
        if (++links <= maxLinks) target = readLink(next);
        if (target) {
          if (!target->empty() && (*target)[0] == '/') dest.clear();
          pushElements(pending, *target);
          continue;
        }
        examining = false;
      }
    }
    dest = std::move(next);
  }
  return dest.empty() ? "/" : dest;
}

}  // namespace quenta::fileutil::detail
