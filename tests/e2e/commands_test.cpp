// The wakeup set-up and the control commands against the real quenta-worker:
// signed lines in, JSON and plain lines out. The test build's "test-inspect"
// command shows what each wakeup built (throttles, conflict settings, job
// order, the proxy in force, the client identity); commands run in tasks of
// their own, so states are polled until they show a command's effect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/line_signer.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "support/worker_process.h"

namespace quenta {
namespace {

using nlohmann::json;

// A worker that has received one or more "wakeup" lines.
class Worker {
 public:
  explicit Worker(std::map<std::string, std::string> env = {}) : worker_(options(std::move(env))) {}

  void Send(std::string_view type, std::string_view data) {
    auto [line, err] = signer_.Sign(type, data);
    ASSERT_EQ(err, nullptr) << "the signer refuses " << data << ": " << core::ErrText(err);
    worker_.Write(line);
  }

  void Wakeup(const json& preferences, const std::string& version = "2.0.0") {
    WakeupWith(json{{"preferences", preferences}, {"version", version}}.dump());
  }
  // "wakeup" with this payload text.
  void WakeupWith(std::string_view payload) {
    Send("wakeup", payload);
    ASSERT_TRUE(Next([](const std::string& line) { return line == R"({"type":"awake","data":""})"; }));
    ++sets_;
  }

  // The "test-state" of every set, once.
  std::vector<json> States() {
    Send("test-inspect", "null");
    std::vector<json> states;
    while (states.size() < sets_) {
      std::string line;
      if (!Next([](const std::string& l) { return l.starts_with(R"({"type":"test-state")"); }, &line)) break;
      states.push_back(json::parse(line)["data"]);
    }
    return states;
  }
  // Polls until every set's state satisfies pred; the last states seen.
  std::vector<json> StatesWhen(const std::function<bool(const json&)>& pred) {
    std::vector<json> last;
    test::Eventually([&] {
      last = States();
      if (last.size() != sets_) return false;
      for (const json& s : last) {
        if (!pred(s)) return false;
      }
      return true;
    });
    return last;
  }

  // Reads lines until one matches (true) or output stops; lines that do not
  // match are kept as Others().
  bool Next(const std::function<bool(const std::string&)>& match, std::string* found = nullptr) {
    for (;;) {
      auto line = worker_.ReadLine();
      if (!line) return false;
      if (match(*line)) {
        if (found != nullptr) *found = *line;
        return true;
      }
      others_.push_back(*line);
    }
  }
  // The next n lines that are neither test answers nor job progress.
  std::vector<std::string> Lines(std::size_t n) {
    std::vector<std::string> out;
    for (auto it = others_.begin(); it != others_.end() && out.size() < n;) {
      if (!background(*it)) out.push_back(*it);
      it = others_.erase(it);
    }
    while (out.size() < n) {
      auto line = worker_.ReadLine();
      if (!line) break;
      if (!background(*line)) out.push_back(*line);
    }
    return out;
  }
  const std::vector<std::string>& Others() const { return others_; }

  // Ends the worker; the lines it wrote that were not read yet (test states
  // and job progress left out).
  std::string End() {
    worker_.CloseStdin();
    EXPECT_EQ(worker_.Wait(), 3);
    std::string rest;
    std::istringstream lines(worker_.ReadAllStdout());
    for (std::string line; std::getline(lines, line);) {
      if (!background(line)) rest += line + "\n";
    }
    return rest;
  }

 private:
  static bool background(const std::string& line) {
    return line.starts_with(R"({"type":"test-state")") || line.starts_with(R"({"type":"test-added")") ||
           line.starts_with(R"({"type":"job-progress")");
  }
  test::WorkerOptions options(std::map<std::string, std::string> env) {
    test::WorkerOptions o;
    o.key = std::string(key_.begin(), key_.end());
    // Nothing leaves 127.0.0.1: the service's address is a closed local port.
    env.emplace("QUENTA_TEST_API_URL", "http://127.0.0.1:9");
    o.env = std::move(env);
    return o;
  }

  ipc::AuthKey key_ = ipc::GenerateAuthKey();
  ipc::LineSigner signer_{key_};
  test::WorkerProcess worker_;
  std::size_t sets_ = 0;
  std::vector<std::string> others_;
};

TEST(WakeupTest, EmptyPreferencesLeaveEverythingOpen) {
  Worker w;
  w.Wakeup(json::object());
  const auto states = w.States();
  ASSERT_EQ(states.size(), 1u);
  const json& s = states[0];
  EXPECT_EQ(s["download"]["rate"], 0);
  EXPECT_EQ(s["upload"]["rate"], 0);
  EXPECT_EQ(s["download"]["conflict"], "");
  EXPECT_EQ(s["upload"]["conflict"], "keep-both");
  EXPECT_EQ(s["proxy"], "No proxy");
  EXPECT_EQ(s["proxyFor"], "");
  EXPECT_EQ(s["clientID"], "quenta/2.0.0");
  EXPECT_EQ(w.End(), "");
}

TEST(WakeupTest, PreferencesReachTheirManagersAndTheProxy) {
  struct Case {
    std::string name;
    json preferences;
    int64_t downloadRate, uploadRate;
    std::string conflict, proxy;
  };
  const std::vector<Case> cases = {
      {"download limited", {{"throttle-download", true}, {"download-bandwidth", 8}, {"conflict-resolution", "skip"}},
       1000000, 0, "skip", "No proxy"},
      {"upload limited, limit of the other ignored",
       {{"throttle-upload", true}, {"upload-bandwidth", 2}, {"download-bandwidth", 8}}, 0, 250000, "", "No proxy"},
      {"manual proxy without server", {{"proxy-setting", "manual"}, {"proxy-server", ""}}, 0, 0, "", "No proxy"},
      // A limit of 0 or below is no limit; one beyond the largest rate is
      // the largest rate.
      {"limits of 0 and below",
       {{"throttle-download", true}, {"download-bandwidth", 0}, {"throttle-upload", true}, {"upload-bandwidth", -5}},
       0, 0, "", "No proxy"},
      {"limits beyond the largest rate",
       {{"throttle-download", true}, {"download-bandwidth", int64_t{73786976294839}}, {"throttle-upload", true},
        {"upload-bandwidth", std::numeric_limits<int64_t>::max()}},
       int64_t{9223372036854750000}, int64_t{9223372036854750000}, "", "No proxy"},
      {"user name without password",
       {{"proxy-setting", "manual"}, {"proxy-server", "http://127.0.0.1:3128"}, {"proxy-username", "bob"}}, 0, 0, "",
       "http://bob:@127.0.0.1:3128"},
      {"password masked",
       {{"proxy-setting", "manual"}, {"proxy-server", "http://127.0.0.1:3128"}, {"proxy-username", "bob"},
        {"proxy-password", "pw"}},
       0, 0, "", "http://bob:**@127.0.0.1:3128"},
      {"none", {{"proxy-setting", "none"}, {"proxy-server", "http://127.0.0.1:3128"}}, 0, 0, "", "No proxy"},
      // An address typed without a scheme is an http proxy.
      {"manual proxy without scheme", {{"proxy-setting", "manual"}, {"proxy-server", "127.0.0.1:3128"}}, 0, 0, "",
       "http://127.0.0.1:3128"},
      {"manual proxy without scheme, with a user",
       {{"proxy-setting", "manual"}, {"proxy-server", "proxy.corp.test:8080"}, {"proxy-username", "bob"}}, 0, 0, "",
       "http://bob:@proxy.corp.test:8080"},
      {"manual proxy that does not parse", {{"proxy-setting", "manual"}, {"proxy-server", "http://127.0.0.1:port"}}, 0,
       0, "", "No proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w;
    w.Wakeup(c.preferences);
    const auto states = w.States();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["download"]["rate"], c.downloadRate);
    EXPECT_EQ(states[0]["upload"]["rate"], c.uploadRate);
    EXPECT_EQ(states[0]["download"]["conflict"], c.conflict);
    EXPECT_EQ(states[0]["proxy"], c.proxy);
    EXPECT_EQ(w.End(), "");
  }
}

// Bytes that are not UTF-8 inside a payload string read as U+FFFD, as the
// input channel reads them.
TEST(WakeupTest, BytesThatAreNotUtf8InTheVersionReadAsReplacementCharacters) {
  Worker w;
  w.WakeupWith("{\"preferences\":{},\"version\":\"2.0.\xff\"}");
  const auto states = w.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["clientID"], "quenta/2.0.\xef\xbf\xbd");
  EXPECT_EQ(w.End(), "");
}

TEST(CommandsTest, BandwidthConflictAndProxyChange) {
  Worker w;
  w.Wakeup(json::object());
  // A state is read while commands may still run, so each step waits for
  // both rates: a state read between a command's two changes shows one.
  struct Step {
    const char* payload;
    int64_t download;
    int64_t upload;
  };
  const std::vector<Step> steps = {
      {R"({"throttle-download":true,"download-bandwidth":8,"throttle-upload":false})", 1000000, 0},
      {R"({"throttle-upload":true,"upload-bandwidth":2})", 0, 250000},
      // Beyond the largest rate: the largest; 0: no limit.
      {R"({"throttle-download":true,"download-bandwidth":9223372036854775807,"throttle-upload":true,"upload-bandwidth":0})",
       int64_t{9223372036854750000}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.payload);
    w.Send("set-transfer-bandwidth", step.payload);
    const auto states = w.StatesWhen(
        [&](const json& s) { return s["download"]["rate"] == step.download && s["upload"]["rate"] == step.upload; });
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["download"]["rate"], step.download);
    EXPECT_EQ(states[0]["upload"]["rate"], step.upload);
  }

  w.Send("update-conflict-setting", R"("overwrite")");
  auto states = w.StatesWhen([](const json& s) { return s["download"]["conflict"] == "overwrite"; });
  EXPECT_EQ(states.at(0)["upload"]["conflict"], "keep-both");

  w.Send("update-proxy-settings", R"({"proxy-setting":"manual","proxy-server":"http://127.0.0.1:3128"})");
  // The setting is recorded a moment before the proxy is put in force.
  states = w.StatesWhen(
      [](const json& s) { return s["proxy"] == "http://127.0.0.1:3128" && s["proxyFor"] == "http://127.0.0.1:3128"; });
  EXPECT_EQ(states.at(0)["proxy"], "http://127.0.0.1:3128");
  EXPECT_EQ(states.at(0)["proxyFor"], "http://127.0.0.1:3128");
  EXPECT_EQ(w.End(), "");
}

TEST(CommandsTest, AutomaticProxyIsDetectedAgain) {
  test::TempDir dir;
  const std::string settings = dir.WriteFile("settings.txt", "<dictionary> {\n}\n");
  const std::string scutil =
      dir.WriteFile("bin/scutil", "#!/bin/sh\n[ \"$1\" = --proxy ] || exit 2\ncat '" + settings + "'\n");
  ::chmod(scutil.c_str(), 0755);
  Worker w({{"PATH", dir / "bin" + ":" + std::getenv("PATH")}});
  w.Wakeup({{"proxy-setting", "none"}});

  dir.WriteFile("settings.txt", "<dictionary> {\n  HTTPEnable : 1\n  HTTPProxy : 127.0.0.1\n  HTTPPort : 3128\n}\n");
  w.Send("update-proxy-settings", R"({"proxy-setting":"auto"})");
  // The setting reads "auto" as soon as detection starts; the proxy found
  // follows once it ends.
  auto states =
      w.StatesWhen([](const json& s) { return s["proxy"] == "auto" && s["proxyFor"] == "http://127.0.0.1:3128"; });
  EXPECT_EQ(states.at(0)["proxy"], "auto");
  EXPECT_EQ(states.at(0)["proxyFor"], "http://127.0.0.1:3128");
  w.End();
}

TEST(CommandsTest, JobReorderMovesWithinTheChosenManager) {
  Worker w;
  w.Wakeup(json::object());
  w.Send("test-add-jobs", R"({"transferType":"download","ids":["a","b","c"]})");
  w.Send("test-add-jobs", R"({"transferType":"upload","ids":["u1","u2"]})");
  auto order = [](const char* direction, std::vector<std::string> ids) {
    return [direction, ids](const json& s) { return s[direction]["order"] == json(ids); };
  };
  w.StatesWhen([&](const json& s) { return order("download", {"a", "b", "c"})(s) && order("upload", {"u1", "u2"})(s); });

  // "nextJobId" wins over "prevJobId".
  w.Send("job-reorder", R"({"jobId":"c","nextJobId":"a","prevJobId":"b"})");
  auto states = w.StatesWhen(order("download", {"c", "a", "b"}));
  EXPECT_EQ(states.at(0)["download"]["order"], json({"c", "a", "b"}));

  // Only "upload" exactly selects the upload manager.
  w.Send("job-reorder", R"({"jobId":"a","prevJobId":"b","transferType":"Upload"})");
  states = w.StatesWhen(order("download", {"c", "b", "a"}));
  EXPECT_EQ(states.at(0)["upload"]["order"], json({"u1", "u2"}));
  w.Send("job-reorder", R"({"jobId":"u2","nextJobId":"u1","transferType":"upload"})");
  states = w.StatesWhen(order("upload", {"u2", "u1"}));
  EXPECT_EQ(states.at(0)["download"]["order"], json({"c", "b", "a"}));
  w.End();
}

TEST(CommandsTest, PauseOfAnUnknownJobRepliesAndNotifies) {
  struct Case {
    std::string payload;
    std::string reply;  // empty: none
    std::string notice;
  };
  const std::vector<Case> cases = {
      {R"({"responseEvent":"pause-reply","data":{"jobId":"nope","action":"pause"}})",
       R"({"type":"pause-reply","data":{"error":"can not pause. Job with ID nope does not exists"}})",
       "can not pause. Job with ID nope does not exists"},
      {R"({"responseEvent":"resume-reply","data":{"jobId":"nope","action":"resume"}})",
       R"({"type":"resume-reply","data":{"error":"can not resume. Job with ID nope does not exists"}})",
       "can not resume. Job with ID nope does not exists"},
      {R"({"responseEvent":"odd-reply","data":{"jobId":"nope","action":"jump"}})",
       R"({"type":"odd-reply","data":{"error":"invalid pause/resume action handler"}})",
       "invalid pause/resume action handler"},
      {R"({"responseEvent":"x","data":[]})", "",
       R"(json: cannot unmarshal array into field \"data\" of type PauseResumeJob)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Worker w;
    w.Wakeup(json::object());
    w.Send("pause-resume-download-job", c.payload);
    const std::string notice =
        R"({"type":"message","data":{"type":"error","title":"Pause/Resume failed","message":")" + c.notice +
        R"(","code":920}})";
    std::vector<std::string> want;
    if (!c.reply.empty()) want.push_back(c.reply);
    want.push_back(notice);
    EXPECT_EQ(w.Lines(want.size()), want);
    EXPECT_EQ(w.End(), "");
  }
}

TEST(CommandsTest, PausingAndResumingAKnownJobRepliesWithoutError) {
  Worker w;
  w.Wakeup(json::object());
  w.Send("test-add-jobs", R"({"transferType":"upload","ids":["u1"]})");
  w.StatesWhen([](const json& s) { return s["upload"]["order"] == json({"u1"}); });
  w.Send("pause-resume-upload-job", R"({"responseEvent":"r1","data":{"jobId":"u1","action":"pause"}})");
  EXPECT_EQ(w.Lines(1), std::vector<std::string>{R"({"type":"r1","data":{"error":""}})"});
  w.Send("pause-resume-upload-job", R"({"responseEvent":"r2","data":{"jobId":"u1","action":"resume"}})");
  EXPECT_EQ(w.Lines(1), std::vector<std::string>{R"({"type":"r2","data":{"error":""}})"});
  EXPECT_EQ(w.End(), "");
}

TEST(CommandsTest, ASecondWakeupDoublesEveryCommand) {
  Worker w;
  w.Wakeup(json::object());
  w.Wakeup(json::object());
  w.Send("test-add-jobs", R"({"transferType":"download","ids":["a","b","c"]})");
  w.StatesWhen([](const json& s) { return s["download"]["order"] == json({"a", "b", "c"}); });

  // Each set cancels the listed jobs it has; an unknown id changes nothing.
  w.Send("cancel-download-jobs", R"(["a","x","c"])");
  const auto states = w.StatesWhen([](const json& s) { return s["download"]["order"] == json({"b"}); });
  EXPECT_EQ(states.size(), 2u);

  w.Send("pause-resume-download-job", R"({"responseEvent":"r","data":{"jobId":"nope","action":"pause"}})");
  const std::string reply = R"({"type":"r","data":{"error":"can not pause. Job with ID nope does not exists"}})";
  int replies = 0;
  for (const std::string& line : w.Lines(4)) replies += line == reply ? 1 : 0;
  EXPECT_EQ(replies, 2);
  w.End();
}

TEST(CommandsTest, BadPayloadsGiveExactlyTheirPlainLines) {
  Worker w;
  w.Wakeup(json::object());
  // Each command alone, so that the lines come in a known order. (Data that
  // is not JSON at all never reaches a handler: the input refuses the line.)
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"credentials", "[1]"}, "credentials json: cannot unmarshal array into value of type Credentials"},
      {{"credentials", R"({"token":5})"},
       R"(credentials json: cannot unmarshal number into field "token" of type string)"},
      {{"cancel-download-jobs", R"({"a":1})"}, "OnCancelJobs json: cannot unmarshal object into value of type []string"},
      {{"cancel-upload-jobs", "[1]"}, "OnCancelJobs json: cannot unmarshal number into value of type string"},
      {{"job-reorder", R"("x")"}, "OnJobReorder json: cannot unmarshal string into value of type JobReorder"},
      {{"job-reorder", R"({"nextJobId":"a"})"}, "Missing jobID, can not reorder job priority"},
      {{"update-proxy-settings", "[]"}, "OnProxyChange json: cannot unmarshal array into preferences"},
      {{"update-proxy-settings", R"({"proxy-setting":1})"},
       R"(OnProxyChange json: cannot unmarshal number into field "proxy-setting" of type string)"},
  };
  for (const auto& [command, line] : cases) {
    SCOPED_TRACE(command.first + " " + command.second);
    w.Send(command.first, command.second);
    EXPECT_EQ(w.Lines(1), std::vector<std::string>{line});
  }
  // These are dropped without a word, and change nothing.
  w.Send("set-transfer-bandwidth", R"("nonsense")");
  w.Send("set-transfer-bandwidth", "[1,2]");
  w.Send("update-conflict-setting", "5");
  w.Send("set-transfer-bandwidth", R"({"throttle-download":"yes"})");
  const auto states = w.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["download"]["rate"], 0);
  EXPECT_EQ(states[0]["download"]["conflict"], "");
  EXPECT_EQ(w.End(), "");
  EXPECT_TRUE(w.Others().empty());
}

}  // namespace
}  // namespace quenta
