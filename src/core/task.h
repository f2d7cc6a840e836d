// Go: starts a task. Tasks may block (I/O, channels, locks), so a task never
// waits in a queue behind another: an idle thread is reused when there is
// one, otherwise a new thread is created. Idle threads end after a while.
// When the system refuses a new thread, the task waits for the next pool
// thread that comes free or that a retry manages to start: the process goes
// on, with one diagnostic line per episode of refusals.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "core/error.h"

namespace quenta::core {

void Go(std::function<void()> fn);

// The process pool's threads and tasks. For tests and diagnostics.
struct TaskPoolStats {
  std::size_t started = 0;        // threads started so far
  std::size_t alive = 0;          // threads alive now
  std::size_t idle = 0;           // threads idle now
  std::size_t waiting = 0;        // tasks waiting because the system refused a thread
  std::size_t startFailures = 0;  // thread starts the system refused so far
};
TaskPoolStats GetTaskPoolStats();

// Starts a thread that runs body; an error when the system refuses one,
// and then body never runs.
using ThreadStarter = std::function<Err(std::function<void()> body)>;
// The system's threads (std::thread, detached).
Err StartSystemThread(std::function<void()> body);

// A pool of task threads; Go uses the process's own (never destroyed). A
// refused start leaves the task waiting, in order of arrival, for a thread
// that goes idle, or for the pool's keeper thread, which starts a thread
// again every timing().taskStartRetry while tasks wait. Tests make pools of
// their own to substitute the starter.
class TaskPool {
 public:
  explicit TaskPool(ThreadStarter start = StartSystemThread);
  // Waits until every task given to the pool has ended (tasks that wait
  // for a thread included), then ends the pool's threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Go(std::function<void()> fn);
  TaskPoolStats Stats() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quenta::core
