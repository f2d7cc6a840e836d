// The realtime channel server over real websockets: who may connect, joins
// of project topics, heartbeats, client events, asset announcements after
// an upload, leaves, and the ways the server ends a connection.
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "realtime/realtime.h"
#include "server/http.h"
#include "socket_client.h"
#include "storage/presign.h"
#include "store/content.h"
#include "support/sim_harness.h"
#include "support/sync.h"

namespace sim::test {
namespace {

using nlohmann::json;
using quenta::test::Eventually;

// Two projects of team-1, one public and one private, and a public one of another account, so a
// refusal for "other" comes from ownership and not from privacy. The root ids and the "-drop"
// suffix are relied on by the upload test, which builds "root-pub-drop" from the project id.
json RealtimeFixture() {
  auto tree = [](const std::string& root) {
    // An explicit array, since empty braces would give null instead of an empty list.
    const json drop = {{"id", root + "-drop"}, {"type", "folder"}, {"name", "Drop"}, {"children", json::array()}};
    return json{{"id", root}, {"children", json::array({drop})}};
  };
  return json{{"seed", 5},
              {"accounts", {{{"id", "acc-1"}, {"version", 2}}, {{"id", "acc-2"}, {"version", 2}}}},
              {"teams", {{{"id", "team-1"}, {"account", "acc-1"}}, {{"id", "team-2"}, {"account", "acc-2"}}}},
              {"projects", {{{"id", "pub"}, {"team", "team-1"}, {"name", "Open"}, {"tree", tree("root-pub")}},
                            {{"id", "priv"}, {"team", "team-1"}, {"name", "Closed"}, {"private", true},
                             {"tree", tree("root-priv")}},
                            {{"id", "other"}, {"team", "team-2"}, {"name", "Theirs"}, {"tree", tree("root-other")}}}},
              {"users", {{{"id", "user-1"}, {"account", "acc-1"}}, {{"id", "user-2"}, {"account", "acc-2"}}}}};
}

// Messages are arrays of five: join reference, reference, topic, event, payload. The references
// are json values so that a test can expect null, a number or a text, and 7 does not equal "7".
json reply(const json& joinRef, const json& ref, const std::string& topic, const json& payload) {
  return json::array({joinRef, ref, topic, "phx_reply", payload});
}
const json kOk = {{"status", "ok"}, {"response", json::object()}};
json refused(const std::string& reason) { return {{"status", "error"}, {"response", {{"reason", reason}}}}; }

// GoogleTest builds a new fixture object for each test, so each gets its own service. That is why
// tests may expire all tokens, drop connections or change settings without restoring them.
class RealtimeTest : public ::testing::Test {
 protected:
  RealtimeTest() : sim_(options()) {}
  void SetUp() override { ASSERT_EQ(sim_.StartError(), ""); }

  Service& service() { return sim_.service(); }
  realtime::Hub& hub() { return service().hub; }

  // The address the transfer engine dials, with the token of a user.
  std::string Target(const std::string& authorization, const std::string& extra = "&vsn=2.0.0") {
    // The authorization is percent-encoded because it contains a space. The protocol version is
    // left to `extra`, so a test can change it or omit it.
    return "/socket/websocket?Authorization=" + server::PercentEncode(authorization) +
           "&connection_id=conn-1&korvid_client=quenta%2F1.0" + extra;
  }

  std::unique_ptr<SocketClient> Connect(bool tls = true, const std::string& user = "user-1") {
    // The CA pointer also selects the transport: null means the plain port. It must therefore
    // match the port chosen beside it.
    auto client = std::make_unique<SocketClient>(tls ? sim_.app().HttpsPort() : sim_.app().HttpPort(),
                                                 tls ? &ca_ : nullptr);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(client->Handshake(Target(sim_.BearerFor(user))), 101);
    // The server registers a connection just after its upgrade: a first
    // exchange makes sure it has.
    EXPECT_EQ(Sync(*client), std::vector<json>{});
    return client;
  }

  // Joins a topic with join reference and reference `ref`; the reply.
  json Join(SocketClient& client, const std::string& topic, int ref = 1) {
    client.Send(json::array({ref, ref, topic, "phx_join", json::object()}));
    // Takes the very next message as the reply, so nothing else may be queued on the connection.
    // If the connection ended the result is null, which no expected reply equals.
    return client.Read().value_or(json());
  }

  // Sends a heartbeat and reads up to its reply: what came before it.
  std::vector<json> Sync(SocketClient& client) {
    // Messages arrive in order, so the reply to this heartbeat marks a point in the stream: an
    // empty result means no event came earlier. The reference -1 keeps the reply apart from the
    // numbered messages of the tests.
    client.Send(json::array({0, -1, "phoenix", "heartbeat", nullptr}));
    std::vector<json> before;
    for (;;) {
      const auto m = client.Read();
      // Also stops when the connection has ended, otherwise the loop would never finish.
      if (!m || *m == reply(nullptr, -1, "phoenix", kOk)) return before;
      before.push_back(*m);
    }
  }

  std::string ReadCa() {
    std::ifstream in(sim_.app().CaFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  SimHarness sim_;
  // Must stay declared after sim_: members are initialized in declaration order, and ReadCa asks
  // the harness for the file's path.
  std::string ca_ = ReadCa();

 private:
  static HarnessOptions options() {
    HarnessOptions o;
    o.fixture = RealtimeFixture();
    return o;
  }
};

TEST_F(RealtimeTest, ConnectionsNeedAValidTokenAndTheProtocolVersion) {
  const std::string bearer = sim_.BearerFor("user-1");
  // Bad or missing authorization gives 403; a good one without a connection id or with the wrong
  // protocol version gives 400. The substr(7) calls cut off "Bearer ", which is seven characters.
  const struct {
    const char* name;
    std::string target;
    int status;
  } cases[] = {
      {"accepted", Target(bearer), 101},
      {"bare token", Target(bearer.substr(7)), 403},
      {"scheme in other letters", Target("bEARER " + bearer.substr(7)), 101},
      {"scheme alone", Target("Bearer "), 403},
      {"no token", "/socket/websocket?connection_id=c&vsn=2.0.0", 403},
      {"empty token", Target(""), 403},
      {"forged token", Target(bearer.substr(0, bearer.size() - 2) + "xx"), 403},
      {"unknown user", Target(sim_.BearerFor("nobody")), 403},
      {"no connection id", "/socket/websocket?Authorization=" + server::PercentEncode(bearer) + "&vsn=2.0.0", 400},
      {"old protocol", Target(bearer, "&vsn=1.0.0"), 400},
      {"no protocol", Target(bearer, ""), 400},
  };
  for (const auto& c : cases) {
    SocketClient client(sim_.app().HttpsPort(), &ca_);
    EXPECT_EQ(client.Handshake(c.target), c.status) << c.name;
  }
  // Two cases are accepted, "accepted" and "scheme in other letters". Their clients are already
  // destroyed, so the counter tells how many connections were accepted, not how many are open. The
  // wait is needed because registration follows the upgrade answer.
  EXPECT_TRUE(Eventually([&] { return hub().Snapshot().connections == 2; })) << hub().Snapshot().connections;

  // The same token that was accepted above is refused once expired.
  service().tokens.ExpireAll();
  SocketClient expired(sim_.app().HttpsPort(), &ca_);
  EXPECT_EQ(expired.Handshake(Target(bearer)), 403);
}

TEST_F(RealtimeTest, HeartbeatsAndJoinsAreAnsweredOnBothPorts) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto client = Connect(tls);
    // Connect has already exchanged a heartbeat, which would make the count below 3 instead of 2.
    hub().ResetCounters();
    client->Send(json::array({0, -1, "phoenix", "heartbeat", nullptr}));
    EXPECT_EQ(client->Read(), reply(nullptr, -1, "phoenix", kOk));
    client->Send(json::array({nullptr, "7", "phoenix", "heartbeat", json::object()}));
    EXPECT_EQ(client->Read(), reply(nullptr, "7", "phoenix", kOk));
    // References come back as they came: integers or texts.
    client->Send(json::array({"3", "3", "projects:pub", "phx_join", json::object()}));
    EXPECT_EQ(client->Read(), reply("3", "3", "projects:pub", kOk));
    const realtime::Counters counters = hub().Snapshot();
    EXPECT_EQ(counters.heartbeats, 2);
    EXPECT_EQ(counters.joins, 1);
  }
}

TEST_F(RealtimeTest, JoinsNeedTheUsersOwnProjectUnderItsTopic) {
  // A public project answers only under "projects:" and a private one only under
  // "projects.private:". A missing project gets the same reason as a foreign one, so the answer
  // does not reveal which ids exist.
  const struct {
    const char* topic;
    json payload;
  } cases[] = {
      {"projects:pub", kOk},
      {"projects.private:priv", kOk},
      {"projects:priv", refused("unauthorized")},
      {"projects.private:pub", refused("unauthorized")},
      {"projects:other", refused("unauthorized")},
      {"projects:missing", refused("unauthorized")},
      {"projects:", refused("unmatched topic")},
      {"rooms:lobby", refused("unmatched topic")},
  };
  auto client = Connect();
  int ref = 1;
  for (const auto& c : cases) {
    EXPECT_EQ(Join(*client, c.topic, ref), reply(ref, ref, c.topic, c.payload)) << c.topic;
    // A new reference for each join ties each reply to its own request.
    ++ref;
  }
  // Only the two accepted joins out of eight are counted.
  EXPECT_EQ(hub().Snapshot().joins, 2);
}

TEST_F(RealtimeTest, ClientEventsReachEveryMemberOfTheirTopic) {
  auto sender = Connect();
  // On the plain port, so the event has to cross from a TLS connection to a plain one.
  auto member = Connect(false);
  auto outsider = Connect();
  ASSERT_EQ(Join(*sender, "projects:pub"), reply(1, 1, "projects:pub", kOk));
  ASSERT_EQ(Join(*member, "projects:pub"), reply(1, 1, "projects:pub", kOk));
  ASSERT_EQ(Join(*outsider, "projects.private:priv"), reply(1, 1, "projects.private:priv", kOk));

  const json progress = {{"type", "UploadProgressClient"},
                         {"connection_id", "conn-1"},
                         {"data", {{"asset_id", "a-1"}, {"sent_bytes", 5}, {"total_bytes", 10}}}};
  // The join reference 0 differs from the 1 used to join, and the event still goes through. What
  // members receive has null in both reference places.
  sender->Send(json::array({0, 2, "projects:pub", "UploadProgressClient", progress}));
  const json event = json::array({nullptr, nullptr, "projects:pub", "UploadProgressClient", progress});
  EXPECT_EQ(sender->Read(), event);
  EXPECT_EQ(member->Read(), event);
  EXPECT_EQ(Sync(*outsider), std::vector<json>{});

  // Events on a topic the connection has not joined go nowhere.
  sender->Send(json::array({0, 3, "projects.private:priv", "UploadProgressClient", progress}));
  EXPECT_EQ(sender->Read(), reply(0, 3, "projects.private:priv", refused("unmatched topic")));
  EXPECT_EQ(Sync(*outsider), std::vector<json>{});

  const realtime::Counters counters = hub().Snapshot();
  // Two events were sent but the refused one is not counted.
  EXPECT_EQ(counters.pushes, (std::map<std::string, std::int64_t>{{"UploadProgressClient", 1}}));
  hub().ResetCounters();
  EXPECT_EQ(hub().Snapshot().pushes.size(), 0u);
  // All three clients are still connected; the reset clears the count of accepted connections, not
  // the connections.
  EXPECT_EQ(hub().Snapshot().connections, 0);
}

TEST_F(RealtimeTest, LeaveAndRejoinCloseTheEarlierMembership) {
  auto client = Connect();
  ASSERT_EQ(Join(*client, "projects:pub", 1), reply(1, 1, "projects:pub", kOk));
  // A second join replaces the first, which the server closes.
  client->Send(json::array({4, 4, "projects:pub", "phx_join", json::object()}));
  // The close carries the old join reference, 1, in both places and comes before the reply to the
  // new join.
  EXPECT_EQ(client->Read(), json::array({1, 1, "projects:pub", "phx_close", json::object()}));
  EXPECT_EQ(client->Read(), reply(4, 4, "projects:pub", kOk));

  client->Send(json::array({0, 5, "projects:pub", "phx_leave", nullptr}));
  // The reply names the join reference of the membership, 4, not the 0 that was sent. Here the
  // reply comes first and the close second, the reverse of a rejoin.
  EXPECT_EQ(client->Read(), reply(4, 5, "projects:pub", kOk));
  EXPECT_EQ(client->Read(), json::array({4, 4, "projects:pub", "phx_close", json::object()}));

  hub().Broadcast("projects:pub", "AssetUpdated", {{"data", json::object()}});
  EXPECT_EQ(Sync(*client), std::vector<json>{}) << "an event reached a connection that left";
  client->Send(json::array({0, 6, "projects:pub", "phx_leave", nullptr}));
  // With no membership left, the reply echoes the 0 that was sent.
  EXPECT_EQ(client->Read(), reply(0, 6, "projects:pub", refused("unmatched topic")));
  // Neither the refused leave nor the membership replaced by the rejoin counts as a leave.
  EXPECT_EQ(hub().Snapshot().leaves, 1);
}

// Creating a file and sending its bytes is announced on the project's
// topic: the creation, updates, and the event that carries the checksum.
TEST_F(RealtimeTest, UploadCompletionIsAnnouncedWithTheChecksum) {
  for (const std::string project : {"pub", "priv"}) {
    SCOPED_TRACE(project);
    const std::string topic = project == "priv" ? "projects.private:priv" : "projects:pub";
    auto client = Connect();
    // Joining comes before the file is created, or the creation event would be missed.
    ASSERT_EQ(Join(*client, topic), reply(1, 1, topic, kOk));

    store::Asset draft;
    draft.type = "file";
    draft.name = "take.mov";
    // Must equal the number of bytes sent below.
    draft.filesize = 4096;
    const auto asset = service().store.CreateChild("root-" + project + "-drop", draft);
    ASSERT_TRUE(asset);
    const auto created = client->Read();
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)[2], topic);
    EXPECT_EQ((*created)[3], "AssetCreated");
    EXPECT_EQ((*created)[4]["data"]["id"], asset->id);

    std::string bytes(4096, '\0');
    // The 42 and the length must match those given to ContentXXHash at the end, which yields the
    // expected checksum independently of the upload.
    store::GenerateContent(42, 0, bytes.data(), bytes.size());
    // The URL is signed for PUT on this path, so the request goes out without an Authorization
    // header.
    const std::string url = service().presigner.Sign(service().settings.storageBase, "PUT",
                                                     "/storage/uploads/" + asset->id + "/0", std::chrono::seconds(60));
    ASSERT_EQ(sim_.Send("PUT", url, bytes, {{"Content-Type", "application/octet-stream"}}).status, 200);

    json completed;
    // Up to nine updates may come before the completion. The bound makes the test fail rather than
    // read updates without end.
    for (int i = 0; i < 10 && completed.is_null(); ++i) {
      const auto m = client->Read();
      ASSERT_TRUE(m) << "connection ended";
      ASSERT_EQ((*m)[2], topic);
      if ((*m)[3] == "AssetUploadCompleted") {
        completed = (*m)[4];
      } else {
        EXPECT_EQ((*m)[3], "AssetUpdated");
        EXPECT_FALSE((*m)[4]["data"]["checksums"].contains("xx_hash")) << "the checksum came in an update";
      }
    }
    ASSERT_FALSE(completed.is_null());
    EXPECT_EQ(completed["data"]["id"], asset->id);
    EXPECT_EQ(completed["data"]["checksums"]["xx_hash"], store::ContentXXHash(42, 4096));
    EXPECT_TRUE(completed["data"].contains("upload_completed_at"));
  }
}

// Close codes the client sees; 0 when the connection ended without a close.
TEST_F(RealtimeTest, ServerEndsConnectionsWithTheirCodes) {
  auto secure = Connect();
  auto plain = Connect(false);
  hub().DropAll();
  // Dropping sends no close frame, hence code 0 on both transports.
  EXPECT_FALSE(secure->Read());
  EXPECT_EQ(secure->CloseCode(), 0);
  EXPECT_FALSE(plain->Read());
  EXPECT_EQ(plain->CloseCode(), 0);

  auto told = Connect();
  hub().CloseAll(4001);
  EXPECT_FALSE(told->Read());
  EXPECT_EQ(told->CloseCode(), 4001);

  for (const char* text :
       {"not json", "[1,2,3]", "{\"topic\":\"phoenix\"}", "[0,1.5,\"phoenix\",\"heartbeat\",null]"}) {
    // Each text needs its own connection, because the server closes it with 1003. The last text
    // has the right shape but a fractional reference.
    auto client = Connect();
    client->SendText(text);
    EXPECT_FALSE(client->Read()) << text;
    EXPECT_EQ(client->CloseCode(), 1003) << text;
  }

  auto revoked = Connect();
  ASSERT_EQ(Join(*revoked, "projects:pub"), reply(1, 1, "projects:pub", kOk));
  // Expiry also ends connections already open, not just new handshakes.
  service().tokens.ExpireAll();
  EXPECT_FALSE(revoked->Read());
  EXPECT_EQ(revoked->CloseCode(), 1000);
  EXPECT_EQ(revoked->CloseReason(), "token expired");
}

TEST_F(RealtimeTest, SilentConnectionsAreClosed) {
  // Set before connecting, so the connection runs under the short limit. After the heartbeat in
  // Connect the client stays silent.
  service().settings.socketIdleMs = 100;
  auto client = Connect();
  EXPECT_FALSE(client->Read());
  EXPECT_EQ(client->CloseCode(), 1000);
  EXPECT_EQ(client->CloseReason(), "idle timeout");
}

}  // namespace
}  // namespace sim::test
