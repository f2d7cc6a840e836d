// A lane of the bus: at most its bound of calls run at once, and the calls
// beyond it start oldest first as running ones end.
#include "ipc/lane.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <vector>

#include "core/wait_group.h"
#include "support/sync.h"

namespace quenta::ipc {
namespace {

using test::Eventually;
using test::Gate;
using test::kSafety;

TEST(LaneTest, CallsBeyondTheBoundStartOldestFirstAsRunningOnesEnd) {
  constexpr std::size_t kBound = 3;
  constexpr int kCalls = 8;
  Lane lane(kBound);
  std::array<Gate, kCalls> gates;
  std::mutex mu;
  std::vector<int> started;  // guarded by mu
  core::WaitGroup done;
  done.Add(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    lane.Run([&, i] {
      {
        std::lock_guard g(mu);
        started.push_back(i);
      }
      gates[i].Wait();
      done.Done();
    });
  }
  auto startedCount = [&] {
    std::lock_guard g(mu);
    return started.size();
  };
  ASSERT_TRUE(Eventually([&] { return startedCount() == kBound; }));
  LaneStats s = lane.Stats();
  EXPECT_EQ(s.running, kBound);
  EXPECT_EQ(s.queued, kCalls - kBound);

  // Ending a call, whichever, starts exactly the oldest queued one.
  int next = kBound;
  for (int end : {1, 0, 3, 2, 4}) {
    gates[end].Open();
    ASSERT_TRUE(Eventually([&] { return startedCount() == static_cast<std::size_t>(next) + 1; }));
    {
      std::lock_guard g(mu);
      EXPECT_EQ(started.back(), next) << "after call " << end << " ended";
    }
    ++next;
  }
  for (Gate& g : gates) g.Open();
  ASSERT_TRUE(done.WaitFor(kSafety));
  ASSERT_TRUE(Eventually([&] { return lane.Stats().running == 0; }));
  s = lane.Stats();
  EXPECT_EQ(s.queued, 0u);
  EXPECT_EQ(s.peak, kBound);
}

}  // namespace
}  // namespace quenta::ipc
