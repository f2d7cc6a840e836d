// The request records and the route table on their own: percent-coding,
// query splitting, header lookup, pattern matching with parameters, the
// wrong-method case and websocket endpoints beside plain routes.
#include <gtest/gtest.h>

#include "server/router.h"

namespace sim::server {
namespace {

// Checks the coding helpers, the request and response records and the Router by direct calls, with
// no server or socket. RouterTest fills one route table before each test and asks Find with a
// method, a decoded path and whether an upgrade is wanted. The returned match tells which route
// won, its parameters and, if nothing fits, whether only the method was wrong. Registration order
// matters throughout, as the first fitting pattern wins.
TEST(PercentCodingTest, DecodeEncodeAndQueries) {
  struct Case {
    std::string in, decoded;
  };
  for (const auto& c : std::vector<Case>{{"a%20b", "a b"},
                                         {"a+b", "a+b"},  // "+" is a space only in queries
                                         {"%2Fx%2f", "/x/"},
                                         {"100%", "100%"},  // malformed escapes stay
                                         {"%zz%4", "%zz%4"},
                                         {"%C3%A9", "\xC3\xA9"}}) {
    EXPECT_EQ(PercentDecode(c.in), c.decoded) << c.in;
  }
  EXPECT_EQ(PercentEncode("a b/c?d=e&f~g.h_i-j\xC3\xA9"), "a%20b%2Fc%3Fd%3De%26f~g.h_i-j%C3%A9");
  EXPECT_EQ(PercentDecode(PercentEncode("any\x01thing %+")), "any\x01thing %+");

  EXPECT_EQ(ParseQuery("a=1&b=x+y&c=%26%3D&&flag&e="),
            (HeaderList{{"a", "1"}, {"b", "x y"}, {"c", "&="}, {"flag", ""}, {"e", ""}}));
  EXPECT_TRUE(ParseQuery("").empty());
}

// Header names are compared without regard to case, and of two that are equal that way the first
// is returned.
TEST(RecordsTest, HeadersIgnoreCaseAndSetReplaces) {
  Request request;
  request.headers = {{"Content-Type", "a"}, {"X-Two", "first"}, {"x-two", "second"}};
  request.query = {{"k", "1"}, {"k", "2"}};
  EXPECT_EQ(request.Header("content-type"), "a");
  EXPECT_EQ(request.Header("X-TWO"), "first");
  EXPECT_EQ(request.Header("missing"), "");
  EXPECT_TRUE(request.HasHeader("x-two"));
  EXPECT_FALSE(request.HasHeader("x-three"));
  EXPECT_EQ(request.Query("k"), "1");
  // Query names are case-sensitive, and a missing one is nullopt, not an empty string as with
  // headers.
  EXPECT_EQ(request.Query("K"), std::nullopt);

  Response response = Response::Json(201, {{"name", "caf\xC3"}});  // invalid UTF-8 must not throw
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.Header("content-type"), "application/json");
  response.Set("CONTENT-TYPE", "text/plain");
  // Set found the existing header despite the different case and replaced it instead of adding a
  // second one.
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain");
  // The broken byte must not leave the body as invalid JSON.
  EXPECT_TRUE(nlohmann::json::accept(response.body));
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler answers with its own route name, so running it shows whether Find paired the
    // name with the right handler. The name is captured by value because the handlers outlive this
    // call.
    auto named = [](std::string name) { return [name](Request&) { return Response::Text(200, "text/plain", name); }; };
    router_.Add("GET", "/v2/assets/{id}", "asset.get", named("asset.get"));
    router_.Add("DELETE", "/v2/assets/{id}", "asset.delete", named("asset.delete"));
    router_.Add("GET", "/v2/assets/{id}/children", "children", named("children"));
    router_.Add("GET", "/v2/assets/special", "shadowed", named("shadowed"));  // never wins over {id}
    router_.Add("GET", "/v2/{a}/x/{b}", "two", named("two"));
    router_.Add("GET", "/socket", "socket.page", named("socket.page"));
    router_.AddWebSocket("/socket", "socket", [](const Request&) { return Upgrade{}; });
    router_.AddWebSocket("/only-socket", "only", [](const Request&) { return Upgrade{}; });
  }

  // Runs the matched handler on an empty request and returns its body, or an empty string when
  // there is no handler.
  std::string Run(const Router::Match& match) {
    Request request;
    return match.handler != nullptr ? (*match.handler)(request).body : "";
  }

  Router router_;
};

TEST_F(RouterTest, MatchesInOrderWithParameters) {
  auto m = router_.Find("GET", "/v2/assets/abc", false);
  EXPECT_EQ(m.route, "asset.get");
  EXPECT_EQ(Run(m), "asset.get");
  EXPECT_EQ(m.params, (std::map<std::string, std::string>{{"id", "abc"}}));

  // The literal path fits "shadowed" too, but the {id} pattern was added earlier.
  EXPECT_EQ(router_.Find("GET", "/v2/assets/special", false).route, "asset.get");
  EXPECT_EQ(router_.Find("DELETE", "/v2/assets/abc", false).route, "asset.delete");
  // Find takes paths already decoded, so a parameter may hold a space.
  EXPECT_EQ(router_.Find("GET", "/v2/assets/a b/children", false).params.at("id"), "a b");

  // "x" has to match literally, while "p" and "q" fill {a} and {b}.
  auto two = router_.Find("GET", "/v2/p/x/q", false);
  EXPECT_EQ(two.route, "two");
  EXPECT_EQ(two.params, (std::map<std::string, std::string>{{"a", "p"}, {"b", "q"}}));
}

TEST_F(RouterTest, UnknownPathsWrongMethodsAndEmptySegments) {
  struct Case {
    std::string method, path;
    // True when the path exists under another method, the case for a 405 and not a 404.
    bool mismatch;
  };
  // A trailing slash adds an empty segment, so "/v2/assets/abc/" is a different path from
  // "/v2/assets/abc". PUT on /socket is a mismatch because a plain GET route shares that path.
  for (const auto& c : std::vector<Case>{{"GET", "/v2/assets", false},
                                         {"GET", "/v2/assets/", false},  // an empty {id} names nothing
                                         {"GET", "/v2/assets//children", false},
                                         {"GET", "/v2/assets/abc/", false},
                                         {"GET", "/nowhere", false},
                                         {"POST", "/nowhere", false},
                                         {"POST", "/v2/assets/abc", true},
                                         {"get", "/v2/assets/abc", true},  // methods are case-sensitive
                                         {"PUT", "/socket", true}}) {
    auto m = router_.Find(c.method, c.path, false);
    EXPECT_EQ(m.handler, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(m.upgrade, nullptr) << c.method << " " << c.path;
    EXPECT_TRUE(m.route.empty()) << c.method << " " << c.path;
    EXPECT_EQ(m.methodMismatch, c.mismatch) << c.method << " " << c.path;
  }
}

// The third argument says whether the request asks for an upgrade, and it decides between the two
// entries registered for /socket.
TEST_F(RouterTest, UpgradesPreferWebSocketEndpoints) {
  auto upgrade = router_.Find("GET", "/socket", true);
  EXPECT_NE(upgrade.upgrade, nullptr);
  EXPECT_EQ(upgrade.route, "socket");
  // Without an upgrade, the plain page on the same path answers.
  EXPECT_EQ(Run(router_.Find("GET", "/socket", false)), "socket.page");
  // An endpoint alone is invisible to plain requests.
  auto plain = router_.Find("GET", "/only-socket", false);
  EXPECT_EQ(plain.upgrade, nullptr);
  // The path counts as unknown to plain requests, not as known under a different method.
  EXPECT_FALSE(plain.methodMismatch);
  // Plain routes still answer requests that ask for an upgrade.
  EXPECT_EQ(router_.Find("GET", "/v2/assets/abc", true).route, "asset.get");
}

TEST_F(RouterTest, RouteNamesOnceEachInOrder) {
  // A second route under an existing name must not add an entry; the name keeps the place of its
  // first registration, and websocket names are listed in the same sequence.
  router_.Add("PUT", "/v2/assets/{id}", "asset.get", [](Request&) { return Response::Empty(204); });
  EXPECT_EQ(router_.RouteNames(), (std::vector<std::string>{"asset.get", "asset.delete", "children", "shadowed", "two",
                                                             "socket.page", "socket", "only"}));
}

}  // namespace
}  // namespace sim::server
