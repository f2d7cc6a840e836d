// A test suite sharing one simulated service with a version-4 account (the
// accounts GraphQL serves), a legacy version-2 account and a stranger's
// account; the operation documents as the client sends them; and a call
// helper that posts the envelope.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "apicommon/credentials.h"
#include "support/sim_harness.h"

namespace sim::test {

// Zero-pads to three digits, so 7 gives "h007.mov" and 42 gives "h042.mov". For the range 0 to 119
// used below, sorting by name therefore equals sorting by number.
inline std::string hundredName(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "h%03d.mov", i);
  return buf;
}

inline nlohmann::json GraphQLFixture() {
  using nlohmann::json;
  // One loop fills both lists, so the folder's children and the share's items name the same 120
  // files in the same order. Change the count here and both follow.
  json hundred = json::array();
  json hundredIds = json::array();
  for (int i = 0; i < 120; ++i) {
    // Ids are not padded, unlike names: as text "h-10" sorts before "h-2", while "h010.mov" sorts
    // after "h002.mov". Sizes run from 100 to 219, so a size identifies its file.
    hundred.push_back({{"id", "h-" + std::to_string(i)}, {"name", hundredName(i)}, {"size", 100 + i}});
    hundredIds.push_back("h-" + std::to_string(i));
  }
  // Braces make an object where each element is a pair starting with a string, and an array
  // otherwise. So a "children" list becomes an array of objects, while "transcodes" becomes an
  // object of name and size. "nested" holds a folder and a file, with "grand" one level deeper, so
  // a listing of direct children differs from one of descendants.
  json tree = {
      {"id", "root-4"},
      {"children",
       {{{"id", "hundred"}, {"type", "folder"}, {"name", "Hundred"}, {"children", hundred}},
        {{"id", "nested"},
         {"type", "folder"},
         {"name", "Nested"},
         {"children",
          {{{"id", "sub"},
            {"type", "folder"},
            {"name", "Sub"},
            {"children", {{{"id", "grand"}, {"name", "g.mov"}, {"size", 30}}}}},
           {{"id", "child"}, {"name", "c.mov"}, {"size", 20}}}}},
        {{"id", "clip"}, {"name", "clip.mov"}, {"size", 2000}, {"transcodes", {{"h264_360", 100}, {"h264_720", 200}}}},
        {{"id", "img"}, {"name", "still.png"}, {"size", 500}, {"transcodes", {{"image_full", 50}, {"image_small", 5}}}},
        {{"id", "doc"}, {"name", "notes.pdf"}, {"size", 400}, {"transcodes", {{"pdf_proxy", 30}}}},
        {{"id", "aud"}, {"name", "mix.wav"}, {"size", 300}, {"transcodes", {{"audio_mp3", 60}}}},
        {{"id", "mod"},
         {"name", "chair.usdz"},
         {"size", 700},
         {"transcodes", {{"usdz_conversion", 70}, {"h264_360", 40}}}},
        {{"id", "live"}, {"name", "stream.html"}, {"size", 10}, {"kind", "interactive_live"}},
        {{"id", "odd"}, {"name", "data.bin"}, {"size", 10}},
        {{"id", "pending"}, {"name", "pending.mov"}, {"size", 1000}, {"incomplete", true}},
        {{"id", "stack"},
         {"type", "version_stack"},
         {"name", "Cut"},
         {"versions",
          {{{"id", "v1"}, {"name", "cut_v1.mov"}, {"size", 110}},
           {{"id", "v2"}, {"name", "cut_v2.mov"}, {"size", 120}}}}}}}};
  // Records are linked by id text: a user and a team name an account, a project names a team, a
  // share names a project. So user-4 reaches proj-4 through acc-4 and team-4. The stranger's
  // account has version 4 as well, so only ownership sets it apart from acc-4, whereas acc-2
  // differs in version too. Renaming an id means changing each place that refers to it.
  return json{
      {"seed", 4},
      {"accounts",
       {{{"id", "acc-4"}, {"version", 4}}, {{"id", "acc-2"}, {"version", 2}}, {{"id", "acc-y"}, {"version", 4}}}},
      {"teams",
       {{{"id", "team-4"}, {"account", "acc-4"}},
        {{"id", "team-2"}, {"account", "acc-2"}},
        {{"id", "team-y"}, {"account", "acc-y"}}}},
      {"projects",
       {{{"id", "proj-4"}, {"team", "team-4"}, {"name", "Four"}, {"private", true}, {"tree", tree}},
        {{"id", "proj-2"},
         {"team", "team-2"},
         {"name", "Legacy"},
         {"tree", {{"id", "root-2"}, {"children", {{{"id", "legacy"}, {"name", "old.mov"}, {"size", 10}}}}}}},
        {{"id", "proj-y"},
         {"team", "team-y"},
         {"name", "Stranger"},
         {"tree", {{"id", "root-y"}, {"children", {{{"id", "foreign"}, {"name", "theirs.mov"}, {"size", 10}}}}}}}}},
      {"users",
       {{{"id", "user-4"}, {"account", "acc-4"}},
        {{"id", "user-2"}, {"account", "acc-2"}},
        {{"id", "user-y"}, {"account", "acc-y"}}}},
      {"review_links",
       {{{"id", "share-open"}, {"project", "proj-4"}, {"items", {"nested", "clip", "stack"}}},
        {{"id", "share-many"}, {"project", "proj-4"}, {"items", hundredIds}},
        {{"id", "share-pw"}, {"project", "proj-4"}, {"password", "pw:1"}, {"items", {"img"}}},
        {{"id", "share-legacy"}, {"project", "proj-2"}, {"items", {"legacy"}}}}},
  };
}

// Documents shaped like the client's: variables, a fragment, typed
// selections. The service reads only their operation definitions.
inline const std::map<std::string, std::string>& Documents() {
  // Initialized before the map below, which copies it into its entries. A document that spreads
  // ...Media has to carry the fragment's definition itself, so those three append this text; the
  // ones that select plain fields leave it out.
  static const std::string media =
      "fragment Media on Asset { ... on VideoAsset { media { checksums { xxHash } filesize original { downloadUrl } "
      "uploadCompletedAt videoTranscodes { downloadUrl filesizeInBytes key } } } }\n";
  // Each key must equal the operation name inside its document, because Envelope uses the key both
  // to find the text and as "operationName".
  static const std::map<std::string, std::string> docs = {
      {"GetAsset",
       "query GetAsset($assetId: ID!) { account(by: { assetId: $assetId }) { asset(id: $assetId) { "
       "...Media __typename id name } } }\n" +
           media},
      {"GetShareAsset",
       "query GetShareAsset($shareId: ID!, $assetId: ID!) { share(by: { shareId: $shareId }) { "
       "asset(assetId: $assetId) { ...Media id } } }\n" +
           media},
      {"GetFolderAsset",
       "query GetFolderAsset($assetId: ID!, $page: PageInput!) { account(by: { assetId: $assetId }) "
       "{ asset(id: $assetId) { id ... on FolderAsset { descendants(page: $page) { nodes { id "
       "...Media } pageInfo { hasNextPage endCursor endOffset mode startOffset } } } } } }\n" +
           media},
      {"GetShareFolderAsset",
       "query GetShareFolderAsset($shareId: ID!, $assetId: ID!, $page: PageInput!) { share(by: "
       "{ shareId: $shareId }) { asset(assetId: $assetId) { id ... on FolderAsset { "
       "descendants(page: $page) { nodes { id } pageInfo { hasNextPage endCursor } } } } } }"},
      {"Share",
       "query Share($shareId: ID!, $page: PageInput!) { share(by: { shareId: $shareId }) { id name "
       "downloadingEnabled url ... on AdHocAssetsShare { assets(page: $page) { pageInfo { hasNextPage "
       "endCursor } nodes { __typename id } } } } }"},
      {"GetUploadStatus",
       "query GetUploadStatus($accountAssetId: ID!, $assetIds: [ID!]!, $page: PageInput!) { "
       "account(by: { assetId: $accountAssetId }) { assets(assetIds: $assetIds, page: $page) { "
       "nodes { id name assetType } pageInfo { hasNextPage endCursor } } } }"},
      {"CreateTransferBatch",
       "mutation CreateTransferBatch($input: CreateTransferBatchInput!) { "
       "createTransferBatch(input: $input) { transferBatch { id } } }"},
      {"UpdateTransferBatch",
       "mutation UpdateTransferBatch($input: UpdateTransferBatchInput!) { "
       "updateTransferBatch(input: $input) { transferBatch { id } } }"},
      {"AddAssetsToTransferBatch",
       "mutation AddAssetsToTransferBatch($input: AddAssetsToTransferBatchInput!) { "
       "addAssetsToTransferBatch(input: $input) { assetItems { id asset { id assetType "
       "index insertedAt label parent { id } project { id } status name uploadUrls } } } }"},
      {"AddAssetTreeToTransferBatch",
       "mutation AddAssetTreeToTransferBatch($input: AddAssetTreeToTransferBatchInput!) "
       "{ addAssetTreeToTransferBatch(input: $input) { assetWithPaths { asset { id "
       "name assetType status } path refId } } }"},
      {"GetProject",
       "query GetProject($projectId: ID!) { account(by: { projectId: $projectId }) { project(id: "
       "$projectId) { id workspaceId private name } } }"},
  };
  // The map is built on the first call and lives until the program ends, so callers may keep the
  // reference.
  return docs;
}

// One service is started for the whole suite and kept in sim_, so what one test changes there is
// seen by the tests that run after it. Tests should not count on an untouched fixture unless they
// only read. A test normally goes through Call, then hands the reply to Data or Error depending on
// the outcome it expects.
class GraphQLSuite : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The start result is not checked here but in SetUp.
  static void SetUpTestSuite() {
    HarnessOptions options;
    options.fixture = GraphQLFixture();
    sim_ = std::make_unique<SimHarness>(options);
  }
  // Stops the service when the suite ends rather than during static destruction at program exit.
  static void TearDownTestSuite() { sim_.reset(); }
  // Repeated for each test: a fatal failure in SetUp makes GoogleTest skip the test body, so after
  // a failed start each test reports the start error instead of failing on its requests.
  void SetUp() override { ASSERT_EQ(sim_->StartError(), ""); }

  // An operation missing from Documents makes at() throw, so a misspelt name fails the test before
  // anything is sent.
  static nlohmann::json Envelope(const std::string& op, const nlohmann::json& variables) {
    return {{"operationName", op}, {"variables", variables}, {"query", Documents().at(op)}};
  }
  // Posts an envelope with the client's headers; user empty: no token.
  static Reply Post(const std::string& body, const std::string& user = "user-4", Headers headers = {}) {
    // The list was taken by value, so these additions never reach the caller's copy. The caller's
    // own headers stay in front.
    headers.emplace_back("apollographql-client-name", "korvid-quenta");
    headers.emplace_back("apollographql-client-version", "quenta/test");
    // With an empty user the caller's headers are the only credentials, which is how a request can
    // rely on ShareAuth alone.
    if (!user.empty()) headers.emplace_back("Authorization", sim_->BearerFor(user));
    return sim_->Send("POST", "/graphql", body, headers);
  }
  static Reply Call(const std::string& op, const nlohmann::json& variables, const std::string& user = "user-4",
                    Headers headers = {}) {
    return Post(Envelope(op, variables).dump(), user, std::move(headers));
  }
  // Meant for the headers argument of Call or Post. Leave the password out for shares that have
  // none.
  static Headers ShareAuth(const std::string& id, const std::string& password = "") {
    return {{"x-korvid-share-authentication", apicommon::EncodeShareAuthentication(id, password)}};
  }
  // The "data" of a successful call (failing the test otherwise).
  static nlohmann::json Data(const Reply& r) {
    // The checks are non-fatal, so the function still returns: null when the answer has no "data".
    const nlohmann::json body = r.Json();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(body.contains("errors")) << r.body;
    return body.value("data", nlohmann::json());
  }
  // The one error of a failed call: its message and code.
  static std::pair<std::string, std::string> Error(const Reply& r) {
    const nlohmann::json body = r.Json();
    // A failed call must carry "data" explicitly as null; leaving the key out counts as a failure
    // too. The contains test comes first because a const json must not be indexed with an absent
    // key.
    EXPECT_TRUE(body.contains("data") && body["data"].is_null()) << r.body;
    // Gives a placeholder instead of indexing an empty list, so the caller's comparison fails with
    // readable text.
    if (!body.contains("errors") || body["errors"].empty()) return {"<none>", ""};
    const nlohmann::json& e = body["errors"][0];
    // The "extensions" object is optional; without it, or without a code in it, the code is empty.
    // The HTTP status is not looked at here, so a test that cares must check it.
    return {e.value("message", ""), e.contains("extensions") ? e["extensions"].value("code", "") : ""};
  }

  static inline std::unique_ptr<SimHarness> sim_;
};

}  // namespace sim::test
