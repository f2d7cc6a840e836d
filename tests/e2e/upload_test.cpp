// Uploads end to end: the real quenta-worker, korvid-sim, and the bytes the
// service stored. A test writes local files, sends "upload-paths", follows
// the reply, the notices and the job's progress until it ends, then
// compares what the service holds with the local files and reads the job
// log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/upload_fixture.h"

namespace quenta {
namespace {

using namespace test::upload;  // NOLINT: the fixture's vocabulary

TEST(UploadTest, AFileAndANestedTreeLandWithTheirBytesAndVerified) {
  Upload u(uploadService());
  const std::string trip = u.Src() + "/Trip";
  writeFile(trip + "/A001.mov", 40 * 1024 * 1024 + 3, 1);  // several parts
  writeFile(trip + "/Sound/take1.wav", 5000, 2);
  writeFile(trip + "/.cache/notes.txt", 300, 3);          // hidden entries are uploaded
  writeFile(trip + "/.DS_Store", 10, 4);                   // never uploaded
  fs::create_symlink(trip + "/A001.mov", trip + "/link.mov");  // links are not followed
  writeFile(u.Src() + "/poster.jpg", 70000, 5);

  const json reply = u.Request({trip, u.Src() + "/poster.jpg"});
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(reply["logFilePath"].get<std::string>().rfind(u.Src() + "/", 0), 0u) << reply.dump();
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 4) << end.dump() << "\n" << u.Log();
  EXPECT_EQ(end["stats"]["error"], 0);
  // Every request waits its turn in the service's pacing: one per folder and
  // file, and the target folder, its project, team and account once each.
  EXPECT_EQ(u.Sim().Count("rest.create_child"), 7);
  for (const char* route : {"rest.asset", "rest.project", "rest.team", "rest.account"}) {
    EXPECT_EQ(u.Sim().Count(route), 1) << route;
  }

  for (const auto& [path, name, parent] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {trip + "/A001.mov", "A001.mov", "Trip"},
           {trip + "/Sound/take1.wav", "take1.wav", "Sound"},
           {trip + "/.cache/notes.txt", "notes.txt", ".cache"},
           {u.Src() + "/poster.jpg", "poster.jpg", "Inbox"}}) {
    SCOPED_TRACE(path);
    const std::string id = u.AssetOf(path);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(u.NameAndParent(id), std::make_pair(name, parent));
    EXPECT_EQ(u.Content(id), readFile(path));
  }
  EXPECT_EQ(u.AssetOf(trip + "/.DS_Store"), "");
  EXPECT_EQ(u.AssetOf(trip + "/link.mov"), "");
  EXPECT_EQ(u.Stop(), 3);
}

// The batch's status changes once: "UPLOADING" goes out with the first
// file's start, not with every file's.
TEST(UploadTest, GraphQLAccountsOpenATransferBatchAndFollowItsStatus) {
  Upload u(uploadService(4));
  const std::vector<std::string> paths = {u.Src() + "/a.mov", u.Src() + "/b.mov", u.Src() + "/c.mov"};
  for (const std::string& path : paths) writeFile(path, 2000);
  EXPECT_EQ(u.Request(paths, {{"accountVersion", 4}})["error"], "");
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 3) << end.dump() << "\n" << u.Log();
  for (const std::string& path : paths) EXPECT_EQ(u.Content(u.AssetOf(path)), readFile(path)) << path;
  EXPECT_EQ(u.Sim().Count("graphql.CreateTransferBatch"), 1);
  // The status updates may still be on their way when the job ends.
  ASSERT_TRUE(u.WaitForState([&](const json&) { return u.Sim().Count("graphql.UpdateTransferBatch") >= 2; }))
      << u.Log();
  std::vector<std::string> statuses;
  const json updates = u.control("GET", "/_sim/requests?name=graphql.UpdateTransferBatch&limit=100");
  for (const json& r : updates) {
    const json body = json::parse(r["body"].get<std::string>(), nullptr, false);
    statuses.push_back(body.dump());
  }
  ASSERT_EQ(statuses.size(), 2u) << testing::PrintToString(statuses) << "\n" << u.Log();
  EXPECT_NE(statuses[0].find("PROCESSING"), std::string::npos) << statuses[0];
  EXPECT_NE(statuses[1].find("UPLOADING"), std::string::npos) << statuses[1];
}

TEST(UploadTest, AMissingPathFailsAloneAndPathsOutsideTheRootsAreRefused) {
  Upload u(uploadService());
  writeFile(u.Src() + "/here.mov", 1000);
  EXPECT_EQ(u.Request({u.Src() + "/here.mov", u.Src() + "/gone.mov"})["error"], "");
  const json end = u.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump();
  EXPECT_EQ(end["stats"]["error"], 1) << end.dump();
  EXPECT_NE(u.Log().find("Skipping upload because the path does not exist: \"" + u.Src() + "/gone.mov\""),
            std::string::npos)
      << u.Log();

  // Outside every allowed root: a notice and no reply at all.
  const std::string outside = u.Dir() + "/elsewhere.mov";
  writeFile(outside, 10);
  u.Send("upload-paths", json{{"responseEvent", "r2"},
                              {"data", {{"jobId", "job-2"}, {"folderAssetId", "inbox"}, {"paths", {outside}},
                                        {"allowedRoots", {u.Src()}}}}}
                             .dump());
  ASSERT_TRUE(u.Next([](const json& e) { return e["type"] == "message"; }));
  const json notice = u.Seen("message").back();
  EXPECT_EQ(notice["code"], 710) << notice.dump();
  EXPECT_EQ(notice["title"], "Upload failed");
  // A wrong payload: 510.
  u.Send("upload-paths", R"({"responseEvent":"r3","data":{"paths":"a"}})");
  ASSERT_TRUE(u.Next([](const json& e) { return e["type"] == "message"; }));
  EXPECT_EQ(u.Seen("message").back()["code"], 510);
  EXPECT_TRUE(u.Seen("r2").empty());
  EXPECT_TRUE(u.Seen("r3").empty());
  EXPECT_EQ(u.Stop(), 3);
}

TEST(UploadTest, ARefusedPermissionNamesTheTotals) {
  Upload u(uploadService(2, {{"archived_at", "2026-01-01T00:00:00Z"}}));
  writeFile(u.Src() + "/a.mov", 1234);
  writeFile(u.Src() + "/b.mov", 766);
  const json reply = u.Request({u.Src() + "/a.mov", u.Src() + "/b.mov"});
  const std::string error = "Can not upload assets to an archived project\nTotal files: 2 | total bytes: 2000";
  EXPECT_EQ(reply["error"], error);
  ASSERT_TRUE(u.Next([](const json& e) { return e["type"] == "message"; }));
  EXPECT_EQ(u.Seen("message").back(),
            (json{{"type", "error"}, {"title", "Upload failed"}, {"message", error}, {"code", 700}}));
  EXPECT_NE(u.Log().find(error), std::string::npos) << u.Log();
  EXPECT_EQ(u.Sim().Count("storage.put"), 0);
}

}  // namespace
}  // namespace quenta
