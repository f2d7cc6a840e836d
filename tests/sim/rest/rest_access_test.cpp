// Who reaches what over REST: bearer tokens (missing, malformed, expired,
// another account's), and review links with and without a password, whose
// callers reach only the link's items and what lies inside them.
#include <gtest/gtest.h>

#include <set>

#include "net/link.h"
#include "rest/rest_suite.h"

namespace sim::test {
namespace {

using nlohmann::json;

// Sends requests with hand-picked credential headers and compares the status each caller gets,
// then looks at the body or the store for what the status cannot show. Bearer headers come from
// the simulator's BearerFor and review-link headers from link(), so a test decides for itself who
// is asking. The expected answers rest on the fixture: link-open lists clip, nested and stack,
// link-pw lists still, and link-nodl lists clip with downloads turned off. A caller the server
// cannot identify gets 401, while a known caller asking for something out of reach mostly gets
// 404.
class RestAccess : public RestSuite {
 protected:
  // The x-password header is sent even when the argument is left out, so a "no password" case is
  // not a request without that header.
  static Headers link(const std::string& id, const std::string& password = "") {
    return {{"x-review-link-id", id}, {"x-password", password}};
  }
};

// The last two rows separate identity from reach: both tokens are accepted, but clip belongs to
// user-2's account, so user-x is told it does not exist.
TEST_F(RestAccess, TokensDecideWhoIsAsking) {
  const struct {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"not a JWT", {{"Authorization", "Bearer not.a.jwt"}}, 401},
      {"another scheme", {{"Authorization", "Basic dXNlcjpwYXNz"}}, 401},
      {"unknown user", {{"Authorization", sim_->BearerFor("ghost")}}, 401},
      {"another account", {{"Authorization", sim_->BearerFor("user-x")}}, 404},
      {"owner", {{"Authorization", sim_->BearerFor("user-2")}}, 200},
  };
  for (const auto& c : cases) {
    Reply r = sim_->Send("GET", "/v2/assets/clip", {}, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A 401 must also carry the challenge header and an error body with a non-empty detail.
    if (c.status == 401) {
      EXPECT_EQ(r.header.Get("WWW-Authenticate"), "Bearer") << c.name;
      const json e = r.Json()["errors"][0];
      EXPECT_EQ(e["code"], 401);
      EXPECT_EQ(e["title"], "Unauthorized");
      EXPECT_FALSE(e["detail"].get<std::string>().empty());
    }
  }
}

TEST_F(RestAccess, ExpiredTokensAreRefusedUntilRenewed) {
  const std::string before = sim_->BearerFor("user-2");
  // Shows the token works first, so that the 401 after ExpireAll can come from nothing but the
  // expiry.
  EXPECT_EQ(sim_->Send("GET", "/v2/assets/clip", {}, {{"Authorization", before}}).status, 200);
  sim_->service().tokens.ExpireAll();
  EXPECT_EQ(sim_->Send("GET", "/v2/assets/clip", {}, {{"Authorization", before}}).status, 401);
  // Even beside valid review-link credentials a stale token is reported.
  Headers both = link("link-open");
  // link-open alone does reach clip, so a 401 here means the server did not fall back to the link
  // when the token failed.
  both.emplace_back("Authorization", before);
  EXPECT_EQ(sim_->Send("GET", "/v2/assets/clip", {}, both).status, 401);
  EXPECT_EQ(Get("/v2/assets/clip").status, 200);  // a token issued now
}

TEST_F(RestAccess, ForeignAssetsAreNotFoundOnEveryRoute) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/v2/assets/clip"},
      {"GET", "/v2/assets/root-2/children"},
      {"GET", "/v2/assets/root-2/tree?depth=2"},
      {"POST", "/v2/assets/nested/children"},
      {"GET", "/v2/projects/proj-2"},
      {"GET", "/v2/review_links/link-open/items/shared?page_size=200"},
  };
  for (const auto& [method, target] : routes) {
    // The POST carries a valid folder body, so its 404 comes from the parent's owner and not from
    // a malformed request.
    Reply r = As("user-x", method, target, method == "POST" ? R"({"name":"a","type":"folder"})" : "");
    EXPECT_EQ(r.status, 404) << method << " " << target << ": " << r.body;
  }
  // Batches report foreign assets as missing and leave them alone.
  Reply deleted = As("user-x", "DELETE", "/v2/batch/assets", R"({"batch":[{"id":"clip"}]})");
  EXPECT_EQ(deleted.Json()["not_found"], json::array({"clip"}));
  Reply status = As("user-x", "POST", "/v2/batch/assets/upload_status", R"({"asset_ids":["clip"]})");
  EXPECT_EQ(status.Json(), json::array());
  // Read back as the owner: the batch delete naming clip had no effect.
  EXPECT_EQ(Get("/v2/assets/clip").status, 200);
}

// A bad password on a known link is 403, but credentials for a different link than the one in the
// path are 404. The owner's token opens the list without the password.
TEST_F(RestAccess, ReviewLinkPasswords) {
  const std::string items = "/v2/review_links/link-pw/items/shared?page_size=200";
  const struct {
    std::string name;
    Headers headers;
    int status;
  } cases[] = {
      {"no password", link("link-pw"), 403},
      {"wrong password", link("link-pw", "guess"), 403},
      {"right password", link("link-pw", "s3cret"), 200},
      {"unknown link", link("link-none", "s3cret"), 404},
      {"another link's credentials", link("link-open"), 404},
      {"the owner's token", {{"Authorization", sim_->BearerFor("user-2")}}, 200},
      {"another account's token", {{"Authorization", sim_->BearerFor("user-x")}}, 404},
  };
  for (const auto& c : cases) {
    Reply r = sim_->Send("GET", items, {}, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 200) {
      const json page = r.Json();
      // Stops the test on a wrong count, since indexing a const json array past its end is
      // undefined behaviour.
      ASSERT_EQ(page.size(), 1u) << c.name;
      EXPECT_EQ(page[0]["asset"]["id"], "still");
    }
  }
}

TEST_F(RestAccess, ReviewLinkItemsArePagedAndShowStackCovers) {
  std::vector<std::string> ids;
  std::string target = "/v2/review_links/link-open/items/shared?page_size=2";
  // Three items at two per page take two rounds; the guard ends the loop if the server keeps
  // offering a next page.
  for (int guard = 0; guard < 5 && !target.empty(); ++guard) {
    // The link credentials travel in headers, so they must be sent again with each page.
    Reply r = sim_->Send("GET", target, {}, link("link-open"));
    ASSERT_EQ(r.status, 200) << r.body;
    for (const json& item : r.Json()) {
      ids.push_back(item["asset"]["id"]);
      if (item["asset"]["type"] == "version_stack") {
        EXPECT_EQ(item["asset"]["cover_asset"]["id"], "v2");
      }
    }
    // A Link header that cannot be parsed falls back to a default Link, whose empty Next ends the
    // loop.
    target = quenta::net::NewLink(r.header.Get("Link")).value_or(quenta::net::Link{}).Next;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"clip", "nested", "stack"}));  // the link's order
}

// Reads outside the link are 404, even for still, which lies in the same project. The creating,
// deleting, status and search routes are refused with 403.
TEST_F(RestAccess, ReviewLinkReachesItsItemsAndTheirContentsOnly) {
  const struct {
    std::string method, target;
    int status;
  } cases[] = {
      {"GET", "/v2/assets/clip", 200},
      {"GET", "/v2/assets/deep", 200},  // inside an item folder
      {"GET", "/v2/assets/v1", 200},    // a version of an item stack
      {"GET", "/v2/assets/nested/children", 200},
      {"GET", "/v2/assets/nested/tree?depth=5", 200},
      {"GET", "/v2/projects/proj-2", 200},
      {"GET", "/v2/assets/still", 404},
      {"GET", "/v2/assets/root-2/children", 404},
      {"GET", "/v2/assets/secret", 404},
      {"GET", "/v2/accounts/acc-2", 404},
      {"GET", "/v2/teams/team-2", 404},
      {"POST", "/v2/assets/nested/children", 403},
      {"DELETE", "/v2/batch/assets", 403},
      {"POST", "/v2/batch/assets/upload_status", 403},
      {"POST", "/v2/search/library", 403},
  };
  for (const auto& c : cases) {
    // One body holds both the create fields and a delete batch, so neither of those routes can
    // blame a missing member.
    const std::string body = c.method == "GET" ? "" : R"({"name":"n","type":"folder","batch":[{"id":"clip"}]})";
    Reply r = sim_->Send(c.method, c.target, body, link("link-open"));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
  }
  // Asks the store directly: clip was named in the refused DELETE and must still exist.
  EXPECT_TRUE(sim_->service().store.FindAsset("clip").has_value());
}

TEST_F(RestAccess, ReviewLinkWithoutDownloadsHidesAddresses) {
  Reply r = sim_->Send("GET", "/v2/review_links/link-nodl/items/shared?page_size=200", {}, link("link-nodl"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json clip = r.Json()[0]["asset"];
  EXPECT_EQ(clip["id"], "clip");
  EXPECT_FALSE(clip.contains("original"));
  EXPECT_FALSE(clip.contains("downloads"));
  // The three are h264_360, h264_720 and image_small from the fixture.
  EXPECT_EQ(clip["transcode_statuses"].size(), 3u);  // sizes stay visible
  // The same record read through two links: the difference comes from the link's setting, not from
  // the asset.
  EXPECT_FALSE(sim_->Send("GET", "/v2/assets/clip", {}, link("link-nodl")).Json().contains("original"));
  EXPECT_TRUE(sim_->Send("GET", "/v2/assets/clip", {}, link("link-open")).Json().contains("original"));
}

}  // namespace
}  // namespace sim::test
