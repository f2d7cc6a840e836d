// Downloads end to end: the real quenta-worker, korvid-sim, and bytes on
// disk. A test wakes the worker, hands it credentials, sends
// "download-assets" and follows the reply, the notices and the job's
// progress until it ends; then it compares the files with the service's
// content and reads the job log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/download_fixture.h"
#include "support/squid_fixture.h"
#include "support/test_server.h"

namespace quenta {
namespace {

using namespace test::download;  // NOLINT: the fixture's vocabulary

TEST(DownloadTest, AFolderTreeLandsByteForByteAndVerified) {
  // Several levels, a multi-part file (20 MiB parts) and a page boundary
  // (150 children per REST page).
  json many = json::array();
  for (int i = 0; i < 160; ++i) many.push_back(file("m" + std::to_string(i), "still_" + std::to_string(i) + ".jpg", 100 + i));
  Download d(service({folder("shoot", "Shoot",
                             {file("big", "A001.mov", 45 * 1024 * 1024 + 7),
                              folder("stills", "Stills", many),
                              folder("sound", "Sound", {file("wav", "take1.wav", 4000)})})}));
  const json reply = d.Request({{"assetIds", {"shoot"}}, {"accountVersion", 2}});
  EXPECT_EQ(reply["error"], "");
  EXPECT_EQ(reply["paths"], json::array({d.Dest() + "/Shoot"}));
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["total"], 162);
  EXPECT_EQ(end["stats"]["verified"], 162);
  EXPECT_EQ(end["stats"]["error"], 0);
  EXPECT_EQ(readFile(d.Dest() + "/Shoot/A001.mov"), d.Content("big"));
  EXPECT_EQ(readFile(d.Dest() + "/Shoot/Sound/take1.wav"), d.Content("wav"));
  for (int i : {0, 149, 150, 159}) {
    EXPECT_EQ(readFile(d.Dest() + "/Shoot/Stills/still_" + std::to_string(i) + ".jpg"), d.Content("m" + std::to_string(i)))
        << i;
  }
  const std::string log = d.Log();
  EXPECT_NE(log.find("Account version: 2"), std::string::npos) << log;
  EXPECT_EQ(d.Stop(), 3);
}


// The service's REST record of an asset, as the desktop app passes assets.
json record(Download& d, const std::string& id) { return d.control("GET", "/_sim/assets/" + id)["record"]; }

TEST(DownloadTest, ProxiesAreNamedByTheirAddressAndOriginalsFallBack) {
  json clip = file("clip", "clip.mov", 30000, {{"kind", "video"}, {"transcodes", {{"h264_360", 1000}, {"h264_720", 3000}}}});
  json plain = file("plain", "plain.mov", 5000, {{"kind", "video"}});
  Download d(service({clip, plain}));
  const json reply = d.Request({{"assetIds", {"clip", "plain"}}, {"proxy", "lowest"}});
  EXPECT_EQ(reply["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["error"], 0) << end.dump();
  // The proxy is saved under the name its address announces; the file
  // without proxies falls back to its verified original.
  const std::string announced = "clip_h264_360.mp4";
  std::string listing;
  for (const auto& entry : fs::directory_iterator(d.Dest())) listing += entry.path().filename().string() + " ";
  ASSERT_TRUE(fs::exists(d.Dest() + "/" + announced)) << announced << " not among: " << listing << "\n" << d.Log();
  EXPECT_EQ(fs::file_size(d.Dest() + "/" + announced), 1000u);
  EXPECT_EQ(readFile(d.Dest() + "/plain.mov"), d.Content("plain"));
  EXPECT_EQ(end["stats"]["verified"], 1);
  EXPECT_EQ(end["stats"]["complete"], 1);
}

TEST(DownloadTest, RefusedAssetsBecomeSkippedOrFailedItems) {
  Download d(service({
      folder("f", "Dailies",
             {file("marked", "marked.mov", 2000, {{"kind", "video"}, {"session_watermarked", true}, {"no_original", true}}),
              file("ok", "ok.mov", 3000),
              file("gone", "excluded.mov", 10),
              folder("skipme", "Excluded", {file("deep", "deep.mov", 10)}),
              folder("sub", "Sub", {file("deepgone", "deepgone.mov", 10)})}),
      file("topgone", "topgone.mov", 10),
      file("partial", "Interview.wav", 12000, {{"incomplete", true}}),
      file("live", "live.stream", 10, {{"kind", "interactive_live"}}),
      {{"id", "cut"}, {"type", "version_stack"},
       {"versions", {file("cut-v1", "Cut_v1.mp4", 10), file("cut-v2", "Cut_v2.mp4", 20)}}, {"cover", "cut-v2"}},
  }));
  const json reply = d.Request({{"assetIds", {"f", "topgone", "partial", "live", "cut"}},
                                {"excludedAssets", {"gone", "skipme", "deepgone", "topgone"}}});
  EXPECT_EQ(reply["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 2);  // ok.mov and the stack's cover
  EXPECT_EQ(end["stats"]["error"], 1);     // the watermarked original inside the folder
  EXPECT_EQ(end["stats"]["skipped"], 2);   // the unfinished upload and the live asset
  EXPECT_EQ(end["stats"]["total"], 5);
  EXPECT_EQ(readFile(d.Dest() + "/Cut_v2.mp4"), d.Content("cut-v2"));
  EXPECT_FALSE(fs::exists(d.Dest() + "/Dailies/excluded.mov"));
  EXPECT_FALSE(fs::exists(d.Dest() + "/Dailies/Excluded"));
  EXPECT_FALSE(fs::exists(d.Dest() + "/Dailies/Sub/deepgone.mov"));
  EXPECT_FALSE(fs::exists(d.Dest() + "/topgone.mov"));
  const std::string log = d.Log();
  EXPECT_NE(log.find("Cannot download originals in folder " + d.Dest() + "/Dailies because they are watermarked"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Skipping download because the file is not fully uploaded: " + d.Dest() + "/Interview.wav"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Skipping because this asset is an Interactive Live asset and cannot be downloaded: "
                     "'live.stream' (ID: live)"),
            std::string::npos) << log;
}

TEST(DownloadTest, ReviewLinksWithTheirPasswordInBothForms) {
  for (int version : {2, 4}) {
    SCOPED_TRACE(version);
    Download d(service({file("a", "a.mov", 1500), file("b", "b.mov", 2500), file("c", "c.mov", 10)}, version, {"a", "b"}));
    const json reply = d.Request({{"reviewLinkDownloadAll", true},
                                  {"accountVersion", version},
                                  {"reviewLinkHeaders", {{"reviewLinkId", "link"}, {"reviewLinkPassword", "pw"}}}});
    EXPECT_EQ(reply["error"], "");
    const json end = d.WaitForEnd();
    EXPECT_EQ(end["stats"]["verified"], 2) << end.dump();
    EXPECT_EQ(readFile(d.Dest() + "/a.mov"), d.Content("a"));
    EXPECT_EQ(readFile(d.Dest() + "/b.mov"), d.Content("b"));
    EXPECT_FALSE(fs::exists(d.Dest() + "/c.mov"));
  }
}

// A wrong password refuses the link's listing: the request fails with the
// refusal and the failure notice, and no job is made of it.
TEST(DownloadTest, AReviewLinkRefusedFailsTheRequest) {
  struct Case {
    int version;
    std::string refusal;
  };
  const Case cases[] = {{2, "[403] Forbidden | /v2/review_links/link/items/shared"},
                        {4, "forbidden: wrong password for this review link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Download d(service({file("a", "a.mov", 1500)}, c.version, {"a"}));
    const json reply = d.Request({{"reviewLinkDownloadAll", true},
                                  {"accountVersion", c.version},
                                  {"reviewLinkHeaders", {{"reviewLinkId", "link"}, {"reviewLinkPassword", "wrong"}}}});
    const std::string error = reply.value("error", "");
    EXPECT_NE(error.find(c.refusal), std::string::npos) << reply.dump();
    EXPECT_TRUE(d.Next([](const json& e) { return e["type"] == "message"; }));
    const json notice = d.Seen("message").back();
    EXPECT_EQ(notice["code"], 600) << notice.dump();
    EXPECT_EQ(notice["message"], error) << notice.dump();
    // A round trip after the reply: by then a job would have reported.
    EXPECT_TRUE(d.WaitForState([](const json& s) { return s["download"]["order"].empty(); }));
    EXPECT_TRUE(d.Seen("job-progress").empty()) << d.Seen("job-progress").back().dump();
    EXPECT_FALSE(fs::exists(d.Dest() + "/a.mov"));
    EXPECT_NE(d.Log().find(c.refusal), std::string::npos) << d.Log();
  }
}

TEST(DownloadTest, SameNamesAtTheTopLevelFollowTheConflictSetting) {
  json fixture = service({file("old", "a.mov", 100, {{"upload_completed_at", "2026-01-01T00:00:00Z"}}),
                          folder("other", "Other", {file("new", "a.mov", 200, {{"upload_completed_at", "2026-02-01T00:00:00Z"}})})});
  {
    Download d(fixture, {}, "skip");
    const json reply = d.Request({{"assetIds", {"new", "old"}}});
    EXPECT_EQ(reply["error"], "[400] Multiple assets with the same name");
    EXPECT_TRUE(d.Next([](const json& e) { return e["type"] == "message"; }));
    EXPECT_EQ(d.Seen("message").back(),
              json::parse(R"({"type":"settingsError","title":"Files Require Unique Names",)"
                          R"("message":"Rename files or change conflict settings to ‘Keep Both’","code":800})"));
    EXPECT_FALSE(fs::exists(d.Dest() + "/a.mov"));
  }
  {
    Download d(fixture, {}, "keep-both");
    EXPECT_EQ(d.Request({{"assetIds", {"new", "old"}}})["error"], "");
    d.WaitForEnd();
    // The earlier upload keeps the name.
    EXPECT_EQ(readFile(d.Dest() + "/a.mov"), d.Content("old"));
    EXPECT_EQ(readFile(d.Dest() + "/a 1.mov"), d.Content("new"));
  }
}

// request with its "assets" of ids replaced by the service's records.
json withRecords(Download& d, json request) {
  if (request.contains("assets")) {
    json records = json::array();
    for (const json& id : request["assets"]) records.push_back(record(d, id.get<std::string>()));
    request["assets"] = records;
  }
  return request;
}

// An asset that one request names twice is planned once, where planning
// meets it first (files of the top level before the folders): the job
// counts it once, completes, and its bytes land once.
TEST(DownloadTest, AnAssetMetTwiceInOneRequestIsDownloadedOnce) {
  const json tree = {folder("f", "Reels", {file("clip", "clip.mov", 3000), file("other", "other.mov", 2000)}),
                     file("solo", "solo.wav", 1500)};
  struct Case {
    const char* name;
    json request;  // "assets" stands for the records of these ids
    std::vector<std::string> linkItems;
    int total;
    std::vector<std::pair<std::string, std::string>> landed;  // id, path below the destination
  };
  const std::vector<Case> cases = {
      {"a file and its folder", {{"assetIds", {"f", "clip"}}}, {}, 2,
       {{"clip", "clip.mov"}, {"other", "Reels/other.mov"}}},
      {"an id twice", {{"assetIds", {"solo", "solo"}}}, {}, 1, {{"solo", "solo.wav"}}},
      {"a folder id twice", {{"assetIds", {"f", "f"}}}, {}, 2, {{"clip", "Reels/clip.mov"}, {"other", "Reels/other.mov"}}},
      {"a record twice", {{"assets", {"solo", "solo"}}}, {}, 1, {{"solo", "solo.wav"}}},
      {"a review link holding a folder and its child",
       {{"reviewLinkDownloadAll", true}, {"reviewLinkHeaders", {{"reviewLinkId", "link"}, {"reviewLinkPassword", "pw"}}}},
       {"f", "clip"}, 2, {{"clip", "clip.mov"}, {"other", "Reels/other.mov"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Download d(service(tree, 2, c.linkItems));
    EXPECT_EQ(d.Request(withRecords(d, c.request))["error"], "");
    const json end = d.WaitForEnd();
    EXPECT_EQ(end["isComplete"], true) << end.dump();
    EXPECT_EQ(end["stats"]["total"], c.total) << end.dump();
    EXPECT_EQ(end["stats"]["verified"], c.total) << end.dump();
    std::set<std::string> expected;
    for (const auto& [id, path] : c.landed) {
      EXPECT_EQ(readFile(d.Dest() + "/" + path), d.Content(id)) << path;
      expected.insert(path);
    }
    // Nothing else: no second copy inside the folder, no "clip 1.mov".
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(d.Dest())) {
      if (entry.is_regular_file() && entry.path().extension() != ".log") {
        files.insert(fs::relative(entry.path(), d.Dest()).string());
      }
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(d.Stop(), 3);
  }
}

// Every connection asks the proxy lookup. With a proxy script, the script
// is fetched once for the setting and asked once per scheme, host and port,
// however many files a download holds.
TEST(DownloadTest, AProxyScriptIsFetchedOnceAndAskedOncePerHost) {
  test::SquidOptions anyone;
  anyone.auth = test::ProxyAuth::kNone;
  auto [squid, squidErr] = test::SquidProxy::Start(anyone);
  ASSERT_EQ(squidErr, nullptr) << core::ErrText(squidErr);
  test::TestServer scripts;
  scripts.On("GET", "/proxy.pac",
             test::Reply{.body = "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                                 std::to_string(squid->HttpPort()) + "'; }"});
  // The system's settings name the script.
  test::TempDir bin;
  const std::string scutil = bin.WriteFile(
      "scutil", "#!/bin/sh\n[ \"$1\" = --proxy ] || exit 2\n"
                "printf 'ProxyAutoConfigEnable : 1\\nProxyAutoConfigURLString : " + scripts.URL("/proxy.pac") + "\\n'\n");
  ::chmod(scutil.c_str(), 0755);

  json files = json::array();
  for (int i = 0; i < 50; ++i) files.push_back(file("f" + std::to_string(i), "still_" + std::to_string(i) + ".jpg", 1000 + i));
  // The worker's own durations: a detected proxy is kept for 5 minutes,
  // far longer than the test runs (shrunk, it would be asked again).
  Download d(service({folder("stills", "Stills", files)}),
             {{"PATH", bin.path() + ":" + std::getenv("PATH")}, {"QUENTA_TEST_TIME_DIVISOR", "1"}});
  d.Send("update-proxy-settings", R"({"proxy-setting":"auto"})");
  const std::string proxy = "//127.0.0.1:" + std::to_string(squid->HttpPort());  // a script's "PROXY host:port"
  ASSERT_TRUE(d.WaitForState([&](const json& s) { return s["proxy"] == "auto" && s["proxyFor"] == proxy; }));

  EXPECT_EQ(d.Request({{"assetIds", {"stills"}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 50) << end.dump();
  EXPECT_EQ(readFile(d.Dest() + "/Stills/still_49.jpg"), d.Content("f49"));
  EXPECT_NE(squid->AccessLog().find("CONNECT 127.0.0.1:"), std::string::npos) << "the download went through the proxy";

  // The hosts asked: the service's and its storage's (scheme, host, port).
  std::set<std::string> hosts;
  for (const std::string& address : {d.Sim().ApiUrl(), d.SimAsset("f0")["record"].value("original", "")}) {
    const net::Url u = net::ParseURL(address).value;
    hosts.insert(u.scheme + "://" + u.HostPort());
  }
  EXPECT_EQ(scripts.Requests(), 1);
  const std::string diagnostics = d.Stderr();
  std::size_t evaluations = 0;
  for (auto at = diagnostics.find("[proxy] checking pac file for "); at != std::string::npos;
       at = diagnostics.find("[proxy] checking pac file for ", at + 1)) {
    ++evaluations;
  }
  EXPECT_EQ(evaluations, hosts.size()) << diagnostics;
  EXPECT_EQ(d.Stop(), 3);
}

// The job's name, in its reports, and the start of its log file's name
// follow from what the request holds.
TEST(DownloadTest, JobAndLogNamesFollowTheRequest) {
  struct Case {
    const char* what;
    json request;  // "assets" stands for the records of these ids
    std::string name;
    std::string logPrefix;
  };
  const json link = {{"reviewLinkDownloadAll", true},
                     {"reviewLinkHeaders", {{"reviewLinkId", "link"}, {"reviewLinkPassword", "pw"}}}};
  const std::vector<Case> cases = {
      {"a job name", {{"assetIds", {"a", "b"}}, {"jobName", "Dailies.final"}}, "Dailies.final", "Dailies "},
      {"two ids", {{"assetIds", {"a", "b"}}}, "Download Batch", "Download Batch "},
      {"one id", {{"assetIds", {"a"}}}, "Download", "Download "},
      {"one record", {{"assets", {"a"}}}, "a.mov", "a "},
      {"two records", {{"assets", {"a", "b"}}}, "Download Batch", "Download Batch "},
      {"no records", {{"assets", json::array()}}, "Download Batch", "Download Batch "},
      {"a review link", link, "Download", "Download "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Download d(service({file("a", "a.mov", 1000), file("b", "b.wav", 500)}, 2, {"a"}));
    EXPECT_EQ(d.Request(withRecords(d, c.request))["error"], "");
    EXPECT_EQ(d.WaitForEnd()["jobName"], c.name);
    std::vector<std::string> logs;
    for (const auto& entry : fs::directory_iterator(d.Dest())) {
      if (entry.path().extension() == ".log") logs.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with(c.logPrefix)) << logs[0];
    EXPECT_EQ(d.Stop(), 3);
  }
}

// A log that cannot be opened ends the request with notice 520 and no
// reply, before anything is planned.
TEST(DownloadTest, ALogThatCannotBeOpenedIsNotice520) {
  Download d(service({file("a", "a.mov", 1000)}));
  const std::string notAFolder = d.Dir() + "/not-a-folder";
  { std::ofstream(notAFolder) << "x"; }
  d.Send("download-assets", json{{"responseEvent", "reply"},
                                 {"data", {{"jobId", "job-1"}, {"assetIds", {"a"}}, {"destination", d.Dest()},
                                           {"logFolderPath", notAFolder}}}}
                                .dump());
  ASSERT_TRUE(d.Next([](const json& e) { return e["type"] == "message"; }));
  const json notice = d.Seen("message").back();
  EXPECT_EQ(notice["type"], "error");
  EXPECT_EQ(notice["title"], "Download failed");
  EXPECT_EQ(notice["code"], 520);
  const std::string message = notice["message"];
  EXPECT_TRUE(message.starts_with("Internal Error ") && message.ends_with("\n")) << message;
  EXPECT_NE(message.find(notAFolder), std::string::npos) << message;
  ASSERT_TRUE(d.WaitForState([](const json& s) { return s["download"]["order"].empty(); }));
  EXPECT_TRUE(d.Seen("reply").empty());
  EXPECT_EQ(d.Sim().Count("rest.asset"), 0) << "nothing was planned";
  EXPECT_EQ(d.Stop(), 3);
}

// Bytes that are not UTF-8 inside payload strings are read as U+FFFD by
// every handler, as the input channel reads them: the credentials are
// stored and a download request is planned, not refused as invalid JSON.
TEST(DownloadTest, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  Download d(service({file("a", "a.mov", 2000)}));
  // Only the credentials sent below can work from here on.
  d.control("POST", "/_sim/expire", {{"what", "tokens"}});
  const std::string fresh = d.control("POST", "/_sim/token", {{"user", "u"}})["access_token"];
  d.Send("credentials", "{\"token\":\"Bearer " + fresh + "\",\"refreshToken\":\"r\xff\xfe\"}");

  // C3 starts a two-byte form that "(" does not continue.
  d.Send("download-assets", "{\"responseEvent\":\"reply\",\"data\":{\"jobId\":\"job-1\",\"assetIds\":[\"a\"],"
                            "\"destination\":\"" + d.Dest() + "\",\"jobName\":\"Reel \xc3( one\"}}");
  ASSERT_TRUE(d.Next([](const json& e) { return e["type"] == "reply"; }));
  EXPECT_EQ(d.Seen("reply").back()["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump();
  EXPECT_EQ(end["jobName"], "Reel \xef\xbf\xbd( one") << end.dump();
  EXPECT_EQ(readFile(d.Dest() + "/a.mov"), d.Content("a"));
  const std::vector<json> notices = d.Seen("message");
  EXPECT_TRUE(notices.empty()) << notices.front().dump();
}

// What already stands in the destination meets each conflict setting: a
// copy of the same size, one of another size, a folder to merge into, and
// two files of one name on one page of a folder listing.
TEST(DownloadTest, ExistingEntriesAndSameNamesOnAPageFollowTheConflictSetting) {
  const json fixture = service({
      file("a", "a.mov", 3000),
      file("b", "b.mov", 2000),
      folder("shots", "Shots",
             {file("c", "c.mov", 100),
              file("d-old", "d.mov", 300, {{"upload_completed_at", "2026-01-01T00:00:00Z"}}),
              file("d-new", "d.mov", 400, {{"upload_completed_at", "2026-02-01T00:00:00Z"}})}),
  });
  const std::string stale(3000, 'x');  // a.mov's size: counts as already there
  const std::string shorter(10, 'y');  // b.mov's old copy, of another size
  struct Case {
    std::string setting;
    // Where each asset lands ("" for a file left as it was).
    std::string a, b, c, dNew, dOld;
    int verified, skipped;
  };
  const std::vector<Case> cases = {
      {"skip", "", "b.mov", "Shots/c.mov", "Shots/d.mov", "", 3, 1},
      {"overwrite", "a.mov", "b.mov", "Shots/c.mov", "Shots/d.mov", "", 4, 0},
      {"keep-both", "a 1.mov", "b 1.mov", "Shots 1/c.mov", "Shots 1/d 1.mov", "Shots 1/d.mov", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Download d(fixture, {}, c.setting);
    const std::string dest = d.Dest() + "/";
    { std::ofstream(dest + "a.mov") << stale; }
    { std::ofstream(dest + "b.mov") << shorter; }
    fs::create_directories(dest + "Shots");
    { std::ofstream(dest + "Shots/keep.txt") << "mine"; }

    EXPECT_EQ(d.Request({{"assetIds", {"a", "b", "shots"}}})["error"], "");
    const json end = d.WaitForEnd();
    EXPECT_EQ(end["stats"]["verified"], c.verified) << end.dump();
    EXPECT_EQ(end["stats"]["skipped"], c.skipped) << end.dump();
    EXPECT_EQ(end["stats"]["error"], 0) << end.dump();
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"a", c.a}, {"b", c.b}, {"c", c.c}, {"d-new", c.dNew}, {"d-old", c.dOld}}) {
      if (!path.empty()) {
        EXPECT_EQ(readFile(dest + path), d.Content(id)) << id << " at " << path;
      }
    }
    EXPECT_EQ(readFile(dest + "Shots/keep.txt"), "mine");
    const std::string log = d.Log();
    if (c.setting == "keep-both") {
      EXPECT_EQ(readFile(dest + "a.mov"), stale);
      EXPECT_EQ(readFile(dest + "b.mov"), shorter);
      EXPECT_EQ(log.find("require unique names"), std::string::npos) << log;
    } else {
      // One file of the two named d.mov on the page: the later upload.
      EXPECT_NE(log.find("⚠️ Files require unique names. Downloading most recent version of 'd.mov'. Set conflict "
                         "settings to ‘Keep Both’ to change behavior."),
                std::string::npos)
          << log;
      EXPECT_FALSE(fs::exists(dest + "Shots 1"));
    }
    if (c.setting == "skip") {
      EXPECT_EQ(readFile(dest + "a.mov"), stale);
      EXPECT_NE(log.find("[WARN] Skipping download because the file already exists: " + dest + "a.mov"),
                std::string::npos)
          << log;
    }
  }
}

TEST(DownloadTest, OverwriteSkipsAFileWhoseNameAFolderHolds) {
  Download d(service({file("a", "a.mov", 3000), file("b", "b.mov", 2000)}), {}, "overwrite");
  fs::create_directories(d.Dest() + "/a.mov/inside");
  EXPECT_EQ(d.Request({{"assetIds", {"a", "b"}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["skipped"], 1) << end.dump();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump();
  EXPECT_TRUE(fs::is_directory(d.Dest() + "/a.mov/inside"));
  const std::string log = d.Log();
  EXPECT_NE(log.find("Skipping download because the existing file cannot be overwritten: " + d.Dest() + "/a.mov"),
            std::string::npos)
      << log;
}

// The job log, line by line: the header, each file's start and outcome,
// the completion and the summary.
TEST(DownloadTest, TheJobLogReadsLineByLine) {
  Download d(service({file("a", "a.mov", 3000), file("b", "b.mov", 2000)}));
  json dots = record(d, "b");
  dots["name"] = "..";
  EXPECT_EQ(d.Request({{"assets", {record(d, "a"), dots}}})["error"], "");
  d.WaitForEnd();
  ASSERT_EQ(d.Stop(), 3);
  std::vector<std::string> lines;
  std::istringstream in(d.Log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  const std::string path = d.Dest() + "/a.mov";
  const std::vector<std::string> want = {
      stamp + R"(Korvid Quenta - 2\.0\.0 \(linux\) )",
      "Client timezone: UTC",
      "Proxy Settings",
      "App proxy: .+",
      "Account version: 0",
      "",
      // A refused asset's item carries its name as its path, and no asset id.
      stamp + R"(⏭️ Skipped              \| ID:  \| \.\.)",
      R"(\[WARN\] Skipping download because "\.\." is not a valid file name)",
      stamp + R"(🚀 Started               \| ID: a \| )" + path,
      stamp + R"(✅ Completed & verified  \| xxHash: [0-9a-f]{16} {17}\| ID: a \| )" + path,
      stamp + "🏁 ===== download is complete =====",
      stamp,
      "\tTotal files: 2",
      "\tDownloaded: 1",
      "\tVerified: 1",
      "\tUnverified: 0",
      "\tFailed: 0",
      "\tCanceled: 0",
      "\tSkipped 1",
      "\t",
      "\t",
  };
  ASSERT_EQ(lines.size(), want.size()) << d.Log();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << "line " << i + 1 << ": " << lines[i];
  }
}

// Names as the service may send them: escapes are decoded, ":", "/" and NUL
// become "-", a name of dots once decoded is refused, and a name too long
// for the file system fails its file alone.
TEST(DownloadTest, EscapedOddAndOverlongNamesAreCleanedRefusedOrFailAlone) {
  struct Case {
    std::string name;
    std::string lands;   // the file name it is written under, or empty
    std::string logged;  // a part of the job log
  };
  const std::string overlong = std::string(300, 'n') + ".mov";
  const std::vector<Case> cases = {
      {"a%2Fb.mov", "a-b.mov", ""},
      {std::string("x\0y.mov", 7), "x-y.mov", ""},
      {"c:d.mov", "c-d.mov", ""},
      {"a+b.mov", "a b.mov", ""},
      {"%2E%2E", "", "Skipping download because \"%2E%2E\" is not a valid file name"},
      {overlong, "", "/" + overlong + "' for download"},  // the placeholder's failure
  };
  json fixture = json::array();
  for (size_t i = 0; i < cases.size(); ++i) fixture.push_back(file("n" + std::to_string(i), "n.mov", 1000 + i));
  Download d(service(fixture));
  json assets = json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    json r = record(d, "n" + std::to_string(i));
    r["name"] = cases[i].name;
    assets.push_back(r);
  }
  EXPECT_EQ(d.Request({{"assets", assets}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 4) << end.dump();
  EXPECT_EQ(end["stats"]["skipped"], 1) << end.dump();
  EXPECT_EQ(end["stats"]["error"], 1) << end.dump();
  const std::string log = d.Log();
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(d.Dest())) {
    if (entry.path().extension() != ".log") written.insert(entry.path().filename().string());
  }
  std::set<std::string> landed;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    if (!cases[i].lands.empty()) {
      landed.insert(cases[i].lands);
      EXPECT_EQ(readFile(d.Dest() + "/" + cases[i].lands), d.Content("n" + std::to_string(i)));
    }
    if (!cases[i].logged.empty()) {
      EXPECT_NE(log.find(cases[i].logged), std::string::npos) << log;
    }
  }
  EXPECT_EQ(written, landed) << "nothing else is written";
  EXPECT_EQ(d.Stop(), 3) << "the worker lives on";
}

TEST(DownloadTest, NamesThatEscapeAndLinksPlantedInTheDestinationWriteNothingOutside) {
  Download d(service({file("a", "a.mov", 700), file("b", "b.mov", 800), file("c", "c.mov", 900)}), {}, "overwrite");
  const std::string outside = d.Dest() + "/../outside.txt";
  { std::ofstream(outside) << "keep me"; }
  ASSERT_EQ(::symlink(outside.c_str(), (d.Dest() + "/b.mov").c_str()), 0);
  json dots = record(d, "a");
  dots["name"] = "..";
  json escape = record(d, "c");
  escape["name"] = "../escape.mov";
  const json reply = d.Request({{"assets", {dots, record(d, "b"), escape}}});
  EXPECT_EQ(reply["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(readFile(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(d.Dest() + "/b.mov"));
  EXPECT_EQ(readFile(d.Dest() + "/b.mov"), d.Content("b"));
  // A name that would climb out is cleaned into a name inside.
  EXPECT_FALSE(fs::exists(d.Dest() + "/../escape.mov"));
  EXPECT_EQ(end["stats"]["skipped"], 1);
  EXPECT_EQ(end["stats"]["verified"], 2);
  for (const auto& entry : fs::directory_iterator(d.Dest() + "/..")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "dest" || name == "outside.txt") << "written outside: " << name;
  }
  const std::string log = d.Log();
  EXPECT_NE(log.find("Skipping download because \"..\" is not a valid file name"), std::string::npos) << log;
}

TEST(DownloadTest, TheDiskPreCheckRefusesEverythingBeforeAnyListing) {
  Download d(service({file("a", "a.mov", 5000), folder("f", "F", {file("b", "b.mov", 10)})}),
             {{"QUENTA_TEST_VOLUME_FREE_BYTES", "4000"}});
  const json reply = d.Request({{"assetIds", {"a", "f"}}});
  const std::string error =
      "Aborting download. Not enough space available on the hard drive. Free disk space: 4.0 KB. Download size: 5.0 KB";
  EXPECT_EQ(reply["error"], error);
  EXPECT_TRUE(d.Next([](const json& e) { return e["type"] == "message"; }));
  EXPECT_EQ(d.Seen("message").back(),
            (json{{"type", "error"}, {"title", "Download failed"}, {"message", error}, {"code", 600}}));
  EXPECT_EQ(d.Sim().Count("rest.children"), 0);
  EXPECT_FALSE(fs::exists(d.Dest() + "/a.mov"));
}

TEST(DownloadTest, CorruptedBytesFailTheFileWithTheVerificationMessage) {
  Download d(service({file("a", "a.mov", 3000)}));
  d.control("POST", "/_sim/faults", {{"route", "storage.get"}, {"faults", {{{"corrupt_at", 100}, {"repeat", 50}}}}});
  EXPECT_EQ(d.Request({{"assetIds", {"a"}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["error"], 1);
  EXPECT_NE(d.Log().find("The downloaded file xxHash checksum mismatches"), std::string::npos) << d.Log();
}

TEST(DownloadTest, AnExpiredAddressIsRenewedOnceForAllParts) {
  Download d(service({file("big", "big.mov", 50 * 1024 * 1024)}));
  // The desktop app hands over the asset with an address that expires
  // before any part is fetched: all three parts find it expired.
  const json asset = record(d, "big");
  d.control("POST", "/_sim/expire", {{"what", "urls"}});
  const int64_t readsBefore = d.Sim().Count("rest.asset");
  EXPECT_EQ(d.Request({{"assets", {asset}}})["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 1) << end.dump();
  EXPECT_EQ(readFile(d.Dest() + "/big.mov"), d.Content("big"));
  EXPECT_EQ(d.Sim().Count("rest.asset") - readsBefore, 1) << "one renewal serves every part";
}

TEST(DownloadTest, BadRequestsGetNoticesAndLoseNothing) {
  Download d(service({file("a", "a.mov", 10)}));
  d.Send("download-assets", R"({"responseEvent":"r","data":{"jobId":"j","assetIds":"a"}})");
  EXPECT_TRUE(d.Next([](const json& e) { return e["type"] == "message"; }));
  EXPECT_EQ(d.Seen("message").back()["code"], 510);
  EXPECT_EQ(d.Seen("message").back()["message"],
            "Internal Error json: cannot unmarshal string into field \"assetIds\" of type []string\n");

  // A destination among the system's folders is refused before anything.
  d.Send("download-assets",
         json{{"responseEvent", "r2"}, {"data", {{"jobId", "j"}, {"destination", "/etc/quenta"}, {"assetIds", {"a"}}}}}.dump());
  EXPECT_TRUE(d.Next([](const json& e) { return e["type"] == "r2"; }));
  EXPECT_EQ(d.Seen("r2").back(),
            json::parse(R"({"error":"path is not allowed: /etc/quenta","logFilePath":"","paths":[]})"));
  EXPECT_EQ(d.Seen("message").back(),
            json::parse(R"({"type":"error","title":"Download failed","message":"path is not allowed: /etc/quenta","code":620})"));
  EXPECT_FALSE(fs::exists("/etc/quenta"));
  // The worker still serves requests.
  EXPECT_EQ(d.Request({{"assetIds", {"a"}}})["error"], "");
  EXPECT_EQ(d.WaitForEnd()["stats"]["verified"], 1);
  EXPECT_EQ(d.Stop(), 3);
}

TEST(DownloadTest, ProxiesByNameAndByHighest) {
  json clip = file("clip", "clip.mov", 30000, {{"kind", "video"}, {"transcodes", {{"h264_360", 1000}, {"h264_720", 3000}}}});
  for (const auto& [resolution, name, size] : std::vector<std::tuple<std::string, std::string, uintmax_t>>{
           {"highest", "clip_h264_720.mp4", 3000}, {"h264_360", "clip_h264_360.mp4", 1000}}) {
    SCOPED_TRACE(resolution);
    Download d(service({clip}));
    EXPECT_EQ(d.Request({{"assetIds", {"clip"}}, {"proxy", resolution}})["error"], "");
    const json end = d.WaitForEnd();
    EXPECT_EQ(end["stats"]["complete"], 1) << end.dump();  // proxies are not verified by hash
    ASSERT_TRUE(fs::exists(d.Dest() + "/" + name));
    EXPECT_EQ(fs::file_size(d.Dest() + "/" + name), size);
  }
}

TEST(DownloadTest, ALimitedDownloadPausesResumesAndCancels) {
  Download d(service({file("big", "big.mov", 50 * 1024 * 1024)}));
  // 1 Mbit/s: the download cannot end while the test acts on it.
  d.Send("set-transfer-bandwidth",
         R"({"throttle-download":true,"download-bandwidth":1,"throttle-upload":false,"upload-bandwidth":0})");
  // Commands run in tasks of their own: the limit is in force once the
  // worker's state shows it.
  ASSERT_TRUE(d.WaitForState([](const json& s) { return s["download"]["rate"] != 0; }));
  EXPECT_EQ(d.Request({{"assetIds", {"big"}}})["error"], "");
  auto report = [&](const std::string& key, bool value) {
    return d.Next([&](const json& e) {
      return e["type"] == "job-progress" && e["data"]["jobId"] == "job-1" && e["data"][key] == value;
    });
  };
  d.Send("pause-resume-download-job", R"({"responseEvent":"p","data":{"jobId":"job-1","action":"pause"}})");
  EXPECT_TRUE(report("isPaused", true));
  d.Send("pause-resume-download-job", R"({"responseEvent":"r","data":{"jobId":"job-1","action":"resume"}})");
  EXPECT_TRUE(report("isPaused", false));
  d.Send("cancel-download-jobs", R"(["job-1"])");
  EXPECT_TRUE(report("isCanceled", true));
  // Each command answers once its operation is done, in a task of its own:
  // a reply may follow the reports of later commands.
  for (const std::string reply : {"p", "r"}) {
    if (d.Seen(reply).empty()) {
      ASSERT_TRUE(d.Next([&](const json& e) { return e["type"] == reply; })) << reply;
    }
    EXPECT_EQ(d.Seen(reply).back(), json::parse(R"({"error":""})"));
  }
  EXPECT_EQ(d.Stop(), 3);
}

}  // namespace
}  // namespace quenta
