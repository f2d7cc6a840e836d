// The realtime client against a scripted websocket server: what goes out on
// the wire (joins, pushes, heartbeats, leaves), how replies and incoming
// messages reach the receivers, and what survives a lost connection
// (buffered pushes, rejoins with a fresh address, the retry delays).
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "core/timing.h"
#include "realtime/client.h"
#include "realtime/realtime_support.h"
#include "realtime/socket_server.h"
#include "support/sync.h"

namespace quenta::realtime {
namespace {

using nlohmann::json;
using test::Eventually;

// The durations of these tests: beats every 50 ms, retries 2, 4, 8, 16 ms,
// then 30 ms; connections themselves keep their production limits.
class RealtimeTiming : public testing::Environment {
 public:
  // Starts from the timings in force and changes five of them, so other limits stay as they were.
  // gtest runs this once, before the first test.
  void SetUp() override {
    core::Timing t = core::timing();
    t.heartbeat = std::chrono::milliseconds(50);
    t.socketRetryUnit = std::chrono::milliseconds(1);
    t.socketRetryMax = std::chrono::milliseconds(30);
    t.socketReconnect = std::chrono::milliseconds(5);
    t.socketCloseGrace = std::chrono::milliseconds(50);
    core::SetTimingForTest(t);
  }
};
// gtest takes ownership of the environment, so nothing here deletes it. The initialiser runs
// before main, early enough for the timings to apply to the whole run.
const testing::Environment* const kRealtimeTiming = testing::AddGlobalTestEnvironment(new RealtimeTiming);

constexpr const char* kTopic = "projects:p-1";

class ClientTest : public testing::Test {
 protected:
  // server_ is a member, so its constructor has already written the CA file by the time its path
  // is exported here.
  void SetUp() override { ::setenv("QUENTA_TEST_CA_FILE", server_.CAFile().c_str(), 1); }
  // The connect callback holds this and uses addresses_ and dialIDs_, which are destroyed before
  // client_. Closing here happens while both still exist. A test that made no client, or reset it,
  // skips this step.
  void TearDown() override {
    if (client_) client_->Close();
    ::unsetenv("QUENTA_TEST_CA_FILE");
  }

  // Connects a new client; every dial asks for a new address, whose token
  // is "t<n>" for the n-th address.
  void Connect(bool tls = false) {
    client_ = Client::NewClient(recorder_, test::DirectConnections());
    client_->Connect([this, tls](std::string_view connectionID) {
      dialIDs_.emplace_back(connectionID);
      // Refused dials use up a number too: the first dial gets "t1", and two refusals after a drop
      // would make the next accepted token "t4".
      return server_.URL("t" + std::to_string(++addresses_), tls);
    });
  }
  // Returns without waiting for the server's answer, so a test that needs the joined state waits
  // for "join <topic>" on the recorder first. A failed join is reported and yields a null channel.
  std::shared_ptr<Channel> Join(const std::string& topic = kTopic) {
    auto [channel, err] = client_->Join(recorder_, topic, json::object());
    EXPECT_EQ(err, nullptr) << core::ErrText(err);
    return channel;
  }
  // The frames of connection i, once there are at least n of them.
  std::vector<json> FramesOnceThere(std::size_t i, std::size_t n) {
    // Opened() must be tested first: Frames(i) throws when connection i does not exist yet.
    EXPECT_TRUE(Eventually([&] { return server_.Opened() > i && server_.Frames(i).size() >= n; }))
        << "connection " << i << " has not received " << n << " messages";
    // After a timeout this returns whatever has arrived, possibly nothing. Heartbeats are already
    // filtered out by Frames, so n counts only the other messages.
    return server_.Opened() > i ? server_.Frames(i) : std::vector<json>{};
  }
  // Connects and joins kTopic, then loses the connection while the server
  // refuses new ones (until Refuse(false)).
  void JoinThenLoseTheConnection() {
    Connect();
    Join();
    ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic));
    // Refusing comes before the drop. In the other order a quick retry could be accepted before
    // the test has pushed anything.
    server_.Refuse(true);
    server_.Drop(0);
    // An aborted connection carries no close code and is heard as 0. A failed ASSERT only leaves
    // this helper, which is why its callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(recorder_->Heard("disconnect 0"));
  }
  // (event, ref, joinRef) of each frame.
  static std::vector<std::tuple<std::string, int64_t, int64_t>> Shape(const std::vector<json>& frames) {
    // On the wire the order is joinRef, ref, topic, event, payload, hence the indexes 3, 1, 0. The
    // client's frames carry numbers for both references; a null would throw here.
    std::vector<std::tuple<std::string, int64_t, int64_t>> out;
    for (const json& f : frames) out.emplace_back(f[3].get<std::string>(), f[1].get<int64_t>(), f[0].get<int64_t>());
    return out;
  }

  // Declared first so that it is built before the client and destroyed after it.
  test::SocketServer server_;
  std::shared_ptr<test::Recorder> recorder_ = std::make_shared<test::Recorder>();
  std::shared_ptr<Client> client_;
  // Atomic because the dialling task increments it while a test may be reading it.
  std::atomic<int> addresses_{0};
  std::vector<std::string> dialIDs_;  // written by the dialling task only, read once it has connected
};

TEST_F(ClientTest, FirstJoinAndAPushCarryTheirReferences) {
  Connect();
  auto channel = Join();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic));
  client_->Push(kTopic, "Marker", {{"n", 1}});

  // The join took reference 1, so the push gets 2. A push carries joinRef 0, and its data arrives
  // wrapped together with the event's type and the connection's ID.
  const auto frames = FramesOnceThere(0, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], json::parse(R"([1, 1, "projects:p-1", "phx_join", {}])"));
  const std::string id = client_->ConnectionID();
  EXPECT_EQ(frames[1], json::array({0, 2, kTopic, "Marker", {{"type", "Marker"}, {"connection_id", id}, {"data", {{"n", 1}}}}}));
  EXPECT_EQ(channel->State(), channelState::JOINED);
  // The pattern is a version 4 UUID: the fixed 4 is the version digit, and one of 8, 9, a, b marks
  // the variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  ASSERT_FALSE(dialIDs_.empty());
  EXPECT_EQ(dialIDs_[0], id);

  const auto messages = recorder_->Messages();
  const auto events = recorder_->Events();
  // The recorder appends to both lists under one lock, so index i names the same event in each.
  // The join was heard before either copy was taken and is therefore in both.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] != std::string("join ") + kTopic) continue;
    EXPECT_EQ(messages[i].Ref, 1);
    EXPECT_EQ(messages[i].JoinRef, 1);
  }
}

TEST_F(ClientTest, JoinRepliesSetTheChannelState) {
  struct Case {
    std::string answer;
    std::string heard;
    channelState state;
  };
  const std::vector<Case> cases = {
      {"ok", "join ", channelState::JOINED},
      {"error", "joinError ", channelState::ERROR},
  };
  Connect();
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Set before joining, since the server looks up its answer when the phx_join arrives.
    server_.AnswerJoins(c.answer);
    // A new topic per case, because joining a topic that is already joined returns the existing
    // channel and sends nothing.
    const std::string topic = "projects:p-" + std::to_string(++i);
    auto channel = Join(topic);
    ASSERT_TRUE(recorder_->Heard(c.heard + topic));
    EXPECT_EQ(channel->State(), c.state);
  }
}

TEST_F(ClientTest, AJoinedTopicIsJoinedOnce) {
  Connect();
  auto first = Join();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic));
  auto second = Join();
  EXPECT_EQ(first, second);
  // The push shows that the second Join sent nothing: it is the second frame and has reference 2,
  // which another phx_join would have taken.
  client_->Push(kTopic, "Marker", nullptr);
  const auto frames = FramesOnceThere(0, 2);
  EXPECT_EQ(Shape(frames), (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"phx_join", 1, 1}, {"Marker", 2, 0}}));
}

TEST_F(ClientTest, HeartbeatsGoOutOnTheSystemTopic) {
  Connect();
  ASSERT_TRUE(Eventually([&] { return server_.Opened() == 1 && server_.Heartbeats(0).size() >= 2; }));
  // Beats have the fixed reference -1 and so use none of the numbers that joins and pushes count
  // through.
  for (const json& beat : server_.Heartbeats(0)) {
    EXPECT_EQ(beat, json::parse(R"([0, -1, "phoenix", "heartbeat", null])"));
  }
}

TEST_F(ClientTest, IncomingMessagesReachTheReceiverButOurOwnProgressDoesNot) {
  Connect();
  Join();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic));
  server_.Send(0, json::array({nullptr, nullptr, kTopic, "UploadProgressClient", {{"type", "UploadProgressClient"}}}));
  server_.Send(0, json::parse(R"([null, 7, "projects:p-1", "AssetUpdated", {"data": {"id": "a-1"}}])"));
  server_.Send(0, json::array({nullptr, nullptr, "projects:other", "AssetUpdated", json::object()}));  // not joined
  // Serves as an end mark. Messages on one connection arrive in order, so once Marker is heard the
  // three before it have been handled and the counts below are final.
  server_.Send(0, json::array({nullptr, nullptr, kTopic, "Marker", json::object()}));
  ASSERT_TRUE(recorder_->Heard("message AssetUpdated"));
  ASSERT_TRUE(recorder_->Heard("message Marker"));

  EXPECT_EQ(recorder_->Count("message UploadProgressClient"), 0);
  // Two AssetUpdated messages were sent; a count of 1 means the one for the topic that was not
  // joined went nowhere.
  EXPECT_EQ(recorder_->Count("message AssetUpdated"), 1);
  for (const Message& m : recorder_->Messages()) {
    if (m.Event != "AssetUpdated") continue;
    // The null joinRef on the wire is read as 0.
    EXPECT_EQ(m.JoinRef, 0);
    EXPECT_EQ(m.Ref, 7);
    EXPECT_EQ(m.Topic, kTopic);
    EXPECT_EQ(json::parse(m.RawPayload), json::parse(R"({"data": {"id": "a-1"}})"));
  }
}

TEST_F(ClientTest, PushWhileDisconnectedGoesOutOnceAfterReconnecting) {
  ASSERT_NO_FATAL_FAILURE(JoinThenLoseTheConnection());
  client_->Push(kTopic, "Marker", nullptr);  // no connection: kept
  server_.Refuse(false);

  // The kept push first, then the channel's rejoin: a leave and a new join.
  const auto second = FramesOnceThere(1, 3);
  // References keep counting across connections: the first join had 1, the kept push took 2 when
  // it was made, the leave gets 3 and the new join 4, which is also its joinRef.
  EXPECT_EQ(Shape(second), (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                               {"Marker", 2, 0}, {"phx_leave", 3, 0}, {"phx_join", 4, 4}}));
  // The second connection dialled the address made last, with its token.
  EXPECT_EQ(server_.Connections()[1].authorization, "t" + std::to_string(addresses_.load()));
  // Refused dials are never recorded by the server, so entry 1 is the first connection accepted
  // after the drop.
  EXPECT_NE(server_.Connections()[1].authorization, server_.Connections()[0].authorization);
  ASSERT_TRUE(recorder_->Heard("connect", 2));

  server_.Drop(1);
  // Only the rejoin is expected here. A Marker in front of it would mean the kept push had been
  // sent a second time.
  const auto third = FramesOnceThere(2, 2);
  EXPECT_EQ(Shape(third), (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"phx_leave", 5, 0}, {"phx_join", 6, 6}}));
}

TEST_F(ClientTest, ProgressPushedWhileDisconnectedGoesOutOncePerAsset) {
  ASSERT_NO_FATAL_FAILURE(JoinThenLoseTheConnection());
  // A second's progress of two files, twenty pushes: each file's latest
  // is all that is worth sending.
  for (int i = 1; i <= 20; ++i) {
    // Odd i goes to "a" and even i to "b", so the last values are 19 and 20. The kept pushes
    // follow the order of those last pushes.
    client_->Push(kTopic, std::string(kUploadProgressClientEvent),
                  {{"asset_id", i % 2 == 1 ? "a" : "b"}, {"sent_bytes", i}});
  }
  server_.Refuse(false);

  const auto frames = FramesOnceThere(1, 4);
  std::vector<std::string> shapes;
  for (std::size_t i = 0; i < 4; ++i) {
    const json& f = frames[i];
    std::string shape = f[3].get<std::string>();
    // dump() writes object keys in alphabetical order, so asset_id comes before sent_bytes. The
    // leave and the join have no data and are compared by event alone.
    if (f[4].contains("data")) shape += " " + f[4]["data"].dump();
    shapes.push_back(shape);
  }
  EXPECT_EQ(shapes, (std::vector<std::string>{R"(UploadProgressClient {"asset_id":"a","sent_bytes":19})",
                                              R"(UploadProgressClient {"asset_id":"b","sent_bytes":20})",
                                              "phx_leave", "phx_join"}));
}

TEST_F(ClientTest, AChannelStillJoiningIsJoinedAgainAfterReconnecting) {
  // With "none" the server records the join but never replies, which holds the channel in JOINING.
  server_.AnswerJoins("none");
  Connect();
  auto channel = Join();
  // Waits for the join to reach the server, so that the drop falls between the request and its
  // reply.
  FramesOnceThere(0, 1);
  server_.Drop(0);
  const auto frames = FramesOnceThere(1, 2);
  EXPECT_EQ(Shape(frames), (std::vector<std::tuple<std::string, int64_t, int64_t>>{{"phx_leave", 2, 0}, {"phx_join", 3, 3}}));
  EXPECT_EQ(channel->State(), channelState::JOINING);
  // The channel has taken over the reference of the second join; its first one was 1.
  EXPECT_EQ(channel->GetJoinRef(), 3);
}

TEST_F(ClientTest, ThePeersCloseCodeReachesTheOwnerAndTheClientComesBack) {
  Connect();
  ASSERT_TRUE(recorder_->Heard("connect"));
  server_.Close(0, 1000);
  // Unlike an abort, which is heard as 0, a proper close hands on the peer's code. Even a normal
  // closure (1000) does not stop the client from dialling again.
  ASSERT_TRUE(recorder_->Heard("disconnect 1000"));
  ASSERT_TRUE(recorder_->Heard("connect", 2));
  EXPECT_EQ(server_.Opened(), 2u);
}

TEST_F(ClientTest, UnreachableServerIsRetriedWithGrowingDelaysAndNoTokenInTheLog) {
  // Installed before the client exists, so the first failed attempt is captured as well.
  test::CapturedLog log;
  server_.Refuse(true);
  client_ = Client::NewClient(recorder_, test::DirectConnections());
  // Dials directly instead of through Connect(), because the address needs a token that can be
  // recognised in the log. The %20 is an encoded space.
  client_->Connect([this](std::string_view) { return server_.URL("Bearer%20secret-jwt-" + std::to_string(++addresses_)); });
  const std::regex attempt("Unable to connect to socket\\. Attempting again in ([0-9]+ms)\\.");
  auto waits = [&] {
    std::vector<std::string> out;
    for (const std::string& line : log.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, attempt)) out.push_back(m[1]);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return waits().size() >= 7; }));
  server_.Refuse(false);
  ASSERT_TRUE(recorder_->Heard("connect"));

  const auto seen = waits();
  // The wait doubles from 2 ms, and the fifth would be 32 ms, so it is cut to the 30 ms maximum.
  // Only seven are compared, since more attempts may be logged before the server accepts again.
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 7),
            (std::vector<std::string>{"2ms", "4ms", "8ms", "16ms", "30ms", "30ms", "30ms"}));
  const std::string all = log.All();
  // The address is logged with its token masked, while the server's 403 stays readable as the
  // reason for the failure.
  EXPECT_NE(all.find("Authorization=***"), std::string::npos) << all;
  EXPECT_NE(all.find("403"), std::string::npos) << all;
  EXPECT_EQ(all.find("secret-jwt"), std::string::npos) << all;
}

TEST_F(ClientTest, ACloseOfAChannelAlreadyLeftDoesNotEndItsSuccessor) {
  Connect();
  Join();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic));
  // The leave takes reference 2, so the next join gets 3. The scripted server does not answer
  // leaves, which lets the test send the closes itself, at the moment it chooses.
  client_->Leave(kTopic);
  EXPECT_FALSE(client_->HasChannel(kTopic));
  auto again = Join();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic, 2));
  ASSERT_EQ(again->GetJoinRef(), 3);

  // The close that answers the first join's leave arrives late.
  server_.Send(0, json::array({1, 1, kTopic, "phx_close", json::object()}));
  // Follows the late close on the same connection, so hearing it proves that the close has already
  // been handled.
  server_.Send(0, json::array({nullptr, nullptr, kTopic, "Marker", json::object()}));
  ASSERT_TRUE(recorder_->Heard("message Marker"));
  EXPECT_EQ(recorder_->Count(std::string("close ") + kTopic), 0);

  // The current join's close ends the subscription.
  server_.Send(0, json::array({3, 3, kTopic, "phx_close", json::object()}));
  ASSERT_TRUE(recorder_->Heard(std::string("close ") + kTopic));
}

TEST_F(ClientTest, CloseLeavesEveryJoinedChannel) {
  Connect();
  Join("projects:a");
  Join("projects:b");
  ASSERT_TRUE(recorder_->Heard("join projects:b"));
  ASSERT_TRUE(recorder_->Heard("join projects:a"));
  client_->Close();
  EXPECT_EQ(client_->State(), socketState::CLOSED);
  // Read without waiting, so the test demands that both leaves have reached the server by the time
  // Close returns.
  const auto frames = server_.Frames(0);
  int leaves = 0;
  for (const json& f : frames) leaves += f[3] == "phx_leave" ? 1 : 0;
  EXPECT_EQ(leaves, 2);
  // closeCode is -1 until the server's side has seen the connection end.
  ASSERT_TRUE(Eventually([&] { return server_.Connections()[0].closeCode >= 0; }));
  // Keeps TearDown from closing the client a second time.
  client_.reset();
}

TEST_F(ClientTest, WorksOverTLS) {
  Connect(true);
  Join();
  ASSERT_TRUE(recorder_->Heard(std::string("join ") + kTopic));
  client_->Push(kTopic, "Marker", nullptr);
  EXPECT_EQ(FramesOnceThere(0, 2).size(), 2u);
}

// Uses no fixture, and Connect is never called, so the client has no transport at all.
TEST(ClientWithoutTransportTest, JoinFails) {
  auto recorder = std::make_shared<test::Recorder>();
  auto client = Client::NewClient(recorder, test::DirectConnections());
  auto [channel, err] = client->Join(recorder, kTopic, json::object());
  EXPECT_EQ(channel, nullptr);
  EXPECT_EQ(core::ErrText(err), "transport not provided");
  client->Push(kTopic, "Marker", nullptr);  // nothing to push on: no effect, no failure
  client->Close();
}

}  // namespace
}  // namespace quenta::realtime
