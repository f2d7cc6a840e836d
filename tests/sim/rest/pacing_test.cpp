// Request pacing: the token bucket itself against a clock the test moves,
// and the 429 answers of both API surfaces with their "retry-after".
#include <gtest/gtest.h>

#include "apicommon/json_body.h"
#include "apicommon/pacing.h"
#include "rest/rest_fixture.h"
#include "support/sim_harness.h"

namespace sim::test {
namespace {

using Clock = apicommon::Pacer::Clock;
using std::chrono::milliseconds;

TEST(Pacer, BucketRefillsAtItsRateUpToItsBurst) {
  apicommon::Pacer pacer;
  const Clock::time_point t0{};
  // rate 2/s, burst 3: three at once, then one every 500 ms.
  EXPECT_EQ(pacer.Take("a", 2, 3, t0), std::nullopt);
  EXPECT_EQ(pacer.Take("a", 2, 3, t0), std::nullopt);
  EXPECT_EQ(pacer.Take("a", 2, 3, t0), std::nullopt);
  EXPECT_EQ(pacer.Take("a", 2, 3, t0), 1);  // half a second away: whole seconds, at least 1
  EXPECT_EQ(pacer.Take("b", 2, 3, t0), std::nullopt) << "each key has its own bucket";
  EXPECT_EQ(pacer.Take("a", 2, 3, t0 + milliseconds(250)), 1);
  EXPECT_EQ(pacer.Take("a", 2, 3, t0 + milliseconds(500)), std::nullopt);
  EXPECT_EQ(pacer.Take("a", 2, 3, t0 + milliseconds(500)), 1);
  // A long pause refills no more than the burst.
  const auto later = t0 + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pacer.Take("a", 2, 3, later), std::nullopt);
  EXPECT_NE(pacer.Take("a", 2, 3, later), std::nullopt);
}

TEST(Pacer, WaitIsRoundedUpToWholeSeconds) {
  apicommon::Pacer pacer;
  const Clock::time_point t0{};
  EXPECT_EQ(pacer.Take("slow", 0.25, 0, t0), std::nullopt);  // burst 0 counts as 1
  EXPECT_EQ(pacer.Take("slow", 0.25, 0, t0), 4);
  EXPECT_EQ(pacer.Take("slow", 0.25, 0, t0 + milliseconds(2500)), 2);
  EXPECT_EQ(pacer.Take("off", 0, 0, t0), std::nullopt);  // no rate: no pacing
  EXPECT_EQ(pacer.Take("off", 0, 0, t0), std::nullopt);
}

TEST(Pacer, KeysFollowTheCaller) {
  server::Request withToken, withConnection, anonymous;
  withToken.headers = {{"Authorization", "Bearer abc"}, {"x-connection-id", "c1"}};
  withConnection.headers = {{"X-Connection-Id", "c1"}};
  EXPECT_EQ(apicommon::Pacer::KeyOf(withToken), "token:Bearer abc");
  EXPECT_EQ(apicommon::Pacer::KeyOf(withConnection), "connection:c1");
  EXPECT_EQ(apicommon::Pacer::KeyOf(anonymous), "anonymous");
}

// A rate so low that no token comes back while the test runs: the third
// request of a caller is refused whatever the machine's speed.
TEST(PacedService, AnswersTooManyRequestsOnBothSurfaces) {
  HarnessOptions options;
  options.fixture = RestFixture();
  options.rateLimit = 0.001;
  options.rateBurst = 2;
  SimHarness sim(options);
  ASSERT_EQ(sim.StartError(), "");
  const Headers user = {{"Authorization", sim.BearerFor("user-2")}};
  EXPECT_EQ(sim.Send("GET", "/v2/assets/clip", {}, user).status, 200);
  EXPECT_EQ(sim.Send("GET", "/v2/assets/clip", {}, user).status, 200);

  // About 1000 s until the next token (a little less as time passes).
  auto retryAfter = [](const Reply& r) { return apicommon::ParseInteger(r.header.Get("retry-after")).value_or(0); };
  Reply rest = sim.Send("GET", "/v2/assets/clip", {}, user);
  EXPECT_EQ(rest.status, 429);
  EXPECT_GE(retryAfter(rest), 1);
  EXPECT_LE(retryAfter(rest), 1000);
  EXPECT_EQ(rest.Json()["errors"][0]["code"], 429);
  // The budget covers GraphQL too.
  Reply graphql = sim.Send("POST", "/graphql",
                           R"({"operationName":"GetAsset","variables":{},"query":"query GetAsset { a }"})", user);
  EXPECT_EQ(graphql.status, 429);
  EXPECT_GE(retryAfter(graphql), 1);
  EXPECT_TRUE(graphql.Json()["errors"].is_array());

  // Other callers have budgets of their own; the health check has none.
  EXPECT_EQ(sim.Send("GET", "/v2/assets/nope", {}, {{"Authorization", sim.BearerFor("user-x")}}).status, 404);
  EXPECT_EQ(
      sim.Send("GET", "/v2/assets/clip", {}, {{"x-review-link-id", "link-open"}, {"x-connection-id", "c9"}}).status,
      200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sim.Send("GET", "/v2/health").status, 200);
}

}  // namespace
}  // namespace sim::test
