// Downloads that resume where an earlier worker stopped: killed half way, or
// canceled, under each conflict setting; what must start from scratch
// instead (the asset changed, the data file truncated or replaced, the
// journal damaged); and the journals removed at start. The real
// quenta-worker against korvid-sim. A fault script lets the first parts'
// reads through and holds every later one, so the parts on disk at the stop
// are known whatever the timing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/io.h"
#include "download/journal.h"
#include "e2e/download_fixture.h"
#include "fileutil/file_info.h"
#include "fileutil/root.h"

namespace quenta {
namespace {

using namespace test::download;  // NOLINT: the fixture's vocabulary
using download::JournalRecord;

constexpr int64_t kMiB = 1024 * 1024;
// Three parts: 20 MiB, 20 MiB and the rest.
constexpr int64_t kClipSize = 45 * kMiB + 11;

std::string journalFolder(Download& d) { return d.StateDir() + "/quenta/downloads"; }

std::vector<std::string> journals(Download& d) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(journalFolder(d), ec)) files.push_back(e.path().string());
  return files;
}

// The one journal there is, read; or an empty record.
JournalRecord theJournal(Download& d) {
  const std::vector<std::string> files = journals(d);
  if (files.size() != 1) return {};
  return download::ParseJournal(readFile(files.front())).value;
}

// The parts a resume in this boot takes as present.
std::vector<bool> present(const JournalRecord& r) { return r.PresentIn(download::CurrentBoot()); }

std::size_t presentParts(const JournalRecord& r) {
  const std::vector<bool> parts = present(r);
  return static_cast<std::size_t>(std::count(parts.begin(), parts.end(), true));
}

// Waits until the journal records parts present parts.
JournalRecord waitForParts(Download& d, std::size_t parts) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < giveUp) {
    if (JournalRecord r = theJournal(d); presentParts(r) >= parts) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the journal never recorded " << parts << " parts";
  return {};
}

// Lets the first passing storage reads through; every later one waits for
// an hour.
void passThenHold(Download& d, int passing) {
  d.control("POST", "/_sim/faults",
            {{"route", "storage.get"},
             {"faults", {{{"pass", true}, {"repeat", passing}}, {{"delay_ms", 3600000}, {"repeat", 100000}}}}});
}

// Clears the fault script and the request log.
void release(Download& d) {
  d.control("DELETE", "/_sim/faults");
  d.control("DELETE", "/_sim/counters");
}

// The first byte of every storage read since the log was cleared.
std::multiset<int64_t> readOffsets(Download& d) {
  std::multiset<int64_t> offsets;
  for (const json& r : d.control("GET", "/_sim/requests?name=storage.get&limit=1000")) {
    int64_t offset = 0;
    for (const json& h : r["headers"]) {
      const std::string name = h[0];
      const std::string value = h[1];
      if ((name == "Range" || name == "range") && value.starts_with("bytes=")) offset = std::stoll(value.substr(6));
    }
    offsets.insert(offset);
  }
  return offsets;
}

std::string xxHashOfFile(const std::string& path) {
  fileutil::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fileutil::XXHashOf(fd.get(), path).value;
}

// Every job log in the destination (one per job).
std::string logs(Download& d) {
  std::string text;
  for (const auto& e : fs::directory_iterator(d.Dest())) {
    if (e.path().extension() == ".log") text += readFile(e.path().string());
  }
  return text;
}

std::string dataFile(Download& d, const std::string& name) { return d.Dest() + "/" + download::DataFileName(name); }

// The first byte of every part the record lacks (in this boot).
std::multiset<int64_t> missingOffsets(const JournalRecord& r) {
  std::multiset<int64_t> offsets;
  const std::vector<bool> parts = present(r);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!parts[i]) offsets.insert(static_cast<int64_t>(i) * r.partSize);
  }
  return offsets;
}

// Asks for asset again (job "job-again") and checks that the job ends
// verified having read exactly the parts before lacked, missing of them.
void resumeFetchingOnly(Download& d, const std::string& asset, const JournalRecord& before, std::size_t missing) {
  ASSERT_EQ(d.Request({{"jobId", "job-again"}, {"assetIds", {asset}}})["error"], "");
  const json end = d.WaitForEnd("job-again");
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << logs(d);
  EXPECT_EQ(readOffsets(d), missingOffsets(before));
  EXPECT_EQ(readOffsets(d).size(), missing);
}

// A partial download of clip.mov with one part on disk and recorded (the
// first to be read, whichever it is), canceled: the state a later request
// resumes from. The journal as it was then.
JournalRecord cancelAfterOnePart(Download& d) {
  passThenHold(d, 1);
  EXPECT_EQ(d.Request({{"jobId", "job-first"}, {"assetIds", {"clip"}}})["error"], "");
  JournalRecord record = waitForParts(d, 1);
  d.Send("cancel-download-jobs", R"(["job-first"])");
  EXPECT_EQ(d.WaitForEnd("job-first")["isCanceled"], true);
  release(d);
  return record;
}

TEST(DownloadResumeTest, ADownloadKilledHalfWayIsFinishedByTheNextWorkerWithoutFetchingItsPartsAgain) {
  constexpr int64_t kSize = 1024 * kMiB;  // 52 parts
  Download d(service({file("big", "big.mov", kSize)}));
  passThenHold(d, 26);
  ASSERT_EQ(d.Request({{"assetIds", {"big"}}})["error"], "");
  const JournalRecord before = waitForParts(d, 26);
  d.KillWorker();

  // Nothing at the final name looks finished.
  EXPECT_EQ(fs::file_size(d.Dest() + "/big.mov"), 0u);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dataFile(d, "big.mov"))), kSize);
  ASSERT_EQ(before.complete.size(), 52u);

  release(d);
  d.StartWorker();
  // Each part not recorded was read once; no recorded part was read again.
  resumeFetchingOnly(d, "big", before, 26);
  EXPECT_EQ(xxHashOfFile(d.Dest() + "/big.mov"), d.SimAsset("big")["record"]["checksums"]["xx_hash"]);

  // The job started from the bytes already there.
  const int64_t presentBytes = before.BytesOf(present(before));
  const std::vector<json> reports = d.Seen("track-file-progress");
  auto firstWithBytes = std::find_if(reports.begin(), reports.end(), [](const json& r) { return r["bytes"] > 0; });
  ASSERT_NE(firstWithBytes, reports.end());
  EXPECT_EQ((*firstWithBytes)["bytes"], presentBytes) << firstWithBytes->dump();
  EXPECT_EQ((*firstWithBytes)["state"], "pending") << firstWithBytes->dump();
  EXPECT_NE(logs(d).find("Resuming"), std::string::npos) << logs(d);

  EXPECT_TRUE(journals(d).empty());
  EXPECT_FALSE(fs::exists(dataFile(d, "big.mov")));
  EXPECT_EQ(d.Stop(), 3);
}

// A canceled download resumes under every conflict setting, into the same
// name, fetching only the parts it lacks.
TEST(DownloadResumeTest, ACanceledDownloadResumesUnderEveryConflictSetting) {
  for (const std::string conflict : {"keep-both", "overwrite", "skip", "ask"}) {
    SCOPED_TRACE(conflict);
    Download d(service({file("clip", "clip.mov", kClipSize)}), {}, conflict);
    const JournalRecord before = cancelAfterOnePart(d);
    EXPECT_EQ(fs::file_size(d.Dest() + "/clip.mov"), 0u) << "a cancel leaves only the placeholder";
    EXPECT_EQ(journals(d).size(), 1u) << "a cancel keeps the journal";

    resumeFetchingOnly(d, "clip", before, 2);
    EXPECT_EQ(readFile(d.Dest() + "/clip.mov"), d.Content("clip"));
    EXPECT_FALSE(fs::exists(d.Dest() + "/clip 1.mov"));
    EXPECT_NE(logs(d).find("Resuming"), std::string::npos) << logs(d);
    EXPECT_TRUE(journals(d).empty());
    EXPECT_FALSE(fs::exists(dataFile(d, "clip.mov")));
    EXPECT_EQ(d.Stop(), 3);
  }
}

// After the system restarted, only the parts flushed to disk count: parts
// that were merely written then may have been lost with the system's cache.
TEST(DownloadResumeTest, AfterARestartOfTheSystemOnlyThePartsOnDiskCount) {
  Download d(service({file("clip", "clip.mov", kClipSize)}));
  const JournalRecord before = cancelAfterOnePart(d);
  d.KillWorker();
  // Every part written in an earlier boot, and only the one fetched on disk.
  const std::string path = journals(d).front();
  json j = json::parse(readFile(path));
  std::string complete(3, '0');
  for (std::size_t i = 0; i < 3; ++i) complete[i] = present(before)[i] ? '1' : '0';
  j["boot"] = "an-earlier-boot";
  j["written"] = "111";
  j["complete"] = complete;
  std::ofstream(path, std::ios::trunc) << j.dump();

  d.StartWorker();
  resumeFetchingOnly(d, "clip", before, 2);
  EXPECT_EQ(readFile(d.Dest() + "/clip.mov"), d.Content("clip"));
  EXPECT_EQ(d.Stop(), 3);
}

// The disk checks ask for room for what is missing only: the parts a
// resumed file already holds take their room on the volume.
TEST(DownloadResumeTest, AResumeNeedsRoomOnlyForThePartsItLacks) {
  Download d(service({file("clip", "clip.mov", kClipSize)}));
  const JournalRecord before = cancelAfterOnePart(d);
  ASSERT_EQ(presentParts(before), 1u);
  d.KillWorker();
  // Room for the whole file but its smallest part (5 MiB and 11 bytes).
  d.SetWorkerEnv("QUENTA_TEST_VOLUME_FREE_BYTES", std::to_string(kClipSize - 5 * kMiB - 12));
  d.StartWorker();
  ASSERT_EQ(d.Request({{"jobId", "job-again"}, {"assetIds", {"clip"}}})["error"], "");
  const json end = d.WaitForEnd("job-again");
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << logs(d);
  EXPECT_EQ(readFile(d.Dest() + "/clip.mov"), d.Content("clip"));
  EXPECT_EQ(d.Stop(), 3);
}

// A file that no journal can resume (a single part) keeps nothing but its
// placeholder once canceled.
TEST(DownloadResumeTest, ACanceledFileWithoutAJournalLeavesOnlyItsPlaceholder) {
  Download d(service({file("small", "small.wav", 3000)}));
  d.control("POST", "/_sim/faults", {{"route", "storage.get"}, {"faults", {{{"delay_ms", 3600000}, {"repeat", 1000}}}}});
  ASSERT_EQ(d.Request({{"assetIds", {"small"}}})["error"], "");
  ASSERT_TRUE(d.WaitForState([&](const json&) { return d.Sim().Count("storage.get") >= 1; }));
  EXPECT_TRUE(fs::exists(dataFile(d, "small.wav")));
  d.Send("cancel-download-jobs", R"(["job-1"])");
  EXPECT_EQ(d.WaitForEnd()["isCanceled"], true);
  EXPECT_TRUE(d.WaitForState([&](const json&) { return !fs::exists(dataFile(d, "small.wav")); }));
  EXPECT_EQ(fs::file_size(d.Dest() + "/small.wav"), 0u);
  EXPECT_TRUE(journals(d).empty());
  EXPECT_EQ(d.Stop(), 3);
}

// What no longer matches the journal downloads from scratch (every part
// read) with the right bytes, and leaves neither a journal nor a data file.
TEST(DownloadResumeTest, WhatNoLongerMatchesItsJournalDownloadsFromScratch) {
  struct Case {
    const char* what;
    const char* source;  // the asset whose record is asked for under the id "clip"
    std::function<void(Download&)> change;
  };
  const std::vector<Case> cases = {
      {"another size", "longer", [](Download&) {}},
      {"another checksum", "reseeded", [](Download&) {}},
      {"a truncated data file", "clip",
       [](Download& d) { fs::resize_file(dataFile(d, "clip.mov"), 10 * kMiB); }},
      {"a replaced data file", "clip",
       [](Download& d) {
         const std::string data = dataFile(d, "clip.mov");
         fs::copy_file(data, data + ".copy");
         fs::rename(data + ".copy", data);
       }},
      {"a damaged journal", "clip",
       [](Download& d) { std::ofstream(journals(d).front(), std::ios::trunc) << "{\"version\":1,\"path\":"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Download d(service({file("clip", "clip.mov", kClipSize, {{"seed", 1}}),
                        file("longer", "longer.mov", kClipSize + 1000, {{"seed", 1}}),
                        file("reseeded", "reseeded.mov", kClipSize, {{"seed", 2}})}),
               {}, "overwrite");
    cancelAfterOnePart(d);
    c.change(d);

    json asset = d.SimAsset(c.source)["record"];
    asset["id"] = "clip";
    asset["name"] = "clip.mov";
    ASSERT_EQ(d.Request({{"jobId", "job-again"}, {"assets", {asset}}})["error"], "");
    const json end = d.WaitForEnd("job-again");
    EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << logs(d);
    EXPECT_EQ(logs(d).find("Resuming"), std::string::npos) << logs(d);
    EXPECT_EQ(readOffsets(d), (std::multiset<int64_t>{0, 20 * kMiB, 40 * kMiB}));
    EXPECT_EQ(readFile(d.Dest() + "/clip.mov"), d.Content(c.source));
    EXPECT_TRUE(journals(d).empty());
    EXPECT_FALSE(fs::exists(dataFile(d, "clip.mov")));
    EXPECT_EQ(d.Stop(), 3);
  }
}

// At start, a journal whose file or data file is gone, or that was not
// touched for longer than it is kept, goes (its data file with it); one
// that can still be resumed stays.
TEST(DownloadResumeTest, JournalsThatCanNoLongerBeResumedAreRemovedAtStart) {
  struct Case {
    const char* what;
    std::function<void(Download&)> change;
    bool kept;
    bool dataKept;
  };
  const std::vector<Case> cases = {
      {"untouched", [](Download&) {}, true, true},
      {"the file removed", [](Download& d) { fs::remove(d.Dest() + "/clip.mov"); }, false, false},
      {"the data file removed", [](Download& d) { fs::remove(dataFile(d, "clip.mov")); }, false, false},
      {"older than kept",
       [](Download& d) {
         const auto old = fs::last_write_time(journals(d).front()) - std::chrono::hours(24 * 31);
         fs::last_write_time(journals(d).front(), old);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Download d(service({file("clip", "clip.mov", kClipSize)}));
    cancelAfterOnePart(d);
    d.KillWorker();
    c.change(d);
    d.StartWorker();  // awake: the clean-up has run
    EXPECT_EQ(journals(d).size(), c.kept ? 1u : 0u);
    EXPECT_EQ(fs::exists(dataFile(d, "clip.mov")), c.dataKept);
    EXPECT_EQ(d.Stop(), 3);
  }
}

}  // namespace
}  // namespace quenta
