// Pinning and unpinning sidebar entries by display name across the two
// sidebar lists (favourite items first, then favourite volumes).
#pragma once

#include <string_view>

#include "tools/sidebar-pin/file_url.h"
#include "tools/sidebar-pin/shared_file_list.h"

namespace quenta::sidebar {

class SidebarManager {
 public:
  // Appends an entry for url named name to the end of each list that can be
  // opened; entries already present are not looked for.
  static void add(std::string_view name, const FileURL& url);
  // Removes every entry named name from each list that can be opened.
  static void remove(std::string_view name);
};

// Removes every entry of list whose display name equals name byte for byte;
// entries without a display name stay.
void removeFrom(SharedFileList& list, std::string_view name);

// A display name holding a line break or NUL is refused by add and remove
// alike: in a line-based list it would end the entry and start another.
bool IsUsableDisplayName(std::string_view name);

}  // namespace quenta::sidebar
