// Tests of the task pool: no task waits behind another, idle threads are
// reused and end after the idle time, and a throwing task ends the process.
#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/timing.h"
#include "core/wait_group.h"
#include "support/sync.h"

namespace quenta::core {
namespace {

using test::Eventually;
using test::Finishes;
using test::kSafety;

using namespace std::chrono_literals;

// Starts n tasks that each wait until all n are running, then wait for
// release (if given). True when all n ran at the same time.
bool RunTogether(int n, WaitGroup* release = nullptr, WaitGroup* allRunning = nullptr) {
  WaitGroup started, finished;
  started.Add(n);
  finished.Add(n);
  std::atomic<int> sawAll{0};
  for (int i = 0; i < n; ++i) {
    Go([&] {
      started.Done();
      if (started.WaitFor(kSafety)) ++sawAll;
      if (release != nullptr) release->WaitFor(kSafety);
      finished.Done();
    });
  }
  if (allRunning != nullptr) {
    started.WaitFor(kSafety);
    allRunning->Done();
  }
  finished.WaitFor(3 * kSafety);
  return sawAll == n;
}

TEST(GoTest, NeverQueuesATaskBehindABlockedOne) {
  // Each task blocks until all the others have started: a task queued behind
  // a blocked one would never start.
  EXPECT_TRUE(RunTogether(16));
}

TEST(GoTest, ReusesAnIdleThread) {
  WaitGroup done;
  done.Add(1);
  Go([&] { done.Done(); });
  ASSERT_TRUE(done.WaitFor(kSafety));
  // Every thread idle: the next task goes to the one that went idle last,
  // the thread that ran the task above.
  ASSERT_TRUE(Eventually([] {
    const TaskPoolStats s = GetTaskPoolStats();
    return s.idle > 0 && s.idle == s.alive;
  }));

  const TaskPoolStats before = GetTaskPoolStats();
  EXPECT_LE(before.idle, before.alive);
  EXPECT_LE(before.alive, before.started);
  WaitGroup again;
  again.Add(1);
  Go([&] { again.Done(); });
  ASSERT_TRUE(again.WaitFor(kSafety));
  EXPECT_EQ(GetTaskPoolStats().started, before.started);
}

TEST(GoTest, IdleThreadsEndAfterTheIdleTime) {
  // The table may change only while no pool thread is between tasks (that is
  // when a thread reads it).
  auto quiet = [] {
    const TaskPoolStats s = GetTaskPoolStats();
    return s.idle == s.alive;
  };
  const Timing saved = timing();
  ASSERT_TRUE(Eventually(quiet));
  Timing shortIdle = saved;
  shortIdle.taskIdleExit = 20ms;
  SetTimingForTest(shortIdle);

  constexpr int kTasks = 3;
  WaitGroup release, allRunning;
  release.Add(1);
  allRunning.Add(1);
  std::size_t peak = 0;
  std::thread driver([&] { EXPECT_TRUE(RunTogether(kTasks, &release, &allRunning)); });
  ASSERT_TRUE(allRunning.WaitFor(kSafety));
  peak = GetTaskPoolStats().alive;
  release.Done();
  driver.join();
  // The three threads went idle with the short idle time and end.
  EXPECT_TRUE(Eventually([&] { return GetTaskPoolStats().alive <= peak - kTasks; }));

  ASSERT_TRUE(Eventually(quiet));
  SetTimingForTest(saved);
}

TEST(GoDeathTest, AnEscapingExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Go([] { throw std::runtime_error("boom"); });
        WaitGroup never;
        never.Add(1);
        never.Wait();
      },
      "task threw an exception: boom");
}

}  // namespace
}  // namespace quenta::core
