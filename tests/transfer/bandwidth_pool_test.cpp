// The bandwidth pool: the shared rate holds over concurrent streams, a new
// rate reaches streams already waiting, a waiting stream wakes when its
// scope ends, and without a limit nothing waits.
#include "transfer/bandwidth_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sync.h"

namespace quenta::transfer {
namespace {

using Clock = std::chrono::steady_clock;

// Serves a text in reads of at most chunk bytes; counts its reads.
class textReader final : public core::Reader {
 public:
  textReader(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  core::Result<std::size_t> Read(std::span<char> buf) override {
    reads_.fetch_add(1);
    if (pos_ == text_.size()) return core::Result<std::size_t>(core::ErrEOF);
    const std::size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    text_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }
  int Reads() const { return reads_.load(); }

 private:
  const std::string text_;
  const std::size_t chunk_;
  std::size_t pos_ = 0;
  std::atomic<int> reads_{0};
};

// Reads r to its end; the bytes, or the error that ended it.
core::Result<std::string> readAll(core::Reader& r) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto [n, err] = r.Read(buf);
    out.append(buf, n);
    if (err) return core::Is(err, core::ErrEOF) ? core::Result<std::string>(out) : core::Result<std::string>(err);
  }
}

TEST(BandwidthPoolTest, ConcurrentStreamsShareTheRate) {
  constexpr int64_t kRate = 1'000'000;
  constexpr std::size_t kPerStream = 750'000;  // 3 MB in all: 3 s at the rate
  auto pool = std::make_shared<BandwidthPool>();
  pool->SetRate(kRate);
  ASSERT_EQ(pool->Rate(), kRate);

  std::vector<std::shared_ptr<core::Reader>> streams;
  for (int i = 0; i < 4; ++i) {
    streams.push_back(pool->Register(core::Background(),
                                     std::make_shared<textReader>(std::string(kPerStream, static_cast<char>('a' + i)), 16384)));
  }
  EXPECT_EQ(pool->Streams(), 4);
  const Clock::time_point start = Clock::now();
  std::vector<std::string> got(streams.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    readers.emplace_back([&, i] {
      auto [text, err] = readAll(*streams[i]);
      EXPECT_FALSE(err) << core::ErrText(err);
      got[i] = std::move(text);
    });
  }
  for (auto& t : readers) t.join();
  const auto elapsed = Clock::now() - start;
  // Every byte is paid for before it is handed on; the first booking starts
  // at once, so 3 MB need the full 3 s (a margin for clock granularity).
  EXPECT_GE(elapsed, std::chrono::milliseconds(2700));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::string(kPerStream, static_cast<char>('a' + i)));
  }
  streams.clear();
  EXPECT_EQ(pool->Streams(), 0);
}

TEST(BandwidthPoolTest, NewRateReachesAWaitingStream) {
  auto pool = std::make_shared<BandwidthPool>();
  pool->SetRate(1);  // 1,000,000 bytes would take eleven days
  auto source = std::make_shared<textReader>(std::string(1'000'000, 'x'), 1'000'000);
  auto stream = pool->Register(core::Background(), source);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[1'000'000 / 4];
    std::size_t total = 0;
    while (total < 1'000'000) {
      auto [n, err] = stream->Read(buf);
      ASSERT_FALSE(err) << core::ErrText(err);
      total += n;
    }
    done = true;
  });
  // The first chunk was read and is being paid for at 1 byte per second.
  ASSERT_TRUE(test::Eventually([&] { return source->Reads() > 0; }));
  pool->SetRate(1'000'000'000);
  EXPECT_TRUE(test::Eventually([&] { return done.load(); }));
  if (!done) pool->SetRate(BandwidthPool::kUnlimited);
  reader.join();
}

TEST(BandwidthPoolTest, EndingTheScopeWakesAWaitingTake) {
  BandwidthPool pool;
  pool.SetRate(1000);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  std::atomic<bool> started{false};
  core::Err err;
  std::thread taker([&] {
    started = true;
    err = pool.Take(ctx, 1'000'000'000);  // eleven days at the rate
  });
  ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
  cancel();
  taker.join();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << core::ErrText(err);
  // The unused booking went back: 10 bytes are not queued behind it.
  auto [probe, endProbe] = core::WithTimeout(core::Background(), test::kSafety);
  EXPECT_FALSE(pool.Take(probe, 10));
  endProbe();
  // A scope that has ended fails at once.
  EXPECT_TRUE(core::Is(pool.Take(ctx, 10), core::ErrCanceled));
}

TEST(BandwidthPoolTest, WithoutLimitNothingWaits) {
  auto pool = std::make_shared<BandwidthPool>();
  EXPECT_EQ(pool->Rate(), BandwidthPool::kUnlimited);
  pool->SetRate(1);
  pool->SetRate(0);  // 0 or less: no limit
  EXPECT_EQ(pool->Rate(), BandwidthPool::kUnlimited);
  // Far more than any limited rate could pass within the safety limit.
  EXPECT_TRUE(test::Finishes([&] {
    EXPECT_FALSE(pool->Take(core::Background(), std::size_t{1} << 50));
    auto stream = pool->Register(core::Background(), std::make_shared<textReader>(std::string(1 << 20, 'z'), 4096));
    auto [text, err] = readAll(*stream);
    EXPECT_FALSE(err);
    EXPECT_EQ(text.size(), std::size_t{1} << 20);
  }));
  EXPECT_EQ(pool->Register(core::Background(), nullptr), nullptr);
}

}  // namespace
}  // namespace quenta::transfer
