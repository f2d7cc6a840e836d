// The fixture every end-to-end transfer test starts from: a simulated
// service built from a fixture, and the real worker woken with credentials
// for it, with the events it sent so far.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include "ipc/line_signer.h"
#include "net/http.h"
#include "net/url.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/worker_process.h"

namespace quenta::test::session {

namespace fs = std::filesystem;
using nlohmann::json;

// A file node of the fixture.
inline json file(const std::string& id, const std::string& name, int64_t size, json extra = json::object()) {
  json f = {{"id", id}, {"name", name}, {"size", size}};
  f.update(extra);
  return f;
}

inline json folder(const std::string& id, const std::string& name, json children) {
  return {{"id", id}, {"name", name}, {"children", std::move(children)}};
}

// One account (REST unless version 4) with project "proj" whose root holds
// children, a user, and a review link "link" (password "pw") on items.
inline json service(json children, int version = 2, json linkItems = json::array()) {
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

// The worker woken against a simulated service, with a scratch folder.
class Session {
 public:
  explicit Session(json fixture, std::map<std::string, std::string> env = {}, std::string conflict = "keep-both")
      : sim_(simOptions(std::move(fixture))), env_(std::move(env)), conflict_(std::move(conflict)) {
    StartWorker();
  }

  // Kills the worker as a crash would (SIGKILL), leaving everything it
  // wrote as it stands, and forgets its events.
  void KillWorker() {
    ::kill(worker_->Pid(), SIGKILL);
    worker_->Wait(std::chrono::seconds(60));
    worker_.reset();
    events_.clear();
  }
  // An environment setting of the workers started from now on.
  void SetWorkerEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // A new worker for the same service and folders, woken with credentials
  // (the first one starts with the fixture).
  void StartWorker() {
    worker_ = std::make_unique<WorkerProcess>(workerOptions(env_));
    Send("wakeup", json{{"preferences", {{"conflict-resolution", conflict_}}}, {"version", "2.0.0"}}.dump());
    EXPECT_TRUE(Next([](const json& e) { return e["type"] == "awake"; }));
    const json user = sim_.Credentials()["users"][0];
    Send("credentials", json{{"token", user["access_token"]}, {"refreshToken", user["refresh_token"]}}.dump());
  }

  // A folder of the test's own, removed with it.
  const std::string& Dir() const { return dir_.path(); }
  // The worker's state folder (XDG_STATE_HOME), inside Dir().
  std::string StateDir() const { return dir_.path() + "/state"; }
  SimProcess& Sim() { return sim_; }

  void Send(std::string_view type, std::string_view data) {
    auto [line, err] = signer_.Sign(type, data);
    ASSERT_EQ(err, nullptr) << "the signer refuses " << data << ": " << core::ErrText(err);
    worker_->Write(line);
  }

  // Sends a command with a "responseEvent" and returns its reply ("data").
  json Ask(std::string_view type, const std::string& replyEvent, json data) {
    Send(type, json{{"responseEvent", replyEvent}, {"data", std::move(data)}}.dump());
    json reply;
    EXPECT_TRUE(Next([&](const json& e) {
      if (e["type"] != replyEvent) return false;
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
      auto line = worker_->ReadLine(std::chrono::seconds(120));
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

  // Asks the worker for its state until done holds for it.
  bool WaitForState(const std::function<bool(const json&)>& done) {
    // Bounded by time, not by rounds: a round takes a millisecond on an idle
    // machine and far longer on a loaded one.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (bool first = true; std::chrono::steady_clock::now() < giveUp; first = false) {
      if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Send("test-inspect", "null");
      bool matched = false;
      if (!Next([&](const json& e) {
            if (e["type"] != "test-state") return false;
            matched = done(e["data"]);
            return true;
          })) {
        return false;
      }
      if (matched) return true;
    }
    return false;
  }

  // The service's record of an asset and its internal state.
  json SimAsset(const std::string& id) { return control("GET", "/_sim/assets/" + id); }

  // The service's bytes of an asset's original.
  std::string Content(const std::string& id) {
    net::Request req;
    req.url = net::ParseURL(SimAsset(id)["record"].value("original", "")).value;
    auto [resp, err] = sim_.Client()->Do(req);
    return err ? "" : resp.body;
  }

  // The first job log (".log") in folder.
  static std::string LogIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".log") return ReadFile(entry.path().string());
    }
    return "";
  }

  // A call of the sim's control interface, which must accept it: a refused
  // fault script would leave the test running without its fault.
  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto answer = sim_.Control(method, path, body);
    EXPECT_EQ(answer.status / 100, 2) << method << " " << path << " " << body.dump() << ": " << answer.body.dump();
    return answer.body;
  }

  // The worker's diagnostic log so far.
  std::string Stderr() { return worker_->Stderr(); }

  int Stop() {
    worker_->CloseStdin();
    return worker_->Wait(std::chrono::seconds(60)).value_or(-1);
  }

 private:
  static SimOptions simOptions(json fixture) {
    SimOptions o;
    o.fixture = std::move(fixture);
    return o;
  }
  WorkerOptions workerOptions(std::map<std::string, std::string> env) {
    WorkerOptions o;
    o.key = std::string(key_.begin(), key_.end());
    env.emplace("QUENTA_TEST_API_URL", sim_.ApiUrl());
    env.emplace("QUENTA_TEST_SOCKET_URL", sim_.SocketUrl());
    env.emplace("QUENTA_TEST_CA_FILE", sim_.CaFile());
    env.emplace("QUENTA_TEST_TIME_DIVISOR", "50");
    env.emplace("XDG_STATE_HOME", StateDir());
    o.env = std::move(env);
    return o;
  }

  TempDir dir_;
  SimProcess sim_;
  ipc::AuthKey key_ = ipc::GenerateAuthKey();
  ipc::LineSigner signer_{key_};
  std::map<std::string, std::string> env_;
  std::string conflict_;
  std::unique_ptr<WorkerProcess> worker_;
  std::vector<json> events_;
  std::vector<std::string> plain_;
};

inline std::string readFile(const std::string& path) { return ReadFile(path); }

}  // namespace quenta::test::session
