// A sidebar list kept in a file manager's bookmarks file: one entry per line,
// a "file://" URL, a blank and the display name (a line without a blank has
// no display name). Lines are kept byte for byte unless removed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sidebar-pin/shared_file_list.h"
#include "tools/common/unique_fd.h"

namespace quenta::sidebar {

class BookmarksList final : public SharedFileList {
 public:
  // Opens the list in the file at path (absent reads as empty; its folder is
  // created when missing). An exclusive lock on ".<name>.lock" beside the
  // file is held until the object goes away, so that no other run reads or
  // writes the list in between. When the file is a symlink its target is
  // rewritten and the link stays. Null when the folder cannot be made, the
  // lock cannot be taken or the file cannot be read.
  static std::unique_ptr<BookmarksList> Open(const std::string& path);

  // Each change rewrites the file at once (atomically); on failure the file
  // and the open list stay as they were.
  bool insertItemLast(std::string_view displayName, const FileURL& url) override;
  std::optional<std::vector<ListItem>> copySnapshot() override;
  bool removeItem(const ListItem& item) override;

 private:
  struct Line {
    uint64_t id;
    std::string text;
  };
  BookmarksList(std::string file, tools::UniqueFd lock, std::vector<Line> lines);
  bool commit(const std::vector<Line>& lines);

  std::string file_;  // the file rewritten: the list's file, or a symlink's target
  tools::UniqueFd lock_;
  std::vector<Line> lines_;
  uint64_t nextId_;
};

}  // namespace quenta::sidebar
