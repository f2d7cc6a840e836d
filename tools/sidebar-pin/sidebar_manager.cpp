// Pinning and unpinning sidebar entries: add to both lists, remove by display
// name from both lists; lists that cannot be opened are skipped.
#include "tools/sidebar-pin/sidebar_manager.h"

namespace quenta::sidebar {
namespace {

constexpr ListKind kLists[] = {ListKind::kFavoriteItems, ListKind::kFavoriteVolumes};

}  // namespace

bool IsUsableDisplayName(std::string_view name) {
  return name.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

void SidebarManager::add(std::string_view name, const FileURL& url) {
  if (!IsUsableDisplayName(name)) return;
  for (const ListKind kind : kLists) {
    if (const std::unique_ptr<SharedFileList> list = CreateSharedFileList(kind)) list->insertItemLast(name, url);
  }
}

void SidebarManager::remove(std::string_view name) {
  if (!IsUsableDisplayName(name)) return;
  for (const ListKind kind : kLists) {
    if (const std::unique_ptr<SharedFileList> list = CreateSharedFileList(kind)) removeFrom(*list, name);
  }
}

void removeFrom(SharedFileList& list, std::string_view name) {
  const std::optional<std::vector<ListItem>> snapshot = list.copySnapshot();
  if (!snapshot) return;
  for (const ListItem& item : *snapshot) {
    if (item.displayName && *item.displayName == name) list.removeItem(item);
  }
}

}  // namespace quenta::sidebar
