// The task pool behind Go: a task goes to an idle thread when there is one,
// otherwise to a new thread; a thread idle for timing().taskIdleExit ends.
// A task the system refuses a thread for waits, oldest first, for a thread
// that comes free: one that ends its task or goes idle, or one that the
// keeper thread starts on a later try.
#include "core/task.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/diag_log.h"
#include "core/format.h"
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

// Diagnostic lines gathered under the pool's lock, written after it.
using Lines = std::vector<std::string>;

void writeAll(const Lines& lines) {
  for (const std::string& line : lines) Logf("%s", line);
}

}  // namespace

Err StartSystemThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return nullptr;
  } catch (const std::system_error& e) {
    return Errorf("start a thread: %s", std::string(e.what()));
  } catch (const std::bad_alloc&) {
    return NewErr("start a thread: out of memory");
  }
}

class TaskPool::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(ThreadStarter start) : start_(std::move(start)) {}

  void BeginKeeper();
  void Go(std::function<void()> fn);
  TaskPoolStats Stats() const;
  void Stop();

 private:
  // One pool thread, as the pool sees it while the thread is idle.
  struct Worker {
    std::condition_variable cv;  // guarded by mu_: a task was handed over, or the pool stops
    std::function<void()> task;  // guarded by mu_
  };

  // A thread whose first task is fn (none: a thread that the keeper
  // starts for the oldest waiting task); on an error fn is left as it was.
  Err startThread(std::function<void()>& fn, bool forWaiting = false);
  void startKeeper();
  void run(std::function<void()> fn, bool forWaiting);
  void keep();

  void handOverLocked(std::function<void()>& fn);
  // These add the diagnostic lines to write once mu_ is released.
  void takeWaitingLocked(std::function<void()>& fn, Lines& log);
  void waitLocked(std::function<void()> fn, const Err& refusal, Lines& log);

  const ThreadStarter start_;
  mutable std::mutex mu_;
  std::condition_variable keeperCv_;   // with mu_: tasks wait for a thread, or the pool stops
  std::condition_variable changedCv_;  // with mu_: a thread went idle or ended, the keeper ended
  std::vector<Worker*> idle_;  // guarded by mu_: idle threads, the most recently idle last
  std::deque<std::function<void()>> waiting_;  // guarded by mu_: refused a thread, oldest first
  std::size_t started_ = 0;                    // guarded by mu_
  std::size_t alive_ = 0;                      // guarded by mu_
  std::size_t startFailures_ = 0;              // guarded by mu_
  std::size_t waitedInEpisode_ = 0;            // guarded by mu_: tasks that waited since refusals began
  std::size_t onTheirWay_ = 0;                 // guarded by mu_: keeper's threads not yet looking for a task
  bool refusing_ = false;                      // guarded by mu_: tasks wait since the last diagnostic
  bool keeperAlive_ = false;                   // guarded by mu_: the keeper runs or is being started
  bool keeperRefusalLogged_ = false;           // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
};

Err TaskPool::Impl::startThread(std::function<void()>& fn, bool forWaiting) {
  // The task stays ours until the thread exists: a refused start destroys
  // the body it was given.
  auto first = std::make_shared<std::function<void()>>(std::move(fn));
  Err err = start_([self = shared_from_this(), first, forWaiting] { self->run(std::move(*first), forWaiting); });
  if (err) fn = std::move(*first);
  return err;
}

void TaskPool::Impl::BeginKeeper() {
  {
    std::lock_guard g(mu_);
    keeperAlive_ = true;
  }
  startKeeper();
}

// Called with keeperAlive_ set.
void TaskPool::Impl::startKeeper() {
  Err err = start_([self = shared_from_this()] { self->keep(); });
  if (!err) return;
  bool log = false;
  {
    std::lock_guard g(mu_);
    keeperAlive_ = false;
    log = !std::exchange(keeperRefusalLogged_, true);
    changedCv_.notify_all();
  }
  if (log) {
    Logf("[task] cannot start the task pool's keeper: %v; a task refused a thread is retried when another starts",
         err);
  }
}

void TaskPool::Impl::handOverLocked(std::function<void()>& fn) {
  // The most recently idle thread, so that the oldest ones can time out.
  Worker* w = idle_.back();
  idle_.pop_back();
  w->task = std::move(fn);
  w->cv.notify_one();
}

// For a thread that runs the task at once.
void TaskPool::Impl::takeWaitingLocked(std::function<void()>& fn, Lines& log) {
  fn = std::move(waiting_.front());
  waiting_.pop_front();
  if (!waiting_.empty() || !refusing_) return;
  refusing_ = false;
  log.push_back(
      Sprintf("[task] no task waits for a thread any more; %d waited", std::exchange(waitedInEpisode_, 0)));
}

void TaskPool::Impl::waitLocked(std::function<void()> fn, const Err& refusal, Lines& log) {
  if (refusal) {
    ++startFailures_;
    if (!std::exchange(refusing_, true)) {
      log.push_back(Sprintf("[task] cannot start a task thread: %v; tasks wait for a thread to come free", refusal));
    }
  }
  waiting_.push_back(std::move(fn));
  ++waitedInEpisode_;
  // A thread may have gone idle since the start was tried.
  while (!waiting_.empty() && !idle_.empty()) {
    std::function<void()> next;
    takeWaitingLocked(next, log);
    handOverLocked(next);
  }
  keeperCv_.notify_one();
}

void TaskPool::Impl::Go(std::function<void()> fn) {
  {
    std::lock_guard g(mu_);
    if (!idle_.empty()) {
      handOverLocked(fn);
      return;
    }
    // Starts are refused and the keeper tries again: behind the others.
    if (!waiting_.empty() && keeperAlive_) {
      Lines none;  // no refusal, no idle thread: nothing to write
      waitLocked(std::move(fn), nullptr, none);
      return;
    }
    ++started_;
    ++alive_;
  }
  Err err = startThread(fn);
  if (!err) return;
  Lines log;
  bool needKeeper = false;
  {
    std::lock_guard g(mu_);
    --started_;
    --alive_;
    waitLocked(std::move(fn), err, log);
    needKeeper = !waiting_.empty() && !std::exchange(keeperAlive_, true);
  }
  writeAll(log);
  if (needKeeper) startKeeper();
}

void TaskPool::Impl::run(std::function<void()> fn, bool forWaiting) {
  Worker self;
  for (;;) {
    if (fn) runTask(fn);
    fn = nullptr;  // the task's captured state goes before the thread is offered again
    std::unique_lock lk(mu_);
    if (std::exchange(forWaiting, false)) --onTheirWay_;
    if (!waiting_.empty()) {
      Lines log;
      takeWaitingLocked(fn, log);
      lk.unlock();
      writeAll(log);
      continue;
    }
    idle_.push_back(&self);
    changedCv_.notify_all();
    // Read in the same hold of mu_ that makes the thread count as idle.
    const auto deadline = std::chrono::steady_clock::now() + timing().taskIdleExit;
    while (!self.task) {
      if (stopping_ || std::chrono::steady_clock::now() >= deadline) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --alive_;
        changedCv_.notify_all();
        return;
      }
      self.cv.wait_until(lk, deadline);
    }
    fn = std::move(self.task);
    self.task = nullptr;
  }
}

void TaskPool::Impl::keep() {
  // One thread at a time for the waiting tasks; each takes the oldest one
  // when it runs, so the tasks keep their order whoever takes them.
  std::unique_lock lk(mu_);
  auto needThread = [&] { return waiting_.size() > onTheirWay_; };
  for (;;) {
    keeperCv_.wait(lk, [&] { return stopping_ || needThread(); });
    if (stopping_) break;  // Stop waits until no task waits
    ++started_;
    ++alive_;
    ++onTheirWay_;
    lk.unlock();
    std::function<void()> none;
    Err err = startThread(none, /*forWaiting=*/true);
    lk.lock();
    if (!err) continue;
    --started_;
    --alive_;
    --onTheirWay_;
    ++startFailures_;
    // Tasks that join the wait do not hurry the next try.
    const auto retryAt = std::chrono::steady_clock::now() + timing().taskStartRetry;
    keeperCv_.wait_until(lk, retryAt, [&] { return stopping_ || !needThread(); });
  }
  keeperAlive_ = false;
  changedCv_.notify_all();
}

TaskPoolStats TaskPool::Impl::Stats() const {
  std::lock_guard g(mu_);
  return {started_, alive_, idle_.size(), waiting_.size(), startFailures_};
}

void TaskPool::Impl::Stop() {
  std::unique_lock lk(mu_);
  changedCv_.wait(lk, [&] { return waiting_.empty() && idle_.size() == alive_; });
  stopping_ = true;
  for (Worker* w : idle_) w->cv.notify_one();
  keeperCv_.notify_all();
  changedCv_.wait(lk, [&] { return alive_ == 0 && !keeperAlive_; });
}

TaskPool::TaskPool(ThreadStarter start) : impl_(std::make_shared<Impl>(std::move(start))) { impl_->BeginKeeper(); }

TaskPool::~TaskPool() { impl_->Stop(); }

void TaskPool::Go(std::function<void()> fn) {
  if (fn) impl_->Go(std::move(fn));
}

TaskPoolStats TaskPool::Stats() const { return impl_->Stats(); }

namespace {

// Leaked on purpose: threads may still use it while the process exits.
TaskPool& processPool() {
  static TaskPool* const p = new TaskPool;
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { processPool().Go(std::move(fn)); }

TaskPoolStats GetTaskPoolStats() { return processPool().Stats(); }

}  // namespace quenta::core
