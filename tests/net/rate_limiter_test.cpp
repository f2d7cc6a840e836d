// Tests of the token bucket (on times the test chooses), the "retry-after"
// reader, and the rate limiter's reactions to 429 answers, its pauses, its
// monitor and its Wait.
#include "net/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/timing.h"
#include "support/sync.h"

namespace quenta::net {
namespace {

using namespace std::chrono_literals;
using core::Clock;
using core::Duration;
using test::Eventually;
using test::Finishes;

constexpr double kApiLimit = 3.3333333333333335;  // the API client's pace

// ---- TokenBucket ----

TEST(TokenBucketTest, DelaysFollowTheRateOnceTheBucketIsEmpty) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  TokenBucket b(2, 2, t0);  // 2 per second, 2 at once
  const Duration want[] = {0ms, 0ms, 500ms, 1000ms, 1500ms};
  for (Duration w : want) {
    TokenBucket::Reservation r = b.Reserve(t0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.DelayFrom(t0), w);
  }
  // Tokens accrue with time, up to the bucket size.
  TokenBucket c(2, 2, t0);
  c.Reserve(t0);
  c.Reserve(t0);
  EXPECT_DOUBLE_EQ(c.Tokens(t0 + 250ms), 0.5);
  EXPECT_DOUBLE_EQ(c.Tokens(t0 + 1h), 2);
  EXPECT_EQ(c.Reserve(t0 + 750ms).DelayFrom(t0 + 750ms), 0ms);
  EXPECT_EQ(c.Reserve(t0 + 750ms).DelayFrom(t0 + 750ms), 250ms);
}

TEST(TokenBucketTest, WhichReservationsCanNeverBeHonoured) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  const struct {
    const char* name;
    double rate;
    int burst;
    int taken;  // reservations before the one looked at
    bool ok;
  } cases[] = {
      {"paused", 0, 0, 0, false},
      {"no rate, token left", 0, 1, 0, true},
      {"no rate, bucket empty", 0, 1, 1, false},
      {"bucket smaller than one token", 5, 0, 0, false},
      {"infinite rate", TokenBucket::kInf, 0, 1000, true},
      {"finite rate, deep in debt", 1, 1, 1000, true},
  };
  for (const auto& c : cases) {
    TokenBucket b(c.rate, c.burst, t0);
    for (int i = 0; i < c.taken; ++i) b.Reserve(t0);
    EXPECT_EQ(b.Reserve(t0).ok, c.ok) << c.name;
  }
  TokenBucket inf(TokenBucket::kInf, 1, t0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(inf.Reserve(t0).DelayFrom(t0), 0ms);
}

TEST(TokenBucketTest, CancellingAWaitingReservationGivesItsTokenBack) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  TokenBucket b(1, 1, t0);
  b.Reserve(t0);                              // the bucket's token
  TokenBucket::Reservation late = b.Reserve(t0);  // due in 1 s
  EXPECT_EQ(late.DelayFrom(t0), 1s);
  b.Cancel(late, t0 + 500ms);
  EXPECT_EQ(b.Reserve(t0 + 500ms).DelayFrom(t0 + 500ms), 500ms);  // not 1.5 s

  // Once its time has come, a reservation is spent.
  TokenBucket c(1, 1, t0);
  c.Reserve(t0);
  TokenBucket::Reservation due = c.Reserve(t0);
  c.Cancel(due, t0 + 1250ms);
  EXPECT_DOUBLE_EQ(c.Tokens(t0 + 1250ms), 0.25);  // 1.0 had it come back

  // A later reservation that counts on the token keeps it.
  TokenBucket d(1, 1, t0);
  d.Reserve(t0);
  TokenBucket::Reservation first = d.Reserve(t0);   // due at 1 s
  TokenBucket::Reservation second = d.Reserve(t0);  // due at 2 s
  EXPECT_EQ(second.DelayFrom(t0), 2s);
  d.Cancel(first, t0);
  EXPECT_DOUBLE_EQ(d.Tokens(t0), -2);  // nothing came back
}

TEST(TokenBucketTest, PauseAndRestoreThroughRateAndSize) {
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  TokenBucket b(4, 1, t0);
  b.SetRate(0, t0);
  b.SetBurst(0, t0);
  EXPECT_FALSE(b.Reserve(t0 + 1h).ok);
  b.SetRate(4, t0 + 1h);
  b.SetBurst(1, t0 + 1h);
  // The bucket refills from empty at the restored rate.
  const TokenBucket::Reservation r = b.Reserve(t0 + 1h);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.DelayFrom(t0 + 1h), 250ms);
}

// ---- retryAfterSeconds ----

// t in each of the three HTTP date forms.
std::vector<std::string> httpDates(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char imf[64], rfc850[64], asc[64];
  std::strftime(imf, sizeof imf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  std::strftime(rfc850, sizeof rfc850, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
  std::strftime(asc, sizeof asc, "%a %b %e %H:%M:%S %Y", &tm);
  return {imf, rfc850, asc};
}

TEST(RetryAfterTest, SecondsAndDatesInThePastOrUnreadable) {
  const struct {
    std::string value;
    std::optional<Duration> want;
    std::string error;
  } cases[] = {
      {"5", 5s, ""},
      {"0", 0s, ""},
      {"-3", -3s, ""},
      {"120", 120s, ""},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt, "http date 'Sun, 06 Nov 1994 08:49:37 GMT' in the past"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt, "http date 'Sunday, 06-Nov-94 08:49:37 GMT' in the past"},
      {"Sun Nov  6 08:49:37 1994", std::nullopt, "http date 'Sun Nov  6 08:49:37 1994' in the past"},
      {"", std::nullopt, "invalid retry after value ''"},
      {"soon", std::nullopt, "invalid retry after value 'soon'"},
      {"1.5", std::nullopt, "invalid retry after value '1.5'"},
      {" 5", std::nullopt, "invalid retry after value ' 5'"},
      {"99999999999999999999", std::nullopt, "invalid retry after value '99999999999999999999'"},
      {"Sun, 31 Feb 2094 08:49:37 GMT", std::nullopt, "invalid retry after value 'Sun, 31 Feb 2094 08:49:37 GMT'"},
      {"Sun, 06 Nov 2094 08:49:37 UTC", std::nullopt, "invalid retry after value 'Sun, 06 Nov 2094 08:49:37 UTC'"},
      {"Sun, 06 Nov 2094 24:00:00 GMT", std::nullopt, "invalid retry after value 'Sun, 06 Nov 2094 24:00:00 GMT'"},
  };
  for (const auto& c : cases) {
    auto [d, err] = retryAfterSeconds(c.value);
    if (c.want) {
      EXPECT_EQ(err, nullptr) << c.value << ": " << core::ErrText(err);
      EXPECT_EQ(d, *c.want) << c.value;
    } else {
      EXPECT_EQ(core::ErrText(err), c.error) << c.value;
    }
  }
}

TEST(RetryAfterTest, ADateAheadGivesTheTimeUntilIt) {
  const auto ahead = std::chrono::system_clock::now() + 120s;
  for (const std::string& date : httpDates(ahead)) {
    auto [d, err] = retryAfterSeconds(date);
    ASSERT_EQ(err, nullptr) << date << ": " << core::ErrText(err);
    // The dates drop the fraction of a second, and some time passes.
    EXPECT_LE(d, 120s) << date;
    EXPECT_GT(d, 120s - 1s - test::kSafety) << date;
  }
}

// ---- RateLimiter ----

// Shrinks the timing table for one test and restores production after. The
// table changes only while every task-pool thread is idle: a thread reads it
// as it goes idle, under the pool lock that the statistics take too.
class RateLimiterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (changed_) setQuietly(core::Timing{});
  }
  void setTiming(core::milliseconds monitor, core::milliseconds poll = 1ms) {
    core::Timing t;
    t.rateMonitor = monitor;
    t.rateLimitPoll = poll;
    setQuietly(t);
    changed_ = true;
  }

 private:
  static void setQuietly(const core::Timing& t) {
    ASSERT_TRUE(Eventually([] {
      const core::TaskPoolStats s = core::GetTaskPoolStats();
      return s.idle == s.alive;
    }));
    core::SetTimingForTest(t);
  }
  bool changed_ = false;
};

Headers retryAfter(const std::string& value) {
  Headers h;
  h.Set("retry-after", value);
  return h;
}

TEST_F(RateLimiterTest, EachPlain429LowersTheRateDownToAFloor) {
  auto l = NewRateLimiter({kApiLimit, 1, 0.25});  // production monitor: no tick during the test
  EXPECT_EQ(l->Rate(), kApiLimit);
  EXPECT_EQ(l->Bucket(), 1);
  for (int i = 0; i < 3; ++i) l->SetLimitFromHeaders(Headers{});
  EXPECT_EQ(l->Rate(), 2.5833333333333335);
  EXPECT_EQ(l->Bucket(), 1);

  // An empty retry-after names no time: it counts as a plain 429.
  l->SetLimitFromHeaders(retryAfter(""));
  EXPECT_EQ(l->Rate(), 2.3333333333333335);

  for (int i = 0; i < 9; ++i) l->SetLimitFromHeaders(Headers{});
  EXPECT_EQ(l->Rate(), 0.08333333333333348);  // thirteen in all
  l->SetLimitFromHeaders(Headers{});
  EXPECT_EQ(l->Rate(), kApiLimit / 100);  // the floor, not below zero
  l->SetLimitFromHeaders(Headers{});
  EXPECT_EQ(l->Rate(), kApiLimit / 100);
}

TEST_F(RateLimiterTest, TheMonitorRestoresALoweredRate) {
  setTiming(5ms);
  auto l = NewRateLimiter({kApiLimit, 1, 0.25});
  for (int i = 0; i < 3; ++i) l->SetLimitFromHeaders(Headers{});
  EXPECT_TRUE(Eventually([&] { return l->Rate() == kApiLimit; }));
  EXPECT_EQ(l->Bucket(), 1);
}

TEST_F(RateLimiterTest, RetryAfterPausesAndWaitersPollUntilTheRestore) {
  setTiming(5ms);
  auto l = NewRateLimiter({1000, 1, 0.25});
  l->SetLimitFromHeaders(retryAfter("5"));
  EXPECT_EQ(l->Rate(), 0);
  EXPECT_EQ(l->Bucket(), 0);

  // A waiter polls while paused, and stops when its caller gives up.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Err waitErr;
  std::thread waiter([&, c = ctx] { waitErr = l->Wait(c); });
  // The monitor ticks meanwhile and leaves the paused limiter alone.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(l->Rate(), 0);
  EXPECT_EQ(l->Bucket(), 0);
  cancel();
  ASSERT_TRUE(Finishes([&] { waiter.join(); }));
  EXPECT_TRUE(core::Is(waitErr, core::ErrCanceled)) << core::ErrText(waitErr);

  // A short pause: waiters return only once rate and bucket are back.
  auto m = NewRateLimiter({1000, 1, 0.25});
  m->PauseFor(50ms);
  std::atomic<int> restoredWhenReturned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(m->Wait(nullptr), nullptr);
      if (m->Bucket() == 1) ++restoredWhenReturned;
    });
  }
  ASSERT_TRUE(Finishes([&] {
    for (auto& t : waiters) t.join();
  }));
  EXPECT_EQ(restoredWhenReturned, 3);
  EXPECT_EQ(m->Rate(), 1000);
}

TEST_F(RateLimiterTest, ARetryAfterDateAheadPauses) {
  auto l = NewRateLimiter({kApiLimit, 1, 0.25});
  l->SetLimitFromHeaders(retryAfter(httpDates(std::chrono::system_clock::now() + 120s)[0]));
  EXPECT_EQ(l->Rate(), 0);
  EXPECT_EQ(l->Bucket(), 0);
  // Destroying the limiter stops its restore timer and its monitor.
}

TEST_F(RateLimiterTest, AnUnusableRetryAfterChangesNothing) {
  auto l = NewRateLimiter({kApiLimit, 1, 0.25});
  for (const char* v : {"Sun, 06 Nov 1994 08:49:37 GMT", "later", "1.5"}) {
    l->SetLimitFromHeaders(retryAfter(v));
    EXPECT_EQ(l->Rate(), kApiLimit) << v;
    EXPECT_EQ(l->Bucket(), 1) << v;
  }
}

TEST_F(RateLimiterTest, LimitZeroNeverPaces) {
  auto l = NewRateLimiter({0, 1, 0.25});
  EXPECT_EQ(l->Rate(), TokenBucket::kInf);
  ASSERT_TRUE(Finishes([&] {
    for (int i = 0; i < 10'000; ++i) ASSERT_EQ(l->Wait(nullptr), nullptr);
  }));
  l->SetLimitFromHeaders(Headers{});  // lowering the infinite rate leaves it infinite
  EXPECT_EQ(l->Rate(), TokenBucket::kInf);
}

TEST_F(RateLimiterTest, WaitPacesRequestsAtTheLimit) {
  auto l = NewRateLimiter({20, 1, 0.25});  // one request every 50 ms
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(l->Wait(nullptr), nullptr);
  // The first goes at once, each of the others 50 ms after the one before.
  EXPECT_GE(Clock::now() - start, 200ms - 5ms);
}

TEST_F(RateLimiterTest, AnEndedScopeStopsWait) {
  auto l = NewRateLimiter({0.001, 1, 0});  // the second token would take 1000 s
  ASSERT_EQ(l->Wait(nullptr), nullptr);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  core::Err err;
  std::thread waiter([&, c = ctx] { err = l->Wait(c); });
  cancel();
  ASSERT_TRUE(Finishes([&] { waiter.join(); }));
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << core::ErrText(err);
}

// Many requesters, 429s, pauses and the monitor at once (for the thread
// sanitizer); every requester gets through.
TEST_F(RateLimiterTest, SharedByManyTasks) {
  setTiming(2ms);
  auto l = NewRateLimiter({2000, 2, 100});
  std::atomic<int> passed{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        if (l->Wait(nullptr) == nullptr) ++passed;
      }
    });
  }
  tasks.emplace_back([&] {
    for (int k = 0; k < 20; ++k) {
      l->SetLimitFromHeaders(k % 5 == 0 ? retryAfter("0") : Headers{});
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(Finishes([&] {
    for (auto& t : tasks) t.join();
  }));
  EXPECT_EQ(passed, 200);
  EXPECT_TRUE(Eventually([&] { return l->Rate() == 2000 && l->Bucket() == 2; }));
}

}  // namespace
}  // namespace quenta::net
