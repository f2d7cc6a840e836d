// The circuit breaker of part starts: the failure count over its window,
// refusal while open, the single trial, and the doubling back-off.
#include "transfer/circuit_breaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/timing.h"
#include "support/sync.h"

namespace quenta::transfer {
namespace {

using namespace std::chrono_literals;
using Admission = CircuitBreaker::Admission;
using BreakerState = CircuitBreaker::State;

void failTimes(CircuitBreaker& cb, int n) {
  for (int i = 0; i < n; ++i) cb.Fail();
}

// Waits (polling Allow) until the back-off has passed and the trial is out.
bool takeTrial(CircuitBreaker& cb) {
  return test::Eventually([&] { return cb.Allow() == Admission::kTrial; });
}

TEST(CircuitBreakerTest, OpensAtTheThresholdWithinTheWindow) {
  CircuitBreaker cb({.threshold = 10, .window = 1h, .buckets = 10, .backoff = 1h, .maxBackoff = 1h});
  failTimes(cb, 9);
  EXPECT_EQ(cb.GetState(), BreakerState::kClosed);
  EXPECT_EQ(cb.Allow(), Admission::kAllowed);
  cb.Fail();
  EXPECT_EQ(cb.GetState(), BreakerState::kOpen);
  EXPECT_EQ(cb.Allow(), Admission::kRefused);
  // Outcomes of parts that started before the opening change nothing.
  cb.Success();
  cb.Fail();
  EXPECT_EQ(cb.GetState(), BreakerState::kOpen);
  EXPECT_EQ(cb.Backoff(), 1h);
}

TEST(CircuitBreakerTest, FailuresOlderThanTheWindowDoNotCount) {
  constexpr auto kWindow = 100ms;
  CircuitBreaker cb({.threshold = 10, .window = kWindow, .buckets = 10, .backoff = 1h, .maxBackoff = 1h});
  failTimes(cb, 1);
  // A full window and one more bucket after the first failure, it has left
  // the count (a slow machine only spreads the failures further).
  const auto outOfWindow = std::chrono::steady_clock::now() + kWindow + kWindow / 10;
  ASSERT_TRUE(test::Eventually([&] { return std::chrono::steady_clock::now() >= outOfWindow; }));
  failTimes(cb, 9);
  EXPECT_EQ(cb.GetState(), BreakerState::kClosed);
}

TEST(CircuitBreakerTest, TrialAfterTheBackoffAndTheOutcomeDecides) {
  CircuitBreaker cb({.threshold = 2, .window = 1h, .buckets = 10, .backoff = 20ms, .maxBackoff = 50ms});
  failTimes(cb, 2);
  ASSERT_EQ(cb.GetState(), BreakerState::kOpen);

  // One trial at a time; a trial handed back is given out again, under a
  // new number.
  CircuitBreaker::Trial first = 0;
  ASSERT_TRUE(test::Eventually([&] { return cb.Allow(&first) == Admission::kTrial; }));
  EXPECT_EQ(cb.GetState(), BreakerState::kHalfOpen);
  EXPECT_EQ(cb.Allow(), Admission::kRefused);
  EXPECT_TRUE(cb.ReturnTrial(first));
  EXPECT_FALSE(cb.ReturnTrial(first)) << "a trial is handed back once";
  CircuitBreaker::Trial second = 0;
  EXPECT_EQ(cb.Allow(&second), Admission::kTrial);
  EXPECT_NE(second, first);
  // The first trial's late hand-back leaves the second one out.
  EXPECT_FALSE(cb.ReturnTrial(first));
  EXPECT_EQ(cb.Allow(), Admission::kRefused);

  // A failed trial opens again with twice the back-off, up to the ceiling.
  cb.Fail();
  EXPECT_EQ(cb.GetState(), BreakerState::kOpen);
  EXPECT_EQ(cb.Backoff(), 40ms);
  ASSERT_TRUE(takeTrial(cb));
  cb.Fail();
  EXPECT_EQ(cb.Backoff(), 50ms);
  ASSERT_TRUE(takeTrial(cb));
  cb.Fail();
  EXPECT_EQ(cb.Backoff(), 50ms);

  // A successful trial closes it and the back-off starts over; handing the
  // decided trial back then changes nothing.
  CircuitBreaker::Trial last = 0;
  ASSERT_TRUE(test::Eventually([&] { return cb.Allow(&last) == Admission::kTrial; }));
  cb.Success();
  EXPECT_FALSE(cb.ReturnTrial(last));
  EXPECT_EQ(cb.GetState(), BreakerState::kClosed);
  EXPECT_EQ(cb.Backoff(), 20ms);
  EXPECT_EQ(cb.Allow(), Admission::kAllowed);
  // Failures before the opening were forgotten with it.
  cb.Fail();
  EXPECT_EQ(cb.GetState(), BreakerState::kClosed);
}

TEST(CircuitBreakerTest, ZeroDurationsTakeTheTimingTable) {
  CircuitBreaker cb;
  EXPECT_EQ(cb.Backoff(), core::timing().breakerBackoff);
  failTimes(cb, 10);
  EXPECT_EQ(cb.GetState(), BreakerState::kOpen);
  CircuitBreaker shrunk({.threshold = 1, .window = {}, .buckets = 0, .backoff = 5ms, .maxBackoff = {}});
  shrunk.Fail();
  ASSERT_TRUE(takeTrial(shrunk));
  shrunk.Fail();
  EXPECT_EQ(shrunk.Backoff(), 10ms);
}

}  // namespace
}  // namespace quenta::transfer
