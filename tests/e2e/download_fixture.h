// The fixture of the end-to-end download tests: a simulated service built
// from a tree of folders and files, and the real worker woken with
// credentials for it, a destination folder and the events it sent.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/line_signer.h"
#include "net/http.h"
#include "net/url.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/worker_process.h"

namespace quenta::test::download {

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
  SimProcess& Sim() { return sim_; }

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
      if (entry.path().extension() == ".log") return ReadFile(entry.path().string());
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
    o.env = std::move(env);
    return o;
  }

  TempDir dir_;
  SimProcess sim_;
  ipc::AuthKey key_ = ipc::GenerateAuthKey();
  ipc::LineSigner signer_{key_};
  WorkerProcess worker_;
  std::vector<json> events_;
  std::vector<std::string> plain_;
};

inline std::string readFile(const std::string& path) { return ReadFile(path); }

}  // namespace quenta::test::download
