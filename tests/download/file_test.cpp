// Download files: part plans, the choice of address and resolution, the
// reading of part reports, the check of a finished file, and what storage
// and the service add (the size probe, one address renewal for all parts).
#include "download/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/api_fixture.h"
#include "../api/api_sim.h"
#include "api/facade.h"
#include "core/context.h"
#include "fileutil/file_info.h"
#include "fileutil/root.h"
#include "logs/file_logger.h"
#include "support/temp_dir.h"

namespace quenta::download {
namespace {

using api::apitest::ApiSim;
using transfer::PartProgress;
using transfer::State;

// Follows a download from the choice of its address to the check of the finished bytes.
// getDownloadURL and NewFile turn an asset into a File, initParts cuts it into ranged parts,
// handleProgress folds the parts' reports back into the file's size and state, and verify compares
// the result on disk with the announced size and hash. The fixture's tests build a File by hand
// and give it a cancelable scope. The tests at the end run against a simulated service, where
// storage can supply a missing size and an asset read renews expired addresses. In the tests that
// plan parts, SetContext comes before initParts, and initParts before the first report.
constexpr const char* kURL = "https://storage.test/objects/o?X-Amz-Signature=s";

// Files made in a scope of their own, as after joining a job.
class DownloadFileTest : public testing::Test {
 protected:
  // Copies both halves of the result into members, so that the scope stays usable for the whole
  // test body and TearDown can end it.
  void SetUp() override {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    scope_ = ctx;
    cancel_ = cancel;
  }
  // One cancel ends the scope of all files the test made, because they share scope_.
  void TearDown() override { cancel_(); }

  // Builds a file without a destination root. The ID is fixed to "a", so its parts are named
  // "a@0", "a@1" and so on. The size comes first here because most plans vary little else, while
  // the File constructor takes it after the path.
  FilePtr fileOf(int64_t size, const api::ProxyResolution& resolution = "original", bool watermarked = false,
                 const std::string& hash = "", const std::string& path = "/dl/a.bin",
                 const std::string& jobID = "job") {
    auto f = std::make_shared<File>("a", jobID, "a.bin", path, size, kURL, hash, watermarked, resolution);
    // The scope is set before the file is handed out, so a test can call initParts on it right
    // away.
    f->SetContext(scope_);
    return f;
  }

  // Builds the report a part would send. The ID has the same form as the ones initParts gives,
  // file ID, "@" and index, so the report names a part of the plan. Bytes counts the part's own
  // bytes, while TotalFileBytes speaks of the whole file, with 0 for a total that is not known.
  static PartProgress report(const File& f, int index, State state, int64_t bytes = 0, int64_t totalFileBytes = 0) {
    PartProgress p;
    p.ID = f.ID() + "@" + std::to_string(index);
    p.FileID = f.ID();
    p.JobID = f.JobID;
    p.Bytes = bytes;
    p.TotalFileBytes = totalFileBytes;
    p.State = state;
    return p;
  }

  core::Context scope_;
  core::CancelFunc cancel_;
};

// ---- part plans ----

TEST_F(DownloadFileTest, PartPlans) {
  // partLength is also the step between offsets: part i is expected at partLength * i. With a
  // single part the offset is therefore 0 whatever the length.
  struct Case {
    const char* name;
    int64_t size;
    const char* resolution;
    bool watermarked;
    int64_t count;
    int64_t partLength;  // of every part but the last
    int64_t lastLength;
  };
  // The step is 20971520 bytes until that would need more than 1000 parts. 52428800 is two full
  // steps and a rest of 10485760, hence three parts. 30000000000 would need 1431 parts, so it is
  // divided by 1000 instead, giving 30000000 each. A proxy or a watermarked file gets one part
  // with length 0, whatever its size, where an original of unknown size gets length 1.
  const std::vector<Case> cases = {
      {"50 MiB original", 52428800, "original", false, 3, 20971520, 10485760},
      {"exactly one part", 20971520, "original", false, 1, 20971520, 20971520},
      {"one byte more: a last part of 1 byte", 20971521, "original", false, 2, 20971520, 1},
      {"a single byte", 1, "original", false, 1, 1, 1},
      {"1000 parts of 20 MiB", 20971520000, "original", false, 1000, 20971520, 20971520},
      {"beyond 1000 parts the parts grow", 30000000000, "original", false, 1000, 30000000, 30000000},
      {"size unknown: offset 0, length 1", 0, "original", false, 1, 1, 1},
      {"proxy: the whole object", 52428800, "h264_360", false, 1, 0, 0},
      {"watermarked: the whole object", 52428800, "original", true, 1, 0, 0},
      {"watermarked proxy of unknown size", 0, "h264_720", true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePtr f = fileOf(c.size, c.resolution, c.watermarked);
    const std::vector<transfer::FilePartPtr> parts = f->initParts();
    // Stops the test on a wrong count, because the loop below indexes parts up to the expected
    // count.
    ASSERT_EQ(static_cast<int64_t>(parts.size()), c.count);
    for (int64_t i = 0; i < c.count; ++i) {
      const transfer::FilePart& p = *parts[static_cast<std::size_t>(i)];
      EXPECT_EQ(p.ID, "a@" + std::to_string(i));
      EXPECT_EQ(p.PartIndex, i);
      EXPECT_EQ(p.URL, kURL);
      EXPECT_EQ(p.Range.Offset, c.partLength * i) << "part " << i;
      // Just the last part may differ in length. For 20971521 bytes, part 0 has 20971520 bytes and
      // part 1 starts at 20971520 with length 1.
      EXPECT_EQ(p.Range.Length, i + 1 == c.count ? c.lastLength : c.partLength) << "part " << i;
      // The flag follows the watermark and not the resolution: a plain proxy is also fetched
      // whole, but keeps validation on.
      EXPECT_EQ(p.SkipDownloadValidation, c.watermarked);
      EXPECT_FALSE(p.IsCanceled());
    }
    // One pending record per part, registered before any part moves.
    EXPECT_EQ(static_cast<int64_t>(f->PartCount()), c.count);
    EXPECT_EQ(f->Progress().Bytes, 0);
    EXPECT_EQ(f->GetState(), transfer::PendingState);
  }
}

// The ranges must touch without gap or overlap: each offset is the previous offset plus its
// length, and 41943040 + 10485760 is again 52428800.
TEST_F(DownloadFileTest, FiftyMiBBecomeThreeParts) {
  const auto parts = fileOf(52428800)->initParts();
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const auto& p : parts) ranges.emplace_back(p->Range.Offset, p->Range.Length);
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{
                        {0, 20971520}, {20971520, 20971520}, {41943040, 10485760}}));
}

// Calls the range calculation directly with a small part size, so that the edges are easy to
// follow. The offset is the part size times the index, and the length is what remains of the file,
// at most one part and at least 1. For size 100 and index 2 that is offset 80 and length 20; for
// index 3 the rest would be -20, which is raised to 1.
TEST_F(DownloadFileTest, PartByteRanges) {
  struct Case {
    int64_t size, partSize, index, offset, length;
  };
  const std::vector<Case> cases = {
      {100, 40, 0, 0, 40},
      {100, 40, 2, 80, 20},
      {81, 40, 2, 80, 1},   // the last byte alone
      {0, 40, 0, 0, 1},     // unknown size
      {100, 40, 3, 120, 1}, // past the end: never below 1
  };
  for (const Case& c : cases) {
    const net::ByteRange r = fileOf(c.size)->calculatePartByteRange(c.partSize, c.index);
    EXPECT_EQ(r.Offset, c.offset) << c.size << "/" << c.partSize << "#" << c.index;
    EXPECT_EQ(r.Length, c.length) << c.size << "/" << c.partSize << "#" << c.index;
  }
}

// ---- addresses and resolutions ----

api::Asset video(bool withProxies) {
  // Filesize and the hash describe the original. The renditions have addresses of their own in
  // Downloads and sizes of their own in TranscodedStatuses, under the same keys.
  api::Asset a;
  a.ID = "clip";
  a.Name = "A001.mov";
  a.ProjectID = "proj";
  a.Type = "file";
  a.Filetype = "video/quicktime";
  a.Filesize = 300000;
  a.Original = "https://storage.test/clip";
  a.Checksums.XXHash = "0123456789abcdef";
  if (withProxies) {
    a.Downloads = {{"h264_360", "https://storage.test/clip-360"}, {"h264_720", "https://storage.test/clip-720"}};
    a.TranscodedStatuses = {{"h264_360", {1000}}, {"h264_720", {3000}}};
  }
  return a;
}

// Has a rendition, but no video proxy. This makes a difference when the requested rendition is
// missing: this asset falls back to its original, while a video that has proxies gives an error.
api::Asset model() {
  api::Asset a;
  a.ID = "robot";
  a.Name = "robot.glb";
  a.Type = "file";
  a.Filetype = "model/gltf-binary";
  a.Filesize = 5000;
  a.Original = "https://storage.test/robot";
  a.Checksums.XXHash = "fedcba9876543210";
  a.Downloads = {{"usdz_conversion", "https://storage.test/robot-usdz"}};
  a.TranscodedStatuses = {{"usdz_conversion", {700}}};
  return a;
}

// Without proxies and without an original there is no address left to choose. The session
// watermark turns that into the AssetWatermarked error.
api::Asset watermarkedWithoutOriginal() {
  api::Asset a = video(false);
  a.Original.clear();
  a.IsSessionWatermarked = true;
  return a;
}

// "lowest" is a rule for choosing and not the name of a rendition, so the returned resolution has
// to name what was really picked, here "h264_360". NewFile depends on that answer to tell an
// original from a proxy.
TEST(DownloadURLTest, ChoosesTheAddressAndTheResolution) {
  struct Case {
    const char* name;
    api::Asset asset;
    const char* requested;
    const char* url;
    const char* resolution;
  };
  const std::vector<Case> cases = {
      {"no video proxy: a proxy request gets the original", video(false), "h264_720", "https://storage.test/clip",
       "original"},
      {"no video proxy: lowest gets the original", video(false), "lowest", "https://storage.test/clip", "original"},
      {"a model's conversion is honoured", model(), "usdz_conversion", "https://storage.test/robot-usdz",
       "usdz_conversion"},
      {"a model without the conversion asked gets its original", model(), "h264_720", "https://storage.test/robot",
       "original"},
      {"with video proxies the selector picks one", video(true), "lowest", "https://storage.test/clip-360",
       "h264_360"},
      {"with video proxies a named proxy", video(true), "h264_720", "https://storage.test/clip-720", "h264_720"},
  };
  for (const Case& c : cases) {
    auto [chosen, err] = getDownloadURL(c.asset, c.requested);
    // A row with an error ends the test, since its address and resolution would mean nothing.
    ASSERT_EQ(err, nullptr) << c.name << ": " << core::ErrText(err);
    EXPECT_EQ(chosen.url, c.url) << c.name;
    EXPECT_EQ(chosen.resolution, c.resolution) << c.name;
  }
}

TEST(DownloadURLTest, NewFileTakesWhatTheChoiceImplies) {
  // An original, even when a proxy was asked for, is checked by its hash.
  auto [original, err] = NewFile(video(false), "h264_720", "/dl/Footage/A001.mov", "job-1", nullptr);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(original->URL(), "https://storage.test/clip");
  EXPECT_EQ(original->resolution, "original");
  // isProxy follows the resolution that was chosen, not the one requested. "h264_720" was asked
  // for, the original was given, and so the hash below is kept for the check.
  EXPECT_FALSE(original->isProxy);
  EXPECT_FALSE(original->isWatermarked);
  EXPECT_EQ(original->xxHash, "0123456789abcdef");
  EXPECT_EQ(original->Size(), 300000);
  EXPECT_EQ(original->ID(), "clip");
  EXPECT_EQ(original->AssetID(), "clip");
  EXPECT_EQ(original->ProjectID(), "proj");
  EXPECT_EQ(original->JobID, "job-1");
  EXPECT_EQ(original->Name, "A001.mov");
  EXPECT_EQ(original->Path(), "/dl/Footage/A001.mov");
  EXPECT_EQ(original->GetTransferType(), transfer::kDownload);
  EXPECT_EQ(original->GetState(), transfer::PendingState);

  // A rendition: no hash, its own size.
  auto [usdz, usdzErr] = NewFile(model(), "usdz_conversion", "/dl/robot.usdz", "job-1", nullptr);
  ASSERT_EQ(usdzErr, nullptr) << core::ErrText(usdzErr);
  EXPECT_TRUE(usdz->isProxy);
  EXPECT_EQ(usdz->resolution, "usdz_conversion");
  // The asset's hash belongs to the original's bytes and would not match a converted file, so it
  // is dropped. The size is likewise the rendition's 700 and not the original's 5000.
  EXPECT_EQ(usdz->xxHash, "");
  EXPECT_EQ(usdz->Size(), 700);

  // A version stack is described by its cover.
  api::Asset cover = video(false);
  // The cover gets an ID and a hash that differ from those of the other assets, so the checks can
  // tell which source a value came from: the ID is the stack's "cut", while hash, size and
  // watermark are the cover's.
  cover.ID = "cut-v2";
  cover.Checksums.XXHash = "1111222233334444";
  cover.IsForensicallyWatermarked = true;
  api::Asset stack;
  stack.ID = "cut";
  stack.Name = "Cut";
  stack.Type = "version_stack";
  // The stack receives its own copy of the cover, so the cover must be complete before this line.
  stack.CoverAsset = std::make_shared<api::Asset>(cover);
  auto [stacked, stackErr] = NewFile(stack, "original", "/dl/Cut.mov", "job-1", nullptr);
  ASSERT_EQ(stackErr, nullptr) << core::ErrText(stackErr);
  EXPECT_EQ(stacked->ID(), "cut");
  EXPECT_EQ(stacked->xxHash, "1111222233334444");
  EXPECT_TRUE(stacked->isWatermarked);
  EXPECT_EQ(stacked->Size(), 300000);
}

// A failed choice must reach the caller as an error with a null file. The texts are compared
// whole, prefix included, so a change of wording in the choice or in the wrapping shows up here.
TEST(DownloadURLTest, FailuresToChooseAreWrapped) {
  struct Case {
    const char* name;
    api::Asset asset;
    const char* requested;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a missing proxy", video(true), "h264_540",
       "The proxy download url for 'h264_540' is not available for 'A001.mov' (ID: clip)"},
      {"a watermarked asset without original", watermarkedWithoutOriginal(), "original",
       core::ErrText(core::NewEnumeratedError(
           core::AssetWatermarked,
           core::NewErr("This asset is watermarked. Missing permissions to download 'A001.mov' (ID: clip)")))},
  };
  for (const Case& c : cases) {
    auto [file, err] = NewFile(c.asset, c.requested, "/dl/x", "job", nullptr);
    ASSERT_NE(err, nullptr) << c.name;
    EXPECT_EQ(file, nullptr) << c.name;
    EXPECT_EQ(core::ErrText(err), "❗️ " + c.cause) << c.name;
  }
  // The cause stays reachable for the planner's tests.
  auto [file, err] = NewFile(watermarkedWithoutOriginal(), "original", "/dl/x", "job", nullptr);
  // Comparing texts cannot show that the wrapped error still carries its kind. This looks through
  // the wrapping for AssetWatermarked.
  EXPECT_TRUE(core::Is(err, core::AssetWatermarked));
}

// ---- part reports ----

TEST_F(DownloadFileTest, StartedReportsCorrectTheSize) {
  // The planned size of 1000 is corrected in two ways. An unwatermarked file takes the total from
  // a start report if that total is not 0. A watermarked file ignores the total and takes the
  // larger of its size and the bytes received: 1200 raises it to 1200, while 800 leaves it at
  // 1000.
  struct Case {
    const char* name;
    bool watermarked;
    State state;
    int64_t bytes;
    int64_t totalFileBytes;
    int64_t size;  // after the report; planned 1000
  };
  const std::vector<Case> cases = {
      {"a first report without a total changes nothing", false, transfer::StartedState, 0, 0, 1000},
      {"another total sets the size", false, transfer::StartedState, 0, 1500, 1500},
      {"the same total", false, transfer::StartedState, 0, 1000, 1000},
      {"only a start corrects the size", false, transfer::DownloadingState, 200, 1500, 1000},
      {"a watermarked size is not taken from the total", true, transfer::StartedState, 0, 1500, 1000},
      {"a watermarked file grows with its bytes", true, transfer::DownloadingState, 1200, 0, 1200},
      {"a watermarked file never shrinks", true, transfer::DownloadingState, 800, 0, 1000},
  };
  for (const Case& c : cases) {
    FilePtr f = fileOf(1000, "original", c.watermarked);
    // Registers the part that the report speaks of. As the file has a single part, its state and
    // byte count are also those of the file.
    f->initParts();
    f->handleProgress(report(*f, 0, c.state, c.bytes, c.totalFileBytes));
    EXPECT_EQ(f->Size(), c.size) << c.name;
    EXPECT_EQ(f->GetState(), c.state) << c.name;
    EXPECT_EQ(f->Progress().Bytes, c.bytes) << c.name;
  }
}

// Completion counts ended parts, not bytes. The parts end out of order, and one ends canceled, so
// the file completes with 41943040 of its 52428800 bytes reported. Until part 1 ends, the file
// must stay in the started state.
TEST_F(DownloadFileTest, TheLastEndedPartCompletesTheFile) {
  FilePtr f = fileOf(52428800);
  ASSERT_EQ(f->initParts().size(), 3u);
  f->handleProgress(report(*f, 0, transfer::StartedState));
  f->handleProgress(report(*f, 0, transfer::CompleteState, 20971520));
  f->handleProgress(report(*f, 2, transfer::CanceledState));  // ended, too
  EXPECT_EQ(f->GetState(), transfer::StartedState);
  EXPECT_FALSE(f->IsPartsComplete());
  f->handleProgress(report(*f, 1, transfer::CompleteState, 20971520));
  EXPECT_EQ(f->GetState(), transfer::CompleteState);
  EXPECT_NE(f->PartsCompletedAt(), core::Clock::time_point{});

  // A file that failed stays failed when its last part comes back.
  FilePtr failed = fileOf(100);
  failed->initParts();
  // The failure comes before the report of the last part. That report would otherwise complete the
  // file and hide the error.
  failed->SetFailed(core::NewErr("gone"));
  failed->handleProgress(report(*failed, 0, transfer::CompleteState, 100));
  EXPECT_EQ(failed->GetState(), transfer::ErrorState);
}

// ---- verification ----

TEST_F(DownloadFileTest, VerifyOutcomes) {
  // The outcomes depend on the order of the checks inside verify: a watermarked file leaves at
  // once, then the size is compared, then the hash.
  test::TempDir dir;
  const std::string content = "frames of a downloaded clip, byte for byte";
  const auto size = static_cast<int64_t>(content.size());
  const std::string whole = dir.WriteFile("whole.bin", content);
  const std::string short1 = dir.WriteFile("short.bin", content.substr(1));
  auto [hash, hashErr] = fileutil::XXHash(whole);
  ASSERT_EQ(hashErr, nullptr);
  // Picks a hash sure to differ from the real one, whatever the content gives.
  const std::string wrong = hash == "0000000000000000" ? "0000000000000001" : "0000000000000000";

  struct Case {
    const char* name;
    std::string path;
    int64_t size;
    const char* resolution;
    bool watermarked;
    std::string expected;  // xxHash
    std::string err;
    std::string computed;
    State state;
  };
  // Several rows are wrong in two ways to show which check comes first. The short file has 41
  // bytes instead of 42 and a wrong hash, yet the error speaks of the size. The watermarked row
  // has a wrong size and a wrong hash and still passes without error. PendingState means that
  // verify left the state alone, and on a hash mismatch the computed value appears in the error
  // text, not in the result.
  const std::vector<Case> cases = {
      {"a proxy without hash is skipped", whole, size, "h264_360", false, "", "", "", transfer::VerificationSkipped},
      {"an original with its hash", whole, size, "original", false, hash, "", hash, transfer::VerifiedState},
      {"an original without hash keeps its state", whole, size, "original", false, "", "", "",
       transfer::PendingState},
      {"one byte short fails on the size before any hash", short1, size, "original", false, wrong,
       "The downloaded file size mismatches: " + std::to_string(size - 1) + " | Expected: " + std::to_string(size),
       "", transfer::PendingState},
      {"another hash", whole, size, "original", false, wrong,
       "The downloaded file xxHash checksum mismatches: " + hash + " | Expected: " + wrong, "",
       transfer::PendingState},
      {"a watermarked file is not checked", short1, size + 100, "original", true, wrong, "", "",
       transfer::PendingState},
  };
  for (const Case& c : cases) {
    // A fresh file for each row, because verify can change the state and the next row expects to
    // start from pending.
    FilePtr f = fileOf(c.size, c.resolution, c.watermarked, c.expected, c.path);
    auto [computed, err] = f->verify();
    EXPECT_EQ(core::ErrText(err), c.err) << c.name;
    EXPECT_EQ(computed, c.computed) << c.name;
    EXPECT_EQ(f->GetState(), c.state) << c.name;
  }

  // A file that cannot be opened is reported with the system's own text and the full path, not as
  // a size of 0 or a mismatch.
  const core::Err missing = fileOf(size, "original", false, hash, dir / "absent.bin")->verify().err;
  EXPECT_EQ(core::ErrText(missing), "open " + (dir / "absent.bin") + ": No such file or directory");
}

// The check reads the file below the destination the parts wrote into: a
// folder on the way swapped for a link in between is refused, also when the
// link leads to a copy with the expected bytes.
TEST_F(DownloadFileTest, VerificationReadsBelowTheDestinationAndRefusesALink) {
  test::TempDir dir;
  const std::string content = "frames of a downloaded clip, byte for byte";
  const std::string path = dir.WriteFile("dest/Sub/clip.mov", content);
  auto [hash, hashErr] = fileutil::XXHash(path);
  ASSERT_EQ(hashErr, nullptr);
  // Holds the destination before anything is swapped. The file gets this root as its last
  // argument, and verify then opens the path below it.
  auto [dest, rootErr] = fileutil::Root::Hold(dir / "dest");
  ASSERT_EQ(rootErr, nullptr) << core::ErrText(rootErr);
  auto fileBelow = [&] {
    auto f = std::make_shared<File>("a", "job", "clip.mov", path, static_cast<int64_t>(content.size()), kURL, hash,
                                    false, "original", dest);
    f->SetContext(scope_);
    return f;
  };

  // The control case: with a real folder on the way, the same path, size and hash verify. The
  // refusal below can then come from nothing but the swap.
  FilePtr before = fileBelow();
  EXPECT_EQ(before->verify().err, nullptr);
  EXPECT_EQ(before->GetState(), transfer::VerifiedState);

  // The folder has to move away first, because the link takes over its name. The copy outside
  // holds the same bytes, so a check that followed the link would find the size and the hash
  // correct and report success.
  std::filesystem::rename(dir / "dest/Sub", dir / "Sub.moved");
  dir.WriteFile("outside/clip.mov", content);
  std::filesystem::create_directory_symlink(dir / "outside", dir / "dest/Sub");
  FilePtr after = fileBelow();
  auto [computed, err] = after->verify();
  EXPECT_EQ(core::ErrText(err), "open " + path + ": " + (dir / "dest/Sub") +
                                    " is a symbolic link (links are not followed below " + (dir / "dest") + ")");
  EXPECT_EQ(computed, "");
  // A refused read is no verdict on the content, so the state remains pending and no hash is
  // returned.
  EXPECT_EQ(after->GetState(), transfer::PendingState);
}

TEST_F(DownloadFileTest, AFileOfUnknownSizeIsJudgedByItsHashAlone) {
  test::TempDir dir;
  const std::string path = dir.WriteFile("clip.mov", "bytes whose size nobody announced");
  auto [hash, hashErr] = fileutil::XXHash(path);
  ASSERT_EQ(hashErr, nullptr);
  const std::string jobID = "unknown-size-job";
  // Opens the log under the job ID that both files below carry. That ID is what leads the notes
  // from verify into job.log, where the test can count them.
  auto [log, logErr] = logs::InitWithID(jobID, dir.path(), "job.log");
  ASSERT_EQ(logErr, nullptr) << core::ErrText(logErr);
  const std::string line = "File size unknown for " + path + ", skipping size verification";

  FilePtr good = fileOf(0, "original", false, hash, path, jobID);
  auto [computed, err] = good->verify();
  EXPECT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(computed, hash);
  EXPECT_EQ(good->GetState(), transfer::VerifiedState);

  // A size of 0 turns off the size check but not the hash check, so other content is still found
  // out.
  FilePtr bad = fileOf(0, "original", false, "0123456789abcdef", path, jobID);
  EXPECT_TRUE(core::ErrText(bad->verify().err).starts_with("The downloaded file xxHash checksum mismatches"));
  // The log is closed before it is read back, so the count is taken once both checks have finished
  // writing.
  logs::Close(jobID);

  const std::string written = test::ReadFile(dir / "job.log");
  std::size_t lines = 0;
  // Counts the places where the line occurs, starting each search one character after the last
  // hit. Two are expected, one for each file, as the note is written whether or not the hash
  // matches afterwards.
  for (auto at = written.find(line); at != std::string::npos; at = written.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << written;
}

// ---- against the service ----

nlohmann::json clipFixture(int version) {
  // The version has to fit the scope a test reads with: the tests here pair 2 with REST and 4 with
  // GraphQL.
  return api::apitest::OneAccount(version, {api::apitest::File("clip", "A001.mov", 300000)});
}

// An EXPECT in a helper does not stop the test that called it, so callers must assert that the
// result is not null before they use it.
api::AssetPtr readAsset(ApiSim& api, const core::Context& ctx, const std::string& id) {
  auto [asset, err] = api::GetAsset(ctx, id, api.Client());
  EXPECT_EQ(err, nullptr) << core::ErrText(err);
  return asset;
}

TEST(DownloadFileSimTest, SizeFromStorageWhenTheAssetGivesNone) {
  ApiSim api(clipFixture(2));
  api::AssetPtr asset = readAsset(api, ApiSim::Rest(), "clip");
  ASSERT_TRUE(asset);
  // Changes the asset in memory, not in the service. A size of 0 is what makes NewFile ask
  // storage.
  asset->Filesize = 0;

  // A storage that tells the total in its answer to the probe.
  api.Fault("storage.get", {{{"status", 206}, {"headers", {{"Content-Range", "bytes 0-0/300000"}}}, {"body", "x"}}});
  auto [told, err] = NewFile(*asset, "original", "/dl/A001.mov", "job", nullptr);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  // The total is the number after the slash in "bytes 0-0/300000". The body is one byte long and
  // says nothing about the size.
  EXPECT_EQ(told->Size(), 300000);

  // The probe is one GET of the address itself, asking for the first byte
  // with an empty Range; the simulated storage answers such a request with
  // the whole object and no total, so the size stays unknown and the file
  // is fetched as one part of offset 0 and length 1.
  auto [untold, untoldErr] = NewFile(*asset, "original", "/dl/A001.mov", "job", nullptr);
  ASSERT_EQ(untoldErr, nullptr) << core::ErrText(untoldErr);
  // An answer without a total is no error: the file is made all the same, with size 0 standing for
  // unknown.
  EXPECT_EQ(untold->Size(), 0);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  untold->SetContext(ctx);
  const auto parts = untold->initParts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0]->Range.Offset, 0);
  EXPECT_EQ(parts[0]->Range.Length, 1);
  cancel();

  const auto probes = api.Requests("storage.get");
  // One probe for each of the two NewFile calls so far, with no retry after the answer that gave
  // no total.
  ASSERT_EQ(probes.size(), 2u);
  for (const auto& probe : probes) {
    EXPECT_EQ(probe.value("method", ""), "GET");
    // rfind with position 0 matches at the very start or not at all, so this tests for a prefix.
    EXPECT_EQ(probe.value("target", "").rfind("/storage/objects/", 0), 0u) << probe.dump();
  }

  // An asset that states its size is not probed.
  asset->Filesize = 300000;
  auto [stated, statedErr] = NewFile(*asset, "original", "/dl/A001.mov", "job", nullptr);
  ASSERT_EQ(statedErr, nullptr);
  EXPECT_EQ(stated->Size(), 300000);
  EXPECT_EQ(api.Count("storage.get"), 2);
}

// One asset read renews the address of every part of a file, in the form
// (REST or GraphQL) that the file's scope asks for.
TEST(DownloadFileSimTest, OneRenewalServesEveryPart) {
  // The scope chooses the form of the request, and route names the counter that must rise for it.
  struct Case {
    int version;
    core::Context scope;
    const char* route;
  };
  for (const Case& c : {Case{2, ApiSim::Rest(), "rest.asset"}, Case{4, ApiSim::GraphQl(), "graphql.GetAsset"}}) {
    SCOPED_TRACE(c.route);
    ApiSim api(clipFixture(c.version));
    api::AssetPtr asset = readAsset(api, c.scope, "clip");
    ASSERT_TRUE(asset);
    // The stated size is chosen to give three parts and has nothing to do with the 300000 bytes in
    // the fixture; no part is downloaded here.
    auto file = std::make_shared<File>("clip", "job", "A001.mov", "/dl/A001.mov", 3 * kPartSize, asset->Original,
                                       "", false, "original");
    file->SetAssetID("clip");
    // Derived from the case's scope and not from Background, because the renewal learns from the
    // file's scope whether to use REST or GraphQL.
    auto [ctx, cancel] = core::WithCancel(c.scope);
    file->SetContext(ctx);
    const auto parts = file->initParts();
    ASSERT_EQ(parts.size(), 3u);
    const std::string old = file->URL();

    // Makes the addresses handed out so far invalid. The counters are cleared after that, since
    // readAsset above has already used the same route and would otherwise be counted as a renewal.
    api.Sim().Control("POST", "/_sim/expire", {{"what", "urls"}});
    api.Sim().Control("DELETE", "/_sim/counters");
    for (const auto& part : parts) {
      // Marks the part as a refused request would. The first part causes the asset read; the
      // second and third find the file's address already renewed and take it over, so three calls
      // lead to one read.
      part->HasExpiredURL = true;
      EXPECT_EQ(file->RenewPartURL(*part, api.Client().get()), nullptr);
    }
    EXPECT_EQ(api.Count(c.route), 1);
    EXPECT_NE(file->URL(), old);
    for (const auto& part : parts) {
      EXPECT_EQ(part->URL, file->URL());
      EXPECT_FALSE(part->HasExpiredURL);
    }
    // The renewed address is one the storage accepts.
    net::Request req;
    req.url = net::ParseURL(file->URL()).value;
    // A changed address alone would not prove much, so it is fetched once. The old ones were
    // expired above, and a status of 200 shows that this one is in force.
    auto [resp, err] = api.Sim().Client()->Do(req);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(resp.status, 200);
    cancel();
  }
}

TEST(DownloadFileSimTest, AFailedRenewalChangesNothing) {
  ApiSim api(clipFixture(2));
  api::AssetPtr asset = readAsset(api, ApiSim::Rest(), "clip");
  ASSERT_TRUE(asset);
  auto file = std::make_shared<File>("clip", "job", "A001.mov", "/dl/A001.mov", 300000, asset->Original, "", false,
                                     "original");
  file->SetAssetID("clip");
  auto [ctx, cancel] = core::WithCancel(ApiSim::Rest());
  file->SetContext(ctx);
  const auto parts = file->initParts();
  ASSERT_EQ(parts.size(), 1u);
  transfer::FilePart& part = *parts[0];
  part.HasExpiredURL = true;

  // Makes the asset read fail, which is the step a renewal gets its new address from.
  api.Fault("rest.asset", {{{"status", 404}, {"body", R"({"errors":[{"code":404,"title":"Not Found"}]})"}}});
  EXPECT_NE(file->RenewPartURL(part, api.Client().get()), nullptr);
  EXPECT_EQ(file->URL(), asset->Original);
  EXPECT_EQ(part.URL, asset->Original);
  // The flag has to survive the failure along with both addresses. Were it cleared, the part would
  // go on with the old address as if it were fresh.
  EXPECT_TRUE(part.HasExpiredURL);

  // Without a client there is nothing to ask, and no crash.
  EXPECT_NE(file->RenewPartURL(part, nullptr), nullptr);
  EXPECT_TRUE(part.HasExpiredURL);
  cancel();
}

}  // namespace
}  // namespace quenta::download
