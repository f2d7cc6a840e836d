// FilePart (identity, readiness, the retry limit and the doubling back-off)
// and progressReadWriter (byte counting with at most one callback per
// progress interval).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>

#include "core/timing.h"
#include "support/streams.h"
#include "support/sync.h"
#include "transfer/file.h"
#include "transfer/file_part.h"
#include "transfer/progress_read_writer.h"

namespace quenta::transfer {
namespace {

using namespace std::chrono_literals;

// Restores the timing table that a test changes.
class TimingTest : public testing::Test {
 protected:
  // Runs after a failed assertion too, so a changed table does not reach the next test.
  void TearDown() override { core::SetTimingForTest(saved_); }

  static void SetBackoff(core::milliseconds unit, core::milliseconds cap) {
    // Starts from the current table, so the fields not set here keep their values.
    core::Timing t = core::timing();
    t.retryBackoffUnit = unit;
    t.retryBackoffCap = cap;
    core::SetTimingForTest(t);
  }
  static void SetProgressInterval(core::milliseconds interval) {
    core::Timing t = core::timing();
    t.progressInterval = interval;
    core::SetTimingForTest(t);
  }

 private:
  // Initialized when the fixture is constructed, before SetUp and the test body can change the
  // table.
  const core::Timing saved_ = core::timing();
};

class FilePartTest : public TimingTest {
 protected:
  void SetUp() override {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    jobCtx_ = ctx;
    cancelJob_ = cancel;
    file_ = NewFile("asset-9", "job1", "clip.mov", "/dl/clip.mov", 1000, "download");
    file_->SetContext(jobCtx_);
  }
  void TearDown() override {
    cancelJob_();
    // This override hides the base version, so it must call it; otherwise the timing table would
    // stay changed.
    TimingTest::TearDown();
  }

  core::Context jobCtx_;
  core::CancelFunc cancelJob_;
  FilePtr file_;
};

TEST_F(FilePartTest, NewPartTakesItsIdentityFromTheFileAndIsReady) {
  const FilePartPtr part = NewFilePart(*file_, "https://storage/obj?sig=1", {300, 200}, 3);
  // The part's ID is the file's ID, "@" and the part index.
  EXPECT_EQ(part->ID, "asset-9@3");
  EXPECT_EQ(part->FileID, "asset-9");
  EXPECT_EQ(part->JobID, "job1");
  EXPECT_EQ(part->Path, "/dl/clip.mov");
  EXPECT_EQ(part->URL, "https://storage/obj?sig=1");
  EXPECT_EQ(part->Range.Offset, 300);
  EXPECT_EQ(part->Range.Length, 200);
  EXPECT_EQ(part->PartIndex, 3);
  EXPECT_EQ(part->Retries(), 0);
  EXPECT_TRUE(part->IsReady());

  part->Cancel();
  EXPECT_TRUE(part->IsCanceled());
  EXPECT_FALSE(part->IsReady());
  EXPECT_FALSE(file_->IsCanceled());  // a part's end stays below its file
}

TEST_F(FilePartTest, RetryDelayDoublesUpToTheCap) {
  struct Case {
    const char* name;
    core::milliseconds unit, cap;
    std::vector<core::milliseconds> delays;
  };
  // The delay is the unit doubled once per earlier retry, cut at the cap. With 1s and 20s the
  // fifth retry waits 16s and the sixth would wait 32s, so it gets 20s; with 3ms and 50ms, 48ms is
  // followed by 50ms instead of 96ms.
  const std::vector<Case> cases = {
      {"production", 1s, 20s, {1s, 2s, 4s, 8s, 16s, 20s, 20s, 20s}},
      {"shrunk", 3ms, 50ms, {3ms, 6ms, 12ms, 24ms, 48ms, 50ms, 50ms}},
  };
  for (const Case& c : cases) {
    SetBackoff(c.unit, c.cap);
    const FilePartPtr part = NewFilePart(*file_, "u", {0, 100}, 0);
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      // RetryLater reads the clock somewhere between these two readings, so the retry time must
      // lie between each of them plus the delay. Nothing has to sleep.
      const auto before = core::Clock::now();
      part->RetryLater();
      const auto after = core::Clock::now();
      EXPECT_GE(part->NextRetryTime(), before + c.delays[i]) << c.name << " retry " << i;
      EXPECT_LE(part->NextRetryTime(), after + c.delays[i]) << c.name << " retry " << i;
      EXPECT_EQ(part->Retries(), static_cast<int64_t>(i + 1));
    }
  }
}

TEST_F(FilePartTest, RetriedPartWaitsForItsTime) {
  // An hour cannot pass during the test, so the part is surely still waiting when it is checked.
  SetBackoff(1h, 1h);
  const FilePartPtr waiting = NewFilePart(*file_, "u", {0, 100}, 0);
  waiting->RetryLater();
  EXPECT_FALSE(waiting->IsReady());

  SetBackoff(1ms, 1ms);
  const FilePartPtr soon = NewFilePart(*file_, "u", {100, 100}, 1);
  soon->RetryLater();
  EXPECT_TRUE(test::Eventually([&] { return soon->IsReady(); }));
}

TEST_F(FilePartTest, RetryLimitIsFiveThousandRetries) {
  const FilePartPtr part = NewFilePart(*file_, "u", {0, 100}, 0);
  // RetryLater only schedules and counts, so thousands of calls take no waiting. The limit is
  // inclusive: after 5000 retries another is allowed, after 5001 none.
  for (int i = 0; i < 5000; ++i) part->RetryLater();
  EXPECT_EQ(part->Retries(), 5000);
  EXPECT_TRUE(part->CanRetry());

  const auto before = core::Clock::now();
  part->RetryLater();  // a huge exponent stays at the cap
  EXPECT_GE(part->NextRetryTime(), before + core::timing().retryBackoffCap);
  EXPECT_LE(part->NextRetryTime(), core::Clock::now() + core::timing().retryBackoffCap);
  EXPECT_EQ(part->Retries(), 5001);
  EXPECT_FALSE(part->CanRetry());
}

class ProgressReadWriterTest : public TimingTest {
 protected:
  std::vector<int64_t> calls_;
  progressReadWriter::Callback record() {
    return [this](int64_t total) { calls_.push_back(total); };
  }
};

TEST_F(ProgressReadWriterTest, CallsBackOncePerIntervalWithTheRunningTotal) {
  // With the last callback two hours back and an interval of one hour, the first chunk is due and
  // the other nine fall inside the new interval. They are counted without a call, so calls_ holds
  // just 10 while the total is 100.
  SetProgressInterval(core::milliseconds(1h));
  auto body = std::make_shared<test::ChunkReader>(std::vector<std::string>(10, std::string(10, 'x')), core::ErrEOF);
  // The last callback was long ago: the first chunk is reported at once.
  progressReadWriter rw(body, record(), core::Clock::now() - 2h);

  std::array<char, 64> buf{};
  for (int i = 0; i < 10; ++i) {
    auto [n, err] = rw.Read(buf);
    ASSERT_EQ(err, nullptr);
    ASSERT_EQ(n, 10u);
  }
  EXPECT_EQ(calls_, std::vector<int64_t>{10});
  EXPECT_EQ(rw.TotalBytes(), 100);

  auto [n, err] = rw.Read(buf);
  EXPECT_EQ(err, core::ErrEOF);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(rw.TotalBytes(), 100);

  // Once the interval has passed, the next count carries everything so far.
  SetProgressInterval(1ms);
  // Each try writes one more byte, and polling stops at the write that triggers the second
  // callback. No byte follows it, so the reported total must equal TotalBytes and exceed 100.
  ASSERT_TRUE(test::Eventually([&] {
    EXPECT_EQ(rw.Write("y"), nullptr);
    return calls_.size() == 2;
  }));
  EXPECT_GT(calls_[1], 100);
  EXPECT_EQ(calls_[1], rw.TotalBytes());
}

TEST_F(ProgressReadWriterTest, FailedReadIsReturnedAndNotCounted) {
  SetProgressInterval(0ms);  // every count may call back
  const core::Err reset = core::NewErr("read tcp: connection reset by peer");
  auto body = std::make_shared<test::ChunkReader>(std::vector<std::string>{"abcde"}, reset);
  progressReadWriter rw(body, record(), core::Clock::now());

  std::array<char, 64> buf{};
  // The reader hands out its one chunk first and the error only on the next read, so the five
  // bytes stay counted when the failure arrives.
  EXPECT_EQ(rw.Read(buf).value, 5u);
  auto [n, err] = rw.Read(buf);
  EXPECT_EQ(err, reset);
  EXPECT_EQ(rw.TotalBytes(), 5);
  EXPECT_EQ(calls_, std::vector<int64_t>{5});
}

TEST_F(ProgressReadWriterTest, CountingSinkTakesEverythingAndHasNothingToRead) {
  SetProgressInterval(0ms);
  // Without a body, Write only counts and Read reports the end at once. The callbacks carry
  // running totals, 5 and then 5 + 1000, not the size of each write.
  progressReadWriter sink(nullptr, record(), core::Clock::now());
  EXPECT_EQ(sink.Write("hello"), nullptr);
  EXPECT_EQ(sink.Write(std::string(1000, 'z')), nullptr);
  EXPECT_EQ(sink.TotalBytes(), 1005);
  EXPECT_EQ(calls_, (std::vector<int64_t>{5, 1005}));

  std::array<char, 8> buf{};
  EXPECT_EQ(sink.Read(buf).err, core::ErrEOF);
  EXPECT_EQ(sink.TotalBytes(), 1005);
}

}  // namespace
}  // namespace quenta::transfer
