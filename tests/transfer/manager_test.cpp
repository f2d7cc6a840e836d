// Manager behaviour: slot accounting and the in-flight rules, the tick, the
// scheduling order with pause and reorder, cancel, the control errors, and
// real transfers against korvid-sim: retries, renewal, the circuit breaker
// under a storm of 503 answers, and the shared bandwidth limit.
#include "transfer/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/timing.h"
#include "transfer/engine_fixture.h"
#include "transfer/sim_storage.h"

namespace quenta::transfer {
namespace {

using test::Eventually;
using testing::HasSubstr;

constexpr int64_t kMiB = 1024 * 1024;

// A manager whose part transfers the test ends one by one.
class ScriptedManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    manager_ = NewManager(4, std::string(kDownload), ManagerOptions{transfers_.Func(), Breaker()});
    manager_->SetProgressConsumer(consumer_);
  }
  void TearDown() override {
    transfers_.ReleaseAll(CompleteState);
    ASSERT_TRUE(transfers_.AllEnded());
    // Every slot taken is given back once its final report was routed.
    EXPECT_TRUE(Eventually([&] { return manager_->InFlight().count == 0; }));
    EXPECT_EQ(manager_->InFlight().totalBytes, 0);
    manager_->Shutdown();
    // A part started between the checks above and the shutdown (its job's
    // files added just before the test ended) ends too, before the
    // transfers it runs on go.
    EXPECT_TRUE(transfers_.AllEnded());
  }
  // A breaker that stays open once it opens, so that its state is stable.
  virtual CircuitBreaker::Options Breaker() const {
    CircuitBreaker::Options o;
    o.backoff = std::chrono::hours(1);
    o.maxBackoff = std::chrono::hours(1);
    return o;
  }
  // With four slots of large parts taken: fails the parts in the order they
  // started, as storage refusals (ten open the breaker). Each failure waits
  // for the slot the one before freed to be taken again, so the starts have
  // settled when it returns: 4 + n - 1 of them.
  void FailStartedParts(int n) {
    for (std::size_t failed = 0; failed < static_cast<std::size_t>(n); ++failed) {
      ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 4 + failed; }));
      transfers_.Release(transfers_.StartedIDs()[failed], ErrorState,
                         core::NewError(103, "Response Error.", core::NewErr("503 Slow Down"), false));
    }
  }
  // A job with one file of count parts of partSize bytes.
  std::shared_ptr<test::TestJob> AddJob(const std::string& id, int64_t partSize, int count) {
    std::shared_ptr<test::TestJob> job;
    manager_->CreateJob(core::Background(), id, test::TestJobConstructor(&job), nullptr);
    job->AddFile(id + "-file", dir_ / id, partSize * count, "http://127.0.0.1:9/" + id, partSize);
    job->EndFileFetching();
    return job;
  }

  test::TempDir dir_;
  test::ScriptedTransfers transfers_;
  std::shared_ptr<test::RecordingConsumer> consumer_ = std::make_shared<test::RecordingConsumer>();
  ManagerPtr manager_;
};

TEST_F(ScriptedManagerTest, InFlightRules) {
  struct Case {
    const char* name;
    int64_t partSize;
    int parts;
    int64_t inFlight;
  };
  // Four parts at most while they hold 5 MiB or more; small parts beyond
  // four until they reach 5 MiB; never more than the hard ceiling.
  const Case cases[] = {
      {"large parts", 20 * kMiB, 6, 4},
      {"1 MiB parts", kMiB, 8, 5},
      {"tiny parts", 1, kMaxPartsInFlight + 10, kMaxPartsInFlight},
  };
  std::size_t startedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = AddJob(c.name, c.partSize, c.parts);
    manager_->transferNext();
    ASSERT_TRUE(Eventually([&] { return manager_->InFlight().count == c.inFlight; }));
    manager_->transferNext();  // a further trigger finds no free slot
    EXPECT_EQ(manager_->InFlight().count, c.inFlight);
    EXPECT_EQ(job->QueuedParts(), static_cast<std::size_t>(c.parts - c.inFlight));
    ASSERT_TRUE(Eventually([&] { return transfers_.Started() == startedBefore + c.inFlight; }));

    // Ending them lets the rest of the job through.
    transfers_.ReleaseAll(CompleteState);
    ASSERT_TRUE(Eventually([&] { return job->IsCanceled(); })) << "the job completes";
    ASSERT_TRUE(transfers_.AllEnded());
    ASSERT_TRUE(Eventually([&] { return manager_->InFlight().count == 0; }));
    startedBefore += static_cast<std::size_t>(c.parts);
    EXPECT_EQ(transfers_.Started(), startedBefore);
    transfers_.Hold();
  }
}

TEST_F(ScriptedManagerTest, NewJobStartsAtTheNextTick) {
  AddJob("ticked", kMiB, 1);
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 1; }));
  EXPECT_EQ(transfers_.StartedIDs()[0], "ticked-file@0");
}

TEST_F(ScriptedManagerTest, PausedJobDoesNotBlockALaterJob) {
  std::shared_ptr<test::TestJob> first;
  manager_->CreateJob(core::Background(), "first", test::TestJobConstructor(&first), nullptr);
  ASSERT_EQ(manager_->PauseJob("first"), nullptr);
  first->AddFile("f", dir_ / "f", 10, "http://127.0.0.1:9/f", 10);
  AddJob("second", 10, 1);
  manager_->transferNext();
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 1; }));
  EXPECT_EQ(transfers_.StartedIDs()[0], "second-file@0");
  EXPECT_EQ(first->QueuedParts(), 1u);

  ASSERT_EQ(manager_->ResumeJob("first"), nullptr);
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 2; }));
  EXPECT_EQ(transfers_.StartedIDs()[1], "f@0");
}

TEST_F(ScriptedManagerTest, ReorderDecidesWhichJobGoesNext) {
  // One large part holds the slots while the order is changed.
  AddJob("blocker", 20 * kMiB, 4);
  manager_->transferNext();
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 4; }));
  for (const char* id : {"a", "b", "c"}) AddJob(id, 20 * kMiB, 1);

  manager_->MoveJobBefore("c", "a");   // blocker, c, a, b
  manager_->MoveJobAfter("a", "b");    // blocker, c, b, a
  manager_->MoveJobBefore("x", "a");   // unknown: nothing
  EXPECT_EQ(manager_->OrderText(), "0 blocker\n1 c\n2 b\n3 a\n");

  // One slot at a time, so each freed slot starts exactly one part.
  const auto blockers = transfers_.StartedIDs();
  const char* expected[] = {"c-file@0", "b-file@0", "a-file@0"};
  for (std::size_t i = 0; i < 3; ++i) {
    transfers_.Release(blockers[i]);
    ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 5 + i; }));
    EXPECT_EQ(transfers_.StartedIDs()[4 + i], expected[i]);
  }
}

TEST_F(ScriptedManagerTest, CreateJobTwiceKeepsTheFirstJob) {
  int built = 0;
  JobConstructor construct = [&](const core::Context& parent, const std::string& id, KorvidClientPtr) {
    ++built;
    return std::make_shared<test::TestJob>(parent, id);
  };
  auto first = manager_->CreateJob(core::Background(), "same", construct, nullptr);
  AddJob("other", 10, 1);
  auto second = manager_->CreateJob(core::Background(), "same", construct, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(manager_->OrderText(), "0 same\n1 other\n");
  // The other job's part starts as soon as it is added; the test ends once
  // it runs, so that the teardown's release reaches it.
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 1; }));
}

TEST_F(ScriptedManagerTest, UnknownJobsGetTheirErrors) {
  EXPECT_EQ(ErrText(manager_->CancelJob("ghost")), "Job ghost does not exist");
  EXPECT_EQ(ErrText(manager_->PauseJob("ghost")), "can not pause. Job with ID ghost does not exists");
  EXPECT_EQ(ErrText(manager_->ResumeJob("ghost")), "can not resume. Job with ID ghost does not exists");
}

TEST_F(ScriptedManagerTest, CompletedJobStaysKnown) {
  auto job = AddJob("done", 10, 1);
  manager_->transferNext();
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 1; }));
  transfers_.Release("done-file@0");
  ASSERT_TRUE(Eventually([&] { return job->IsCanceled(); }));
  EXPECT_EQ(ErrText(manager_->PauseJob("done")), "cannot pause a completed job");
  EXPECT_EQ(manager_->ResumeJob("done"), nullptr);
  manager_->transferNext();  // the walk drops the completed job from the order
  EXPECT_EQ(manager_->OrderText(), "");
  EXPECT_NE(manager_->GetJobByID("done"), nullptr);
}

TEST_F(ScriptedManagerTest, CancelTearsDownAndFreesTheSlots) {
  auto job = AddJob("doomed", 20 * kMiB, 6);
  manager_->transferNext();
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 4; }));

  ASSERT_EQ(manager_->CancelJob("doomed"), nullptr);
  EXPECT_EQ(manager_->GetJobByID("doomed"), nullptr);
  EXPECT_EQ(manager_->OrderText(), "");
  EXPECT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsCanceled; }); }));

  // Reports of parts still running after the cancel reach no job and keep
  // their slots; the final reports give the slots back.
  const int updates = job->Updates();
  const auto running = transfers_.StartedIDs();
  ASSERT_TRUE(transfers_.Report(running[0], DownloadingState, 12345));
  ASSERT_TRUE(transfers_.Report(running[1], DownloadingState, 23456));  // taken once the first was handled
  EXPECT_EQ(job->Updates(), updates);
  EXPECT_EQ(manager_->InFlight().count, 4);
  transfers_.ReleaseAll(CanceledState);
  ASSERT_TRUE(Eventually([&] { return manager_->InFlight().count == 0; }));
  EXPECT_EQ(transfers_.Started(), 4u) << "nothing more of a canceled job starts";
  EXPECT_EQ(job->ItemByID("doomed-file"), nullptr);
}

TEST_F(ScriptedManagerTest, PausedReportReturnsThePartToItsJob) {
  auto job = AddJob("requeued", 20 * kMiB, 1);
  manager_->transferNext();
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 1; }));
  ASSERT_EQ(manager_->PauseJob("requeued"), nullptr);
  transfers_.Release("requeued-file@0", PausedState);
  ASSERT_TRUE(Eventually([&] { return job->QueuedParts() == 1; }));
  EXPECT_EQ(manager_->InFlight().count, 0);
  ASSERT_EQ(manager_->ResumeJob("requeued"), nullptr);
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 2; }));
}

TEST_F(ScriptedManagerTest, TenFailuresOpenTheBreakerAndStopNewStarts) {
  auto job = AddJob("storm", 20 * kMiB, 30);
  manager_->transferNext();
  FailStartedParts(10);
  ASSERT_TRUE(Eventually([&] { return manager_->Breaker().GetState() == CircuitBreaker::State::kOpen; }));
  ASSERT_TRUE(Eventually([&] { return manager_->InFlight().count == static_cast<int64_t>(transfers_.Started()) - 10; }));
  const std::size_t started = transfers_.Started();
  manager_->transferNext();
  EXPECT_EQ(transfers_.Started(), started);
  EXPECT_EQ(manager_->InFlight().count, static_cast<int64_t>(started) - 10);
  EXPECT_FALSE(job->IsComplete());
}

// A breaker that gives its trial soon after it opens.
class ScriptedRecoveryTest : public ScriptedManagerTest {
 protected:
  CircuitBreaker::Options Breaker() const override {
    CircuitBreaker::Options o;
    o.backoff = std::chrono::milliseconds(50);
    o.maxBackoff = std::chrono::milliseconds(50);
    return o;
  }
  bool BreakerIs(CircuitBreaker::State state) {
    return Eventually([&] { return manager_->Breaker().GetState() == state; });
  }
};

TEST_F(ScriptedRecoveryTest, ASuccessfulTrialLetsEveryPartStartAgain) {
  AddJob("storm", 20 * kMiB, 30);
  manager_->transferNext();
  FailStartedParts(10);
  ASSERT_TRUE(BreakerIs(CircuitBreaker::State::kOpen));
  // After the back-off the tick starts one part, the trial.
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 14; }));
  EXPECT_EQ(manager_->Breaker().GetState(), CircuitBreaker::State::kHalfOpen);

  transfers_.Release(transfers_.StartedIDs()[13], CompleteState);
  ASSERT_TRUE(BreakerIs(CircuitBreaker::State::kClosed));
  // The three parts held since before the opening end; new parts take
  // every freed slot.
  for (std::size_t i = 10; i < 13; ++i) transfers_.Release(transfers_.StartedIDs()[i], CompleteState);
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 18; }));
  EXPECT_EQ(manager_->InFlight().count, 4);
}

TEST_F(ScriptedRecoveryTest, ATrialEndedWithItsJobIsHandedBack) {
  AddJob("storm", 20 * kMiB, 30);
  manager_->transferNext();
  FailStartedParts(10);
  ASSERT_TRUE(BreakerIs(CircuitBreaker::State::kOpen));
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 14; }));  // the trial

  // The job holding the trial is canceled: its parts, the trial among them,
  // end without a verdict on storage.
  ASSERT_EQ(manager_->CancelJob("storm"), nullptr);
  transfers_.ReleaseAll(CanceledState);
  ASSERT_TRUE(transfers_.AllEnded());
  transfers_.Hold();

  // A later job gets a new trial, and its success closes the breaker.
  AddJob("next", 20 * kMiB, 2);
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 15; }));
  EXPECT_EQ(transfers_.StartedIDs().back(), "next-file@0");
  transfers_.Release("next-file@0", CompleteState);
  ASSERT_TRUE(BreakerIs(CircuitBreaker::State::kClosed));
  ASSERT_TRUE(Eventually([&] { return transfers_.Started() == 16; }));
}

// ---- real part transfers against korvid-sim ----

class SimManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    storage_ = new test::SimStorage({{"three", 3'000'000}, {"small", 100'000}, {"big", 4'000'000}});
    ::setenv("QUENTA_TEST_CA_FILE", storage_->Sim().CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete storage_;
    storage_ = nullptr;
  }
  void SetUp() override { storage_->Sim().Control("DELETE", "/_sim/faults"); }

  ManagerPtr Make(const TransferType& type) {
    auto m = NewManager(4, type);
    m->SetProgressConsumer(consumer_);
    return m;
  }
  std::shared_ptr<test::TestJob> Download(Manager& m, const std::string& jobID, const std::string& asset,
                                          int64_t size, int64_t partSize, test::TestFile::Renew renew = nullptr) {
    std::shared_ptr<test::TestJob> job;
    m.CreateJob(core::Background(), jobID, test::TestJobConstructor(&job), nullptr);
    job->AddFile(asset, dir_ / (jobID + "-" + asset), size, storage_->OriginalURL(asset), partSize,
                 std::move(renew));
    job->EndFileFetching();
    m.transferNext();
    return job;
  }
  static bool Completed(const test::TestJob& job) { return job.IsCanceled(); }

  static test::SimStorage* storage_;
  test::TempDir dir_;
  std::shared_ptr<test::RecordingConsumer> consumer_ = std::make_shared<test::RecordingConsumer>();
};

test::SimStorage* SimManagerTest::storage_ = nullptr;

TEST_F(SimManagerTest, DownloadsEveryPartIntoPlaceAfterARetry) {
  storage_->Fault("storage.get", {{{"status", 503}}});
  auto m = Make(std::string(kDownload));
  auto job = Download(*m, "retry", "three", 3'000'000, 1'000'000);
  ASSERT_TRUE(Eventually([&] { return Completed(*job); }));
  EXPECT_EQ(test::ReadFile(dir_ / "retry-three"), storage_->Content("three"));
  ASSERT_TRUE(Eventually([&] { return m->InFlight().count == 0; }));
  m->Shutdown();
}

TEST_F(SimManagerTest, ExpiredAddressesAreRenewedBeforeTheRetry) {
  auto m = Make(std::string(kDownload));
  std::atomic<int> renewals = 0;
  const std::string stale = storage_->OriginalURL("small");  // issued before the next expiry
  storage_->Sim().Control("POST", "/_sim/expire", {{"what", "urls"}});
  std::shared_ptr<test::TestJob> job;
  m->CreateJob(core::Background(), "renew", test::TestJobConstructor(&job), nullptr);
  job->AddFile("small", dir_ / "renewed", 100'000, stale, 60'000, [&](FilePart& part) {
    ++renewals;
    part.URL = storage_->OriginalURL("small");
    part.HasExpiredURL = false;
    return core::Err();
  });
  job->EndFileFetching();
  m->transferNext();
  ASSERT_TRUE(Eventually([&] { return Completed(*job); }));
  EXPECT_EQ(renewals, 2) << "each expired part renews its address";
  EXPECT_EQ(test::ReadFile(dir_ / "renewed"), storage_->Content("small"));
  m->Shutdown();
}

TEST_F(SimManagerTest, StormOf503OpensTheDownloadBreakerOnly) {
  const nlohmann::json storm = {{{"status", 503}, {"repeat", 40}}};
  {
    storage_->Fault("storage.get", storm);
    auto m = Make(std::string(kDownload));
    auto job = Download(*m, "storm-down", "three", 3'000'000, 100'000);
    ASSERT_TRUE(Eventually([&] { return m->Breaker().GetState() != CircuitBreaker::State::kClosed; }));
    m->CancelJob("storm-down");
    m->Shutdown();
  }
  storage_->Sim().Control("DELETE", "/_sim/faults");
  {
    storage_->Fault("storage.put", storm);
    auto m = Make(std::string(kUpload));
    auto upload = storage_->CreateUpload("storm.bin", 100);
    ASSERT_EQ(upload.urls.size(), 1u);
    const std::string local = dir_ / "storm.bin";
    { std::ofstream(local) << std::string(100, 'x'); }
    std::shared_ptr<test::TestJob> job;
    m->CreateJob(core::Background(), "storm-up", test::TestJobConstructor(&job), nullptr);
    job->AddFile("up", local, 100, upload.urls[0], 100);
    job->EndFileFetching();
    m->transferNext();
    // Failures pile up (each retry of the part fails) without opening it.
    ASSERT_TRUE(Eventually([&] { return storage_->Sim().Count("storage.put") >= 12; }));
    EXPECT_EQ(m->Breaker().GetState(), CircuitBreaker::State::kClosed);
    m->CancelJob("storm-up");
    m->Shutdown();
  }
}

TEST_F(SimManagerTest, BandwidthLimitHoldsAcrossStreams) {
  auto m = Make(std::string(kDownload));
  m->SetBandwidthThrottle(1'000'000);
  const auto start = std::chrono::steady_clock::now();
  auto job = Download(*m, "limited", "three", 3'000'000, 750'000);  // four streams
  ASSERT_TRUE(Eventually([&] { return Completed(*job); }));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(2700));
  EXPECT_EQ(test::ReadFile(dir_ / "limited-three"), storage_->Content("three"));
  m->Shutdown();
}

TEST_F(SimManagerTest, LiftingTheLimitSpeedsUpRunningStreams) {
  auto m = Make(std::string(kDownload));
  m->SetBandwidthThrottle(50'000);  // 80 s for this file at this rate
  auto job = Download(*m, "lifted", "big", 4'000'000, 1'000'000);
  ASSERT_TRUE(Eventually([&] { return job->ItemByID("big")->Progress().Bytes > 0; }));
  m->ResetBandwidthThrottle();
  ASSERT_TRUE(Eventually([&] { return Completed(*job); }));
  EXPECT_EQ(test::ReadFile(dir_ / "lifted-big"), storage_->Content("big"));
  m->Shutdown();
}

}  // namespace
}  // namespace quenta::transfer
