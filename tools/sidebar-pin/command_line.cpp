// SidebarPin's command line: picks the command and its arguments and hands
// them to the sidebar manager.
#include "tools/sidebar-pin/command_line.h"

#include "tools/sidebar-pin/sidebar_manager.h"

namespace quenta::sidebar {

void RunCommandLine(std::span<const std::string_view> args) {
  if (args.size() < 3) return;
  if (args[1] == "add") {
    if (args.size() != 4) return;
    if (const std::optional<FileURL> url = FileURL::FromPath(args[3])) SidebarManager::add(args[2], *url);
  } else if (args[1] == "remove") {
    SidebarManager::remove(args[2]);
  }
}

}  // namespace quenta::sidebar
