// File: state advancement from part reports, counting of ended parts, the
// cancellation scopes of a file and its parts below a job's, and the
// whole-file reset for a retry.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/sync.h"
#include "transfer/file.h"
#include "transfer/file_part.h"

namespace quenta::transfer {
namespace {

// A job's scope with one file of three parts in it.
class FileTest : public testing::Test {
 protected:
  // The scope must exist before the file is made, because newFileInJob hands jobCtx_ to it.
  void SetUp() override {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    jobCtx_ = ctx;
    cancelJob_ = cancel;
    file_ = newFileInJob("f1");
  }
  // Some tests end the job themselves, so the cancel function is then called a second time here
  // and has to tolerate that.
  void TearDown() override { cancelJob_(); }

  // The three pending records are what the file counts as its parts, so three SetPartCompleted
  // calls finish them. Their totals of 100 add up to the file's 300.
  FilePtr newFileInJob(const std::string& id) {
    FilePtr f = NewFile(id, "job1", id + ".mov", "/dl/" + id + ".mov", 300, "download");
    f->SetContext(jobCtx_);
    for (int i = 0; i < 3; ++i) {
      f->SetPartProgress({id + "@" + std::to_string(i), id, "job1", 0, 100, 300, nullptr, PendingState});
    }
    return f;
  }

  // Builds a record for file_ only. The id matches a seeded one, so the report replaces that
  // record instead of adding a fourth part. The bytes are the part's total so far, not an
  // increment.
  PartProgress report(int index, int64_t bytes, State state) const {
    return {"f1@" + std::to_string(index), "f1", "job1", bytes, 100, 300, nullptr, state};
  }

  core::Context jobCtx_;
  core::CancelFunc cancelJob_;
  FilePtr file_;
};

TEST_F(FileTest, PartReportsMoveTheStateForwardBelowComplete) {
  struct Case {
    State before;
    State reported;
    State after;
  };
  const std::vector<Case> cases = {
      {PendingState, StartedState, StartedState},
      {StartedState, DownloadingState, DownloadingState},
      {DownloadingState, StartedState, DownloadingState},  // never backwards
      {StartedState, CompleteState, StartedState},         // finishing is the item kind's
      {DownloadingState, CanceledState, DownloadingState},
      {ErrorState, DownloadingState, ErrorState},
      {PartsCompleteState, UploadingState, PartsCompleteState},
  };
  // One file runs through all rows, so SetState has to move backwards too: row three leaves
  // DownloadingState and row four starts again from StartedState. Only part reports are held to
  // the forward order.
  for (const Case& c : cases) {
    file_->SetState(c.before);
    file_->SetPartProgress(report(1, 40, c.reported));
    EXPECT_EQ(file_->GetState(), c.after) << String(c.before) << " + " << String(c.reported);
    // Parts 0 and 2 stay at 0 bytes and part 1 is replaced each time, so the sum is 40 in every
    // row.
    EXPECT_EQ(file_->Progress().Bytes, 40);  // the record is stored whatever the state
  }
}

TEST_F(FileTest, LastEndedPartCompletesTheParts) {
  file_->SetPartProgress(report(0, 100, DownloadingState));
  // The call names no part and simply counts, so a caller must make it exactly once per ended
  // part.
  file_->SetPartCompleted();
  file_->SetPartCompleted();
  EXPECT_EQ(file_->GetState(), DownloadingState);
  // A default time_point means that the parts have not all ended.
  EXPECT_EQ(file_->PartsCompletedAt(), core::Clock::time_point{});
  EXPECT_FALSE(file_->IsPartsComplete());

  const auto before = core::Clock::now();
  file_->SetPartCompleted();
  const auto after = core::Clock::now();
  EXPECT_EQ(file_->GetState(), PartsCompleteState);
  EXPECT_TRUE(file_->IsPartsComplete());
  // The parts being done is not the end of the file: its job still has to set the final state.
  EXPECT_FALSE(file_->IsComplete());
  EXPECT_GE(file_->PartsCompletedAt(), before);
  EXPECT_LE(file_->PartsCompletedAt(), after);
}

TEST_F(FileTest, LastEndedPartKeepsAFailure) {
  file_->SetFailed(core::NewErr("disk full"));
  // Parts of a failed file are still counted, so the end time gets set although the state stays
  // ErrorState.
  for (int i = 0; i < 3; ++i) file_->SetPartCompleted();
  EXPECT_EQ(file_->GetState(), ErrorState);
  EXPECT_NE(file_->PartsCompletedAt(), core::Clock::time_point{});
}

TEST_F(FileTest, EndingTheJobCancelsOnlyUnfinishedFiles) {
  FilePtr downloading = file_;
  downloading->SetPartProgress(report(0, 10, DownloadingState));
  FilePtr verified = newFileInJob("f2");
  verified->SetState(VerifiedState);
  FilePtr failed = newFileInJob("f3");
  failed->SetFailed(core::NewErr("checksum mismatch"));
  FilePtr skipped = newFileInJob("f4");
  skipped->SetSkipped(core::NewErr("exists"));
  FilePtr pending = newFileInJob("f5");
  const FilePartPtr part = NewFilePart(*pending, "https://storage/x", {0, 100}, 0);

  // The job ends on another task while this one still reports progress.
  std::thread canceller([&] { cancelJob_(); });
  // Cancellation reaches the state asynchronously, hence the polling. Each round reports before it
  // reads, so a late DownloadingState must not replace CanceledState, while its 20 bytes are still
  // stored.
  const bool downloadingCanceled = test::Eventually([&] {
    downloading->SetPartProgress(report(0, 20, DownloadingState));
    return downloading->GetState() == CanceledState;
  });
  const bool pendingCanceled = test::Eventually([&] { return pending->GetState() == CanceledState; });
  // Join before the ASSERTs: a failing one returns from the test, and destroying a joinable thread
  // would terminate the program.
  canceller.join();
  ASSERT_TRUE(downloadingCanceled);
  ASSERT_TRUE(pendingCanceled);
  EXPECT_EQ(downloading->Progress().Bytes, 20);
  EXPECT_TRUE(part->IsCanceled());
  EXPECT_EQ(verified->GetState(), VerifiedState);
  EXPECT_EQ(failed->GetState(), ErrorState);
  EXPECT_EQ(failed->Error()->Message(), "checksum mismatch");
  EXPECT_EQ(skipped->GetState(), SkippedState);
  for (const FilePtr& f : {downloading, verified, failed, skipped, pending}) {
    // IsCanceled follows the scope, not the state, so it holds for the verified, failed and
    // skipped files as well.
    EXPECT_TRUE(f->IsCanceled());
    EXPECT_TRUE(f->IsComplete());
  }
}

TEST_F(FileTest, EndingAFileEndsItsPartsAndNothingElse) {
  FilePtr sibling = newFileInJob("f2");
  const FilePartPtr mine = NewFilePart(*file_, "https://storage/a", {0, 100}, 0);
  const FilePartPtr theirs = NewFilePart(*sibling, "https://storage/b", {0, 100}, 0);

  file_->SetFailed(core::NewErr("boom"));

  // No polling here: the parts' scopes have ended by the time SetFailed returns.
  EXPECT_TRUE(mine->IsCanceled());
  EXPECT_FALSE(mine->IsReady());
  EXPECT_FALSE(theirs->IsCanceled());
  EXPECT_FALSE(sibling->IsCanceled());
  EXPECT_FALSE(jobCtx_->Done());
  EXPECT_EQ(file_->GetState(), ErrorState);  // not overwritten by the watcher
  EXPECT_TRUE(file_->IsFailed());
}

TEST_F(FileTest, FileJoiningAnEndedJobIsCanceledAtOnce) {
  cancelJob_();
  FilePtr late = NewFile("late", "job1", "late", "/dl/late", 10, "download");
  late->SetContext(jobCtx_);
  ASSERT_TRUE(test::Eventually([&] { return late->GetState() == CanceledState; }));
  EXPECT_TRUE(NewFilePart(*late, "u", {0, 10}, 0)->IsCanceled());
}

TEST_F(FileTest, FileWithoutAScopeIsCanceledAndSoAreItsParts) {
  // SetContext is never called, and a file without a scope counts as canceled. A file therefore
  // needs its scope before its parts are made.
  FilePtr loose = NewFile("loose", "job1", "loose", "/dl/loose", 10, "download");
  EXPECT_TRUE(loose->IsCanceled());
  EXPECT_TRUE(loose->IsComplete());
  const FilePartPtr part = NewFilePart(*loose, "u", {0, 10}, 4);
  EXPECT_EQ(part->ID, "loose@4");
  EXPECT_TRUE(part->IsCanceled());
}

TEST_F(FileTest, DroppedFileLeavesNothingInItsJobsScope) {
  // The fixture's file is registered with this scope too, so the test compares against a starting
  // count.
  const std::size_t before = core::RegisteredCallbacks(jobCtx_);
  FilePtr f = NewFile("gone", "job1", "gone", "/dl/gone", 10, "download");
  f->SetContext(jobCtx_);
  EXPECT_EQ(core::RegisteredCallbacks(jobCtx_), before + 1);
  // This is the only reference the test holds; a registered callback that owned the file would
  // keep it alive and the count up.
  f.reset();
  EXPECT_EQ(core::RegisteredCallbacks(jobCtx_), before);
}

TEST_F(FileTest, ResetStartsAFreshAttemptButKeepsFailures) {
  file_->SetAssetID("asset-1");
  file_->SetPartProgress(report(0, 60, DownloadingState));
  file_->SetPartProgress(report(1, 30, DownloadingState));
  file_->OnFailure();
  file_->OnFailure();
  // SetState and not SetFailed, which would end the file's scope and break the IsCanceled check
  // below.
  file_->SetState(ErrorState);
  for (int i = 0; i < 3; ++i) file_->SetPartCompleted();

  file_->Reset();

  const FileProgress p = file_->Progress();
  EXPECT_EQ(p.Bytes, 0);
  EXPECT_EQ(p.State, PendingState);
  EXPECT_EQ(p.Error, nullptr);
  // The total survives without any part records, so it comes from the file's own size.
  EXPECT_EQ(p.TotalBytes, 300);
  // Reset drops the records instead of zeroing them, so a retry has to record its parts again.
  EXPECT_EQ(file_->PartCount(), 0u);
  EXPECT_EQ(file_->PartsCompletedAt(), core::Clock::time_point{});
  EXPECT_FALSE(file_->IsCanceled());  // the scope stays

  const ItemProgress item = file_->GetItemProgress();
  EXPECT_EQ(item.RetryCount, 2);
  EXPECT_EQ(item.AssetID, "asset-1");
  EXPECT_EQ(item.Size, 300);
  EXPECT_EQ(item.Path, "/dl/f1.mov");
  EXPECT_EQ(item.TransferType, "download");
  EXPECT_NE(item.TransferRate, nullptr);

  // The new attempt counts its own parts from zero.
  file_->SetPartProgress(report(0, 0, PendingState));
  // One record exists now, so one ended part is enough. Had the three old records stayed, this
  // would be one of three and the state would not move.
  file_->SetPartCompleted();
  EXPECT_EQ(file_->GetState(), PartsCompleteState);
}

TEST_F(FileTest, ResetPartProgressClearsOnlyThatAttempt) {
  PartProgress failed = report(2, 70, ErrorState);
  failed.Error = core::NewErr("timeout");
  file_->SetPartProgress(report(0, 100, DownloadingState));
  file_->SetPartProgress(failed);

  file_->ResetPartProgress("f1@2");
  file_->ResetPartProgress("f1@9");  // unknown: nothing changes

  // Before the reset the sum was 100 + 0 + 70 = 170; clearing part 2 leaves 100.
  EXPECT_EQ(file_->Progress().Bytes, 100);
  // The cleared part keeps its record, and the unknown id did not create one.
  EXPECT_EQ(file_->PartCount(), 3u);
}

}  // namespace
}  // namespace quenta::transfer
