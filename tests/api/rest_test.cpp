// The REST services against korvid-sim: the exact folder query and its
// pages, single assets with their cover and Clean, creation, deletion in
// groups of 49, upload statuses, review-link items, the relationship walks,
// library search, and replies that are not what they should be.
#include "api/rest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/facade.h"
#include "api_fixture.h"
#include "api_sim.h"
#include "support/sync.h"

namespace quenta::api {
namespace {

using apitest::ApiSim;
using apitest::Drain;
using apitest::File;
using apitest::FolderOf;
using apitest::OneAccount;
using apitest::PageSizes;
using nlohmann::json;

// Checks both ends of each REST call: what the caller gets back and what the simulated service
// received. A test builds a fixture, starts an ApiSim on it, makes the call in the ApiSim::Rest()
// scope and drains the queue if the call is paged. The requests recorded per route then show
// targets, bodies and counts, with targets returning the paths in the recorded order. Fault
// replaces a route's answer with a canned one, for replies that the fixture would not produce.
std::vector<std::string> targets(ApiSim& api, const std::string& route) {
  std::vector<std::string> out;
  for (const json& r : api.Requests(route)) out.push_back(r.value("target", ""));
  return out;
}

TEST(RestTest, AFolderListingSendsTheExactQueryAndFollowsItsPages) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 320)}));
  const auto pages = Drain(GetAssets(ApiSim::Rest(), "F", api.Client()));
  // 320 files at 150 a page give 150 + 150 + 20.
  EXPECT_EQ(PageSizes(pages), (std::vector<size_t>{150, 150, 20}));
  for (const AssetsPage& p : pages) EXPECT_EQ(p.Err, nullptr) << core::ErrText(p.Err);
  EXPECT_EQ(pages[0].Assets[0]->Name, "clip0000.bin");
  // Index 19 is the last entry of the 20-item page, file 300 + 19 = 319, so the order holds across
  // page borders.
  EXPECT_EQ(pages[2].Assets[19]->Name, "clip0319.bin");
  EXPECT_TRUE(pages[0].Assets[0]->UploadCompletedAt.has_value()) << "each asset is cleaned";

  const auto sent = targets(api, "rest.children");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            "/v2/assets/F/children?drop_includes=a.source&excluded_fields=a.source%2Ca.user_permissions"
            "&hard_drop_fields=a.source%2Cproject%2Ccreator&include_deleted=false&page_size=150&sort=name%2Cid");
  // The following pages keep the whole first query, filters and sort included; only its start is
  // compared because a page position may come after it.
  EXPECT_TRUE(sent[1].starts_with(sent[0])) << sent[1];
}

TEST(RestTest, AListingCutShortByItsScopeEndsWithAnErrorPage) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 320)}));
  auto [scope, cancel] = core::WithCancel(ApiSim::Rest());
  auto queue = GetAssets(scope, "F", api.Client());
  // Taking one page first proves that the walk is under way, so the cancel below interrupts a
  // listing with pages left.
  ASSERT_TRUE(queue->Recv().has_value());
  cancel();
  // The queue is already closed when the next page is read: a closed queue still hands out what
  // was put in before, and here that is the error page.
  ASSERT_TRUE(test::Eventually([&] { return queue->Closed(); }));
  const auto last = queue->Recv();
  ASSERT_TRUE(last.has_value()) << "a bare end would read as a complete listing";
  EXPECT_EQ(core::ErrText(last->Err), "context canceled");
  EXPECT_FALSE(queue->Recv().has_value());
}

TEST(RestTest, ASingleAssetComesWithItsCoverAndIsCleaned) {
  // The stack has no size of its own, and its two versions differ in size (10 and 20), so the size
  // read below shows which one was used.
  json stack = {{"id", "cut"},
                {"type", "version_stack"},
                {"versions", {File("cut-v1", "Cut_v1.mp4", 10), File("cut-v2", "Cut_v2.mp4", 20)}},
                {"cover", "cut-v2"}};
  ApiSim api(OneAccount(2, {stack}));
  auto [asset, err] = GetAsset(ApiSim::Rest(), "cut", api.Client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(asset->Type, "version_stack");
  ASSERT_NE(asset->CoverAsset, nullptr);
  EXPECT_EQ(asset->CoverAsset->ID, "cut-v2");
  // 20 is the size of the cover cut-v2; cut-v1 would give 10.
  EXPECT_EQ(asset->ProxyFilesizeForResolution("original").value, 20);
  // The cover arrives with the asset through the include parameter, so one request is enough.
  EXPECT_EQ(targets(api, "rest.asset"), (std::vector<std::string>{"/v2/assets/cut?include=cover_asset"}));

  // Numbers the service should never send are mended.
  api.Fault("rest.asset", {{{"status", 200}, {"body", R"({"id":"x","filesize":-1,"frames":-3})"}}});
  auto [odd, oddErr] = GetAsset(ApiSim::Rest(), "cut", api.Client());
  ASSERT_EQ(oddErr, nullptr) << core::ErrText(oddErr);
  EXPECT_EQ(odd->Filesize, 0);
  EXPECT_EQ(odd->Frames, 0);
  // Cleaning fills this field even when the reply has no such member, so its presence does not
  // mean that the upload is complete. IsCompleted is the test for that.
  ASSERT_TRUE(odd->UploadCompletedAt.has_value());
  EXPECT_FALSE(odd->IsCompleted());
}

TEST(RestTest, RepliesThatAreNotTheRecordFailTheCallThatGotThem) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 3)}));
  struct Case {
    std::string body, error;
  };
  // The three bodies fail at different depths: not JSON at all, a member of the wrong type, and a
  // top level that is not an object.
  const std::vector<Case> cases = {
      {"<html>busy</html>", "reading an asset: the reply is not JSON"},
      {R"({"id":"x","filesize":"big"})", "reading an asset: member \"filesize\" must be a number, not string"},
      {R"(["x"])", "reading an asset: an asset must be a JSON object, not array"},
  };
  for (const Case& c : cases) {
    // The list holds one reply, so the fault is set again for each case, and the later request for
    // "nope" gets the service's own answer.
    api.Fault("rest.asset", {{{"status", 200}, {"body", c.body}}});
    auto [asset, err] = GetAsset(ApiSim::Rest(), "F", api.Client());
    EXPECT_EQ(asset, nullptr);
    EXPECT_EQ(core::ErrText(err), c.error) << c.body;
  }
  // A folder page that is not a list ends the listing with that error.
  api.Fault("rest.children", {{{"status", 200}, {"body", R"({"id":"F"})"}}});
  const auto pages = Drain(GetAssets(ApiSim::Rest(), "F", api.Client()));
  // The failure is delivered as a page with an error and no assets, which a reader of the queue
  // must check before using the page.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(core::ErrText(pages[0].Err), "reading a folder page: expected a JSON array, got object");
  EXPECT_TRUE(pages[0].Assets.empty());
  // The service's own refusal reaches the caller as the client reports it.
  auto [missing, missingErr] = GetAsset(ApiSim::Rest(), "nope", api.Client());
  EXPECT_EQ(missing, nullptr);
  EXPECT_TRUE(core::ErrText(missingErr).starts_with("[404] /v2/assets/nope")) << core::ErrText(missingErr);
}

TEST(RestTest, CreationPostsTheAssetAndReturnsTheReplyAsSent) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 0)}));
  Asset wanted;
  wanted.Name = "new.mov";
  wanted.Type = "file";
  wanted.Filesize = 6 << 20;
  wanted.Filetype = "video/quicktime";
  // The batch argument shows up neither in the posted body nor in the target compared below.
  auto [created, err] = CreateAsset(ApiSim::Rest(), wanted, "F", "batch-unused", api.Client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_FALSE(created->ID.empty());
  EXPECT_EQ(created->Name, "new.mov");
  EXPECT_FALSE(created->UploadURLs.empty());
  EXPECT_FALSE(created->UploadCompletedAt.has_value()) << "a created asset is not cleaned";
  const auto bodies = api.Bodies("rest.create_child");
  ASSERT_EQ(bodies.size(), 1u);
  // The whole body is compared, so an extra member would fail the test. The checksums go out as an
  // empty object although none were set, and 6 << 20 is 6291456.
  EXPECT_EQ(bodies[0], json::parse(R"({"checksums":{},"filesize":6291456,"filetype":"video/quicktime",)"
                                   R"("name":"new.mov","type":"file"})"));
  EXPECT_EQ(targets(api, "rest.create_child"), (std::vector<std::string>{"/v2/assets/F/children"}));
}

TEST(RestTest, DeletionGoesOutInGroupsOf49) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 100)}));
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("clip-" + std::to_string(i));
  EXPECT_EQ(DeleteAssets(ApiSim::Rest(), ids, api.Client()), nullptr);
  std::vector<size_t> groups;
  std::vector<std::string> named;
  for (const json& body : api.Bodies("rest.batch_delete")) {
    groups.push_back(body["batch"].size());
    for (const json& entry : body["batch"]) named.push_back(entry.value("id", ""));
  }
  // 100 ids make two full groups of 49 and a last one of 2.
  EXPECT_EQ(groups, (std::vector<size_t>{49, 49, 2}));
  // Joined together, the groups equal the input, so no id is lost, sent twice or moved.
  EXPECT_EQ(named, ids);

  EXPECT_EQ(DeleteAssets(ApiSim::Rest(), {}, api.Client()), nullptr);
  EXPECT_EQ(api.Count("rest.batch_delete"), 3) << "an empty list sends nothing";
}

TEST(RestTest, UploadStatusesPostTheSameBodyOnEveryPage) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 3)}));
  const std::vector<std::string> ids = {"clip-0", "clip-1", "clip-2"};
  const auto pages = Drain(GetUploadStatus(ApiSim::Rest(), ids, api.Client()));
  // Three ids fit in one page of 500, so a single body is recorded below.
  ASSERT_EQ(PageSizes(pages), (std::vector<size_t>{3}));
  EXPECT_EQ(pages[0].Assets[1]->ID, "clip-1");
  EXPECT_EQ(api.Bodies("rest.upload_status"),
            (std::vector<json>{json::parse(R"({"page_size":500,"asset_ids":["clip-0","clip-1","clip-2"]})")}));
}

TEST(RestTest, ReviewLinkItemsArePagedAndItemsWithoutAnAssetSkipped) {
  json fixture = OneAccount(2, {FolderOf("F", "clip", 450)});
  json items = json::array();
  for (int i = 0; i < 450; ++i) items.push_back("clip-" + std::to_string(i));
  fixture["review_links"] = {{{"id", "link"}, {"project", "proj"}, {"items", items}}};
  ApiSim api(fixture);
  const auto pages = Drain(reviewlinks::GetAssets(ApiSim::Rest(), "link", api.Client()));
  // 450 items at 200 a page give 200 + 200 + 50.
  EXPECT_EQ(PageSizes(pages), (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(targets(api, "rest.review_link_items")[0], "/v2/review_links/link/items/shared?page_size=200");

  api.Fault("rest.review_link_items", {{{"status", 200}, {"body", R"([{"asset":null},{"asset":{"id":"a","filesize":-4}}])"}}});
  const auto odd = Drain(reviewlinks::GetAssets(ApiSim::Rest(), "link", api.Client()));
  // The entry whose asset is null is dropped without an error, and the one left has its negative
  // size set to 0.
  ASSERT_EQ(PageSizes(odd), (std::vector<size_t>{1}));
  EXPECT_EQ(odd[0].Assets[0]->ID, "a");
  EXPECT_EQ(odd[0].Assets[0]->Filesize, 0);
}

TEST(RestTest, RelationshipWalksStopAtTheFirstFailure) {
  ApiSim api(OneAccount(2, {FolderOf("F", "clip", 1)}));
  // The walk starts from a file inside a folder, not from the project's root.
  auto [project, projectErr] = GetProjectByAssetID(ApiSim::Rest(), "clip-0", api.Client());
  ASSERT_EQ(projectErr, nullptr) << core::ErrText(projectErr);
  EXPECT_EQ(project.ID, "proj");
  EXPECT_EQ(project.TeamID, "team");
  EXPECT_EQ(project.Name, "Harbor");

  auto [account, accountErr] = GetAccountByTeamID(ApiSim::Rest(), "team", api.Client());
  ASSERT_EQ(accountErr, nullptr) << core::ErrText(accountErr);
  EXPECT_EQ(account.ID, "acct");
  EXPECT_EQ(account.DisplayName, "Northwind");

  // The count is taken after the successful walk, so the comparison below sees just what the
  // failing one adds.
  const int64_t accountsAsked = api.Count("rest.account");
  auto [none, noneErr] = GetAccountByTeamID(ApiSim::Rest(), "no-such-team", api.Client());
  EXPECT_TRUE(core::ErrText(noneErr).starts_with("[404] /v2/teams/no-such-team")) << core::ErrText(noneErr);
  EXPECT_EQ(api.Count("rest.account"), accountsAsked) << "no account is asked for after the team failed";

  // Negative storage counts are mended.
  api.Fault("rest.project", {{{"status", 200}, {"body", R"({"id":"p","storage":-1,"archived_storage":-2})"}}});
  auto [odd, oddErr] = GetProject(ApiSim::Rest(), "p", api.Client());
  ASSERT_EQ(oddErr, nullptr);
  EXPECT_EQ(odd.Storage, 0);
  EXPECT_EQ(odd.ArchivedStorage, 0);
}

TEST(RestTest, LibrarySearchPostsTheOptionsWithTheQuery) {
  ApiSim api(OneAccount(2, {File("a", "A001_C002.mov"), File("b", "B001.mov"), File("c", "a001_c002_v2.mov")}));
  Options options;
  options.IncludeSharedProjects = true;
  options.PageSize = 10;
  options.AccountID = "acct";
  options.ProjectID = "proj";
  options.Filter = {{"type", "file"}};
  auto [found, err] = search::Asset(ApiSim::Rest(), "A001_C002", options, api.Client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  std::vector<std::string> names;
  for (const AssetPtr& a : found) names.push_back(a->Name);
  // The order of the hits is not part of the check. The sort compares bytes, which puts "A001"
  // before "a001".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A001_C002.mov", "a001_c002_v2.mov"}));
  // The query text travels as "q" beside the options in one body; the filter is passed on as
  // given.
  EXPECT_EQ(api.Bodies("rest.search"),
            (std::vector<json>{json::parse(R"({"account_id":"acct","filter":{"type":"file"},"shared_projects":true,)"
                                           R"("page_size":10,"project_id":"proj","q":"A001_C002"})")}));
}

}  // namespace
}  // namespace quenta::api
