// Tests of Chan<T>: the rendezvous, delivery with many senders and
// receivers, giving up when a scope ends, Close and CloseWith.
#include "core/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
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

TEST(ChanTest, SendReturnsOnlyOnceAReceiverTookTheValue) {
  Chan<std::unique_ptr<int>> ch;
  std::atomic<bool> returned{false};
  bool sent = false;
  std::thread sender([&] {
    sent = ch.Send(std::make_unique<int>(42));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // time for a Send that does not wait to return
  EXPECT_FALSE(returned);
  std::optional<std::unique_ptr<int>> got = ch.Recv();
  sender.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 42);
}

TEST(ChanTest, ManySendersAndReceiversDeliverEveryValueOnce) {
  constexpr int kSenders = 4, kPerSender = 250, kReceivers = 3;
  Chan<int> ch;
  std::vector<std::vector<int>> got(kReceivers);
  std::vector<std::thread> receivers, senders;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&, r] {
      while (std::optional<int> v = ch.Recv()) got[r].push_back(*v);
    });
  }
  std::atomic<int> failed{0};
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        if (!ch.Send(s * kPerSender + i)) ++failed;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  ch.Close();  // every Send returned, so every value has been taken
  for (std::thread& t : receivers) t.join();

  std::vector<int> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int> want(kSenders * kPerSender);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
  EXPECT_EQ(failed, 0);
}

// Ways for the scope of a waiting sender or receiver to end.
struct GiveUpCase {
  const char* name;
  std::function<WithCancelResult()> scope;  // the scope, ended or ending soon
};

const std::vector<GiveUpCase>& GiveUpCases() {
  static const std::vector<GiveUpCase> cases = {
      {"scope ended before the call",
       [] {
         WithCancelResult s = WithCancel(Background());
         s.cancel();
         return s;
       }},
      {"scope cancelled while waiting",
       [] {
         WithCancelResult s = WithCancel(Background());
         AfterFunc(5ms, s.cancel);
         return s;
       }},
      {"deadline passes while waiting", [] { return WithTimeout(Background(), 5ms); }},
  };
  return cases;
}

TEST(ChanTest, ASendThatGivesUpIsNeverDelivered) {
  for (const GiveUpCase& c : GiveUpCases()) {
    SCOPED_TRACE(c.name);
    Chan<int> ch;
    WithCancelResult s = c.scope();
    bool sent = true;
    ASSERT_TRUE(Finishes([&] { sent = ch.Send(s.ctx, 1); }));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(s.ctx->Done());

    // The value was withdrawn: a later receiver finds nothing ...
    WithCancelResult brief = WithTimeout(Background(), 10ms);
    EXPECT_EQ(ch.Recv(brief.ctx), std::nullopt);
    // ... and the channel still works.
    std::thread sender([&] { ch.Send(2); });
    EXPECT_EQ(ch.Recv(), 2);
    sender.join();
  }
}

TEST(ChanTest, AReceiverThatGivesUpTakesNothing) {
  for (const GiveUpCase& c : GiveUpCases()) {
    SCOPED_TRACE(c.name);
    Chan<int> ch;
    WithCancelResult s = c.scope();
    std::optional<int> got = 0;
    ASSERT_TRUE(Finishes([&] { got = ch.Recv(s.ctx); }));
    EXPECT_EQ(got, std::nullopt);

    // The receiver is gone: nobody takes a later value.
    WithCancelResult brief = WithTimeout(Background(), 10ms);
    EXPECT_FALSE(ch.Send(brief.ctx, 1));
  }
}

TEST(ChanTest, CloseWakesBlockedSendersAndReceivers) {
  constexpr int kWaiters = 3;
  {
    Chan<int> ch;
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kWaiters; ++i) senders.emplace_back([&] { sent += ch.Send(1) ? 1 : 0; });
    std::this_thread::sleep_for(10ms);  // let them block (closing first is fine too)
    EXPECT_FALSE(ch.Closed());
    ch.Close();
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(sent, 0);
  }
  {
    Chan<int> ch;
    std::atomic<int> received{0};
    std::vector<std::thread> receivers;
    for (int i = 0; i < kWaiters; ++i) {
      receivers.emplace_back([&] { received += ch.Recv().has_value() ? 1 : 0; });
    }
    std::this_thread::sleep_for(10ms);
    ch.Close();
    for (std::thread& t : receivers) t.join();
    EXPECT_EQ(received, 0);
  }
}

TEST(ChanTest, AClosedChannelRefusesEverything) {
  Chan<int> ch;
  ch.Close();
  ch.Close();
  WithCancelResult live = WithCancel(Background());
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send(1));
  EXPECT_FALSE(ch.Send(live.ctx, 1));
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(live.ctx), std::nullopt);
}

TEST(ChanTest, CloseWithLeavesALastValueForOneReceiver) {
  {
    // The producer closes at once; the receiver that comes later gets the
    // last value, then the end.
    Chan<int> ch;
    ch.CloseWith(7);
    EXPECT_TRUE(ch.Closed());
    EXPECT_FALSE(ch.Send(1));
    EXPECT_EQ(ch.Recv(), 7);
    EXPECT_EQ(ch.Recv(), std::nullopt);
  }
  {
    // A receiver already waiting wakes with it; a second receiver gets the
    // end, and a second closing leaves nothing more.
    Chan<int> ch;
    std::optional<int> first;
    std::thread receiver([&] { first = ch.Recv(); });
    std::this_thread::sleep_for(10ms);  // let it block (closing first is fine too)
    ch.CloseWith(8);
    receiver.join();
    EXPECT_EQ(first, 8);
    ch.CloseWith(9);
    EXPECT_EQ(ch.Recv(), std::nullopt);
  }
  {
    // A receiver whose scope has ended takes nothing, and the value stays
    // for the next one; a channel closed by its consumer keeps no value.
    Chan<int> ch;
    WithCancelResult ended = WithCancel(Background());
    ended.cancel();
    ch.CloseWith(5);
    EXPECT_EQ(ch.Recv(ended.ctx), std::nullopt);
    EXPECT_EQ(ch.Recv(), 5);
    Chan<int> consumed;
    consumed.Close();
    consumed.CloseWith(6);
    EXPECT_EQ(consumed.Recv(), std::nullopt);
  }
}

TEST(ChanTest, WaitsWithAScopeLeaveNoRegistrationBehind) {
  constexpr int kValues = 200;
  WithCancelResult scope = WithCancel(Background());
  Chan<int> ch;
  std::thread sender([&] {
    for (int i = 0; i < kValues; ++i) ch.Send(scope.ctx, i);
  });
  int sum = 0;
  for (int i = 0; i < kValues; ++i) sum += ch.Recv(scope.ctx).value_or(-1);
  sender.join();
  EXPECT_EQ(sum, kValues * (kValues - 1) / 2);
  EXPECT_EQ(RegisteredCallbacks(scope.ctx), 0u);
}

}  // namespace
}  // namespace quenta::core
