// The control interface of korvid-sim, driven over real sockets against the
// real program: fault scripts, counters, the request log, expiry.
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/sim_process.h"

namespace quenta::test {
namespace {

using nlohmann::json;

// One simulator process serves the whole suite, and the tests reach it in two ways: Control sends
// requests to the /_sim/ routes, while Client() sends ordinary HTTP requests to API paths. SetUp
// clears the fault scripts and counters before each test, so a step left over from one test cannot
// answer a call of the next. Tests that script faults depend on call order, because each matching
// request uses up one step. get() covers calls that should produce a response, and tests of
// transport failures or unusual headers build their own request. The fixture ids, such as file-1
// and rt-1, are repeated literally in the tests and must stay in step with them.
json smallFixture() {
  return json::parse(R"({
    "seed": 7,
    "accounts": [{"id": "acc-1", "version": 2, "display_name": "Control"}],
    "teams": [{"id": "team-1", "account": "acc-1", "name": "Team"}],
    "projects": [{"id": "proj-1", "team": "team-1", "name": "Project",
      "tree": {"id": "root-1", "children": [
        {"id": "file-1", "name": "a.mov", "size": 1000, "filetype": "video/quicktime"}]}}],
    "users": [{"id": "user-1", "email": "u@example.test", "account": "acc-1", "refresh_token": "rt-1"}]
  })");
}

class ControlTest : public ::testing::Test {
 protected:
  // Googletest calls this once before the first test of the suite, so whatever SetUp does not
  // clear carries over from one test to the next.
  static void SetUpTestSuite() { sim_ = new SimProcess(SimOptions{smallFixture(), {}, true}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // A failed ASSERT here makes googletest skip the test body, so no test runs against leftover
  // faults or counts.
  void SetUp() override {
    ASSERT_EQ(sim_->Control("DELETE", "/_sim/faults").status, 200);
    ASSERT_EQ(sim_->Control("DELETE", "/_sim/counters").status, 200);
  }

  // A GET of an API path with the user's token; the response.
  net::Response get(const std::string& path, bool withToken = true) {
    net::Request req;
    req.url = net::ParseURL(sim_->ApiUrl() + path).value;
    if (withToken) req.header.Set("Authorization", accessToken());
    auto [resp, err] = sim_->Client()->Do(req);
    // This failure is not fatal and resp is still returned, so a test that expects the connection
    // to break has to call Do itself.
    EXPECT_FALSE(err) << core::ErrText(err);
    return resp;
  }

  // The value serves as the whole Authorization header, unlike the access_token of the token
  // endpoint, which needs "Bearer " put in front of it. Index 0 is the fixture's only user.
  std::string accessToken() {
    return sim_->Credentials()["users"][0]["access_token"].get<std::string>();
  }

  static SimProcess* sim_;
};

SimProcess* ControlTest::sim_ = nullptr;

TEST_F(ControlTest, RefusesCallsWithoutTheKey) {
  // Going through the plain client instead of Control leaves the control key out of the request.
  net::Request req;
  req.url = net::ParseURL(sim_->ApiUrl() + "/_sim/counters").value;
  auto [resp, err] = sim_->Client()->Do(req);
  ASSERT_FALSE(err);
  EXPECT_EQ(resp.status, 403);
}

TEST_F(ControlTest, ScriptedStatusesAreServedInOrderThenTheRouteRecovers) {
  // The script holds three answers: the first step repeats twice (503, 503) and the second serves
  // one 429. The fourth request finds the script used up and gets the real 200.
  auto answer = sim_->Control("POST", "/_sim/faults",
                              json{{"route", "rest.health"},
                                   {"faults", json::array({json{{"status", 503}, {"repeat", 2}},
                                                           json{{"status", 429}, {"headers", {{"retry-after", "2"}}}}})}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();

  EXPECT_EQ(get("/v2/health", false).status, 503);
  EXPECT_EQ(get("/v2/health", false).status, 503);
  net::Response paced = get("/v2/health", false);
  EXPECT_EQ(paced.status, 429);
  EXPECT_EQ(paced.header.Get("retry-after"), "2");
  EXPECT_EQ(get("/v2/health", false).status, 200);
  // Three scripted answers and one real one make 4, so requests answered by a fault are counted
  // too.
  EXPECT_EQ(sim_->Count("rest.health"), 4);
}

TEST_F(ControlTest, MatchRestrictsAStepToTargetsContainingIt) {
  ASSERT_EQ(sim_->Control("POST", "/_sim/faults",
                          json{{"route", "rest.asset"},
                               {"faults", json::array({json{{"status", 500}, {"match", "file-1"}}})}})
                .status,
            200);
  EXPECT_EQ(get("/v2/assets/root-1").status, 200);  // not matched: passes, step kept
  EXPECT_EQ(get("/v2/assets/file-1").status, 500);
  // A step without "repeat" serves one matching request, so the second call for file-1 reaches the
  // real route.
  EXPECT_EQ(get("/v2/assets/file-1").status, 200);
}

TEST_F(ControlTest, RequestLogKeepsWhatTheClientSent) {
  net::Request req;
  req.url = net::ParseURL(sim_->ApiUrl() + "/v2/assets/file-1?include=cover_asset").value;
  req.header.Set("Authorization", accessToken());
  req.header.Set("x-korvid-client", "quenta/test");
  ASSERT_FALSE(sim_->Client()->Do(req).err);

  auto log = sim_->Control("GET", "/_sim/requests?name=rest.asset&limit=5");
  ASSERT_EQ(log.status, 200);
  // Earlier tests also request assets, so this count of one holds only if their log entries are
  // gone by now.
  ASSERT_EQ(log.body.size(), 1u);
  EXPECT_EQ(log.body[0]["target"], "/v2/assets/file-1?include=cover_asset");
  bool sawClient = false;
  // Logged headers are [name, value] pairs. The name was set in lower case but is compared in its
  // canonical spelling, and that comparison is case-sensitive.
  for (const auto& h : log.body[0]["headers"]) {
    if (h[0].get<std::string>() == "X-Korvid-Client") sawClient = h[1] == "quenta/test";
  }
  EXPECT_TRUE(sawClient) << log.body.dump();
}

TEST_F(ControlTest, ExpiringTokensTurnApiCallsInto401) {
  // This call shows that the token works beforehand, so the 401 below can be put down to the
  // expiry.
  ASSERT_EQ(get("/v2/assets/file-1").status, 200);
  ASSERT_EQ(sim_->Control("POST", "/_sim/expire", json{{"what", "tokens"}}).status, 200);
  EXPECT_EQ(get("/v2/assets/file-1").status, 401);
  // A fresh token from the token endpoint works again.
  net::Request req;
  req.method = "POST";
  req.url = net::ParseURL(sim_->ApiUrl() + "/oauth/token").value;
  req.header.Set("Content-Type", "application/json");
  // Expiring "tokens" leaves the fixture's refresh token usable, which is what makes recovery
  // possible.
  req.SetBody(json{{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}}.dump());
  auto [resp, err] = sim_->Client()->Do(req);
  ASSERT_FALSE(err);
  ASSERT_EQ(resp.status, 200) << resp.body;
  const std::string fresh = json::parse(resp.body)["access_token"];
  net::Request again;
  again.url = net::ParseURL(sim_->ApiUrl() + "/v2/assets/file-1").value;
  again.header.Set("Authorization", "Bearer " + fresh);
  EXPECT_EQ(sim_->Client()->Do(again).value.status, 200);
}

TEST_F(ControlTest, MalformedScriptsAreRefusedWithTheReason) {
  struct Case {
    json body;
    std::string error;
  };
  // The number in a message is the zero-based position of the bad step: in the delay_ms case a
  // valid step comes first, so the error names faults[1].
  const Case cases[] = {
      {json{{"faults", json::array({json{{"status", 500}}})}}, "route must be a non-empty string"},
      {json{{"route", "rest.health"}}, "faults is missing"},
      {json{{"route", "rest.health"}, {"faults", json::array()}}, "faults must be a non-empty array"},
      {json{{"route", "rest.health"}, {"faults", json::array({json{{"status", 99}}})}},
       "faults[0]: status must be an HTTP status"},
      {json{{"route", "rest.health"}, {"faults", json::array({json{{"pass", true}}, json{{"delay_ms", -1}}})}},
       "faults[1]: delay_ms must be a non-negative integer"},
      {json{{"route", "rest.health"}, {"faults", json::array({json{{"repeat", 0}}})}},
       "faults[0]: repeat must be an integer from 1 to 100000"},
  };
  for (const auto& c : cases) {
    auto answer = sim_->Control("POST", "/_sim/faults", c.body);
    EXPECT_EQ(answer.status, 400) << c.body.dump();
    EXPECT_EQ(answer.body.value("error", ""), c.error) << c.body.dump();
  }
  // Nothing of the refused scripts stuck.
  EXPECT_EQ(get("/v2/health", false).status, 200);
}

TEST_F(ControlTest, DroppedConnectionGivesTheClientATransportError) {
  ASSERT_EQ(sim_->Control("POST", "/_sim/faults",
                          json{{"route", "rest.health"}, {"faults", json::array({json{{"drop", true}}})}})
                .status,
            200);
  net::Request req;
  req.url = net::ParseURL(sim_->ApiUrl() + "/v2/health").value;
  auto [resp, err] = sim_->Client()->Do(req);
  // A silent retry by the client would find the single drop step used up and get 200, so the error
  // also shows that the client gave up after one attempt.
  EXPECT_TRUE(err);
  EXPECT_EQ(get("/v2/health", false).status, 200);
}

}  // namespace
}  // namespace quenta::test
