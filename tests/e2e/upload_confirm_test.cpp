// How an upload ends once its bytes are sent, end to end: confirmed by the
// realtime channel alone or by polling alone, verified by size when the
// service's checksum never comes, marked unverified when the service never
// confirms, failed on a checksum mismatch; and what happens to part
// addresses that expire and to unfinished assets of a cancelled job. The
// real quenta-worker against korvid-sim, with the worker's durations shrunk
// through its timing table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/upload_fixture.h"

namespace quenta {
namespace {

using namespace test::upload;  // NOLINT: the fixture's vocabulary

bool ended(const Upload& u, const std::string& jobID = "job-1") {
  for (const json& p : u.Seen("job-progress")) {
    if (p["jobId"] == jobID && (p["isComplete"] == true || p["isCanceled"] == true)) return true;
  }
  return false;
}

TEST(UploadConfirmTest, TheRealtimeChannelAloneConfirmsAndVerifies) {
  Upload u(uploadService());
  u.RefuseEvery("rest.upload_status", 503);  // polling learns nothing
  writeFile(u.Src() + "/a.mov", 3000);
  EXPECT_EQ(u.Request({u.Src() + "/a.mov"})["error"], "");
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << u.Log();
  EXPECT_EQ(u.Content(u.AssetOf(u.Src() + "/a.mov")), readFile(u.Src() + "/a.mov"));
  EXPECT_GE(u.control("GET", "/_sim/counters")["realtime"]["joins"], 1);
  // The address carries the whole authorization value, its scheme too.
  const json dials = u.control("GET", "/_sim/requests?name=realtime&limit=10");
  ASSERT_FALSE(dials.empty());
  for (const json& dial : dials) {
    EXPECT_TRUE(dial["target"].get<std::string>().starts_with("/socket/websocket?Authorization=Bearer%20eyJ"))
        << dial["target"];
  }
}

TEST(UploadConfirmTest, PollingAloneVerifiesWhenTheRealtimeChannelIsOutOfReach) {
  struct Case {
    const char* name;
    int accountVersion;
    std::string refused;     // the route refused for the whole run ...
    int status;              // ... with this status
    std::string polled;      // the route of the status check
    bool lookupFails;        // the folder's project cannot be found for the channel
  };
  const Case cases[] = {
      // The permission check finds the project; the realtime server refuses
      // every connection.
      {"REST, the realtime server refusing", 2, "realtime", 503, "rest.upload_status", false},
      // No permission check: the realtime set-up's own lookup of the project
      // fails, so the job never asks for a channel.
      {"GraphQL, the project not found", 4, "graphql.GetProject", 404, "graphql.GetUploadStatus", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upload u(uploadService(c.accountVersion));
    u.RefuseEvery(c.refused, c.status);
    writeFile(u.Src() + "/a.mov", 3000);
    EXPECT_EQ(u.Request({u.Src() + "/a.mov"}, {{"accountVersion", c.accountVersion}})["error"], "");
    const json end = u.WaitForEnd();
    EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << u.Log();
    const bool planB =
        u.Log().find("Failed to connect to the realtime server. Don't worry we got a plan B") != std::string::npos;
    EXPECT_EQ(planB, c.lookupFails) << u.Log();
    EXPECT_EQ(u.control("GET", "/_sim/counters")["realtime"]["joins"], 0);
    EXPECT_GE(u.Sim().Count(c.polled), 1);
  }
}

TEST(UploadConfirmTest, AChecksumThatNeverComesEndsInASizeComparison) {
  Upload u(uploadService());
  u.HashDelay(3600 * 1000);
  writeFile(u.Src() + "/a.mov", 3000);
  EXPECT_EQ(u.Request({u.Src() + "/a.mov"})["error"], "");
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["complete"], 1) << end.dump() << "\n" << u.Log();
  EXPECT_EQ(end["stats"]["verified"], 0);
  EXPECT_NE(u.Log().find("#️⃣ Verification timeout. xxHash unavailable "), std::string::npos) << u.Log();
}

TEST(UploadConfirmTest, AnUploadTheServiceNeverConfirmsEndsUnverified) {
  // 4 hours shrunk to a few seconds.
  Upload u(uploadService(), {{"QUENTA_TEST_TIME_DIVISOR", "2000"}});
  // Storage answers the part without keeping it: the service never
  // assembles the file.
  u.control("POST", "/_sim/faults", {{"route", "storage.put"}, {"faults", {{{"status", 200}, {"repeat", 100}}}}});
  writeFile(u.Src() + "/a.mov", 3000);
  EXPECT_EQ(u.Request({u.Src() + "/a.mov"})["error"], "");
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["complete"], 1) << end.dump() << "\n" << u.Log();
  EXPECT_EQ(end["stats"]["verified"], 0);
  EXPECT_NE(u.Log().find("⚠️  Unverified"), std::string::npos) << u.Log();
}

TEST(UploadConfirmTest, AChecksumMismatchFailsTheFile) {
  Upload u(uploadService());
  u.HashDelay(3600 * 1000);                   // the service's own checksum never comes
  u.RefuseEvery("rest.upload_status", 503);  // nor does polling end the wait
  writeFile(u.Src() + "/a.mov", 3000);
  EXPECT_EQ(u.Request({u.Src() + "/a.mov"})["error"], "");
  // Announce a wrong checksum on the project's channel until the job ends.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!ended(u) && std::chrono::steady_clock::now() < giveUp) {
    const std::string id = u.AssetOf(u.Src() + "/a.mov");
    if (!id.empty()) {
      json record = u.SimAsset(id)["record"];
      record["checksums"] = {{"xx_hash", "0123456789abcdef"}};
      u.control("POST", "/_sim/realtime/broadcast",
                {{"topic", "projects:proj"}, {"event", "AssetUploadCompleted"}, {"payload", {{"data", record}}}});
    }
    ASSERT_TRUE(u.WaitForState([](const json&) { return true; }));
  }
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["error"], 1) << end.dump() << "\n" << u.Log();
  EXPECT_NE(u.Log().find("The uploaded file xxHash checksum mismatches: 0123456789abcdef | Expected: "),
            std::string::npos)
      << u.Log();
}

TEST(UploadConfirmTest, AnExpiredPartAddressIsRenewedForGraphQLAndFatalForREST) {
  for (int version : {4, 2}) {
    SCOPED_TRACE(version);
    Upload u(uploadService(version));
    writeFile(u.Src() + "/a.mov", 12 * 1024 * 1024);
    // Slow enough that the part is still on its way when the job pauses.
    u.Send("set-transfer-bandwidth",
           R"({"throttle-download":false,"download-bandwidth":0,"throttle-upload":true,"upload-bandwidth":1})");
    ASSERT_TRUE(u.WaitForState([](const json& s) { return s["upload"]["rate"] != 0; }));
    EXPECT_EQ(u.Request({u.Src() + "/a.mov"}, {{"accountVersion", version}})["error"], "");
    // The part is on its way once the file reports bytes sent.
    ASSERT_TRUE(u.Next([](const json& e) {
      return e["type"] == "track-file-progress" && e["data"].value("bytes", int64_t{0}) > 0;
    }));
    auto paused = [&](bool value) {
      return u.Next([&](const json& e) { return e["type"] == "job-progress" && e["data"]["isPaused"] == value; });
    };
    u.Send("pause-resume-upload-job", R"({"responseEvent":"p","data":{"jobId":"job-1","action":"pause"}})");
    ASSERT_TRUE(paused(true));
    // Every address handed out so far expires; the part resumes with one.
    u.control("POST", "/_sim/expire", {{"what", "urls"}});
    u.Send("set-transfer-bandwidth",
           R"({"throttle-download":false,"download-bandwidth":0,"throttle-upload":false,"upload-bandwidth":0})");
    u.Send("pause-resume-upload-job", R"({"responseEvent":"r","data":{"jobId":"job-1","action":"resume"}})");
    const json end = u.WaitForEnd();
    if (version == 4) {
      EXPECT_EQ(end["stats"]["verified"], 1) << end.dump() << "\n" << u.Log();
      EXPECT_EQ(u.Content(u.AssetOf(u.Src() + "/a.mov")), readFile(u.Src() + "/a.mov"));
    } else {
      EXPECT_EQ(end["stats"]["error"], 1) << end.dump() << "\n" << u.Log();
    }
  }
}

TEST(UploadConfirmTest, CancelDeletesOnlyTheAssetsWhoseBytesWereNotAllSent) {
  Upload u(uploadService());
  u.HashDelay(3600 * 1000);  // the sent file stays waiting for its checksum
  writeFile(u.Src() + "/small.mov", 1000, 1);
  writeFile(u.Src() + "/big.mov", 12 * 1024 * 1024, 2);
  u.Send("set-transfer-bandwidth",
         R"({"throttle-download":false,"download-bandwidth":0,"throttle-upload":true,"upload-bandwidth":1})");
  ASSERT_TRUE(u.WaitForState([](const json& s) { return s["upload"]["rate"] != 0; }));
  EXPECT_EQ(u.Request({u.Src() + "/small.mov", u.Src() + "/big.mov"})["error"], "");
  // Wait until the small file is assembled by the service and the big one
  // is on its way.
  ASSERT_TRUE(u.WaitForState([&](const json&) {
    const std::string small = u.AssetOf(u.Src() + "/small.mov");
    return !small.empty() && !u.SimAsset(small)["record"].value("upload_completed_at", json()).is_null() &&
           !u.AssetOf(u.Src() + "/big.mov").empty();
  }));
  u.Send("cancel-upload-jobs", R"(["job-1"])");
  EXPECT_EQ(u.WaitForEnd()["isCanceled"], true);
  ASSERT_TRUE(u.WaitForState([&](const json&) { return u.Sim().Count("rest.batch_delete") >= 1; }));
  const json deletions = u.control("GET", "/_sim/requests?name=rest.batch_delete&limit=10");
  ASSERT_EQ(deletions.size(), 1u);
  const std::string body = deletions[0]["body"];
  EXPECT_NE(body.find(u.AssetOf(u.Src() + "/big.mov")), std::string::npos) << body;
  EXPECT_EQ(body.find(u.AssetOf(u.Src() + "/small.mov")), std::string::npos) << body;
}

}  // namespace
}  // namespace quenta
