// Go: starts a task. Tasks may block (I/O, channels, locks), so a task never
// waits in a queue behind another: an idle thread is reused when there is
// one, otherwise a new thread is created. Idle threads end after a while.
#pragma once

#include <cstddef>
#include <functional>

namespace quenta::core {

void Go(std::function<void()> fn);

// Threads of the task pool: started so far, alive now, idle now. For tests
// and diagnostics.
struct TaskPoolStats {
  std::size_t started = 0;
  std::size_t alive = 0;
  std::size_t idle = 0;
};
TaskPoolStats GetTaskPoolStats();

}  // namespace quenta::core
