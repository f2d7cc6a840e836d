// Tests of the transfer rate meter on a clock the test moves, and of its
// JSON form.
#include "net/transfer_rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/json_util.h"

namespace quenta::net {
namespace {

using namespace std::chrono_literals;
using core::Clock;

// A clock that moves only when the test says so.
struct FakeClock {
  std::shared_ptr<Clock::time_point> t = std::make_shared<Clock::time_point>(Clock::time_point{} + 1h);
  TransferRate::NowFunc fn() const {
    return [t = t] { return *t; };
  }
  void advance(Clock::duration d) const { *t += d; }
};

struct Reading {
  int64_t bytesPerSecond, remainingTime;
  bool operator==(const Reading&) const = default;
};
Reading read(const TransferRate& r) { return {r.BytesPerSecond(), r.RemainingTime()}; }

// Each step moves the clock, feeds (sent, total) and expects the reading.
struct Step {
  Clock::duration after;
  int64_t sent, total;
  Reading want;
};

void run(const char* name, std::initializer_list<Step> steps) {
  FakeClock clock;
  TransferRate rate(1s, clock.fn());
  int i = 0;
  for (const Step& s : steps) {
    clock.advance(s.after);
    rate.Update(s.sent, s.total);
    const Reading got = read(rate);
    EXPECT_TRUE(got == s.want) << name << ", step " << i << ": got " << got.bytesPerSecond << " B/s, "
                               << got.remainingTime << " s";
    ++i;
  }
}

TEST(TransferRateTest, MeasuresTheLastAcceptedInterval) {
  run("two seconds, a third done", {{1s, 0, 3'000'000, {0, 0}}, {2s, 1'000'000, 3'000'000, {500'000, 4}}});
  run("remaining time truncates", {{1s, 0, 1000, {0, 0}}, {3s, 10, 1000, {3, 297}}});
  run("no smoothing: each interval stands alone",
      {{1s, 1000, 10'000, {1000, 9}}, {1s, 1100, 10'000, {100, 89}}, {2s, 5100, 10'000, {2000, 2}}});
  run("no progress: rate and remaining time 0", {{1s, 500, 1000, {500, 1}}, {1s, 500, 1000, {0, 0}}});
  run("past the total: remaining time 0", {{1s, 1500, 1000, {1500, 0}}});
  run("exactly the minimum interval counts", {{1s, 100, 200, {100, 1}}});
}

TEST(TransferRateTest, UpdatesInsideTheMinimumIntervalChangeNothing) {
  // The update 0.5 s after the accepted one stores neither its count nor its
  // time: the next one measures from the accepted update.
  run("half a second", {{1s, 1000, 10'000, {1000, 9}},
                        {500ms, 5000, 10'000, {1000, 9}},
                        {500ms, 3000, 10'000, {2000, 3}}});
  run("too early after creation", {{999ms, 1000, 10'000, {0, 0}}, {1ms, 1000, 10'000, {1000, 9}}});
}

TEST(TransferRateTest, BytesPresentFromTheStartAreNoRate) {
  FakeClock clock;
  TransferRate rate(1s, clock.fn());
  rate.Present(600'000);
  clock.advance(2s);
  rate.Update(800'000, 1'000'000);
  EXPECT_TRUE(read(rate) == (Reading{100'000, 2}));
}

TEST(TransferRateTest, AFallingCountMovesTheStartButKeepsTheReading) {
  run("restart", {{1s, 0, 3'000'000, {0, 0}},
                  {2s, 1'000'000, 3'000'000, {500'000, 4}},
                  {1s, 200'000, 3'000'000, {500'000, 4}},  // count and time move, reading stays
                  {1s, 800'000, 3'000'000, {600'000, 3}}});
}

TEST(TransferRateTest, MarshalsTwoKeysInOrderAndNullForNoMeter) {
  FakeClock clock;
  TransferRate rate(1s, clock.fn());
  EXPECT_EQ(core::DumpJSON(rate.MarshalJSON()), R"({"bytesPerSecond":0,"remainingTime":0})");
  clock.advance(2s);
  rate.Update(1'000'000, 3'000'000);
  EXPECT_EQ(core::DumpJSON(MarshalJSON(&rate)), R"({"bytesPerSecond":500000,"remainingTime":4})");
  EXPECT_EQ(core::DumpJSON(MarshalJSON(nullptr)), "null");
}

// Updates from a transfer task while the progress task serialises (for the
// thread sanitizer): every object read has its two keys and sane values.
TEST(TransferRateTest, UpdateAndMarshalMayRunAtOnce) {
  TransferRate rate(core::Duration::zero());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int64_t n = 1; n <= 20'000; ++n) rate.Update(n * 100, 4'000'000);
    stop = true;
  });
  do {
    const nlohmann::ordered_json j = rate.MarshalJSON();
    EXPECT_EQ(j.size(), 2u);
    EXPECT_GE(j["bytesPerSecond"].get<int64_t>(), 0);
    EXPECT_GE(j["remainingTime"].get<int64_t>(), 0);
  } while (!stop);
  writer.join();
}

}  // namespace
}  // namespace quenta::net
