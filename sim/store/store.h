// The live state of the simulated service, shared by every route. One lock
// guards it all; callers get copies, so nothing they hold changes under them.
// Changes to assets are announced to subscribers (the realtime channel).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/content.h"
#include "store/model.h"

namespace sim::store {

// What happened to an asset, for subscribers.
enum class AssetEvent { Created, Updated, UploadCompleted, Deleted };

class Store {
 public:
  explicit Store(ContentStore& content);

  // --- seeding (fixture loading) ---
  void PutAccount(Account a);
  void PutTeam(Team t);
  void PutProject(Project p);
  void PutAsset(Asset a);
  void PutReviewLink(ReviewLink r);
  void PutUser(User u, std::string refreshToken);

  // --- lookups (copies) ---
  std::optional<Account> FindAccount(const std::string& id) const;
  std::optional<Team> FindTeam(const std::string& id) const;
  std::optional<Project> FindProject(const std::string& id) const;
  std::optional<Asset> FindAsset(const std::string& id) const;  // deleted assets excluded
  std::optional<ReviewLink> FindReviewLink(const std::string& id) const;
  std::optional<User> FindUser(const std::string& id) const;
  std::optional<User> UserForRefreshToken(const std::string& refreshToken) const;
  // The account an asset, project or team belongs to.
  std::optional<Account> AccountOfProject(const std::string& projectId) const;
  std::optional<Account> AccountOfAsset(const std::string& assetId) const;
  std::vector<Account> Accounts() const;
  std::vector<Project> Projects() const;

  // Direct children of a folder, sorted by name then id; deleted excluded.
  std::vector<Asset> Children(const std::string& folderId) const;
  // Every descendant down to maxDepth levels (1: children only), depth
  // first, each folder before its contents, siblings sorted as Children.
  std::vector<Asset> Descendants(const std::string& folderId, int maxDepth) const;
  // Library search: files of an account whose name contains the query
  // (case-insensitive), optionally within one project, at most limit.
  std::vector<Asset> Search(const std::string& accountId, const std::string& projectId,
                            const std::string& query, const std::string& type, bool includeShared,
                            std::size_t limit) const;

  // --- changes ---
  // A new folder or file asset under a parent folder, with a new id. A file
  // gets an upload state with parts of at least 5 MiB (PlanParts of its size
  // and the draft's upload part size when set, else the store's) and status
  // "uploading", and counts towards its account's file count and storage;
  // a folder is complete at once (status "uploaded"). Fails (nullopt) when
  // the parent is not a live folder or the draft is neither a folder nor a
  // file of non-negative size.
  std::optional<Asset> CreateChild(const std::string& parentId, Asset draft);
  // Part size offered to new uploads (raised to the 5 MiB minimum).
  void SetUploadPartSize(std::uint64_t bytes);
  std::uint64_t UploadPartSize() const { return partSize_; }
  // Marks an asset (and a folder's whole subtree) deleted. False when
  // unknown, already deleted, or a project's root folder.
  bool Delete(const std::string& id);
  // Applies fn to the live asset under the lock; false when unknown.
  bool Update(const std::string& id, const std::function<void(Asset&)>& fn, AssetEvent event);

  std::string CreateTransferBatch(TransferBatch batch);  // returns its new id
  bool UpdateTransferBatch(const std::string& id, const std::string& status);
  std::optional<TransferBatch> FindTransferBatch(const std::string& id) const;

  using Listener = std::function<void(const Asset&, AssetEvent)>;
  // Listeners run after the change, outside the lock, on the changing thread.
  void Subscribe(Listener listener);

  ContentStore& Content() { return content_; }

 private:
  void notify(const Asset& a, AssetEvent e);

  ContentStore& content_;
  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;      // guarded by mu_
  std::map<std::string, Team> teams_;            // guarded by mu_
  std::map<std::string, Project> projects_;      // guarded by mu_
  std::map<std::string, Asset> assets_;          // guarded by mu_
  std::multimap<std::string, std::string> children_;  // parent id -> child id; guarded by mu_
  std::map<std::string, ReviewLink> reviewLinks_;     // guarded by mu_
  std::map<std::string, User> users_;                 // guarded by mu_
  std::map<std::string, std::string> refreshTokens_;  // refresh token -> user id; guarded by mu_
  std::map<std::string, TransferBatch> batches_;      // guarded by mu_
  std::vector<Listener> listeners_;                   // guarded by mu_
  std::atomic<std::uint64_t> partSize_{16ull << 20};  // offered to new uploads
};

// Size of upload parts for a file: the service cuts files into parts of at
// least 5 MiB and at most 10000 parts.
struct PartPlan {
  std::uint64_t partSize;
  std::size_t partCount;
};
PartPlan PlanParts(std::uint64_t filesize, std::uint64_t preferredPartSize);

// A random version-4 UUID in its 36-character text form.
std::string NewId();

}  // namespace sim::store
