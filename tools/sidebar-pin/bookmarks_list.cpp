// A sidebar list kept in a bookmarks file: the lock held while the list is
// open, reading lines, and rewriting the file after each change.
#include "tools/sidebar-pin/bookmarks_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tools/common/atomic_file.h"

namespace quenta::sidebar {
namespace {

std::vector<std::string> splitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// The file that holds the list: the path itself, or the final target of a
// symlink there. None for a dangling link.
std::optional<std::string> listFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

tools::UniqueFd lockBeside(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string lockPath = slash == std::string::npos
                                   ? "." + path + ".lock"
                                   : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
  tools::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fd;
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return tools::UniqueFd();
  }
  return fd;
}

}  // namespace

std::unique_ptr<BookmarksList> BookmarksList::Open(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return nullptr;
  }
  tools::UniqueFd lock = lockBeside(path);
  if (!lock) return nullptr;
  // Resolved under the lock, so a link changed by another run is seen.
  const std::optional<std::string> file = listFile(path);
  std::string content;
  if (!file || !tools::ReadWholeFile(*file, content)) return nullptr;

  std::vector<Line> lines;
  uint64_t id = 0;
  for (std::string& text : splitLines(content)) lines.push_back({++id, std::move(text)});
  return std::unique_ptr<BookmarksList>(new BookmarksList(*file, std::move(lock), std::move(lines)));
}

BookmarksList::BookmarksList(std::string file, tools::UniqueFd lock, std::vector<Line> lines)
    : file_(std::move(file)), lock_(std::move(lock)), lines_(std::move(lines)), nextId_(lines_.size() + 1) {}

bool BookmarksList::insertItemLast(std::string_view displayName, const FileURL& url) {
  // A line break or NUL in the name would end the line early and start
  // another entry of the caller's choosing.
  if (displayName.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  std::vector<Line> next = lines_;
  next.push_back({nextId_, url.string() + " " + std::string(displayName)});
  if (!commit(next)) return false;
  lines_ = std::move(next);
  ++nextId_;
  return true;
}

std::optional<std::vector<ListItem>> BookmarksList::copySnapshot() {
  std::vector<ListItem> items;
  items.reserve(lines_.size());
  for (const Line& line : lines_) {
    ListItem item{line.id, std::nullopt};
    if (const size_t blank = line.text.find(' '); blank != std::string::npos) {
      item.displayName = line.text.substr(blank + 1);
    }
    items.push_back(std::move(item));
  }
  return items;
}

bool BookmarksList::removeItem(const ListItem& item) {
  std::vector<Line> next = lines_;
  const auto it = std::find_if(next.begin(), next.end(), [&](const Line& l) { return l.id == item.id; });
  if (it == next.end()) return false;
  next.erase(it);
  if (!commit(next)) return false;
  lines_ = std::move(next);
  return true;
}

bool BookmarksList::commit(const std::vector<Line>& lines) {
  std::string content;
  for (const Line& line : lines) {
    content += line.text;
    content += '\n';
  }
  return !tools::ReplaceFileAtomically(file_, content);
}

}  // namespace quenta::sidebar
