// Where the sidebar lists live on Linux: the favourite items are the file
// manager's bookmarks ($XDG_CONFIG_HOME/gtk-3.0/bookmarks), the favourite
// volumes a file of ours beside it (korvid-favorite-volumes).
#pragma once

#include <optional>
#include <string>

#include "tools/sidebar-pin/shared_file_list.h"

namespace quenta::sidebar {

// The file of a list. XDG_CONFIG_HOME counts only when it is an absolute
// path; otherwise the home folder's .config is used. None when no home
// folder is known.
std::optional<std::string> ListPath(ListKind kind);

}  // namespace quenta::sidebar
