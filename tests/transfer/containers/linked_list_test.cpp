// Tests of LinkedList: moves and removals at and between the ends, lookups of
// absent values, text form, a seeded random run against a vector model, and
// concurrent changes; after each, walks from both ends must agree.
#include "transfer/containers/linked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quenta::transfer {
namespace {

using Values = std::vector<std::string>;

// Walks next from the head; stops after more steps than values (a cycle).
Values Forward(LinkedList& l) {
  Values out;
  // The empty string stands for the place outside the list: NextOf("") gives the head, and an
  // empty answer ends the walk. Over a cycle of three values the loop stops with four entries, so
  // the comparison in ExpectOrder fails instead of the test hanging.
  for (std::string v = l.NextOf(""); !v.empty() && out.size() <= l.Len(); v = l.NextOf(v)) {
    out.push_back(v);
  }
  return out;
}

// Follows the previous links from the tail and then reverses, so the result reads head to tail and
// compares directly with Forward. A value whose back link is wrong while its forward link is right
// shows only here.
Values Backward(LinkedList& l) {
  Values out;
  for (std::string v = l.PreviousOf(""); !v.empty() && out.size() <= l.Len(); v = l.PreviousOf(v)) {
    out.push_back(v);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The list holds exactly want, seen the same way from both ends.
void ExpectOrder(LinkedList& l, const Values& want) {
  EXPECT_EQ(Forward(l), want);
  EXPECT_EQ(Backward(l), want);
  EXPECT_EQ(l.Len(), want.size());
  // Peek on an empty list is expected to answer with the empty string, the same text that stands
  // for no value elsewhere.
  EXPECT_EQ(l.Peek(), want.empty() ? "" : want.front());
}

// Add appends, so the list ends up in the order given, provided the values are distinct and not
// empty: Add leaves the list as it is for a repeated or empty value.
void Fill(LinkedList& l, const Values& values) {
  for (const auto& v : values) l.Add(v);
}

TEST(LinkedListTest, ChangesOnABC) {
  struct Row {
    const char* name;
    std::function<void(LinkedList&)> op;
    Values want;
  };
  // The first argument is the value that moves, the second its anchor. MoveBefore("A", "C") on A B
  // C takes A out, leaving B C, and puts it in front of C: B A C.
  const std::vector<Row> rows = {
      {"MoveBefore(A,C)", [](LinkedList& l) { l.MoveBefore("A", "C"); }, {"B", "A", "C"}},
      {"MoveAfter(C,A)", [](LinkedList& l) { l.MoveAfter("C", "A"); }, {"A", "C", "B"}},
      {"MoveAfter(C,A) then Add(D)",
       [](LinkedList& l) {
         // C was the tail and B takes its place, so D must land behind B. A tail left pointing at
         // C would hang D in the middle of the chain.
         l.MoveAfter("C", "A");
         l.Add("D");
       },
       {"A", "C", "B", "D"}},
      {"MoveBefore(C,A) to the head", [](LinkedList& l) { l.MoveBefore("C", "A"); },
       {"C", "A", "B"}},
      {"MoveAfter(A,C) to the tail", [](LinkedList& l) { l.MoveAfter("A", "C"); },
       {"B", "C", "A"}},
      {"MoveBefore(C,B) then MoveAfter(A,B)",
       [](LinkedList& l) {
         // The first move gives A C B; the second takes the head A away and makes it the tail,
         // giving C B A.
         l.MoveBefore("C", "B");
         l.MoveAfter("A", "B");
       },
       {"C", "B", "A"}},
      {"moves already in place",
       [](LinkedList& l) {
         // Value and anchor are already neighbours here, so unlinking the value also changes a
         // link of the anchor it is put back next to.
         l.MoveBefore("A", "B");
         l.MoveAfter("C", "B");
       },
       {"A", "B", "C"}},
      {"moves onto itself",
       [](LinkedList& l) {
         // With the value as its own anchor, unlinking it first would leave no place to insert it.
         // Head, middle and tail are each tried.
         l.MoveBefore("A", "A");
         l.MoveAfter("B", "B");
         l.MoveAfter("C", "C");
       },
       {"A", "B", "C"}},
      {"moves naming absent values",
       [](LinkedList& l) {
         // Either argument may be the absent one, and the present one must then keep its place
         // rather than be unlinked and lost.
         l.MoveBefore("X", "A");
         l.MoveBefore("A", "X");
         l.MoveAfter("X", "C");
         l.MoveAfter("C", "X");
         l.MoveBefore("", "A");
         l.MoveAfter("A", "");
       },
       {"A", "B", "C"}},
      {"Add of present and empty values",
       [](LinkedList& l) {
         // Adding A again must not carry it to the tail: the order stays as it was, not B C A.
         l.Add("A");
         l.Add("C");
         l.Add("");
       },
       {"A", "B", "C"}},
      {"Remove(A)", [](LinkedList& l) { l.Remove("A"); }, {"B", "C"}},
      {"Remove(B)", [](LinkedList& l) { l.Remove("B"); }, {"A", "C"}},
      {"Remove(C)", [](LinkedList& l) { l.Remove("C"); }, {"A", "B"}},
      {"Remove of absent and empty", [](LinkedList& l) {
         l.Remove("X");
         l.Remove("");
       },
       {"A", "B", "C"}},
      {"Pop", [](LinkedList& l) { EXPECT_EQ(l.Pop(), "A"); }, {"B", "C"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh list for each row keeps one operation's result from becoming the next one's start.
    LinkedList l;
    Fill(l, {"A", "B", "C"});
    r.op(l);
    ExpectOrder(l, r.want);
  }
}

TEST(LinkedListTest, NeighboursAtTheEndsAndOfAbsentValues) {
  LinkedList l;
  Fill(l, {"A", "B", "C"});
  EXPECT_EQ(l.NextOf(""), "A");
  EXPECT_EQ(l.PreviousOf(""), "C");
  // The end of the list and an absent value give the same empty answer, so NextOf alone cannot
  // tell them apart.
  EXPECT_EQ(l.NextOf("C"), "");
  EXPECT_EQ(l.PreviousOf("A"), "");
  EXPECT_EQ(l.NextOf("X"), "");
  EXPECT_EQ(l.PreviousOf("X"), "");

  // Removing the middle value must join A and C in both directions and leave B answering like a
  // value that was never added.
  l.Remove("B");
  EXPECT_EQ(l.NextOf("B"), "");
  EXPECT_EQ(l.PreviousOf("B"), "");
  EXPECT_EQ(l.NextOf("A"), "C");
  EXPECT_EQ(l.PreviousOf("C"), "A");
}

TEST(LinkedListTest, RemovingTheOnlyValueEmptiesTheList) {
  LinkedList l;
  l.Add("A");
  // The only value is head and tail at once, so its removal has to clear both ends.
  l.Remove("A");
  ExpectOrder(l, {});
  EXPECT_EQ(l.NextOf(""), "");
  EXPECT_EQ(l.PreviousOf(""), "");
  EXPECT_EQ(l.Pop(), "");
  EXPECT_EQ(l.String(), "");

  l.Add("B");  // usable again, B is both ends
  ExpectOrder(l, {"B"});
}

TEST(LinkedListTest, StringListsPositionsFromTheHead) {
  LinkedList l;
  EXPECT_EQ(l.String(), "");
  Fill(l, {"job-1", "job-2", "job-3"});
  // The positions follow the chain and not the order of adding: job-3 was added last and is listed
  // as 0.
  l.MoveBefore("job-3", "job-1");
  EXPECT_EQ(l.String(), "0 job-3\n1 job-1\n2 job-2\n");
}

// A seeded random run of every change, checked after each step against a
// vector holding the same order.
TEST(LinkedListTest, RandomChangesMatchAVectorModel) {
  // The fixed seed repeats the same steps on each run with the same standard library, so a failing
  // step can be reached again.
  std::mt19937 rng(20240611);
  // So few values make repeats, absent values and equal pairs frequent; the empty string is drawn
  // like the others.
  const Values pool = {"", "a", "b", "c", "d", "e", "f", "g"};
  auto pick = [&] { return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)]; };
  auto find = [](Values& m, const std::string& v) { return std::find(m.begin(), m.end(), v); };

  LinkedList l;
  Values model;
  for (int step = 0; step < 3000; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 4)(rng);
    const std::string v = pick();
    const std::string w = pick();
    std::string trace;
    switch (op) {
      case 0:
        trace = "Add " + v;
        l.Add(v);
        if (!v.empty() && find(model, v) == model.end()) model.push_back(v);
        break;
      case 1:
        trace = "Remove " + v;
        l.Remove(v);
        if (auto it = find(model, v); it != model.end()) model.erase(it);
        break;
      case 2:
      case 3: {
        const bool before = op == 2;
        trace = (before ? "MoveBefore " : "MoveAfter ") + v + " " + w;
        if (before) {
          l.MoveBefore(v, w);
        } else {
          l.MoveAfter(v, w);
        }
        if (v != w && find(model, v) != model.end() && find(model, w) != model.end()) {
          // The anchor is searched again after the erase, which invalidates iterators and shifts
          // positions. Moving a after c in a b c: the erase leaves b c, the anchor is at index 1,
          // and inserting at index 2 gives b c a. Equal values are excluded above, as the erase
          // would remove the anchor itself.
          model.erase(find(model, v));
          auto at = find(model, w);
          model.insert(before ? at : at + 1, v);
        }
        break;
      }
      default: {
        trace = "Pop";
        const std::string got = l.Pop();
        EXPECT_EQ(got, model.empty() ? "" : model.front());
        if (!model.empty()) model.erase(model.begin());
        break;
      }
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + trace);
    ExpectOrder(l, model);
    // Once list and model differ, later steps would only repeat the failure.
    if (testing::Test::HasFailure()) return;
  }
}

TEST(LinkedListTest, ConcurrentChangesKeepTheLinksConsistent) {
  LinkedList l;
  constexpr int kThreads = 4;
  constexpr int kSteps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&l, t] {
      // Each thread has its own generator, as std::mt19937 must not be shared without a lock. The
      // draws repeat between runs; the interleaving does not.
      std::mt19937 rng(static_cast<unsigned>(t));
      auto value = [&] { return std::string(1, static_cast<char>('a' + rng() % 12)); };
      for (int i = 0; i < kSteps; ++i) {
        switch (rng() % 8) {
          case 0: case 1: case 2: l.Add(value()); break;
          case 3: l.Remove(value()); break;
          case 4: l.MoveBefore(value(), value()); break;
          case 5: l.MoveAfter(value(), value()); break;
          case 6: (void)l.NextOf(value()); (void)l.PreviousOf(value()); break;
          default: (void)l.Pop(); break;
        }
      }
    });
  }
  // The walks make one call per link, so they give a consistent order only once no thread changes
  // the list.
  for (auto& th : threads) th.join();

  const Values forward = Forward(l);
  EXPECT_EQ(Backward(l), forward);
  EXPECT_EQ(forward.size(), l.Len());
  // Adding every possible value must reach exactly the twelve distinct values:
  // a value in the table but off the chain (or twice on it) would show here.
  for (char c = 'a'; c < 'a' + 12; ++c) l.Add(std::string(1, c));
  Values all = Forward(l);
  EXPECT_EQ(Backward(l), all);
  EXPECT_EQ(l.Len(), 12u);
  // The order left behind depends on how the threads interleaved, so only the set of values is
  // compared.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Values{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}));
}

}  // namespace
}  // namespace quenta::transfer
