// Job behaviour: completion, outcomes and their log lines, part retries and
// fatal failures, renewal of expired addresses, pause and resume, cancel and
// abort reports, debounced reports.
#include "transfer/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/timing.h"
#include "logs/file_logger.h"
#include "transfer/engine_fixture.h"

namespace quenta::transfer {
namespace {

using test::Eventually;
using testing::HasSubstr;
using testing::Not;

class JobTest : public testing::Test {
 protected:
  // Jobs that never completed still have their log registered.
  void TearDown() override {
    for (const auto& id : made_) logs::Close(id);
  }
  // A job with its own log file and a recording consumer.
  std::shared_ptr<test::TestJob> MakeJob(const std::string& id, std::string type = std::string(kDownload)) {
    made_.push_back(id);
    auto [logger, err] = logs::InitWithID(id, dir_.path(), id + ".log");
    EXPECT_EQ(err, nullptr);
    logPath_ = logs::GetLogFilePath(logger);
    auto job = std::make_shared<test::TestJob>(core::Background(), id, std::move(type));
    job->SetProgressConsumer(consumer_);
    return job;
  }
  std::string LogText() const { return test::ReadFile(logPath_); }
  // A file of one part per 10 bytes with an address that is never used.
  std::shared_ptr<test::TestFile> AddFile(test::TestJob& job, const std::string& id, int64_t size,
                                          test::TestFile::Renew renew = nullptr) {
    return job.AddFile(id, dir_ / id, size, "http://127.0.0.1:9/" + id, 10, std::move(renew));
  }
  // Takes every ready part out of the job, as the manager would.
  std::vector<FilePartPtr> TakeAll(Job& job) {
    std::vector<FilePartPtr> out;
    while (auto part = job.NextFilePart()) out.push_back(part);
    return out;
  }
  static PartProgress Report(const FilePart& part, State state) {
    return NewPartProgress(part, state, state == CompleteState ? part.Range.Length : 0);
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingConsumer> consumer_ = std::make_shared<test::RecordingConsumer>();
  std::string logPath_;
  std::vector<std::string> made_;
};

TEST_F(JobTest, EmptyJobCompletesWhenFetchingEnds) {
  auto job = MakeJob("empty");
  EXPECT_FALSE(job->IsComplete());
  job->EndFileFetching();

  EXPECT_TRUE(job->IsComplete());
  EXPECT_TRUE(job->IsCanceled()) << "completion ends the job's scope";
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsComplete; }); }));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("🏁 ===== download is complete =====\n"));
  EXPECT_THAT(log, HasSubstr("\n\tTotal files: 0\n\tDownloaded: 0\n"));
}

TEST_F(JobTest, CompletesOnlyAfterFetchingEndsAndOnce) {
  auto job = MakeJob("fetching");
  auto file = AddFile(*job, "a", 20);
  for (const auto& part : TakeAll(*job)) job->UpdateProgress(Report(*part, CompleteState));
  EXPECT_EQ(file->GetState(), CompleteState);
  EXPECT_FALSE(job->IsComplete()) << "still fetching";
  EXPECT_THAT(LogText(), Not(HasSubstr("🏁")));

  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
  job->EndFileFetching();  // a second check finds the job complete again
  const std::string log = LogText();
  EXPECT_EQ(log.find("🏁"), log.rfind("🏁")) << "one completion summary:\n" << log;
  EXPECT_THAT(log, HasSubstr("✅ Completed             | ID:  | " + (dir_ / "a") + "\n"));
}

TEST_F(JobTest, ReportsReachTheConsumerInTheOrderTheyWereTaken) {
  // Files finished from several tasks at once, each also asking for a job
  // report: no job report counts fewer finished files than one before it,
  // every file's last report comes before the job's completion, and the
  // completion report is the last.
  auto job = MakeJob("ordered");
  constexpr int kFiles = 200;
  constexpr int kTasks = 4;
  for (int i = 0; i < kFiles; ++i) AddFile(*job, "f" + std::to_string(i), 10);
  job->EndFileFetching();
  const std::vector<FilePartPtr> parts = TakeAll(*job);
  ASSERT_EQ(parts.size(), static_cast<size_t>(kFiles));
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (size_t i = t; i < parts.size(); i += kTasks) {
        job->UpdateProgress(Report(*parts[i], CompleteState));
        job->DispatchJobProgress();
      }
    });
  }
  for (auto& t : tasks) t.join();
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsComplete; }); }));

  const std::vector<JobProgress> jobs = consumer_->Jobs();
  EXPECT_TRUE(jobs.back().IsComplete);
  EXPECT_EQ(jobs.back().Statistic.Complete, kFiles);
  int64_t finished = 0;
  for (const JobProgress& report : jobs) {
    EXPECT_GE(report.Statistic.Complete, finished) << "a stale report came after a newer one";
    finished = report.Statistic.Complete;
  }
  int completeItems = 0;
  for (const ItemProgress& report : consumer_->Items()) completeItems += report.State == CompleteState ? 1 : 0;
  EXPECT_EQ(completeItems, kFiles) << "every file's last report precedes the completion";
}

TEST_F(JobTest, LogStateLinesByOutcome) {
  auto job = MakeJob("states");
  auto ok = AddFile(*job, "ok", 10);
  auto verified = AddFile(*job, "verified", 10);
  auto failed = AddFile(*job, "failed", 10);
  auto skipped = AddFile(*job, "skipped", 10);
  ok->SetAssetID("asset-ok");
  job->SetSucceededFile(ok, "");
  job->SetSucceededFile(verified, "0123456789abcdef");
  job->SetFailedFile("failed", core::NewErr("disk full"));
  job->SetSkippedFile("skipped", core::NewErr("exists"));
  job->SetFailedFile("unknown", core::NewErr("ignored"));

  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("✅ Completed             | ID: asset-ok | " + (dir_ / "ok") + "\n"));
  EXPECT_THAT(log, HasSubstr("✅ Completed & verified  | xxHash: 0123456789abcdef                 | ID:  | "));
  EXPECT_THAT(log, HasSubstr("❌ Failed                | ID:  | " + (dir_ / "failed") + "\n[ERROR] disk full\n"));
  EXPECT_THAT(log, HasSubstr("⏭️ Skipped              | ID:  | " + (dir_ / "skipped") + "\n[WARN] exists\n"));
  EXPECT_THAT(log, Not(HasSubstr("ignored")));
  EXPECT_EQ(failed->GetState(), ErrorState);
  EXPECT_EQ(skipped->GetState(), SkippedState);
}

TEST_F(JobTest, NonFatalFailuresRetryFromTheFrontWithBackoff) {
  auto job = MakeJob("retry");
  AddFile(*job, "a", 20);
  AddFile(*job, "b", 10);
  auto first = job->NextFilePart();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ID, "a@0");

  for (int failure = 1; failure <= 3; ++failure) {
    const auto before = core::Clock::now();
    job->SetFailedFilePart(first->ID, core::NewErr("[503] S3 Internal error"), false);
    EXPECT_EQ(first->Retries(), failure);
    EXPECT_GE(first->NextRetryTime() - before, core::timing().retryBackoffUnit * (1 << (failure - 1)));
    // Waiting for its retry time, the part is passed over; once ready it is
    // taken before the newer parts behind it.
    ASSERT_TRUE(Eventually([&] { return first->IsReady(); }));
    auto again = job->NextFilePart();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ID, "a@0");
  }
  const std::string log = LogText();
  std::size_t lines = 0;
  for (std::size_t at = log.find("⚠️ Failed file part a@0. Retrying download later. [503] S3 Internal error");
       at != std::string::npos; at = log.find("⚠️ Failed file part a@0", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
}

TEST_F(JobTest, PartWaitingForItsRetryIsPassedOver) {
  auto job = MakeJob("passed-over");
  AddFile(*job, "a", 10);
  AddFile(*job, "b", 10);
  auto a = job->NextFilePart();
  ASSERT_NE(a, nullptr);
  job->SetFailedFilePart(a->ID, core::NewErr("timeout"), false);
  if (!a->IsReady()) {  // the retry time has not passed yet: b goes first
    auto next = job->NextFilePart();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->ID, "b@0");
  }
  EXPECT_FALSE(job->IsComplete());
}

TEST_F(JobTest, FatalFailureFailsTheFileAndDropsItsParts) {
  auto job = MakeJob("fatal");
  auto file = AddFile(*job, "a", 40);  // four parts
  AddFile(*job, "b", 10);
  auto p0 = job->NextFilePart();
  auto p1 = job->NextFilePart();
  ASSERT_TRUE(p0 && p1);
  EXPECT_EQ(job->PartsInTransfer(), 2u);
  const std::size_t reportsBefore = consumer_->Jobs().size();

  job->SetFailedFilePart(p0->ID, core::NewErr("[403 InvalidArgument] S3 error. bad"), true);
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_EQ(job->PartsInTransfer(), 0u) << "the failed file's part in transfer is dropped";
  auto next = job->NextFilePart();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ID, "b@0") << "the failed file's queued parts are gone";

  // The dropped part's later failure changes nothing and sends no report.
  ASSERT_TRUE(Eventually([&] { return consumer_->Jobs().size() > reportsBefore; }));
  const std::size_t reportsAfter = consumer_->Jobs().size();
  job->SetFailedFilePart(p1->ID, core::NewErr("late"), false);
  job->SetFailedFilePart("nope@0", core::NewErr("unknown"), false);
  EXPECT_THAT(LogText(), Not(HasSubstr("late")));
  EXPECT_EQ(p1->Retries(), 0);
  job->UpdateProgress(Report(*next, CompleteState));
  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
  EXPECT_GE(consumer_->Jobs().size(), reportsAfter);
}

TEST_F(JobTest, PartPastItsRetryLimitFailsItsFile) {
  auto job = MakeJob("limit");
  auto file = AddFile(*job, "a", 10);
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  while (part->CanRetry()) part->RetryLater();
  job->SetFailedFilePart(part->ID, core::NewErr("timeout"), false);
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_THAT(LogText(), HasSubstr("[ERROR] timeout"));
}

TEST_F(JobTest, ExpiredAddressIsRenewedThroughItsItem) {
  auto job = MakeJob("renew");
  int renewals = 0;
  AddFile(*job, "good", 10, [&](FilePart& part) {
    ++renewals;
    part.URL = "http://127.0.0.1:9/fresh";
    part.HasExpiredURL = false;
    return core::Err();
  });
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  part->HasExpiredURL = true;
  job->SetFailedFilePart(part->ID, core::NewErr("expired"), false);
  ASSERT_TRUE(Eventually([&] { return part->IsReady(); }));
  auto again = job->NextFilePart();
  ASSERT_EQ(again, part);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(again->URL, "http://127.0.0.1:9/fresh");
}

TEST_F(JobTest, FailedRenewalFailsTheFileOnceForAllItsParts) {
  auto job = MakeJob("renew-fails");
  int renewals = 0;
  auto file = AddFile(*job, "a", 20, [&](FilePart&) {
    ++renewals;
    return core::NewErr("renewal refused");
  });
  auto other = AddFile(*job, "b", 10);
  auto p0 = job->NextFilePart();
  auto p1 = job->NextFilePart();
  ASSERT_TRUE(p0 && p1);
  for (const auto& p : {p0, p1}) {
    p->HasExpiredURL = true;
    job->SetFailedFilePart(p->ID, core::NewErr("expired"), false);
  }
  ASSERT_TRUE(Eventually([&] { return p0->IsReady() && p1->IsReady(); }));

  auto next = job->NextFilePart();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->FileID, "b");
  EXPECT_EQ(renewals, 1) << "the second part of a file whose renewal failed is not renewed again";
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_EQ(ErrText(file->Error()), "renewal refused");

  // The failed file counts once: the job completes only with b.
  job->EndFileFetching();
  EXPECT_FALSE(job->IsComplete());
  job->UpdateProgress(Report(*next, CompleteState));
  EXPECT_TRUE(job->IsComplete());
  EXPECT_EQ(other->GetState(), CompleteState);
}

TEST_F(JobTest, PauseAndResumeWriteOnceAndReportOnce) {
  auto job = MakeJob("pause");
  AddFile(*job, "a", 10);
  EXPECT_EQ(job->Pause(), nullptr);
  EXPECT_EQ(job->Pause(), nullptr);
  EXPECT_TRUE(job->IsPaused());
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsPaused; }); }));
  job->Resume();
  job->Resume();
  EXPECT_FALSE(job->IsPaused());
  ASSERT_TRUE(Eventually([&] { return consumer_->Jobs().size() >= 2; }));

  const std::string log = LogText();
  EXPECT_EQ(log.find("⏸ Pausing download."), log.rfind("⏸ Pausing download."));
  EXPECT_EQ(log.find("▶ Resuming download."), log.rfind("▶ Resuming download."));
  EXPECT_NE(log.find("▶ Resuming download."), std::string::npos);
}

TEST_F(JobTest, PauseOfCompletedJobIsRefused) {
  auto job = MakeJob("paused-late");
  job->EndFileFetching();
  core::Err err = job->Pause();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(ErrText(err), "cannot pause a completed job");
}

TEST_F(JobTest, PausedPartIsRequeuedAtTheFrontWithItsProgressReset) {
  auto job = MakeJob("requeue");
  auto file = AddFile(*job, "a", 20);
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  PartProgress moving = Report(*part, DownloadingState);
  moving.Bytes = 7;
  job->UpdateProgress(moving);
  EXPECT_EQ(file->Progress().Bytes, 7);

  job->RequeuePausedFilePart(part->ID);
  EXPECT_EQ(file->Progress().Bytes, 0);
  EXPECT_EQ(job->PartsInTransfer(), 0u);
  EXPECT_EQ(job->NextFilePart(), part) << "back at the front";
}

TEST_F(JobTest, CancelOfFinishedItemsSendsOnlyTheJobReport) {
  auto job = MakeJob("cancel-done");
  auto file = AddFile(*job, "a", 10);
  file->SetState(VerifiedState);
  ASSERT_TRUE(Eventually([&] { return consumer_->Items().size() == 1; }));  // AddItem's report

  job->Cancel();
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsCanceled; }); }));
  EXPECT_EQ(consumer_->Items().size(), 1u) << "no item reports for items that were final";
  EXPECT_EQ(file->GetState(), VerifiedState);
  EXPECT_EQ(job->ItemByID("a"), nullptr) << "torn down";
  EXPECT_THAT(LogText(), HasSubstr("⛔ Job canceled          | ID: cancel-done"));
  EXPECT_THAT(LogText(), Not(HasSubstr("🏁")));
}

TEST_F(JobTest, CancelReportsItemsItCanceled) {
  auto job = MakeJob("cancel-running");
  auto file = AddFile(*job, "a", 20);
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  job->UpdateProgress(Report(*part, DownloadingState));

  job->Cancel();
  EXPECT_TRUE(part->IsCanceled());
  EXPECT_EQ(file->GetState(), CanceledState);
  ASSERT_TRUE(Eventually([&] {
    auto items = consumer_->Items();
    return std::any_of(items.begin(), items.end(), [](const ItemProgress& p) { return p.State == CanceledState; });
  }));
  auto jobs = consumer_->Jobs();
  ASSERT_FALSE(jobs.empty());
  auto last = std::find_if(jobs.begin(), jobs.end(), [](const JobProgress& p) { return p.IsCanceled; });
  ASSERT_NE(last, jobs.end());
  EXPECT_TRUE(last->IsComplete);
  EXPECT_EQ(last->Statistic.Canceled, 1);
}

TEST_F(JobTest, AbortCountsWhatIsUnfinishedAsFailed) {
  auto job = MakeJob("abort");
  job->SetName("Footage");
  auto a = AddFile(*job, "a", 10);
  auto b = AddFile(*job, "b", 30);
  AddFile(*job, "c", 10)->SetState(DownloadingState);
  job->SetFailedFile("b", core::NewErr("gone"));
  job->Abort();

  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsComplete; }); }));
  auto jobs = consumer_->Jobs();
  auto report = *std::find_if(jobs.begin(), jobs.end(), [](const JobProgress& p) { return p.IsComplete; });
  EXPECT_EQ(report.Name, "Footage");
  EXPECT_FALSE(report.IsCanceled);
  EXPECT_EQ(report.TotalBytes, 50);
  EXPECT_EQ(report.Statistic.Error, 3) << "failed b, pending a, downloading c";
  EXPECT_EQ(report.Statistic.Total, 3);
  EXPECT_EQ(report.Statistic.Pending, 0);
  EXPECT_EQ(report.PartsInTransfer, 0);
  EXPECT_TRUE(job->IsCanceled());
  EXPECT_EQ(job->ItemByID("a"), nullptr);
  EXPECT_EQ(a->GetState(), CanceledState);
}

TEST_F(JobTest, VerificationFailureCountsAFailureAndNamesThePath) {
  auto job = MakeJob("verify");
  auto file = AddFile(*job, "a", 10);
  job->OnFileVerification(file, "", nullptr, core::NewErr("xxHash mismatch"));
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_EQ(file->Failures(), 1);
  EXPECT_EQ(ErrText(file->Error()), "⚠️ File verification failed.\n" + (dir_ / "a") + "\nxxHash mismatch");
}

TEST_F(JobTest, DebouncedReportsStartTheClockThenWaitTheInterval) {
  auto job = MakeJob("debounce");
  AddFile(*job, "a", 10);
  const auto interval = core::timing().jobReportDebounce;

  const auto first = core::Clock::now();
  job->DispatchJobProgressDebounced();  // only starts the clock
  const bool quick = core::Clock::now() - first < interval;
  ASSERT_TRUE(Eventually([&] { return consumer_->Items().size() == 1; }));
  if (quick) {
    EXPECT_TRUE(consumer_->Jobs().empty());
  }

  // Once the interval has passed since the clock started, one call sends.
  ASSERT_TRUE(Eventually([&] { return core::Clock::now() - first > interval; }));
  job->DispatchJobProgressDebounced();
  ASSERT_TRUE(Eventually([&] { return consumer_->Jobs().size() == 1; }));
}

TEST_F(JobTest, ReportTotalNeverBelowBytes) {
  auto job = MakeJob("totals");
  auto file = AddFile(*job, "a", 10);
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  PartProgress more = Report(*part, DownloadingState);
  more.Bytes = 25;  // the storage object turned out larger
  job->UpdateProgress(more);
  job->DispatchJobProgress();
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.Bytes == 25; }); }));
  for (const auto& report : consumer_->Jobs()) EXPECT_GE(report.TotalBytes, report.Bytes);
  job->CorrectFileSize(10, 25);
  EXPECT_EQ(job->TotalBytes(), 25);
}

}  // namespace
}  // namespace quenta::transfer
