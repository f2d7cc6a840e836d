// The facade against korvid-sim: the server marker of the request scope
// picks the form, both forms describe the same asset alike, and the
// operations that exist in one form only do nothing or fail clearly in the
// other.
#include "api/facade.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "api_sim.h"

namespace quenta::api {
namespace {

using apitest::ApiSim;
using apitest::Drain;
using apitest::File;
using apitest::FolderOf;
using apitest::OneAccount;
using apitest::PageSizes;
using nlohmann::json;

// A video file with two proxies. The name ends in .mov and the sizes 300000, 1000 and 3000 all
// differ, so a size taken from the wrong place shows up.
json clip() {
  json c = File("clip", "A001.mov", 300000);
  c["frames"] = 120;
  // Pairs that start with a string become a JSON object here, mapping each proxy's key to its
  // size, not an array of arrays.
  c["transcodes"] = {{"h264_360", 1000}, {"h264_720", 3000}};
  return c;
}

// Fetches one asset through each form and holds both results to the same expectations, so a field
// that only one conversion fills fails in the loop.
TEST(FacadeTest, BothFormsDescribeAnAssetAlike) {
  ApiSim api(OneAccount(4, {clip()}));
  auto [viaRest, restErr] = GetAsset(ApiSim::Rest(), "clip", api.Client());
  auto [viaGraphQl, graphQlErr] = GetAsset(ApiSim::GraphQl(), "clip", api.Client());
  ASSERT_EQ(restErr, nullptr) << core::ErrText(restErr);
  ASSERT_EQ(graphQlErr, nullptr) << core::ErrText(graphQlErr);
  // One request on each route proves that the scope chose the form and that neither call fell back
  // to the other or asked twice.
  EXPECT_EQ(api.Count("rest.asset"), 1);
  EXPECT_EQ(api.Count("graphql.GetAsset"), 1);
  for (const AssetPtr& a : {viaRest, viaGraphQl}) {
    EXPECT_EQ(a->ID, "clip");
    EXPECT_EQ(a->Name, "A001.mov");
    EXPECT_EQ(a->Type, "file");
    EXPECT_EQ(a->ParentID, "root");
    EXPECT_EQ(a->ProjectID, "proj");
    EXPECT_TRUE(a->IsVideo());
    EXPECT_EQ(a->ProxyFilesizeForResolution("original").value, 300000);
    EXPECT_EQ(a->ProxyFilesizeForResolution("h264_720").value, 3000);
    EXPECT_EQ(a->DownloadURL("lowest").value.resolution, "h264_360");
    EXPECT_FALSE(a->Checksum("original").empty());
  }
  // The hash is made by the simulator, so no fixed value is expected: it must be present in both
  // records and equal.
  EXPECT_EQ(viaRest->Checksum("original"), viaGraphQl->Checksum("original"));
}

TEST(FacadeTest, ProjectsAndReviewLinksInTheGraphQlForm) {
  // With pages of 200, 450 files give two full pages and a rest of 50, so both the continuation
  // and the short last page are exercised.
  json fixture = OneAccount(4, {FolderOf("F", "clip", 450)});
  json items = json::array();
  // These ids repeat the ones FolderOf builds from the prefix "clip", clip-0 to clip-449; the link
  // has to name existing files.
  for (int i = 0; i < 450; ++i) items.push_back("clip-" + std::to_string(i));
  fixture["review_links"] = {{{"id", "link"}, {"project", "proj"}, {"items", items}}};
  ApiSim api(fixture);

  auto [project, err] = GetProject(ApiSim::GraphQl(), "proj", api.Client());
  ASSERT_EQ(err, nullptr) << core::ErrText(err);
  EXPECT_EQ(project.ID, "proj");
  EXPECT_EQ(project.TeamID, "team");
  EXPECT_EQ(project.Name, "Harbor");
  EXPECT_EQ(api.Count("rest.project"), 0);

  // Drain returns once the queue has closed, so the page requests are complete before their bodies
  // are read below.
  const auto pages = Drain(reviewlinks::GetAssets(ApiSim::GraphQl(), "link", api.Client()));
  EXPECT_EQ(PageSizes(pages), (std::vector<size_t>{200, 200, 50}));
  std::vector<json> after;
  for (const json& body : api.Bodies("graphql.Share")) after.push_back(body["variables"]["page"]);
  ASSERT_EQ(after.size(), 3u);
  // Comparing the whole object shows that the first request carries no "after" member; the second
  // must send a cursor.
  EXPECT_EQ(after[0], json::parse(R"({"first":200})"));
  EXPECT_EQ(after[1]["first"], 200);
  EXPECT_TRUE(after[1]["after"].is_string());
}

TEST(FacadeTest, OperationsOfOneFormOnly) {
  ApiSim api(OneAccount(4, {File("a", "a.bin")}));
  // Creating has to return an id, so in the REST form it fails with an error. The update on the
  // next lines has nothing to hand back and succeeds without doing anything.
  auto [batch, restErr] = CreateTransferBatch(ApiSim::Rest(), "acct", "upload", 1, 0, 1, api.Client());
  EXPECT_EQ(core::ErrText(restErr), "CreateTransferBatch is not supported in REST API");
  EXPECT_EQ(UpdateTransferBatch(ApiSim::Rest(), "b", "UPLOADING", api.Client()), nullptr);
  EXPECT_EQ(DeleteAssets(ApiSim::GraphQl(), {"a"}, api.Client()), nullptr);
  // This has to come before the GraphQL calls below, which do send requests and would raise the
  // count.
  EXPECT_EQ(api.Count("graphql") + api.Count("rest.batch_delete"), 0) << "none of these sends anything";

  auto [id, createErr] = CreateTransferBatch(ApiSim::GraphQl(), "acct", "upload", 1, 0, 1, api.Client());
  ASSERT_EQ(createErr, nullptr) << core::ErrText(createErr);
  EXPECT_FALSE(id.empty());
  // Uses the id just created, since the simulator has to know the batch.
  EXPECT_EQ(UpdateTransferBatch(ApiSim::GraphQl(), id, "UPLOADING", api.Client()), nullptr);
  EXPECT_EQ(api.Count("graphql.UpdateTransferBatch"), 1);
}

}  // namespace
}  // namespace quenta::api
