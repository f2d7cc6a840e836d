// The download job on the real manager and korvid-sim, down to the bytes on
// disk (renewal, corruption, refused assets), and its reading of part
// reports (start announcement, size corrections) on a job fed by hand.
#include "download/job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/api_fixture.h"
#include "../api/api_sim.h"
#include "../transfer/engine_fixture.h"
#include "api/facade.h"
#include "core/format.h"
#include "core/task.h"
#include "fileutil/file_info.h"
#include "fileutil/root.h"
#include "logs/file_logger.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "transfer/manager.h"

namespace quenta::download {
namespace {

using api::apitest::ApiSim;
using nlohmann::json;
using test::RecordingConsumer;

// The last part holds only 1 MiB, so a test of this file covers full parts and a shorter remainder
// together.
constexpr int64_t kBigSize = 2 * kPartSize + 1024 * 1024;  // three parts

json fileNode(const std::string& id, const std::string& name, int64_t size) {
  return api::apitest::File(id, name, size);
}

json project() {
  // The clip is 200000 bytes in its original and 5000 in its transcode, so a mix-up of resolutions
  // shows in the bytes. The first test downloads it at "lowest" and expects it to end without a
  // hash check.
  json clip = fileNode("clip", "A001.mov", 200000);
  clip["transcodes"] = {{"h264_360", 5000}};
  return api::apitest::OneAccount(2, {fileNode("big", "Big.mov", kBigSize), fileNode("small", "Small.wav", 300000),
                                      fileNode("one", "One.txt", 1), clip});
}

// Every task started so far has ended: no report is still on its way.
void waitForQuiet() {
  // The pool belongs to the process, not to one manager, so a busy task of any origin keeps this
  // waiting. A timeout is recorded as a failure but does not stop the test, and the caller's own
  // checks still run.
  EXPECT_TRUE(test::Eventually([] {
    const core::TaskPoolStats s = core::GetTaskPoolStats();
    return s.idle == s.alive;
  }));
}

// The search moves on by one byte after a match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A job log line for an item (state, asset id, path).
std::string itemLine(std::string_view state, const std::string& assetID, const std::string& path) {
  // This must follow the job's own log format exactly, padding included. The tests count the
  // result as a substring of the log, so a different width would turn each count into 0.
  return core::Sprintf("%-24s| ID: %s | %s", state, assetID, path);
}

// korvid-sim, the download manager of the process's kind with the real part
// transfer, and a folder for the downloads and the job logs.
class Downloads {
 public:
  // The simulator is already up when the body runs, because the part transfer needs its client.
  // The consumer is set before a job can be created, so no report is missed.
  Downloads() : api_(project()) {
    transfer::ManagerOptions options;
    options.transferFilePart = transfer::DownloadFilePartWith(api_.Sim().Client());
    manager_ = transfer::NewManager(4, std::string(transfer::kDownload), std::move(options));
    manager_->SetProgressConsumer(consumer_);
  }
  // Shutdown comes before the members go, while the simulator and the folder still exist. After a
  // test that called Quiet this is the second Shutdown of the same manager.
  ~Downloads() { manager_->Shutdown(); }

  ApiSim& Api() { return api_; }
  // Stops the manager and waits until every report is delivered.
  void Quiet() {
    // Stopping comes before waiting. A pool that is idle while the manager still runs could get
    // new work right after the check.
    manager_->Shutdown();
    waitForQuiet();
  }
  RecordingConsumer& Consumer() { return *consumer_; }

  // A job of the manager with its log, as the planner opens them.
  JobPtr StartJob(const std::string& id) {
    // The log is opened under the job's ID before the job is created. Log() later reads the same
    // file, so the folder and the name here must match the ones there.
    auto [log, err] = logs::InitWithID(id, dir_ / "logs", id + ".log");
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    // CreateJob hands back a more general job pointer. The cast yields null if there is no job or
    // it is of another kind, which is why each test asserts the result before using it.
    return std::dynamic_pointer_cast<Job>(manager_->CreateJob(ApiSim::Rest(), id, NewJob, api_.Client()));
  }

  // A failed lookup is recorded here and the asset is returned as it came, so callers have to
  // check it for null.
  api::AssetPtr Asset(const std::string& id) {
    auto [asset, err] = api::GetAsset(ApiSim::Rest(), id, api_.Client());
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return asset;
  }

  // The download file of an asset, in a folder of its job (or in folder
  // below it), written below the test's folder held as the destination.
  FilePtr NewFileOf(const Job& job, const std::string& assetID, const std::string& resolution = "original",
                    const std::string& folder = "") {
    api::AssetPtr asset = Asset(assetID);
    // Without an asset there is no name to build the path from. The null file then stops the test
    // at its own assertion.
    if (!asset) return nullptr;
    // For job "job-swapped" and folder "Sub" the file goes to job-swapped/Sub/ below the test's
    // folder. Without a folder it goes straight into job-swapped/.
    const std::string into = folder.empty() ? job.ID : job.ID + "/" + folder;
    // The folders are real ones on disk before the file is planned, which lets a test swap one of
    // them afterwards.
    std::filesystem::create_directories(dir_ / into);
    auto [file, err] = NewFile(*asset, resolution, dir_ / (into + "/" + asset->Name), job.ID, destination_);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return file;
  }
  const std::string& Dir() const { return dir_.path(); }

  // Waits for the job's last report.
  bool Finished(const Job& job) {
    return test::Eventually([&] {
      return consumer_->AnyJob([&](const transfer::JobProgress& p) { return p.ID == job.ID && p.IsComplete; });
    });
  }
  // Later reports overwrite earlier ones, so the last complete report wins. Call it after
  // Finished: with no such report the result is a default one, whose numbers mean nothing.
  transfer::JobProgress LastReport(const Job& job) {
    transfer::JobProgress last;
    for (const auto& p : consumer_->Jobs()) {
      if (p.ID == job.ID && p.IsComplete) last = p;
    }
    return last;
  }
  std::string Log(const std::string& jobID) { return test::ReadFile(dir_ / ("logs/" + jobID + ".log")); }

  // The bytes the storage holds for the asset at a resolution.
  std::string Content(const std::string& assetID, const std::string& resolution = "original") {
    // The asset is fetched anew for each call, so its address is a fresh one even after a test let
    // the earlier ones expire. This costs one asset request and one storage read, which show up in
    // the simulator's counters and use up its faults.
    api::AssetPtr asset = Asset(assetID);
    if (!asset) return "";
    net::Request req;
    req.url = net::ParseURL(getDownloadURL(*asset, resolution).value.url).value;
    auto [resp, err] = api_.Sim().Client()->Do(req);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return resp.body;
  }

 private:
  // Members are destroyed in reverse order, so the simulator, declared first, outlives the manager
  // that downloads from it. The destination is opened from the folder's path and therefore has to
  // be declared after the folder.
  ApiSim api_;
  test::TempDir dir_;
  const fileutil::RootPtr destination_ = fileutil::Root::Hold(dir_.path()).value;
  std::shared_ptr<RecordingConsumer> consumer_ = std::make_shared<RecordingConsumer>();
  transfer::ManagerPtr manager_;
};

TEST(DownloadJobTest, EveryFileArrivesWholeAndVerified) {
  Downloads d;
  JobPtr job = d.StartJob("job-all");
  ASSERT_TRUE(job);
  // One row per file: what to download, how many parts it must split into and the state it must
  // end in.
  struct Want {
    const char* asset;
    const char* resolution;
    std::size_t parts;
    transfer::State state;
  };
  const std::vector<Want> wants = {
      {"big", "original", 3, transfer::VerifiedState},
      {"small", "original", 1, transfer::VerifiedState},
      {"one", "original", 1, transfer::VerifiedState},  // one byte: the part asks for no range
      {"clip", "lowest", 1, transfer::VerificationSkipped},
  };
  std::vector<FilePtr> files;
  for (const Want& w : wants) {
    files.push_back(d.NewFileOf(*job, w.asset, w.resolution));
    ASSERT_TRUE(files.back());
    job->addFile(files.back());
  }
  // This tells the job that no more files will come. Each test that waits for the last report
  // calls it first.
  job->EndFileFetching();
  ASSERT_TRUE(d.Finished(*job));

  int64_t bytes = 0;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].asset);
    const FilePtr& f = files[i];
    EXPECT_EQ(f->GetState(), wants[i].state);
    EXPECT_EQ(f->PartCount(), wants[i].parts);
    const std::string content = d.Content(wants[i].asset, wants[i].resolution);
    // Two empty strings would compare equal below, so a failed read on both sides must not pass as
    // a match.
    EXPECT_FALSE(content.empty());
    // The comparison is made inside EXPECT_TRUE so that a mismatch does not print megabytes of
    // content.
    EXPECT_TRUE(test::ReadFile(f->Path()) == content) << "the local bytes differ from the stored ones";
    bytes += static_cast<int64_t>(content.size());
  }
  const transfer::JobProgress last = d.LastReport(*job);
  EXPECT_FALSE(last.IsCanceled);
  EXPECT_EQ(last.Statistic.Total, 4);
  EXPECT_EQ(last.Statistic.Verified, 3);
  // The clip ended with its verification skipped and counts as complete rather than verified: 3
  // verified and 1 complete make up the total of 4.
  EXPECT_EQ(last.Statistic.Complete, 1);
  EXPECT_EQ(last.Statistic.Error, 0);
  // The sum was built from the stored content at the resolution asked for, so the clip adds the
  // size of what "lowest" delivers. With everything fetched, the bytes done and the job's total
  // must both equal it.
  EXPECT_EQ(last.Bytes, bytes);
  EXPECT_EQ(last.TotalBytes, bytes);

  // Each file announced its start once, although every part reports one.
  d.Quiet();
  const std::string log = d.Log(job->ID);
  for (const FilePtr& f : files) {
    SCOPED_TRACE(f->ID());
    // The big file is the telling case: its three parts each report a start, yet the log line and
    // the consumer's report must both appear once.
    EXPECT_EQ(countOf(log, itemLine("🚀 Started", f->ID(), f->Path())), 1u) << log;
    const auto items = d.Consumer().Items();
    EXPECT_EQ(std::count_if(items.begin(), items.end(),
                            [&](const transfer::ItemProgress& p) {
                              return p.Path == f->Path() && p.State == transfer::StartedState;
                            }),
              1);
  }
  // Three files match, big, small and one. The clip has no verified line because its hash was not
  // checked.
  EXPECT_EQ(countOf(log, "✅ Completed & verified  | xxHash: "), 3u) << log;
  EXPECT_EQ(countOf(log, "🏁 ===== download is complete ====="), 1u) << log;
}

// A folder of the destination swapped for a link between planning and the
// parts: the file below it fails, nothing is written at the link's target,
// and the file beside it arrives.
TEST(DownloadJobTest, AFolderSwappedForALinkFailsItsFileAndNothingIsWrittenThrough) {
  Downloads d;
  JobPtr job = d.StartJob("job-swapped");
  ASSERT_TRUE(job);
  // Both files are planned while Sub is still a real folder. The swap has to come after this and
  // before addFile, which hands the files to the job.
  FilePtr below = d.NewFileOf(*job, "small", "original", "Sub");
  FilePtr beside = d.NewFileOf(*job, "one");
  ASSERT_TRUE(below && beside);
  test::TempDir outside;
  const std::string sub = d.Dir() + "/job-swapped/Sub";
  // The real folder moves away so that a link can take its name. Had the job followed that link,
  // job-swapped/Sub/Small.wav would have ended up as Small.wav directly in the outside folder,
  // which is where the check below looks.
  std::filesystem::rename(sub, outside / "moved");
  std::filesystem::create_directory_symlink(outside.path(), sub);

  job->addFile(below);
  job->addFile(beside);
  job->EndFileFetching();
  ASSERT_TRUE(d.Finished(*job));

  EXPECT_EQ(below->GetState(), transfer::ErrorState);
  // The message has to name the data file that was to be opened, the path component that is a link
  // and the folder below which links are refused, so that a user can find the culprit.
  EXPECT_NE(core::ErrText(below->Error()).find("open " + below->DataPath() + ": " + sub +
                                               " is a symbolic link (links are not followed below " + d.Dir() + ")"),
            std::string::npos)
      << core::ErrText(below->Error());
  EXPECT_FALSE(std::filesystem::exists(outside / "Small.wav"));
  EXPECT_EQ(beside->GetState(), transfer::VerifiedState);
  const transfer::JobProgress last = d.LastReport(*job);
  // The failure stays with its own file: one error and one verified file, in a job that still
  // completes.
  EXPECT_EQ(last.Statistic.Error, 1);
  EXPECT_EQ(last.Statistic.Verified, 1);
  d.Quiet();
  const std::string log = d.Log(job->ID);
  EXPECT_EQ(countOf(log, itemLine("❌ Failed", below->ID(), below->Path())), 1u) << log;
  EXPECT_EQ(countOf(log, "✅ Completed & verified  | xxHash: "), 1u) << log;
}

TEST(DownloadJobTest, AnExpiredAddressIsRenewedOnceForAllParts) {
  Downloads d;
  JobPtr job = d.StartJob("job-expired");
  ASSERT_TRUE(job);
  FilePtr big = d.NewFileOf(*job, "big");
  ASSERT_TRUE(big);
  // This address was issued during planning. It is kept so that the test can tell later that the
  // file switched to another one.
  const std::string issued = big->URL();

  d.Api().Sim().Control("POST", "/_sim/expire", {{"what", "urls"}});
  // The counters are cleared after planning and expiry, so the asset request made by NewFileOf
  // does not count and the numbers below belong to the download alone.
  d.Api().Sim().Control("DELETE", "/_sim/counters");
  job->addFile(big);
  job->EndFileFetching();
  ASSERT_TRUE(d.Finished(*job));

  EXPECT_EQ(big->GetState(), transfer::VerifiedState);
  EXPECT_NE(big->URL(), issued);
  // Three parts hit the expired address, but they must share a single renewal. One request per
  // part would give 3 here.
  EXPECT_EQ(d.Api().Count("rest.asset"), 1);
  // Every part was refused once, then fetched with the new address.
  EXPECT_GE(d.Api().Count("storage.get"), 6);
  // Content asks for the asset and reads the storage itself, so this comparison has to stay below
  // the counter checks.
  EXPECT_TRUE(test::ReadFile(big->Path()) == d.Content("big"));
}

TEST(DownloadJobTest, CorruptedBytesFailTheFileOnItsHash) {
  Downloads d;
  JobPtr job = d.StartJob("job-corrupt");
  ASSERT_TRUE(job);
  FilePtr small = d.NewFileOf(*job, "small");
  ASSERT_TRUE(small);
  // The test needs an expected hash, because without one there is nothing for the damaged bytes to
  // disagree with.
  ASSERT_FALSE(small->xxHash.empty());
  // Every read of the object comes with one byte flipped.
  d.Api().Fault("storage.get", {{{"corrupt_at", 1000}, {"repeat", 100}}});
  job->addFile(small);
  job->EndFileFetching();
  ASSERT_TRUE(d.Finished(*job));
  // The fault is set to repeat 100 times and would also hit the read in Content. It is removed
  // first so that the stored bytes come back intact for the comparison.
  d.Api().Sim().Control("DELETE", "/_sim/faults");

  const std::string local = test::ReadFile(small->Path());
  const std::string stored = d.Content("small");
  // The length is right and the bytes after offset 1000 match, so only the hash can reveal the
  // damage.
  ASSERT_EQ(local.size(), stored.size());
  EXPECT_NE(local[1000], stored[1000]);
  EXPECT_EQ(local.substr(1001), stored.substr(1001));

  // The damaged file is hashed here again because the error message must quote the hash found on
  // disk next to the expected one.
  auto [computed, hashErr] = fileutil::XXHash(small->Path());
  ASSERT_EQ(hashErr, nullptr);
  EXPECT_EQ(small->GetState(), transfer::ErrorState);
  EXPECT_EQ(core::ErrText(small->Error()), "⚠️ File verification failed.\n" + small->Path() +
                                               "\nThe downloaded file xxHash checksum mismatches: " + computed +
                                               " | Expected: " + small->xxHash);
  // The failed check counts once; the job does not fetch the file again.
  EXPECT_EQ(small->GetItemProgress().RetryCount, 1);
  const transfer::JobProgress last = d.LastReport(*job);
  EXPECT_EQ(last.Statistic.Error, 1);
  EXPECT_EQ(last.Statistic.Total, 1);
  const std::string log = d.Log(job->ID);
  EXPECT_EQ(countOf(log, "❌ Failed"), 1u) << log;
  EXPECT_EQ(countOf(log, "[ERROR] ⚠️ File verification failed."), 1u) << log;
}

TEST(DownloadJobTest, RefusedAssetsAreItemsOfTheJob) {
  Downloads d;
  JobPtr job = d.StartJob("job-refused");
  ASSERT_TRUE(job);
  // These assets never reach the storage, so they carry just an ID, a name and a size. The name,
  // such as "r1.mov", is what the reports later show as the path.
  auto refused = [](const std::string& id, int64_t size) {
    auto a = std::make_shared<api::Asset>();
    a->ID = id;
    a->Name = id + ".mov";
    a->Filesize = size;
    return a;
  };
  const core::Err denied = core::NewErr("Missing permissions to download");
  const core::Err exists = core::NewErr("The file already exists");
  // The null entry between r1 and r2 must be passed over without ending the loop or counting as an
  // item.
  job->AddSkippedAssets({refused("r1", 10), nullptr, refused("r2", 20)}, denied);
  job->AddSkippedAsset(*refused("r3", 30), denied);
  job->AddSkippedAssetWarn(*refused("w1", 40), exists);
  FilePtr small = d.NewFileOf(*job, "small");
  ASSERT_TRUE(small);
  job->addFile(small);
  job->EndFileFetching();
  ASSERT_TRUE(d.Finished(*job));

  const transfer::JobProgress last = d.LastReport(*job);
  // The five are r1, r2, r3, w1 and the small file. Refusals with an error count as errors, the
  // one with a warning as skipped, and the null entry not at all.
  EXPECT_EQ(last.Statistic.Total, 5);
  EXPECT_EQ(last.Statistic.Error, 3);
  EXPECT_EQ(last.Statistic.Skipped, 1);
  EXPECT_EQ(last.Statistic.Verified, 1);

  d.Quiet();
  const auto items = d.Consumer().Items();
  struct Item {
    const char* id;
    transfer::State state;
    int64_t size;
  };
  // Each refused asset must reach the consumer as an item of its own, with its size and the
  // transfer type, although no part was ever started for it.
  for (const Item& it : {Item{"r1", transfer::ErrorState, 10}, Item{"r2", transfer::ErrorState, 20},
                         Item{"r3", transfer::ErrorState, 30}, Item{"w1", transfer::SkippedState, 40}}) {
    bool seen = false;
    for (const auto& p : items) {
      if (p.Path == std::string(it.id) + ".mov" && p.State == it.state) {
        seen = true;
        EXPECT_EQ(p.Size, it.size) << it.id;
        EXPECT_EQ(p.TransferType, transfer::kDownload) << it.id;
      }
    }
    EXPECT_TRUE(seen) << it.id;
  }
  const std::string log = d.Log(job->ID);
  EXPECT_EQ(countOf(log, "❌ Failed"), 3u) << log;
  EXPECT_EQ(countOf(log, "[ERROR] Missing permissions to download"), 3u) << log;
  // The warning must follow directly below the item's line, as the joined text allows nothing in
  // between. The ID column of a refused asset is empty in the log.
  EXPECT_EQ(countOf(log, itemLine("⏭️ Skipped", "", "w1.mov") + "\n[WARN] The file already exists"), 1u) << log;
}

// ---- part reports, fed by hand ----

class ReportsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [log, err] = logs::InitWithID(kJob, dir_.path(), "job.log");
    ASSERT_EQ(err, nullptr);
    // The job is made without a manager and without an API client, so the reports it reads are the
    // ones a test passes to UpdateProgress.
    job_ = std::dynamic_pointer_cast<Job>(NewJob(core::Background(), kJob, nullptr));
    ASSERT_TRUE(job_);
    job_->SetProgressConsumer(consumer_);
  }
  void TearDown() override { logs::Close(kJob); }

  // The one id serves as file ID, name, file name on disk and asset ID, so log lines and reports
  // can be matched by it.
  FilePtr add(const std::string& id, int64_t size, bool watermarked = false) {
    auto f = std::make_shared<File>(id, kJob, id, dir_ / id, size, "https://storage.test/" + id, "", watermarked,
                                    "original");
    f->SetAssetID(id);
    job_->addFile(f);
    return f;
  }
  // The index goes only into the part's ID, as in "f@0"; the job's own lookup goes by FileID. A
  // total of 0 stands for a report that brings no file size.
  static transfer::PartProgress report(const File& f, int index, transfer::State state, int64_t total = 0) {
    transfer::PartProgress p;
    p.ID = f.ID() + "@" + std::to_string(index);
    p.FileID = f.ID();
    p.JobID = kJob;
    p.TotalFileBytes = total;
    p.State = state;
    return p;
  }
  int64_t startedReports(const File& f) {
    // Reports reach the consumer through tasks of the pool, so counting before the pool is quiet
    // could miss some.
    waitForQuiet();
    const auto items = consumer_->Items();
    return std::count_if(items.begin(), items.end(), [&](const transfer::ItemProgress& p) {
      return p.Path == f.Path() && p.State == transfer::StartedState;
    });
  }
  std::size_t startedLines(const File& f) {
    return countOf(test::ReadFile(dir_ / "job.log"), itemLine("🚀 Started", f.ID(), f.Path()));
  }

  static constexpr const char* kJob = "reports-job";
  test::TempDir dir_;
  std::shared_ptr<RecordingConsumer> consumer_ = std::make_shared<RecordingConsumer>();
  JobPtr job_;
};

TEST_F(ReportsTest, AFileAnnouncesItsStartOnce) {
  FilePtr f = add("f", 30 * 1024 * 1024);  // two parts
  job_->UpdateProgress(report(*f, 0, transfer::StartedState));
  // The second part's start finds the file already started and must stay silent in both the log
  // and the reports.
  job_->UpdateProgress(report(*f, 1, transfer::StartedState));
  // Later reports send the file as it stands before the report is read.
  job_->UpdateProgress(report(*f, 0, transfer::DownloadingState));
  job_->UpdateProgress(report(*f, 1, transfer::DownloadingState));
  EXPECT_EQ(startedReports(*f), 1);
  EXPECT_EQ(startedLines(*f), 1u);
  // The call to startedReports above has already waited for the pool, so the list is complete
  // here.
  const auto items = consumer_->Items();
  EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const transfer::ItemProgress& p) {
    return p.Path == f->Path() && p.State == transfer::DownloadingState;
  }));

  // A file tried again logs its new start but does not announce it.
  FilePtr again = add("again", 100);
  // The failure is noted before the first part report, which makes the next start a retry: one
  // line in the log, none to the consumer.
  again->OnFailure();
  job_->UpdateProgress(report(*again, 0, transfer::StartedState));
  EXPECT_EQ(startedLines(*again), 1u);
  EXPECT_EQ(startedReports(*again), 0);
}

TEST_F(ReportsTest, StartsCorrectTheJobTotal) {
  FilePtr f = add("f", 1000);
  FilePtr marked = add("marked", 500, true);
  ASSERT_EQ(job_->TotalBytes(), 1500);

  // A reported total of 0 is no size at all and must not wipe out the planned 1000.
  job_->UpdateProgress(report(*f, 0, transfer::StartedState, 0));
  EXPECT_EQ(f->Size(), 1000);
  EXPECT_EQ(job_->TotalBytes(), 1500);

  // The job's total moves by the difference: 1500 - 1000 + 1800 = 2300.
  job_->UpdateProgress(report(*f, 0, transfer::StartedState, 1800));
  EXPECT_EQ(f->Size(), 1800);
  EXPECT_EQ(job_->TotalBytes(), 2300);

  // A watermarked file keeps its planned size whatever the part reports. Otherwise the total would
  // become 2300 - 500 + 900 = 2700.
  job_->UpdateProgress(report(*marked, 0, transfer::StartedState, 900));
  EXPECT_EQ(marked->Size(), 500);
  EXPECT_EQ(job_->TotalBytes(), 2300);

  // Reports of files the job does not hold change nothing.
  transfer::PartProgress stray = report(*f, 0, transfer::StartedState, 5000);
  // The part's ID still names f, but FileID decides. If the report were taken for f, the total
  // would rise to 5500.
  stray.FileID = "unknown";
  job_->UpdateProgress(stray);
  EXPECT_EQ(job_->TotalBytes(), 2300);

  // Nor do reports after the job ended.
  job_->Abort();
  job_->UpdateProgress(report(*f, 0, transfer::StartedState, 7000));
  EXPECT_EQ(f->Size(), 1800);
}

}  // namespace
}  // namespace quenta::download
