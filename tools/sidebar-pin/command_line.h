// SidebarPin's command line: "add NAME PATH" pins PATH under NAME, "remove
// NAME [...]" unpins every entry named NAME; anything else does nothing.
#pragma once

#include <span>
#include <string_view>

namespace quenta::sidebar {

// args[0] is the program name. Command words are compared exactly.
void RunCommandLine(std::span<const std::string_view> args);

}  // namespace quenta::sidebar
