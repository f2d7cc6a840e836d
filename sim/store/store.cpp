// The live state of the simulated service: records by id, the folder index,
// the changes routes make, library search, and the announcement of asset
// changes to subscribers.
#include "store/store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <random>
#include <set>

namespace sim::store {

namespace {

// Keeps the records in maps by id behind one mutex; lookups return copies that stay valid after
// the lock is gone. The children_ index, from parent id to child ids, has to follow each change of
// a parentId. Deleting an asset only stamps deletedAt, so record and index entry remain and
// readers filter them out. CreateChild, Delete and Update change records under the lock, copy the
// result, release the lock and only then notify the listeners.
constexpr std::uint64_t kMinPartSize = 5ull << 20;
constexpr std::uint64_t kMaxParts = 10000;
constexpr std::uint64_t kMiB = 1ull << 20;

// The id breaks ties between equal names, so listings come out in the same order each time
// although std::sort is not stable. Names compare by byte: "B" sorts before "a".
bool byNameThenId(const Asset& a, const Asset& b) { return a.name != b.name ? a.name < b.name : a.id < b.id; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes one parent and child pair; erasing by key would drop all siblings. It returns at once
// because the erase invalidates the iterator. A missing pair is no error.
void unlink(std::multimap<std::string, std::string>& index, const std::string& parent, const std::string& child) {
  auto [first, last] = index.equal_range(parent);
  for (auto it = first; it != last; ++it) {
    if (it->second == child) {
      index.erase(it);
      return;
    }
  }
}

}  // namespace

// Takes the preferred part size, but at least the minimum, and raises it when the file would need
// more than kMaxParts parts. For 100 GiB the smallest allowed size is 10737419 bytes, rounded up
// to 11 MiB, which gives 9310 parts.
PartPlan PlanParts(std::uint64_t filesize, std::uint64_t preferredPartSize) {
  std::uint64_t partSize = std::max(preferredPartSize, kMinPartSize);
  // Rounds up by quotient and remainder, since adding kMaxParts - 1 first could overflow for huge
  // sizes.
  const std::uint64_t smallestAllowed = filesize / kMaxParts + (filesize % kMaxParts != 0 ? 1 : 0);
  if (smallestAllowed > partSize) {
    // Whole mebibytes keep the part boundaries readable in logs.
    partSize = (smallestAllowed + kMiB - 1) / kMiB * kMiB;
  }
  // An empty file still has one part, so its upload has something to complete. An 11 MiB file in 5
  // MiB parts has 3, the last one shorter.
  const std::uint64_t count = filesize == 0 ? 1 : filesize / partSize + (filesize % partSize != 0 ? 1 : 0);
  return PartPlan{partSize, static_cast<std::size_t>(count)};
}

// Makes a random UUID in lower-case text. If OpenSSL's generator reports failure, the bytes come
// from std::random_device instead, so the function still yields an id.
std::string NewId() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Keeps the random low bits and fixes the top ones: 0xab becomes 0x4b here, and 0xff becomes
  // 0xbf in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

Store::Store(ContentStore& content) : content_(content) {}

// --- seeding ---

void Store::PutAccount(Account a) {
  std::lock_guard lock(mu_);
  // Like the other seeding calls, this replaces a record of the same id and notifies no listener.
  accounts_.insert_or_assign(a.id, std::move(a));
}

void Store::PutTeam(Team t) {
  std::lock_guard lock(mu_);
  teams_.insert_or_assign(t.id, std::move(t));
}

void Store::PutProject(Project p) {
  std::lock_guard lock(mu_);
  projects_.insert_or_assign(p.id, std::move(p));
}

// Neither the parent nor the project has to exist yet, so assets can be put in any order, such as
// versions before their stack.
void Store::PutAsset(Asset a) {
  std::lock_guard lock(mu_);
  // Drops the old index entry first, or an asset put twice would be listed twice, or still under
  // its former parent.
  if (auto old = assets_.find(a.id); old != assets_.end()) unlink(children_, old->second.parentId, a.id);
  // Root folders have no parent and therefore no index entry.
  if (!a.parentId.empty()) children_.emplace(a.parentId, a.id);
  assets_.insert_or_assign(a.id, std::move(a));
}

void Store::PutReviewLink(ReviewLink r) {
  std::lock_guard lock(mu_);
  reviewLinks_.insert_or_assign(r.id, std::move(r));
}

void Store::PutUser(User u, std::string refreshToken) {
  std::lock_guard lock(mu_);
  // Runs before u is moved away, as it needs the id. A known token is pointed at the new user; an
  // empty one is not stored.
  if (!refreshToken.empty()) refreshTokens_.insert_or_assign(std::move(refreshToken), u.id);
  users_.insert_or_assign(u.id, std::move(u));
}

// --- lookups ---

namespace {

// The caller must hold the lock. Returning a copy lets the result outlive it.
template <typename Map>
std::optional<typename Map::mapped_type> findIn(const Map& m, const std::string& id) {
  const auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<Account> Store::FindAccount(const std::string& id) const {
  std::lock_guard lock(mu_);
  return findIn(accounts_, id);
}

std::optional<Team> Store::FindTeam(const std::string& id) const {
  std::lock_guard lock(mu_);
  return findIn(teams_, id);
}

std::optional<Project> Store::FindProject(const std::string& id) const {
  std::lock_guard lock(mu_);
  return findIn(projects_, id);
}

// A deleted asset counts as absent here, whereas FindProject and FindAccount also return records
// with deletedAt set.
std::optional<Asset> Store::FindAsset(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = assets_.find(id);
  if (it == assets_.end() || it->second.deletedAt) return std::nullopt;
  return it->second;
}

std::optional<ReviewLink> Store::FindReviewLink(const std::string& id) const {
  std::lock_guard lock(mu_);
  return findIn(reviewLinks_, id);
}

std::optional<User> Store::FindUser(const std::string& id) const {
  std::lock_guard lock(mu_);
  return findIn(users_, id);
}

std::optional<User> Store::UserForRefreshToken(const std::string& refreshToken) const {
  std::lock_guard lock(mu_);
  const auto it = refreshTokens_.find(refreshToken);
  if (it == refreshTokens_.end()) return std::nullopt;
  return findIn(users_, it->second);
}

// Follows project, team and account under a single lock; a missing link anywhere gives an empty
// result.
std::optional<Account> Store::AccountOfProject(const std::string& projectId) const {
  std::lock_guard lock(mu_);
  const auto project = projects_.find(projectId);
  if (project == projects_.end()) return std::nullopt;
  const auto team = teams_.find(project->second.teamId);
  if (team == teams_.end()) return std::nullopt;
  return findIn(accounts_, team->second.accountId);
}

std::optional<Account> Store::AccountOfAsset(const std::string& assetId) const {
  std::string projectId;
  {
    // The block ends the lock before AccountOfProject takes it again; holding it across the call
    // would lock mu_ twice in one thread.
    std::lock_guard lock(mu_);
    const auto it = assets_.find(assetId);
    if (it == assets_.end() || it->second.deletedAt) return std::nullopt;
    projectId = it->second.projectId;
  }
  return AccountOfProject(projectId);
}

std::vector<Account> Store::Accounts() const {
  std::lock_guard lock(mu_);
  std::vector<Account> out;
  for (const auto& [id, a] : accounts_) out.push_back(a);
  return out;
}

// Deleted projects are included, so callers that want live ones must check deletedAt.
std::vector<Project> Store::Projects() const {
  std::lock_guard lock(mu_);
  std::vector<Project> out;
  for (const auto& [id, p] : projects_) out.push_back(p);
  return out;
}

namespace {

// The live children of a folder, sorted; the caller holds the store's lock.
std::vector<Asset> liveChildren(const std::map<std::string, Asset>& assets,
                                const std::multimap<std::string, std::string>& index, const std::string& folderId) {
  std::vector<Asset> out;
  auto [first, last] = index.equal_range(folderId);
  for (auto it = first; it != last; ++it) {
    // The index keeps the entries of deleted children and may name an asset that has not been put
    // yet, hence both tests.
    const auto a = assets.find(it->second);
    if (a != assets.end() && !a->second.deletedAt) out.push_back(a->second);
  }
  std::sort(out.begin(), out.end(), byNameThenId);
  return out;
}

// Version stacks are not entered: their versions travel with the stack.
void collectDescendants(const std::map<std::string, Asset>& assets,
                        const std::multimap<std::string, std::string>& index, const std::string& folderId, int maxDepth,
                        std::vector<Asset>& out) {
  // Depth first, with each folder ahead of its contents. A maxDepth of 1 gives the direct children
  // only, 2 adds the contents of the folders among them.
  for (Asset& child : liveChildren(assets, index, folderId)) {
    const bool enter = child.type == "folder" && maxDepth > 1;
    // The id, like the type test above, is read before the move empties the child.
    const std::string id = child.id;
    out.push_back(std::move(child));
    if (enter) collectDescendants(assets, index, id, maxDepth - 1, out);
  }
}

}  // namespace

std::vector<Asset> Store::Children(const std::string& folderId) const {
  std::lock_guard lock(mu_);
  return liveChildren(assets_, children_, folderId);
}

std::vector<Asset> Store::Descendants(const std::string& folderId, int maxDepth) const {
  std::vector<Asset> out;
  if (maxDepth < 1) return out;
  std::lock_guard lock(mu_);
  collectDescendants(assets_, children_, folderId, maxDepth, out);
  return out;
}

// Scans all assets for names that contain the query in any letter case; an empty query matches
// each name.
std::vector<Asset> Store::Search(const std::string& accountId, const std::string& projectId, const std::string& query,
                                 const std::string& type, bool includeShared, std::size_t limit) const {
  const std::string needle = lower(query);
  std::vector<Asset> out;
  std::lock_guard lock(mu_);
  std::set<std::string> scope;
  for (const auto& [id, p] : projects_) {
    if (p.deletedAt) continue;
    const auto team = teams_.find(p.teamId);
    if (team == teams_.end() || team->second.accountId != accountId) continue;
    // includeShared widens the search from the given project to all live projects of the account,
    // as does an empty projectId.
    if (includeShared || projectId.empty() || id == projectId) scope.insert(id);
  }
  for (const auto& [id, a] : assets_) {
    // Assets without a parent are the projects' root folders, which are not search results.
    if (a.deletedAt || a.parentId.empty() || !scope.count(a.projectId)) continue;
    if (!type.empty() && a.type != type) continue;
    if (lower(a.name).find(needle) == std::string::npos) continue;
    out.push_back(a);
  }
  // Sorting before the cut makes the limit keep the first names in order, not whichever ids come
  // first.
  std::sort(out.begin(), out.end(), byNameThenId);
  if (out.size() > limit) out.resize(limit);
  return out;
}

// --- changes ---

void Store::SetUploadPartSize(std::uint64_t bytes) { partSize_ = std::max(bytes, kMinPartSize); }

// Builds a fresh record from chosen fields of the draft, so an id, project or time set there is
// ignored. Returns empty for a type other than file or folder, a negative size, or a parent that
// is missing, deleted or not a folder.
std::optional<Asset> Store::CreateChild(const std::string& parentId, Asset draft) {
  if (draft.type != "file" && draft.type != "folder") return std::nullopt;
  if (draft.type == "file" && draft.filesize < 0) return std::nullopt;
  const std::string batchId = draft.upload ? draft.upload->transferBatchId : std::string();
  // A positive part size in the draft goes before the store's setting; PlanParts still raises it
  // if it is too small, so 1 MiB becomes 5 MiB.
  const std::uint64_t preferred =
      draft.upload && draft.upload->partSize > 0 ? draft.upload->partSize : partSize_.load();

  Asset a;
  a.id = NewId();
  a.type = draft.type;
  a.name = std::move(draft.name);
  a.parentId = parentId;
  a.label = std::move(draft.label);
  a.insertedAt = Clock::now();
  if (a.type == "file") {
    a.filetype = std::move(draft.filetype);
    a.kind = draft.kind != MediaKind::Unsupported ? draft.kind : MediaKindFromFiletype(a.filetype);
    a.filesize = draft.filesize;
    a.frames = std::max<std::int64_t>(draft.frames, 0);
    a.status = "uploading";
    const PartPlan plan = PlanParts(static_cast<std::uint64_t>(a.filesize), preferred);
    a.upload = UploadState{plan.partSize, std::vector<bool>(plan.partCount, false), batchId, false};
  } else {
    a.status = "uploaded";
  }
  {
    std::lock_guard lock(mu_);
    const auto parent = assets_.find(parentId);
    // Check and insertion share one lock, so the parent cannot be deleted in between.
    if (parent == assets_.end() || parent->second.deletedAt || parent->second.type != "folder") return std::nullopt;
    a.projectId = parent->second.projectId;
    // Counts deleted children too, as their index entries remain: after three children, one of
    // them deleted, the next gets index 3.
    a.index = static_cast<int>(children_.count(parentId));
    if (a.type == "file") {
      // The account is charged when the file is announced, as the limits
      // checked before an upload count what is promised, not what arrived.
      const auto project = projects_.find(a.projectId);
      // Each step falls through to end() when a link is missing; the file is then created without
      // charging an account.
      const auto team = project == projects_.end() ? teams_.end() : teams_.find(project->second.teamId);
      const auto account = team == teams_.end() ? accounts_.end() : accounts_.find(team->second.accountId);
      if (account != accounts_.end()) {
        account->second.lifetimeFileCount += 1;
        account->second.storage += a.filesize;
      }
    }
    children_.emplace(parentId, a.id);
    assets_.emplace(a.id, a);
  }
  // Called after the lock is released, because notify takes it again.
  notify(a, AssetEvent::Created);
  return a;
}

// Marks the asset and everything below it with one shared time. Returns false for an unknown or
// already deleted id and for a root folder, which has no parent.
bool Store::Delete(const std::string& id) {
  std::vector<Asset> deleted;
  std::optional<Asset> stack;
  {
    std::lock_guard lock(mu_);
    const auto top = assets_.find(id);
    if (top == assets_.end() || top->second.deletedAt || top->second.parentId.empty()) return false;
    const Time now = Clock::now();
    // A work list replaces recursion, so deep trees do not use up the call stack.
    std::vector<std::string> pending{id};
    while (!pending.empty()) {
      auto it = assets_.find(pending.back());
      pending.pop_back();
      if (it == assets_.end() || it->second.deletedAt) continue;  // a deleted subtree is deleted throughout
      it->second.deletedAt = now;
      // Copied after the mark, so listeners see the deletion time.
      deleted.push_back(it->second);
      auto [first, last] = children_.equal_range(it->first);
      for (auto c = first; c != last; ++c) pending.push_back(c->second);
    }
    // A deleted version leaves its stack; the newest remaining one becomes
    // the cover when it was the cover.
    const auto parent = assets_.find(top->second.parentId);
    // Only the asset named by the caller is taken off its stack. When a whole stack is deleted,
    // its list of versions stays as it was.
    if (parent != assets_.end() && parent->second.type == "version_stack") {
      Asset& s = parent->second;
      std::erase(s.versions, id);
      // The erase comes first, so front() is the newest one left: deleting cover v3 of v3, v2, v1
      // makes v2 the cover. Without any left, the cover is empty.
      if (s.coverAssetId == id) s.coverAssetId = s.versions.empty() ? std::string() : s.versions.front();
      stack = s;
    }
  }
  for (const Asset& a : deleted) notify(a, AssetEvent::Deleted);
  if (stack) notify(*stack, AssetEvent::Updated);
  return true;
}

// fn edits the live record while the lock is held, so it must not call back into the store.
// Listeners get the state it left, after the lock is released.
bool Store::Update(const std::string& id, const std::function<void(Asset&)>& fn, AssetEvent event) {
  Asset changed;
  {
    std::lock_guard lock(mu_);
    const auto it = assets_.find(id);
    if (it == assets_.end() || it->second.deletedAt) return false;
    // Copied because fn may overwrite it, and the old value is needed to find the index entry to
    // remove.
    const std::string oldParent = it->second.parentId;
    fn(it->second);
    it->second.id = id;  // the key of the record cannot change
    if (it->second.parentId != oldParent) {
      unlink(children_, oldParent, id);
      if (!it->second.parentId.empty()) children_.emplace(it->second.parentId, id);
    }
    changed = it->second;
  }
  notify(changed, event);
  return true;
}

// Any id already in the batch is replaced. The new one is copied first, since the batch is moved
// into the map.
std::string Store::CreateTransferBatch(TransferBatch batch) {
  batch.id = NewId();
  std::string id = batch.id;
  std::lock_guard lock(mu_);
  batches_.emplace(id, std::move(batch));
  return id;
}

bool Store::UpdateTransferBatch(const std::string& id, const std::string& status) {
  std::lock_guard lock(mu_);
  const auto it = batches_.find(id);
  if (it == batches_.end()) return false;
  it->second.status = status;
  return true;
}

std::optional<TransferBatch> Store::FindTransferBatch(const std::string& id) const {
  std::lock_guard lock(mu_);
  return findIn(batches_, id);
}

void Store::Subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(listener));
}

// Calls a copy of the listener list without the lock, so a listener may use the store or subscribe
// another, which then hears from the next event on. Changes made by two threads at once may be
// announced in either order.
void Store::notify(const Asset& a, AssetEvent e) {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mu_);
    listeners = listeners_;
  }
  for (const auto& l : listeners) l(a, e);
}

}  // namespace sim::store
