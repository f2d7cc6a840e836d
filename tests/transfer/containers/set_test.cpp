// Tests of Set: idempotent add and remove, early stop of Iterate, and
// concurrent changes.
#include "transfer/containers/set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace quenta::transfer {
namespace {

// Sorts the listing so that the tests do not depend on the order in which List returns the values.
std::vector<std::string> Sorted(const Set& s) {
  std::vector<std::string> v = s.List();
  std::sort(v.begin(), v.end());
  return v;
}

TEST(SetTest, AddAndRemove) {
  Set s;
  s.Add("b");
  s.Add("a");
  s.Add("b");
  s.Remove("absent");
  EXPECT_EQ(s.Length(), 2u);
  EXPECT_EQ(Sorted(s), (std::vector<std::string>{"a", "b"}));

  s.Remove("b");
  // The second removal meets a value already gone and must not lower the length again.
  s.Remove("b");
  EXPECT_EQ(s.Length(), 1u);
  EXPECT_EQ(Sorted(s), (std::vector<std::string>{"a"}));

  s.Remove("a");
  EXPECT_EQ(s.Length(), 0u);
  EXPECT_TRUE(s.List().empty());
}

TEST(SetTest, IterateVisitsEachOnceAndStopsWhenVisitorSaysSo) {
  Set s;
  for (const char* v : {"a", "b", "c", "d", "e"}) s.Add(v);

  std::vector<std::string> all;
  s.Iterate([&](const std::string& v) {
    all.push_back(v);
    return true;
  });
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  int calls = 0;
  // The visitor returns true on call 1 and false on call 2, so the walk must end after two of the
  // five values.
  s.Iterate([&](const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  Set empty;
  empty.Iterate([&](const std::string&) {
    ADD_FAILURE() << "visitor called on an empty set";
    return true;
  });
}

TEST(SetTest, ConcurrentChangesKeepEveryAddedValue) {
  Set s;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string mine = std::to_string(t) + "-" + std::to_string(i);
        // Values such as "2-17" belong to one thread and are never removed, "shared" is added by
        // all four, and each "tmp" value is removed by the thread that added it, so none of those
        // remains.
        s.Add(mine);
        s.Add("shared");
        s.Add("tmp" + std::to_string(t));
        s.Remove("tmp" + std::to_string(t));
        (void)s.Length();
        // Ends the walk at "shared", so early stops also happen while other threads change the
        // set.
        s.Iterate([](const std::string& v) { return v != "shared"; });
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 500 values each, plus "shared" once: 2001.
  EXPECT_EQ(s.Length(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  const std::vector<std::string> list = s.List();
  EXPECT_EQ(std::count(list.begin(), list.end(), "shared"), 1);
}

}  // namespace
}  // namespace quenta::transfer
