// Conform end to end: the real worker reads an edit list, searches a folder
// of korvid-sim for its names (the folder's tree, then the library search),
// records the names it cannot find as skipped items and downloads the rest.
// The tests follow the job's reports, read its log and compare the bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <regex>
#include <string>

#include "e2e/download_fixture.h"

namespace quenta {
namespace {

using namespace test::download;  // NOLINT: the fixture's vocabulary

class Conform : public Download {
 public:
  using Download::Download;

  // Writes an edit list into the scratch folder and returns its path.
  std::string List(const std::string& name, const std::string& text) {
    const std::string path = Dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  void Start(const std::string& listPath, const std::string& folderID, json extra = json::object()) {
    json data = {{"jobId", "job-1"}, {"destination", Dest()}, {"listPath", listPath},
                 {"folderAssetId", folderID}, {"accountId", "acct"}};
    data.update(extra);
    Send("conform-download", data.dump());
  }

  // The notice the worker sent next.
  json NextNotice() {
    json notice;
    EXPECT_TRUE(Next([&](const json& e) {
      if (e["type"] != "message") return false;
      notice = e["data"];
      return true;
    }));
    return notice;
  }
};

// A chain of folders, depth levels deep, with file at its bottom.
json chain(int depth, json bottom) {
  json node = std::move(bottom);
  for (int level = depth; level >= 1; --level) {
    node = folder("level" + std::to_string(level), "Level " + std::to_string(level), {node});
  }
  return node;
}

std::string clipItem(const std::string& pathURL, int duration) {
  return "<clipitem><file><name>x</name><pathurl>" + pathURL + "</pathurl><duration>" + std::to_string(duration) +
         "</duration></file></clipitem>";
}

TEST(ConformTest, NamesFoundInTheTreeAndBySearchAreDownloadedAndTheRestSkipped) {
  // The edit's folder holds a clip under another container, an image
  // sequence stored as a folder, and a clip two names point at; one clip
  // lies deeper than the tree reaches, one outside the folder.
  Conform c(service({
      folder("edit", "Edit",
             {file("a001", "A001C003.mxf", 3000),
              folder("shot", "shot", {file("f1", "shot_0001.dpx", 700), file("f2", "shot_0002.dpx", 700)}),
              file("b002", "B002.mov", 1200),
              chain(20, file("deep", "deep_take.mov", 900))}),
      file("outside", "outside.mov", 500),
  }));
  const std::string list = c.List(
      "cut.xml",
      "<?xml version=\"1.0\"?>\n<xmeml version=\"5\"><sequence><name>Cut</name><media>"
      "<video><track>" +
          clipItem("file:///Volumes/Media/A001C003.mov", 100) + clipItem("file:///Volumes/Media/shot_0001.dpx", 48) +
          clipItem("file:///Volumes/Media/B002.mov", 10) + "</track><track>" +
          clipItem("file:///Volumes/Media/deep_take.mov", 10) + clipItem("file:///Volumes/Media/outside.mov", 10) +
          clipItem("file:///Volumes/Media/B002.mp4", 10) + "</track></video><audio><track>" +
          clipItem("file:///Volumes/Sound/nowhere%20to%20be.wav", 10) + clipItem("file:///Volumes/Media/B002.mov", 10) +
          "</track></audio></media></sequence></xmeml>\n");
  c.Start(list, "edit");
  const json end = c.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 5) << end.dump();  // A001C003, two frames, B002 once, deep_take
  EXPECT_EQ(end["stats"]["error"], 2);                   // outside.mov and the sound file
  EXPECT_EQ(readFile(c.Dest() + "/A001C003.mxf"), c.Content("a001"));
  EXPECT_EQ(readFile(c.Dest() + "/shot/shot_0002.dpx"), c.Content("f2"));
  EXPECT_EQ(readFile(c.Dest() + "/B002.mov"), c.Content("b002"));
  EXPECT_FALSE(fs::exists(c.Dest() + "/B002 1.mov"));
  EXPECT_EQ(readFile(c.Dest() + "/deep_take.mov"), c.Content("deep"));
  EXPECT_FALSE(fs::exists(c.Dest() + "/outside.mov"));
  EXPECT_TRUE(c.Seen("message").empty()) << c.Seen("message")[0].dump();

  const std::string log = c.Log();
  const std::string title = "\U0001F575\uFE0F\u200D\u2642\uFE0F BEGIN SEARCH FOR:";
  EXPECT_NE(log.find(title + "\n" + std::string(34, '=') +
                     "\nA001C003.mov\nshot.dpx\nB002.mov\ndeep_take.mov\noutside.mov\nB002.mp4\nnowhere to be.wav\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("✅ Found 4 files"), std::string::npos) << log;
  EXPECT_NE(log.find("(folder) shot\t| matching: shot.dpx"), std::string::npos) << log;
  EXPECT_NE(log.find("(file) deep_take.mov\t| matching: deep_take.mov"), std::string::npos) << log;
  EXPECT_NE(log.find("❌ Missing 2 files\n" + std::string(std::string("❌ Missing 2 files").size(), '=') +
                     "\noutside.mov\nnowhere to be.wav\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("---- Downloading ----"), std::string::npos) << log;
  EXPECT_NE(log.find("Could not find the file on Korvid"), std::string::npos) << log;
  // The missing names are failed items of size 0 named after them.
  std::set<std::string> failed;
  for (const json& item : c.Seen("track-file-progress")) {
    if (item["state"] != "error") continue;
    failed.insert(item["path"].get<std::string>());
    EXPECT_FALSE(item.contains("size")) << item.dump();
  }
  EXPECT_EQ(failed, (std::set<std::string>{"outside.mov", "nowhere to be.wav"}));

  // One tree request; a library search for each name the tree missed, by
  // its name without extension, within the folder's project.
  const json trees = c.control("GET", "/_sim/requests?name=rest.tree&limit=1000");
  ASSERT_EQ(trees.size(), 1u) << trees.dump();
  EXPECT_EQ(trees[0]["target"], "/v2/assets/edit/tree?depth=20");
  std::vector<std::string> queries;
  for (const json& r : c.control("GET", "/_sim/requests?name=rest.search&limit=1000")) {
    const json body = json::parse(r["body"].get<std::string>());
    queries.push_back(body.value("q", ""));
    EXPECT_EQ(body["project_id"], "proj");
    EXPECT_EQ(body["account_id"], "acct");
    EXPECT_EQ(body["page_size"], 10);
    EXPECT_EQ(body["shared_projects"], true);
    EXPECT_EQ(body["filter"], json({{"type", "file"}}));
  }
  EXPECT_EQ(queries, (std::vector<std::string>{"deep_take", "outside", "B002", "nowhere to be"}));
}

TEST(ConformTest, AnEmptyListEndsTheJobWithNothingToDownload) {
  Conform c(service({folder("edit", "Edit", {file("a", "a.mov", 10)})}));
  const std::string list = c.List("empty.edl", "TITLE: Nothing\r\nFCM: NON-DROP FRAME\r\n");
  c.Start(list, "edit");
  const json end = c.WaitForEnd();
  EXPECT_EQ(end["stats"]["total"], 0) << end.dump();
  EXPECT_NE(c.Log().find("Found no filename(s) to download in " + list), std::string::npos) << c.Log();
  // The log file takes the date-time name when the request names none.
  bool dated = false;
  for (const auto& entry : fs::directory_iterator(c.Dest())) {
    dated |= std::regex_match(entry.path().filename().string(),
                              std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)"));
  }
  EXPECT_TRUE(dated);
  EXPECT_TRUE(c.Seen("message").empty());
}

TEST(ConformTest, AnUnreachableFolderLeavesEveryNameMissing) {
  Conform c(service({folder("edit", "Edit", {file("a", "a.mov", 10)})}));
  const std::string list = c.List("cut.edl",
                                  "TITLE: Cut\n001  AX  V  C  00:00:00:00 00:00:01:00 01:00:00:00 01:00:01:00\n"
                                  "* FROM CLIP NAME: a.mov\n"
                                  "002  AX  V  C  00:00:00:00 00:00:01:00 01:00:01:00 01:00:02:00\n"
                                  "* FROM CLIP NAME: b.mov\n");
  c.Start(list, "no-such-folder", {{"jobName", "Cut"}});
  const json end = c.WaitForEnd();
  EXPECT_EQ(end["stats"]["error"], 2) << end.dump();
  EXPECT_EQ(end["stats"]["total"], 2);
  EXPECT_EQ(end["jobName"], "Cut");
  const std::string log = c.Log();
  EXPECT_NE(log.find("❌ Missing 2 files"), std::string::npos) << log;
  EXPECT_NE(log.find("---- Nothing to download ----"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(c.Dest() + "/a.mov"));
}

TEST(ConformTest, BadRequestsAndListsGetANoticeAndNoJob) {
  struct Case {
    const char* what;
    std::string payload;  // empty: a request naming the list below
    std::string listName, listText;
    int code;
    std::string message;  // a part of it
  };
  const std::vector<Case> cases = {
      {"not an object", "[]", "", "", 510,
       "Internal Error json: cannot unmarshal array into value of type ConformDownloadSettings\n"},
      {"a member of a wrong type", R"({"jobId": 7})", "", "", 510,
       "Internal Error json: cannot unmarshal number into field \"jobId\" of type string\n"},
      {"no job id", R"({"destination": "/tmp"})", "", "", 520,
       "Internal Error No ID provided when initializing the logger\n"},
      {"an unsupported list", "", "cut.TXT", "hello", 720, "txt extension. File is unsupported"},
      {"a list that is not XML", "", "cut.xml", "<xmeml><sequence>", 720, "XML syntax error on line 1: "},
      {"an XML list of another kind", "", "cut.xml", "<fcpxml version=\"1.9\"/>", 720,
       "expected element type <xmeml> but have <fcpxml>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Conform c(service({folder("edit", "Edit", {})}));
    if (k.payload.empty()) {
      c.Start(c.List(k.listName, k.listText), "edit");
    } else {
      c.Send("conform-download", k.payload);
    }
    const json notice = c.NextNotice();
    EXPECT_EQ(notice["code"], k.code) << notice.dump();
    EXPECT_EQ(notice["title"], "Download failed");
    EXPECT_EQ(notice["type"], "error");
    EXPECT_TRUE(notice["message"].get<std::string>().starts_with(k.message)) << notice.dump();
    EXPECT_TRUE(c.WaitForState([](const json& s) { return s["download"]["order"].empty(); })) << "a job was created";
  }
}

}  // namespace
}  // namespace quenta
