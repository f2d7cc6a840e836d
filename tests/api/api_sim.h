// The service API tests' set-up: korvid-sim with a fixture, the API client
// of the process pointed at it with the first user's token, a stand-in for
// the desktop app that renews that token through the simulator, and what
// the simulator received.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../apiclient/apiclient_support.h"
#include "apiclient/korvid_client.h"
#include "core/context.h"
#include "core/timing.h"
#include "net/credentials.h"
#include "net/environment.h"
#include "net/server_context.h"
#include "support/sim_process.h"
#include "support/sync.h"

namespace quenta::api::apitest {

class ApiSim {
 public:
  // extraArgs: more options of the simulator ({"--url-lifetime", "60"}, ...).
  explicit ApiSim(nlohmann::json fixture, std::vector<std::string> extraArgs = {})
      : sim_(options(std::move(fixture), std::move(extraArgs))) {
    UseUser(0);
    apiclient::apitest::WhileIdle([this] {
      core::Timing t = core::ScaledTiming(100);
      const core::Timing production;
      t.tlsHandshakeTimeout = production.tlsHandshakeTimeout;
      t.responseHeaderTimeout = production.responseHeaderTimeout;
      core::SetTimingForTest(t);
      ::setenv("QUENTA_TEST_API_URL", sim_.ApiUrl().c_str(), 1);
      ::setenv("QUENTA_TEST_CA_FILE", sim_.CaFile().c_str(), 1);
      net::SetEnvironment("");
      net::SetKorvidClientID("quenta/1.0.0");
    });
    // The desktop app answers "refresh-credentials" with a token the
    // simulator issues for the same user.
    app_->React("refresh-credentials", [this](const apiclient::apitest::FakeApp::Event&) {
      const auto answer = sim_.Control("POST", "/_sim/token", {{"user", userID_}});
      credentials_.SetCredentials("Bearer " + answer.body.value("access_token", ""), "r");
    });
    apiclient::KorvidClientSettings settings;
    settings.IpcOut = app_;
    settings.Credentials = &credentials_;
    settings.JobLog = log_.Func();
    client_ = apiclient::NewKorvidClient(std::move(settings));
  }

  // Every task the calls started has ended and its pool thread has gone
  // before the simulator stops and the process (with the TLS library's
  // per-thread state) is torn down.
  ~ApiSim() {
    client_.reset();
    EXPECT_TRUE(test::Eventually([] { return core::GetTaskPoolStats().alive == 0; }));
  }
  ApiSim(const ApiSim&) = delete;
  ApiSim& operator=(const ApiSim&) = delete;

  const std::shared_ptr<apiclient::KorvidClient>& Client() const { return client_; }
  // Calls from now on go out with the token of the fixture's user index.
  void UseUser(size_t index) {
    const nlohmann::json user = sim_.Credentials()["users"][index];
    userID_ = user.value("id", "");
    // The file's access tokens are Authorization values ("Bearer ...").
    credentials_.SetCredentials(user.value("access_token", ""), user.value("refresh_token", ""));
  }
  test::SimProcess& Sim() { return sim_; }
  // The client's job-log lines.
  const apiclient::apitest::LogCapture& JobLog() const { return log_; }
  apiclient::apitest::FakeApp& App() { return *app_; }

  // A scope without the server marker (REST) and one with it (GraphQL).
  static core::Context Rest() { return core::Background(); }
  static core::Context GraphQl() { return net::SetServerContext(core::Background(), net::kGraphQlServer); }

  // The requests the simulator received on a route ("rest.children",
  // "graphql.GetFolderAsset", ...), oldest first: method, target, headers,
  // body.
  std::vector<nlohmann::json> Requests(const std::string& route) {
    const auto answer = sim_.Control("GET", "/_sim/requests?name=" + route + "&limit=1000");
    std::vector<nlohmann::json> out;
    if (answer.body.is_array()) out.assign(answer.body.begin(), answer.body.end());
    return out;
  }
  // The JSON body of every request on a route.
  std::vector<nlohmann::json> Bodies(const std::string& route) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : Requests(route)) {
      out.push_back(nlohmann::json::parse(r.value("body", ""), nullptr, false));
    }
    return out;
  }
  int64_t Count(const std::string& route) const { return sim_.Count(route); }
  // Every token issued so far is refused from now on.
  void ExpireTokens() { sim_.Control("POST", "/_sim/expire", {{"what", "tokens"}}); }
  // Appends fault steps to a route's script (a script the simulator
  // refuses fails the test).
  void Fault(const std::string& route, const nlohmann::json& steps) {
    const auto answer = sim_.Control("POST", "/_sim/faults", {{"route", route}, {"faults", steps}});
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
  }

 private:
  static test::SimOptions options(nlohmann::json fixture, std::vector<std::string> extraArgs) {
    test::SimOptions o;
    o.fixture = std::move(fixture);
    o.extraArgs = std::move(extraArgs);
    return o;
  }

  test::SimProcess sim_;
  std::string userID_;
  net::CredentialsStore credentials_;
  std::shared_ptr<apiclient::apitest::FakeApp> app_ = std::make_shared<apiclient::apitest::FakeApp>();
  apiclient::apitest::LogCapture log_;
  std::shared_ptr<apiclient::KorvidClient> client_;
};

}  // namespace quenta::api::apitest
