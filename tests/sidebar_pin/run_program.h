// Runs a program to its end in a given folder with exactly the given
// environment, and collects its exit status and everything it printed.
#pragma once

#include <string>
#include <vector>

namespace quenta::test {

struct ProgramRun {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output and standard error together
};

// args[0] is the program's path; env holds "NAME=value" entries.
ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& cwd);

}  // namespace quenta::test
