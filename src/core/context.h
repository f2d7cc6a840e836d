// Context: a tree of cancellation scopes that also carries values (job id,
// server marker, extra headers). Cancelling a scope cancels its whole subtree;
// AfterCancel runs a callback when a scope ends, so that nothing needs a
// thread of its own to wait for a scope.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace quenta::core {

class ContextImpl;
using Context = std::shared_ptr<ContextImpl>;
using Clock = std::chrono::steady_clock;

// Ends a scope with a cause (ErrCanceled when null). Safe to call from any
// thread, any number of times; only the first call has an effect.
using CancelCauseFunc = std::function<void(Err cause)>;
using CancelFunc = std::function<void()>;

// Stops a callback registered by AfterCancel. Returns true when it prevented
// the callback from running (it had not started yet).
using StopFunc = std::function<bool()>;

class ContextImpl {
 public:
  virtual ~ContextImpl() = default;

  // Null while the scope lives; ErrCanceled or ErrDeadlineExceeded after.
  virtual Err Error() const = 0;
  // The cause given to the cancel function (or the Error() when none was).
  virtual Err Cause() const = 0;
  bool Done() const { return Error() != nullptr; }

  // The deadline of this scope or the nearest ancestor's.
  virtual std::optional<Clock::time_point> Deadline() const = 0;

  // The value under key in this scope or the nearest ancestor that has one.
  virtual const std::any* Value(const std::string& key) const = 0;

  // Blocks until the scope ends.
  virtual void Wait() const = 0;
  // Blocks until the scope ends or the time passes; true when it ended.
  virtual bool WaitUntil(Clock::time_point t) const = 0;
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(Clock::now() + d); }

 protected:
  ContextImpl() = default;
};

// The root scope: never ends, carries no values.
Context Background();

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};
struct WithCancelCauseResult {
  Context ctx;
  CancelCauseFunc cancel;
};

// A child scope that ends when cancel is called or the parent ends.
WithCancelResult WithCancel(const Context& parent);
WithCancelCauseResult WithCancelCause(const Context& parent);
// A child scope that also ends (ErrDeadlineExceeded) at the deadline.
WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline);
WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// A child scope that carries one more value and ends with its parent.
Context WithValue(const Context& parent, std::string key, std::any value);

// The value under key as a T, or null when absent or of another type.
template <class T>
const T* ValueAs(const Context& ctx, const std::string& key) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(key);
  return v == nullptr ? nullptr : std::any_cast<T>(v);
}

// Runs fn once the scope ends. fn runs in a task of its own (Go), never on
// the thread that cancels, so it may block and take locks. If the scope has
// already ended, fn is started at once.
StopFunc AfterCancel(const Context& ctx, std::function<void()> fn);

// Like AfterCancel, but fn runs on the cancelling thread while no lock of the
// context is held. For short, non-blocking wake-ups only (notifying a
// condition variable); used by the channel and timer primitives. If the scope
// has already ended, fn runs at once on the calling thread. When its stop
// returns, fn is not running (stop waits for a run in progress on another
// thread), so fn may refer to objects that live until the stop.
StopFunc AfterCancelInline(const Context& ctx, std::function<void()> fn);

// Wakes every waiter of cv when ctx (none when null) ends, for as long as it
// lives. Make it before taking mu (the wake-up takes mu, and runs at once for
// a scope that has already ended) and let it end after mu is released.
class CancelWake {
 public:
  CancelWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv);
  ~CancelWake();
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  StopFunc stop_;
};

// A callback registered by AfterCancel or AfterCancelInline keeps its scope
// (and so the scope's link to its ancestors) alive until the callback runs or
// is stopped; a scope with no pending callback is unlinked from its parent
// when it ends or is destroyed.

// The number of callbacks and child scopes registered on the nearest
// cancellable scope of ctx (always 0 for Background, which stores nothing).
// For tests and diagnostics.
std::size_t RegisteredCallbacks(const Context& ctx);

}  // namespace quenta::core
