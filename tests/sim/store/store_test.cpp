// Tests of the live store: folder listings and walks, creating children with
// their upload part plans, deleting subtrees, library search and the
// announcements subscribers receive.
#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "support/temp_dir.h"
#include "support/sync.h"

namespace sim::store {
namespace {

using quenta::test::TempDir;

// The 64-bit type matters in the part tables: 10000 * 5 * MiB is 52,428,800,000, which does not
// fit in 32 bits.
constexpr std::uint64_t MiB = 1ull << 20;

// Two accounts; account "a1" has projects "p1" and "p2", "a2" has "p3".
class StoreTest : public ::testing::Test {
 protected:
  // Accounts go in before the teams that name them, and teams before their projects, so each
  // reference points at something already stored.
  StoreTest() : content_(dir_.path()), store_(content_) {
    for (const char* id : {"a1", "a2"}) {
      Account a;
      a.id = id;
      store_.PutAccount(a);
    }
    for (auto [id, account] : {std::pair{"t1", "a1"}, {"t2", "a2"}}) {
      Team t;
      t.id = id;
      t.accountId = account;
      store_.PutTeam(t);
    }
    // An asset's account is found through its project and team: p1 and p2 belong to t1 and so to
    // a1, p3 to t2 and so to a2.
    for (auto [id, team] : {std::pair{"p1", "t1"}, {"p2", "t1"}, {"p3", "t2"}}) {
      Project p;
      p.id = id;
      p.teamId = team;
      p.rootAssetId = "root-" + p.id;
      store_.PutProject(p);
      // The root folder must carry the id stored in rootAssetId. It has no parent and no name, and
      // the tests use its id, such as "root-p1", as the parent of their assets.
      Put(p.rootAssetId, "folder", "", "", p.id);
    }
  }

  // Stores an asset under an id the test chooses, without the checks and upload plan of
  // CreateChild. Fields without a parameter, such as status and filesize, keep their defaults.
  // Subscribers hear nothing of it, which the listener test relies on when it counts events.
  void Put(std::string id, std::string type, std::string name, std::string parent, std::string project) {
    Asset a;
    a.id = std::move(id);
    a.type = std::move(type);
    a.name = std::move(name);
    a.parentId = std::move(parent);
    a.projectId = std::move(project);
    store_.PutAsset(std::move(a));
  }

  // Keeps the order of the input, so comparing the result with a list checks the sorting as well
  // as the contents.
  static std::vector<std::string> ids(const std::vector<Asset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.id);
    return out;
  }

  // Members are built in the order of declaration: the folder's path is needed for content_, and
  // content_ for store_. Destruction runs the other way, so the folder goes last.
  TempDir dir_;
  ContentStore content_;
  Store store_;
};

// The assets are put in reverse order, so a listing in order of insertion would fail. c1 and c2
// share the name "a.mov" and are told apart by id alone.
TEST_F(StoreTest, ChildrenAreSortedByNameThenIdWithoutDeletedOnes) {
  Put("c3", "file", "b.mov", "root-p1", "p1");
  Put("c2", "file", "a.mov", "root-p1", "p1");
  Put("c1", "file", "a.mov", "root-p1", "p1");
  Put("c0", "folder", "A", "root-p1", "p1");  // byte order: capitals first
  Put("gone", "file", "0.mov", "root-p1", "p1");
  // "0.mov" sorts before "A" in byte order, so a deleted asset that was still listed would show up
  // as the first entry.
  ASSERT_TRUE(store_.Delete("gone"));
  EXPECT_EQ(ids(store_.Children("root-p1")), (std::vector<std::string>{"c0", "c1", "c2", "c3"}));
  EXPECT_TRUE(store_.Children("c3").empty());
  EXPECT_TRUE(store_.Children("unknown").empty());

  // Moving an asset moves it between listings.
  ASSERT_TRUE(store_.Update(
      "c3", [](Asset& a) { a.parentId = "c0"; }, AssetEvent::Updated));
  // Both listings are checked: c3 has to appear under its new parent and also vanish from the old
  // one.
  EXPECT_EQ(ids(store_.Children("c0")), std::vector<std::string>{"c3"});
  EXPECT_EQ(ids(store_.Children("root-p1")), (std::vector<std::string>{"c0", "c1", "c2"}));
}

TEST_F(StoreTest, DescendantsStopAtTheDepthAndSkipVersions) {
  // root-p1: f1/ (f2/ (deep.mov), x.mov), stack (v1, v2), z.mov
  Put("f1", "folder", "f1", "root-p1", "p1");
  Put("f2", "folder", "f2", "f1", "p1");
  Put("deep", "file", "deep.mov", "f2", "p1");
  Put("x", "file", "x.mov", "f1", "p1");
  Put("stack", "version_stack", "s.mov", "root-p1", "p1");
  Put("v1", "file", "s_v1.mov", "stack", "p1");
  Put("v2", "file", "s_v2.mov", "stack", "p1");
  Put("z", "file", "z.mov", "root-p1", "p1");
  // The walk lists a folder, then its contents, then its next sibling. At depth 2, f1 is followed
  // by f2 and x before stack and z, while deep.mov on level 3 is left out. The stack itself is
  // listed, but v1 and v2 are not, even at depth 50.
  const struct {
    int depth;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {1, {"f1", "stack", "z"}},
      {2, {"f1", "f2", "x", "stack", "z"}},
      {3, {"f1", "f2", "deep", "x", "stack", "z"}},
      {50, {"f1", "f2", "deep", "x", "stack", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(store_.Descendants("root-p1", c.depth)), c.want) << "depth " << c.depth;
}

// Each new file is planned with the store's part size; the table covers the
// edges of the 5 MiB minimum and of the 10000-part maximum.
TEST_F(StoreTest, NewFilesGetUploadPartPlans) {
  // When the preferred size would need more than 10000 parts, the part size grows to the next
  // whole MiB that fits. One byte over 10000 * 5 MiB would need 10001 parts, so parts become 6 MiB
  // and 8334 suffice. For 5 TiB, a ten-thousandth is 524.288 MiB, which gives 525 MiB and 9987
  // parts.
  const struct {
    std::uint64_t size, preferred;
    std::uint64_t partSize;
    std::size_t count;
  } cases[] = {
      {0, 5 * MiB, 5 * MiB, 1},
      {1, 5 * MiB, 5 * MiB, 1},
      {5 * MiB, 5 * MiB, 5 * MiB, 1},
      {5 * MiB + 1, 5 * MiB, 5 * MiB, 2},
      {20'000'000, 5 * MiB, 5 * MiB, 4},
      {20'000'000, 16 * MiB, 16 * MiB, 2},
      {20'000'000, 1, 5 * MiB, 4},  // a smaller preference is raised to the minimum
      {10000 * 5 * MiB, 5 * MiB, 5 * MiB, 10000},
      {10000 * 5 * MiB + 1, 5 * MiB, 6 * MiB, 8334},
      {5ull << 40, 16 * MiB, 525 * MiB, 9987},  // 5 TiB
  };
  // A version 4 UUID has the digit 4 at the start of its third group and one of 8, 9, a or b at
  // the start of the fourth. regex_match has to cover the whole id, so extra characters fail too.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Shared by all rows, so an id that repeats between two creations is caught.
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The plan is made while the child is created, so the preference has to be set before
    // CreateChild.
    store_.SetUploadPartSize(c.preferred);
    Asset draft;
    draft.type = "file";
    draft.name = "clip.mov";
    draft.filetype = "video/quicktime";
    draft.filesize = static_cast<std::int64_t>(c.size);
    const std::optional<Asset> a = store_.CreateChild("root-p1", draft);
    ASSERT_TRUE(a);
    EXPECT_TRUE(std::regex_match(a->id, uuid4)) << a->id;
    EXPECT_TRUE(seen.insert(a->id).second);
    EXPECT_EQ(a->status, "uploading");
    EXPECT_EQ(a->projectId, "p1");
    // The draft sets only the file type "video/quicktime"; the store has to work out the kind from
    // it.
    EXPECT_EQ(a->kind, MediaKind::Video);
    EXPECT_EQ(a->original, nullptr);
    ASSERT_TRUE(a->upload);
    EXPECT_EQ(a->upload->partSize, c.partSize);
    // There is one flag per part and none is received yet. An empty file still gets a single part.
    EXPECT_EQ(a->upload->received, std::vector<bool>(c.count, false));
    EXPECT_LE(c.partSize * (c.count - 1), c.size);  // no part is empty
    // The parts together cover the file: 4 parts of 5 MiB hold 20,971,520 bytes, enough for
    // 20,000,000.
    EXPECT_GE(c.partSize * c.count, c.size);
    // Reads the asset back, so the plan is known to be in the store and not just in the returned
    // copy.
    EXPECT_EQ(store_.FindAsset(a->id)->upload->received.size(), c.count);
  }
  // The draft's own part size, when it brings one, wins over the store's.
  Asset draft;
  draft.type = "file";
  draft.name = "b.wav";
  draft.filesize = 20'000'000;
  // The draft leaves the received flags empty and the store fills them in: 20,000,000 bytes in 8
  // MiB parts need 3. The last row left the store's preference at 16 MiB, which would give 2
  // parts, so the two sources cannot be confused.
  draft.upload = UploadState{8 * MiB, {}, "batch-1", false};
  const std::optional<Asset> a = store_.CreateChild("root-p1", draft);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->upload->partSize, 8 * MiB);
  EXPECT_EQ(a->upload->received.size(), 3u);
  EXPECT_EQ(a->upload->transferBatchId, "batch-1");
}

TEST_F(StoreTest, NewFilesAreChargedToTheirAccountAndFoldersAreCompleteAtOnce) {
  Asset file;
  file.type = "file";
  file.name = "a.mov";
  file.filesize = 1000;
  ASSERT_TRUE(store_.CreateChild("root-p2", file));
  // The same draft is used twice on purpose: equal names in one folder are allowed, and each file
  // is charged, 2 * 1000 bytes in total.
  ASSERT_TRUE(store_.CreateChild("root-p2", file));
  EXPECT_EQ(store_.FindAccount("a1")->storage, 2000);
  EXPECT_EQ(store_.FindAccount("a1")->lifetimeFileCount, 2);
  EXPECT_EQ(store_.FindAccount("a2")->storage, 0);

  Asset folder;
  folder.type = "folder";
  folder.name = "Selects";
  const std::optional<Asset> f = store_.CreateChild("root-p2", folder);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, "uploaded");
  EXPECT_FALSE(f->upload);
  EXPECT_EQ(f->parentId, "root-p2");
  // The folder did not raise the count, which covers files only.
  EXPECT_EQ(store_.FindAccount("a1")->lifetimeFileCount, 2);
  // The new folder takes children of its own.
  EXPECT_TRUE(store_.CreateChild(f->id, file));
  EXPECT_EQ(store_.Children(f->id).size(), 1u);
}

TEST_F(StoreTest, CreateChildRefusesBadParentsAndDrafts) {
  Put("file", "file", "a.mov", "root-p1", "p1");
  Put("stack", "version_stack", "s.mov", "root-p1", "p1");
  Put("gone", "folder", "old", "root-p1", "p1");
  ASSERT_TRUE(store_.Delete("gone"));
  Asset file;
  file.type = "file";
  file.name = "x.mov";
  // Each parent is refused for a different reason: no such id, a file, a version stack, and a
  // folder that has been deleted.
  for (const char* parent : {"unknown", "file", "stack", "gone"}) {
    EXPECT_FALSE(store_.CreateChild(parent, file)) << parent;
  }
  // Both bad drafts are copies of one with a single field changed, so the refusal can only come
  // from the negative size or the type.
  Asset negative = file;
  negative.filesize = -1;
  Asset stack = file;
  stack.type = "version_stack";
  EXPECT_FALSE(store_.CreateChild("root-p1", negative));
  EXPECT_FALSE(store_.CreateChild("root-p1", stack));
  // Only the file and the stack put above are left, so no refused call stored a child.
  EXPECT_EQ(store_.Children("root-p1").size(), 2u);
}

TEST_F(StoreTest, DeleteMarksTheWholeSubtree) {
  Put("f1", "folder", "f1", "root-p1", "p1");
  Put("f2", "folder", "f2", "f1", "p1");
  Put("deep", "file", "deep.mov", "f2", "p1");
  // A stack inside the folder checks that deletion reaches versions too, although Descendants
  // leaves them out of its walk.
  Put("stack", "version_stack", "s.mov", "f1", "p1");
  Put("v1", "file", "s_v1.mov", "stack", "p1");
  Put("keep", "file", "keep.mov", "root-p1", "p1");
  ASSERT_TRUE(store_.Delete("f1"));
  for (const char* id : {"f1", "f2", "deep", "stack", "v1"}) EXPECT_FALSE(store_.FindAsset(id)) << id;
  EXPECT_TRUE(store_.FindAsset("keep"));
  // The walk has to agree with FindAsset: nothing of the deleted branch may come back through its
  // parent's listing.
  EXPECT_EQ(ids(store_.Descendants("root-p1", 10)), std::vector<std::string>{"keep"});
  EXPECT_FALSE(store_.Delete("f1")) << "already deleted";
  EXPECT_FALSE(store_.Delete("deep")) << "deleted with its folder";
  EXPECT_FALSE(store_.Delete("unknown"));
  EXPECT_FALSE(store_.Delete("root-p1")) << "a project's root folder stays";
  EXPECT_FALSE(store_.Update(
      "deep", [](Asset&) {}, AssetEvent::Updated));
}

TEST_F(StoreTest, DeletingTheCoverVersionMovesTheCover) {
  Asset stack;
  stack.id = "stack";
  stack.type = "version_stack";
  stack.parentId = "root-p1";
  stack.projectId = "p1";
  // The order of this list decides the next cover: once v3 is gone, v2 is the first that remains.
  stack.versions = {"v3", "v2", "v1"};
  stack.coverAssetId = "v3";
  // Stored directly, since Put cannot set versions or a cover. The stack may name versions that
  // are only added afterwards.
  store_.PutAsset(stack);
  for (const char* v : {"v1", "v2", "v3"}) Put(v, "file", v, "stack", "p1");
  ASSERT_TRUE(store_.Delete("v3"));
  const std::optional<Asset> s = store_.FindAsset("stack");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->versions, (std::vector<std::string>{"v2", "v1"}));
  EXPECT_EQ(s->coverAssetId, "v2");
  // Deleting a version that is not the cover must leave the cover alone.
  ASSERT_TRUE(store_.Delete("v1"));
  EXPECT_EQ(store_.FindAsset("stack")->coverAssetId, "v2");
}

TEST_F(StoreTest, SearchFindsNamesWithinTheAccountsProjects) {
  Put("p1-clip", "file", "Harbor_A001.mov", "root-p1", "p1");
  Put("p1-folder", "folder", "harbor selects", "root-p1", "p1");
  Put("p1-other", "file", "Beach.mov", "root-p1", "p1");
  Put("p2-clip", "file", "HARBOR_B002.mov", "root-p2", "p2");
  Put("p3-clip", "file", "harbor_foreign.mov", "root-p3", "p3");  // another account
  Put("p1-gone", "file", "harbor_gone.mov", "root-p1", "p1");
  ASSERT_TRUE(store_.Delete("p1-gone"));
  // Matching ignores case but the order of results does not: "HARBOR_B002.mov" comes before
  // "Harbor_A001.mov" because 'A' sorts before 'a' in the second byte. The limit applies after
  // sorting, so a limit of 1 keeps p2-clip. With shared set or no project given, the search spans
  // the account's projects; a project of another account yields an empty result.
  const struct {
    const char* name;
    std::string project, query, type;
    bool shared;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"files of one project", "p1", "harbor", "file", false, 10, {"p1-clip"}},
      {"any type", "p1", "HARBOR", "", false, 10, {"p1-clip", "p1-folder"}},
      {"all projects of the account", "p1", "harbor", "file", true, 10, {"p2-clip", "p1-clip"}},
      {"no project given", "", "harbor", "file", false, 10, {"p2-clip", "p1-clip"}},
      {"limit", "p1", "harbor", "file", true, 1, {"p2-clip"}},
      {"substring in the middle", "p1", "a001", "file", false, 10, {"p1-clip"}},
      {"project of another account", "p3", "harbor", "file", false, 10, {}},
      {"no match", "p1", "harbour", "", true, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store_.Search("a1", c.project, c.query, c.type, c.shared, c.limit)), c.want) << c.name;
  }
}

TEST_F(StoreTest, ConcurrentChangesAndReadsKeepTheStoreWhole) {
  constexpr int kThreads = 4, kEach = 50;
  // Atomic because the listener can be called from several threads at once. It is declared before
  // the threads and outlives them, as the listener holds a reference to it.
  std::atomic<int> heard{0};
  store_.Subscribe([&](const Asset&, AssetEvent) { heard.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Asset draft;
        draft.type = "file";
        draft.name = "t" + std::to_string(t) + "_" + std::to_string(i) + ".mov";
        draft.filesize = 10;
        const std::optional<Asset> a = store_.CreateChild("root-p1", draft);
        // A failed ASSERT inside the lambda ends only this thread's work; the totals after the
        // join would then fail as well.
        ASSERT_TRUE(a);
        store_.Update(
            a->id, [](Asset& x) { x.status = "uploaded"; }, AssetEvent::UploadCompleted);
        // This thread has already added a file whose name contains "t", so neither result can be
        // empty, however the other threads interleave.
        EXPECT_FALSE(store_.Children("root-p1").empty());
        EXPECT_FALSE(store_.Search("a1", "p1", "t", "file", false, 5).empty());
      }
    });
  }
  // The totals are exact only once every thread has ended.
  for (auto& t : threads) t.join();
  const std::vector<Asset> all = store_.Children("root-p1");
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> unique;
  for (const Asset& a : all) {
    unique.insert(a.id);
    EXPECT_EQ(a.status, "uploaded");
  }
  EXPECT_EQ(unique.size(), all.size());
  EXPECT_EQ(store_.FindAccount("a1")->lifetimeFileCount, kThreads * kEach);
  // Each file is announced twice, once when created and once when its upload completes: 2 * 4 * 50
  // = 400.
  EXPECT_EQ(heard.load(), 2 * kThreads * kEach);
}

TEST_F(StoreTest, SubscribersHearEveryChangeOutsideTheLock) {
  struct Heard {
    std::string id;
    AssetEvent event;
    bool visible;  // the store could be read from inside the listener
  };
  std::vector<Heard> heard;
  store_.Subscribe([&](const Asset& a, AssetEvent e) {
    // Reading the store here would deadlock if listeners ran under its lock.
    heard.push_back({a.id, e, store_.FindAsset(a.id).has_value()});
  });
  Put("f", "folder", "f", "root-p1", "p1");
  Put("inner", "file", "inner.mov", "f", "p1");
  ASSERT_TRUE(quenta::test::Finishes([&] {
    Asset draft;
    draft.type = "file";
    draft.name = "new.mov";
    const std::optional<Asset> a = store_.CreateChild("root-p1", draft);
    ASSERT_TRUE(a);
    store_.Update(
        a->id, [](Asset& x) { x.status = "uploaded"; }, AssetEvent::UploadCompleted);
    store_.Delete("f");
    // The calls have just returned and all four events are already here, so listeners run before
    // the call that caused them ends. The two Put calls above added none.
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[0].id, a->id);
    EXPECT_EQ(heard[0].event, AssetEvent::Created);
    EXPECT_TRUE(heard[0].visible);
    EXPECT_EQ(heard[1].event, AssetEvent::UploadCompleted);
  }));
  // Checked again because an ASSERT inside the lambda leaves only the lambda, and the lines below
  // index up to heard[3].
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[2].id, "f");
  EXPECT_EQ(heard[2].event, AssetEvent::Deleted);
  // The deletion is already in effect when it is announced, so the listener no longer finds the
  // asset. The folder is announced before its contents.
  EXPECT_FALSE(heard[2].visible);
  EXPECT_EQ(heard[3].id, "inner");
  EXPECT_EQ(heard[3].event, AssetEvent::Deleted);
}

}  // namespace
}  // namespace sim::store
