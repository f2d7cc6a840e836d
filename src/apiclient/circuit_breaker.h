// A failure-threshold circuit breaker for the API client: it trips after a
// number of failures within a counting window, then admits one trial call
// per pause; the trial alone decides whether it closes again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/context.h"
#include "core/format.h"
#include "core/result.h"

namespace quenta::apiclient {

// States: Closed (every call admitted; failures counted) → Tripped (after
// `threshold` failures within `window`; nothing admitted) → Trial (once the
// pause has passed, exactly one waiting call is admitted) → Closed on the
// trial's success, Tripped again on its failure with the pause doubled up to
// `maxPause`. A trial that ends without a verdict hands the trial slot to
// the next caller at once.
//
// Fairness: waiting callers sleep on a condition variable (no polling), and
// while the trial is out none of them is admitted; outcomes of calls that
// were admitted before the breaker tripped are ignored, so neither waiting
// nor late callers can take the trial's place or decide in its stead.
class CircuitBreaker {
 public:
  enum class State { kClosed, kTripped, kTrial };

  struct Options {
    int threshold = 2;
    core::Duration window;    // failures older than this no longer count
    core::Duration pause;     // first wait after tripping
    core::Duration maxPause;  // ceiling of the doubled pause
  };

  // One admitted call. Report Success or Failure once; an admission dropped
  // without a report (the call ended another way) gives no verdict.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&& other) noexcept;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

    void Success();
    void Failure();
    bool Trial() const { return trial_; }

   private:
    friend class CircuitBreaker;
    Admission(CircuitBreaker* cb, bool trial, uint64_t epoch) : cb_(cb), trial_(trial), epoch_(epoch) {}
    CircuitBreaker* cb_ = nullptr;  // null once reported
    bool trial_ = false;
    uint64_t epoch_ = 0;            // the breaker's epoch at admission
  };

  explicit CircuitBreaker(Options options);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Waits until a call is admitted. ctx's error (no admission) when ctx
  // (never ending when null) ends first.
  core::Result<Admission> Admit(const core::Context& ctx);

  State GetState() const;
  // Not closed: tripped or a trial out.
  bool Tripped() const;
  // The wait after the latest trip.
  core::Duration CurrentPause() const;

 private:
  enum class Outcome { kSuccess, kFailure, kNone };
  void report(const Admission& a, Outcome outcome);
  void trip(core::Clock::time_point now);

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                  // guarded by mu_: state changes
  State state_ = State::kClosed;                // guarded by mu_
  std::deque<core::Clock::time_point> failures_;  // guarded by mu_: within the window, while closed
  core::Clock::time_point trippedAt_;           // guarded by mu_
  core::Duration pause_;                        // guarded by mu_: the current pause
  uint64_t epoch_ = 0;                          // guarded by mu_: trips so far
};

}  // namespace quenta::apiclient
