// Tests of the strand: posted functions run one at a time in the order each
// poster posted them, and posting never waits for them.
#include "core/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/wait_group.h"
#include "support/sync.h"

namespace quenta::core {
namespace {

using test::kSafety;

TEST(StrandTest, RunsOneAtATimeInTheOrderEachPosterPosted) {
  constexpr int kPosters = 4;
  constexpr int kEach = 500;
  auto strand = Strand::Make();
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::vector<std::vector<int>> seen(kPosters);  // guarded by mu
  WaitGroup all;
  all.Add(kPosters * kEach);

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        strand->Post([&, p, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard lock(mu);
            seen[p].push_back(i);
          }
          running.fetch_sub(1);
          all.Done();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(all.WaitFor(kSafety));
  EXPECT_FALSE(overlapped);
  std::lock_guard lock(mu);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach)) << p;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

TEST(StrandTest, PostingNeverWaitsForABlockedFunction) {
  auto strand = Strand::Make();
  WaitGroup release, ran;
  release.Add(1);
  ran.Add(2);
  strand->Post([&] {
    release.WaitFor(kSafety);
    ran.Done();
  });
  // The first function holds the strand; the next post returns at once and
  // its function runs only after the first.
  std::atomic<bool> secondRan{false};
  EXPECT_TRUE(test::Finishes([&] {
    strand->Post([&] {
      secondRan = true;
      ran.Done();
    });
  }));
  EXPECT_FALSE(secondRan);
  release.Done();
  ASSERT_TRUE(ran.WaitFor(kSafety));
  EXPECT_TRUE(secondRan);
}

}  // namespace
}  // namespace quenta::core
