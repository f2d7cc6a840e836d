// The platform layer SidebarPin stands on: the user's two sidebar lists
// (favourite items and favourite volumes) with the four operations the tool
// needs — open a list, insert at the end, snapshot with display names, remove.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sidebar-pin/file_url.h"

namespace quenta::sidebar {

enum class ListKind { kFavoriteItems, kFavoriteVolumes };

// One entry of a snapshot. The id names the entry within the open list it
// came from; the display name is absent for entries that have none.
struct ListItem {
  uint64_t id = 0;
  std::optional<std::string> displayName;
};

// An open list. Releasing the object releases the list. Operations report
// failure by their result only.
class SharedFileList {
 public:
  virtual ~SharedFileList() = default;

  // Adds an entry for url with the display name at the end of the list.
  virtual bool insertItemLast(std::string_view displayName, const FileURL& url) = 0;
  // The entries in list order; none when no snapshot can be taken.
  virtual std::optional<std::vector<ListItem>> copySnapshot() = 0;
  // Removes the entry a snapshot of this list returned; false when it is no
  // longer there or the list cannot be changed.
  virtual bool removeItem(const ListItem& item) = 0;
};

// Opens one of the user's sidebar lists; null when it cannot be opened.
std::unique_ptr<SharedFileList> CreateSharedFileList(ListKind kind);

}  // namespace quenta::sidebar
