// Job behaviour: completion, outcomes and their log lines, part retries and
// fatal failures, renewal of expired addresses, pause and resume, cancel and
// abort reports, debounced reports.
#include "transfer/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/timing.h"
#include "transfer/job_fixture.h"

namespace quenta::transfer {
namespace {

using test::Eventually;
using testing::HasSubstr;
using testing::Not;

TEST_F(JobTest, TheJobsScopeCarriesItsID) {
  // What the API client's lines and the job log find through the scope;
  // a parent's id (the planner's request scope) is replaced by the job's.
  auto job = std::make_shared<test::TestJob>(logs::ContextWithID(core::Background(), "request"), "scoped");
  // The lookup gives a pointer that is null when the scope holds no string under the key, so the
  // check before the dereference has to be a fatal one.
  const std::string* id = core::ValueAs<std::string>(job->Context, std::string(logs::kIDKey));
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "scoped");
  EXPECT_EQ(job->ID, "scoped");
}

TEST_F(JobTest, EmptyJobCompletesWhenFetchingEnds) {
  auto job = MakeJob("empty");
  EXPECT_FALSE(job->IsComplete());
  // With no files there is no part report that could complete the job, so this call has to run the
  // completion check itself. The job's own state is tested right after it without waiting; only
  // the consumer's report needs a wait.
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
  // The fixture cuts files into parts of ten bytes, so this file has two. Both are reported
  // complete, which makes the file final while the job still expects more files.
  for (const auto& part : TakeAll(*job)) job->UpdateProgress(Report(*part, CompleteState));
  EXPECT_EQ(file->GetState(), CompleteState);
  EXPECT_FALSE(job->IsComplete()) << "still fetching";
  EXPECT_THAT(LogText(), Not(HasSubstr("🏁")));

  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
  job->EndFileFetching();  // a second check finds the job complete again
  const std::string log = LogText();
  // The first and the last position of the mark are the same when it occurs no more than once, so
  // a second summary written by the repeated call would make them differ.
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
  // Fetching ends before any part is reported, so the job completes inside whichever task happens
  // to report the last part.
  job->EndFileFetching();
  const std::vector<FilePartPtr> parts = TakeAll(*job);
  // Ten bytes make one part, so files and parts match one to one and each part's completion also
  // finishes a file.
  ASSERT_EQ(parts.size(), static_cast<size_t>(kFiles));
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      // The stride gives every task its own parts: task 1 takes 1, 5, 9 and so on up to 197. The
      // shared vector is only read and no part is reported twice.
      for (size_t i = t; i < parts.size(); i += kTasks) {
        job->UpdateProgress(Report(*parts[i], CompleteState));
        job->DispatchJobProgress();
      }
    });
  }
  for (auto& t : tasks) t.join();
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.IsComplete; }); }));

  // The copy is taken only after the completion report has arrived. As that report must be the
  // last one, the list has to end with it and hold everything sent before.
  const std::vector<JobProgress> jobs = consumer_->Jobs();
  EXPECT_TRUE(jobs.back().IsComplete);
  EXPECT_EQ(jobs.back().Statistic.Complete, kFiles);
  int64_t finished = 0;
  for (const JobProgress& report : jobs) {
    // Equal counts are allowed, since two tasks may ask for a report with no file finished in
    // between. Only a drop, such as 57 after 58, means that reports overtook each other.
    EXPECT_GE(report.Statistic.Complete, finished) << "a stale report came after a newer one";
    finished = report.Statistic.Complete;
  }
  int completeItems = 0;
  // Adding a file sends an item report too, so only those in the complete state are counted. A
  // total of 200 means that no final report was lost or sent twice.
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
  // The second argument picks the log line: an empty hash gives the plain completed line, a
  // non-empty one gives the verified line with the hash in it.
  job->SetSucceededFile(ok, "");
  job->SetSucceededFile(verified, "0123456789abcdef");
  job->SetFailedFile("failed", core::NewErr("disk full"));
  job->SetSkippedFile("skipped", core::NewErr("exists"));
  // No file has this ID. The call must be ignored without a log line, which is why its error text
  // is searched for below.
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
  // Two parts of a and one of b are queued. After a@0 is taken, two newer parts are ahead of it
  // unless a retry goes back to the front.
  AddFile(*job, "a", 20);
  AddFile(*job, "b", 10);
  auto first = job->NextFilePart();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ID, "a@0");

  for (int failure = 1; failure <= 3; ++failure) {
    // The clock is read before the failure is recorded, so the retry time minus this value can't
    // come out shorter than the back-off, however slowly the test runs.
    const auto before = core::Clock::now();
    job->SetFailedFilePart(first->ID, core::NewErr("[503] S3 Internal error"), false);
    EXPECT_EQ(first->Retries(), failure);
    // The wait doubles with each failure: the shift gives 1, 2 and 4 units for failures 1, 2 and
    // 3.
    EXPECT_GE(first->NextRetryTime() - before, core::timing().retryBackoffUnit * (1 << (failure - 1)));
    // Waiting for its retry time, the part is passed over; once ready it is
    // taken before the newer parts behind it.
    ASSERT_TRUE(Eventually([&] { return first->IsReady(); }));
    auto again = job->NextFilePart();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ID, "a@0");
  }
  const std::string log = LogText();
  // Counts the log lines by searching on from one character past the last match. The first search
  // uses the full message, so its wording is checked too; one line is expected for each of the
  // three failures.
  std::size_t lines = 0;
  for (std::size_t at = log.find("⚠️ Failed file part a@0. Retrying download later. [503] S3 Internal error");
       at != std::string::npos; at = log.find("⚠️ Failed file part a@0", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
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

  // The last argument marks the failure as fatal, so there is no retry. It ends the whole file:
  // p0, p1 still in transfer, and the two parts still queued.
  job->SetFailedFilePart(p0->ID, core::NewErr("[403 InvalidArgument] S3 error. bad"), true);
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_EQ(job->PartsInTransfer(), 0u) << "the failed file's part in transfer is dropped";
  auto next = job->NextFilePart();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->ID, "b@0") << "the failed file's queued parts are gone";

  // The dropped part's later failure, and one of a part the job never had,
  // change nothing and send no report: between two markers only the second
  // marker arrives.
  ASSERT_TRUE(ReportsSettled(*job, "before"));
  // The marker accounts for one report beyond the earlier count, so anything above that must come
  // from the fatal failure.
  EXPECT_GT(consumer_->Jobs().size(), reportsBefore + 1) << "the fatal failure was reported";
  const std::size_t reportsAfter = ReportCount();
  job->SetFailedFilePart(p1->ID, core::NewErr("late"), false);
  job->SetFailedFilePart("nope@0", core::NewErr("unknown"), false);
  ASSERT_TRUE(ReportsSettled(*job, "after"));
  EXPECT_EQ(ReportCount(), reportsAfter + 1);
  EXPECT_THAT(LogText(), Not(HasSubstr("late")));
  // The late failure must not touch the dropped part either. A retry counted here would mean that
  // the job still handled it as its own.
  EXPECT_EQ(p1->Retries(), 0);
  // Only b was still open. The failed file is already final, so the job can complete once b is
  // done and fetching has ended.
  job->UpdateProgress(Report(*next, CompleteState));
  job->EndFileFetching();
  EXPECT_TRUE(job->IsComplete());
}

TEST_F(JobTest, PartPastItsRetryLimitFailsItsFile) {
  auto job = MakeJob("limit");
  auto file = AddFile(*job, "a", 10);
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  while (part->CanRetry()) part->RetryLater();
  // The loop above used up the part's retries without involving the job. The failure is passed as
  // non-fatal, yet with no retry left it has to end the file just as a fatal one would.
  job->SetFailedFilePart(part->ID, core::NewErr("timeout"), false);
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_THAT(LogText(), HasSubstr("[ERROR] timeout"));
}

TEST_F(JobTest, ExpiredAddressIsRenewedThroughItsItem) {
  auto job = MakeJob("renew");
  int renewals = 0;
  // The callback does what a renewal has to do: set the new address, clear the expired mark and
  // return a null error for success. The count shows that one expiry leads to one renewal.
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
  // The same part object comes back, not a copy, so the address written by the callback is the one
  // the next transfer will use.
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
  // Both parts fail with the expired mark set before either is taken again, so two parts of one
  // file are waiting for a renewal that will be refused.
  for (const auto& p : {p0, p1}) {
    p->HasExpiredURL = true;
    job->SetFailedFilePart(p->ID, core::NewErr("expired"), false);
  }
  // Both must be ready before the next call. A part still in its back-off would be passed over for
  // that reason alone, and the renewal count would prove nothing.
  ASSERT_TRUE(Eventually([&] { return p0->IsReady() && p1->IsReady(); }));

  auto next = job->NextFilePart();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->FileID, "b");
  EXPECT_EQ(renewals, 1) << "the second part of a file whose renewal failed is not renewed again";
  EXPECT_EQ(file->GetState(), ErrorState);
  // The file keeps the renewal's error, not the "expired" error its parts were reported with.
  EXPECT_EQ(ErrText(file->Error()), "renewal refused");

  // The failed file counts once: the job completes only with b.
  job->EndFileFetching();
  // Counting the failure once per part would give two finished files out of two here and complete
  // the job while b is still in transfer.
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
  job->Resume();
  job->Resume();
  EXPECT_FALSE(job->IsPaused());

  // One paused report, one resumed report, then the marker.
  ASSERT_TRUE(ReportsSettled(*job, "marker"));
  const std::vector<JobProgress> jobs = consumer_->Jobs();
  // Four calls lead to two reports, and the marker makes three. A repeated pause or resume returns
  // without error but must not send another one.
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].IsPaused);
  EXPECT_FALSE(jobs[1].IsPaused);
  EXPECT_EQ(jobs[2].Name, "marker");

  const std::string log = LogText();
  EXPECT_EQ(log.find("⏸ Pausing download."), log.rfind("⏸ Pausing download."));
  EXPECT_EQ(log.find("▶ Resuming download."), log.rfind("▶ Resuming download."));
  // The comparison above also holds when the text is missing altogether, so this check makes sure
  // that the resume line was written.
  EXPECT_NE(log.find("▶ Resuming download."), std::string::npos);
}

TEST_F(JobTest, PauseOfCompletedJobIsRefused) {
  auto job = MakeJob("paused-late");
  // The job has no files, so it is complete as soon as fetching ends, before the pause is tried.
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

  // Requeuing takes back the seven bytes already counted, because the part will report its
  // progress anew. Without that the file would count them twice.
  job->RequeuePausedFilePart(part->ID);
  EXPECT_EQ(file->Progress().Bytes, 0);
  EXPECT_EQ(job->PartsInTransfer(), 0u);
  // The file's second part is still queued, so getting the first one again shows that it was put
  // ahead of it.
  EXPECT_EQ(job->NextFilePart(), part) << "back at the front";
}

TEST_F(JobTest, CancelOfFinishedItemsSendsOnlyTheJobReport) {
  auto job = MakeJob("cancel-done");
  auto file = AddFile(*job, "a", 10);
  // The state is set on the file directly, so the job sends no item report for it and the cancel
  // finds an item that is already final.
  file->SetState(VerifiedState);
  // Reports arrive with a delay. Waiting for this one first lets the count after the cancel show
  // whether the cancel added any.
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
  // The test's own pointer keeps the part alive after the job is torn down, so the cancel can
  // still be seen on it.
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
  // A canceled job reports itself as complete as well, so a consumer that only waits for
  // completion also learns that it has ended.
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
  // The wait above has already seen a complete report, so the search finds one and its result can
  // be dereferenced.
  auto report = *std::find_if(jobs.begin(), jobs.end(), [](const JobProgress& p) { return p.IsComplete; });
  EXPECT_EQ(report.Name, "Footage");
  EXPECT_FALSE(report.IsCanceled);
  // The total is 10 + 30 + 10. The failed and the unfinished files keep their sizes in it.
  EXPECT_EQ(report.TotalBytes, 50);
  EXPECT_EQ(report.Statistic.Error, 3) << "failed b, pending a, downloading c";
  EXPECT_EQ(report.Statistic.Total, 3);
  EXPECT_EQ(report.Statistic.Pending, 0);
  EXPECT_EQ(report.PartsInTransfer, 0);
  // An abort ends the job's scope just as a cancel does; only the report differs, showing failures
  // and no cancellation.
  EXPECT_TRUE(job->IsCanceled());
  EXPECT_EQ(job->ItemByID("a"), nullptr);
  // The item itself ends as canceled, although the report counts it as failed.
  EXPECT_EQ(a->GetState(), CanceledState);
}

TEST_F(JobTest, VerificationFailureCountsAFailureAndNamesThePath) {
  auto job = MakeJob("verify");
  auto file = AddFile(*job, "a", 10);
  // The non-null error in the last argument makes this a failure. The job wraps it, so the file's
  // error has the notice, the path and the cause on separate lines.
  job->OnFileVerification(file, "", nullptr, core::NewErr("xxHash mismatch"));
  EXPECT_EQ(file->GetState(), ErrorState);
  EXPECT_EQ(file->Failures(), 1);
  EXPECT_EQ(ErrText(file->Error()), "⚠️ File verification failed.\n" + (dir_ / "a") + "\nxxHash mismatch");
}

TEST_F(JobTest, DebouncedReportSendsOnceTheIntervalHasPassed) {
  // (That calls within the interval send nothing is tested with an interval
  // longer than any test, in job_waits_test.)
  auto job = MakeJob("debounce");
  AddFile(*job, "a", 10);
  const auto first = core::Clock::now();
  job->DispatchJobProgressDebounced();  // starts the clock
  ASSERT_TRUE(Eventually([&] { return core::Clock::now() - first > core::timing().jobReportDebounce; }));
  job->DispatchJobProgressDebounced();
  // Exactly one report is expected, so neither adding the file nor the first debounced call may
  // have sent one.
  ASSERT_TRUE(Eventually([&] { return consumer_->Jobs().size() == 1; }));
}

TEST_F(JobTest, ReportTotalNeverBelowBytes) {
  auto job = MakeJob("totals");
  auto file = AddFile(*job, "a", 10);
  auto part = job->NextFilePart();
  ASSERT_NE(part, nullptr);
  PartProgress more = Report(*part, DownloadingState);
  // The file was added with 10 bytes, so a report that kept that total would show 25 of 10 bytes.
  // The total has to rise to at least 25.
  more.Bytes = 25;  // the storage object turned out larger
  job->UpdateProgress(more);
  job->DispatchJobProgress();
  ASSERT_TRUE(Eventually([&] { return consumer_->AnyJob([](const JobProgress& p) { return p.Bytes == 25; }); }));
  for (const auto& report : consumer_->Jobs()) EXPECT_GE(report.TotalBytes, report.Bytes);
  // The old size is exchanged for the new one: the job's total becomes 25, not the 35 that adding
  // the new size would give.
  job->CorrectFileSize(10, 25);
  EXPECT_EQ(job->TotalBytes(), 25);
}

}  // namespace
}  // namespace quenta::transfer
