// Tests of the timers: AfterFunc with Stop and Reset, Every bound to a
// scope, and SleepFor.
#include "core/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/wait_group.h"
#include "support/sync.h"

namespace quenta::core {
namespace {

using test::Eventually;
using test::Finishes;
using test::kSafety;

using namespace std::chrono_literals;

// Counts calls from any thread and lets the test wait for a count. Shared by
// pointer, so a late call never touches a finished test's stack.
class Calls {
 public:
  void Add() {
    std::lock_guard g(mu_);
    if (n_ == 0) first_ = Clock::now();
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int want) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kSafety, [&] { return n_ >= want; });
  }
  int Count() {
    std::lock_guard g(mu_);
    return n_;
  }
  Clock::time_point First() {
    std::lock_guard g(mu_);
    return first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_
  int n_ = 0;                   // guarded by mu_
  Clock::time_point first_;     // guarded by mu_
};

TEST(TimerTest, AfterFuncCallsOnceWhenTheDelayHasPassed) {
  auto calls = std::make_shared<Calls>();
  const Clock::time_point start = Clock::now();
  std::shared_ptr<Timer> t = AfterFunc(20ms, [calls] { calls->Add(); });
  ASSERT_TRUE(calls->WaitFor(1));
  EXPECT_GE(calls->First() - start, 20ms);
  EXPECT_FALSE(t->Stop());  // it fired already
  EXPECT_EQ(calls->Count(), 1);
}

TEST(TimerTest, StopPreventsTheCall) {
  auto calls = std::make_shared<Calls>();
  std::shared_ptr<Timer> t = AfterFunc(20ms, [calls] { calls->Add(); });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());

  // A later timer fires after the stopped one would have.
  WaitGroup later;
  later.Add(1);
  std::shared_ptr<Timer> l = AfterFunc(60ms, [&] { later.Done(); });
  ASSERT_TRUE(later.WaitFor(kSafety));
  EXPECT_EQ(calls->Count(), 0);
}

TEST(TimerTest, ResetRearmsPendingFiredAndStoppedTimers) {
  auto calls = std::make_shared<Calls>();
  std::shared_ptr<Timer> t = AfterFunc(1h, [calls] { calls->Add(); });

  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(t->Reset(20ms));  // pending: moved closer
  ASSERT_TRUE(calls->WaitFor(1));
  EXPECT_GE(calls->First() - start, 20ms);

  EXPECT_FALSE(t->Reset(1ms));  // fired: armed again
  ASSERT_TRUE(calls->WaitFor(2));

  t->Reset(1h);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Reset(1ms));  // stopped: armed again
  ASSERT_TRUE(calls->WaitFor(3));
  EXPECT_EQ(calls->Count(), 3);
}

TEST(EveryTest, CallsEachPeriodUntilTheScopeEnds) {
  WithCancelResult scope = WithCancel(Background());
  auto calls = std::make_shared<Calls>();
  const std::size_t timersBefore = PendingTimers();
  const Clock::time_point start = Clock::now();
  Every(scope.ctx, 5ms, [calls] { calls->Add(); });
  ASSERT_TRUE(calls->WaitFor(3));
  EXPECT_GE(calls->First() - start, 5ms);

  scope.cancel();
  const int atCancel = calls->Count();
  std::this_thread::sleep_for(30ms);  // six periods: a ticker still running would call again
  EXPECT_LE(calls->Count(), atCancel + 1);  // at most the call that was under way
  EXPECT_LE(PendingTimers(), timersBefore);
}

TEST(EveryTest, ASlowCallDelaysTheNextWithoutOverlap) {
  struct State {
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    Calls calls;
  };
  auto st = std::make_shared<State>();
  WithCancelResult scope = WithCancel(Background());
  Every(scope.ctx, 1ms, [st] {
    const int now = ++st->inside;
    int seen = st->mostInside;
    while (now > seen && !st->mostInside.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(5ms);  // overruns the period
    --st->inside;
    st->calls.Add();
  });
  ASSERT_TRUE(st->calls.WaitFor(4));
  scope.cancel();
  EXPECT_EQ(st->mostInside, 1);
}

TEST(EveryTest, AnEndedScopeGetsNoCall) {
  WithCancelResult scope = WithCancel(Background());
  scope.cancel();
  const std::size_t timersBefore = PendingTimers();
  auto calls = std::make_shared<Calls>();
  Every(scope.ctx, 1ms, [calls] { calls->Add(); });
  EXPECT_LE(PendingTimers(), timersBefore);  // nothing was armed
  SleepFor(Background(), 10ms);
  EXPECT_EQ(calls->Count(), 0);
}

TEST(SleepForTest, SleepsTheFullTimeOrUntilTheScopeEnds) {
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(SleepFor(Background(), 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);

  WithCancelResult live = WithCancel(Background());
  EXPECT_TRUE(SleepFor(live.ctx, 1ms));
  EXPECT_TRUE(SleepFor(live.ctx, 0ns));

  // A sleep of an hour ends with its scope; a sleep that ignored the end
  // would outlast the safety timeout.
  WithCancelResult ending = WithCancel(Background());
  auto slept = std::make_shared<std::atomic<bool>>(true);
  auto returned = std::make_shared<WaitGroup>();
  returned->Add(1);
  std::thread sleeper([ctx = ending.ctx, slept, returned] {
    *slept = SleepFor(ctx, 1h);
    returned->Done();
  });
  AfterFunc(5ms, ending.cancel);
  if (returned->WaitFor(kSafety)) {
    sleeper.join();
    EXPECT_FALSE(*slept);
  } else {
    sleeper.detach();
    ADD_FAILURE() << "SleepFor did not return when its scope ended";
  }

  EXPECT_FALSE(SleepFor(ending.ctx, 1h));  // ended already
  EXPECT_FALSE(SleepFor(ending.ctx, 0ns));
}

}  // namespace
}  // namespace quenta::core
