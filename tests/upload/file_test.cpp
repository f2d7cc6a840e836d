// Upload files and folders on their own: names, extensions and content
// types, the cutting into parts (and the address counts it refuses), the
// checksum deadline, confirmation, verification and its one attempt,
// realtime progress pacing, and the folder's derived state and tally.
#include "upload/file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../apiclient/apiclient_support.h"
#include "core/context.h"
#include "core/format.h"
#include "core/timing.h"
#include "fileutil/file_info.h"
#include "net/server_context.h"
#include "support/sizes.h"
#include "support/temp_dir.h"
#include "transfer/tally.h"
#include "upload/folder.h"
#include "upload/mime_type.h"

namespace quenta::upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::MiB;

// A file of size bytes at path that has joined a job (a live scope).
FilePtr joined(const std::string& path, int64_t size, const std::string& mime = "video/quicktime") {
  // The fixed id matters to the cutting test, which expects part ids such as file-1@0.
  auto f = std::make_shared<File>("file-1", "job-1", "clip.mov", path, size, mime);
  f->SetContext(core::Background());
  return f;
}

// An asset record with count addresses (and an optional checksum, size and
// completion time).
api::AssetPtr record(int count, const std::string& hash = "", int64_t size = 0, bool completed = false) {
  auto a = std::make_shared<api::Asset>();
  a->ID = "asset-1";
  a->ProjectID = "proj";
  a->Checksums.XXHash = hash;
  a->Filesize = size;
  // The index is part of each address, so a test can tell whether a part was given the address of
  // its own position.
  for (int i = 0; i < count; ++i) a->UploadURLs.push_back(core::Sprintf("https://storage.test/up/%d?X-Amz-Expires=60", i));
  if (completed) a->UploadCompletedAt = std::chrono::system_clock::now();
  return a;
}

// The extension is what follows the last dot of the last path element. A dot in a folder name does
// not count, a leading dot does, and a name ending in a dot has none. The content type ignores the
// name.
TEST(UploadFileTest, NameExtensionAndContentTypeComeFromThePathAndTheBytes) {
  struct Case {
    const char* path;
    const char* extension;
  };
  for (const Case& c : std::vector<Case>{{"/a/b.tar.gz", "gz"},
                                         {"/a.b/c", ""},
                                         {"/a/.hidden", "hidden"},
                                         {"/a/b.", ""},
                                         {"plain", ""},
                                         {"x.mov", "mov"}}) {
    EXPECT_EQ(fileExtension(c.path), c.extension) << c.path;
  }

  test::TempDir dir;
  // Each name says something else than the bytes: the bytes win.
  const std::string pdf = dir.WriteFile("report.mov", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< >>\nendobj\n");
  const std::string text = dir.WriteFile("notes.bin", "Call sheet for day two.\nCrew call 07:00.\n");
  std::string noise(4096, '\0');
  // A fixed pattern, the same in each run: it starts 13, 151 and goes through all values from 0 to
  // 250 before it repeats. With zero and control bytes in it, the content cannot pass for text.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  const std::string unknown = dir.WriteFile("blob.txt", noise);
  struct Typed {
    std::string path;
    std::string mime;
  };
  for (const Typed& t : std::vector<Typed>{{pdf, "application/pdf"},
                                           {text, "text/plain"},
                                           {unknown, "application/octet-stream"},
                                           {dir / "missing.mov", "application/octet-stream"}}) {
    // A file that cannot be read gets the same general type as unknown bytes. Its .mov name is not
    // used as a second guess.
    EXPECT_EQ(DetectMimeType(t.path), t.mime) << t.path;
  }

  // The size is the caller's and is not read from the disk: 42 is kept although the content
  // written above has 36 bytes.
  FilePtr f = NewFile(pdf, "job-1", 42);
  EXPECT_EQ(f->Name(), "report.mov");
  EXPECT_EQ(f->Extension(), "mov");
  EXPECT_EQ(f->MimeType(), "application/pdf");
  EXPECT_EQ(f->Size(), 42);
  EXPECT_EQ(f->ID().size(), 36u);
  EXPECT_NE(NewFile(pdf, "job-1", 42)->ID(), f->ID()) << "every file has an id of its own";
  f->SetContext(core::Background());
  const transfer::ItemProgress report = f->GetItemProgress();
  EXPECT_EQ(report.MimeType, "application/pdf");
  EXPECT_EQ(report.Extension, "mov");
  EXPECT_EQ(report.TransferType, "upload");
}

// The part size is the file size divided by the number of addresses, rounded up, and the last part
// takes the rest. For 25,000,001 bytes and 3 addresses that is 8,333,334 twice, then 8,333,333. An
// empty file still gets one part, of length 0.
TEST(UploadFileTest, PartsTileTheFileFromTheAddressesTheServiceGave) {
  struct Case {
    int64_t size;
    int addresses;
    std::vector<net::ByteRange> ranges;
  };
  const std::vector<Case> cases = {
      {25'000'001, 3, {{0, 8'333'334}, {8'333'334, 8'333'334}, {16'666'668, 8'333'333}}},
      {20'000'000, 2, {{0, 10'000'000}, {10'000'000, 10'000'000}}},
      {10 * MiB, 2, {{0, 5 * MiB}, {5 * MiB, 5 * MiB}}},  // exactly the floor
      {1, 1, {{0, 1}}},
      {0, 1, {{0, 0}}},
      {40 * MiB, 1, {{0, 40 * MiB}}},  // one address: one part of everything
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::Sprintf("%d bytes, %d addresses", c.size, c.addresses));
    FilePtr f = joined("/local/clip.mov", c.size);
    // Cutting before the record is there must return nothing and leave nothing behind, since the
    // same file is cut for real just below.
    EXPECT_TRUE(f->initParts().value.empty()) << "no asset, no parts";
    f->setAsset(record(c.addresses));
    auto [parts, err] = f->initParts();
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
    // The loop reads both lists by one index, so a different length has to end the test here.
    ASSERT_EQ(parts.size(), c.ranges.size());
    int64_t covered = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i]->Range.Offset, c.ranges[i].Offset) << i;
      EXPECT_EQ(parts[i]->Range.Length, c.ranges[i].Length) << i;
      // A record built afresh has the same addresses, as they depend on the index alone.
      EXPECT_EQ(parts[i]->URL, record(c.addresses)->UploadURLs[i]);
      EXPECT_EQ(parts[i]->PartIndex, static_cast<int64_t>(i));
      EXPECT_EQ(parts[i]->MimeType, "video/quicktime");
      EXPECT_EQ(parts[i]->ID, core::Sprintf("file-1@%d", i));
      EXPECT_FALSE(parts[i]->IsCanceled());
      // The range worked out for a single index must agree with the cut of the whole file, or a
      // part would send other bytes than its record says.
      EXPECT_EQ(getPartByteRange(c.size, c.addresses, static_cast<int64_t>(i)).Offset, c.ranges[i].Offset);
      covered += parts[i]->Range.Length;
    }
    // Together with the offsets checked in the loop, the sum shows that there is neither a gap nor
    // an overlap.
    EXPECT_EQ(covered, c.size) << "the parts cover the file exactly once";
    EXPECT_EQ(f->PartCount(), parts.size()) << "a pending record per part, before any part moves";
    EXPECT_EQ(f->Progress().State, transfer::PendingState);
    EXPECT_EQ(f->Progress().Bytes, 0);
  }
}

// With more than one address the even share must reach 5 MiB. 10,485,761 bytes over 3 addresses
// would give parts of 3,495,254, so the cut is refused. One address is exempt, as the 1-byte and
// 0-byte files of the test above show.
TEST(UploadFileTest, AddressCountsThatCannotTileTheFileFailBeforeAnyPart) {
  struct Case {
    int64_t size;
    int addresses;
    std::string error;
  };
  const std::vector<Case> cases = {
      {10 * MiB + 1, 3,
       "The service gave 3 upload addresses for 10485761 bytes; parts of at least 5242880 bytes cannot tile "
       "/local/clip.mov"},
      {1, 2, "The service gave 2 upload addresses for 1 bytes; parts of at least 5242880 bytes cannot tile /local/clip.mov"},
      {0, 2, "The service gave 2 upload addresses for 0 bytes; parts of at least 5242880 bytes cannot tile /local/clip.mov"},
      {100, 0, "The service gave no upload address for /local/clip.mov"},
  };
  for (const Case& c : cases) {
    FilePtr f = joined("/local/clip.mov", c.size);
    f->setAsset(record(c.addresses));
    auto [parts, err] = f->initParts();
    EXPECT_EQ(core::ErrText(err), c.error);
    EXPECT_TRUE(parts.empty());
    // A record left behind by a refused cut would make the file look as if it had a part still to
    // send.
    EXPECT_EQ(f->PartCount(), 0u) << "no record registered for a refused cut";
  }
}

// The wait is the time to read the file at an assumed rate, plus 5 seconds, rounded up to a full
// second. 100,000,000 bytes at 25 MiB/s take 3.81 s, which makes 8.81 and so 9. An empty file
// waits exactly 5, with nothing to round.
TEST(UploadFileTest, TheChecksumIsAwaitedBySizeAfterConfirmation) {
  const core::Timing production;
  struct Case {
    int64_t size;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : std::vector<Case>{{100'000'000, 9s},
                                         {400'000'000, 21s},  // 15.26 s + 5 at 25 MiB/s
                                         {400'000'001, 9s},   // above the limit: 125 MiB/s
                                         {10'000'000'000, 82s},
                                         {0, 5s}}) {
    EXPECT_EQ(checksumWait(c.size, production), c.wait) << c.size;
  }
  // Grace and rounding step come from the timing settings, so tests can shorten the wait to
  // milliseconds. The rate stays as it is.
  core::Timing shrunk;
  shrunk.checksumGrace = 50ms;
  shrunk.checksumRounding = 10ms;
  EXPECT_EQ(checksumWait(1000, shrunk), 60ms) << "38 µs + 50 ms, rounded up to 10 ms";

  // checksumTimeoutAt takes no timing argument, so the settings in use are put to their defaults
  // first; otherwise values from another test could decide the result.
  apiclient::apitest::UseTiming(core::Timing{});
  FilePtr f = joined("/local/clip.mov", 100'000'000);
  f->setAsset(record(1));
  EXPECT_LE(f->checksumTimeoutAt(), core::Clock::now()) << "unconfirmed: the deadline has passed";
  // The moment of confirmation cannot be known exactly. Reading the clock on both sides encloses
  // it, so the deadline must lie between 9 seconds after the first reading and 9 seconds after the
  // second.
  const auto before = core::Clock::now();
  f->updateUploadStatus(*record(0, "", 0, true));
  const auto after = core::Clock::now();
  EXPECT_GE(f->checksumTimeoutAt(), before + 9s);
  EXPECT_LE(f->checksumTimeoutAt(), after + 9s);
}

// Having sent all parts is not enough: the file is complete only when a record from the service
// carries a real completion time.
TEST(UploadFileTest, TheFirstRecordThatSaysCompletedConfirmsTheUpload) {
  FilePtr f = joined("/local/clip.mov", 10);
  f->setAsset(record(1, "", 10));
  EXPECT_EQ(f->AssetID(), "asset-1");
  EXPECT_EQ(f->ProjectID(), "proj");
  f->SetState(transfer::PartsCompleteState);
  EXPECT_FALSE(f->IsComplete()) << "sent but not confirmed";

  // The time is present but holds the default value, which must count as not completed. Checking
  // only whether the field is set would confirm the upload too early.
  api::Asset zeroTime = *record(0);
  zeroTime.UploadCompletedAt = api::TimePoint{};  // "0001-01-01T00:00:00Z" reads as this
  f->updateUploadStatus(zeroTime);
  EXPECT_FALSE(f->IsUploadConfirmed());
  EXPECT_EQ(f->GetState(), transfer::PartsCompleteState);

  // This record has a checksum but no addresses and size 0, so taking it over as a whole would
  // wipe the 10 bytes and the one address checked below.
  f->updateUploadStatus(*record(0, "abc", 0, true));
  EXPECT_TRUE(f->IsUploadConfirmed());
  EXPECT_TRUE(f->IsComplete());
  EXPECT_EQ(f->GetState(), transfer::CompleteState);
  EXPECT_EQ(f->Asset()->Checksums.XXHash, "abc");
  EXPECT_EQ(f->Asset()->Filesize, 10) << "only the checksum and the times are taken";
  EXPECT_EQ(f->Asset()->UploadURLs.size(), 1u);

  // Confirmation may arrive after verification has finished. Lifting the state to complete without
  // looking would undo the verified state.
  FilePtr verified = joined("/local/v.mov", 10);
  verified->SetState(transfer::VerifiedState);
  verified->updateUploadStatus(*record(0, "", 0, true));
  EXPECT_EQ(verified->GetState(), transfer::VerifiedState) << "a confirmation never moves a file back";

  FilePtr ended = joined("/local/e.mov", 10);
  ended->Cancel();
  EXPECT_TRUE(ended->IsComplete()) << "a file whose scope ended is complete";
}

// Only equal hashes make a file verified. Equal sizes let the check pass but leave it complete,
// and a mismatch returns an error without changing the state.
TEST(UploadFileTest, VerificationComparesHashesElseSizes) {
  test::TempDir dir;
  const std::string content = "frame data of a small clip";
  const std::string path = dir.WriteFile("clip.mov", content);
  const std::string local = fileutil::XXHash(path).value;
  ASSERT_EQ(local.size(), 16u);
  const auto size = static_cast<int64_t>(content.size());
  struct Case {
    std::string name;
    std::string path;
    std::string remoteHash;
    int64_t remoteSize;
    std::string error;
    transfer::State state;
  };
  // In the last case the local file is gone and cannot be hashed. The service's hash is then left
  // aside and the sizes decide, although that hash could never have matched.
  const std::vector<Case> cases = {
      {"equal hashes", path, local, size, "", transfer::VerifiedState},
      {"different hashes", path, "00000000deadbeef", size,
       "The uploaded file xxHash checksum mismatches: 00000000deadbeef | Expected: " + local, transfer::CompleteState},
      {"no service hash, equal sizes", path, "", size, "", transfer::CompleteState},
      {"no service hash, other size", path, "", 5,
       core::Sprintf("The uploaded file size mismatches: 5 | Expected: %d", size), transfer::CompleteState},
      {"no local hash, equal sizes", dir / "gone.mov", "00000000deadbeef", size, "", transfer::CompleteState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePtr f = joined(c.path, size);
    f->setAsset(record(1, c.remoteHash, c.remoteSize));
    f->SetState(transfer::CompleteState);
    const core::Err hashErr = f->calculateChecksum();
    // An error is expected for just the case whose path is not the written file.
    EXPECT_EQ(hashErr != nullptr, c.path != path);
    EXPECT_EQ(f->calculateChecksum(), hashErr) << "hashed once; the outcome is kept";
    EXPECT_EQ(core::ErrText(f->verify()), c.error);
    EXPECT_EQ(f->GetState(), c.state);
    // True after a mismatch as well: it says that the check has run, not that it succeeded.
    EXPECT_TRUE(f->isVerificationComplete());
  }
}

// Takes away one obstacle after another: the missing record, the unknown local hash, the parts
// still moving. canVerify only asks, while beginVerification also takes the file's single attempt.
TEST(UploadFileTest, OneVerificationPerFileOnceEveryPartIsReportedAndBothHashesAreKnown) {
  test::TempDir dir;
  const std::string path = dir.WriteFile("clip.mov", "0123456789");
  FilePtr f = joined(path, 10);
  EXPECT_FALSE(f->canVerify()) << "no record";
  // This hash does not belong to the content. canVerify still turns true later, because it needs
  // both hashes to be known and not to be equal.
  f->setAsset(record(1, "00000000deadbeef", 10));
  EXPECT_FALSE(f->canVerify()) << "local hash unknown";
  ASSERT_EQ(f->calculateChecksum(), nullptr);
  EXPECT_FALSE(f->canVerify()) << "parts still moving";
  // A refusal must not use up the attempt; the same call succeeds further down once the parts are
  // complete.
  EXPECT_FALSE(f->beginVerification(false));
  f->SetState(transfer::VerifiedState);
  EXPECT_FALSE(f->canVerify()) << "verified already";
  // Set back by hand from verified, to show that the state was the last thing in the way.
  f->SetState(transfer::PartsCompleteState);
  EXPECT_TRUE(f->canVerify());
  EXPECT_TRUE(f->beginVerification(false));
  EXPECT_FALSE(f->canVerify());
  EXPECT_FALSE(f->beginVerification(false)) << "claimed once";
  EXPECT_FALSE(f->beginVerification(true)) << "even forced";

  FilePtr noHash = joined(path, 10);
  noHash->setAsset(record(1, "", 10));
  noHash->SetState(transfer::CompleteState);
  EXPECT_FALSE(noHash->canVerify());
  // Forcing lifts the demand for a service hash and nothing more: a second attempt and a failed
  // file are still refused.
  EXPECT_TRUE(noHash->beginVerification(true)) << "forced: verified by size";

  FilePtr failed = joined(path, 10);
  failed->setAsset(record(1, "", 10));
  failed->SetFailed(core::NewErr("upload retries failed"));
  EXPECT_FALSE(failed->beginVerification(true)) << "a failed file is not verified";
}

TEST(UploadFileTest, RealtimeProgressGoesOutAtMostOncePerInterval) {
  core::Timing t;
  // The interval is an hour so that the time the test itself takes can never let a second report
  // through.
  t.uploadProgressInterval = std::chrono::hours(1);
  apiclient::apitest::UseTiming(t);
  FilePtr f = joined("/local/clip.mov", 10);
  EXPECT_FALSE(f->canSendUploadProgress()) << "the first call starts the clock";
  EXPECT_FALSE(f->canSendUploadProgress());
  // Moves the last report two hours back, past the one-hour interval, in place of a real wait.
  f->setLastSentProgress(core::Clock::now() - std::chrono::hours(2));
  EXPECT_TRUE(f->canSendUploadProgress());
  f->setLastSentProgress(core::Clock::now());
  EXPECT_FALSE(f->canSendUploadProgress());
  // The settings are shared with other tests, so the defaults go back in. Failed expectations do
  // not end a test, which means this line is reached in any case.
  apiclient::apitest::UseTiming(core::Timing{});
}

// The scope given by joined names no server, and such a file keeps its addresses. Only a GraphQL
// scope sends RenewPartURL on to the client.
TEST(UploadFileTest, RestJobsKeepTheirPartAddresses) {
  FilePtr f = joined("/local/clip.mov", 10);
  f->setAsset(record(1));
  auto parts = f->initParts().value;
  ASSERT_EQ(parts.size(), 1u);
  parts[0]->HasExpiredURL = true;
  // A null client is fine here because it is not needed. The call reports success and leaves both
  // flag and address as they were.
  EXPECT_EQ(f->RenewPartURL(*parts[0], nullptr), nullptr);
  EXPECT_TRUE(parts[0]->HasExpiredURL) << "nothing to renew outside GraphQL";
  EXPECT_EQ(parts[0]->URL, record(1)->UploadURLs[0]);

  // Built by hand and not with joined, because the scope has to carry the GraphQL server before
  // the renewal is asked for.
  auto g = std::make_shared<File>("file-2", "job-1", "clip.mov", "/local/clip.mov", 10, "video/mp4");
  g->SetContext(net::SetServerContext(core::Background(), net::kGraphQlServer));
  g->setAsset(record(1));
  auto gParts = g->initParts().value;
  ASSERT_EQ(gParts.size(), 1u);
  // The same null client is now an error, which shows that the renewal was really attempted.
  EXPECT_EQ(core::ErrText(g->RenewPartURL(*gParts[0], nullptr)), "No API client to renew the upload address");
}

// A folder has no stored outcome beyond its asset, its error and its scope. An asset outranks an
// ended scope: once created, it stays complete when canceled. A skipped folder reports the error
// state and is told apart only by IsSkipped.
TEST(UploadFolderTest, StateAndTallyFollowAssetErrorAndScope) {
  using transfer::Statistic;
  struct Case {
    std::string name;
    // Each action gets the folder and the means to end its job, so a case can cancel either the
    // folder alone or the whole job above it.
    std::function<void(Folder&, const core::CancelFunc& endJob)> act;
    transfer::State state;
    bool skipped;
    int64_t Statistic::*column;  // where the job's tally counts the folder
  };
  const std::vector<Case> cases = {
      {"new", [](Folder&, auto&) {}, transfer::PendingState, false, &Statistic::Pending},
      {"created", [](Folder& f, auto&) { f.setAsset("asset-9", "proj"); }, transfer::CompleteState, false,
       &Statistic::FolderCreated},
      {"failed", [](Folder& f, auto&) { f.SetFailed(core::NewErr("no")); }, transfer::ErrorState, false,
       &Statistic::Error},
      {"skipped", [](Folder& f, auto&) { f.SetSkipped(core::NewErr("hidden")); }, transfer::ErrorState, true,
       &Statistic::Error},
      {"canceled", [](Folder& f, auto&) { f.Cancel(); }, transfer::CanceledState, false, &Statistic::Canceled},
      {"its job's scope ended", [](Folder&, const core::CancelFunc& endJob) { endJob(); }, transfer::CanceledState,
       false, &Statistic::Canceled},
      {"created, then its scope ended",
       [](Folder& f, auto&) {
         f.setAsset("asset-9", "proj");
         f.Cancel();
       },
       transfer::CompleteState, false, &Statistic::FolderCreated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a scope and a tally of its own, since one of the actions ends the job's
    // scope for good.
    auto [job, endJob] = core::WithCancel(core::Background());
    auto tally = std::make_shared<transfer::Tally>();
    FolderPtr f = NewFolder("Day 1", "/local/Day 1", "job-1");
    // The scope goes in before the tally, because a folder without one counts as canceled and
    // would join in that state.
    f->SetContext(job);
    f->JoinTally(tally);
    EXPECT_FALSE(f->IsCanceled());
    c.act(*f, endJob);
    // The state is read four ways, from the folder, its progress, its item report and the tally,
    // and all of them must tell the same story.
    EXPECT_EQ(f->State(), c.state);
    EXPECT_EQ(f->Progress().State, c.state);
    EXPECT_EQ(f->IsSkipped(), c.skipped);
    const transfer::ItemProgress report = f->GetItemProgress();
    EXPECT_EQ(report.State, c.state);
    EXPECT_TRUE(report.IsFolder);
    EXPECT_EQ(report.TransferType, "upload");
    EXPECT_EQ(report.Path, "/local/Day 1");
    EXPECT_EQ(report.JobID, "job-1");
    EXPECT_EQ(f->Size(), 0);
    Statistic want;
    want.*(c.column) = 1;
    // Total stays 0: a folder counts only in the folder total, whatever column its state puts it
    // in.
    want.TotalFolder = 1;
    EXPECT_EQ(tally->Read().Statistic.String(), want.String());
  }
  FolderPtr lone = NewFolder("x", "/x", "job-1");
  EXPECT_TRUE(lone->IsCanceled()) << "a folder outside any job counts as canceled";
  EXPECT_EQ(lone->ID().size(), 36u);
}

}  // namespace
}  // namespace quenta::upload
