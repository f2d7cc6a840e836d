// The manager's realtime channels against korvid-sim: messages of a topic
// reach the jobs subscribed to it until they leave, the last one to leave
// leaves the channel, and a normal close while the token is about to expire
// renews the token once before the connection comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/realtime_sim.h"
#include "support/sync.h"
#include "transfer/engine_fixture.h"
#include "transfer/manager.h"

namespace quenta::transfer {
namespace {

using nlohmann::json;
using test::Eventually;

constexpr const char* kTopic = "projects:proj";

class ManagerSocketTest : public testing::Test {
 protected:
  void TearDown() override { manager_->Shutdown(); }

  // The constructor object fills in the local pointer while the job is being created, so the test
  // gets the concrete type and can read the messages it received.
  std::shared_ptr<test::TestJob> AddJob(const std::string& id) {
    std::shared_ptr<test::TestJob> job;
    manager_->CreateJob(core::Background(), id, test::TestJobConstructor(&job), nullptr);
    return job;
  }
  // False only means that the message has not arrived so far. A check that a job did not get one
  // therefore follows a wait for a delivery elsewhere.
  static bool Got(const std::shared_ptr<test::TestJob>& job, const std::string& event) {
    for (const auto& m : job->SocketMessages()) {
      if (m.Event == event) return true;
    }
    return false;
  }

  // Declared before the manager and so destroyed after it; the server outlives the connection that
  // the manager holds to it.
  test::RealtimeSim server_;
  ManagerPtr manager_ = NewManager(4, std::string(kUpload));
};

TEST_F(ManagerSocketTest, JobsHearTheirTopicUntilTheyLeaveAndTheLastLeavesTheChannel) {
  auto a = AddJob("job-a");
  auto b = AddJob("job-b");
  auto c = AddJob("job-c");
  manager_->ConnectToSocket(nullptr);
  manager_->ConnectToSocket(nullptr);  // one client, one connection
  manager_->JoinSocketChannel("job-a", kTopic);
  manager_->JoinSocketChannel("job-b", kTopic);
  // Two jobs joined the topic but the server counts one join, so the second job shares the channel
  // that is already open.
  ASSERT_TRUE(Eventually([&] { return server_.Counters().value("joins", 0) == 1; }));

  server_.Broadcast(kTopic, "AssetUpdated");
  ASSERT_TRUE(Eventually([&] { return Got(a, "AssetUpdated") && Got(b, "AssetUpdated"); }));
  EXPECT_FALSE(Got(c, "AssetUpdated"));

  manager_->LeaveSocketChannel("job-a", kTopic);
  // job-b is still subscribed, so the channel has to outlast job-a's leaving.
  EXPECT_TRUE(manager_->SocketClient()->HasChannel(kTopic));
  server_.Broadcast(kTopic, "AfterA");
  ASSERT_TRUE(Eventually([&] { return Got(b, "AfterA"); }));
  EXPECT_FALSE(Got(a, "AfterA"));

  manager_->LeaveSocketChannel("job-b", kTopic);
  EXPECT_FALSE(manager_->SocketClient()->HasChannel(kTopic));
  ASSERT_TRUE(Eventually([&] { return server_.Counters().value("leaves", 0) == 1; }));
  manager_->JoinSocketChannel("job-c", "projects:proj2");
  ASSERT_TRUE(Eventually([&] { return server_.Counters().value("joins", 0) == 2; }));
  server_.Broadcast(kTopic, "AfterAll");
  // Sent after the message on the old topic and over the same connection. Once it reaches c, the
  // earlier one would have been delivered too, so the checks on a and b mean something.
  server_.Broadcast("projects:proj2", "Other");
  ASSERT_TRUE(Eventually([&] { return Got(c, "Other"); }));
  EXPECT_FALSE(Got(a, "AfterAll"));
  EXPECT_FALSE(Got(b, "AfterAll"));
  EXPECT_EQ(server_.Counters().value("connections", 0), 1);
}

TEST_F(ManagerSocketTest, ANormalCloseNearTokenExpiryRenewsTheTokenOnce) {
  // Atomic because the renewal may run on a thread other than the test's.
  std::atomic<int> renewals{0};
  manager_->ConnectToSocket([&](const core::Context&) {
    ++renewals;
    server_.UseToken(3600);
  });
  ASSERT_TRUE(Eventually([&] { return server_.Counters().value("connections", 0) == 1; }));

  // The expected renewals are a running total, not a count per case: the first case raises it to
  // 1, and the other two must leave it there.
  struct Case {
    const char* what;
    int code;
    int tokenLifetime;
    int renewalsAfter;
  };
  const Case cases[] = {
      {"1000, token expiring", 1000, 60, 1},
      {"1000, token fresh", 1000, 3600, 1},
      {"another code, token expiring", 4000, 60, 1},
  };
  int connections = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The token's lifetime is set before the close, since the client decides on a renewal when the
    // connection drops.
    server_.UseToken(c.tokenLifetime);
    ASSERT_EQ(server_.Sim().Control("POST", "/_sim/realtime/close", {{"code", c.code}}).status, 200);
    ++connections;
    // The new connection comes after any renewal, so once it is counted the number of renewals is
    // settled for this case.
    ASSERT_TRUE(Eventually([&] { return server_.Counters().value("connections", 0) == connections; }));
    EXPECT_EQ(renewals.load(), c.renewalsAfter);
  }
}

}  // namespace
}  // namespace quenta::transfer
