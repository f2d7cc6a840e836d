// Tests of Queue<T>: positional pop and peek at the bounds, requeue at the
// front, destroy and reuse, and concurrent producers and consumers.
#include "transfer/containers/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenta::transfer {
namespace {

// Reads by PeekAt from index 0 until an index has no element, so nothing is removed. The loop
// tests the optional and not the text, so an empty string would not end it. It needs a queue that
// no other thread is changing.
std::vector<std::string> Contents(const Queue<std::string>& q) {
  std::vector<std::string> out;
  for (std::size_t i = 0; auto v = q.PeekAt(i); ++i) out.push_back(*v);
  return out;
}

void Fill(Queue<std::string>& q, const std::vector<std::string>& items) {
  for (const auto& s : items) q.Push(s);
}

TEST(QueueTest, PopAtAndPeekAtByIndex) {
  // Adding one to this index wraps to 0, so a bounds check written as index + 1 against the length
  // would let it through.
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  struct Row {
    std::size_t index;
    std::optional<std::string> want;
    std::vector<std::string> afterPop;
  };
  const std::vector<Row> rows = {
      {0, "A", {"B", "C"}},
      {1, "B", {"A", "C"}},
      {2, "C", {"A", "B"}},
      {3, std::nullopt, {"A", "B", "C"}},  // index == length
      {kHuge, std::nullopt, {"A", "B", "C"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    Queue<std::string> q;
    Fill(q, {"A", "B", "C"});
    // Peeking comes before popping at the same index: both must give the same value, and the
    // contents check between them shows that the peek took nothing out.
    EXPECT_EQ(q.PeekAt(r.index), r.want);
    EXPECT_EQ(Contents(q), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(q.PopAt(r.index), r.want);
    EXPECT_EQ(Contents(q), r.afterPop);
    EXPECT_EQ(q.Length(), r.afterPop.size());
  }
}

TEST(QueueTest, EmptyQueue) {
  Queue<std::string> q;
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Length(), 0u);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.Peek(), std::nullopt);
  EXPECT_EQ(q.PopAt(0), std::nullopt);
}

TEST(QueueTest, PushAppendsAndRequeueInsertsAtFront) {
  struct Row {
    std::vector<std::string> start;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {{}, {"X"}},
      {{"A", "B"}, {"X", "A", "B"}},
  };
  for (const Row& r : rows) {
    Queue<std::string> q;
    Fill(q, r.start);
    q.Requeue("X");
    EXPECT_EQ(Contents(q), r.want);
    EXPECT_EQ(q.Peek(), "X");
    EXPECT_FALSE(q.IsEmpty());
  }

  Queue<std::string> q;
  Fill(q, {"A", "B"});
  // Popping A leaves B, Requeue puts A back in front of it, and Push adds C behind: A B C.
  EXPECT_EQ(q.Pop(), "A");
  q.Requeue("A");
  q.Push("C");
  EXPECT_EQ(Contents(q), (std::vector<std::string>{"A", "B", "C"}));
}

TEST(QueueTest, DestroyDropsElementsAndQueueStaysUsable) {
  Queue<std::shared_ptr<int>> q;
  auto part = std::make_shared<int>(7);
  q.Push(part);
  q.Push(std::make_shared<int>(8));
  ASSERT_EQ(part.use_count(), 2);

  // Destroy has to release the stored pointers and not merely reset a length: the count falls from
  // 2 to 1, leaving the test's own reference.
  q.Destroy();
  EXPECT_EQ(part.use_count(), 1);
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(q.Pop(), std::nullopt);

  q.Push(part);
  // Requeue puts the new element in front, which moves part from index 0 to index 1.
  q.Requeue(std::make_shared<int>(1));
  EXPECT_EQ(q.Length(), 2u);
  ASSERT_TRUE(q.PeekAt(1).has_value());
  EXPECT_EQ(*q.PeekAt(1), part);
}

TEST(QueueTest, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 2000;
  constexpr int kTotal = kProducers * kPerProducer;
  Queue<int> q;
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> taken{0};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Each producer covers its own range, so values are unique and serve as index into seen:
        // producer 2 at i = 5 makes 4005.
        const int v = p * kPerProducer + i;
        if (i % 2 == 0) {
          q.Push(v);
        } else {
          q.Requeue(v);
        }
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&, c] {
      // An empty queue does not end a consumer, as producers may still be pushing; the shared
      // count does.
      while (taken.load() < kTotal) {
        // PopAt(1) finds nothing when one element is left, so the last one always falls to one of
        // the two consumers that use Pop.
        std::optional<int> v = c == 0 ? q.PopAt(1) : q.Pop();
        (void)q.Length();
        (void)q.PeekAt(2);
        if (v) {
          seen[static_cast<std::size_t>(*v)].fetch_add(1);
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(q.IsEmpty());
  for (int v = 0; v < kTotal; ++v) {
    ASSERT_EQ(seen[static_cast<std::size_t>(v)].load(), 1) << v;
  }
}

}  // namespace
}  // namespace quenta::transfer
