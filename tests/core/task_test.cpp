// Tests of the task pool: no task waits behind another, idle threads are
// reused and end after the idle time, a task refused a thread waits for the
// next one without ending the process, and a throwing task ends it.
#include "core/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_log.h"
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

// A thread starter that refuses while told to, as the system does at its
// thread limit, and counts what it refused.
struct Refusing {
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};
  ThreadStarter starter() {
    return [this](std::function<void()> body) -> Err {
      if (refuse) {
        ++refused;
        return NewErr("start a thread: Resource temporarily unavailable");
      }
      return StartSystemThread(std::move(body));
    };
  }
};

// The diagnostic lines written while it lives.
class DiagCapture {
 public:
  DiagCapture()
      : old_(SetDiagSink([this](std::string_view l) {
          std::lock_guard g(mu_);
          lines_.emplace_back(l);
        })) {}
  ~DiagCapture() { SetDiagSink(old_); }
  // How many lines hold text.
  std::size_t Count(std::string_view text) {
    std::lock_guard g(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  DiagSink old_;
};

constexpr std::string_view kRefusedLine =
    "[task] cannot start a task thread: start a thread: Resource temporarily unavailable; tasks wait for a thread "
    "to come free";

TEST(TaskPoolTest, ARefusedTaskWaitsForTheNextThreadThatComesFreeInOrder) {
  DiagCapture diag;
  Refusing system;
  std::mutex mu;
  std::vector<int> ran;  // guarded by mu
  WaitGroup all;
  {
    TaskPool pool(system.starter());
    test::Gate firstMayEnd;
    all.Add(4);
    pool.Go([&] {
      firstMayEnd.Wait();
      all.Done();
    });
    system.refuse = true;
    for (int i = 1; i <= 3; ++i) {
      pool.Go([&, i] {
        std::lock_guard g(mu);
        ran.push_back(i);
        all.Done();
      });
    }
    TaskPoolStats s = pool.Stats();
    EXPECT_EQ(s.waiting, 3u);
    EXPECT_GT(s.startFailures, 0u);
    {
      std::lock_guard g(mu);
      EXPECT_TRUE(ran.empty());
    }
    // The only thread takes the waiting tasks, oldest first, once its own
    // task ends; the keeper's tries meanwhile are refused.
    firstMayEnd.Open();
    ASSERT_TRUE(all.WaitFor(kSafety));
    EXPECT_EQ(pool.Stats().waiting, 0u);
    system.refuse = false;
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(diag.Count(kRefusedLine), 1u);
  EXPECT_EQ(diag.Count("[task] no task waits for a thread any more; 3 waited"), 1u);
}

TEST(TaskPoolTest, TheKeeperStartsAThreadForATaskThatABusyOneWaitsFor) {
  // The running task waits for the refused one: nothing but a new thread
  // can run it, and the keeper starts one once the system allows it again.
  DiagCapture diag;
  Refusing system;
  TaskPool pool(system.starter());
  WaitGroup partnerRan, bothEnded;
  partnerRan.Add(1);
  bothEnded.Add(2);
  std::atomic<bool> sawPartner{false};
  pool.Go([&] {
    sawPartner = partnerRan.WaitFor(kSafety);
    bothEnded.Done();
  });
  system.refuse = true;
  pool.Go([&] {
    partnerRan.Done();
    bothEnded.Done();
  });
  // Refused by Go, then at least once by the keeper.
  ASSERT_TRUE(Eventually([&] { return system.refused >= 2; }));
  EXPECT_EQ(pool.Stats().waiting, 1u);
  system.refuse = false;
  ASSERT_TRUE(bothEnded.WaitFor(kSafety));
  EXPECT_TRUE(sawPartner);
  EXPECT_EQ(pool.Stats().waiting, 0u);
  EXPECT_EQ(pool.Stats().startFailures, static_cast<std::size_t>(system.refused.load()));
  EXPECT_EQ(diag.Count(kRefusedLine), 1u) << "one line for the whole episode";
  EXPECT_EQ(diag.Count("[task] no task waits for a thread any more; 1 waited"), 1u);
}

TEST(TaskPoolTest, EveryTaskRunsWhenEveryThirdStartIsRefused) {
  // Tasks from several threads at once, with starts refused now and then:
  // none is lost, and the pool ends clean (its destructor waits for all).
  DiagCapture diag;
  std::atomic<int> starts{0}, runs{0};
  constexpr int kThreads = 4, kTasks = 300;
  {
    TaskPool pool([&](std::function<void()> body) -> Err {
      if (++starts % 3 == 0) return NewErr("refused");
      return StartSystemThread(std::move(body));
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < kTasks; ++i) pool.Go([&] { ++runs; });
      });
    }
    for (auto& c : callers) c.join();
  }
  EXPECT_EQ(runs.load(), kThreads * kTasks);
  // Every episode of refusals that began also ended.
  EXPECT_EQ(diag.Count("[task] cannot start a task thread: refused;"),
            diag.Count("[task] no task waits for a thread any more;"));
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
