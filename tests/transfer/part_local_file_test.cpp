// The local file of a part, reached below the part's root: a download part
// writes below the destination and refuses a folder swapped for a link; an
// upload part sends the file planned or fails before a byte leaves. Against
// korvid-sim's storage.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fileutil/root.h"
#include "part_transfer_support.h"
#include "sim_storage.h"
#include "support/temp_dir.h"
#include "transfer/part_transfer.h"

namespace quenta::test {
namespace {

namespace fs = std::filesystem;
using transfer::BandwidthPool;
using transfer::CircuitBreaker;
using transfer::PartProgress;

// Runs real download and upload parts against a simulated storage while the local tree is changed
// under them. Each test takes a root first, gives it to every part together with an entry relative
// to it, and runs the part through RunPart. The outcome is read from the last report, from the
// files on disk and, for uploads, from the storage's put count. The simulator is shared by the
// suite; the temp folder, breaker and pool are new for each test.
constexpr int64_t kClipSize = 100'000;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PartLocalFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { storage_ = new SimStorage({{"clip", kClipSize}}, {"--hash-delay-ms", "0"}); }
  static void TearDownTestSuite() { delete storage_; }
  // A sibling of the roots inside the same temp folder, so a link to it leads out of the root.
  void SetUp() override { outside_ = dir_.MakeDir("outside"); }

  std::vector<PartProgress> run(const transfer::PartTransferFunc& transfer, const transfer::FilePartPtr& part) {
    return RunPart(transfer, part, breaker_, pool_);
  }

  static SimStorage* storage_;
  TempDir dir_;
  std::string outside_;
  // The runs of one test share this breaker. A local file failure counted against the storage
  // would still hold it open when the next case runs.
  CircuitBreaker breaker_{TripAtFirstFailure()};
  BandwidthPool pool_;
};

SimStorage* PartLocalFileTest::storage_ = nullptr;

TEST_F(PartLocalFileTest, ADownloadPartWritesBelowItsRootAndRefusesAFolderSwappedForALink) {
  const std::string dest = dir_.MakeDir("dest/Sub");
  auto [root, rootErr] = fileutil::Root::Hold(dir_ / "dest");
  ASSERT_EQ(rootErr, nullptr) << core::ErrText(rootErr);
  const auto download = transfer::DownloadFilePartWith(storage_->Sim().Client());
  // Path is the full name, which the error texts quote; Entry is the same file relative to the
  // root. Both must name one file.
  auto partBelow = [&] {
    auto part = MakePart(storage_->OriginalURL("clip"), {0, kClipSize}, dir_ / "dest/Sub/clip.bin");
    part->Root = root;
    part->Entry = "Sub/clip.bin";
    return part;
  };

  auto reports = run(download, partBelow());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().State, transfer::CompleteState) << core::ErrText(reports.back().Error);
  EXPECT_TRUE(ReadFile(dir_ / "dest/Sub/clip.bin") == storage_->Content("clip"));

  // Renaming frees the name for the link. The link's target exists and is writable, so a download
  // that followed it would succeed and leave clip.bin outside.
  fs::rename(dir_ / "dest/Sub", dir_ / "Sub.moved");
  fs::create_directory_symlink(outside_, dir_ / "dest/Sub");
  reports = run(download, partBelow());
  ExpectFailure(reports, transfer::kCodeFile, "Failed creating file.", true, kClipSize);
  // The text names the file asked for, then the component that is the link, then the root.
  EXPECT_EQ(InnerText(reports), "open " + (dir_ / "dest/Sub/clip.bin") + ": " + (dir_ / "dest/Sub") +
                                    " is a symbolic link (links are not followed below " + (dir_ / "dest") + ")");
  EXPECT_TRUE(namesIn(outside_).empty()) << "written through the link";
}

// Each case changes the planned file (then puts it back) before its part
// runs. The planned bytes go out only while the file is the one planned.
TEST_F(PartLocalFileTest, AnUploadPartSendsThePlannedFileOrNothing) {
  const std::string planned = PatternBytes(1000, 3);
  const std::string path = dir_ / "src/Sub/take.mov";
  writeBytes(path, planned);
  // Same length as the planned file but other bytes, so size alone cannot tell the two apart.
  writeBytes(outside_ + "/secret.mov", PatternBytes(1000, 4));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const fileutil::FileID id = fileutil::IdentityOf(st);
  auto [root, rootErr] = fileutil::Root::Remember(dir_ / "src");
  ASSERT_EQ(rootErr, nullptr) << core::ErrText(rootErr);
  const auto upload = transfer::UploadFilePartWith(storage_->Sim().Client());
  const std::string keep = dir_ / "keep";
  // The second name keeps the planned inode alive while the cases remove the first, so each case
  // can restore the very same file. A copy would be a new file with another identity.
  fs::create_hard_link(path, keep);
  const std::string linked = " is a symbolic link (links are not followed below " + (dir_ / "src") + ")";

  struct Case {
    const char* what;
    std::function<void()> change;
    std::string inner;  // "": sent
  };
  const Case cases[] = {
      {"unchanged", [] {}, ""},
      {"replaced by a link to an outside file",
       [&] {
         fs::remove(path);
         fs::create_symlink(outside_ + "/secret.mov", path);
       },
       "open " + path + ": " + path + linked},
      {"replaced by a hard link to an outside file",
       [&] {
         // A hard link is a regular file, so refusing symbolic links does not catch it; only the
         // comparison with the planned identity does, hence the different text.
         fs::remove(path);
         fs::create_hard_link(outside_ + "/secret.mov", path);
       },
       path + " is no longer the file planned (it was replaced)"},
      {"its folder replaced by a link to an outside folder",
       [&] {
         fs::rename(dir_ / "src/Sub", dir_ / "Sub.moved");
         fs::create_directory_symlink(outside_, dir_ / "src/Sub");
         // Puts a file of the expected name behind the link. Without it, an upload that followed
         // the link would fail on a missing file and not show the mistake.
         fs::copy_file(outside_ + "/secret.mov", outside_ + "/take.mov");
       },
       "open " + path + ": " + (dir_ / "src/Sub") + linked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto made = storage_->CreateUpload("take.mov", 1000);
    ASSERT_EQ(made.urls.size(), 1u);
    auto part = MakePart(made.urls[0], {0, 1000}, path);
    part->MimeType = "video/quicktime";
    part->Root = root;
    part->Entry = "Sub/take.mov";
    part->Planned = id;
    // The count runs on across cases and tests, so only the difference from here tells what this
    // part sent.
    const int64_t putsBefore = storage_->Sim().Count("storage.put");
    auto reports = run(upload, part);
    if (c.inner.empty()) {
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back().State, transfer::CompleteState) << core::ErrText(reports.back().Error);
      EXPECT_EQ(storage_->Sim().Count("storage.put"), putsBefore + 1);
    } else {
      ExpectFailure(reports, transfer::kCodeFile, "Failed opening file.", true, 1000);
      EXPECT_EQ(InnerText(reports), c.inner);
      EXPECT_EQ(storage_->Sim().Count("storage.put"), putsBefore) << "a request left";
    }
    // The reset works after every case: removing a name that does not exist is no error here, and
    // Sub.moved exists only after the folder case.
    fs::remove_all(dir_ / "src/Sub");  // a link goes, not what it points to
    fs::remove_all(dir_ / "Sub.moved");
    fs::remove(outside_ + "/take.mov");
    fs::create_directory(dir_ / "src/Sub");
    fs::create_hard_link(keep, path);
  }
  EXPECT_EQ(ReadFile(outside_ + "/secret.mov"), PatternBytes(1000, 4));
}

}  // namespace
}  // namespace quenta::test
