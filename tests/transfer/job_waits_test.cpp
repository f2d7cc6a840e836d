// Job behaviour that needs a wait to outlast the test: a part waiting for
// its retry, and debounced reports within their interval. This program's
// timing table makes both waits an hour, so that nothing here depends on
// how fast the machine runs.
#include <gtest/gtest.h>

#include <chrono>

#include "core/timing.h"
#include "transfer/job_fixture.h"

namespace quenta::transfer {
namespace {

class LongWaits : public testing::Environment {
 public:
  void SetUp() override {
    core::Timing t = core::timing();
    t.retryBackoffUnit = std::chrono::hours(1);
    t.retryBackoffCap = std::chrono::hours(1);
    t.jobReportDebounce = std::chrono::hours(1);
    core::SetTimingForTest(t);
  }
};

const testing::Environment* const kLongWaits = testing::AddGlobalTestEnvironment(new LongWaits);

TEST_F(JobTest, PartWaitingForItsRetryIsPassedOver) {
  auto job = MakeJob("passed-over");
  AddFile(*job, "a", 10);
  AddFile(*job, "b", 10);
  auto a = job->NextFilePart();
  ASSERT_NE(a, nullptr);
  job->SetFailedFilePart(a->ID, core::NewErr("timeout"), false);
  EXPECT_FALSE(a->IsReady());
  auto next = job->NextFilePart();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ID, "b@0");
  EXPECT_EQ(job->NextFilePart(), nullptr) << "a waits for its retry time";
  EXPECT_EQ(job->QueuedParts(), 1u);
  EXPECT_FALSE(job->IsComplete());
}

TEST_F(JobTest, DebouncedReportsWithinTheIntervalSendNothing) {
  auto job = MakeJob("debounce");
  AddFile(*job, "a", 10);
  job->DispatchJobProgressDebounced();  // starts the clock
  job->DispatchJobProgressDebounced();
  // Only the marker's report arrives.
  ASSERT_TRUE(ReportsSettled(*job, "marker"));
  EXPECT_EQ(consumer_->Jobs().size(), 1u);

  // A report sent restarts the interval too.
  job->DispatchJobProgressDebounced();
  ASSERT_TRUE(ReportsSettled(*job, "second marker"));
  EXPECT_EQ(consumer_->Jobs().size(), 2u);
}

}  // namespace
}  // namespace quenta::transfer
