// Timers: a callback after a delay (stoppable, resettable), a periodic tick
// bound to a scope, and a sleep that wakes early when its scope ends. One
// scheduler thread keeps the deadlines; callbacks run as tasks (Go).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "core/context.h"

namespace quenta::core {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback if it has not started; true when it did so.
  virtual bool Stop() = 0;
  // Re-arms the timer for d from now (also after it fired or was stopped);
  // true when it was still pending.
  virtual bool Reset(std::chrono::nanoseconds d) = 0;
};

// Runs fn in a task of its own once d has passed.
std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);

// Calls fn every period until ctx ends; the first call comes one period after
// the start. A call that overruns the period delays the next one (no
// overlapping calls, no burst to catch up).
void Every(const Context& ctx, std::chrono::nanoseconds period, std::function<void()> fn);

// Sleeps for d; returns false early when ctx ends first, true otherwise.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

// The number of timers armed now (AfterFunc, Every, deadlines of scopes).
// For tests and diagnostics.
std::size_t PendingTimers();

}  // namespace quenta::core
