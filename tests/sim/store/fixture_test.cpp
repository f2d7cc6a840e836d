// Tests of fixture loading: a representative fixture and what the store
// holds after it, bad fixtures and their messages, and the built-in demo.
#include "store/fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "sim/store/worker_digest.h"

namespace sim::store {
namespace {

using nlohmann::json;
using quenta::test::TempDir;

// Turns Unix seconds into the store's time type, for comparison with times that the loader has
// parsed.
Time at(std::int64_t unixSeconds) { return Time(std::chrono::seconds(unixSeconds)); }

// One of everything the fixture format knows.
const char* kFixture = R"({
  "seed": 11,
  "accounts": [
    {"id": "acct", "version": 2, "display_name": "Northwind",
     "plan": {"id": "plan-team", "enterprise": false, "lifetime_file_limit": 100},
     "subscription": {"total_storage_limit": 5000000},
     "unpaid_at": "2024-05-01T12:00:00Z", "locked_at": 1714564800},
    {"id": "acct4", "version": 4, "storage": 77, "lifetime_file_count": 3}
  ],
  "teams": [{"id": "team", "account": "acct", "name": "Post"},
            {"id": "team4", "account": "acct4"}],
  "projects": [
    {"id": "proj", "team": "team", "name": "Harbor", "private": true, "archived_at": "2024-06-01T00:00:00+02:00",
     "tree": {"id": "root", "children": [
       {"id": "footage", "name": "Footage", "children": [
         {"id": "clip", "name": "A001.mov", "size": 300000, "seed": 5, "frames": 120,
          "transcodes": {"h264_360": 1000, "h264_720": 3000}},
         {"id": "marked", "name": "B001.mov", "size": 2000, "session_watermarked": true, "no_original": true}
       ]},
       {"id": "cut", "type": "version_stack", "versions": [
         {"id": "cut-v1", "name": "Cut_v1.mp4", "size": 10},
         {"id": "cut-v2", "name": "Cut_v2.mp4", "size": 20},
         {"id": "cut-v3", "name": "Cut_v3.mp4", "size": 30, "deleted": true}
       ], "cover": "cut-v1"},
       {"id": "old", "name": "Old", "deleted": true, "children": [{"id": "old-file", "name": "x.mov", "size": 5}]},
       {"id": "partial", "name": "Interview.wav", "size": 12000000, "incomplete": true},
       {"name": "notes.pdf", "size": 64, "kind": "document", "upload_failed_at": "2024-06-02T00:00:00Z",
        "upload_completed_at": null}
     ]}},
    {"id": "proj4", "team": "team4", "name": "Launch"}
  ],
  "users": [{"id": "u1", "email": "u1@example.com", "account": "acct", "refresh_token": "r1"}],
  "review_links": [{"id": "link", "project": "proj", "password": "pw", "items": ["clip", "cut"],
                    "downloading_enabled": false}]
})";

TEST(FixtureTest, LoadsEveryKindOfRecord) {
  TempDir dir;
  ContentStore content(dir.path());
  Store store(content);
  // The store keeps working with the content store it was given, so content is declared first and
  // outlives it. The expected values below all follow from kFixture.
  ASSERT_EQ(LoadFixture(store, json::parse(kFixture)), "");

  const std::optional<Account> acct = store.FindAccount("acct");
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->version, 2);
  EXPECT_EQ(acct->displayName, "Northwind");
  EXPECT_EQ(acct->plan.lifetimeFileLimit, 100);
  EXPECT_EQ(acct->subscription.totalStorageLimit, 5000000);
  // The two times are written differently, as RFC 3339 text and as Unix seconds, but name the same
  // instant.
  EXPECT_EQ(acct->unpaidAt, at(1714564800));
  EXPECT_EQ(acct->lockedAt, at(1714564800));
  EXPECT_FALSE(acct->delinquentAt);
  EXPECT_EQ(acct->ownerId, "u1") << "the first user of an account owns it";
  // Totals follow from the live files unless given.
  EXPECT_EQ(acct->storage, 300000 + 2000 + 10 + 20 + 12000000 + 64);
  // The eight are clip, marked, the three versions of cut, old-file, partial and notes.pdf.
  // Folders and the stack itself are not counted.
  EXPECT_EQ(acct->lifetimeFileCount, 8) << "deleted files count towards the lifetime total";
  // This account has no files at all, so 77 and the count of 3 can only be the totals written in
  // the fixture.
  EXPECT_EQ(store.FindAccount("acct4")->storage, 77);
  EXPECT_EQ(store.FindAccount("acct4")->lifetimeFileCount, 3);
  EXPECT_EQ(store.FindAccount("acct4")->version, 4);

  const std::optional<Project> proj = store.FindProject("proj");
  ASSERT_TRUE(proj);
  EXPECT_EQ(proj->rootAssetId, "root");
  EXPECT_TRUE(proj->isPrivate);
  // The fixture gives just archived_at; the status follows from it.
  EXPECT_EQ(proj->archiveStatus, "archived");
  // Midnight at +02:00 is 22:00 UTC on the day before, so the offset has to be subtracted:
  // 1717200000 - 7200 = 1717192800.
  EXPECT_EQ(proj->archivedAt, at(1717192800));
  // A project names its team and the team its account, so the lookup goes through both.
  EXPECT_EQ(store.AccountOfProject("proj")->id, "acct");
  const std::optional<Project> proj4 = store.FindProject("proj4");
  ASSERT_TRUE(proj4);
  EXPECT_EQ(store.FindAsset(proj4->rootAssetId)->type, "folder") << "a project without a tree still has a root";

  const std::optional<Asset> clip = store.FindAsset("clip");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->parentId, "footage");
  // The fixture states neither filetype nor kind for this file; both are derived from the name's
  // .mov ending.
  EXPECT_EQ(clip->filetype, "video/quicktime");
  EXPECT_EQ(clip->kind, MediaKind::Video);
  // Having transcodes makes the status "transcoded". The file marked below has none and is
  // "uploaded".
  EXPECT_EQ(clip->status, "transcoded");
  EXPECT_EQ(clip->frames, 120);
  // The fixture gives no completion time, yet a file with its content present counts as completed.
  EXPECT_TRUE(clip->uploadCompletedAt);
  ASSERT_NE(clip->original, nullptr);
  EXPECT_EQ(clip->original->size, 300000u);
  EXPECT_EQ(clip->xxHash, ContentXXHash(5, 300000));
  EXPECT_EQ(clip->xxHash, WorkerDigest(clip->original->path));
  ASSERT_EQ(clip->transcodes.size(), 2u);
  // The size is chosen by key, so the check does not depend on the order in which the transcodes
  // are stored.
  for (const Transcode& t : clip->transcodes) {
    EXPECT_EQ(t.blob->size, t.key == "h264_360" ? 1000u : 3000u) << t.key;
    EXPECT_EQ(t.blob->xxHash, WorkerDigest(t.blob->path)) << t.key;
  }
  EXPECT_NE(clip->transcodes[0].blob->xxHash, clip->transcodes[1].blob->xxHash);

  const std::optional<Asset> marked = store.FindAsset("marked");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->original, nullptr);
  EXPECT_TRUE(marked->sessionWatermarked);
  EXPECT_EQ(marked->xxHash.size(), 16u) << "the service knows the digest of an original it does not offer";
  EXPECT_EQ(marked->status, "uploaded");

  const std::optional<Asset> cut = store.FindAsset("cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->type, "version_stack");
  // The fixture lists versions oldest first, while the stack holds them newest first. The deleted
  // cut-v3 is absent.
  EXPECT_EQ(cut->versions, (std::vector<std::string>{"cut-v2", "cut-v1"}));
  EXPECT_EQ(cut->coverAssetId, "cut-v1");
  // The stack has no name in the fixture and takes that of its cover, here cut-v1 and not the
  // newest version.
  EXPECT_EQ(cut->name, "Cut_v1.mp4");
  // Version numbers start at 1 and follow the fixture's order, and a version's parent is its
  // stack.
  EXPECT_EQ(store.FindAsset("cut-v2")->versionNumber, 2);
  EXPECT_EQ(store.FindAsset("cut-v2")->parentId, "cut");
  EXPECT_FALSE(store.FindAsset("cut-v3")) << "a deleted version has left its stack";
  EXPECT_FALSE(store.FindAsset("old-file")) << "the contents of a deleted folder are deleted";

  const std::optional<Asset> partial = store.FindAsset("partial");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, "uploading");
  EXPECT_EQ(partial->original, nullptr);
  // No digest is known while the bytes have not arrived, unlike the file marked above, whose
  // original is merely not offered.
  EXPECT_EQ(partial->xxHash, "");
  EXPECT_FALSE(partial->uploadCompletedAt);
  ASSERT_TRUE(partial->upload);
  // At the part size used here 12000000 bytes are a single part, and it has not been received.
  EXPECT_EQ(partial->upload->received, std::vector<bool>(1, false));
  EXPECT_EQ(partial->kind, MediaKind::Audio);

  const std::vector<Asset> root = store.Children("root");
  // The tree lists five children, but the deleted folder "Old" drops out. That makes notes.pdf,
  // the fifth, the one at index 3.
  ASSERT_EQ(root.size(), 4u);
  const Asset& notes = root[3];
  EXPECT_EQ(notes.name, "notes.pdf");
  EXPECT_EQ(notes.id.size(), 36u) << "ids not given are made";
  EXPECT_EQ(notes.kind, MediaKind::Document);
  // The fixture sets this time to null beside a failure time and it stays unset, whereas clip,
  // which mentions neither, had it filled in.
  EXPECT_FALSE(notes.uploadCompletedAt);
  EXPECT_EQ(notes.uploadFailedAt, at(1717286400));

  EXPECT_EQ(store.UserForRefreshToken("r1")->id, "u1");
  EXPECT_FALSE(store.UserForRefreshToken("r2"));
  const std::optional<ReviewLink> link = store.FindReviewLink("link");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->password, "pw");
  // The items keep the fixture's order and may name a stack as well as a file.
  EXPECT_EQ(link->itemIds, (std::vector<std::string>{"clip", "cut"}));
  EXPECT_FALSE(link->downloadingEnabled);
}

TEST(FixtureTest, ContentIsTheSameOnEveryLoad) {
  // Files without id or seed take their content from their place in the
  // fixture, so a restart serves the same bytes and reuses the blobs.
  const json fixture = json::parse(R"({"seed": 3,
    "accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
    "projects": [{"id": "p", "team": "t", "name": "P", "tree": {"id": "r", "children": [
      {"name": "one.mov", "size": 5000}, {"name": "two.mov", "size": 5000}, {"id": "f3", "name": "three.mov", "size": 5000}]}}]})");
  // Loads the fixture into a new store over the given folder and returns the digests of the root's
  // files in child order, which lets two loads be compared file by file.
  auto digests = [&](const std::string& dataDir) {
    ContentStore content(dataDir);
    Store store(content);
    EXPECT_EQ(LoadFixture(store, fixture), "");
    std::vector<std::string> out;
    for (const Asset& a : store.Children("r")) out.push_back(a.xxHash);
    return out;
  };
  // Separate folders make the second load produce its content afresh; in a shared folder it could
  // pass by reusing the blobs of the first.
  TempDir one, two;
  const std::vector<std::string> first = digests(one.path());
  EXPECT_EQ(digests(two.path()), first);
  ASSERT_EQ(first.size(), 3u);
  // All three files are 5000 bytes long, so different digests mean different content and not just
  // different lengths.
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
}

TEST(FixtureTest, BadFixturesAreRefusedWithTheirPlace) {
  // Completes a fixture with one account "a", team "t" and project "p"
  // around the given tree children.
  auto withTree = [](const std::string& children) {
    return R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
               "projects": [{"id": "p", "team": "t", "name": "P", "tree": {"children": )" +
           children + "}}]}";
  };
  // Messages are compared whole, with indexes counted from 0. Some cases hold two faults and so
  // fix which is reported first: an undefined project comes before a bad item, and an unknown
  // member before a missing size. An archived_at of 0 counts as set.
  const struct {
    std::string fixture;
    std::string error;
  } cases[] = {
      {"[]", "fixture: must be an object"},
      {R"({"seed": -1})", "fixture: seed must be a non-negative integer"},
      {R"({"acounts": []})", "fixture: unknown member \"acounts\""},
      {R"({"accounts": {}})", "fixture: accounts must be an array"},
      {R"({"accounts": [7]})", "accounts[0]: must be an object"},
      {R"({"accounts": [{"version": 3}]})", "accounts[0]: version must be 2 or 4"},
      {R"({"accounts": [{"id": "a"}, {"id": "a"}]})", "accounts[1]: duplicate id \"a\""},
      {R"({"accounts": [{"id": ""}]})", "accounts[0]: id must be a non-empty string"},
      {R"({"accounts": [{"unpaid_at": "yesterday"}]})",
       "accounts[0]: unpaid_at must be an RFC 3339 time (\"2024-05-01T12:00:00Z\") or seconds since 1970"},
      {R"({"accounts": [{"plan": {"enterprise": "yes"}}]})", "accounts[0].plan: enterprise must be true or false"},
      {R"({"accounts": [{"subscription": {"total_storage_limit": 1.5}}]})",
       "accounts[0].subscription: total_storage_limit must be a non-negative integer"},
      {R"({"teams": [{"id": "t", "account": "nobody"}]})", "teams[0]: account \"nobody\" is not defined"},
      {R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
           "projects": [{"id": "p", "team": "t"}]})",
       "projects[0]: name is missing"},
      {R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
           "projects": [{"id": "p", "team": "t", "name": "P"},
                        {"team": "t", "name": "Q", "tree": {"children": [
                          {"name": "a", "size": 1}, {"name": "b", "size": 2}, {"name": "c", "size": 3},
                          {"name": "d", "size": "big"}]}}]})",
       "projects[1].tree.children[3]: size must be a non-negative integer"},
      {withTree(R"({})"), "projects[0].tree: children must be an array"},
      {R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
           "projects": [{"id": "p", "team": "t", "name": "P", "archived": false, "archived_at": 0}]})",
       "projects[0]: archived is false but archived_at is set"},
      {withTree(R"([{"name": "x.mov"}])"), "projects[0].tree.children[0]: size is missing"},
      {withTree(R"([{"name": "x.mov", "size": -5}])"),
       "projects[0].tree.children[0]: size must be a non-negative integer"},
      {withTree(R"([{"size": 5}])"), "projects[0].tree.children[0]: name is missing"},
      {withTree(R"([{"name": "F", "children": [{"name": "ok", "size": 1}, {"name": "y.mov"}]}])"),
       "projects[0].tree.children[0].children[1]: size is missing"},
      {withTree(R"([{"name": "x.mov", "size": 1, "colour": "red"}])"),
       "projects[0].tree.children[0]: unknown member \"colour\""},
      {withTree(R"([{"type": "symlink", "name": "x"}])"),
       "projects[0].tree.children[0]: type must be \"file\", \"folder\" or \"version_stack\""},
      {withTree(R"([{"name": "x.mov", "size": 1, "kind": "hologram"}])"),
       "projects[0].tree.children[0]: kind must be one of video, audio, image, document, model, interactive, "
       "interactive_live, unsupported"},
      {withTree(R"([{"name": "x.mov", "size": 1, "transcodes": {"h264_360": -1}}])"),
       "projects[0].tree.children[0].transcodes: h264_360 must be a non-negative integer"},
      {withTree(R"([{"name": "x.mov", "size": 1, "transcodes": {"H264 360": 1}}])"),
       "projects[0].tree.children[0].transcodes: \"H264 360\" is not a resolution key (lower-case letters, digits, _)"},
      {withTree(R"([{"name": "x.mov", "size": 1, "incomplete": true, "transcodes": {"h264_360": 1}}])"),
       "projects[0].tree.children[0]: an incomplete upload has no transcodes"},
      {withTree(R"([{"type": "version_stack", "versions": []}])"),
       "projects[0].tree.children[0]: versions must hold at least one file"},
      {withTree(R"([{"versions": [{"id": "v1", "name": "a", "size": 1}], "cover": "v9"}])"),
       "projects[0].tree.children[0]: cover \"v9\" is not one of its live versions"},
      {withTree(R"([{"versions": [{"name": "a", "size": 1, "deleted": true}]}])"),
       "projects[0].tree.children[0]: every version is deleted"},
      {withTree(R"([{"versions": [{"name": "a", "children": []}]}])"),
       "projects[0].tree.children[0].versions[0]: unknown member \"children\""},
      {withTree(R"([{"id": "x", "name": "a", "size": 1}, {"id": "x", "name": "F", "children": []}])"),
       "projects[0].tree.children[1]: duplicate id \"x\""},
      {R"({"accounts": [{"id": "a"}], "users": [{"account": "a", "refresh_token": "r"},
                                                {"account": "a", "refresh_token": "r"}]})",
       "users[1]: refresh_token is used twice"},
      {R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
           "projects": [{"id": "p", "team": "t", "name": "P", "tree": {"children": [{"id": "f", "name": "f", "size": 1}]}},
                        {"id": "q", "team": "t", "name": "Q"}],
           "review_links": [{"project": "q", "items": ["f"]}]})",
       "review_links[0].items[0]: no asset \"f\" in project \"q\""},
      {R"({"review_links": [{"project": "p", "items": [1]}]})", "review_links[0]: project \"p\" is not defined"},
  };
  for (const auto& c : cases) {
    // Every case gets its own folder and store, so ids or blobs from one case cannot affect the
    // next.
    TempDir dir;
    ContentStore content(dir.path());
    Store store(content);
    // The last argument turns parse exceptions off, so malformed text gives a discarded value. The
    // assertion below then names the case, instead of an exception that does not say which one it
    // was.
    const json fixture = json::parse(c.fixture, nullptr, false);
    ASSERT_FALSE(fixture.is_discarded()) << c.fixture;
    EXPECT_EQ(LoadFixture(store, fixture), c.error) << c.fixture;
    // In many cases the accounts are valid and the fault comes later, in the tree or the links. An
    // empty store then shows that loading is all or nothing.
    EXPECT_TRUE(store.Accounts().empty()) << "a refused fixture leaves the store as it was: " << c.fixture;
  }
}

TEST(FixtureTest, UnwritableContentIsReportedAtTheFile) {
  TempDir dir;
  // An empty plain file takes the place of the blob folder, so the fixture is valid and fails when
  // x.mov's ten bytes are to be written.
  dir.WriteFile("data/blobs", "");
  ContentStore content(dir / "data");
  Store store(content);
  const json fixture = json::parse(R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
    "projects": [{"id": "p", "team": "t", "name": "P", "tree": {"children": [{"name": "x.mov", "size": 10}]}}]})");
  // The message joins two places: where the file stands in the fixture, and the data folder that
  // could not be written. The slash binds before the plus, so the path is built first.
  EXPECT_EQ(LoadFixture(store, fixture),
            "projects[0].tree.children[0]: cannot write its content under " + dir / "data");
  EXPECT_FALSE(store.FindProject("p"));
}

TEST(FixtureTest, OversizedContentAndDeepTreesAreRefused) {
  TempDir dir;
  ContentStore content(dir.path());
  Store store(content);
  // Not const, unlike the other fixtures, because the second half of the test swaps out its tree.
  json fixture = json::parse(R"({"accounts": [{"id": "a"}], "teams": [{"id": "t", "account": "a"}],
    "projects": [{"id": "p", "team": "t", "name": "P", "tree": {"children": [
      {"name": "x.mov", "size": 1000000000000000000}]}}]})");
  // The number of free bytes depends on the machine, so it is matched as a pattern. The declared
  // size of 10^18 bytes is far more than a test machine has free.
  EXPECT_THAT(LoadFixture(store, fixture),
              ::testing::MatchesRegex("projects\\[0\\]\\.tree\\.children\\[0\\]: cannot write its content "
                                      "\\(1000000000000000000 bytes\\): .* has [0-9]+ bytes free"));
  // The blob folder exists already but holds nothing, so the size was refused before any byte was
  // written and not after filling the disk.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "blobs")) << "nothing was written";

  json folder = {{"name", "leaf"}, {"size", 1}};
  // Builds from the inside out: each round wraps the previous value as the single child of a new
  // folder. 300 rounds go well past the limit of 200.
  for (int i = 0; i < 300; ++i) folder = {{"name", "f"}, {"children", {folder}}};
  // Replaces the oversized file, which leaves the depth as the one remaining fault.
  fixture["projects"][0]["tree"]["children"] = {folder};
  const std::string err = LoadFixture(store, fixture);
  // The path repeats ".children[0]" for level after level, so just its start and the closing
  // message are compared.
  EXPECT_THAT(err, ::testing::StartsWith("projects[0].tree.children[0].children[0]"));
  EXPECT_THAT(err, ::testing::EndsWith(": folders nest deeper than 200 levels"));
  // The same store has now refused two fixtures and still holds nothing from either.
  EXPECT_TRUE(store.Accounts().empty());
}

TEST(FixtureTest, DemoLoads) {
  TempDir dir;
  ContentStore content(dir.path());
  Store store(content);
  // The demo's content is written as files in the temporary folder, so this test needs room there
  // for roughly the total checked below.
  ASSERT_EQ(LoadFixture(store, DemoFixture()), "");

  std::set<int> versions;
  for (const Account& a : store.Accounts()) versions.insert(a.version);
  // Comparing whole sets demands that both versions occur and that no other does; 2 and 4 are also
  // the two the loader accepts.
  EXPECT_EQ(versions, (std::set<int>{2, 4}));
  const std::optional<User> demo = store.UserForRefreshToken("demo-refresh-token");
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->id, "demo");

  // Every project has media, and the whole demo is about 1.5 GB.
  std::uint64_t bytes = 0;
  // These flags start false and, once set, stay set, so one example anywhere in the demo is enough
  // for each.
  bool watermarkedWithoutOriginal = false, stackWithCover = false, proxies = false;
  for (const Project& p : store.Projects()) {
    const std::vector<Asset> all = store.Descendants(p.rootAssetId, 10);
    EXPECT_FALSE(all.empty()) << p.name;
    for (const Asset& a : all) {
      // Normally the list holds just the asset itself. A stack has no bytes of its own, so it is
      // replaced by its versions, whose originals and transcodes are then counted.
      std::vector<Asset> files{a};
      if (a.type == "version_stack") {
        // A cover counts when its id leads to an asset that exists; a stack with a dangling or
        // empty cover id does not set the flag.
        stackWithCover = stackWithCover || store.FindAsset(a.coverAssetId).has_value();
        files = store.Children(a.id);
      }
      for (const Asset& f : files) {
        // Folders reach this point as one-element lists and are dropped here.
        if (f.type != "file") continue;
        // A watermarked file may have no original, so the pointer is tested before its size is
        // read.
        if (f.original) bytes += f.original->size;
        for (const Transcode& t : f.transcodes) bytes += t.blob->size;
        proxies = proxies || !f.transcodes.empty();
        watermarkedWithoutOriginal = watermarkedWithoutOriginal || (f.sessionWatermarked && !f.original);
      }
    }
  }
  // The limits lie 20 percent either side of 1.5 GB, counted in decimal units, so small changes to
  // the demo do not break the test.
  EXPECT_GT(bytes, 1'200'000'000u);
  EXPECT_LT(bytes, 1'800'000'000u);
  EXPECT_TRUE(watermarkedWithoutOriginal);
  EXPECT_TRUE(stackWithCover);
  EXPECT_TRUE(proxies);
  const std::optional<ReviewLink> link = store.FindReviewLink("rl-harbor-dailies");
  ASSERT_TRUE(link);
  // The password has to be present, but its value is not fixed here.
  EXPECT_FALSE(link->password.empty());
  // Each item must lead to an asset the store can find, so an item that is deleted or renamed in
  // the demo shows up here by its id.
  for (const std::string& id : link->itemIds) EXPECT_TRUE(store.FindAsset(id)) << id;
}

}  // namespace
}  // namespace sim::store
