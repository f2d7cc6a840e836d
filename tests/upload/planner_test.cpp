// The upload planner: settings checks, the folder walk (order, hidden
// entries, ".DS_Store", links, special files, entries that cannot be read),
// the batch summary, and planning runs against korvid-sim (missing and
// unreadable paths, nothing to upload, confinement, a refused permission).
#include "upload/planner.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "upload/folder_walk.h"
#include "upload_fixture.h"

namespace quenta::upload {
namespace {

using nlohmann::json;
using uploadtest::Uploads;

// An item as the tests compare it: kind, path below the walked folder's
// parent, the path of its local parent folder, the service folder it goes
// into.
struct Seen {
  // 'D' for a folder, 'F' for a file.
  char kind;
  std::string path;
  // Empty for the walked root, which has no local parent.
  std::string parent;
  // Set on the walked root alone ("target" in these tests). Items below it carry an empty string
  // and are tied to their folder by the local parent instead.
  std::string parentAssetID;
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints a Seen with this when a comparison fails; without it the message would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.kind << " " << s.path << " in '" << s.parent << "' / '" << s.parentAssetID << "'";
}

// Turns items into comparable values, since item ids differ from run to run. The parent is looked
// up among the items already passed, so a child listed before its folder gets an empty parent and
// the comparison fails: the order "folder first" is checked along with the content. base must be
// the prefix of each path, without its trailing slash; the + 1 drops the slash.
std::vector<Seen> seen(const Items& items, const std::string& base) {
  std::map<std::string, std::string> pathOf;  // item id → relative path
  std::vector<Seen> out;
  for (const UploadItemPtr& item : items) {
    const transfer::JobItemPtr j = item->AsJobItem();
    const std::string rel = j->Path().substr(base.size() + 1);
    pathOf[j->ID()] = rel;
    out.push_back({item->IsFolder() ? 'D' : 'F', rel, pathOf[item->ParentID()], item->ParentAssetID()});
  }
  return out;
}

// The steps work on one Settings object and add up, so their order is the order in which
// validate() looks at the fields. Swapping two steps, or adding a requirement in between, changes
// the error expected of each step around it.
TEST(UploadPlannerTest, SettingsNameTheFirstMissingRequirement) {
  auto client = apiclient::NewKorvidClient({});
  // A manager of the wrong kind must be refused with the same message as no manager at all.
  auto download = transfer::NewManager(1, std::string(transfer::kDownload));
  auto upload = transfer::NewManager(1, std::string(transfer::kUpload));
  Settings s;
  const std::string manager = "An upload manager is required to be set and to be configured for uploads";
  // Each step fills one more requirement.
  const std::vector<std::pair<std::function<void()>, std::string>> steps = {
      {[] {}, "`JobID` is missing"},
      {[&] { s.JobID = "j"; }, "Please set the `FolderID` of the target asset"},
      {[&] { s.FolderAssetID = "f"; }, "Please set a http `Client`"},
      {[&] { s.Client = client; }, manager},
      {[&] { s.Manager = download; }, manager},
      {[&] { s.Manager = upload; }, ""},
  };
  for (const auto& [fill, error] : steps) {
    fill();
    EXPECT_EQ(core::ErrText(s.validate()), error);
    // The path list is empty in each step, so until the last step there are two things to complain
    // about. Getting the settings error shows that it wins; once the settings are complete, the
    // empty list is what remains.
    EXPECT_EQ(core::ErrText(Paths(core::Background(), {}, s).err), error.empty() ? "No paths to upload" : error)
        << "the settings are checked first";
  }
  // The settings are complete by now and name no AllowedRoots, so the refusal comes from the path
  // itself. It happens before a job is created, unlike a path outside the AllowedRoots, which ends
  // a job that already exists.
  EXPECT_TRUE(core::ErrText(Paths(core::Background(), {"/etc/passwd"}, s).err).starts_with("path is not allowed"));
  EXPECT_EQ(upload->GetJobByID("j"), nullptr) << "a refused request creates no job";
  download->Shutdown();
  upload->Shutdown();
}

// Walks real folders below a temporary one, with no manager, job or simulator behind them.
class WalkTest : public ::testing::Test {
 protected:
  // The replacement listing captures locals of its test by reference, so it must be gone before
  // another test walks a folder.
  void TearDown() override { SetReadDirForTest(nullptr); }

  // Collects what the walk reports as unreadable in skipped_, as "relative path: error" in the
  // order reported. The list is not cleared between walks of the same test.
  core::Result<Items> walk(const std::string& root, bool hidden) {
    return getFolderContents(root, "target", "job-1", hidden,
                             [this](const std::string& path, std::optional<int64_t>, core::Err err) {
                               skipped_.push_back(path.substr(dir_.path().size() + 1) + ": " + core::ErrText(err));
                             });
  }

  test::TempDir dir_;
  std::vector<std::string> skipped_;
};

TEST_F(WalkTest, FoldersComeBeforeTheirContentsInLexicalOrderWithoutDotEntriesAndLinks) {
  // The files are not written in the order expected. Names compare byte by byte, with files and
  // folders mixed: ".cache" comes before "A001.mov", then "B", then "z.txt", and inside B the
  // folder "C" comes before "b.wav" because capitals sort before small letters.
  dir_.WriteFile("Shoot/z.txt", "z");
  dir_.WriteFile("Shoot/A001.mov", "a");
  // Left out even when hidden entries are wanted, while ".cache" is then walked like other
  // folders.
  dir_.WriteFile("Shoot/.DS_Store", "finder");
  dir_.WriteFile("Shoot/.cache/thumb.jpg", "t");
  dir_.WriteFile("Shoot/B/b.wav", "b");
  dir_.WriteFile("Shoot/B/.DS_Store", "finder");
  // An empty folder still yields an item, so it is created in the service too.
  dir_.MakeDir("Shoot/B/C");
  // Both links lead to things inside the walked folder, so following them would list A001.mov and
  // B twice. They are dropped silently and do not appear in skipped_ either.
  dir_.Symlink("Shoot/link.mov", dir_ / "Shoot/A001.mov");
  dir_.Symlink("Shoot/linkdir", dir_ / "Shoot/B");
  struct Case {
    bool hidden;
    std::vector<Seen> items;
  };
  const std::vector<Case> cases = {
      {false,
       {{'D', "Shoot", "", "target"},
        {'F', "Shoot/A001.mov", "Shoot", ""},
        {'D', "Shoot/B", "Shoot", ""},
        {'D', "Shoot/B/C", "Shoot/B", ""},
        {'F', "Shoot/B/b.wav", "Shoot/B", ""},
        {'F', "Shoot/z.txt", "Shoot", ""}}},
      {true,
       {{'D', "Shoot", "", "target"},
        {'D', "Shoot/.cache", "Shoot", ""},
        {'F', "Shoot/.cache/thumb.jpg", "Shoot/.cache", ""},
        {'F', "Shoot/A001.mov", "Shoot", ""},
        {'D', "Shoot/B", "Shoot", ""},
        {'D', "Shoot/B/C", "Shoot/B", ""},
        {'F', "Shoot/B/b.wav", "Shoot/B", ""},
        {'F', "Shoot/z.txt", "Shoot", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden ? "with hidden entries" : "without hidden entries");
    // The root is given with a trailing slash, yet its item must have the path "Shoot" without
    // one.
    auto [items, err] = walk(dir_ / "Shoot/", c.hidden);
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(seen(items, dir_.path()), c.items);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(skipped_.empty()) << skipped_.front();
    // Folders do not count as files: 3 of the 6 items without hidden entries, 4 of the 8 with
    // them.
    const auto files = std::count_if(items.begin(), items.end(), [](const auto& i) { return !i->IsFolder(); });
    EXPECT_EQ(getFileCountAndTotalBytes(items).count, files);
  }
}

TEST_F(WalkTest, AHiddenRootYieldsNothingAndARootThatIsNoFolderFails) {
  dir_.WriteFile(".archive/a.mov", "a");
  // A hidden root is no error for the walk, just an empty list; a planning run turns that into
  // "Nothing to upload". With hidden entries wanted, the same root gives two items, the folder and
  // its file.
  auto [items, err] = walk(dir_ / ".archive", false);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(items.empty());
  EXPECT_EQ(walk(dir_ / ".archive", true).value.size(), 2u);

  // A root that cannot be walked fails the whole call, whereas a bad entry below the root is
  // reported through the callback and the walk goes on.
  const std::string file = dir_.WriteFile("plain.mov", "x");
  EXPECT_EQ(core::ErrText(walk(file, false).err), "not a directory: " + file);
  EXPECT_TRUE(core::ErrText(walk(dir_ / "missing", false).err).starts_with("stat " + (dir_ / "missing") + ": "));
}

TEST_F(WalkTest, EntriesThatCannotBeReadBecomeFailedItemsAndTheWalkGoesOn) {
  dir_.WriteFile("Shoot/a.mov", "a");
  dir_.WriteFile("Shoot/locked/hidden-from-us.mov", "h");
  dir_.WriteFile("Shoot/z.mov", "z");
  // A pipe is neither a folder nor a regular file, and opening one for reading blocks until a
  // writer comes, so it has to be recognised by its type.
  ASSERT_EQ(::mkfifo((dir_ / "Shoot/pipe").c_str(), 0600), 0);
  const std::string locked = dir_ / "Shoot/locked";
  const std::string root = dir_ / "Shoot";
  // The listing of "locked" fails; the root's lists a name that is gone.
  SetReadDirForTest([&](const std::string& dir) -> core::Result<std::vector<std::string>> {
    // The error is made up here because taking away permissions would not stop a test that runs as
    // root.
    if (dir == locked) return core::SysError("open", dir, EACCES);
    // Deliberately unsorted: both the items and the skipped entries are expected in sorted order,
    // so the walk must sort what the listing returns.
    if (dir == root) return std::vector<std::string>{"z.mov", "pipe", "locked", "gone.mov", "a.mov"};
    return core::NewErr("unexpected listing of " + dir);
  });
  auto [items, err] = walk(root, false);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(seen(items, dir_.path()), (std::vector<Seen>{{'D', "Shoot", "", "target"},
                                                          {'F', "Shoot/a.mov", "Shoot", ""},
                                                          {'D', "Shoot/locked", "Shoot", ""},
                                                          {'F', "Shoot/z.mov", "Shoot", ""}}))
      << "a folder that cannot be listed is still created";
  // The missing file and the pipe leave only a report here. The locked folder leaves a report and
  // an item, so it appears in both lists.
  EXPECT_EQ(skipped_, (std::vector<std::string>{
                          "Shoot/gone.mov: Failed to read: \"" + root + "/gone.mov\"\nlstat " + root +
                              "/gone.mov: No such file or directory",
                          "Shoot/locked: open " + locked + ": Permission denied",
                          "Shoot/pipe: Skipping upload. Not a regular file: \"" + root + "/pipe\"",
                      }));
}

// A walked file is read below the walked folder and must be the file the
// walk found: swapped for a link (the file or a folder above it), it is not
// read at all.
TEST_F(WalkTest, WalkedFilesAreReadOnlyWhileTheyAreTheFilesFound) {
  dir_.WriteFile("Shoot/a.mov", "planned a");
  dir_.WriteFile("Shoot/Sub/b.mov", "planned b");
  // Left untouched, to show that the refusals below come from the swaps.
  const std::string kept = dir_.WriteFile("Shoot/c.mov", "planned c");
  dir_.WriteFile("outside/a.mov", "outside a");
  dir_.WriteFile("outside/b.mov", "outside b");
  auto [items, err] = walk(dir_ / "Shoot", false);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);

  std::filesystem::remove(dir_ / "Shoot/a.mov");
  std::filesystem::create_symlink(dir_ / "outside/a.mov", dir_ / "Shoot/a.mov");
  // The file itself is not a link here, the folder above it is. outside/b.mov exists, so a plain
  // open of the old path would succeed and read the wrong content; the error names the folder, not
  // the file.
  std::filesystem::rename(dir_ / "Shoot/Sub", dir_ / "Sub.moved");
  std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "Shoot/Sub");
  const std::string refused = " is a symbolic link (links are not followed below " + (dir_ / "Shoot") + ")";
  const std::map<std::string, std::string> want = {
      {dir_ / "Shoot/a.mov", "open " + (dir_ / "Shoot/a.mov") + ": " + (dir_ / "Shoot/a.mov") + refused},
      {dir_ / "Shoot/Sub/b.mov", "open " + (dir_ / "Shoot/Sub/b.mov") + ": " + (dir_ / "Shoot/Sub") + refused},
      {kept, ""},
  };
  std::map<std::string, std::string> got;
  for (const UploadItemPtr& item : items) {
    auto file = std::dynamic_pointer_cast<File>(item);
    if (!file) continue;
    // No job is there to hand the file its context, so the test sets one before the checksum opens
    // and reads the file.
    file->SetContext(core::Background());
    got[file->Path()] = core::ErrText(file->calculateChecksum());
  }
  EXPECT_EQ(got, want);
}

TEST(UploadPlannerTest, TheBatchSummaryCountsTopLevelItemsAndNamesALoneOne) {
  // Items made by hand; their local paths need not exist, since the summary looks only at names,
  // parents and sizes. An empty parent makes an item top level.
  auto file = [](const std::string& name, const std::string& parent) {
    FilePtr f = std::make_shared<File>(name, "job", name, "/l/" + name, 10, "text/plain");
    f->SetParentID(parent);
    return f;
  };
  auto folder = [](const std::string& name, const std::string& parent) {
    FolderPtr f = NewFolder(name, "/l/" + name, "job");
    f->SetParentID(parent);
    return f;
  };
  FolderPtr day = folder("Day1", "");
  FolderPtr sub = folder("Cam A", day->ID());
  struct Case {
    std::string name;
    Items items;
    transfer::TransferBatchMetadata want;
  };
  // The wanted values are name, top-level files, top-level folders and files at any depth. In the
  // second case only Day1 has no parent, so it gives the name and counts as one folder, while its
  // two files and the one in "Cam A" make three. With more than one top-level item the name stays
  // empty.
  const std::vector<Case> cases = {
      {"two files", {file("a.mov", ""), file("b.mov", "")}, {"", 2, 0, 2}},
      {"one folder of three files",
       {day, file("a.mov", day->ID()), file("b.mov", day->ID()), sub, file("c.mov", sub->ID())},
       {"Day1", 0, 1, 3}},
      {"one file", {file("a.mov", "")}, {"a.mov", 1, 0, 1}},
      {"a file and a folder", {file("a.mov", ""), day}, {"", 1, 1, 1}},
      {"two folders", {day, folder("Day2", "")}, {"", 0, 2, 0}},
  };
  for (const Case& c : cases) {
    const transfer::TransferBatchMetadata m = generateTransferBatchMetadata(c.items);
    EXPECT_EQ(m.Name, c.want.Name) << c.name;
    EXPECT_EQ(m.TopLevelFileCount, c.want.TopLevelFileCount) << c.name;
    EXPECT_EQ(m.TopLevelFolderCount, c.want.TopLevelFolderCount) << c.name;
    EXPECT_EQ(m.TotalFilesCount, c.want.TotalFilesCount) << c.name;
    // Each file is 10 bytes and folders add nothing, so three files make 30.
    EXPECT_EQ(getFileCountAndTotalBytes(c.items).totalBytes, 10 * c.want.TotalFilesCount) << c.name;
  }
}

// Planning runs: the job exists, its items are the request's, its last
// report says how they ended.
class PlanningRun : public ::testing::Test {
 protected:
  // Called by each test rather than by SetUp, because the account has to be complete before the
  // simulator starts with it.
  void start(json accountExtra = json::object()) {
    up_ = std::make_unique<Uploads>(uploadtest::Fixture(2, json::array(), std::move(accountExtra)),
                                    std::vector<std::string>{"--hash-delay-ms", "0"});
  }
  std::unique_ptr<Uploads> up_;
};

TEST_F(PlanningRun, PathsThatCannotBeReadBecomeFailedItemsBesideTheFiles) {
  start();
  const std::string file = up_->Write("in/clip.mov", uploadtest::Bytes(3000, 1));
  const std::string missing = up_->Dir() / "in/missing.mov";
  const std::string notDir = file + "/child.mov";  // through a file: not "missing"
  Settings s = up_->Request("job-paths");
  JobPtr job = up_->Plan({missing, notDir, file}, s);
  ASSERT_NE(job, nullptr);
  // Reports arrive while the job runs, so the last report, the item states and the log are read
  // only after this wait.
  ASSERT_TRUE(up_->Finished(s.JobID));
  const transfer::JobProgress last = up_->LastReport(s.JobID);
  // Paths that cannot be read still count in the total: 2 failed and 1 verified make 3.
  EXPECT_EQ(last.Statistic.Total, 3);
  EXPECT_EQ(last.Statistic.Error, 2);
  EXPECT_EQ(last.Statistic.Verified, 1);
  EXPECT_EQ(up_->LastItem(missing).State, transfer::ErrorState);
  EXPECT_EQ(up_->LastItem(file).State, transfer::VerifiedState);
  const std::string log = up_->Log(s.JobID);
  EXPECT_NE(log.find("Skipping upload because the path does not exist: \"" + missing + "\"\nstat " + missing +
                     ": No such file or directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Skipping upload. Failed to read the path: \"" + notDir + "\"\nstat " + notDir +
                     ": Not a directory"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Account version: 2"), std::string::npos) << log;
}

// A file given by itself is read where its path led when it was planned:
// given as a link, the file it leads to is sent; swapped for a link after
// planning, it fails and nothing of the link's target is sent. No asset is
// created (so no part runs) until the swap is done.
TEST_F(PlanningRun, AFileGivenByItselfIsTheFileFoundWhenPlanned) {
  start();
  const std::string real = up_->Write("in/real.mov", uploadtest::Bytes(3000, 1));
  const std::string viaLink = up_->Dir() / "in/via-link.mov";
  std::filesystem::create_symlink(real, viaLink);
  const std::string swapped = up_->Write("in/swapped.mov", uploadtest::Bytes(3000, 2));
  const std::string secret = up_->Write("outside/secret.mov", uploadtest::Bytes(3000, 3));
  // The repeat count is far above what the retries can use up, so creation keeps failing until the
  // faults are deleted below.
  up_->Api().Fault("rest.create_child", {{{"status", 500}, {"repeat", 100000}}});
  Settings s = up_->Request("job-given");
  JobPtr job = up_->Plan({viaLink, swapped}, s);
  ASSERT_NE(job, nullptr);
  // The swap has to come after Plan has returned. Done earlier, the link would simply be resolved
  // while planning and its target sent, as happens for viaLink.
  std::filesystem::remove(swapped);
  std::filesystem::create_symlink(secret, swapped);
  up_->Api().Sim().Control("DELETE", "/_sim/faults");

  ASSERT_TRUE(up_->Finished(s.JobID));
  EXPECT_EQ(up_->LastItem(viaLink).State, transfer::VerifiedState);
  EXPECT_EQ(up_->LastItem(swapped).State, transfer::ErrorState);
  // A file of 3000 bytes goes up in one part, so a second put would mean that the swapped file's
  // target was sent as well.
  EXPECT_EQ(up_->Api().Count("storage.put"), 1) << "only the file given as a link was sent";
  const std::string log = up_->Log(s.JobID);
  EXPECT_NE(log.find("open " + swapped + ": " + swapped + " is a symbolic link"), std::string::npos) << log;
}

TEST_F(PlanningRun, RequestsThatFailAfterTheJobExistsEndItWithTheError) {
  // The limit lies below the 6000 bytes of big.mov, so only the last case can exceed it.
  start({{"subscription", {{"total_storage_limit", 5000}}}});
  up_->Write(".archive/a.mov", "a");
  up_->Write("big.mov", uploadtest::Bytes(6000, 2));
  up_->Write("elsewhere/x.mov", "x");
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::function<void(Settings&)> adjust;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"only a hidden folder", {up_->Dir() / ".archive"}, [](Settings& s) { s.IncludeHiddenFiles = false; },
       "Nothing to upload"},
      {"a file outside the allowed roots", {up_->Dir() / "elsewhere/x.mov"},
       [&](Settings& s) { s.AllowedRoots = {up_->Dir() / "in"}; },
       "path is outside allowed directories: " + (up_->Dir() / "elsewhere/x.mov")},
      {"more than the account may store", {up_->Dir() / "big.mov"}, [](Settings&) {},
       "The total size of the upload exceeds the account's total storage limit\nTotal files: 1 | total bytes: 6000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the list gives each case its own job id (job-0, job-1, job-2) and so its own
    // log file, as they share one manager. This works only while c is a reference into cases, not
    // a copy.
    Settings s = up_->Request("job-" + std::to_string(&c - cases.data()));
    c.adjust(s);
    // Called directly because the fixture's Plan fails the test on an error.
    auto [logPath, err] = Paths(core::Background(), c.paths, s);
    EXPECT_EQ(core::ErrText(err), c.error);
    EXPECT_EQ(logPath, s.LogFolderPath + "/" + s.LogFileName) << "the log is named beside the error";
    ASSERT_TRUE(up_->Finished(s.JobID)) << "the job ends instead of waiting for ever";
    EXPECT_NE(up_->Log(s.JobID).find(c.error), std::string::npos) << up_->Log(s.JobID);
  }
  // The count covers all three cases, since they run against the same simulator.
  EXPECT_EQ(up_->Api().Count("rest.create_child"), 0) << "nothing was created in the service";
}

}  // namespace
}  // namespace quenta::upload
