// SidebarPin: pins a folder to the file manager's sidebar under a name, or
// unpins every entry of a name. It prints nothing and always exits with 0.
#include <string_view>
#include <vector>

#include "tools/sidebar-pin/command_line.h"

int main(int argc, char** argv) {
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    quenta::sidebar::RunCommandLine(args);
  } catch (...) {
    // Nothing is reported: the caller only ever sees status 0.
  }
  return 0;
}
