// The realtime client against korvid-sim's channel server, with the
// worker's own socket address (the access token of the credentials store):
// joining a project's topic and hearing its events over ws and wss, through
// squid with NTLM, and coming back with the current token after the server
// closed the connection because the token expired.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/timing.h"
#include "net/environment.h"
#include "realtime/client.h"
#include "realtime/realtime_support.h"
#include "support/realtime_sim.h"
#include "support/squid_fixture.h"
#include "support/sync.h"

namespace quenta::realtime {
namespace {

using nlohmann::json;
using test::Eventually;

constexpr const char* kProjectTopic = "projects:proj";

class SimClientTest : public testing::Test {
 protected:
  void TearDown() override {
    if (client_) client_->Close();
    client_.reset();
  }

  void Connect(ClientOptions options = test::DirectConnections()) {
    client_ = Client::NewClient(recorder_, std::move(options));
    client_->Connect(net::GetSocketServerURL);
    auto [channel, err] = client_->Join(recorder_, kProjectTopic, json::object());
    ASSERT_EQ(err, nullptr) << core::ErrText(err);
  }

  test::RealtimeSim server_;
  test::SimProcess& sim_ = server_.Sim();
  std::shared_ptr<test::Recorder> recorder_ = std::make_shared<test::Recorder>();
  std::shared_ptr<Client> client_;
};

TEST_F(SimClientTest, JoinsAProjectAndHearsItsEventsButNotItsOwnProgress) {
  test::CapturedLog log;
  Connect();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kProjectTopic));
  client_->Push(kProjectTopic, "UploadProgressClient", {{"progress", 0.5}});
  ASSERT_TRUE(Eventually([&] { return server_.Counters()["pushes"].value("UploadProgressClient", 0) == 1; }));
  server_.Broadcast(kProjectTopic, "AssetUpdated", {{"data", {{"id", "a-1"}}}});
  ASSERT_TRUE(recorder_->Heard("message AssetUpdated"));
  server_.Broadcast(kProjectTopic, "Marker");
  ASSERT_TRUE(recorder_->Heard("message Marker"));
  EXPECT_EQ(recorder_->Count("message UploadProgressClient"), 0);
  EXPECT_EQ(server_.Counters().value("joins", 0), 1);

  const std::string jwt = server_.InitialToken().substr(7);
  ASSERT_FALSE(jwt.empty());
  EXPECT_EQ(log.All().find(jwt), std::string::npos);
}

TEST_F(SimClientTest, ReachesTheServerThroughSquidWithNtlm) {
  auto [squid, err] = test::SquidProxy::Start(test::SquidOptions{.auth = test::ProxyAuth::kNtlm});
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  const auto proxy = net::ParseURL(squid->ProxyURL("alice", "s3cret-Pa55")).value;
  ClientOptions options;
  options.findProxy = [proxy](const net::Url&) { return core::Result<std::optional<net::Url>>(proxy); };
  test::CapturedLog log;
  Connect(options);
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kProjectTopic));
  server_.Broadcast(kProjectTopic, "AssetUpdated", {{"data", {{"id", "a-1"}}}});
  ASSERT_TRUE(recorder_->Heard("message AssetUpdated"));
  // squid logs a tunnel when it ends.
  client_->Close();
  client_.reset();
  ASSERT_TRUE(Eventually([&] { return squid->AccessLog().find("TCP_TUNNEL/200") != std::string::npos; }))
      << squid->AccessLog();
  const std::string access = squid->AccessLog();
  // The tunnel to the server, authenticated as alice (squid's NTLM helper
  // writes the user with its domain around it).
  EXPECT_TRUE(std::regex_search(
      access, std::regex("TCP_TUNNEL/200 [0-9]+ CONNECT 127\\.0\\.0\\.1:" + std::to_string(sim_.HttpsPort()) + " \\S*alice")))
      << access;
  EXPECT_EQ(log.All().find("s3cret-Pa55"), std::string::npos);
}

TEST_F(SimClientTest, AClosedConnectionComesBackWithTheCurrentToken) {
  Connect();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kProjectTopic));
  // Every token issued so far stops working: the server closes the
  // connection (1000), and dials with the old token are refused.
  ASSERT_EQ(sim_.Control("POST", "/_sim/expire", {{"what", "tokens"}}).status, 200);
  ASSERT_TRUE(recorder_->Heard("disconnect 1000"));
  server_.UseToken(3600);

  ASSERT_TRUE(recorder_->Heard("connect", 2));
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kProjectTopic, 2));
  EXPECT_EQ(server_.Counters().value("joins", 0), 2);
}

}  // namespace
}  // namespace quenta::realtime
