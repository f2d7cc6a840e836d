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
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/line_signer.h"
#include "net/http.h"
#include "net/url.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/worker_process.h"

namespace quenta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file node of the fixture.
json file(const std::string& id, const std::string& name, int64_t size, json extra = json::object()) {
  json f = {{"id", id}, {"name", name}, {"size", size}};
  f.update(extra);
  return f;
}

json folder(const std::string& id, const std::string& name, json children) {
  return {{"id", id}, {"name", name}, {"children", std::move(children)}};
}

// One account (REST unless version 4) with project "proj" whose root holds
// children, a user, and a review link "link" (password "pw") on items.
json service(json children, int version = 2, json linkItems = json::array()) {
  json fixture = {
      {"accounts", {{{"id", "acct"}, {"version", version}, {"display_name", "Northwind"}}}},
      {"teams", {{{"id", "team"}, {"account", "acct"}, {"name", "Post"}}}},
      {"projects", {{{"id", "proj"}, {"team", "team"}, {"name", "Harbor"},
                     {"tree", {{"id", "root"}, {"children", std::move(children)}}}}}},
      {"users", {{{"id", "u"}, {"email", "u@example.test"}, {"account", "acct"}, {"refresh_token", "r"}}}},
  };
  if (!linkItems.empty()) {
    fixture["review_links"] = {{{"id", "link"}, {"project", "proj"}, {"password", "pw"}, {"items", linkItems}}};
  }
  return fixture;
}

// The worker against a simulated service, with a destination folder.
class Download {
 public:
  explicit Download(json fixture, std::map<std::string, std::string> env = {}, std::string conflict = "keep-both")
      : sim_(simOptions(std::move(fixture))), worker_(workerOptions(std::move(env))) {
    Send("wakeup", json{{"preferences", {{"conflict-resolution", conflict}}}, {"version", "2.0.0"}}.dump());
    EXPECT_TRUE(Next([](const json& e) { return e["type"] == "awake"; }));
    const json user = sim_.Credentials()["users"][0];
    Send("credentials", json{{"token", user["access_token"]}, {"refreshToken", user["refresh_token"]}}.dump());
    fs::create_directories(Dest());
  }

  std::string Dest() const { return dir_ / "dest"; }
  test::SimProcess& Sim() { return sim_; }

  void Send(std::string_view type, std::string_view data) { worker_.Write(signer_.Sign(type, data).value); }

  // Sends a request (its "data") and returns the reply.
  json Request(json data) {
    data.emplace("jobId", "job-1");
    data.emplace("destination", Dest());
    Send("download-assets", json{{"responseEvent", "download-reply"}, {"data", data}}.dump());
    json reply;
    EXPECT_TRUE(Next([&](const json& e) {
      if (e["type"] != "download-reply") return false;
      reply = e["data"];
      return true;
    })) << "no reply";
    return reply;
  }

  // The job's last report (complete or canceled), from the events seen so
  // far or those still to come: a small job may end before its reply.
  json WaitForEnd(const std::string& jobID = "job-1") {
    auto isEnd = [&](const json& e) {
      return e["type"] == "job-progress" && e["data"]["jobId"] == jobID &&
             (e["data"]["isComplete"] == true || e["data"]["isCanceled"] == true);
    };
    for (const json& e : events_) {
      if (isEnd(e)) return e["data"];
    }
    json last;
    EXPECT_TRUE(Next([&](const json& e) {
      if (!isEnd(e)) return false;
      last = e["data"];
      return true;
    })) << "the job did not end";
    return last;
  }

  // Reads events until one matches (true) or the output stops.
  bool Next(const std::function<bool(const json&)>& match) {
    for (;;) {
      auto line = worker_.ReadLine(std::chrono::seconds(120));
      if (!line) return false;
      const json event = json::parse(*line, nullptr, false);
      if (!event.is_object()) {
        plain_.push_back(*line);
        continue;
      }
      events_.push_back(event);
      if (match(event)) return true;
    }
  }

  // The events of one type seen so far.
  std::vector<json> Seen(const std::string& type) const {
    std::vector<json> out;
    for (const json& e : events_) {
      if (e["type"] == type) out.push_back(e["data"]);
    }
    return out;
  }

  // The service's bytes of an asset's original.
  std::string Content(const std::string& id) {
    const json record = control("GET", "/_sim/assets/" + id);
    net::Request req;
    req.url = net::ParseURL(record["record"].value("original", "")).value;
    auto [resp, err] = sim_.Client()->Do(req);
    return err ? "" : resp.body;
  }

  std::string Log() const {
    for (const auto& entry : fs::directory_iterator(Dest())) {
      if (entry.path().extension() == ".log") return test::ReadFile(entry.path().string());
    }
    return "";
  }

  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    return sim_.Control(method, path, body).body;
  }

  int Stop() {
    worker_.CloseStdin();
    return worker_.Wait(std::chrono::seconds(60)).value_or(-1);
  }

 private:
  static test::SimOptions simOptions(json fixture) {
    test::SimOptions o;
    o.fixture = std::move(fixture);
    return o;
  }
  test::WorkerOptions workerOptions(std::map<std::string, std::string> env) {
    test::WorkerOptions o;
    o.key = std::string(key_.begin(), key_.end());
    env.emplace("QUENTA_TEST_API_URL", sim_.ApiUrl());
    env.emplace("QUENTA_TEST_SOCKET_URL", sim_.SocketUrl());
    env.emplace("QUENTA_TEST_CA_FILE", sim_.CaFile());
    env.emplace("QUENTA_TEST_TIME_DIVISOR", "50");
    o.env = std::move(env);
    return o;
  }

  test::TempDir dir_;
  test::SimProcess sim_;
  ipc::AuthKey key_ = ipc::GenerateAuthKey();
  ipc::LineSigner signer_{key_};
  test::WorkerProcess worker_;
  std::vector<json> events_;
  std::vector<std::string> plain_;
};

std::string readFile(const std::string& path) { return test::ReadFile(path); }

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
              folder("skipme", "Excluded", {file("deep", "deep.mov", 10)})}),
      file("partial", "Interview.wav", 12000, {{"incomplete", true}}),
      file("live", "live.stream", 10, {{"kind", "interactive_live"}}),
      {{"id", "cut"}, {"type", "version_stack"},
       {"versions", {file("cut-v1", "Cut_v1.mp4", 10), file("cut-v2", "Cut_v2.mp4", 20)}}, {"cover", "cut-v2"}},
  }));
  const json reply = d.Request({{"assetIds", {"f", "partial", "live", "cut"}}, {"excludedAssets", {"gone", "skipme"}}});
  EXPECT_EQ(reply["error"], "");
  const json end = d.WaitForEnd();
  EXPECT_EQ(end["stats"]["verified"], 2);  // ok.mov and the stack's cover
  EXPECT_EQ(end["stats"]["error"], 1);     // the watermarked original inside the folder
  EXPECT_EQ(end["stats"]["skipped"], 2);   // the unfinished upload and the live asset
  EXPECT_EQ(end["stats"]["total"], 5);
  EXPECT_EQ(readFile(d.Dest() + "/Cut_v2.mp4"), d.Content("cut-v2"));
  EXPECT_FALSE(fs::exists(d.Dest() + "/Dailies/excluded.mov"));
  EXPECT_FALSE(fs::exists(d.Dest() + "/Dailies/Excluded"));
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
  bool limited = false;
  for (int i = 0; i < 1000 && !limited; ++i) {
    d.Send("test-inspect", "null");
    ASSERT_TRUE(d.Next([&](const json& e) {
      if (e["type"] != "test-state") return false;
      limited = e["data"]["download"]["rate"] != 0;
      return true;
    }));
  }
  ASSERT_TRUE(limited);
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
  for (const char* reply : {"p", "r"}) {
    ASSERT_FALSE(d.Seen(reply).empty()) << reply;
    EXPECT_EQ(d.Seen(reply).back(), json::parse(R"({"error":""})"));
  }
  EXPECT_EQ(d.Stop(), 3);
}

}  // namespace
}  // namespace quenta
