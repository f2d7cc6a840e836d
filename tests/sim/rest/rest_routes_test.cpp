// The REST routes over real TLS exchanges: asset records, paged children
// followed through "Link", creating assets for upload, batch deletes,
// upload status pages, projects, accounts, teams, search and folder trees.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "net/link.h"
#include "rest/rest_suite.h"

namespace sim::test {
namespace {

using nlohmann::json;

// Calls the routes mostly as user-2 and compares records, headers and statuses with values worked
// out from the fixture. Paged routes go through walk(), which follows the next address until there
// is none and keeps the pages, links and replies side by side for the checks. Where the API cannot
// show an effect, such as another account's asset surviving a delete, the tests ask the server's
// store directly. Tests that create or delete assets check the outcome within the same test, so
// the order of steps inside them matters.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
// Sixteen lowercase digits, which is a 64-bit hash; regex_match makes the pattern cover the whole
// string.
const std::regex kHex16("[0-9a-f]{16}");

class RestRoutes : public RestSuite {
 protected:
  // Every page of a list, following "next" as the client does; the pages'
  // bodies and the Link of each.
  struct Walk {
    // The three vectors run in parallel: index i is the same page in each, because walk() appends
    // to all of them or to none.
    std::vector<json> pages;
    std::vector<quenta::net::Link> links;
    std::vector<Reply> replies;
  };
  // The body is sent again with each page, which POST lists need. Failures here do not stop the
  // calling test, as ASSERT macros cannot be used in a function that returns a value, so callers
  // check pages.size() before indexing.
  static Walk walk(const std::string& method, const std::string& first, const std::string& body = {}) {
    Walk w;
    std::string target = first;
    for (int guard = 0; guard < 50 && !target.empty(); ++guard) {
      Reply r = As("user-2", method, target, body);
      EXPECT_EQ(r.status, 200) << target << ": " << r.body;
      // Leaves before the error body is stored as a page; the walk then comes back short.
      if (r.status != 200) break;
      w.pages.push_back(r.Json());
      w.links.push_back(quenta::net::NewLink(r.header.Get("Link")).value_or(quenta::net::Link{}));
      w.replies.push_back(r);
      // Next is a full address including the host, while the first target is just a path; Send
      // takes both.
      target = w.links.back().Next;
    }
    return w;
  }
};

// Sent without any headers, unlike the Get and As calls used elsewhere.
TEST_F(RestRoutes, HealthNeedsNoCredentials) {
  Reply r = sim_->Send("GET", "/v2/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), json({{"ok", true}}));
}

TEST_F(RestRoutes, FileRecordCarriesPresignedAddressesAndStatuses) {
  // Asking for a cover on a plain file is accepted and adds nothing, as the key list below
  // confirms.
  Reply r = Get("/v2/assets/clip?include=cover_asset");
  ASSERT_EQ(r.status, 200) << r.body;
  const json a = r.Json();
  EXPECT_EQ(a["id"], "clip");
  EXPECT_EQ(a["name"], "clip.mov");
  EXPECT_EQ(a["type"], "file");
  EXPECT_EQ(a["parent_id"], "root-2");
  EXPECT_EQ(a["project_id"], "proj-2");
  EXPECT_EQ(a["filetype"], "video/quicktime");
  EXPECT_EQ(a["filesize"], 2000);
  EXPECT_EQ(a["frames"], 48);
  EXPECT_EQ(a["status"], "transcoded");
  EXPECT_EQ(a["includes"], json::array({"video"}));
  const std::string hash = a["checksums"].value("xx_hash", "");
  EXPECT_TRUE(std::regex_match(hash, kHex16)) << hash;
  // The pattern proves the shape; this proves it is the hash the store holds for the asset.
  EXPECT_EQ(hash, sim_->service().store.FindAsset("clip")->xxHash);
  // The pattern takes whole seconds or one to nine fraction digits, and UTC written as Z, not as
  // an offset.
  EXPECT_TRUE(std::regex_match(a["upload_completed_at"].get<std::string>(), kRfc3339));
  // Video proxies are downloads; other renditions only report their size.
  EXPECT_EQ(a["downloads"].size(), 2u);
  // Compared as a whole, so any extra member, such as an address next to a size, would fail.
  EXPECT_EQ(
      a["transcode_statuses"],
      json({{"h264_360", {{"filesize", 100}}}, {"h264_720", {{"filesize", 200}}}, {"image_small", {{"filesize", 7}}}}));
  // These must be absent, not null: contains() is true for a member whose value is null.
  for (const char* key : {"private", "upload_urls", "cover_asset", "image_full", "is_session_watermarked"}) {
    EXPECT_FALSE(a.contains(key)) << key;
  }
  // The addresses are live: the original and a proxy download in full.
  const std::string original = a["original"];
  EXPECT_TRUE(original.starts_with(sim_->service().settings.storageBase + "/storage/objects/")) << original;
  EXPECT_NE(original.find("X-Amz-Signature="), std::string::npos);
  // No Authorization header is sent; the signature in the address's query is enough. The 2000
  // bytes match the filesize reported above.
  Reply bytes = sim_->Send("GET", original);
  EXPECT_EQ(bytes.status, 200) << bytes.body;
  EXPECT_EQ(bytes.body.size(), 2000u);
  EXPECT_EQ(sim_->Send("GET", a["downloads"]["h264_720"]).body.size(), 200u);
}

// Each record shows the members its kind and state allow: an image, a document, a watermarked file
// without an original, an unfinished upload and a folder.
TEST_F(RestRoutes, RecordsFollowTheirKind) {
  const json still = Get("/v2/assets/still").Json();
  EXPECT_EQ(still["includes"], json::array({"image"}));
  EXPECT_TRUE(still.contains("image_full"));
  EXPECT_FALSE(still.contains("downloads"));

  const json doc = Get("/v2/assets/doc").Json();
  EXPECT_EQ(doc["includes"], json::array({"document"}));
  // A document's pdf_proxy is offered under image_full; the 30 bytes are the size the fixture
  // gives that rendition.
  EXPECT_EQ(sim_->Send("GET", doc["image_full"]).body.size(), 30u);  // the PDF rendition

  const json marked = Get("/v2/assets/marked").Json();
  EXPECT_EQ(marked["is_session_watermarked"], true);
  EXPECT_FALSE(marked.contains("original"));
  EXPECT_EQ(marked["checksums"].size(), 1u);  // the hash is known without an original to offer

  const json pending = Get("/v2/assets/pending").Json();
  EXPECT_EQ(pending["status"], "uploading");
  // An unfinished upload has no hash yet, but the member is still there as an empty object.
  EXPECT_EQ(pending["checksums"], json::object());
  EXPECT_FALSE(pending.contains("upload_completed_at"));
  ASSERT_TRUE(pending.contains("upload_urls"));
  // The path names the asset and then the part, counted from 0.
  EXPECT_NE(pending["upload_urls"][0].get<std::string>().find("/storage/uploads/pending/0?"), std::string::npos);

  const json folder = Get("/v2/assets/nested").Json();
  EXPECT_EQ(folder["type"], "folder");
  EXPECT_EQ(folder["checksums"], json::object());
  for (const char* key : {"includes", "filesize", "original", "upload_urls"}) EXPECT_FALSE(folder.contains(key)) << key;
}

TEST_F(RestRoutes, VersionStackCarriesItsCoverOnlyWhenAsked) {
  const json withCover = Get("/v2/assets/stack?include=cover_asset").Json();
  EXPECT_EQ(withCover["type"], "version_stack");
  ASSERT_TRUE(withCover.contains("cover_asset"));
  EXPECT_EQ(withCover["cover_asset"]["id"], "v2");  // the newest version
  EXPECT_EQ(withCover["cover_asset"]["version_number"], 2);
  EXPECT_TRUE(withCover["cover_asset"].contains("original"));
  // Without the include parameter the stack comes back without its cover, so a client must ask for
  // it.
  EXPECT_FALSE(Get("/v2/assets/stack").Json().contains("cover_asset"));
  // Its children are its versions, listed like any children (by name).
  const json versions = Get("/v2/assets/stack/children").Json();
  ASSERT_EQ(versions.size(), 2u);
  // By name cut_v1.mov sorts before cut_v2.mov, so the oldest version leads here although v2 is
  // the cover.
  EXPECT_EQ(versions[0]["id"], "v1");
}

TEST_F(RestRoutes, ChildrenPagesFollowTheirLinks) {
  const std::string first = "/v2/assets/big/children?" + kChildrenQuery;
  Walk w = walk("GET", first);
  ASSERT_EQ(w.pages.size(), 2u);
  EXPECT_EQ(w.pages[0].size(), 150u);
  EXPECT_EQ(w.pages[1].size(), 10u);
  std::vector<std::string> names;
  for (const json& page : w.pages) {
    for (const json& a : page) names.push_back(a["name"]);
  }
  ASSERT_EQ(names.size(), 160u);
  // Joins both pages and checks each position, so an item repeated or skipped at the page boundary
  // would show up.
  for (int i = 0; i < 160; ++i) EXPECT_EQ(names[i], fileName(i));

  const Reply& one = w.replies[0];
  EXPECT_EQ(one.header.Get("total"), "160");
  EXPECT_EQ(one.header.Get("per-page"), "150");
  EXPECT_EQ(one.header.Get("page"), "1");
  EXPECT_EQ(one.header.Get("total-pages"), "2");
  // Links keep the caller's query as it was and append the page number.
  const std::string base = sim_->ApiBase() + "/v2/assets/big/children?" + kChildrenQuery;
  EXPECT_EQ(w.links[0].First, base + "&page=1");
  EXPECT_EQ(w.links[0].Last, base + "&page=2");
  EXPECT_EQ(w.links[0].Next, base + "&page=2");
  // On the first page there is no previous address, and on the last no next one; walk() relies on
  // the latter to stop.
  EXPECT_EQ(w.links[0].Prev, "");
  EXPECT_EQ(w.links[1].Prev, base + "&page=1");
  EXPECT_EQ(w.links[1].Next, "");
  EXPECT_EQ(w.replies[1].header.Get("page"), "2");
}

// Page counts follow from the 160 files: at 50 per page there are four pages, the last holding 10.
// A leading minus sorts downwards, which puts f159.mov first.
TEST_F(RestRoutes, ChildrenHonourPageSizeAndSort) {
  struct Case {
    std::string query;
    std::size_t pages, firstPage;
    std::string perPage, firstName;
  };
  const Case cases[] = {
      {"sort=-name", 2, 150, "150", "f159.mov"},  // 150 unless asked otherwise
      {"page_size=50", 4, 50, "50", "f000.mov"},
      {"page_size=5000", 1, 160, "1000", "f000.mov"},  // clamped
      {"page_size=100&sort=-name", 2, 100, "100", "f159.mov"},
      {"sort=filesize,id&page_size=160", 1, 160, "160", "f000.mov"},
  };
  for (const Case& c : cases) {
    // Adds the query to any failure reported inside this round, including those raised within
    // walk().
    SCOPED_TRACE(c.query);
    Walk w = walk("GET", "/v2/assets/big/children?" + c.query);
    ASSERT_EQ(w.pages.size(), c.pages);
    EXPECT_EQ(w.pages[0].size(), c.firstPage);
    EXPECT_EQ(w.replies[0].header.Get("per-page"), c.perPage);
    EXPECT_EQ(w.pages[0][0]["name"], c.firstName);
  }
  Reply smallest = Get("/v2/assets/big/children?page_size=0");  // clamped to 1
  EXPECT_EQ(smallest.Json().size(), 1u);
  EXPECT_EQ(smallest.header.Get("per-page"), "1");
  // One file per page turns 160 files into 160 pages.
  EXPECT_EQ(smallest.header.Get("total-pages"), "160");
  // A page past the end is empty and still names its neighbours.
  Reply beyond = Get("/v2/assets/big/children?page_size=100&page=7");
  EXPECT_EQ(beyond.Json(), json::array());
  auto link = quenta::net::NewLink(beyond.header.Get("Link"));
  ASSERT_TRUE(link);
  // At 100 per page there are two pages, so from page 7 the previous address is the last real
  // page, 2, and not 6.
  EXPECT_TRUE(link->Prev.ends_with("page=2"));
  EXPECT_EQ(link->Next, "");
}

// A page of 0 is refused, although a page_size of 0 is raised to 1. An existing asset of the wrong
// kind gives 422, and an unknown one 404.
TEST_F(RestRoutes, ChildrenRefuseBadQueries) {
  const std::pair<std::string, int> cases[] = {
      {"/v2/assets/big/children?page=0", 400},
      {"/v2/assets/big/children?page=x", 400},
      {"/v2/assets/big/children?page_size=ten", 400},
      {"/v2/assets/big/children?sort=colour", 400},
      {"/v2/assets/big/children?include_deleted=maybe", 400},
      {"/v2/assets/clip/children", 422},  // a file has no children
      {"/v2/assets/nope/children", 404},
  };
  for (const auto& [target, status] : cases) {
    Reply r = Get(target);
    EXPECT_EQ(r.status, status) << target;
    // The error body repeats the HTTP status as a number.
    EXPECT_EQ(r.Json()["errors"][0]["code"], status) << r.body;
  }
}

TEST_F(RestRoutes, ChildrenLeaveOutExcludedMembers) {
  // Fields are named with an "a." prefix in the query, while the record's own members have none.
  const json page = Get("/v2/assets/big/children?excluded_fields=a.filetype,a.id&page_size=1").Json();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_FALSE(page[0].contains("filetype"));
  EXPECT_TRUE(page[0].contains("id"));  // never dropped
}

// Creates a folder first and then three files inside it, so the last check can count exactly what
// this test made.
TEST_F(RestRoutes, CreatesFoldersAndFilesWithOneUploadAddressPerPart) {
  Reply folder = As("user-2", "POST", "/v2/assets/root-2/children", R"({"name":"Incoming","type":"folder"})");
  ASSERT_EQ(folder.status, 201) << folder.body;
  const json f = folder.Json();
  EXPECT_EQ(f["type"], "folder");
  EXPECT_EQ(f["parent_id"], "root-2");
  EXPECT_EQ(f["project_id"], "proj-2");
  EXPECT_FALSE(f.contains("upload_urls"));

  struct Case {
    std::int64_t size;
    std::size_t parts;
  };
  // Parts are rounded up: 40 MiB over 16 MiB parts is 2.5, hence 3 addresses, and exactly 16 MiB
  // needs 1.
  for (const Case c : {Case{40 << 20, 3}, Case{16 << 20, 1}, Case{0, 1}}) {  // 16 MiB parts
    SCOPED_TRACE(c.size);
    json body = {{"name", "take.mov"}, {"type", "file"}, {"filetype", "video/quicktime"}};
    // The zero case leaves filesize out altogether, so it covers a client that does not declare a
    // size and still gets one address.
    if (c.size != 0) body["filesize"] = c.size;
    Reply r = As("user-2", "POST", "/v2/assets/" + f["id"].get<std::string>() + "/children", body.dump());
    ASSERT_EQ(r.status, 201) << r.body;
    const json a = r.Json();
    EXPECT_EQ(a["status"], "uploading");
    EXPECT_EQ(a["includes"], json::array({"video"}));
    EXPECT_FALSE(a.contains("original"));
    ASSERT_EQ(a["upload_urls"].size(), c.parts);
    const std::string id = a["id"];
    for (std::size_t i = 0; i < c.parts; ++i) {
      const std::string url = a["upload_urls"][i];
      // The index in the path matches the position in the list, so a client can send part i to
      // address i.
      EXPECT_TRUE(url.starts_with(sim_->service().settings.storageBase + "/storage/uploads/" + id + "/" +
                                  std::to_string(i) + "?"))
          << url;
      // Signed addresses state their lifetime in seconds, here one hour.
      EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos) << url;
    }
    // The same addresses come back when the asset is read again.
    EXPECT_EQ(Get("/v2/assets/" + id).Json()["upload_urls"].size(), c.parts);
  }
  EXPECT_EQ(Get("/v2/assets/" + f["id"].get<std::string>() + "/children").Json().size(), 3u);
}

// The rows on root-2 vary the body under a good parent; the last three use a good body, so their
// status comes from the parent alone.
TEST_F(RestRoutes, CreateRefusesBadRequests) {
  const struct {
    std::string parent, body;
    int status;
  } cases[] = {
      {"root-2", "", 400},
      {"root-2", "{\"name\":", 400},
      {"root-2", "[]", 400},
      {"root-2", R"({"type":"file"})", 400},
      {"root-2", R"({"name":5,"type":"file"})", 400},
      {"root-2", R"({"name":"a","type":"version_stack"})", 400},
      {"root-2", R"({"name":"a","type":"file","filesize":-1})", 400},
      {"root-2", R"({"name":"a","type":"file","filesize":"big"})", 400},
      {"root-2", R"({"name":"a/b","type":"folder"})", 400},
      {"clip", R"({"name":"a","type":"file"})", 422},
      {"nope", R"({"name":"a","type":"file"})", 404},
      {"xfolder", R"({"name":"a","type":"file"})", 404},  // another account's folder
  };
  for (const auto& c : cases) {
    Reply r = As("user-2", "POST", "/v2/assets/" + c.parent + "/children", c.body);
    EXPECT_EQ(r.status, c.status) << c.parent << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.Json()["errors"][0]["code"], c.status);
  }
  // The refused create must not have added anything to the other account's folder.
  EXPECT_TRUE(sim_->service().store.Children("xfolder").empty());
}

TEST_F(RestRoutes, BatchDeleteTakesGroupsAsTheClientSendsThem) {
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) ids.push_back("drop-" + std::to_string(i));
  ids.push_back("secret");  // another account's: reported, untouched
  // The 101 ids go out in groups starting at 0, 49 and 98. The last group holds drop-98, drop-99
  // and secret.
  for (std::size_t start = 0; start < ids.size(); start += 49) {
    json batch = json::array();
    for (std::size_t i = start; i < std::min(ids.size(), start + 49); ++i) batch.push_back({{"id", ids[i]}});
    Reply r = As("user-2", "DELETE", "/v2/batch/assets", json{{"batch", batch}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const json out = r.Json();
    // Each id sent must be accounted for as either deleted or not found.
    EXPECT_EQ(out["deleted"].size() + out["not_found"].size(), batch.size());
    if (start == 98) {
      EXPECT_EQ(out["not_found"], json::array({"secret"}));
    }
  }
  EXPECT_EQ(Get("/v2/assets/drop/children").Json(), json::array());
  EXPECT_EQ(Get("/v2/assets/drop-7").status, 404);
  // user-2 cannot see this asset over REST, so the store is asked instead.
  EXPECT_TRUE(sim_->service().store.FindAsset("secret").has_value());
}

TEST_F(RestRoutes, BatchDeleteRefusesMalformedBatches) {
  json tooMany = json::array();
  // All 101 ids exist, so the number of entries is the one thing wrong with this batch.
  for (int i = 0; i < 101; ++i) tooMany.push_back({{"id", "big-" + std::to_string(i)}});
  // Each element is spelled as a std::string because a braced list in a range-for must have a
  // single element type.
  for (const std::string& body :
       {json{{"batch", tooMany}}.dump(), std::string(R"({"batch":[]})"), std::string(R"({"batch":[{"id":7}]})"),
        std::string(R"({"ids":["big-1"]})"), std::string("not json")}) {
    Reply r = As("user-2", "DELETE", "/v2/batch/assets", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 60);
  }
  // big-1 was named in the oversized batch, so its survival shows that such a batch is refused
  // whole, not cut down to the limit.
  EXPECT_TRUE(sim_->service().store.FindAsset("big-1").has_value());
}

// Of the 133 ids sent, 130 are listed, which at 60 per page gives pages of 60, 60 and 10.
TEST_F(RestRoutes, UploadStatusPagesRepostTheSameBody) {
  json ids = json::array();
  for (int i = 0; i < 130; ++i) ids.push_back("big-" + std::to_string(i));
  ids.push_back("big-3");    // asked twice, listed once
  ids.push_back("unknown");  // not listed
  ids.push_back("secret");   // another account's: not listed
  const std::string body = json{{"page_size", 60}, {"asset_ids", ids}}.dump();
  Walk w = walk("POST", "/v2/batch/assets/upload_status", body);
  ASSERT_EQ(w.pages.size(), 3u);
  EXPECT_EQ(w.pages[0].size(), 60u);
  EXPECT_EQ(w.pages[2].size(), 10u);
  // The address carries just the page number; page_size and the ids stay in the body, so the
  // client must post the same body again.
  EXPECT_EQ(w.links[0].Next, sim_->ApiBase() + "/v2/batch/assets/upload_status?page=2");
  // The second page starts at the 61st id asked for. Sorted as text, big-60 would not stand there.
  EXPECT_EQ(w.pages[1][0]["id"], "big-60");  // request order
  EXPECT_TRUE(w.pages[0][0].contains("upload_completed_at"));
  EXPECT_TRUE(w.pages[0][0]["checksums"].contains("xx_hash"));

  // In turn: no ids at all, ids that are not a list, and a page size given as text.
  for (const std::string& bad : {std::string(R"({"page_size":500})"), std::string(R"({"asset_ids":"big-1"})"),
                                 std::string(R"({"asset_ids":["big-1"],"page_size":"500"})")}) {
    EXPECT_EQ(As("user-2", "POST", "/v2/batch/assets/upload_status", bad).status, 400) << bad;
  }
}

TEST_F(RestRoutes, ProjectsAccountsAndTeamsOfTheCallersAccount) {
  const json p = Get("/v2/projects/proj-2").Json();
  EXPECT_EQ(p["id"], "proj-2");
  EXPECT_EQ(p["team_id"], "team-2");
  EXPECT_EQ(p["root_asset_id"], "root-2");
  EXPECT_EQ(p["name"], "Project Two");
  // A project that is not archived leaves the member out.
  EXPECT_FALSE(p.contains("archived_at"));

  const json a = Get("/v2/accounts/acc-2").Json();
  EXPECT_EQ(a["display_name"], "Two");
  EXPECT_EQ(a["plan"]["id"], "plan-pro");
  EXPECT_EQ(a["plan"]["lifetime_file_limit"], 5000);
  EXPECT_EQ(a["subscription"]["total_storage_limit"], 1000000000);
  EXPECT_EQ(a["subscription"]["account_id"], "acc-2");
  // The fixture names no owner; user-2 is the one user it places in acc-2.
  EXPECT_EQ(a["owner_id"], "user-2");

  const json t = Get("/v2/teams/team-2").Json();
  EXPECT_EQ(t["account_id"], "acc-2");
  EXPECT_EQ(t["name"], "Team Two");

  // Another account's objects get the same 404 as a team that does not exist.
  for (const char* target : {"/v2/projects/proj-x", "/v2/accounts/acc-x", "/v2/teams/team-x", "/v2/teams/none"}) {
    EXPECT_EQ(Get(target).status, 404) << target;
  }
}

TEST_F(RestRoutes, LibrarySearchFiltersByNameTypeAndProject) {
  auto search = [](const json& options) { return As("user-2", "POST", "/v2/search/library", options.dump()); };
  // Within the big folder, "f01" matches f010.mov to f019.mov and nothing else, which gives the
  // ten hits expected below.
  const json options = {{"q", "f01"},
                        {"account_id", "acc-2"},
                        {"project_id", "proj-2"},
                        {"filter", {{"type", "file"}}},
                        {"shared_projects", true},
                        {"page_size", 10}};
  Reply r = search(options);
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> names;
  for (const json& a : r.Json()) names.insert(a["name"]);
  EXPECT_EQ(names.size(), 10u);
  EXPECT_TRUE(names.contains("f010.mov"));
  EXPECT_TRUE(names.contains("f019.mov"));

  json second = options;
  second["page_size"] = 6;
  second["page"] = 2;
  EXPECT_EQ(search(second).Json().size(), 4u);  // 10 hits: 6, then 4

  // Matching ignores case: "NEST" finds the folder named Nested. This search also shows that the
  // account and project may be left out.
  const json folders = search({{"q", "NEST"}, {"filter", {{"type", "folder"}}}}).Json();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["id"], "nested");
  EXPECT_TRUE(search({{"q", "secret"}}).Json().empty());  // another account's file

  // Naming a foreign account or project is an error, while a search without them just leaves
  // foreign files out.
  EXPECT_EQ(search({{"q", "x"}, {"account_id", "acc-x"}}).status, 404);
  EXPECT_EQ(search({{"q", "x"}, {"project_id", "proj-x"}}).status, 404);
  EXPECT_EQ(search({{"q", "x"}, {"filter", {{"type", 3}}}}).status, 400);
  // A type must be one the server knows, not merely a string.
  EXPECT_EQ(search({{"q", "x"}, {"filter", {{"type", "clip"}}}}).status, 400);
  EXPECT_EQ(search({{"q", 3}}).status, 400);
}

// The answer is an object keyed by folder id, each key holding that folder's direct children.
TEST_F(RestRoutes, TreeGroupsDescendantsByParentFolder) {
  Reply r = Get("/v2/assets/nested/tree?depth=20");
  ASSERT_EQ(r.status, 200) << r.body;
  const json tree = r.Json();
  ASSERT_EQ(tree.size(), 2u);  // folders with something inside
  // Gathered into sets so that the order within a folder does not matter.
  std::set<std::string> top, inner;
  for (const json& a : tree["nested"]) top.insert(a["id"]);
  for (const json& a : tree["inner"]) inner.insert(a["id"]);
  EXPECT_EQ(top, (std::set<std::string>{"inner", "top"}));
  EXPECT_EQ(inner, (std::set<std::string>{"deep"}));
  EXPECT_EQ(tree["inner"][0]["parent_id"], "inner");

  // Depth 1 stops at the direct children: inner is listed under nested, but its own contents get
  // no group.
  const json shallow = Get("/v2/assets/nested/tree?depth=1").Json();
  EXPECT_EQ(shallow.size(), 1u);
  EXPECT_EQ(shallow["nested"].size(), 2u);
  // Leaving depth out is allowed, whereas a depth of 0 is refused below.
  const json empty = Get("/v2/assets/inner/tree").Json();
  EXPECT_EQ(empty["inner"].size(), 1u);

  EXPECT_EQ(Get("/v2/assets/nested/tree?depth=0").status, 400);
  EXPECT_EQ(Get("/v2/assets/clip/tree?depth=2").status, 422);
}

// Bodies that are not what a route expects get a 4xx answer, and the
// server keeps serving.
TEST_F(RestRoutes, MalformedBodiesNeverHurtTheServer) {
  // 100000 unclosed brackets: a parser that recurses for each level could run out of stack on
  // this.
  const std::string deep(100000, '[');
  // Well-formed JSON with a string of 2 MiB, so its size and shape are at issue, not its syntax.
  const std::string huge = "[\"" + std::string(2 << 20, 'x') + "\"]";
  // The last entry has a good name and type for the create route, so there it is the numbers, too
  // large for 64 bits, that must be refused.
  const std::string bodies[] = {
      "",
      "{",
      "null",
      "\"text\"",
      "12",
      deep,
      "{\"batch\":" + deep,
      "\xff\xfe{}",
      huge,
      R"({"page_size":99999999999999999999999,"name":"a","type":"file","filesize":99999999999999999999999})"};
  const std::pair<std::string, std::string> routes[] = {{"POST", "/v2/assets/root-2/children"},
                                                        {"DELETE", "/v2/batch/assets"},
                                                        {"POST", "/v2/batch/assets/upload_status"},
                                                        {"POST", "/v2/search/library"}};
  for (const auto& [method, target] : routes) {
    for (const std::string& body : bodies) {
      Reply r = As("user-2", method, target, body);
      // Any 4xx will do, since the routes may object for different reasons; a 5xx would mean the
      // body got past the checks.
      EXPECT_GE(r.status, 400) << method << " " << target << " " << body.substr(0, 40);
      EXPECT_LT(r.status, 500) << method << " " << target << " " << body.substr(0, 40) << ": " << r.body.substr(0, 200);
    }
  }
  // Runs after all 40 requests, to show the server still answers.
  EXPECT_EQ(Get("/v2/health").status, 200);
}

}  // namespace
}  // namespace sim::test
