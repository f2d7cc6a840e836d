// CircuitBreaker: guards the start of new download parts. It opens after a
// number of failures within a counting window (kept in buckets), refuses
// while its back-off runs, then lets one trial through; a success closes it,
// a failure opens it again, and a trial that ends without either is handed
// back so that another part may try.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/context.h"
#include "core/format.h"

namespace quenta::transfer {

class CircuitBreaker {
 public:
  enum class State { kClosed, kOpen, kHalfOpen };

  struct Options {
    int64_t threshold = 10;
    core::Duration window;      // default: timing().breakerWindow
    int buckets = 10;
    core::Duration backoff;     // first wait; default timing().breakerBackoff
    core::Duration maxBackoff;  // ceiling of the doubling; default timing().breakerBackoffMax
  };

  // Threshold 10, the window in 10 buckets, back-off from the timing table.
  CircuitBreaker();
  explicit CircuitBreaker(Options options);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  enum class Admission { kRefused, kAllowed, kTrial };
  // Names one trial (never 0), so that handing it back after its verdict,
  // when a later trial may be out, changes nothing.
  using Trial = uint64_t;

  // Closed: kAllowed. Open with the back-off passed: becomes half-open and
  // gives the one trial (kTrial), whose number goes to *trial when given.
  // Otherwise kRefused.
  Admission Allow(Trial* trial = nullptr);
  // Hands back a trial that ended without a verdict (it started nothing, or
  // its part was paused or ended with its job or file), so the next Allow
  // may give a new one. True when that trial was still out and is now back.
  bool ReturnTrial(Trial trial);

  // Closed: nothing. Half-open: closes and resets the back-off. Open: ignored
  // (a part that started before the breaker opened).
  void Success();
  // Closed: counted; the threshold within the window opens the breaker.
  // Half-open: opens again with the back-off doubled up to the ceiling.
  // Open: ignored.
  void Fail();

  State GetState() const;
  // The back-off in force (the wait of the current or next opening).
  core::Duration Backoff() const;

 private:
  void open(core::Clock::time_point now);
  int64_t countWithin(core::Clock::time_point now);

  const Options options_;
  mutable std::mutex mu_;
  State state_ = State::kClosed;                  // guarded by mu_
  std::vector<int64_t> buckets_;                  // guarded by mu_: failures per bucket
  std::vector<int64_t> bucketEpoch_;              // guarded by mu_: which slice each bucket holds
  core::Clock::time_point openedAt_{};            // guarded by mu_
  core::Duration backoff_;                        // guarded by mu_
  bool trialOut_ = false;                         // guarded by mu_
  Trial lastTrial_ = 0;                           // guarded by mu_: the number of the latest trial
};

using CircuitBreakerPtr = std::shared_ptr<CircuitBreaker>;

}  // namespace quenta::transfer
