// Each GraphQL operation over real exchanges: the shapes the client reads,
// cursor paging of folder descendants, shares and upload statuses, share
// credentials, the version-4 scope, and the transfer-batch mutations that
// create assets for upload.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "graphql/graphql_suite.h"

namespace sim::test {
namespace {

using nlohmann::json;

// Calls each operation against the simulator and checks the reply, often against the simulator's
// own store, which service() exposes in the same process. asset() fetches one asset as the default
// user, and walk() follows cursors until the last page and records what each request sent and
// received. The mutation tests build on returned ids: a batch comes first, then a folder in it,
// then a file in that folder. Expected sizes, names and parents come from fixture data that the
// suite supplies, so changing that data means changing these numbers.
class GraphQLOperations : public GraphQLSuite {
 protected:
  static json asset(const std::string& id) { return Data(Call("GetAsset", {{"assetId", id}}))["account"]["asset"]; }

  // Every page of a cursor-paged list: the nodes of each page and the
  // "after" each request carried. path leads from "data" to the list.
  struct Pages {
    // The three vectors run in parallel: ids[i] and infos[i] come from the request that carried
    // afters[i]. If a reply has no list, afters ends up one entry longer.
    std::vector<std::vector<std::string>> ids;
    std::vector<json> infos;
    std::vector<std::string> afters;
  };
  // variables is taken by value because each round rewrites its "page" entry.
  static Pages walk(const std::string& op, json variables, const std::vector<std::string>& path, int first,
                    const std::string& user = "user-4", const Headers& headers = {}) {
    Pages out;
    std::string after;
    // The limit stops a cursor that never reaches an end. Running into it is not reported here, so
    // callers check the number of pages themselves.
    for (int guard = 0; guard < 20; ++guard) {
      // Assigning "page" anew drops the previous cursor, and the first request carries no "after"
      // at all.
      variables["page"] = {{"first", first}};
      if (!after.empty()) variables["page"]["after"] = after;
      out.afters.push_back(after);
      json list = Data(Call(op, variables, user, headers));
      // value() throws on anything but an object, so the type is checked at each step. A missing
      // key or a null on the way turns into null and is reported below.
      for (const std::string& key : path) list = list.is_object() ? list.value(key, json()) : json();
      if (!list.is_object()) {
        // ASSERT macros work only in functions that return void, so the failure is recorded and
        // the loop is left by hand.
        ADD_FAILURE() << "no list at the end of the path";
        break;
      }
      out.ids.emplace_back();
      for (const json& node : list["nodes"]) out.ids.back().push_back(node["id"]);
      out.infos.push_back(list["pageInfo"]);
      // endCursor is read only when another page follows, so it need not be a string on the last
      // page.
      if (!list["pageInfo"]["hasNextPage"].get<bool>()) break;
      after = list["pageInfo"]["endCursor"];
    }
    return out;
  }
};

TEST_F(GraphQLOperations, AssetsAreTypedWithTheMediaOfTheirKind) {
  // The media flag and the lists are separate facts: "odd" has a media object with none of the
  // lists, while "live", folders and stacks have no media at all. "pending" already shows its list
  // although the upload is unfinished.
  const struct {
    std::string id, typeName, assetType, status;
    std::vector<std::string> mediaLists;  // transcode lists present in "media"
    bool media;
  } cases[] = {
      {"clip", "VideoAsset", "FILE", "TRANSCODED", {"videoTranscodes"}, true},
      {"img", "ImageAsset", "FILE", "TRANSCODED", {"imageTranscodes"}, true},
      {"doc", "DocumentAsset", "FILE", "TRANSCODED", {"pdfDownload"}, true},
      {"aud", "AudioAsset", "FILE", "TRANSCODED", {"audioTranscodes"}, true},
      {"mod", "ModelAsset", "FILE", "TRANSCODED", {"videoTranscodes", "modelTranscodes"}, true},
      {"odd", "UnsupportedAsset", "FILE", "UPLOADED", {}, true},
      {"live", "InteractiveLiveAsset", "FILE", "UPLOADED", {}, false},
      {"pending", "VideoAsset", "FILE", "UPLOADING", {"videoTranscodes"}, true},
      {"nested", "FolderAsset", "FOLDER", "UPLOADED", {}, false},
      {"stack", "VersionStackAsset", "VERSION_STACK", "UPLOADED", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json a = asset(c.id);
    EXPECT_EQ(a["id"], c.id);
    EXPECT_EQ(a["__typename"], c.typeName);
    EXPECT_EQ(a["assetType"], c.assetType);
    EXPECT_EQ(a["status"], c.status);
    EXPECT_EQ(a["project"]["id"], "proj-4");
    EXPECT_EQ(a["project"]["workspace"]["accountId"], "acc-4");
    // This is fatal because the loop below indexes "media" on a const json, which is not allowed
    // when the key is absent.
    ASSERT_EQ(a.contains("media"), c.media);
    if (!c.media) continue;
    // All five lists are checked in both directions. For "mod" the video and model lists must be
    // present and the other three absent, so a list of the wrong kind fails as well.
    for (const char* list :
         {"videoTranscodes", "audioTranscodes", "imageTranscodes", "modelTranscodes", "pdfDownload"}) {
      const bool wanted = std::find(c.mediaLists.begin(), c.mediaLists.end(), list) != c.mediaLists.end();
      EXPECT_EQ(a["media"].contains(list), wanted) << list;
    }
  }
}

TEST_F(GraphQLOperations, VideoMediaCarriesChecksumOriginalAndTranscodes) {
  const json a = asset("clip");
  EXPECT_EQ(a["name"], "clip.mov");
  EXPECT_EQ(a["filetype"], "video/quicktime");
  EXPECT_EQ(a["parent"]["id"], "root-4");
  EXPECT_EQ(a["isWatermarked"], false);
  EXPECT_EQ(a["forensicallyWatermarked"], false);
  EXPECT_EQ(a["uploadUrls"], json::array());
  const json& m = a["media"];
  // The hash is compared with the store's value, so the test does not depend on how the content is
  // generated.
  EXPECT_EQ(m["checksums"]["xxHash"], sim_->service().store.FindAsset("clip")->xxHash);
  EXPECT_EQ(m["filesize"], 2000);
  // regex_match has to cover the whole string: a UTC time ending in Z, with an optional fraction
  // of one to nine digits.
  EXPECT_TRUE(std::regex_match(m["uploadCompletedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
  EXPECT_EQ(m["original"]["filesizeInBytes"], 2000);
  // Fetching the address proves that it works and that the stated size is the number of bytes
  // really served.
  EXPECT_EQ(sim_->Send("GET", m["original"]["downloadUrl"]).body.size(), 2000u);
  // Collecting sizes by key makes the comparison independent of the order in which transcodes are
  // listed.
  std::map<std::string, std::int64_t> sizes;
  for (const json& t : m["videoTranscodes"]) {
    sizes[t["key"]] = t["filesizeInBytes"];
    EXPECT_EQ(sim_->Send("GET", t["downloadUrl"]).body.size(), t["filesizeInBytes"].get<std::size_t>());
  }
  EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"h264_360", 100}, {"h264_720", 200}}));

  // A document has a single pdfDownload object with its address under "url", not a list of entries
  // with "downloadUrl".
  const json doc = asset("doc")["media"];
  EXPECT_EQ(doc["pdfDownload"]["filesizeInBytes"], 30);
  EXPECT_EQ(sim_->Send("GET", doc["pdfDownload"]["url"]).body.size(), 30u);
  const json model = asset("mod")["media"];
  EXPECT_EQ(model["modelTranscodes"][0]["key"], "usdz_conversion");
  EXPECT_EQ(model["videoTranscodes"][0]["key"], "h264_360");

  // Until the upload completes these fields are present with a null value instead of being left
  // out, and the asset offers its upload address. The finished clip above shows the reverse, with
  // an empty uploadUrls.
  const json pending = asset("pending");
  EXPECT_TRUE(pending["media"]["checksums"]["xxHash"].is_null());
  EXPECT_TRUE(pending["media"]["uploadCompletedAt"].is_null());
  EXPECT_TRUE(pending["media"]["original"].is_null());
  EXPECT_EQ(pending["uploadUrls"].size(), 1u);
}

TEST_F(GraphQLOperations, StacksListTheirVersionsNewestFirst) {
  const json stack = asset("stack");
  ASSERT_EQ(stack["versions"].size(), 2u);
  EXPECT_EQ(stack["versions"][0]["id"], "v2");
  EXPECT_EQ(stack["versions"][0]["versionNumber"], 2);
  EXPECT_EQ(stack["versions"][0]["__typename"], "VideoAsset");
  // A version's parent is the stack, not the folder that the stack lies in.
  EXPECT_EQ(stack["versions"][0]["parent"]["id"], "stack");
  EXPECT_FALSE(stack["versions"][0]["media"]["checksums"]["xxHash"].is_null());
  EXPECT_EQ(stack["versions"][1]["id"], "v1");
}

TEST_F(GraphQLOperations, OnlyTheCallersVersionFourAccountIsReached) {
  // Assets that belong to others, assets on a version-2 account and ids that do not exist all give
  // the same kind of answer, so a caller cannot learn from it whether an id exists. The user-2
  // rows show that even the owner is refused here when the account is version 2.
  const struct {
    std::string user, op;
    json variables;
  } cases[] = {
      {"user-4", "GetAsset", {{"assetId", "foreign"}}},  // a stranger's asset
      {"user-4", "GetAsset", {{"assetId", "legacy"}}},   // a version-2 account's asset
      {"user-2", "GetAsset", {{"assetId", "legacy"}}},   // version-2 accounts are not on this API
      {"user-4", "GetAsset", {{"assetId", "missing"}}},
      {"user-4", "GetProject", {{"projectId", "proj-y"}}},
      {"user-2", "GetProject", {{"projectId", "proj-2"}}},
      {"user-4", "GetFolderAsset", {{"assetId", "root-y"}, {"page", {{"first", 50}}}}},
  };
  for (const auto& c : cases) {
    Reply r = Call(c.op, c.variables, c.user);
    auto [message, code] = Error(r);
    EXPECT_TRUE(message.starts_with("not found: ")) << c.user << " " << c.op << ": " << r.body;
    EXPECT_EQ(code, "NOT_FOUND");
  }
}

TEST_F(GraphQLOperations, FolderDescendantsArePagedByCursor) {
  // The folder holds 120 assets, so pages of 50 come out as 50, 50 and 20.
  Pages p = walk("GetFolderAsset", {{"assetId", "hundred"}}, {"account", "asset", "descendants"}, 50);
  ASSERT_EQ(p.ids.size(), 3u);
  EXPECT_EQ(p.ids[0].size(), 50u);
  EXPECT_EQ(p.ids[1].size(), 50u);
  EXPECT_EQ(p.ids[2].size(), 20u);
  EXPECT_EQ(p.afters[0], "");
  EXPECT_EQ(p.afters[1], p.infos[0]["endCursor"]);
  EXPECT_EQ(p.afters[2], p.infos[1]["endCursor"]);
  // Offsets count from zero and the end is exclusive: the second page covers items 50 to 99.
  EXPECT_EQ(p.infos[1]["startOffset"], 50);
  EXPECT_EQ(p.infos[1]["endOffset"], 100);
  EXPECT_EQ(p.infos[1]["mode"], "OFFSET");
  // Page sizes alone would not reveal an item that was served twice while another was skipped. 120
  // distinct ids rule that out.
  std::set<std::string> all;
  for (const auto& page : p.ids) all.insert(page.begin(), page.end());
  EXPECT_EQ(all.size(), 120u);
  EXPECT_EQ(p.ids[0][0], "h-0");  // by name
}

TEST_F(GraphQLOperations, FolderDescendantsIncludeGrandchildren) {
  // Descendants come as one flat list, so the tree can be rebuilt only from each node's parent:
  // "grand" points to "sub", which points to "nested".
  const json folder =
      Data(Call("GetFolderAsset", {{"assetId", "nested"}, {"page", {{"first", 50}}}}))["account"]["asset"];
  EXPECT_EQ(folder["__typename"], "FolderAsset");
  std::map<std::string, std::string> parentOf;
  for (const json& node : folder["descendants"]["nodes"]) parentOf[node["id"]] = node["parent"]["id"];
  EXPECT_EQ(parentOf, (std::map<std::string, std::string>{{"child", "nested"}, {"sub", "nested"}, {"grand", "sub"}}));
  // Assets that are not folders have no descendants to list.
  const json file = Data(Call("GetFolderAsset", {{"assetId", "clip"}, {"page", {{"first", 50}}}}))["account"]["asset"];
  EXPECT_EQ(file["id"], "clip");
  EXPECT_FALSE(file.contains("descendants"));
}

TEST_F(GraphQLOperations, SharesAreReachedWithTheirCredentials) {
  // The password "pw:1" contains a colon, so the credentials must be split after the share id and
  // not at a later colon. The wrong password "pw" is what a split that drops the rest would leave.
  // A valid token of a stranger gets "not found", while sending nothing gets "unauthenticated".
  const struct {
    std::string name, user;
    Headers headers;
    std::string error;  // empty: answered
  } cases[] = {
      {"share credentials alone", "", ShareAuth("share-pw", "pw:1"), ""},
      {"share credentials beside a token", "user-y", ShareAuth("share-pw", "pw:1"), ""},
      {"the owner's token", "user-4", {}, ""},
      {"a wrong password", "", ShareAuth("share-pw", "pw"), "forbidden: wrong password for this review link"},
      {"no password", "", ShareAuth("share-pw"), "forbidden: this review link requires a password"},
      {"another share's credentials", "", ShareAuth("share-open"), "not found: share share-pw"},
      {"a stranger's token", "user-y", {}, "not found: share share-pw"},
      {"nothing", "", {}, "unauthenticated: an access token (\"Authorization: Bearer <token>\") is required"},
      {"an unknown share", "", ShareAuth("share-none", "x"), "not found: share share-none"},
      {"credentials that are not Base64",
       "",
       {{"x-korvid-share-authentication", "%%%"}},
       "bad request: x-korvid-share-authentication is not Base64 of \"id:password\""},
  };
  for (const auto& c : cases) {
    // The same asset is requested in every case, so the outcome depends on the user and headers
    // alone.
    Reply r = Call("GetShareAsset", {{"shareId", "share-pw"}, {"assetId", "img"}}, c.user, c.headers);
    if (c.error.empty()) {
      EXPECT_EQ(Data(r)["share"]["asset"]["id"], "img") << c.name;
    } else {
      EXPECT_EQ(Error(r).first, c.error) << c.name;
    }
  }
  // Legacy accounts' links are not on this API.
  EXPECT_EQ(
      Error(Call("Share", {{"shareId", "share-legacy"}, {"page", {{"first", 200}}}}, "", ShareAuth("share-legacy")))
          .first,
      "not found: share share-legacy");
}

TEST_F(GraphQLOperations, ShareScopeCoversItemsAndTheirContents) {
  const Headers open = ShareAuth("share-open");
  // Access runs downwards from the shared items: "grand" is reached two levels below "nested", and
  // "v1" as a version inside a stack. It does not run upwards, so "root-4" is refused although it
  // is the parent of "clip".
  const std::pair<std::string, bool> cases[] = {
      {"clip", true}, {"grand", true}, {"v1", true}, {"nested", true}, {"img", false}, {"root-4", false},
  };
  for (const auto& [id, reached] : cases) {
    Reply r = Call("GetShareAsset", {{"shareId", "share-open"}, {"assetId", id}}, "", open);
    if (reached) {
      EXPECT_EQ(Data(r)["share"]["asset"]["id"], id);
    } else {
      // A refused asset is named as not found, so the link does not reveal that the id exists
      // outside its scope.
      EXPECT_EQ(Error(r).first, "not found: asset " + id);
    }
  }
  const json folder =
      Data(Call("GetShareFolderAsset", {{"shareId", "share-open"}, {"assetId", "nested"}, {"page", {{"first", 50}}}},
                "", open))["share"]["asset"];
  // The three are "child", "sub" and "grand", the same contents that the owner sees.
  EXPECT_EQ(folder["descendants"]["nodes"].size(), 3u);
}

TEST_F(GraphQLOperations, ShareItemsArePagedByCursor) {
  // The user is empty, so the share credentials have to carry over to every page request and not
  // just the first.
  Pages p = walk("Share", {{"shareId", "share-many"}}, {"share", "assets"}, 50, "", ShareAuth("share-many"));
  ASSERT_EQ(p.ids.size(), 3u);
  EXPECT_EQ(p.ids[0].size(), 50u);
  EXPECT_EQ(p.ids[2].size(), 20u);
  EXPECT_EQ(p.ids[1][0], "h-50");  // the share's own order
  EXPECT_EQ(p.afters[2], p.infos[1]["endCursor"]);

  const json share = Data(
      Call("Share", {{"shareId", "share-open"}, {"page", {{"first", 200}}}}, "", ShareAuth("share-open")))["share"];
  EXPECT_EQ(share["id"], "share-open");
  EXPECT_EQ(share["downloadingEnabled"], true);
  // Only the end of the address is checked, which leaves its host and port open.
  EXPECT_TRUE(share["url"].get<std::string>().ends_with("/shares/share-open"));
  EXPECT_FALSE(share["name"].get<std::string>().empty());
  EXPECT_EQ(share["assets"]["nodes"][0]["id"], "nested");
  EXPECT_EQ(share["assets"]["pageInfo"]["hasNextPage"], false);
}

TEST_F(GraphQLOperations, UploadStatusListsTheCallersAssetsInPages) {
  // Five ids lead to two results: the repeated "clip" counts once, and "foreign" and "missing" are
  // left out without an error. A page size of 1 then gives exactly two pages, in the order asked
  // for.
  const json ids = {"clip", "pending", "foreign", "missing", "clip"};
  Pages p = walk("GetUploadStatus", {{"accountAssetId", "clip"}, {"assetIds", ids}}, {"account", "assets"}, 1);
  ASSERT_EQ(p.ids.size(), 2u);
  EXPECT_EQ(p.ids[0], std::vector<std::string>{"clip"});
  EXPECT_EQ(p.ids[1], std::vector<std::string>{"pending"});

  const json nodes = Data(
      Call("GetUploadStatus",
           {{"accountAssetId", "clip"}, {"assetIds", ids}, {"page", {{"first", 50}}}}))["account"]["assets"]["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_FALSE(nodes[0]["media"]["uploadCompletedAt"].is_null());
  EXPECT_TRUE(nodes[1]["media"]["uploadCompletedAt"].is_null());
  // Unlike an unreachable entry in assetIds, an unreachable accountAssetId fails the whole call.
  EXPECT_EQ(Error(Call("GetUploadStatus", {{"accountAssetId", "foreign"}, {"assetIds", ids}, {"page", {{"first", 5}}}}))
                .first,
            "not found: asset foreign");
}

TEST_F(GraphQLOperations, ProjectNamesItsWorkspace) {
  const json project = Data(Call("GetProject", {{"projectId", "proj-4"}}))["account"]["project"];
  // The whole object is compared, so a field added to the reply fails here as surely as a missing
  // one.
  EXPECT_EQ(project, json({{"id", "proj-4"}, {"workspaceId", "team-4"}, {"private", true}, {"name", "Four"}}));
}

TEST_F(GraphQLOperations, TransferBatchesCreateTheAssetsOfAnUpload) {
  const json batchInput = {{"accountId", "acc-4"},     {"name", "Upload 1"},  {"topLevelFileCount", 1},
                           {"topLevelFolderCount", 1}, {"totalFileCount", 2}, {"uploadedVia", "DESKTOP"}};
  const std::string batchId =
      Data(Call("CreateTransferBatch", {{"input", batchInput}}))["createTransferBatch"]["transferBatch"]["id"];
  std::optional<store::TransferBatch> batch = sim_->service().store.FindTransferBatch(batchId);
  // This is fatal because the lines below dereference the optional.
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->accountId, "acc-4");
  EXPECT_EQ(batch->name, "Upload 1");
  EXPECT_EQ(batch->totalFileCount, 2);

  Data(Call("UpdateTransferBatch", {{"input", {{"id", batchId}, {"status", "PROCESSING"}}}}));
  // The batch is looked up again because the optional fetched earlier holds a copy, which would
  // still show the old status.
  EXPECT_EQ(sim_->service().store.FindTransferBatch(batchId)->status, "PROCESSING");

  // The folder first, as uploads create folders before their contents.
  const json tree =
      Data(Call("AddAssetTreeToTransferBatch", {{"input",
                                                 {{"entries", {{{"path", {"Shoot"}}, {"type", "FOLDER"}}}},
                                                  {"parentId", "root-4"},
                                                  {"transferBatchId", batchId}}}}))["addAssetTreeToTransferBatch"];
  const json folder = tree["assetWithPaths"][0]["asset"];
  EXPECT_EQ(folder["assetType"], "FOLDER");
  EXPECT_EQ(folder["name"], "Shoot");
  EXPECT_EQ(folder["parent"]["id"], "root-4");
  EXPECT_EQ(tree["assetWithPaths"][0]["path"], json::array({"Shoot"}));

  // The parent is the id returned by the previous call, so this step cannot run before the folder
  // exists. The size is 40 * 1048576 = 41943040 bytes.
  const json fileInput = {{"assets",
                           {{{"filesize", 40 << 20},
                             {"filetype", "video/mp4"},
                             {"id", 0},
                             {"name", "a.mp4"},
                             {"type", "file"},
                             {"parentId", folder["id"]}}}},
                          {"transferBatchId", batchId}};
  const json items = Data(Call("AddAssetsToTransferBatch", {{"input", fileInput}}))["addAssetsToTransferBatch"];
  ASSERT_EQ(items["assetItems"].size(), 1u);
  // The id was sent as the number 0 and comes back as a string. It is the client's own label for
  // the entry, apart from the id of the created asset.
  EXPECT_EQ(items["assetItems"][0]["id"], "0");
  const json file = items["assetItems"][0]["asset"];
  EXPECT_EQ(file["assetType"], "FILE");
  EXPECT_EQ(file["status"], "UPLOADING");
  EXPECT_EQ(file["parent"]["id"], folder["id"]);
  ASSERT_EQ(file["uploadUrls"].size(), 3u);  // 40 MiB in parts of 16 MiB
  // Parts are numbered from zero, so the third address ends its path in /2, and the "?" starts the
  // query. The full parts of 16 MiB are followed by one of 8 MiB.
  EXPECT_NE(file["uploadUrls"][2].get<std::string>().find("/storage/uploads/" + file["id"].get<std::string>() + "/2?"),
            std::string::npos);
  // The batch id is kept with the asset's upload, which links the file to its batch in the store.
  EXPECT_EQ(sim_->service().store.FindAsset(file["id"])->upload->transferBatchId, batchId);
  // The same addresses are read back with the asset.
  EXPECT_EQ(asset(file["id"])["uploadUrls"], file["uploadUrls"]);
}

TEST_F(GraphQLOperations, TreeEntriesReuseFoldersOnTheWay) {
  // The file counts are left out here and the batch is still created, so they are optional in the
  // input.
  const std::string batchId = Data(
      Call("CreateTransferBatch",
           {{"input", {{"accountId", "acc-4"}, {"name", "b"}, {"uploadedVia", "DESKTOP"}}}}))["createTransferBatch"]
                                                                                             ["transferBatch"]["id"];
  // Adds one folder path below root-4 and returns the entry for it. Its asset is the last folder
  // of the path: {"Day 1", "B"} returns "B", not "Day 1".
  auto add = [&](const json& path) {
    return Data(Call("AddAssetTreeToTransferBatch",
                     {{"input",
                       {{"entries", {{{"path", path}, {"type", "FOLDER"}}}},
                        {"parentId", "root-4"},
                        {"transferBatchId", batchId}}}}))["addAssetTreeToTransferBatch"]["assetWithPaths"][0];
  };
  const json b = add({"Day 1", "B"});
  // The first call creates "Day 1" and "B". This one finds "Day 1" already there and creates only
  // "C" inside it.
  const json c = add({"Day 1", "C"});
  EXPECT_EQ(b["asset"]["name"], "B");
  EXPECT_EQ(b["asset"]["parent"]["id"], c["asset"]["parent"]["id"]);  // one "Day 1"
  // Equal parent ids show that both calls used one folder, and this count shows that no second
  // "Day 1" was left beside it. Each comparison adds 0 or 1.
  std::size_t days = 0;
  for (const auto& a : sim_->service().store.Children("root-4")) days += a.name == "Day 1";
  EXPECT_EQ(days, 1u);
}

TEST_F(GraphQLOperations, MutationsRefuseWhatTheyCannotDo) {
  // A real batch is needed so that most cases below fail for their own reason and not for want of
  // a batch.
  const std::string batchId = Data(
      Call("CreateTransferBatch",
           {{"input", {{"accountId", "acc-4"}, {"name", "c"}, {"uploadedVia", "DESKTOP"}}}}))["createTransferBatch"]
                                                                                             ["transferBatch"]["id"];
  // This entry is valid as it stands. Each use of withFile changes one field, so a refusal can be
  // traced to that field.
  const json file = {{"filesize", 10},  {"filetype", "video/mp4"}, {"id", 0},
                     {"name", "x.mp4"}, {"type", "file"},          {"parentId", "root-4"}};
  auto withFile = [&](json change) {
    // The change goes into a copy, because several cases start from the same file.
    json f = file;
    f.update(change);
    return json{{"input", {{"assets", {f}}, {"transferBatchId", batchId}}}};
  };
  // The codes follow one rule: an id that does not exist or belongs to someone else gives
  // NOT_FOUND, and a value that is wrong in itself gives BAD_USER_INPUT. "clip" as parent falls
  // under the second, since the caller can reach it but it is not a folder.
  const struct {
    std::string name, op;
    json variables;
    std::string code;
  } cases[] = {
      {"a batch of another account",
       "CreateTransferBatch",
       {{"input", {{"accountId", "acc-y"}, {"name", "n"}, {"uploadedVia", "DESKTOP"}}}},
       "NOT_FOUND"},
      {"an unknown upload origin",
       "CreateTransferBatch",
       {{"input", {{"accountId", "acc-4"}, {"name", "n"}, {"uploadedVia", "FLOPPY"}}}},
       "BAD_USER_INPUT"},
      {"an unknown batch status",
       "UpdateTransferBatch",
       {{"input", {{"id", batchId}, {"status", "DONE"}}}},
       "BAD_USER_INPUT"},
      {"an unknown batch", "UpdateTransferBatch", {{"input", {{"id", "nope"}, {"status", "UPLOADING"}}}}, "NOT_FOUND"},
      {"a file as parent", "AddAssetsToTransferBatch", withFile({{"parentId", "clip"}}), "BAD_USER_INPUT"},
      {"a stranger's folder", "AddAssetsToTransferBatch", withFile({{"parentId", "root-y"}}), "NOT_FOUND"},
      {"a folder entry", "AddAssetsToTransferBatch", withFile({{"type", "folder"}}), "BAD_USER_INPUT"},
      {"a negative size", "AddAssetsToTransferBatch", withFile({{"filesize", -1}}), "BAD_USER_INPUT"},
      {"an empty name", "AddAssetsToTransferBatch", withFile({{"name", ""}}), "BAD_USER_INPUT"},
      {"no batch",
       "AddAssetsToTransferBatch",
       {{"input", {{"assets", {file}}, {"transferBatchId", "nope"}}}},
       "NOT_FOUND"},
      {"no assets",
       "AddAssetsToTransferBatch",
       {{"input", {{"assets", json::array()}, {"transferBatchId", batchId}}}},
       "BAD_USER_INPUT"},
      {"a file tree entry",
       "AddAssetTreeToTransferBatch",
       {{"input",
         {{"entries", {{{"path", {"x"}}, {"type", "FILE"}}}}, {"parentId", "root-4"}, {"transferBatchId", batchId}}}},
       "BAD_USER_INPUT"},
      {"an empty path",
       "AddAssetTreeToTransferBatch",
       {{"input",
         {{"entries", {{{"path", json::array()}, {"type", "FOLDER"}}}},
          {"parentId", "root-4"},
          {"transferBatchId", batchId}}}},
       "BAD_USER_INPUT"},
  };
  // Counted after the batch is made and before the first refused call. Comparing counts instead of
  // a fixed number keeps the test independent of how much the folder already holds.
  const std::size_t before = sim_->service().store.Children("root-4").size();
  for (const auto& c : cases) {
    Reply r = Call(c.op, c.variables);
    EXPECT_EQ(Error(r).second, c.code) << c.name << ": " << r.body;
  }
  // An error code alone would not show that a refused call had created something first. An
  // unchanged count does so for direct children of root-4, where several of these cases would have
  // put their asset.
  EXPECT_EQ(sim_->service().store.Children("root-4").size(), before);
  // The batch still has its initial status, so neither the refused status "DONE" nor the refused
  // additions moved it on.
  EXPECT_EQ(sim_->service().store.FindTransferBatch(batchId)->status, "CREATED");
}

}  // namespace
}  // namespace sim::test
