// Tests of WaitGroup: waiting for tasks, the timed wait, and the abort on a
// negative count.
#include "core/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/task.h"

namespace quenta::core {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsOnceEveryTaskIsDone) {
  constexpr int kTasks = 8;
  WaitGroup wg;
  std::atomic<int> finished{0};
  wg.Add(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    Go([&] {
      ++finished;
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitFor(10s));
  wg.Wait();
  EXPECT_EQ(finished, kTasks);
}

TEST(WaitGroupTest, WaitForTellsWhetherTheCountReachedZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ns));
  wg.Add(2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wg.WaitFor(10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  wg.Done();
  EXPECT_FALSE(wg.WaitFor(0ns));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ns));
  wg.Add(1);  // usable again after reaching zero
  EXPECT_FALSE(wg.WaitFor(0ns));
  wg.Done();
}

TEST(WaitGroupDeathTest, ANegativeCountAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Add(1);
        wg.Add(-2);
      },
      "WaitGroup count went negative");
}

}  // namespace
}  // namespace quenta::core
