// The upload tests' set-up: korvid-sim with an account of either form (the
// API client and the realtime channel both pointed at it), the upload
// manager of the process's kind with the real part transfer, a consumer
// that keeps every report, a folder for the local files and the job logs,
// and the timing table of the test. Everything is put back at the end.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../api/api_fixture.h"
#include "../api/api_sim.h"
#include "../apiclient/apiclient_support.h"
#include "../transfer/engine_fixture.h"
#include "core/format.h"
#include "core/task.h"
#include "core/timing.h"
#include "logs/file_logger.h"
#include "net/credentials.h"
#include "net/environment.h"
#include "net/server_context.h"
#include "support/sync.h"
#include "support/temp_dir.h"
#include "transfer/manager.h"
#include "upload/job.h"
#include "upload/planner.h"

namespace quenta::upload::uploadtest {

using api::apitest::ApiSim;
using nlohmann::json;

// The target folder of every upload.
inline constexpr const char* kTarget = "root";

// Account "acct" (version 2 or 4) whose project "proj" has the root folder
// "root" holding children; limits merges into the account.
inline json Fixture(int version, json children = json::array(), json accountExtra = json::object()) {
  json f = api::apitest::OneAccount(version, std::move(children));
  f["accounts"][0].update(accountExtra);
  return f;
}

// Bytes that differ from file to file (a seed per file).
inline std::string Bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// The production table shrunk a hundredfold, with the network timeouts of
// production (a loaded machine must not fail a handshake) and the part idle
// timeout of production (parts held by a test must not be retried).
inline core::Timing TestTiming() {
  core::Timing t = core::ScaledTiming(100);
  const core::Timing production;
  t.tlsHandshakeTimeout = production.tlsHandshakeTimeout;
  t.responseHeaderTimeout = production.responseHeaderTimeout;
  t.partIdleTimeout = production.partIdleTimeout;
  return t;
}

// Every task started so far has ended.
inline bool Quiet() {
  return test::Eventually([] {
    const core::TaskPoolStats s = core::GetTaskPoolStats();
    return s.idle == s.alive;
  });
}

inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A job log line for an item (state, asset id, path).
inline std::string ItemLine(std::string_view state, const std::string& assetID, const std::string& path) {
  return core::Sprintf("%-24s| ID: %s | %s", state, assetID, path);
}

class Uploads {
 public:
  using Tune = std::function<void(core::Timing&)>;

  // transfer: the part transfer (none: the real one against the simulator).
  explicit Uploads(json fixture, std::vector<std::string> simArgs = {}, const Tune& tune = nullptr,
                   transfer::PartTransferFunc transfer = nullptr)
      : api_(std::move(fixture), std::move(simArgs)) {
    core::Timing t = TestTiming();
    if (tune) tune(t);
    apiclient::apitest::WhileIdle([&] {
      core::SetTimingForTest(t);
      ::setenv("QUENTA_TEST_SOCKET_URL", api_.Sim().SocketUrl().c_str(), 1);
      net::SetEnvironment("");
      // The realtime channel signs in with the process's credentials.
      net::Credentials().SetCredentials(api_.Sim().Credentials()["users"][0].value("access_token", ""), "r");
    });
    if (!transfer) transfer = transfer::UploadFilePartWith(api_.Sim().Client());
    manager_ = transfer::NewManager(4, std::string(transfer::kUpload), {std::move(transfer), {}});
    manager_->SetProgressConsumer(consumer_);
  }
  ~Uploads() {
    // A job a failed test left running would hold its tasks for ever.
    for (const std::string& id : jobIDs_) {
      if (auto job = manager_->GetJobByID(id); job && !job->IsComplete()) manager_->CancelJob(id);
    }
    manager_->Shutdown();
    manager_.reset();
    Quiet();
    apiclient::apitest::WhileIdle([] {
      net::Credentials().SetCredentials("", "");
      ::unsetenv("QUENTA_TEST_SOCKET_URL");
      net::SetEnvironment("");
    });
  }
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  ApiSim& Api() { return api_; }
  const transfer::ManagerPtr& Manager() const { return manager_; }
  test::RecordingConsumer& Consumer() { return *consumer_; }
  const test::TempDir& Dir() const { return dir_; }

  // A local file below the test's folder.
  std::string Write(const std::string& rel, const std::string& content) { return dir_.WriteFile(rel, content); }

  // The settings of a request for job id into the target folder.
  Settings Request(const std::string& id, int version = 2) {
    jobIDs_.push_back(id);
    Settings s;
    s.JobID = id;
    s.JobName = id;
    s.FolderAssetID = kTarget;
    s.Client = api_.Client();
    s.Manager = manager_;
    s.LogFolderPath = dir_ / "logs";
    s.LogFileName = id + ".log";
    s.IncludeHiddenFiles = true;
    s.AccountVersion = version;
    s.AccountID = "acct";
    s.AllowedRoots = {dir_.path()};
    return s;
  }
  // Paths with the settings; fails the test on an error.
  JobPtr Plan(const std::vector<std::string>& paths, const Settings& s) {
    auto [logPath, err] = Paths(core::Background(), paths, s);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    EXPECT_EQ(logPath, s.LogFolderPath + "/" + s.LogFileName);
    return std::dynamic_pointer_cast<Job>(manager_->GetJobByID(s.JobID));
  }

  // A job of the manager with its log and the request scope the planner
  // gives it, filled by hand.
  JobPtr StartJob(const std::string& id, int version = 2) {
    const Settings s = Request(id, version);
    auto [path, err] = setupLogFilePath("", s);
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return createJob(core::Background(), s);
  }

  // The job's last report, once it came.
  bool Finished(const std::string& jobID) {
    return test::Eventually([&] {
      return consumer_->AnyJob([&](const transfer::JobProgress& p) { return p.ID == jobID && p.IsComplete; });
    });
  }
  transfer::JobProgress LastReport(const std::string& jobID) {
    transfer::JobProgress last;
    for (const auto& p : consumer_->Jobs()) {
      if (p.ID == jobID && p.IsComplete) last = p;
    }
    return last;
  }
  std::string Log(const std::string& jobID) { return test::ReadFile(dir_ / ("logs/" + jobID + ".log")); }

  // The simulator's record of an asset and its internal state.
  json SimAsset(const std::string& id) { return api_.Sim().Control("GET", "/_sim/assets/" + id).body; }
  json Realtime() { return api_.Sim().Control("GET", "/_sim/counters").body.value("realtime", json::object()); }
  void SimSettings(const json& settings) {
    EXPECT_EQ(api_.Sim().Control("POST", "/_sim/settings", settings).status, 200);
  }
  void Broadcast(const std::string& topic, const std::string& event, const json& payload) {
    EXPECT_EQ(api_.Sim()
                  .Control("POST", "/_sim/realtime/broadcast", {{"topic", topic}, {"event", event}, {"payload", payload}})
                  .status,
              200);
  }

  // The last report of the item at path.
  transfer::ItemProgress LastItem(const std::string& path) {
    transfer::ItemProgress last;
    for (const auto& p : consumer_->Items()) {
      if (p.Path == path) last = p;
    }
    return last;
  }

 private:
  ApiSim api_;  // first in, last out: everything below uses it
  test::TempDir dir_;
  std::shared_ptr<test::RecordingConsumer> consumer_ = std::make_shared<test::RecordingConsumer>();
  transfer::ManagerPtr manager_;
  std::vector<std::string> jobIDs_;  // every job the test asked for
};

}  // namespace quenta::upload::uploadtest
