// A depth-first walk with an explicit stack, so that deep trees cost heap
// rather than the task's stack.
#include "logs/file_walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace quenta::logs::detail {
namespace {

// The names in folder path, sorted; none when the folder cannot be read to
// its end.
std::optional<std::vector<std::string>> readNames(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int readError = errno;
  ::closedir(dir);
  if (readError != 0) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

struct level {
  std::string path, rel;
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

void walkFiles(const std::string& root,
               const std::function<void(const std::string& path, const std::string& rel, const struct stat& st)>& fn) {
  struct stat rootInfo{};
  if (::stat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode)) return;
  std::vector<level> stack;
  if (auto names = readNames(root)) stack.push_back({root, "", std::move(*names)});
  while (!stack.empty()) {
    level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::string path = top.path + "/" + name;
    std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto names = readNames(path)) stack.push_back({std::move(path), std::move(rel), std::move(*names)});
      continue;
    }
    fn(path, rel, st);
  }
}

}  // namespace quenta::logs::detail
