// The circuit breaker of part starts: failures counted in time buckets over
// the window, the open state with its doubling back-off, and the single
// trial of the half-open state.
#include "transfer/circuit_breaker.h"

#include <algorithm>

#include "core/timing.h"

namespace quenta::transfer {

using core::Clock;

namespace {

// Zero or missing settings take the timing table's values.
CircuitBreaker::Options withDefaults(CircuitBreaker::Options o) {
  const core::Timing& t = core::timing();
  if (o.threshold <= 0) o.threshold = 10;
  if (o.buckets <= 0) o.buckets = 10;
  if (o.window <= core::Duration::zero()) o.window = t.breakerWindow;
  if (o.backoff <= core::Duration::zero()) o.backoff = t.breakerBackoff;
  if (o.maxBackoff <= core::Duration::zero()) o.maxBackoff = t.breakerBackoffMax;
  o.maxBackoff = std::max(o.maxBackoff, o.backoff);
  return o;
}

}  // namespace

CircuitBreaker::CircuitBreaker() : CircuitBreaker(Options{}) {}

CircuitBreaker::CircuitBreaker(Options options)
    : options_(withDefaults(options)),
      buckets_(static_cast<std::size_t>(options_.buckets), 0),
      bucketEpoch_(static_cast<std::size_t>(options_.buckets), -1),
      backoff_(options_.backoff) {}

CircuitBreaker::Admission CircuitBreaker::Allow(Trial* trial) {
  std::lock_guard g(mu_);
  switch (state_) {
    case State::kClosed:
      return Admission::kAllowed;
    case State::kOpen:
      if (Clock::now() - openedAt_ < backoff_) return Admission::kRefused;
      state_ = State::kHalfOpen;
      break;
    case State::kHalfOpen:
      if (trialOut_) return Admission::kRefused;
      break;
  }
  trialOut_ = true;
  ++lastTrial_;
  if (trial != nullptr) *trial = lastTrial_;
  return Admission::kTrial;
}

bool CircuitBreaker::ReturnTrial(Trial trial) {
  std::lock_guard g(mu_);
  if (state_ != State::kHalfOpen || !trialOut_ || trial != lastTrial_) return false;
  trialOut_ = false;
  return true;
}

void CircuitBreaker::Success() {
  std::lock_guard g(mu_);
  if (state_ != State::kHalfOpen) return;
  state_ = State::kClosed;
  trialOut_ = false;
  backoff_ = options_.backoff;
}

void CircuitBreaker::Fail() {
  std::lock_guard g(mu_);
  const Clock::time_point now = Clock::now();
  switch (state_) {
    case State::kOpen:
      return;
    case State::kHalfOpen:
      backoff_ = std::min(backoff_ * 2, options_.maxBackoff);
      open(now);
      return;
    case State::kClosed:
      break;
  }
  const auto slice = options_.window / options_.buckets;
  const int64_t epoch = slice.count() > 0 ? (now.time_since_epoch() / slice) : 0;
  const auto i = static_cast<std::size_t>(epoch % options_.buckets);
  if (bucketEpoch_[i] != epoch) {
    bucketEpoch_[i] = epoch;
    buckets_[i] = 0;
  }
  ++buckets_[i];
  if (countWithin(now) >= options_.threshold) open(now);
}

CircuitBreaker::State CircuitBreaker::GetState() const {
  std::lock_guard g(mu_);
  return state_;
}

core::Duration CircuitBreaker::Backoff() const {
  std::lock_guard g(mu_);
  return backoff_;
}

// Called with mu_ held. The count starts afresh after every opening.
void CircuitBreaker::open(Clock::time_point now) {
  state_ = State::kOpen;
  openedAt_ = now;
  trialOut_ = false;
  std::fill(buckets_.begin(), buckets_.end(), 0);
  std::fill(bucketEpoch_.begin(), bucketEpoch_.end(), -1);
}

// Called with mu_ held: the failures of the buckets that lie within the
// window ending now (the current slice and the buckets-1 before it).
int64_t CircuitBreaker::countWithin(Clock::time_point now) {
  const auto slice = options_.window / options_.buckets;
  const int64_t epoch = slice.count() > 0 ? (now.time_since_epoch() / slice) : 0;
  int64_t total = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (bucketEpoch_[i] > epoch - options_.buckets && bucketEpoch_[i] <= epoch) total += buckets_[i];
  }
  return total;
}

}  // namespace quenta::transfer
