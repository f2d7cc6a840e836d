// Tests of the API client's circuit breaker: when it trips, the one trial
// after the pause and who decides it, the doubled pause and its ceiling, and
// waiting callers that end with their scope.
#include "apiclient/circuit_breaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.h"

namespace quenta::apiclient {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using test::Eventually;
using test::Finishes;
using State = CircuitBreaker::State;

void report(CircuitBreaker& cb, bool success) {
  auto [a, err] = cb.Admit(nullptr);
  ASSERT_EQ(err, nullptr);
  success ? a.Success() : a.Failure();
}

void trip(CircuitBreaker& cb) {
  report(cb, false);
  report(cb, false);
  ASSERT_EQ(cb.GetState(), State::kTripped);
}

TEST(CircuitBreakerTest, TripsOnTwoFailuresWithinTheWindow) {
  const struct {
    const char* name;
    std::string steps;  // f: a failure, s: a success, w: wait past the window
    State want;
  } cases[] = {
      {"one failure", "f", State::kClosed},
      {"two failures", "ff", State::kTripped},
      {"a success between does not clear the count", "fsf", State::kTripped},
      {"failures further apart than the window", "fwf", State::kClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CircuitBreaker cb({.threshold = 2, .window = 200ms, .pause = 1h, .maxPause = 1h});
    for (char step : c.steps) {
      if (step == 'w') {
        std::this_thread::sleep_for(250ms);
      } else {
        report(cb, step == 's');
      }
    }
    EXPECT_EQ(cb.GetState(), c.want);
    EXPECT_EQ(cb.Tripped(), c.want != State::kClosed);
  }
}

TEST(CircuitBreakerTest, OneTrialAtATimeAndOnlyTheTrialDecides) {
  CircuitBreaker cb({.threshold = 2, .window = 1h, .pause = 20ms, .maxPause = 40ms});
  auto [late, lateErr] = cb.Admit(nullptr);  // a call admitted before the trip
  report(cb, false);
  const Clock::time_point beforeTrip = Clock::now();
  report(cb, false);
  ASSERT_EQ(cb.GetState(), State::kTripped);

  std::mutex mu;
  std::vector<CircuitBreaker::Admission> admitted;  // guarded by mu
  std::vector<Clock::time_point> when;              // guarded by mu
  std::vector<std::thread> callers;
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      auto [a, err] = cb.Admit(nullptr);
      EXPECT_EQ(err, nullptr);
      std::lock_guard g(mu);
      when.push_back(Clock::now());
      admitted.push_back(std::move(a));
    });
  }
  auto count = [&] {
    std::lock_guard g(mu);
    return admitted.size();
  };
  auto check = [&](std::size_t i, bool trial, Clock::time_point notBefore, std::chrono::milliseconds pause) {
    std::lock_guard g(mu);
    EXPECT_EQ(admitted[i].Trial(), trial) << i;
    EXPECT_GE(when[i] - notBefore, pause) << i;
  };

  // After the pause exactly one caller is let through, as the trial.
  ASSERT_TRUE(Eventually([&] { return count() == 1; }));
  check(0, true, beforeTrip, 20ms);
  EXPECT_EQ(cb.GetState(), State::kTrial);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count(), 1u);  // the others wait for the trial's verdict
  late.Success();          // an earlier call's outcome decides nothing
  EXPECT_EQ(cb.GetState(), State::kTrial);

  // A failed trial trips again with the pause doubled, up to the ceiling.
  Clock::time_point failedAt = Clock::now();
  {
    std::lock_guard g(mu);
    admitted[0].Failure();
  }
  EXPECT_EQ(cb.CurrentPause(), 40ms);
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  check(1, true, failedAt, 40ms);
  failedAt = Clock::now();
  {
    std::lock_guard g(mu);
    admitted[1].Failure();
  }
  EXPECT_EQ(cb.CurrentPause(), 40ms);
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  check(2, true, failedAt, 40ms);

  // A successful trial closes the breaker: the rest pass at once.
  {
    std::lock_guard g(mu);
    admitted[2].Success();
  }
  ASSERT_TRUE(Eventually([&] { return count() == 5; }));
  for (std::thread& t : callers) ASSERT_TRUE(Finishes([&] { t.join(); }));
  check(3, false, failedAt, 0ms);
  check(4, false, failedAt, 0ms);
  EXPECT_EQ(cb.GetState(), State::kClosed);
  EXPECT_EQ(cb.CurrentPause(), 20ms);
}

TEST(CircuitBreakerTest, FailuresOfCallsAdmittedBeforeATripNeverCount) {
  CircuitBreaker cb({.threshold = 2, .window = 1h, .pause = 1ms, .maxPause = 1ms});
  auto [old, oldErr] = cb.Admit(nullptr);
  trip(cb);
  report(cb, true);  // the trial closes it again
  ASSERT_EQ(cb.GetState(), State::kClosed);
  old.Failure();
  report(cb, false);
  EXPECT_EQ(cb.GetState(), State::kClosed);  // one failure since the trip, not two
}

TEST(CircuitBreakerTest, ATrialWithoutAVerdictHandsTheSlotOn) {
  CircuitBreaker cb({.threshold = 2, .window = 1h, .pause = 1ms, .maxPause = 1ms});
  trip(cb);
  {
    auto [trial, err] = cb.Admit(nullptr);
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(trial.Trial());
  }  // dropped: the call ended another way (its scope, a 429)
  EXPECT_EQ(cb.GetState(), State::kTripped);
  auto [next, err] = cb.Admit(nullptr);
  ASSERT_EQ(err, nullptr);
  EXPECT_TRUE(next.Trial());
  next.Success();
  EXPECT_EQ(cb.GetState(), State::kClosed);
}

TEST(CircuitBreakerTest, WaitingEndsWithTheCallersScope) {
  CircuitBreaker cb({.threshold = 2, .window = 1h, .pause = 1h, .maxPause = 1h});
  trip(cb);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Err err;
  std::thread waiter([&, c = ctx] { err = cb.Admit(c).err; });
  cancel();
  ASSERT_TRUE(Finishes([&] { waiter.join(); }));
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << core::ErrText(err);
  EXPECT_EQ(cb.GetState(), State::kTripped);
}

}  // namespace
}  // namespace quenta::apiclient
