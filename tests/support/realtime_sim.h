// korvid-sim as the realtime server of a test: a project ("proj", and a
// second one, "proj2") of a user whose token the process's credentials
// store holds, the worker's socket address pointed at the simulator, and the
// control calls realtime tests make. Everything is put back at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "net/credentials.h"
#include "net/environment.h"
#include "support/sim_process.h"

namespace quenta::test {

class RealtimeSim {
 public:
  RealtimeSim() : sim_(SimOptions{fixture(), {}}) {
    ::setenv("QUENTA_TEST_CA_FILE", sim_.CaFile().c_str(), 1);
    ::setenv("QUENTA_TEST_SOCKET_URL", sim_.SocketUrl().c_str(), 1);
    net::SetEnvironment("");
    net::Credentials().SetCredentials(InitialToken(), "r1");
  }
  ~RealtimeSim() {
    net::Credentials().SetCredentials("", "");
    ::unsetenv("QUENTA_TEST_SOCKET_URL");
    ::unsetenv("QUENTA_TEST_CA_FILE");
    net::SetEnvironment("");
  }
  RealtimeSim(const RealtimeSim&) = delete;
  RealtimeSim& operator=(const RealtimeSim&) = delete;

  SimProcess& Sim() { return sim_; }
  // "Bearer <jwt>": the token the store was given at the start.
  std::string InitialToken() const { return sim_.Credentials()["users"][0].value("access_token", ""); }

  // Gives the store a fresh token that expires in lifetime seconds.
  void UseToken(int lifetime) {
    ASSERT_EQ(sim_.Control("POST", "/_sim/settings", {{"token_lifetime_s", lifetime}}).status, 200);
    const nlohmann::json issued = sim_.Control("POST", "/_sim/token", {{"user", "u1"}}).body;
    ASSERT_TRUE(issued.contains("access_token")) << issued.dump();
    net::Credentials().SetCredentials("Bearer " + issued["access_token"].get<std::string>(), "r1");
  }
  // The realtime counters: connections, joins, leaves, heartbeats, pushes.
  nlohmann::json Counters() const {
    return sim_.Control("GET", "/_sim/counters").body.value("realtime", nlohmann::json::object());
  }
  void Broadcast(const std::string& topic, const std::string& event,
                 const nlohmann::json& payload = nlohmann::json::object()) const {
    EXPECT_EQ(sim_.Control("POST", "/_sim/realtime/broadcast", {{"topic", topic}, {"event", event}, {"payload", payload}})
                  .status,
              200);
  }

 private:
  static nlohmann::json fixture() {
    return {{"accounts", {{{"id", "acct"}, {"version", 2}, {"display_name", "Realtime"}}}},
            {"teams", {{{"id", "team"}, {"account", "acct"}, {"name", "Post"}}}},
            {"projects", {{{"id", "proj"}, {"team", "team"}, {"name", "One"}, {"tree", {{"id", "root"}}}},
                          {{"id", "proj2"}, {"team", "team"}, {"name", "Two"}, {"tree", {{"id", "root2"}}}}}},
            {"users", {{{"id", "u1"}, {"email", "u1@example.com"}, {"account", "acct"}, {"refresh_token", "r1"}}}}};
  }

  SimProcess sim_;
};

}  // namespace quenta::test
