// Timers: the scheduler thread with its deadline queue (AfterFunc, Stop,
// Reset), the periodic Every built on a re-armed timer, and SleepFor.
#include "core/timer.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/task.h"

namespace quenta::core {

namespace {

using Key = std::pair<Clock::time_point, uint64_t>;  // deadline, then arming order

// d from now, saturating at the far end of the clock.
Clock::time_point after(std::chrono::nanoseconds d) {
  const Clock::time_point now = Clock::now();
  if (d <= d.zero()) return now;
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

class TimerImpl;

class Scheduler {
 public:
  Scheduler() {
    std::thread([this] { loop(); }).detach();
  }
  // Arms t for d from now; true when it was armed already.
  bool arm(const std::shared_ptr<TimerImpl>& t, std::chrono::nanoseconds d);
  // True when t was armed.
  bool disarm(TimerImpl& t);
  std::size_t pending() {
    std::lock_guard g(mu_);
    return queue_.size();
  }

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_: the earliest deadline moved closer
  std::map<Key, std::shared_ptr<TimerImpl>> queue_;  // guarded by mu_: armed timers
  uint64_t seq_ = 0;                                 // guarded by mu_
};

// Leaked on purpose: its thread runs until the process exits.
Scheduler& scheduler() {
  static Scheduler* const s = new Scheduler;
  return *s;
}

class TimerImpl final : public Timer, public std::enable_shared_from_this<TimerImpl> {
 public:
  explicit TimerImpl(std::function<void()> fn) : fn_(std::move(fn)) {}

  bool Stop() override { return scheduler().disarm(*this); }
  bool Reset(std::chrono::nanoseconds d) override { return scheduler().arm(shared_from_this(), d); }
  void fire() const { fn_(); }

  std::optional<Key> key;  // guarded by the scheduler's mutex: set while armed

 private:
  const std::function<void()> fn_;
};

bool Scheduler::arm(const std::shared_ptr<TimerImpl>& t, std::chrono::nanoseconds d) {
  const Clock::time_point when = after(d);
  std::lock_guard g(mu_);
  const bool wasArmed = t->key.has_value();
  if (wasArmed) queue_.erase(*t->key);  // t itself holds a reference: nothing is destroyed
  t->key = Key{when, ++seq_};
  auto it = queue_.emplace(*t->key, t).first;
  if (it == queue_.begin()) cv_.notify_one();
  return wasArmed;
}

bool Scheduler::disarm(TimerImpl& t) {
  std::shared_ptr<TimerImpl> entry;  // released after the lock: it may own the callback
  std::lock_guard g(mu_);
  if (!t.key) return false;
  auto it = queue_.find(*t.key);
  entry = std::move(it->second);
  queue_.erase(it);
  t.key.reset();
  return true;
}

void Scheduler::loop() {
  std::vector<std::shared_ptr<TimerImpl>> due;
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    const Clock::time_point first = queue_.begin()->first.first;
    if (first == Clock::time_point::max()) {
      cv_.wait(lk);  // only timers that never fire
      continue;
    }
    if (Clock::now() < first) {
      cv_.wait_until(lk, first);
      continue;
    }
    const Clock::time_point now = Clock::now();
    while (!queue_.empty() && queue_.begin()->first.first <= now) {
      auto it = queue_.begin();
      it->second->key.reset();
      due.push_back(std::move(it->second));
      queue_.erase(it);
    }
    lk.unlock();
    for (auto& t : due) Go([t] { t->fire(); });
    due.clear();
    lk.lock();
  }
}

// The state of one Every: a timer re-armed after each call until ctx ends.
struct Ticker {
  Ticker(Context c, std::chrono::nanoseconds p, std::function<void()> f)
      : ctx(std::move(c)), period(p), fn(std::move(f)) {}

  const Context ctx;
  const std::chrono::nanoseconds period;
  const std::function<void()> fn;

  std::mutex mu;
  bool ended = false;             // guarded by mu
  Clock::time_point due;          // guarded by mu: when the current call was due
  std::shared_ptr<Timer> timer;   // guarded by mu
};

// Runs on the thread that ends ctx: no call starts after this.
void endTicker(const std::shared_ptr<Ticker>& tk) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard g(tk->mu);
    tk->ended = true;
    timer = std::move(tk->timer);
    if (timer) timer->Stop();
  }
  // The timer (whose callback refers to tk) is released outside the lock.
}

void tick(const std::shared_ptr<Ticker>& tk) {
  {
    std::lock_guard g(tk->mu);
    if (tk->ended || tk->ctx->Done()) return;
  }
  tk->fn();
  std::lock_guard g(tk->mu);
  // Checked under mu, which the end takes too: a call never re-arms a
  // stopped timer.
  if (tk->ended || tk->ctx->Done() || !tk->timer) return;
  const Clock::time_point now = Clock::now();
  tk->due += std::chrono::duration_cast<Clock::duration>(tk->period);
  if (tk->due < now) tk->due = now;  // overran: the next call comes at once, one only
  tk->timer->Reset(tk->due - now);
}

}  // namespace

std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  auto t = std::make_shared<TimerImpl>(std::move(fn));
  scheduler().arm(t, d);
  return t;
}

void Every(const Context& ctx, std::chrono::nanoseconds period, std::function<void()> fn) {
  const Context& c = ctx ? ctx : Background();
  if (c->Done()) return;
  if (period <= period.zero()) period = std::chrono::nanoseconds(1);
  auto tk = std::make_shared<Ticker>(c, period, std::move(fn));
  // Registered before the lock is taken: on an ended scope it runs at once.
  // Never stopped: the end of ctx is what ends the ticker.
  AfterCancelInline(c, [tk] { endTicker(tk); });
  std::lock_guard g(tk->mu);
  if (tk->ended) return;
  tk->due = after(period);
  tk->timer = AfterFunc(period, [tk] { tick(tk); });
}

bool SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  const Context& c = ctx ? ctx : Background();
  if (d <= d.zero()) return !c->Done();
  return !c->WaitUntil(after(d));
}

std::size_t PendingTimers() { return scheduler().pending(); }

}  // namespace quenta::core
