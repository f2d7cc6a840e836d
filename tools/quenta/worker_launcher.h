// Starting quenta-worker as the desktop app does: pipes on standard input,
// output and error, and the IPC key written to descriptor 3.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "core/result.h"

namespace quenta::driver {

struct LaunchOptions {
  std::string workerPath;
  // Bytes written to descriptor 3 before it is closed; nullopt: the worker
  // gets no descriptor 3 at all.
  std::optional<std::string> key;
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  int stdoutPipeSize = 0;                  // when > 0, the capacity of the output pipe
  bool pipeStderr = true;                  // false: the worker shares our standard error ...
  std::string stderrFile;                  // ... or, when set, appends it to this file
};

// The running worker: its process id and our ends of its pipes (close-on-exec).
struct LaunchedWorker {
  pid_t pid = -1;
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;  // -1 when standard error is shared
};

core::Result<LaunchedWorker> LaunchWorker(const LaunchOptions& options);

}  // namespace quenta::driver
