// The download planner: settings checks, name groups and their order, the
// disk check, and planning runs against korvid-sim (identifiers that do and
// do not resolve, review links without an id, same names on one folder page,
// a project's root folder, exclusions).
#include "download/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../api/api_fixture.h"
#include "../api/api_sim.h"
#include "download/job.h"
#include "logs/file_logger.h"
#include "transfer/containers/text_util.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "transfer/manager.h"

namespace quenta::download {
namespace {

namespace fs = std::filesystem;
using api::apitest::ApiSim;
using api::apitest::File;
using api::apitest::OneAccount;
using nlohmann::json;

// Goes through the same JSON conversion as a service reply, so a test names just the fields it
// needs. Malformed text throws and fails the test that passed it.
api::AssetPtr asset(const std::string& text) { return std::make_shared<api::Asset>(json::parse(text).get<api::Asset>()); }

TEST(PlannerTest, SettingsNameTheFirstMissingRequirement) {
  ApiSim api(OneAccount(2, json::array()));  // outlives the managers and their tasks
  auto download = transfer::NewManager(1, std::string(transfer::kDownload));
  auto upload = transfer::NewManager(1, std::string(transfer::kUpload));
  // Each step fills one more requirement.
  Settings s;
  // Expected twice below: for no manager at all, and for a manager made for uploads.
  const std::string manager = "A DownloadManager is required to be set and to be configured for downloads";
  // The steps change one shared `s` and build on each other, so their order is the order in which
  // `validate` must check. Each row pairs a fill with the complaint about the next gap; the first
  // fills nothing, and the last leaves no error.
  const std::vector<std::pair<std::function<void()>, std::string>> steps = {
      {[] {}, "`JobID` is missing"},
      {[&] { s.JobID = "j"; }, "Please set a `TargetFolderPath`"},
      {[&] { s.TargetFolderPath = "/tmp"; }, "Please set a `Client`"},
      {[&] { s.Client = api.Client(); }, manager},
      {[&] { s.Manager = upload; }, manager},
      {[&] { s.Manager = download; }, ""},
  };
  for (const auto& [fill, error] : steps) {
    fill();
    EXPECT_EQ(core::ErrText(s.validate()), error);
  }
}

TEST(PlannerTest, NameGroupsOrderFilesByUploadTime) {
  const auto late = asset(R"({"id":"late","name":"a.mov","type":"file","upload_completed_at":"2026-02-01T00:00:00Z"})");
  const auto early = asset(R"({"id":"early","name":"a.mov","type":"file","upload_completed_at":"2026-01-01T00:00:00Z"})");
  const auto unknown = asset(R"({"id":"unknown","name":"a.mov","type":"file"})");
  // The stack has its own name and id, both different from its cover's, so the group checks below
  // can tell which of the two was used.
  const auto stack = asset(R"({"id":"s","name":"Cut","type":"version_stack","cover_asset":{"id":"v2","name":"b.mov","type":"file"}})");
  // f2 has the earlier time but is passed after f1. Sorting folders by time would give f2, f1, so
  // the expected f1, f2 proves that they are left alone.
  const auto folderB = asset(R"({"id":"f2","name":"F","type":"folder","upload_completed_at":"2026-01-01T00:00:00Z"})");
  const auto folderA = asset(R"({"id":"f1","name":"F","type":"folder","upload_completed_at":"2027-01-01T00:00:00Z"})");

  // Reduces a group to its ids in order, so a failed comparison prints readable names instead of
  // pointers.
  auto ids = [](const std::vector<api::AssetPtr>& group) {
    std::vector<std::string> out;
    for (const auto& a : group) out.push_back(a->ID);
    return out;
  };
  // The three a.mov files go in as late, early, unknown, the exact reverse of the expected result,
  // so an unsorted group can't pass by luck.
  const NameGroups sorted = sortAssets({late, early, unknown, stack, folderA, folderB}, "keep-both");
  // A missing upload time counts as the earliest; a stack joins under its
  // cover's name; folders keep their order.
  EXPECT_EQ(ids(sorted.at("a.mov")), (std::vector<std::string>{"unknown", "early", "late"}));
  // The group holds the cover v2 itself, not the stack s.
  EXPECT_EQ(ids(sorted.at("b.mov")), (std::vector<std::string>{"v2"}));
  EXPECT_EQ(ids(sorted.at("F")), (std::vector<std::string>{"f1", "f2"}));
  // Without a known conflict setting the groups keep the order given.
  EXPECT_EQ(ids(sortAssets({late, early}, "").at("a.mov")), (std::vector<std::string>{"late", "early"}));
}

TEST(PlannerTest, TheDiskCheckComparesFreeSpaceWithTheDownload) {
  struct Case {
    // Either the volume's total and used bytes or the error of asking for them.
    core::Result<VolumeUsage> usage;
    int64_t bytes;
    std::string error;
  };
  // With 10000 total and 4000 used, 6000 bytes are free: a download of exactly 6000 fits, and one
  // byte more is refused, although both sizes then print as 6.0 KB. Used space above the total
  // (12000 of 10000) counts as 0 B free, not as a negative amount.
  const std::vector<Case> cases = {
      {VolumeUsage{10000, 4000}, 6000, ""},
      {VolumeUsage{10000, 4000}, 6001,
       "Not enough space available on the hard drive. Free disk space: 6.0 KB. Download size: 6.0 KB"},
      {VolumeUsage{10000, 12000}, 1, "Not enough space available on the hard drive. Free disk space: 0 B. Download size: 1 B"},
      {core::NewErr("no volume"), int64_t{1} << 60, ""},  // a volume that cannot be asked passes
  };
  for (const Case& c : cases) {
    // The hook refers to `c`, which lives for one pass. The next pass replaces it, and the reset
    // after the loop drops the last one.
    SetVolumeUsageForTest([&](const std::string&) { return c.usage; });
    EXPECT_EQ(core::ErrText(hasEnoughSpaceToDownload(c.bytes, "/")), c.error) << c.bytes;
  }
  // The operating system's answer: no volume here holds 4 EiB, and the
  // refusal names the size asked for.
  SetVolumeUsageForTest(nullptr);
  const std::string refusal = core::ErrText(hasEnoughSpaceToDownload(int64_t{1} << 62, "/"));
  // The free space differs between machines, so just the text around that figure is compared.
  EXPECT_THAT(refusal, testing::StartsWith("Not enough space available on the hard drive. Free disk space: "));
  EXPECT_THAT(refusal, testing::EndsWith(". Download size: " + transfer::Bytes(int64_t{1} << 62)));
}

// A planning run's surroundings: the service, a download manager, a
// destination and the job's log.
class PlanningRun : public ::testing::Test {
 protected:
  // Each test calls this first with its own service data, because `dest`, `log` and the planner
  // calls all depend on the settings filled here. The process id in the job's name keeps test
  // processes running side by side apart; tests within one process share the name.
  void start(json fixture, const std::string& conflict = "keep-both") {
    api_ = std::make_unique<ApiSim>(std::move(fixture));
    manager_ = transfer::NewManager(2, std::string(transfer::kDownload));
    manager_->SetFileConflictResolution(conflict);
    settings_.JobID = "job-" + std::to_string(::getpid());
    settings_.TargetFolderPath = dir_ / "dest";
    settings_.Client = api_->Client();
    settings_.Manager = manager_;
    settings_.LogFileName = "job.log";
    fs::create_directories(settings_.TargetFolderPath);
  }
  void TearDown() override {
    // The manager is null if a test ended before `start`. The job is cancelled before its log is
    // closed, and the log must be closed because the next test in this process reuses the same job
    // id with another folder.
    if (manager_) manager_->CancelJob(settings_.JobID);
    logs::Close(settings_.JobID);
  }
  std::string log() const { return test::ReadFile(dest("job.log")); }
  std::string dest(const std::string& rel) const { return (fs::path(settings_.TargetFolderPath) / rel).string(); }

  // Members are destroyed in reverse order: the settings and the manager let go before the service
  // they talk to, and the temporary folder goes last.
  test::TempDir dir_;
  std::unique_ptr<ApiSim> api_;
  transfer::ManagerPtr manager_;
  Settings settings_;
};

TEST_F(PlanningRun, IdentifiersThatDoNotResolveAreLoggedAndTheRestPlanned) {
  start(OneAccount(2, {File("a", "a.mov", 100)}));
  // The good id sits between two bad ones, so neither a failure before it nor one after it may end
  // the run or discard its result.
  const Plan plan = AssetsByID({"nope-1", "a", "nope-2"}, settings_);
  ASSERT_EQ(plan.Err, nullptr) << core::ErrText(plan.Err);
  EXPECT_EQ(plan.Paths, (std::vector<std::string>{dest("a.mov")}));
  EXPECT_EQ(plan.LogFilePath, dest("job.log"));
  const std::string text = log();
  EXPECT_NE(text.find("[404] /v2/assets/nope-1"), std::string::npos) << text;
  EXPECT_NE(text.find("[404] /v2/assets/nope-2"), std::string::npos) << text;
  EXPECT_NE(text.find("Account version: 0"), std::string::npos) << text;
}

TEST_F(PlanningRun, NoIdentifierResolvingFailsWithTheLastFailureWrapped) {
  start(OneAccount(2, json::array()));
  const Plan plan = AssetsByID({"x", "y", "z"}, settings_);
  const std::string text = core::ErrText(plan.Err);
  // The count covers all the ids requested, and the quoted failure is that of z, the last one
  // tried, not of x.
  EXPECT_TRUE(text.starts_with("failed to resolve any of 3 requested asset(s): [404] /v2/assets/z")) << text;
  ASSERT_NE(plan.Err->Unwrap(), nullptr) << "the last failure stays reachable";
  EXPECT_TRUE(core::ErrText(plan.Err->Unwrap()).starts_with("[404] /v2/assets/z"));
  EXPECT_TRUE(plan.Paths.empty());
}

TEST_F(PlanningRun, AReviewLinkDownloadNeedsItsIdentifier) {
  start(OneAccount(2, json::array()));
  // `start` has filled the general requirements, so the missing link is what gets refused.
  EXPECT_EQ(core::ErrText(ReviewLinkAll(settings_).Err), "Download aborted. No review link provided");
}

TEST_F(PlanningRun, SameNamesOnAFolderPageKeepTheNewestUnderOverwrite) {
  json older = File("old", "a.mov", 100);
  older["upload_completed_at"] = "2026-01-01T00:00:00Z";
  json newer = File("new", "a.mov", 200);
  newer["upload_completed_at"] = "2026-03-01T00:00:00Z";
  json other = File("x", "x.mov", 50);
  // The newer file comes first on the page, so letting later entries replace earlier ones would
  // pick the wrong file.
  start(OneAccount(2, {json{{"id", "f"}, {"name", "F"}, {"children", {newer, older, other}}}}), "overwrite");
  settings_.ExcludeAssetIds = {"x"};
  const Plan plan = AssetsByID({"f"}, settings_);
  ASSERT_EQ(plan.Err, nullptr) << core::ErrText(plan.Err);
  // Paths lists the requested folder, not the files planned inside it.
  EXPECT_EQ(plan.Paths, (std::vector<std::string>{dest("F")}));
  // The cast gives null both when no job is registered under this id and when it is of another
  // type.
  auto job = std::dynamic_pointer_cast<Job>(manager_->GetJobByID(settings_.JobID));
  ASSERT_NE(job, nullptr);
  // The sizes 200, 100 and 50 give every mix its own sum: keeping both a.mov files would make 300,
  // and ignoring the exclusion 250.
  EXPECT_EQ(job->TotalBytes(), 200) << "only the newer a.mov is planned; x.mov is excluded";
  EXPECT_NE(log().find("⚠️ Files require unique names. Downloading most recent version of 'a.mov'. Set conflict "
                       "settings to ‘Keep Both’ to change behavior."),
            std::string::npos)
      << log();
}

TEST_F(PlanningRun, AProjectsRootFolderTakesTheProjectsName) {
  start(OneAccount(2, {File("a", "a.mov", 10)}));
  const Plan plan = AssetsByID({"root"}, settings_);
  ASSERT_EQ(plan.Err, nullptr) << core::ErrText(plan.Err);
  EXPECT_EQ(plan.Paths, (std::vector<std::string>{dest("Harbor")}));
  // Checked without waiting, so the folder and the file in it must be on disk by the time the
  // planning call returns.
  EXPECT_TRUE(fs::is_directory(dest("Harbor")));
  EXPECT_TRUE(fs::exists(dest("Harbor/a.mov")));
}

}  // namespace
}  // namespace quenta::download
