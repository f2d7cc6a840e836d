// The transfer records as the desktop app and the job log see them: state
// texts, the JSON forms of the progress records key for key, the counting of
// a job's items by state and the summary printed when a job completes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json_util.h"
#include "net/environment.h"
#include "net/transfer_rate.h"
#include "transfer/file.h"
#include "transfer/job_item.h"
#include "transfer/progress.h"
#include "transfer/state.h"
#include "transfer/tally.h"

namespace quenta::transfer {
namespace {

using std::chrono::system_clock;

// The table also holds 0, 13 and -1, which name no state, to fix that such a number gives "Unknown
// state" and not an empty text or a failure. The JSON form must be the same text in quotes.
TEST(StateTest, TextAndJSONFormsFollowTheNumbers) {
  struct Case {
    int64_t number;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "Unknown state"},   {1, "pending"},         {2, "paused"},
      {3, "started"},         {4, "uploading"},       {5, "downloading"},
      {6, "parts-complete"},  {7, "complete"},        {8, "verified"},
      {9, "verification-skipped"}, {10, "error"},     {11, "canceled"},
      {12, "skipped"},        {13, "Unknown state"},  {-1, "Unknown state"},
  };
  for (const Case& c : cases) {
    // Going through int64_t lets the table carry numbers that have no constant of their own, such
    // as 13, one past the last state.
    const auto state = static_cast<State>(c.number);
    EXPECT_EQ(String(state), c.text) << c.number;
    EXPECT_EQ(MarshalJSON(state).dump(), std::string("\"") + c.text + "\"") << c.number;
  }
}

// Timestamps are written in local time: pin the zone so the texts are fixed.
class RecordJSONTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pointer getenv returns may stop being valid once setenv runs, so the value is copied
    // into savedTZ_ before the zone is changed.
    const char* old = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag is kept beside the text.
    // Without it TearDown could not tell which of the two to restore.
    hadTZ_ = old != nullptr;
    savedTZ_ = hadTZ_ ? old : "";
    // The final 1 makes setenv replace a value that is already there; with 0 a zone set on the
    // machine would win and the expected texts would differ.
    setenv("TZ", "UTC0", 1);
    // tzset makes the C library read the changed variable now, because the reentrant time
    // conversions need not read it by themselves.
    tzset();
  }
  // Undoes SetUp so that tests running later in the same process see the zone they would have seen
  // without this fixture. The closing tzset is needed on both paths, since unsetenv too changes
  // only the variable.
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", savedTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // 2026-01-31T12:00:00.25Z
  static system_clock::time_point When() {
    // 1769860800 is noon of that day in UTC. The extra 250 milliseconds show how fractions are
    // written: trailing zeros are dropped, so the text ends in .25Z and not .250Z.
    return system_clock::time_point(std::chrono::seconds(1769860800)) + std::chrono::milliseconds(250);
  }

 private:
  bool hadTZ_ = false;
  std::string savedTZ_;
};

// Compares whole JSON texts, so the order of the keys and the absence of optional ones count as
// much as the values. An item leaves out retryCount, size, mimeType, extension and error when they
// are not set, while transferRate stays and reads null.
TEST_F(RecordJSONTest, WritesEveryRecordKeyForKey) {
  // The three numbers are the part's bytes, the part's total and the whole file's total, in that
  // order. They share a type, so a swap would compile; different values make it show up in the
  // text.
  PartProgress failedPart{"f1@2", "f1", "job1", 5, 10, 100, core::NewErr("read: connection reset"),
                          ErrorState};
  PartProgress okPart{"f1@0", "f1", "job1", 10, 10, 100, nullptr, DownloadingState};
  FileProgress file{"f1", "job1", 15, 100, nullptr, VerificationSkipped};

  // The zero and the empty path are set on purpose: the expected text still carries "bytes":0 and
  // "path":"", so these keys are written even when they have nothing to say.
  ItemProgress bare;
  bare.JobID = "job1";
  bare.Bytes = 0;
  bare.Timestamp = When();
  bare.TransferType = "download";
  bare.Path = "";
  bare.State = PendingState;

  ItemProgress full;
  full.JobID = "job1";
  full.AssetID = "a1";
  full.Bytes = 42;
  full.Timestamp = When();
  full.TransferType = "upload";
  full.IsFolder = true;
  full.Path = "/up/<clip>&.mov";
  full.RetryCount = 3;
  full.Size = 1000;
  full.State = UploadingState;
  full.MimeType = "video/quicktime";
  full.Extension = "mov";
  // A rate that exists but has measured nothing is written as an object with two zeros, unlike the
  // null of an item that has no rate.
  full.TransferRate = std::make_shared<net::TransferRate>();

  // Starts as a copy of the bare item, so the two expected texts differ only in the state and in
  // the error key, which comes last. The quotes in the reason must come out escaped.
  ItemProgress failedItem = bare;
  failedItem.State = ErrorState;
  failedItem.Error = "Skipping upload. Not a regular file: \"/up/pipe\"";

  // Each counter gets a number of its own, 1 to 11, so two counters written under each other's
  // keys would change the text.
  Statistic stats;
  stats.Pending = 1;
  stats.Downloading = 2;
  stats.Uploading = 3;
  stats.Complete = 4;
  stats.FolderCreated = 5;
  stats.Verified = 6;
  // This entry must leave no trace in the JSON. The list serves the printed summary only, and the
  // expected text has no key for it.
  stats.Unverified = {{"", "", "/never/written"}};
  stats.Error = 7;
  stats.Canceled = 8;
  stats.Skipped = 9;
  stats.Total = 10;
  stats.TotalFolder = 11;

  JobProgress job;
  job.ID = "job1";
  job.Name = "Clips";
  job.Bytes = 42;
  job.TotalBytes = 1000;
  job.IsPaused = true;
  job.Statistic = stats;
  job.Timestamp = When();
  job.TransferType = "download";
  job.PartsInTransfer = 2;

  // isPlanning is written only when true, as the last key. The job above leaves it false and its
  // expected text ends with partsInTransfer.
  JobProgress planning;
  planning.ID = "job1";
  planning.Timestamp = When();
  planning.IsPlanning = true;
  // Taken from the code under test, so the planning case checks where the statistic is placed
  // inside the job, not how zero counters are written.
  const std::string zeroStats = Statistic{}.String();

  const std::string statsText =
      R"({"pending":1,"downloading":2,"uploading":3,"complete":4,"folderCreated":5,"verified":6,)"
      R"("error":7,"canceled":8,"skipped":9,"total":10,"totalFolder":11})";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"part with error", core::DumpJSON(failedPart.MarshalJSON()),
       R"({"partId":"f1@2","fileId":"f1","jobId":"job1","bytes":5,"totalBytes":10,"totalFileBytes":100,)"
       R"("error":"read: connection reset","state":"error"})"},
      {"part without error", core::DumpJSON(okPart.MarshalJSON()),
       R"({"partId":"f1@0","fileId":"f1","jobId":"job1","bytes":10,"totalBytes":10,"totalFileBytes":100,)"
       R"("error":null,"state":"downloading"})"},
      {"file", core::DumpJSON(file.MarshalJSON()),
       R"({"fileId":"f1","jobId":"job1","bytes":15,"totalBytes":100,"error":null,"state":"verification-skipped"})"},
      {"item without optional values", bare.String(),
       R"({"jobId":"job1","assetId":"","bytes":0,"timestamp":"2026-01-31T12:00:00.25Z","transferType":"download",)"
       R"("isFolder":false,"path":"","state":"pending","transferRate":null})"},
      {"item with every value", full.String(),
       R"({"jobId":"job1","assetId":"a1","bytes":42,"timestamp":"2026-01-31T12:00:00.25Z","transferType":"upload",)"
       R"("isFolder":true,"path":"/up/\u003cclip\u003e\u0026.mov","retryCount":3,"size":1000,"state":"uploading",)"
       R"("mimeType":"video/quicktime","extension":"mov","transferRate":{"bytesPerSecond":0,"remainingTime":0}})"},
      {"item that failed, with its reason", failedItem.String(),
       R"({"jobId":"job1","assetId":"","bytes":0,"timestamp":"2026-01-31T12:00:00.25Z","transferType":"download",)"
       R"("isFolder":false,"path":"","state":"error","transferRate":null,)"
       R"("error":"Skipping upload. Not a regular file: \"/up/pipe\""})"},
      {"statistic", stats.String(), statsText},
      {"job", job.String(),
       R"({"jobId":"job1","jobName":"Clips","bytes":42,"totalBytes":1000,"isCanceled":false,"isPaused":true,)"
       R"("isComplete":false,"stats":)" + statsText +
           R"(,"timestamp":"2026-01-31T12:00:00.25Z","transferType":"download","transferRate":null,"partsInTransfer":2})"},
      {"job still planning", planning.String(),
       R"({"jobId":"job1","jobName":"","bytes":0,"totalBytes":0,"isCanceled":false,"isPaused":false,)"
       R"("isComplete":false,"stats":)" + zeroStats +
           R"(,"timestamp":"2026-01-31T12:00:00.25Z","transferType":"","transferRate":null,"partsInTransfer":0,)"
           R"("isPlanning":true})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Reset is what a retry starts from. The record begins with 7 bytes, an error and the error state,
// so each field that must be cleared holds something to clear, while the ids and both totals have
// to survive.
TEST(PartProgressTest, ResetKeepsIdsAndTotals) {
  PartProgress p{"f@1", "f", "j", 7, 10, 20, core::NewErr("x"), ErrorState};
  p.Reset();
  EXPECT_EQ(p.ID, "f@1");
  EXPECT_EQ(p.FileID, "f");
  EXPECT_EQ(p.JobID, "j");
  EXPECT_EQ(p.Bytes, 0);
  EXPECT_EQ(p.TotalBytes, 10);
  EXPECT_EQ(p.TotalFileBytes, 20);
  EXPECT_EQ(p.Error, nullptr);
  EXPECT_EQ(p.State, PendingState);
}

// An upload folder is a job item whose IsFolder is true.
class FolderItem final : public File {
 public:
  using File::File;
  // This answer alone moves the item from the file columns to the folder columns: a finished one
  // counts as FolderCreated and raises TotalFolder, not Complete and Total.
  bool IsFolder() const override { return true; }
};

// A job's item table built from real files that join a tally first and are
// then brought to their states, as a job's items are.
class ItemTableBuilder {
 public:
  // Returns the builder itself so that calls can be chained. The file is always made as a
  // "download"; the direction a test is about is given later, to Counts.
  ItemTableBuilder& File(const std::string& id, State state, int64_t bytes = 0, std::string assetID = "",
                         std::string projectID = "") {
    // The id also ends the local path, so File("a", ...) lies at /local/a, the path that the tests
    // of unverified downloads expect to read back.
    auto f = NewFile(id, "job1", id, "/local/" + id, 100, "download");
    add(f, state, bytes, std::move(assetID), std::move(projectID));
    return *this;
  }
  ItemTableBuilder& Folder(const std::string& id, State state) {
    add(std::make_shared<FolderItem>(id, "job1", id, "/local/" + id, 0, "upload"), state, 0, "", "");
    return *this;
  }
  const ItemTable& Items() const { return items_; }
  // What the job's reports count, with the unverified files its summary lists.
  Statistics Counts(const TransferType& type) const {
    // The result has two sources: the counters and bytes come from the tally, while the unverified
    // list is gathered from the item table. The type decides what an entry carries: the path for a
    // download, the asset and project ids for an upload.
    Statistics s = tally_->Read();
    s.Statistic.Unverified = UnverifiedAssets(items_, type);
    return s;
  }

 private:
  void add(const FilePtr& f, State state, int64_t bytes, std::string assetID, std::string projectID) {
    // Joining comes first so that the counts result from the changes that follow, and not from one
    // look at a file already in its final state.
    f->JoinTally(tally_);
    // A part record can move the file's own state, so the wanted state is set after it and has the
    // last word. With 0 bytes no part record is made at all.
    if (bytes > 0) f->SetPartProgress({f->ID() + "@0", f->ID(), "job1", bytes, 100, 100, nullptr, PendingState});
    f->SetState(state);
    f->SetAssetID(std::move(assetID));
    f->SetProjectID(std::move(projectID));
    // The table is keyed by id, so a second item with the same id would push the first one out.
    // Ids within one builder have to differ.
    items_[f->ID()] = f;
  }
  ItemTable items_;
  // Shared and not held by value: the summary test copies builders out of a call chain, and each
  // copy must go on reading the tally its files have joined.
  TallyPtr tally_ = std::make_shared<Tally>();
};

// Paused, started and unknown states raise no counter but still count in Total. Of all states only
// complete puts the file on the unverified list.
TEST(TallyTest, CountsOneFileByItsState) {
  struct Case {
    int64_t state;
    int64_t Statistic::*counter;  // null: counted nowhere
    std::size_t unverified;
  };
  const std::vector<Case> cases = {
      {PendingState, &Statistic::Pending, 0},
      {PausedState, nullptr, 0},
      {StartedState, nullptr, 0},
      {UploadingState, &Statistic::Uploading, 0},
      {DownloadingState, &Statistic::Downloading, 0},
      {PartsCompleteState, &Statistic::Uploading, 0},  // also in a download
      {CompleteState, &Statistic::Complete, 1},
      {VerifiedState, &Statistic::Verified, 0},
      {VerificationSkipped, &Statistic::Complete, 0},  // complete, but not unverified
      {ErrorState, &Statistic::Error, 0},
      {CanceledState, &Statistic::Canceled, 0},
      {SkippedState, &Statistic::Skipped, 0},
      {0, nullptr, 0},
      {99, nullptr, 0},
  };
  // The counters must not depend on the direction, so each state runs through both with the same
  // expectations.
  for (const std::string type : {"download", "upload"}) {
    for (const Case& c : cases) {
      ItemTableBuilder b;
      b.File("f1", static_cast<State>(c.state), 30);
      const Statistics got = b.Counts(type);

      Statistic want;
      // Using a null member pointer would be undefined, hence the check. Total is set outside it
      // because a file is part of the job whatever its state.
      if (c.counter != nullptr) want.*(c.counter) = 1;
      want.Total = 1;
      // Comparing the whole text also catches a file that is counted in a second column. The
      // unverified list is not part of that text and needs the check of its own below.
      EXPECT_EQ(got.Statistic.String(), want.String()) << type << " state " << c.state;
      EXPECT_EQ(got.Statistic.Unverified.size(), c.unverified) << type << " state " << c.state;
      EXPECT_EQ(got.Bytes, 30) << type << " state " << c.state;
    }
  }
}

TEST(TallyTest, SeparatesFoldersAndFillsUnverifiedByDirection) {
  ItemTableBuilder b;
  b.File("a", CompleteState, 10, "asset-a", "proj-1")
      .File("b", VerifiedState, 20, "asset-b", "proj-1")
      .Folder("d1", CompleteState)
      .Folder("d2", PendingState);

  const Statistics up = b.Counts("upload");
  // Only "a" counts here. A verified file has left Complete for Verified, so the two counters
  // never hold the same file.
  EXPECT_EQ(up.Statistic.Complete, 1);
  EXPECT_EQ(up.Statistic.FolderCreated, 1);  // a finished folder is not a complete file
  // This is the folder d2: files and folders share the Pending counter, though their totals are
  // kept apart.
  EXPECT_EQ(up.Statistic.Pending, 1);
  EXPECT_EQ(up.Statistic.Verified, 1);
  EXPECT_EQ(up.Statistic.Total, 2);
  EXPECT_EQ(up.Statistic.TotalFolder, 2);
  EXPECT_EQ(up.Bytes, 30);
  // An assertion and not an expectation, because indexing an empty list in the lines below would
  // be undefined.
  ASSERT_EQ(up.Statistic.Unverified.size(), 1u);
  EXPECT_EQ(up.Statistic.Unverified[0].AssetID, "asset-a");
  EXPECT_EQ(up.Statistic.Unverified[0].ProjectID, "proj-1");
  EXPECT_EQ(up.Statistic.Unverified[0].Path, "");

  // The same items read for the other direction: the list still has one entry, but it now carries
  // the local path and no ids.
  const Statistics down = b.Counts("download");
  ASSERT_EQ(down.Statistic.Unverified.size(), 1u);
  EXPECT_EQ(down.Statistic.Unverified[0].AssetID, "");
  EXPECT_EQ(down.Statistic.Unverified[0].ProjectID, "");
  EXPECT_EQ(down.Statistic.Unverified[0].Path, "/local/a");
}

// A file's share moves with every change of its state and part records, and
// leaves with it.
TEST(TallyTest, FollowsAFileThroughItsLife) {
  auto tally = std::make_shared<Tally>();
  auto f = NewFile("f1", "job1", "f1", "/local/f1", 100, "download");
  // The file gets a scope that the test can end, so that a later step can cancel it without
  // calling the file.
  auto [scope, cancel] = core::WithCancel(core::Background());
  f->SetContext(scope);
  f->JoinTally(tally);
  auto part = [&](int index, int64_t bytes, State state) {
    f->SetPartProgress({"f1@" + std::to_string(index), "f1", "job1", bytes, 50, 100, nullptr, state});
  };
  // Each step starts from the file as the step before left it, so the order of the table is part
  // of the test and a step cannot be moved alone.
  struct Step {
    const char* name;
    std::function<void()> change;
    int64_t Statistic::*counter;  // null: counted nowhere
    int64_t bytes;
  };
  // A part's new record replaces its old one: 20 + 10 gives 30, then the first part going from 20
  // to 50 gives 60, and resetting the second takes its 10 away again. Destroying the file drops
  // its bytes but leaves it counted under its last state.
  const std::vector<Step> steps = {
      {"joined", [] {}, &Statistic::Pending, 0},
      {"first part moving", [&] { part(0, 20, DownloadingState); }, &Statistic::Downloading, 20},
      {"second part moving", [&] { part(1, 10, DownloadingState); }, &Statistic::Downloading, 30},
      {"first part again", [&] { part(0, 50, DownloadingState); }, &Statistic::Downloading, 60},
      {"second part reset", [&] { f->ResetPartProgress("f1@1"); }, &Statistic::Downloading, 50},
      {"unknown part reset", [&] { f->ResetPartProgress("f1@9"); }, &Statistic::Downloading, 50},
      {"whole-file retry", [&] { f->Reset(); }, &Statistic::Pending, 0},
      {"moving again", [&] { part(0, 50, DownloadingState); }, &Statistic::Downloading, 50},
      {"parts done", [&] {
         // The whole-file retry dropped the second part's record, so it reports its 50 bytes anew.
         // Then one call per part brings the file to parts-complete, which counts as Uploading
         // even for this download.
         part(1, 50, DownloadingState);
         f->SetPartCompleted();
         f->SetPartCompleted();
       },
       &Statistic::Uploading, 100},
      {"verified", [&] { f->SetState(VerifiedState); }, &Statistic::Verified, 100},
      {"back to moving", [&] { f->SetState(DownloadingState); }, &Statistic::Downloading, 100},
      {"scope ended", [&] { cancel(); }, &Statistic::Canceled, 100},
      {"failed", [&] { f->SetFailed(core::NewErr("x")); }, &Statistic::Error, 100},
      {"skipped", [&] { f->SetSkipped(core::NewErr("x")); }, &Statistic::Skipped, 100},
      {"destroyed", [&] { f->Destroy(); }, &Statistic::Skipped, 0},
  };
  for (const Step& step : steps) {
    step.change();
    Statistic want;
    // No null check is needed here, since each step in the table names a counter; a step that
    // counts nowhere would need one.
    want.*(step.counter) = 1;
    want.Total = 1;
    const Statistics got = tally->Read();
    EXPECT_EQ(got.Statistic.String(), want.String()) << step.name;
    EXPECT_EQ(got.Bytes, step.bytes) << step.name;
  }

  // A second tally takes the file from the first; leaving one empties it.
  auto other = std::make_shared<Tally>();
  // The file brings its present state along, skipped, and the first tally must fall back to all
  // zeros, Total included.
  f->JoinTally(other);
  EXPECT_EQ(tally->Read().Statistic.String(), Statistic{}.String());
  EXPECT_EQ(other->Read().Statistic.Skipped, 1);
  f->JoinTally(nullptr);
  EXPECT_EQ(other->Read().Statistic.String(), Statistic{}.String());
  // With no tally joined, a further change of state must not reach the one the file has left.
  f->SetState(VerifiedState);
  EXPECT_EQ(other->Read().Statistic.String(), Statistic{}.String()) << "a file that left still counts";
}

TEST(PrettyPrintTest, WritesTheSummaryAndTheUnverifiedFiles) {
  // Read from the environment settings so that the expected links hold whichever web address is
  // configured.
  const std::string web = net::WebAppUrl();
  struct Case {
    const char* name;
    ItemTableBuilder items;
    std::string type;
    std::string want;
  };
  std::vector<Case> cases;
  // No file is in Complete here, yet three are downloaded: the line adds the verified files to the
  // complete ones.
  cases.push_back({"download, all verified",
                   ItemTableBuilder().File("a", VerifiedState).File("b", VerifiedState).File("c", VerifiedState),
                   "download",
                   "\n\tTotal files: 3\n\tDownloaded: 3\n\tVerified: 3\n\tUnverified: 0\n\tFailed: 0\n\tCanceled: 0"
                   "\n\tSkipped 0\n\t\n\t"});
  // Uploaded is 4, three complete files and one verified. File "c" had its verification skipped,
  // so it is not among the 2 unverified. Uploads are listed as web links built from project and
  // asset id.
  cases.push_back({"upload, two unverified",
                   ItemTableBuilder()
                       .File("a", CompleteState, 0, "A1", "P1")
                       .File("b", CompleteState, 0, "A2", "P2")
                       .File("c", VerificationSkipped)
                       .File("d", VerifiedState),
                   "upload",
                   "\n\tTotal files: 4\n\tUploaded: 4\n\tVerified: 1\n\tUnverified: 2\n\tFailed: 0\n\tCanceled: 0"
                   "\n\tSkipped 0\n\t\n\t\n\n"
                   "2 files were uploaded successfully but not verified.\n"
                   "Please check any unverified files within Korvid and reupload if necessary.\n" +
                       web + "/project/P1/view/A1\n" + web + "/project/P2/view/A2"});
  // The folder line appears only when there are folders, and Total files leaves them out: 4 files
  // beside 3 folders, 2 of them created. Downloads are listed by local path.
  cases.push_back({"download with folders and every outcome",
                   ItemTableBuilder()
                       .Folder("d1", CompleteState)
                       .Folder("d2", CompleteState)
                       .Folder("d3", PendingState)
                       .File("x", CompleteState)
                       .File("y", ErrorState)
                       .File("z1", CanceledState)
                       .File("z2", SkippedState),
                   "download",
                   "\n\tTotal files: 4\n\tDownloaded: 1\n\tVerified: 0\n\tUnverified: 1\n\tFailed: 1\n\tCanceled: 1"
                   "\n\tSkipped 1\n\tFolders: 2 created | 3 total\n\t\n\n"
                   "1 files were downloaded successfully but not verified.\n"
                   "Please check any unverified files within Korvid and redownload if necessary.\n"
                   "/local/x"});
  for (const Case& c : cases) {
    const Statistic s = c.items.Counts(c.type).Statistic;
    // The type is needed twice: Counts uses it to fill the entries, PrettyPrint to choose the
    // wording and the form of each listed line. Both must get the same one.
    EXPECT_EQ(s.PrettyPrint(c.type), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quenta::transfer
