// The circuit breaker's admission, waiting and verdicts.
#include "apiclient/circuit_breaker.h"

#include <algorithm>
#include <utility>

namespace quenta::apiclient {

using core::Clock;

// Clearing the source's pointer leaves one owner, so its destructor reports nothing and the call
// gets a single outcome.
CircuitBreaker::Admission::Admission(Admission&& other) noexcept
    : cb_(other.cb_), trial_(other.trial_), epoch_(other.epoch_) {
  other.cb_ = nullptr;
}

CircuitBreaker::Admission& CircuitBreaker::Admission::operator=(Admission&& other) noexcept {
  if (this != &other) {
    // An admission still open here is given up first. If it held the trial slot, the breaker would
    // otherwise stay in kTrial and keep its waiters asleep.
    if (cb_ != nullptr) cb_->report(*this, Outcome::kNone);
    cb_ = other.cb_;
    trial_ = other.trial_;
    epoch_ = other.epoch_;
    other.cb_ = nullptr;
  }
  return *this;
}

CircuitBreaker::Admission::~Admission() {
  if (cb_ != nullptr) cb_->report(*this, Outcome::kNone);
}

void CircuitBreaker::Admission::Success() {
  if (cb_ == nullptr) return;
  // The pointer is cleared before reporting, so a second report or the destructor does nothing,
  // while trial_ and epoch_ remain readable for report.
  std::exchange(cb_, nullptr)->report(*this, Outcome::kSuccess);
}

void CircuitBreaker::Admission::Failure() {
  if (cb_ == nullptr) return;
  std::exchange(cb_, nullptr)->report(*this, Outcome::kFailure);
}

CircuitBreaker::CircuitBreaker(Options options) : options_(options), pause_(options.pause) {}

core::Result<CircuitBreaker::Admission> CircuitBreaker::Admit(const core::Context& ctx) {
  // Declared before lk, so the lock is released before wake is destroyed.
  core::CancelWake wake(ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  for (;;) {
    // Checked on every pass, so an ended ctx gets no admission even while the breaker is closed.
    if (ctx && ctx->Done()) return ctx->Error();
    switch (state_) {
      case State::kClosed:
        return Admission(this, false, epoch_);
      case State::kTripped: {
        // Recomputed after each wake-up, because a failed trial changes both the trip time and the
        // pause.
        const Clock::time_point open = trippedAt_ + pause_;
        if (Clock::now() >= open) {
          state_ = State::kTrial;
          return Admission(this, true, epoch_);
        }
        cv_.wait_until(lk, open);
        break;
      }
      case State::kTrial:
        cv_.wait(lk);
        break;
    }
  }
}

CircuitBreaker::State CircuitBreaker::GetState() const {
  std::lock_guard g(mu_);
  return state_;
}

bool CircuitBreaker::Tripped() const { return GetState() != State::kClosed; }

core::Duration CircuitBreaker::CurrentPause() const {
  std::lock_guard g(mu_);
  return pause_;
}

// The caller must hold mu_. Raising the epoch makes later failures of calls admitted before this
// trip count for nothing, even once the breaker has closed again.
void CircuitBreaker::trip(Clock::time_point now) {
  state_ = State::kTripped;
  trippedAt_ = now;
  failures_.clear();
  ++epoch_;
  cv_.notify_all();
}

void CircuitBreaker::report(const Admission& a, Outcome outcome) {
  std::lock_guard g(mu_);
  const Clock::time_point now = Clock::now();
  if (a.trial_) {
    if (state_ != State::kTrial) return;
    switch (outcome) {
      case Outcome::kSuccess:
        state_ = State::kClosed;
        pause_ = options_.pause;
        cv_.notify_all();
        break;
      case Outcome::kFailure:
        // Set before trip wakes the waiters, so they work with the new pause. With a pause of 2 s
        // and a ceiling of 5 s, failed trials give 4 s, then 5 s.
        pause_ = std::min(pause_ * 2, options_.maxPause);
        trip(now);
        break;
      case Outcome::kNone:
        // The pause has passed already: the next caller becomes the trial.
        state_ = State::kTripped;
        cv_.notify_all();
        break;
    }
    return;
  }
  // A call admitted while closed: only its failures count, and only while
  // the breaker has stayed closed since the call was admitted.
  if (outcome != Outcome::kFailure || state_ != State::kClosed || a.epoch_ != epoch_) return;
  while (!failures_.empty() && now - failures_.front() >= options_.window) failures_.pop_front();
  // With a threshold of 2 and a window of 60 s, failures at 0 s and 59 s trip the breaker; at 0 s
  // and 60 s the first has just expired.
  failures_.push_back(now);
  if (static_cast<int>(failures_.size()) >= options_.threshold) trip(now);
}

}  // namespace quenta::apiclient
