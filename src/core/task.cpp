// The task pool behind Go: a task goes to an idle thread when there is one,
// otherwise to a new thread; a thread idle for timing().taskIdleExit ends.
#include "core/task.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/timing.h"

namespace quenta::core {

namespace {

// Tasks must not throw: an escaping exception is reported and ends the process.
void runTask(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenta: a task threw an exception: %s\n", e.what());
    std::terminate();
  } catch (...) {
    std::fprintf(stderr, "quenta: a task threw an exception of unknown type\n");
    std::terminate();
  }
}

class Pool {
 public:
  void go(std::function<void()> fn);
  TaskPoolStats stats();

 private:
  // One pool thread, as the pool sees it while the thread is idle.
  struct Worker {
    std::condition_variable cv;  // guarded by Pool::mu_: a task was handed over
    std::function<void()> task;  // guarded by Pool::mu_
  };

  void run(std::function<void()> fn);

  std::mutex mu_;
  std::vector<Worker*> idle_;  // guarded by mu_: idle threads, the most recently idle last
  std::size_t started_ = 0;    // guarded by mu_
  std::size_t alive_ = 0;      // guarded by mu_
};

void Pool::go(std::function<void()> fn) {
  {
    std::lock_guard g(mu_);
    if (!idle_.empty()) {
      // The most recently idle thread, so that the oldest ones can time out.
      Worker* w = idle_.back();
      idle_.pop_back();
      w->task = std::move(fn);
      w->cv.notify_one();
      return;
    }
    ++started_;
    ++alive_;
  }
  try {
    std::thread([this, f = std::move(fn)]() mutable { run(std::move(f)); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "quenta: cannot start a task thread: %s\n", e.what());
    std::abort();
  }
}

void Pool::run(std::function<void()> fn) {
  Worker self;
  for (;;) {
    runTask(fn);
    fn = nullptr;  // the task's captured state goes before the thread is offered again
    std::unique_lock lk(mu_);
    idle_.push_back(&self);
    // Read in the same hold of mu_ that makes the thread count as idle.
    const auto deadline = std::chrono::steady_clock::now() + timing().taskIdleExit;
    while (!self.task) {
      if (self.cv.wait_until(lk, deadline) == std::cv_status::timeout && !self.task) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --alive_;
        return;
      }
    }
    fn = std::move(self.task);
    self.task = nullptr;
  }
}

TaskPoolStats Pool::stats() {
  std::lock_guard g(mu_);
  return {started_, alive_, idle_.size()};
}

// Leaked on purpose: threads may still use it while the process exits.
Pool& pool() {
  static Pool* const p = new Pool;
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) {
  if (!fn) return;
  pool().go(std::move(fn));
}

TaskPoolStats GetTaskPoolStats() { return pool().stats(); }

}  // namespace quenta::core
