// Loading a JSON fixture into the store: accounts, teams, projects with their
// trees, users and review links are read and checked first, then the
// content is written and everything is put into the store at once.
#include "store/fixture.h"

#include <filesystem>
#include <map>

#include "store/detail/fixture_staging.h"

namespace sim::store {

namespace detail {

// The set passed in decides what counts as a duplicate. The callers here keep one per kind of
// record, so an account and a team may share an id. A generated id is claimed as well, so a later
// record cannot reuse it.
std::string ClaimId(std::set<std::string>& taken, const Obj& o) {
  std::string id = o.Has("id") ? o.RequiredText("id") : NewId();
  if (!taken.insert(id).second) Fail(o.Where(), "duplicate id \"" + id + "\"");
  return id;
}

// The result depends on nothing but the two arguments, so the same fixture gives the same seeds on
// each run. The multiplications are meant to wrap at 64 bits. Changing a constant changes the
// derived seeds.
std::uint64_t DeriveSeed(std::uint64_t seed, std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  // Reading the text as unsigned char keeps bytes above 127 the same on platforms where char is
  // signed.
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  std::uint64_t z = seed ^ h;  // splitmix64 finaliser, so nearby texts scatter
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace detail

namespace {

using detail::Fail;
using detail::Obj;
using detail::Staging;
using nlohmann::json;

std::string item(std::string_view list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

// Fills the Staging from one document and asks the store only whether a record exists, without
// changing it. The id sets collect what has been claimed so far, so one reader serves one fixture.
class FixtureReader {
 public:
  explicit FixtureReader(Staging& st) : st_(st) {}

  void Read(const json& fixture) {
    const Obj root(fixture, "fixture");
    root.Only({"seed", "accounts", "teams", "projects", "users", "review_links"});
    st_.seed = root.Unsigned("seed", 0);
    // The order matters: teams look up accounts, projects look up teams, and review links look up
    // projects and their assets. A list read too early would find its references undefined.
    Each(root, "accounts", &FixtureReader::Account);
    Each(root, "teams", &FixtureReader::Team);
    Each(root, "projects", &FixtureReader::Project);
    Each(root, "users", &FixtureReader::User);
    Each(root, "review_links", &FixtureReader::ReviewLink);
    // Must come last, as it needs the users, the teams and the complete list of assets.
    Defaults();
  }

 private:
  // A missing list counts as empty. Elements are named by list and index, such as "accounts[0]",
  // and the first bad one ends the load by exception.
  void Each(const Obj& root, std::string_view list, void (FixtureReader::*read)(const Obj&)) {
    const auto elements = root.Array(list);
    for (std::size_t i = 0; i < elements.size(); ++i) (this->*read)(Obj(*elements[i], item(list, i)));
  }

  void Account(const Obj& o) {
    o.Only({"id", "version", "display_name", "owner_id", "plan", "subscription", "storage", "archived_storage",
            "lifetime_file_count", "unpaid_at", "locked_at", "delinquent_at", "deleted_at", "inserted_at"});
    // The qualifier is needed because inside this class the plain name means the method.
    store::Account a;
    a.id = detail::ClaimId(accountIds_, o);
    a.version = static_cast<int>(o.NonNegative("version", 2));
    if (a.version != 2 && a.version != 4) Fail(o.Where(), "version must be 2 or 4");
    a.displayName = o.Text("display_name", "Account " + a.id);
    a.ownerId = o.Text("owner_id");
    // Set before the plan is read, so it stands both when the plan is missing and when the plan
    // has no id: "plan-acct-northwind" for that account.
    a.plan.id = "plan-" + a.id;
    if (const auto plan = o.Child("plan")) {
      plan->Only({"id", "enterprise", "lifetime_file_limit"});
      a.plan.id = plan->Text("id", a.plan.id);
      a.plan.enterprise = plan->Bool("enterprise", false);
      a.plan.lifetimeFileLimit = plan->NonNegative("lifetime_file_limit", 0);
    }
    a.subscription.id = "sub-" + a.id;
    if (const auto sub = o.Child("subscription")) {
      sub->Only(
          {"id", "total_storage_limit", "total_lifetime_file_limit", "total_archived_storage_limit", "cancelled_at"});
      a.subscription.id = sub->Text("id", a.subscription.id);
      a.subscription.totalStorageLimit = sub->NonNegative("total_storage_limit", 0);
      a.subscription.totalLifetimeFileLimit = sub->NonNegative("total_lifetime_file_limit", 0);
      a.subscription.totalArchivedStorageLimit = sub->NonNegative("total_archived_storage_limit", 0);
      a.subscription.cancelledAt = sub->TimeOf("cancelled_at");
    }
    // Read as an optional so that a given 0 differs from an absent member. The noted id keeps
    // Defaults from replacing the given total; lifetime_file_count below works the same way.
    if (const auto v = o.OptionalNonNegative("storage")) {
      a.storage = *v;
      st_.explicitStorage.insert(a.id);
    }
    if (const auto v = o.OptionalNonNegative("lifetime_file_count")) {
      a.lifetimeFileCount = *v;
      st_.explicitFileCount.insert(a.id);
    }
    // This total is not worked out from the assets; left out, it is simply 0.
    a.archivedStorage = o.NonNegative("archived_storage", 0);
    a.unpaidAt = o.TimeOf("unpaid_at");
    a.lockedAt = o.TimeOf("locked_at");
    a.delinquentAt = o.TimeOf("delinquent_at");
    a.deletedAt = o.TimeOf("deleted_at");
    a.insertedAt = o.TimeOf("inserted_at").value_or(Clock::now());
    st_.accounts.push_back(std::move(a));
  }

  void Team(const Obj& o) {
    o.Only({"id", "account", "name", "creator_id", "inserted_at"});
    store::Team t;
    t.id = detail::ClaimId(teamIds_, o);
    t.accountId = o.RequiredText("account");
    // The account may come from this fixture or already be in the store, so a fixture can add to
    // what is loaded.
    if (!accountIds_.count(t.accountId) && !st_.store.FindAccount(t.accountId)) {
      Fail(o.Where(), "account \"" + t.accountId + "\" is not defined");
    }
    t.name = o.Text("name", "Team " + t.id);
    t.creatorId = o.Text("creator_id");
    t.insertedAt = o.TimeOf("inserted_at").value_or(Clock::now());
    st_.teams.push_back(std::move(t));
  }

  void Project(const Obj& o) {
    o.Only({"id", "team", "name", "owner_id", "private", "read_only", "shared", "archived", "archived_at", "deleted",
            "deleted_at", "inserted_at", "tree"});
    store::Project p;
    p.id = detail::ClaimId(projectIds_, o);
    p.teamId = o.RequiredText("team");
    if (!teamIds_.count(p.teamId) && !st_.store.FindTeam(p.teamId)) {
      Fail(o.Where(), "team \"" + p.teamId + "\" is not defined");
    }
    p.name = o.RequiredText("name");
    p.ownerId = o.Text("owner_id");
    p.isPrivate = o.Bool("private", false);
    p.readOnly = o.Bool("read_only", false);
    p.shared = o.Bool("shared", false);
    p.archivedAt = o.TimeOf("archived_at");
    // Either member is enough. A time alone makes archived true, and archived alone takes the
    // current time below. Only an explicit false together with a time is a contradiction and
    // fails.
    const bool archived = o.Bool("archived", p.archivedAt.has_value());
    if (!archived && p.archivedAt) Fail(o.Where(), "archived is false but archived_at is set");
    if (archived && !p.archivedAt) p.archivedAt = Clock::now();
    if (p.archivedAt) p.archiveStatus = "archived";
    p.deletedAt = o.TimeOf("deleted_at");
    // Follows the same rule as archived: a time implies the flag, the flag alone means now, and
    // false with a time fails.
    const bool deleted = o.Bool("deleted", p.deletedAt.has_value());
    if (!deleted && p.deletedAt) Fail(o.Where(), "deleted is false but deleted_at is set");
    if (deleted && !p.deletedAt) p.deletedAt = Clock::now();
    p.insertedAt = o.TimeOf("inserted_at").value_or(Clock::now());
    // Needs the id set above and fills in the root folder id, so it has to run before p is moved
    // into the staging.
    detail::ReadTree(o, p, st_, assetIds_);
    st_.projects.push_back(std::move(p));
  }

  void User(const Obj& o) {
    o.Only({"id", "email", "account", "refresh_token"});
    store::User u;
    u.id = detail::ClaimId(userIds_, o);
    u.email = o.Text("email");
    u.accountId = o.RequiredText("account");
    if (!accountIds_.count(u.accountId) && !st_.store.FindAccount(u.accountId)) {
      Fail(o.Where(), "account \"" + u.accountId + "\" is not defined");
    }
    std::string token = o.Text("refresh_token");
    // Empty tokens are not claimed, so several users may go without one, but a given token must
    // belong to a single user.
    if (!token.empty() && !refreshTokens_.insert(token).second) Fail(o.Where(), "refresh_token is used twice");
    st_.users.emplace_back(std::move(u), std::move(token));
  }

  void ReviewLink(const Obj& o) {
    o.Only({"id", "project", "name", "password", "items", "downloading_enabled"});
    store::ReviewLink r;
    r.id = detail::ClaimId(linkIds_, o);
    r.projectId = o.RequiredText("project");
    if (!projectIds_.count(r.projectId) && !st_.store.FindProject(r.projectId)) {
      Fail(o.Where(), "project \"" + r.projectId + "\" is not defined");
    }
    r.name = o.Text("name", "Review " + r.id);
    r.password = o.Text("password");
    r.downloadingEnabled = o.Bool("downloading_enabled", true);
    const auto items = o.Array("items");
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string where = o.At("items", i);
      if (!items[i]->is_string()) Fail(where, "must be an asset id");
      const std::string id = items[i]->get<std::string>();
      // An unknown asset gives an empty project id, which cannot equal the required, non-empty
      // projectId. One test therefore covers both an unknown asset and one from another project.
      if (ProjectOfAsset(id) != r.projectId) Fail(where, "no asset \"" + id + "\" in project \"" + r.projectId + "\"");
      r.itemIds.push_back(id);
    }
    st_.reviewLinks.push_back(std::move(r));
  }

  std::string ProjectOfAsset(const std::string& id) const {
    // Staged assets come first, since those of this fixture are not in the store yet.
    if (const auto it = st_.assetProject.find(id); it != st_.assetProject.end()) return it->second;
    const auto a = st_.store.FindAsset(id);
    return a ? a->projectId : std::string();
  }

  // Owners and account totals the fixture leaves out follow from the rest.
  void Defaults() {
    std::map<std::string, std::string> ownerOf;  // account id -> first user
    // emplace keeps the entry already there, so with two users on one account the first one listed
    // becomes its owner.
    for (const auto& [u, token] : st_.users) ownerOf.emplace(u.accountId, u.id);
    std::map<std::string, std::string> accountOfTeam;
    for (auto& a : st_.accounts) {
      if (a.ownerId.empty() && ownerOf.count(a.id)) a.ownerId = ownerOf[a.id];
      // Writes the final owner back, so an explicit owner_id, not the first user, is what teams
      // and projects inherit below.
      ownerOf[a.id] = a.ownerId;
    }
    for (auto& t : st_.teams) {
      accountOfTeam[t.id] = t.accountId;
      if (t.creatorId.empty()) t.creatorId = ownerOf[t.accountId];
    }
    std::map<std::string, std::string> accountOfProject;
    for (auto& p : st_.projects) {
      // The team is looked up among the staged ones first and then in the store, where a project
      // may be joining an existing team.
      std::string account = accountOfTeam.count(p.teamId) ? accountOfTeam[p.teamId] : std::string();
      if (account.empty()) {
        if (const auto t = st_.store.FindTeam(p.teamId)) account = t->accountId;
      }
      accountOfProject[p.id] = account;
      // If no owner is known for the account, the lookup gives an empty string and the project
      // stays without one.
      if (p.ownerId.empty()) p.ownerId = ownerOf[account];
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> totals;  // account -> (bytes, files)
    // Storage holds the live files; the lifetime count every file ever made.
    for (const auto& s : st_.assets) {
      // Entries of other types, such as folders, take no part in the totals.
      if (s.asset.type != "file") continue;
      auto& t = totals[accountOfProject[s.asset.projectId]];
      // A live file of 100 bytes and a deleted one of 50 give a storage of 100 and a file count of
      // 2.
      if (!s.asset.deletedAt) t.first += s.asset.filesize;
      t.second += 1;
    }
    for (auto& a : st_.accounts) {
      // An account without files gets 0 from the map's default entry. Accounts that are only in
      // the store are not touched here.
      if (!st_.explicitStorage.count(a.id)) a.storage = totals[a.id].first;
      if (!st_.explicitFileCount.count(a.id)) a.lifetimeFileCount = totals[a.id].second;
    }
  }

  Staging& st_;
  std::set<std::string> accountIds_, teamIds_, projectIds_, assetIds_, userIds_, linkIds_, refreshTokens_;
};

// The end of a message about content that could not be written.
std::string whyNot(const ContentStore& content, std::uint64_t size) {
  // The error code form does not throw, so a failed query just leads to the shorter message naming
  // the directory.
  std::error_code ec;
  const auto space = std::filesystem::space(content.DataDir(), ec);
  // Free space is mentioned only when it is smaller than the content; otherwise the cause lies
  // elsewhere.
  if (!ec && space.available < size) {
    return " (" + std::to_string(size) + " bytes): " + content.DataDir() + " has " + std::to_string(space.available) +
           " bytes free";
  }
  return " under " + content.DataDir();
}

// Writes the content of every file; nothing is in the store yet, so a
// failure here still leaves it untouched.
void makeContent(Staging& st) {
  ContentStore& content = st.store.Content();
  for (auto& s : st.assets) {
    if (s.original) {
      // An original the service does not offer is still written: its digest
      // is known from the file kept beside it, so a restart does not hash it.
      BlobRef blob = content.Seeded(s.original->seed, s.original->size);
      if (!blob) Fail(s.where, "cannot write its content" + whyNot(content, s.original->size));
      // The digest must be copied before the blob is moved away below. With noOriginal set, the
      // asset keeps the digest but has no original attached.
      s.asset.xxHash = blob->xxHash;
      if (!s.noOriginal) s.asset.original = std::move(blob);
    }
    for (const auto& [key, pending] : s.transcodes) {
      BlobRef blob = content.Seeded(pending.seed, pending.size);
      if (!blob) Fail(s.where, "cannot write the content of transcode " + key + whyNot(content, pending.size));
      // Transcodes are attached in their staged order, under the same key.
      s.asset.transcodes.push_back(Transcode{key, std::move(blob)});
    }
  }
}

// Puts teams after accounts, projects after teams and assets after projects, so what they belong
// to is already there. The records are moved out, so the staging must not be used afterwards.
void commit(Staging& st) {
  for (auto& a : st.accounts) st.store.PutAccount(std::move(a));
  for (auto& t : st.teams) st.store.PutTeam(std::move(t));
  for (auto& p : st.projects) st.store.PutProject(std::move(p));
  for (auto& s : st.assets) st.store.PutAsset(std::move(s.asset));
  for (auto& [u, token] : st.users) st.store.PutUser(std::move(u), std::move(token));
  for (auto& r : st.reviewLinks) st.store.PutReviewLink(std::move(r));
}

}  // namespace

// An empty result means success; anything else is the error text. Reading and content writing both
// finish before commit, so a failure in either puts no records into the store.
std::string LoadFixture(Store& store, const nlohmann::json& fixture) {
  try {
    Staging st(store);
    FixtureReader(st).Read(fixture);
    makeContent(st);
    commit(st);
    return {};
  } catch (const detail::FixtureError& e) {
    return e.text;
  } catch (const std::exception& e) {
    return std::string("fixture: ") + e.what();
  }
}

}  // namespace sim::store
