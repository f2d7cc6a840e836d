// Behaviour that needs a wait to outlast the test: a part waiting for its
// retry, debounced reports within their interval, and a manager's tick that
// a new job must not wait for. This program's timing table makes each of
// these waits an hour, so that nothing here depends on how fast the machine
// runs.
#include <gtest/gtest.h>

#include <chrono>

#include "core/timing.h"
#include "transfer/job_fixture.h"
#include "transfer/manager.h"

namespace quenta::transfer {
namespace {

class LongWaits : public testing::Environment {
 public:
  void SetUp() override {
    core::Timing t = core::timing();
    t.retryBackoffUnit = std::chrono::hours(1);
    t.retryBackoffCap = std::chrono::hours(1);
    t.jobReportDebounce = std::chrono::hours(1);
    t.managerTick = std::chrono::hours(1);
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

TEST(ManagerStartTest, PartsAddedToAJobStartWithoutWaitingForTheTick) {
  test::ScriptedTransfers transfers;
  auto manager = NewManager(4, std::string(kDownload), ManagerOptions{transfers.Func(), {}});
  test::TempDir dir;
  std::shared_ptr<test::TestJob> job;
  manager->CreateJob(core::Background(), "at-once", test::TestJobConstructor(&job), nullptr);
  // As a planner does once its files are in the job.
  job->AddFile("first", dir / "first", 10, "http://127.0.0.1:9/first", 10);
  manager->kick();
  ASSERT_TRUE(test::Eventually([&] { return transfers.Started() == 1; }));
  // A later plan's files start at once, too.
  job->AddFile("second", dir / "second", 10, "http://127.0.0.1:9/second", 10);
  manager->kick();
  ASSERT_TRUE(test::Eventually([&] { return transfers.Started() == 2; }));
  EXPECT_EQ(transfers.StartedIDs(), (std::vector<std::string>{"first@0", "second@0"}));
  transfers.ReleaseAll(CompleteState);
  ASSERT_TRUE(transfers.AllEnded());
  manager->Shutdown();
}

}  // namespace
}  // namespace quenta::transfer
