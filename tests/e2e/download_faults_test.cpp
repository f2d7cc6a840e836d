// Downloads end to end when things go wrong or change under way: a storm of
// 503 answers from storage, the breaker's trial given to a job that is
// canceled, a read that stalls, a job moved ahead of
// another while slots are taken, a listing whose files start before it
// ends, and a folder whose contents no longer fit once listed. The real quenta-worker against korvid-sim, with the worker's
// durations shrunk through its timing table.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/download_fixture.h"
#include "support/sync.h"

namespace quenta {
namespace {

using namespace test::download;  // NOLINT: the fixture's vocabulary

// The storage reads of the sim's request log, oldest first.
std::vector<json> storageReads(Download& d) {
  json answer = d.control("GET", "/_sim/requests?name=storage.get&limit=1000");
  std::vector<json> reads;
  for (const json& r : answer) reads.push_back(r);
  return reads;
}

TEST(DownloadFaultsTest, AStormOf503AnswersEndsWithEveryFileVerified) {
  Download d(service({file("big", "big.mov", 45 * 1024 * 1024 + 11), file("small", "small.wav", 7000)}));
  d.control("POST", "/_sim/faults",
            {{"route", "storage.get"}, {"faults", {{{"status", 503}, {"body", "slow down"}, {"repeat", 12}}}}});
  EXPECT_EQ(d.Request({{"assetIds", {"big", "small"}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 2) << end.dump() << "\n" << d.Log();
  EXPECT_EQ(end["stats"]["error"], 0);
  // Every refused read was tried again: 12 refusals and the 4 parts' reads.
  EXPECT_GE(d.Sim().Count("storage.get"), 12 + 4);
  EXPECT_EQ(readFile(d.Dest() + "/big.mov"), d.Content("big"));
  EXPECT_EQ(readFile(d.Dest() + "/small.wav"), d.Content("small"));
  EXPECT_EQ(d.Stop(), 3);
}

// The breaker opened by a storm gives its trial to a part of the job that
// is then canceled: the trial ends without a verdict and is handed back, so
// a later job still downloads.
TEST(DownloadFaultsTest, ATrialCanceledWithItsJobLeavesTheBreakerUsable) {
  json stormFiles = json::array();
  for (int i = 0; i < 8; ++i) stormFiles.push_back(file("s" + std::to_string(i), "s" + std::to_string(i) + ".mov", 2000));
  Download d(service({folder("storm", "Storm", stormFiles), file("later", "later.wav", 3000)}));
  auto breakerIs = [&](const char* state) {
    return d.WaitForState([&](const json& s) { return s["download"]["breaker"] == state; });
  };
  // Twelve refusals open the breaker; every read after them is held, the
  // trials' too, so a trial stays out.
  d.control("POST", "/_sim/faults",
            {{"route", "storage.get"},
             {"faults", {{{"status", 503}, {"repeat", 12}}, {{"delay_ms", 3600000}, {"repeat", 100000}}}}});
  EXPECT_EQ(d.Request({{"jobId", "job-storm"}, {"assetIds", {"storm"}}})["error"], "");
  ASSERT_TRUE(breakerIs("half-open"));

  d.Send("cancel-download-jobs", R"(["job-storm"])");
  EXPECT_EQ(d.WaitForEnd("job-storm")["isCanceled"], true);
  d.control("DELETE", "/_sim/faults");
  EXPECT_EQ(d.Request({{"jobId", "job-later"}, {"assetIds", {"later"}}})["error"], "");
  const json end = d.WaitForEnd("job-later");
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << d.Log();
  EXPECT_EQ(readFile(d.Dest() + "/later.wav"), d.Content("later"));
  EXPECT_TRUE(breakerIs("closed"));
  EXPECT_EQ(d.Stop(), 3);
}

// An original whose address names another scheme than http or https can
// never be fetched: its file fails at once, with the reason, instead of
// being tried again for a day.
TEST(DownloadFaultsTest, AnAddressOfAnotherSchemeFailsItsFileAtOnce) {
  Download d(service({file("a", "a.mov", 2000), file("b", "b.mov", 3000)}));
  json a = d.control("GET", "/_sim/assets/a")["record"];
  a["original"] = "file:///etc/passwd";
  json b = d.control("GET", "/_sim/assets/b")["record"];
  EXPECT_EQ(d.Request({{"assets", {a, b}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["error"], 1) << end.dump();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump();
  const std::string log = d.Log();
  EXPECT_NE(log.find("unsupported protocol scheme \"file\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Retrying download later"), std::string::npos) << log;
  EXPECT_EQ(readFile(d.Dest() + "/b.mov"), d.Content("b"));
  EXPECT_EQ(d.Stop(), 3);
}

// A name cannot forge or colour lines of the job log, and a failed read's
// address shows no signature there.
TEST(DownloadFaultsTest, NamesAndAddressesReachTheLogEscapedAndMasked) {
  Download d(service({file("a", "a.mov", 2000)}));
  json a = d.control("GET", "/_sim/assets/a")["record"];
  a["name"] = "a\n2026/12/18 10:00:00 ✅ Completed | ID: x | /forged.mov\n\x1b[2J.mov";
  d.control("POST", "/_sim/faults", {{"route", "storage.get"}, {"faults", {{{"drop", true}}}}});
  EXPECT_EQ(d.Request({{"assets", {a}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump();
  const std::string log = d.Log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  std::vector<std::string> naming;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("forged.mov") != std::string::npos) naming.push_back(line);
  }
  // The started and the verified line, each whole.
  ASSERT_EQ(naming.size(), 2u) << log;
  for (const std::string& line : naming) EXPECT_NE(line.find("| ID: a |"), std::string::npos) << line;
  EXPECT_NE(naming[1].find("Completed & verified"), std::string::npos) << naming[1];

  const std::size_t failed = log.find("Retrying download later. Get \"");
  ASSERT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("X-Amz-Signature=***", failed), std::string::npos) << log;
  for (std::size_t at = log.find("Signature="); at != std::string::npos; at = log.find("Signature=", at + 1)) {
    EXPECT_EQ(log.substr(at + 10, 3), "***") << log;
  }
  EXPECT_EQ(d.Stop(), 3);
}

TEST(DownloadFaultsTest, AStalledReadIsGivenUpAndTheFileFetchedAgain) {
  Download d(service({file("clip", "clip.mov", 300000)}));
  // The first read sends a little and then nothing until the worker leaves.
  d.control("POST", "/_sim/faults", {{"route", "storage.get"}, {"faults", {{{"stall_after", 1000}}}}});
  EXPECT_EQ(d.Request({{"assetIds", {"clip"}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << d.Log();
  EXPECT_EQ(d.Sim().Count("storage.get"), 2);
  EXPECT_NE(d.Log().find("⚠️ Failed file part clip@0. Retrying download later. no data for 2.4s"), std::string::npos)
      << d.Log();
  EXPECT_EQ(readFile(d.Dest() + "/clip.mov"), d.Content("clip"));
}

TEST(DownloadFaultsTest, AJobMovedAheadTakesTheNextFreeSlot) {
  // Slow enough that no part ends by itself during the test: slots free
  // only when the test frees them.
  Download d(service({file("first", "first.mov", 10 * 1024 * 1024), file("long", "long.mov", 80 * 1024 * 1024),
                      file("short", "short.mov", 2000)}));
  d.Send("set-transfer-bandwidth",
         R"({"throttle-download":true,"download-bandwidth":1,"throttle-upload":false,"upload-bandwidth":0})");
  ASSERT_TRUE(d.WaitForState([](const json& s) { return s["download"]["rate"] != 0; }));
  auto readsReach = [&](int64_t n) {
    return d.WaitForState([&](const json&) { return d.Sim().Count("storage.get") >= n; });
  };

  // "first" takes one slot; three of the four parts of "long" take the rest.
  EXPECT_EQ(d.Request({{"jobId", "job-0"}, {"assetIds", {"first"}}})["error"], "");
  ASSERT_TRUE(readsReach(1));
  EXPECT_EQ(d.Request({{"jobId", "job-1"}, {"assetIds", {"long"}}})["error"], "");
  ASSERT_TRUE(readsReach(4));
  EXPECT_EQ(d.Request({{"jobId", "job-2"}, {"assetIds", {"short"}}})["error"], "");
  d.Send("job-reorder", R"({"jobId":"job-2","nextJobId":"job-1","transferType":"download"})");
  ASSERT_TRUE(d.WaitForState(
      [](const json& s) { return s["download"]["order"] == json::array({"job-0", "job-2", "job-1"}); }));
  EXPECT_EQ(d.Sim().Count("storage.get"), 4) << "a slot was free before the order changed";

  // Canceling the first job frees one slot: the job moved ahead takes it,
  // not the waiting part of "long".
  d.Send("cancel-download-jobs", R"(["job-0"])");
  ASSERT_TRUE(readsReach(5));
  const std::vector<json> reads = storageReads(d);
  ASSERT_GE(reads.size(), 5u);
  EXPECT_NE(reads[4]["headers"].dump().find("bytes=0-1999"), std::string::npos) << reads[4].dump();
  EXPECT_EQ(d.WaitForEnd("job-2")["stats"]["verified"], 1);
  EXPECT_EQ(readFile(d.Dest() + "/short.mov"), d.Content("short"));
  d.Send("cancel-download-jobs", R"(["job-1"])");
  EXPECT_EQ(d.WaitForEnd("job-1")["isCanceled"], true);
  EXPECT_EQ(d.Stop(), 3);
}

TEST(DownloadFaultsTest, AFolderThatNoLongerFitsOnceListedAbortsTheJob) {
  // The top level's sizes fit; the files found inside the folder do not.
  Download d(service({folder("f", "Reels", {file("a", "a.mov", 3000), file("b", "b.mov", 3000)})}),
             {{"QUENTA_TEST_VOLUME_FREE_BYTES", "5000"}});
  const json reply = d.Request({{"assetIds", {"f"}}});
  const std::string error =
      "Aborting download. Not enough space available on the hard drive. Free disk space: 5.0 KB. Download size: 6.0 KB";
  EXPECT_EQ(reply["error"], error);
  EXPECT_EQ(reply["paths"], json::array({d.Dest() + "/Reels"}));
  EXPECT_NE(d.Log().find(error), std::string::npos) << d.Log();
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 0) << end.dump();
  EXPECT_EQ(end["stats"]["error"], 2) << end.dump();
  EXPECT_EQ(d.Sim().Count("storage.get"), 0);
  EXPECT_EQ(d.Stop(), 3);
}

// What is listed so far fits: its files download while the rest of the
// listing is still on its way (here a second page that never comes).
TEST(DownloadFaultsTest, FilesThatFitStartWhileTheListingGoesOn) {
  json files = json::array();
  for (int i = 0; i < 151; ++i) files.push_back(file("p" + std::to_string(i), "p" + std::to_string(i) + ".mov", 100));
  Download d(service({folder("f", "Pages", files)}));
  d.control("POST", "/_sim/faults",
            {{"route", "rest.children"}, {"faults", {{{"delay_ms", 3600000}, {"match", "page=2"}}}}});
  d.Post({{"assetIds", {"f"}}});  // answered once the listing ends
  EXPECT_TRUE(test::Eventually([&] { return d.Sim().Count("storage.get") >= 150; }))
      << d.Sim().Count("storage.get") << " reads while the second page is held";
  d.Send("cancel-download-jobs", R"(["job-1"])");
  EXPECT_TRUE(d.Next([](const json& e) { return e["type"] == "download-reply"; }));
  EXPECT_EQ(d.WaitForEnd()["isCanceled"], true);
  EXPECT_EQ(d.Stop(), 3);
}

// A job that outgrows the volume while it is listed is held at once: the
// files of the page that made it too big are never read, and the job is
// aborted when the listing ends.
TEST(DownloadFaultsTest, AJobThatOutgrowsTheVolumeReadsNoMoreThanWhatFitted) {
  Download d(service({folder("f", "Reels", {file("a", "a.mov", 3000), folder("g", "More", {file("b", "b.mov", 3000)})})}),
             {{"QUENTA_TEST_VOLUME_FREE_BYTES", "5000"}});
  const json reply = d.Request({{"assetIds", {"f"}}});
  EXPECT_EQ(reply["error"],
            "Aborting download. Not enough space available on the hard drive. Free disk space: 5.0 KB. Download size: "
            "6.0 KB");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["isComplete"], true) << end.dump();
  const std::string original = d.control("GET", "/_sim/assets/b")["record"]["original"];
  const std::string bPath = original.substr(0, original.find('?'));
  for (const json& read : storageReads(d)) {
    const std::string target = read["target"];
    EXPECT_FALSE(bPath.ends_with(target.substr(0, target.find('?')))) << read.dump();
  }
  EXPECT_EQ(d.Stop(), 3);
}

}  // namespace
}  // namespace quenta
