// Pacing of the API client's requests: a token bucket, and the rate limiter
// on it that lowers the pace on 429 answers, pauses for a "retry-after" time
// and restores the configured pace by itself.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/format.h"
#include "core/result.h"
#include "net/http.h"

namespace quenta::net {

// Tokens accrue at `rate` per second up to `burst`; each event takes one.
// Reservations may run the count below zero: they then wait until it is
// back. Not locked: the owner serialises calls. Times are passed in, so the
// arithmetic is exact under test.
class TokenBucket {
 public:
  using TimePoint = core::Clock::time_point;
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  struct Reservation {
    // False when the event can never happen at the present rate and size
    // (the size is below one token, or the rate is zero with the bucket
    // empty); such a reservation took nothing.
    bool ok = false;
    TimePoint timeToAct;  // when the reserved token is there
    double tokens = 0;    // tokens taken (0 at the infinite rate)
    double rate = 0;      // the rate when reserved

    // How long from now until the event may happen; zero when due.
    core::Duration DelayFrom(TimePoint now) const;
  };

  // A full bucket.
  TokenBucket(double rate, int burst, TimePoint now);

  Reservation Reserve(TimePoint now);
  // Gives back what a reservation took, as far as later reservations have
  // not relied on it; nothing once its time has come.
  void Cancel(const Reservation& r, TimePoint now);

  void SetRate(double rate, TimePoint now);
  void SetBurst(int burst, TimePoint now);
  double Rate() const { return rate_; }
  int Burst() const { return burst_; }
  // The tokens there at now (negative while reservations wait).
  double Tokens(TimePoint now) const;

 private:
  double rate_;
  int burst_;
  double tokens_;       // at last_
  TimePoint last_;      // when tokens_ was computed
  TimePoint lastEvent_; // the latest timeToAct handed out
};

struct RateLimiterSettings {
  double Limit = 0;    // events per second; not above 0: unpaced
  int Burst = 0;       // bucket size
  double Backoff = 0;  // how much each 429 without "retry-after" lowers the rate
};

class RateLimiter {
 public:
  ~RateLimiter();  // ends the monitor and any pending restore
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Blocks until one request may go out. While the limiter is paused it
  // polls every timing().rateLimitPoll. Returns ctx's error (the token given
  // back) when ctx (Background when null) ends first.
  core::Err Wait(const core::Context& ctx);

  // For a 429 answer: a readable "retry-after" pauses the limiter for that
  // long (PauseFor); an unreadable one changes nothing; none (or an empty
  // value) lowers the rate by the backoff, down to a floor of limit / 100.
  void SetLimitFromHeaders(const Headers& headers);

  // Rate 0 and bucket 0 until d has passed, then the configured rate and
  // size again. Each pause restores on its own timer.
  void PauseFor(core::Duration d);

  // The current rate and bucket size, and the configured ones.
  double Rate() const;
  int Bucket() const;
  double Limit() const { return limit_; }
  int Burst() const { return burst_; }

 private:
  struct State;
  friend std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterSettings& settings);
  RateLimiter(double limit, int burst, double backoff);

  const double limit_;
  const int burst_;
  const double backoff_;
  // Shared with the monitor and the restore timers, which may still be
  // running their last call when the limiter goes.
  std::shared_ptr<State> state_;
  core::CancelFunc stopMonitor_;
};

// A Limit not above 0 gives the infinite rate (Wait never sleeps); a Burst
// below 1 is taken as 1. The bucket starts full and the monitor runs every
// timing().rateMonitor: it sets a lowered rate back to the limit (a paused
// limiter is left to its restore timer).
std::shared_ptr<RateLimiter> NewRateLimiter(const RateLimiterSettings& settings);

// A "retry-after" value: a decimal number of seconds (negative allowed), or
// an HTTP date (IMF-fixdate, RFC 850, asctime) in the future, giving the
// time until it. Errors: "invalid retry after value 'V'", "http date 'V' in
// the past".
core::Result<core::Duration> retryAfterSeconds(std::string_view value);

}  // namespace quenta::net
