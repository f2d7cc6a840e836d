// Tests of the cancellation scopes: propagation through the tree, errors and
// causes, deadlines, values, AfterCancel callbacks, and that ended or dropped
// children leave nothing behind in a long-lived parent.
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/timer.h"
#include "core/wait_group.h"
#include "support/sync.h"

namespace quenta::core {
namespace {

using test::Eventually;
using test::Finishes;
using test::kSafety;

using namespace std::chrono_literals;

// The tree is root, with mid and sibling under it; below mid comes a value scope and below that
// leaf. Cancelling mid must reach leaf through the value scope, which has no cancel of its own.
TEST(ContextTest, CancelEndsTheSubtreeAndNothingAbove) {
  WithCancelResult root = WithCancel(Background());
  WithCancelResult mid = WithCancel(root.ctx);
  Context valued = WithValue(mid.ctx, "k", 1);
  WithCancelResult leaf = WithCancel(valued);
  WithCancelResult sibling = WithCancel(root.ctx);

  mid.cancel();
  for (const Context& c : {mid.ctx, valued, leaf.ctx}) {
    EXPECT_EQ(c->Error(), ErrCanceled);
    // A zero wait leaves no time to catch up, so the whole subtree must have ended by the time
    // cancel returned.
    EXPECT_TRUE(c->WaitFor(0ns));
  }
  EXPECT_FALSE(root.ctx->Done());
  EXPECT_FALSE(sibling.ctx->Done());

  // Mid ended earlier, so sibling is the child still live here. Background must outlast even the
  // root's end, since the other tests hang their scopes under it.
  root.cancel();
  EXPECT_EQ(sibling.ctx->Error(), ErrCanceled);
  EXPECT_FALSE(Background()->Done());
}

// Each case builds a scope, ends it in one way and returns it with the error and cause it should
// now report; the loop at the end compares them. Error tells the kind of end, cancelled or
// deadline, while Cause carries the reason given, or repeats the error when none was given.
TEST(ContextTest, ErrorAndCauseOfEachWayToEnd) {
  const Err kCause = NewErr("disk full");
  struct Ended {
    Context ctx;
    Err err;
    Err cause;
  };
  struct Case {
    const char* name;
    std::function<Ended()> end;
  };
  const std::vector<Case> cases = {
      {"cancel",
       [] {
         WithCancelResult s = WithCancel(Background());
         s.cancel();
         return Ended{s.ctx, ErrCanceled, ErrCanceled};
       }},
      {"cancel with a cause; a later cause is ignored",
       [&] {
         WithCancelCauseResult s = WithCancelCause(Background());
         s.cancel(kCause);
         s.cancel(NewErr("later"));
         return Ended{s.ctx, ErrCanceled, kCause};
       }},
      {"cancel with a null cause",
       [] {
         WithCancelCauseResult s = WithCancelCause(Background());
         s.cancel(nullptr);
         return Ended{s.ctx, ErrCanceled, ErrCanceled};
       }},
      {"timeout passes",
       [] {
         WithCancelResult s = WithTimeout(Background(), 1ms);
         // Waiting for the end itself, with kSafety as the upper bound, keeps the case independent
         // of how late the 1ms timer fires.
         EXPECT_TRUE(s.ctx->WaitFor(kSafety));
         s.cancel();  // too late to change anything
         return Ended{s.ctx, ErrDeadlineExceeded, ErrDeadlineExceeded};
       }},
      {"deadline already past",
       [] {
         // Nothing waits here and the loop checks Done straight away, so a deadline one second in
         // the past has to end the scope before WithDeadline returns.
         WithCancelResult s = WithDeadline(Background(), Clock::now() - 1s);
         return Ended{s.ctx, ErrDeadlineExceeded, ErrDeadlineExceeded};
       }},
      {"parent cancelled with a cause",
       [&] {
         WithCancelCauseResult parent = WithCancelCause(Background());
         // The value scope is a temporary that the test keeps no handle to, yet the parent's cause
         // must still travel through it to the child.
         WithCancelResult child = WithCancel(WithValue(parent.ctx, "k", 1));
         parent.cancel(kCause);
         return Ended{child.ctx, ErrCanceled, kCause};
       }},
      {"parent timed out",
       [] {
         WithCancelResult parent = WithTimeout(Background(), 1ms);
         WithCancelResult child = WithCancel(parent.ctx);
         // The child was given no timeout itself. It must take over the parent's
         // ErrDeadlineExceeded and not report a plain ErrCanceled.
         EXPECT_TRUE(child.ctx->WaitFor(kSafety));
         return Ended{child.ctx, ErrDeadlineExceeded, ErrDeadlineExceeded};
       }},
      {"child made under an ended parent",
       [&] {
         WithCancelCauseResult parent = WithCancelCause(Background());
         parent.cancel(kCause);
         WithCancelResult child = WithCancel(parent.ctx);
         return Ended{child.ctx, ErrCanceled, kCause};
       }},
      {"child's own end comes first",
       [&] {
         const Err own = NewErr("own cause");
         WithCancelCauseResult parent = WithCancelCause(Background());
         WithCancelCauseResult child = WithCancelCause(parent.ctx);
         // The first end wins: the parent's later cancel reaches a child that has already ended
         // and must not replace its cause.
         child.cancel(own);
         parent.cancel(kCause);
         return Ended{child.ctx, ErrCanceled, own};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ended e = c.end();
    EXPECT_TRUE(e.ctx->Done());
    EXPECT_EQ(e.ctx->Error(), e.err);
    EXPECT_EQ(e.ctx->Cause(), e.cause);
  }
}

// A child can shorten the deadline it inherits but not extend it. With the parent at t, asking for
// t + 1h still gives t, asking for t - 30min gives t - 30min, and a plain child reports t. The
// times are far enough ahead that none passes during the test.
TEST(ContextTest, DeadlineIsTheNearestOne) {
  EXPECT_FALSE(Background()->Deadline());
  const Clock::time_point t = Clock::now() + 1h;
  WithCancelResult a = WithDeadline(Background(), t);
  WithCancelResult later = WithDeadline(a.ctx, t + 1h);
  WithCancelResult earlier = WithDeadline(WithValue(a.ctx, "k", 1), t - 30min);
  WithCancelResult plain = WithCancel(a.ctx);

  EXPECT_EQ(a.ctx->Deadline(), t);
  EXPECT_EQ(later.ctx->Deadline(), t);
  EXPECT_EQ(earlier.ctx->Deadline(), t - 30min);
  EXPECT_EQ(plain.ctx->Deadline(), t);
  EXPECT_FALSE(a.ctx->Done());
  a.cancel();
  // The cancel came before any deadline, so the error is the cancelled one although this scope has
  // a deadline.
  EXPECT_EQ(later.ctx->Error(), ErrCanceled);
}

// The chain from the top is a (job = j1), b (no value), c (server = 7), d (job = j2). A lookup
// starts at the scope it is given and goes upwards, so c sees j1 through b, while d sees its own
// j2 first.
TEST(ContextTest, ValuesAreFoundThroughTheChain) {
  Context a = WithValue(Background(), "job", std::string("j1"));
  WithCancelResult b = WithCancel(a);
  Context c = WithValue(b.ctx, "server", 7);
  Context d = WithValue(c, "job", std::string("j2"));

  // A failed lookup yields a null pointer, so the assertion stops the test before the next line
  // dereferences it.
  ASSERT_NE(ValueAs<std::string>(c, "job"), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(c, "job"), "j1");
  ASSERT_NE(ValueAs<std::string>(d, "job"), nullptr);
  EXPECT_EQ(*ValueAs<std::string>(d, "job"), "j2");  // the nearest one
  ASSERT_NE(ValueAs<int>(d, "server"), nullptr);
  EXPECT_EQ(*ValueAs<int>(d, "server"), 7);
  EXPECT_EQ(ValueAs<int>(a, "server"), nullptr);          // never from below
  EXPECT_EQ(ValueAs<std::string>(d, "server"), nullptr);  // another type
  EXPECT_EQ(ValueAs<int>(d, "absent"), nullptr);
  EXPECT_EQ(ValueAs<int>(nullptr, "job"), nullptr);
}

TEST(ContextTest, WaitReturnsWhenTheScopeEnds) {
  EXPECT_FALSE(Background()->WaitFor(1ms));
  WithCancelResult s = WithCancel(Background());
  EXPECT_FALSE(s.ctx->WaitFor(1ms));

  Context ctx = s.ctx;
  std::thread waiter([ctx] { ctx->Wait(); });
  // The cancel may come before or after the waiter reaches Wait. Both orders must let it return,
  // or the join below would hang.
  s.cancel();
  waiter.join();
  // An ended scope counts as ended even when the time limit has already passed; the result tells
  // whether the scope ended, not whether time was left.
  EXPECT_TRUE(s.ctx->WaitUntil(Clock::now() - 1s));
}

TEST(AfterCancelTest, RunsOnceInATaskOfItsOwn) {
  WithCancelResult s = WithCancel(Background());
  // The state is shared and captured by value because the callback runs on another thread and may
  // still be inside its last Done call when the test returns.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto ranOn = std::make_shared<std::thread::id>();
  auto release = std::make_shared<WaitGroup>();
  release->Add(1);
  auto ran = std::make_shared<WaitGroup>();
  ran->Add(1);
  StopFunc stop = AfterCancel(s.ctx, [=] {
    *ranOn = std::this_thread::get_id();
    ++*runs;
    release->WaitFor(kSafety);  // may block: the cancel does not wait for it
    ran->Done();
  });

  s.cancel();
  s.cancel();
  // The callback is let go after both cancels have returned, so neither can have waited for it to
  // finish.
  release->Done();
  ASSERT_TRUE(ran->WaitFor(kSafety));
  // The count and the thread id are read after the wait on ran, which the callback signals as its
  // last step; ranOn is not atomic and needs that order.
  EXPECT_EQ(*runs, 1);
  EXPECT_NE(*ranOn, std::this_thread::get_id());
  EXPECT_FALSE(stop());
}

TEST(AfterCancelTest, StopBeforeTheEndDropsTheCallback) {
  for (const bool inlineCallback : {false, true}) {
    SCOPED_TRACE(inlineCallback ? "AfterCancelInline" : "AfterCancel");
    WithCancelResult s = WithCancel(Background());
    auto token = std::make_shared<std::atomic<int>>(0);
    std::function<void()> fn = [token] { ++*token; };
    // Moving fn matters for the counts below: a copy left in fn would hold the token too, giving 3
    // instead of 2.
    StopFunc stop = inlineCallback ? AfterCancelInline(s.ctx, std::move(fn))
                                   : AfterCancel(s.ctx, std::move(fn));
    EXPECT_EQ(token.use_count(), 2);
    EXPECT_TRUE(stop());
    EXPECT_EQ(token.use_count(), 1);  // the callback is gone: it can never run
    EXPECT_FALSE(stop());
    s.cancel();
    EXPECT_EQ(*token, 0);
  }
}

// The inline form runs the callback before the registering call returns, so its result can be read
// without waiting. The other form starts a task, which has to be waited for. In both, stop comes
// too late and returns false.
TEST(AfterCancelTest, OnAnEndedScopeStartsAtOnce) {
  WithCancelResult s = WithCancel(Background());
  s.cancel();

  std::thread::id inlineOn;
  StopFunc inlineStop = AfterCancelInline(s.ctx, [&] { inlineOn = std::this_thread::get_id(); });
  EXPECT_EQ(inlineOn, std::this_thread::get_id());
  EXPECT_FALSE(inlineStop());

  auto ran = std::make_shared<WaitGroup>();
  ran->Add(1);
  StopFunc stop = AfterCancel(s.ctx, [ran] { ran->Done(); });
  EXPECT_TRUE(ran->WaitFor(kSafety));
  EXPECT_FALSE(stop());
}

TEST(AfterCancelTest, InlineRunsOnTheCancellingThreadWithNoLockHeld) {
  WithCancelResult parent = WithCancel(Background());
  WithCancelResult child = WithCancel(parent.ctx);
  Context ctx = child.ctx;
  std::thread::id ranOn, cancelledOn;
  Err seen;
  bool nestedRan = false;
  Context grandchild;
  AfterCancelInline(ctx, [&] {
    ranOn = std::this_thread::get_id();
    // Each of these takes the scope's lock, so they would hang if it were held.
    seen = ctx->Error();
    // The scope has already ended, so this nested callback runs at once, inside the outer one.
    AfterCancelInline(ctx, [&] { nestedRan = true; });
    grandchild = WithCancel(ctx).ctx;
    // The count is already zero while the callback runs: its registration is removed before the
    // call, and the nested one leaves none.
    EXPECT_EQ(RegisteredCallbacks(ctx), 0u);
  });
  ASSERT_TRUE(Finishes([&] {
    // Taken inside the lambda, because Finishes may run it on a thread other than the test's.
    cancelledOn = std::this_thread::get_id();
    parent.cancel();  // ends the child through the tree, on this same thread
  }));
  EXPECT_EQ(ranOn, cancelledOn);
  EXPECT_EQ(seen, ErrCanceled);
  EXPECT_TRUE(nestedRan);
  ASSERT_NE(grandchild, nullptr);
  EXPECT_TRUE(grandchild->Done());
}

TEST(AfterCancelTest, StopWaitsForARunningInlineCallback) {
  WithCancelResult s = WithCancel(Background());
  WaitGroup entered, release;
  entered.Add(1);
  release.Add(1);
  std::atomic<bool> finished{false};
  StopFunc stop = AfterCancelInline(s.ctx, [&] {
    entered.Done();
    release.WaitFor(kSafety);
    finished = true;
  });
  std::thread canceller([&] { s.cancel(); });
  // The stop must come after the callback has begun; an earlier one would drop the callback and
  // return true.
  ASSERT_TRUE(entered.WaitFor(kSafety));

  std::atomic<bool> stopReturned{false};
  std::thread stopper([&] {
    EXPECT_FALSE(stop());
    // Once stop has returned, the callback is over, so a caller may then destroy what the callback
    // refers to.
    EXPECT_TRUE(finished);
    stopReturned = true;
  });
  std::this_thread::sleep_for(20ms);  // time for a stop that does not wait to return
  EXPECT_FALSE(stopReturned);
  release.Done();
  stopper.join();
  canceller.join();
}

TEST(AfterCancelTest, PendingCallbackKeepsADroppedScopeLinked) {
  WithCancelResult parent = WithCancel(Background());
  auto ran = std::make_shared<WaitGroup>();
  ran->Add(1);
  {
    WithCancelResult child = WithCancel(WithValue(parent.ctx, "k", 1));
    AfterCancel(child.ctx, [ran] { ran->Done(); });
  }  // the child and its cancel are dropped; the callback still waits
  // The one registration is the dropped child's link to its parent. Without a pending callback a
  // dropped child leaves none, and the callback would then miss the parent's cancel.
  EXPECT_EQ(RegisteredCallbacks(parent.ctx), 1u);
  parent.cancel();
  EXPECT_TRUE(ran->WaitFor(kSafety));
}

TEST(AfterCancelTest, StopIsSafeOnceTheScopeIsGone) {
  // Declared outside the block so that both are called after the scopes they came from have been
  // dropped.
  StopFunc ended, never;
  {
    WithCancelResult s = WithCancel(Background());
    ended = AfterCancelInline(s.ctx, [] {});
    s.cancel();
    never = AfterCancel(WithValue(Background(), "k", 1), [] {});
  }
  EXPECT_FALSE(ended());  // it ran
  EXPECT_TRUE(never());   // Background never ends: the stop prevented it
  EXPECT_FALSE(never());
}

TEST(ContextTest, BackgroundKeepsNoCallback) {
  auto token = std::make_shared<int>(0);
  // The lambda's copy of token is the one thing that could raise the count above 1, so the count
  // shows whether the callback was kept.
  StopFunc stop = AfterCancelInline(Background(), [token] {});
  WithCancelResult child = WithCancel(Background());
  EXPECT_EQ(token.use_count(), 1);  // dropped at once: Background never ends
  EXPECT_EQ(RegisteredCallbacks(Background()), 0u);
  EXPECT_TRUE(stop());
}

TEST(ContextTest, EndedChildrenLeaveNothingInALongLivedParent) {
  WithCancelResult parent = WithCancel(Background());
  {
    WithCancelResult child = WithCancel(parent.ctx);
    StopFunc stop = AfterCancel(parent.ctx, [] {});
    // One registration is the child's link and the other is the callback. The stop and the end of
    // the block remove them, so the cases start from zero.
    EXPECT_EQ(RegisteredCallbacks(parent.ctx), 2u);  // what the zeros below are counting
    stop();
  }
  struct Case {
    const char* name;
    std::function<void(const Context&)> once;
  };
  const std::vector<Case> cases = {
      {"child cancelled", [](const Context& p) { WithCancel(p).cancel(); }},
      {"child dropped", [](const Context& p) { WithCancel(p); }},
      {"child with a deadline cancelled", [](const Context& p) { WithTimeout(p, 1h).cancel(); }},
      {"child with a deadline dropped", [](const Context& p) { WithTimeout(p, 1h); }},
      {"child under a value scope dropped",
       [](const Context& p) { WithCancel(WithValue(p, "k", 1)); }},
      {"grandchild dropped before its parent",
       [](const Context& p) {
         WithCancelResult c = WithCancel(p);
         // The inner result is discarded and so dropped at the end of this statement, while c
         // lives until the lambda returns.
         WithCancel(c.ctx);
       }},
      {"callback stopped", [](const Context& p) { AfterCancel(p, [] {})(); }},
      {"inline callback stopped", [](const Context& p) { AfterCancelInline(p, [] {})(); }},
      {"child with a callback cancelled",
       [](const Context& p) {
         WithCancelResult c = WithCancel(p);
         AfterCancelInline(c.ctx, [] {});
         c.cancel();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case. The later check allows a lower count, as timers left from before
    // may go away meanwhile, but a timer kept by each 1h child would raise it by 200.
    const std::size_t timersBefore = PendingTimers();
    for (int i = 0; i < 200; ++i) c.once(parent.ctx);
    EXPECT_EQ(RegisteredCallbacks(parent.ctx), 0u);
    EXPECT_LE(PendingTimers(), timersBefore);
  }
}

// A context type not made by this module: it offers no way to be called back.
class ManualContext final : public ContextImpl {
 public:
  // The error is set under the lock that waiters hold while checking it, so a waiter cannot check,
  // miss the change and then sleep through the notification.
  void End() {
    std::lock_guard g(mu_);
    err_ = ErrCanceled;
    cv_.notify_all();
  }
  Err Error() const override {
    std::lock_guard g(mu_);
    return err_;
  }
  // Takes no lock here, because Error locks mu_ itself and a std::mutex must not be locked twice
  // by one thread.
  Err Cause() const override { return Error(); }
  std::optional<Clock::time_point> Deadline() const override { return std::nullopt; }
  const std::any* Value(const std::string&) const override { return nullptr; }
  void Wait() const override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return err_ != nullptr; });
  }
  bool WaitUntil(Clock::time_point t) const override {
    std::unique_lock lk(mu_);
    // Returns the predicate's value: true if the scope has ended, even when t is already past, and
    // false if time ran out first.
    return cv_.wait_until(lk, t, [&] { return err_ != nullptr; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // guarded by mu_
  // Null while the scope is live; a non-null value is what marks it as ended.
  Err err_;                             // guarded by mu_
};

TEST(ContextTest, AForeignParentStillEndsItsChildren) {
  auto foreign = std::make_shared<ManualContext>();
  WithCancelResult child = WithCancel(foreign);
  auto ran = std::make_shared<WaitGroup>();
  ran->Add(1);
  AfterCancel(foreign, [ran] { ran->Done(); });
  foreign->End();
  // The foreign scope cannot call back, so its end may reach the child after End has returned. The
  // test therefore waits before reading the error.
  EXPECT_TRUE(child.ctx->WaitFor(kSafety));
  EXPECT_EQ(child.ctx->Error(), ErrCanceled);
  EXPECT_TRUE(ran->WaitFor(kSafety));
}

TEST(ContextTest, RacingEndsRunEachCallbackOnce) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 50; ++round) {
    WithCancelResult root = WithCancel(Background());
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Threads 0 and 2 cancel the root while 1 and 3 cancel their own child. A child may thus be
      // ended by its own thread, by another thread through the root, or be created under a root
      // that has already ended; its callback must run once in each case.
      threads.emplace_back([&, t] {
        WithCancelResult child = WithCancel(root.ctx);
        AfterCancelInline(child.ctx, [&] { ++runs; });
        if (t % 2 == 0) {
          root.cancel();
        } else {
          child.cancel();
        }
      });
    }
    // A callback may run on another thread's root cancel, so all threads must be joined before the
    // count is read and before runs goes out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(runs, kThreads);
    EXPECT_EQ(RegisteredCallbacks(root.ctx), 0u);
  }
}

}  // namespace
}  // namespace quenta::core
