// The GraphQL services against korvid-sim: the envelope as the service
// receives it, joined errors, the one token renewal, folder, share and
// upload-status paging with their cursors, review-link scopes, the
// mutations' variables, projects, and replies that cannot be read.
#include "api/graphql.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/graphql_documents.h"
#include "api_sim.h"
#include "core/format.h"
#include "core/task.h"
#include "support/sync.h"

namespace quenta::api::graphql {
namespace {

using nlohmann::json;

// The number is padded to three digits, so fileIDs("big", 120) runs from big-000 to big-119 and
// the textual order of the ids equals their numeric order.
std::vector<std::string> fileIDs(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(core::Sprintf("%s-%03d", prefix, i));
  return ids;
}

// Starting from json::array() keeps an empty id list an empty array; a default json value would be
// null.
json files(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const std::string& id : ids) out.push_back({{"id", id}, {"name", id + ".mov"}, {"size", 1}, {"kind", "video"}});
  return out;
}

// One account of version 4 with a project holding a video with proxies, a
// document, a version stack, a folder with a subfolder, a folder of 120
// files and one of 90; a review link to three items and one to all 210
// files.
json fixture() {
  // Both lists feed the folders as well as the link "wide", in the order big, then many.
  // ListingsPageThroughWithTheServiceCursor rebuilds the same 210 ids, so the prefixes, counts and
  // order have to change in both places.
  const auto big = fileIDs("big", 120);
  const auto many = fileIDs("many", 90);
  json wide = json::array();
  for (const auto* list : {&big, &many}) {
    for (const std::string& id : *list) wide.push_back(id);
  }
  // The tests assert these ids, names and sizes literally. The grandchildren g1 and g2 are there
  // so that a folder listing has something to drop, and the two versions of "cut" differ in name
  // and size so that a test can tell which one was returned.
  json children = json::array({
      {{"id", "clip"},
       {"name", "A001.mov"},
       {"size", 3000},
       {"kind", "video"},
       {"transcodes", {{"h264_360", 100}, {"h264_720", 300}}}},
      {{"id", "script"},
       {"name", "Script.pdf"},
       {"size", 500},
       {"kind", "document"},
       {"transcodes", {{"pdf_proxy", 50}}}},
      {{"id", "cut"},
       {"name", "Cut"},
       {"versions",
        {{{"id", "cut-v1"}, {"name", "Cut_v1.mp4"}, {"size", 10}},
         {{"id", "cut-v2"}, {"name", "Cut_v2.mp4"}, {"size", 20}}}}},
      {{"id", "nested"},
       {"name", "Nested"},
       {"children",
        {{{"id", "n-a"}, {"name", "a.mov"}, {"size", 5}},
         {{"id", "sub"},
          {"name", "b-sub"},
          {"children",
           {{{"id", "g1"}, {"name", "g1.mov"}, {"size", 1}}, {{"id", "g2"}, {"name", "g2.mov"}, {"size", 1}}}}},
         {{"id", "n-c"}, {"name", "c.mov"}, {"size", 5}}}}},
      {{"id", "big"}, {"name", "Big"}, {"children", files(big)}},
      {{"id", "many"}, {"name", "Many"}, {"children", files(many)}},
  });
  // The link "link" leaves out "script" on purpose: ReviewLinkScopesAskTheShare asks for it to
  // show that the link, not the user's ownership, decides what is found. The tree's id "root" is
  // the parent expected of assets at the top of the project.
  return {
      {"accounts", {{{"id", "acct4"}, {"version", 4}, {"display_name", "Meridian"}}}},
      {"teams", {{{"id", "ws"}, {"account", "acct4"}, {"name", "Post"}}}},
      {"projects",
       {{{"id", "proj"}, {"team", "ws"}, {"name", "Harbor"}, {"tree", {{"id", "root"}, {"children", children}}}}}},
      {"users", {{{"id", "u1"}, {"email", "u1@example.com"}, {"account", "acct4"}, {"refresh_token", "r1"}}}},
      {"review_links",
       {{{"id", "link"}, {"project", "proj"}, {"password", "pw"}, {"items", {"clip", "cut", "nested"}}},
        {{"id", "wide"}, {"project", "proj"}, {"password", "pw2"}, {"items", wide}}}},
  };
}

// What a listing delivered.
struct Listing {
  // A page that holds neither assets nor an error is kept too and shows up as a 0 in sizes().
  std::vector<std::vector<AssetPtr>> pages;  // pages without error
  std::vector<std::string> errors;           // texts of error pages
  // Flattens the pages in order of arrival without sorting or removing repeats, so a page
  // delivered twice or out of order fails a comparison with the expected ids.
  std::vector<std::string> ids() const {
    std::vector<std::string> all;
    for (const auto& p : pages) {
      for (const AssetPtr& a : p) all.push_back(a->ID);
    }
    return all;
  }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& p : pages) out.push_back(p.size());
    return out;
  }
};

// Reads until Recv yields nothing, which happens once the queue is closed and empty. Error pages
// are recorded rather than ending the loop, so a listing that went on after its error would be
// noticed.
Listing drain(const core::ChanPtr<AssetsPage>& queue) {
  Listing out;
  const bool finished = test::Finishes([&] {
    while (auto page = queue->Recv()) {
      if (page->Err) {
        // Only the error's text is kept, so assets on an error page would vanish from the result
        // unnoticed without this check.
        EXPECT_TRUE(page->Assets.empty());
        out.errors.push_back(core::ErrText(page->Err));
      } else {
        out.pages.push_back(std::move(page->Assets));
      }
    }
  });
  EXPECT_TRUE(finished) << "the queue was not closed";
  return out;
}

std::string canned(const json& body) { return body.dump(); }

class GraphQlTest : public ::testing::Test {
 protected:
  // One simulator serves the whole suite. Whatever a test creates in it, such as a transfer batch,
  // is still there for the tests that follow, so no test may rely on the service being in its
  // initial state beyond the fixture.
  static void SetUpTestSuite() {
    sim_ = std::make_unique<apitest::ApiSim>(fixture());
    // The tests count requests and renewals: start them all from a token
    // issued through the app's renewal, whatever the first token was.
    sim_->Client()->RenewAuthToken(core::Background());
  }
  static void TearDownTestSuite() {
    sim_.reset();
  }

  // Clears faults a previous test left unused, which would otherwise answer this test's requests,
  // and the counts that the tests compare with absolute numbers. Token renewals are not reset
  // here; tests on them compare App().Sent before and after the call.
  void SetUp() override {
    sim_->Sim().Control("DELETE", "/_sim/faults");
    sim_->Sim().Control("DELETE", "/_sim/counters");
  }

  static core::Context ctx() { return apitest::ApiSim::GraphQl(); }
  // The id and password must match a review link of the fixture. With this context GetAsset and
  // GetAssets ask through the share operations instead of the account ones.
  static core::Context linkCtx() {
    return apiclient::WithReviewLinkHeaders(apitest::ApiSim::GraphQl(), {.ID = "link", .Password = "pw"});
  }
  static const ClientPtr& client() { return sim_->Client(); }
  // Answers the next request of operation with body (status 200).
  static void cannedReply(const std::string& operation, const std::string& body) {
    // The list has a single entry, so a repeated request gets the simulator's own answer again.
    // With status 200 the call has to find the failure in the body, as the HTTP status shows none.
    sim_->Fault("graphql." + operation, json::array({{{"status", 200}, {"body", body}}}));
  }
  // Gives one entry per recorded request, in the order sent. A request without variables
  // contributes null rather than being skipped, so the size still equals the number of requests.
  static std::vector<json> variables(const std::string& operation) {
    std::vector<json> out;
    for (const json& b : sim_->Bodies("graphql." + operation)) out.push_back(b.value("variables", json()));
    return out;
  }

  // Static because the suite shares it; TearDownTestSuite resets it explicitly rather than leaving
  // it to static destruction at program exit.
  static inline std::unique_ptr<apitest::ApiSim> sim_;
};

// ---- the envelope ----

TEST_F(GraphQlTest, RequestSendsTheEnvelopeAndConvertsTheAsset) {
  auto [asset, err] = GetAsset(ctx(), "clip", client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);

  const auto bodies = sim_->Bodies("graphql.GetAsset");
  ASSERT_EQ(bodies.size(), 1U);
  const json& b = bodies[0];
  // Exactly three members: together with the three checks below this rules out any extra member in
  // the envelope.
  EXPECT_EQ(b.size(), 3U) << b.dump();
  EXPECT_EQ(b.value("operationName", ""), "GetAsset");
  EXPECT_EQ(b.value("variables", json()), json({{"assetId", "clip"}}));
  EXPECT_EQ(b.value("query", ""), Document(kGetAsset));

  ASSERT_NE(asset, nullptr);
  EXPECT_EQ(asset->ID, "clip");
  EXPECT_EQ(asset->Name, "A001.mov");
  EXPECT_EQ(asset->Type, "file");
  EXPECT_EQ(asset->Status, "transcoded");
  EXPECT_EQ(asset->Filesize, 3000);
  EXPECT_EQ(asset->ParentID, "root");
  EXPECT_EQ(asset->ProjectID, "proj");
  EXPECT_EQ(asset->Includes, std::vector<std::string>{"VideoAsset"});
  EXPECT_NE(asset->Original, "");
  EXPECT_TRUE(asset->IsCompleted());
  ASSERT_EQ(asset->Downloads.size(), 2U);
  EXPECT_NE(asset->Downloads.at("h264_720"), "");
  // The size is the fixture's 300 for this proxy, not the 3000 of the original file.
  EXPECT_EQ(asset->TranscodedStatuses.at("h264_720").Filesize, 300);
  // Of the two proxies, h264_360 and h264_720, kHighest has to choose the larger resolution.
  EXPECT_EQ(asset->DownloadURL(kHighest).value.resolution, "h264_720");
}

TEST_F(GraphQlTest, GetAssetConvertsStacksAndDocuments) {
  // Asking for the stack "cut" returns an asset with the id of its newest version, so a caller
  // cannot expect the returned ID to equal the one it asked for.
  auto [stack, stackErr] = GetAsset(ctx(), "cut", client());
  ASSERT_EQ(stackErr, nullptr) << core::ErrText(stackErr);
  // The service lists a stack's versions newest first.
  EXPECT_EQ(stack->ID, "cut-v2");
  EXPECT_EQ(stack->Name, "Cut_v2.mp4");
  EXPECT_EQ(stack->Filesize, 20);

  auto [doc, docErr] = GetAsset(ctx(), "script", client());
  ASSERT_EQ(docErr, nullptr) << core::ErrText(docErr);
  ASSERT_TRUE(doc->Downloads.contains("pdf_proxy"));
  EXPECT_NE(doc->Downloads.at("pdf_proxy"), "");
  // For a document the PDF proxy doubles as the full image, so both fields must carry the same
  // URL.
  EXPECT_EQ(doc->ImageFull, doc->Downloads.at("pdf_proxy"));
  EXPECT_EQ(doc->TranscodedStatuses.at("pdf_proxy").Filesize, 50);

  auto [missing, missingErr] = GetAsset(ctx(), "nope", client());
  // On failure the pointer is null and the error carries the service's message unchanged.
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(core::ErrText(missingErr), "not found: asset nope");
}

TEST_F(GraphQlTest, ErrorsOfTheReplyAreJoinedByLineFeeds) {
  // Two messages, "a" and "b", must come out as one text "a\nb", in the order of the reply.
  cannedReply("GetProject", canned({{"errors", {{{"message", "a"}}, {{"message", "b"}}}}, {"data", nullptr}}));
  auto [project, err] = GetProject(ctx(), "proj", client());
  EXPECT_EQ(core::ErrText(err), "a\nb");
  // The project is returned by value, so a failed call gives one with an empty ID rather than a
  // null pointer.
  EXPECT_EQ(project.ID, "");
  // An ordinary error is not tried again; the second request is kept for an unauthenticated
  // answer, as the next test shows.
  EXPECT_EQ(sim_->Count("graphql.GetProject"), 1);
}

TEST_F(GraphQlTest, UnauthenticatedRenewsTheTokenOnceAndReturnsTheSecondAnswer) {
  // Taken before the call because the renewal in SetUpTestSuite and those of other tests may
  // already be in the list.
  const std::size_t renewals = sim_->App().Sent("refresh-credentials").size();
  sim_->ExpireTokens();
  auto [project, err] = GetProject(ctx(), "proj", client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(project.TeamID, "ws");
  // The first request is refused for its expired token and the second is sent after the renewal,
  // so the caller sees just the good answer.
  EXPECT_EQ(sim_->Count("graphql.GetProject"), 2);
  EXPECT_EQ(sim_->App().Sent("refresh-credentials").size(), renewals + 1);
}

TEST_F(GraphQlTest, SecondUnauthenticatedIsReturnedWithoutAThirdRequest) {
  const std::string refused =
      canned({{"errors", {{{"message", "unauthenticated: token expired"}}}}, {"data", nullptr}});
  // Two faults cover the request and its one repetition. A third request would get the simulator's
  // normal answer and succeed, so a loop of renewals would show both in the error text and in the
  // count.
  sim_->Fault("graphql.GetProject",
              json::array({{{"status", 200}, {"body", refused}}, {{"status", 200}, {"body", refused}}}));
  const std::size_t renewals = sim_->App().Sent("refresh-credentials").size();
  auto [project, err] = GetProject(ctx(), "proj", client());
  EXPECT_EQ(core::ErrText(err), "unauthenticated: token expired");
  EXPECT_EQ(sim_->Count("graphql.GetProject"), 2);
  // The second refusal does not cause another renewal either.
  EXPECT_EQ(sim_->App().Sent("refresh-credentials").size(), renewals + 1);
}

// ---- listings ----

TEST_F(GraphQlTest, ListingsPageThroughWithTheServiceCursor) {
  const auto big = fileIDs("big", 120);
  // Must repeat the order in which fixture() fills the link "wide", as the ids are compared in
  // sequence.
  std::vector<std::string> wide = big;
  for (const std::string& id : fileIDs("many", 90)) wide.push_back(id);
  struct Case {
    std::string name;
    std::function<core::ChanPtr<AssetsPage>()> start;
    std::string operation;
    std::vector<std::size_t> sizes;
    std::vector<std::string> ids;
    int64_t first;
    json fixed;  // variables beside "page"
  };
  // The expected sizes follow from the page limit: 120 files at 50 a page give 50, 50 and 20,
  // while 210 items at 200 a page give 200 and 10. For upload statuses the full id list goes out
  // with every page and accountAssetId is its first id; only "page" changes between requests.
  const std::vector<Case> cases = {
      {"folder",
       [&] { return GetAssets(ctx(), "big", client()); },
       "GetFolderAsset",
       {50, 50, 20},
       big,
       50,
       {{"assetId", "big"}}},
      {"upload statuses",
       [&] { return GetUploadStatus(ctx(), big, client()); },
       "GetUploadStatus",
       {50, 50, 20},
       big,
       50,
       {{"accountAssetId", big.front()}, {"assetIds", big}}},
      {"share",
       [&] { return GetShareAssets(ctx(), "wide", client()); },
       "Share",
       {200, 10},
       wide,
       200,
       {{"shareId", "wide"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->Sim().Control("DELETE", "/_sim/counters");
    const Listing got = drain(c.start());
    EXPECT_EQ(got.errors, std::vector<std::string>{});
    EXPECT_EQ(got.sizes(), c.sizes);
    EXPECT_EQ(got.ids(), c.ids);

    const auto vars = variables(c.operation);
    // One request per delivered page: 120 files take three, so the short last page is not followed
    // by an extra, empty one. The ASSERT also protects the loop below from a wrong count.
    ASSERT_EQ(vars.size(), c.sizes.size());
    std::string previous;
    for (std::size_t i = 0; i < vars.size(); ++i) {
      // A copy, so that "page" can be removed and the remainder compared exactly; a variable that
      // is added, lost or altered on a later page fails here.
      json rest = vars[i];
      const json page = rest.value("page", json());
      rest.erase("page");
      EXPECT_EQ(rest, c.fixed);
      EXPECT_EQ(page.value("first", int64_t{0}), c.first);
      if (i == 0) {
        // Besides "first" there must be no member at all, not even an "after" of null.
        EXPECT_EQ(page.size(), 1U) << "the first page has no cursor: " << page.dump();
      } else {
        ASSERT_TRUE(page.contains("after")) << page.dump();
        // Compares with the cursor of the request before. As previous starts empty, the second
        // request is checked for a cursor that is not empty.
        EXPECT_NE(page["after"], previous);
        previous = page["after"].get<std::string>();
      }
    }
  }
}

TEST_F(GraphQlTest, NextRequestCarriesThePreviousEndCursor) {
  // Every reply announces another page, so nothing but the repeated cursor can end this listing.
  // The node names "big" as its parent because a folder listing drops nodes with another parent.
  auto reply = [](const std::string& cursor, const std::string& child) {
    return canned({{"data",
                    {{"account",
                      {{"asset",
                        {{"id", "big"},
                         {"descendants",
                          {{"nodes", {{{"id", child}, {"parent", {{"id", "big"}}}}}},
                           {"pageInfo", {{"hasNextPage", true}, {"endCursor", cursor}}}}}}}}}}}});
  };
  // The first request gets c-one, the second, sent after c-one, gets c-two, and the third, sent
  // after c-two, gets c-two again. That repetition is what must stop the listing.
  sim_->Fault("graphql.GetFolderAsset", json::array({{{"status", 200}, {"body", reply("c-one", "x1")}},
                                                     {{"status", 200}, {"body", reply("c-two", "x2")}},
                                                     {{"status", 200}, {"body", reply("c-two", "x3")}}}));
  const Listing got = drain(GetAssets(ctx(), "big", client()));
  // x3 arrived with the repeated cursor and is still delivered; the error page comes after it.
  EXPECT_EQ(got.ids(), (std::vector<std::string>{"x1", "x2", "x3"}));
  // A cursor that comes back unchanged would ask for the same page for ever.
  ASSERT_EQ(got.errors.size(), 1U);
  EXPECT_EQ(got.errors[0], "GetFolderAsset: the reply announces another page but repeats the previous cursor");

  const auto vars = variables("GetFolderAsset");
  // No fourth request follows once the cursor has repeated.
  ASSERT_EQ(vars.size(), 3U);
  EXPECT_EQ(vars[1]["page"], json({{"first", 50}, {"after", "c-one"}}));
  EXPECT_EQ(vars[2]["page"], json({{"first", 50}, {"after", "c-two"}}));
}

TEST_F(GraphQlTest, FolderListingDropsGrandchildren) {
  const Listing got = drain(GetAssets(ctx(), "nested", client()));
  EXPECT_TRUE(got.errors.empty());
  ASSERT_EQ(got.pages.size(), 1U);
  // The subfolder "sub" stays because it is a direct child; g1 and g2, whose parent is "sub", are
  // dropped. The order of the others is kept.
  EXPECT_EQ(got.ids(), (std::vector<std::string>{"n-a", "sub", "n-c"}));
}

TEST_F(GraphQlTest, FailedPageEndsTheListingAfterThePagesDelivered) {
  // The "pass" entry lets the first request through to the simulator, so the error strikes the
  // second page.
  sim_->Fault(
      "graphql.GetFolderAsset",
      json::array({{{"pass", true}},
                   {{"status", 200}, {"body", canned({{"errors", {{{"message", "boom"}}}}, {"data", nullptr}})}}}));
  const Listing got = drain(GetAssets(ctx(), "big", client()));
  EXPECT_EQ(got.sizes(), std::vector<std::size_t>{50});
  EXPECT_EQ(got.errors, std::vector<std::string>{"boom"});
  // The failed page is neither requested again nor skipped in favour of the third.
  EXPECT_EQ(sim_->Count("graphql.GetFolderAsset"), 2);
}

TEST_F(GraphQlTest, ListingStopsWhenTheConsumerClosesTheQueue) {
  auto queue = GetAssets(ctx(), "big", client());
  // Receiving one page first makes sure the listing is under way before the queue is closed under
  // it.
  ASSERT_TRUE(queue->Recv().has_value());
  queue->Close();
  // Once every task is idle the producer has ended: it may have fetched the
  // second page, never the third.
  ASSERT_TRUE(test::Eventually([] {
    // With as many idle tasks as living ones, no pooled task is working any more. Counting
    // requests before that could miss one still on its way.
    const core::TaskPoolStats s = core::GetTaskPoolStats();
    return s.idle == s.alive;
  }));
  EXPECT_LE(sim_->Count("graphql.GetFolderAsset"), 2);
}

TEST_F(GraphQlTest, AListingCutShortByItsScopeEndsWithAnErrorPage) {
  auto [scope, cancel] = core::WithCancel(ctx());
  auto queue = GetAssets(scope, "big", client());
  ASSERT_TRUE(queue->Recv().has_value());
  cancel();
  // The listing ends without waiting for a reader; the reader that comes
  // finds the error, then the end: never a bare end, which would read as
  // a complete listing.
  ASSERT_TRUE(test::Eventually([&] { return queue->Closed(); }));
  // The error must be the very next value: a second page that was already fetched may not come
  // before it.
  const auto last = queue->Recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(core::ErrText(last->Err), "context canceled");
  EXPECT_TRUE(last->Assets.empty());
  EXPECT_FALSE(queue->Recv().has_value());
}

TEST_F(GraphQlTest, UploadStatusOfNoAssetsSendsNothing) {
  // An empty list has no first id to send as accountAssetId. The queue closes at once, without an
  // error page, and the count under "graphql" covers more than this one operation.
  auto queue = GetUploadStatus(ctx(), {}, client());
  EXPECT_FALSE(queue->Recv().has_value());
  EXPECT_EQ(sim_->Count("graphql"), 0);
}

TEST_F(GraphQlTest, UploadStatusReadsChecksumsAndUploadTimes) {
  // cut-v1 is an older version inside a stack. Asked for by its own id it comes back as itself,
  // not as the newest version.
  const Listing got = drain(GetUploadStatus(ctx(), {"clip", "cut-v1"}, client()));
  EXPECT_EQ(got.errors, std::vector<std::string>{});
  // Must be an ASSERT, as pages[0] below does not exist when the listing delivered nothing.
  ASSERT_EQ(got.ids(), (std::vector<std::string>{"clip", "cut-v1"}));
  for (const AssetPtr& a : got.pages[0]) {
    SCOPED_TRACE(a->ID);
    EXPECT_TRUE(a->IsCompleted());
    EXPECT_EQ(a->Checksums.XXHash.size(), 16U);
    EXPECT_EQ(a->Type, "file");
  }
}

// ---- review links ----

TEST_F(GraphQlTest, ReviewLinkScopesAskTheShare) {
  auto [asset, err] = GetAsset(linkCtx(), "cut", client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(asset->ID, "cut-v2");
  // The choice is made from the context alone: the same GetAsset call sends GetShareAsset and no
  // GetAsset request, with shareId taken from the link headers.
  EXPECT_EQ(sim_->Count("graphql.GetAsset"), 0);
  EXPECT_EQ(variables("GetShareAsset"), std::vector<json>{json({{"shareId", "link"}, {"assetId", "cut"}})});
  EXPECT_EQ(sim_->Bodies("graphql.GetShareAsset")[0].value("query", ""), Document(kGetShareAsset));

  // An asset outside the link is not found, though the user owns it.
  auto [outside, outsideErr] = GetAsset(linkCtx(), "script", client());
  // The text is the same as for an asset that does not exist, so the caller cannot tell the two
  // cases apart.
  EXPECT_EQ(core::ErrText(outsideErr), "not found: asset script");

  const Listing got = drain(GetAssets(linkCtx(), "nested", client()));
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.ids(), (std::vector<std::string>{"n-a", "sub", "n-c"}));
  EXPECT_EQ(sim_->Count("graphql.GetFolderAsset"), 0);
  // A folder inside a share is paged by 50 like any other folder, not by the 200 of a share's own
  // items.
  EXPECT_EQ(variables("GetShareFolderAsset"),
            std::vector<json>{json({{"shareId", "link"}, {"assetId", "nested"}, {"page", {{"first", 50}}}})});

  // Here the share is named by the argument, so the plain context without link headers is enough.
  const Listing items = drain(GetShareAssets(ctx(), "link", client()));
  EXPECT_TRUE(items.errors.empty());
  // No parent filter: the link's items come as they are, the stack as its newest version.
  EXPECT_EQ(items.ids(), (std::vector<std::string>{"clip", "cut-v2", "nested"}));
}

// ---- mutations and projects ----

TEST_F(GraphQlTest, TransferBatchMutationsSendTheirVariables) {
  // The three counts differ so that swapping two of them would show in the variables.
  auto [batch, err] = CreateTransferBatch(ctx(), "acct4", client(), "Dailies 12", 1, 2, 3);
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_NE(batch, "");
  // uploadedVia is not an argument; the call adds it itself. Parsed JSON is compared by value, so
  // the order of the members does not matter.
  EXPECT_EQ(variables("CreateTransferBatch"), std::vector<json>{json::parse(R"({"input": {"accountId": "acct4",
    "name": "Dailies 12", "topLevelFileCount": 1, "topLevelFolderCount": 2, "totalFileCount": 3,
    "uploadedVia": "DESKTOP"}})")});

  EXPECT_EQ(UpdateTransferBatch(ctx(), client(), batch, "UPLOADING"), nullptr);
  EXPECT_EQ(variables("UpdateTransferBatch"),
            std::vector<json>{json({{"input", {{"id", batch}, {"status", "UPLOADING"}}}})});
  EXPECT_EQ(core::ErrText(UpdateTransferBatch(ctx(), client(), "no-batch", "PROCESSING")),
            "not found: transfer batch no-batch");

  api::Asset file;
  file.Type = "file";
  file.Name = "A002.mov";
  file.Filetype = "video/quicktime";
  file.Filesize = 6 << 20;
  auto [created, fileErr] = CreateAssetForTransferBatch(ctx(), file, "root", batch, client());
  ASSERT_EQ(fileErr, nullptr) << core::ErrText(fileErr);
  EXPECT_NE(created->ID, "");
  EXPECT_EQ(created->Name, "A002.mov");
  EXPECT_EQ(created->ParentID, "root");
  EXPECT_FALSE(created->UploadURLs.empty());
  // A file goes out through AddAssetsToTransferBatch, whereas the folder below takes
  // AddAssetTreeToTransferBatch; the asset's Type decides.
  const auto fileVars = variables("AddAssetsToTransferBatch");
  ASSERT_EQ(fileVars.size(), 1U);
  EXPECT_EQ(fileVars[0], json::parse(core::Sprintf(R"({"input": {"assets": [{"filesize": %d,
    "filetype": "video/quicktime", "id": 0, "name": "A002.mov", "type": "file", "parentId": "root"}],
    "transferBatchId": "%s"}})",
                                                   file.Filesize, batch)));
  // json's comparison treats 0 and 0.0 as equal, so the check above would accept a floating-point
  // id. This one insists on an integer.
  EXPECT_TRUE(fileVars[0]["input"]["assets"][0]["id"].is_number_integer());

  api::Asset folder;
  folder.Type = "folder";
  folder.Name = "Day 2";
  auto [made, folderErr] = CreateAssetForTransferBatch(ctx(), folder, "root", batch, client());
  ASSERT_EQ(folderErr, nullptr) << core::ErrText(folderErr);
  EXPECT_NE(made->ID, "");
  EXPECT_EQ(made->Name, "Day 2");
  EXPECT_EQ(made->Type, "folder");
  // The path is a list of names, here with one element, and the type is sent in upper case
  // although the asset's own Type is "folder".
  EXPECT_EQ(variables("AddAssetTreeToTransferBatch"),
            std::vector<json>{json::parse(core::Sprintf(R"({"input": {"entries": [{"path": ["Day 2"],
    "type": "FOLDER"}], "parentId": "root", "transferBatchId": "%s"}})",
                                                        batch))});
}

TEST_F(GraphQlTest, MutationRepliesWithoutTheirResultFail) {
  api::Asset file;
  file.Type = "file";
  file.Name = "x.mov";
  api::Asset folder;
  folder.Type = "folder";
  folder.Name = "x";
  struct Case {
    std::string operation;
    std::string body;
    std::function<core::Err()> call;
    std::string error;
  };
  // None of these replies lists an error, yet each call must fail instead of returning an empty
  // result. An empty list and a null id are reported as a missing result, whereas a null mutation
  // member counts as a reply that cannot be read. The batch "b" need not exist, since the canned
  // reply is used.
  const std::vector<Case> cases = {
      {"AddAssetsToTransferBatch", R"({"data": {"addAssetsToTransferBatch": {"assetItems": []}}})",
       [&] { return CreateAssetForTransferBatch(ctx(), file, "root", "b", client()).err; },
       "AddAssetsToTransferBatch: the reply lists no created file"},
      {"AddAssetTreeToTransferBatch", R"({"data": {"addAssetTreeToTransferBatch": {"assetWithPaths": []}}})",
       [&] { return CreateAssetForTransferBatch(ctx(), folder, "root", "b", client()).err; },
       "AddAssetTreeToTransferBatch: the reply lists no created folder"},
      {"AddAssetTreeToTransferBatch", R"({"data": {"addAssetTreeToTransferBatch": null}})",
       [&] { return CreateAssetForTransferBatch(ctx(), folder, "root", "b", client()).err; },
       R"(AddAssetTreeToTransferBatch: the reply cannot be read: the reply has no "addAssetTreeToTransferBatch")"},
      {"CreateTransferBatch", R"({"data": {"createTransferBatch": {"transferBatch": {"id": null}}}})",
       [&] { return CreateTransferBatch(ctx(), "acct4", client(), "b", 0, 0, 0).err; },
       "CreateTransferBatch: the reply holds no transfer batch id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.body);
    cannedReply(c.operation, c.body);
    EXPECT_EQ(core::ErrText(c.call()), c.error);
  }
}

TEST_F(GraphQlTest, GetProjectReadsTheWorkspaceAsTeam) {
  auto [project, err] = GetProject(ctx(), "proj", client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(project.ID, "proj");
  EXPECT_EQ(project.TeamID, "ws");
  EXPECT_EQ(project.Name, "Harbor");
  // The call leaves RootAssetID empty even though the project has a root in the fixture, so
  // callers cannot get the root folder from here.
  EXPECT_EQ(project.RootAssetID, "");
  EXPECT_EQ(variables("GetProject"), std::vector<json>{json({{"projectId", "proj"}})});

  auto [none, noneErr] = GetProject(ctx(), "elsewhere", client());
  EXPECT_EQ(core::ErrText(noneErr), "not found: project elsewhere");
}

// ---- replies that cannot be read ----

TEST_F(GraphQlTest, UnreadableRepliesFailTheCallWithAClearError) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Each message starts with the operation, and for a wrong type it also gives the path to the
  // member, such as "account.asset", then "media", then "original". An empty body is reported like
  // null data, and a null account like an absent one.
  const std::vector<Case> cases = {
      {"<html>502 Bad Gateway</html>", "GetAsset: the reply is not JSON"},
      {"", "GetAsset: the reply holds no data"},
      {"[]", "GetAsset: the reply is not a JSON object but array"},
      {R"({"data": null})", "GetAsset: the reply holds no data"},
      {R"({"errors": {"message": "x"}})",
       R"(GetAsset: the reply's errors cannot be read: member "errors" must be an array, not object)"},
      {R"({"data": {"account": null}})", R"(GetAsset: the reply cannot be read: the reply has no "account")"},
      {R"({"data": {"account": {"asset": {"id": "clip", "name": ["A001.mov"]}}}})",
       R"(GetAsset: the reply cannot be read: in "account.asset": member "name" must be a string, not array)"},
      {R"({"data": {"account": {"asset": {"id": "clip", "media": {"original": {"downloadUrl": 1}}}}}})",
       R"(GetAsset: the reply cannot be read: in "account.asset": in "media": in "original": member "downloadUrl" must be a string, not number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // SetUp runs once for the whole test, so the counters are cleared for each case to let the
    // count of 1 below hold every time.
    sim_->Sim().Control("DELETE", "/_sim/counters");
    cannedReply("GetAsset", c.body);
    auto [asset, err] = GetAsset(ctx(), "clip", client());
    EXPECT_EQ(asset, nullptr);
    EXPECT_EQ(core::ErrText(err), c.error);
    // An unreadable reply is not requested again.
    EXPECT_EQ(sim_->Count("graphql.GetAsset"), 1);
  }
  // A listing reports the same as its one error page.
  cannedReply("GetFolderAsset", R"({"data": {"account": {"asset": {"id": "big", "descendants": {"nodes": 3}}}}})");
  const Listing got = drain(GetAssets(ctx(), "big", client()));
  // The page that failed must not also appear as an empty page without error, which a reader would
  // take for an empty folder.
  EXPECT_TRUE(got.pages.empty());
  EXPECT_EQ(
      got.errors,
      std::vector<std::string>{
          R"(GetFolderAsset: the reply cannot be read: in "account.asset": in "descendants": member "nodes" must be an array, not number)"});
}

}  // namespace
}  // namespace quenta::api::graphql
