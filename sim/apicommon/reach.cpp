// Scopes of users (their account) and of review links (their items).
#include "apicommon/reach.h"

#include <algorithm>

namespace sim::apicommon {

namespace {

// Folders nest far less deeply than this; the bound only guards against a
// parent cycle in a hand-written fixture.
constexpr int kMaxAncestors = 1024;

bool isItem(const store::ReviewLink& link, const std::string& id) {
  return std::find(link.itemIds.begin(), link.itemIds.end(), id) != link.itemIds.end();
}

}  // namespace

// Climbs from the asset itself through parentId until an id is among the link's items, so sharing
// a folder covers whatever is nested in it. With items [f] and an asset a whose parent is f, the
// first pass compares a, the second finds f and answers true. An empty parentId or a parent the
// store does not find ends the climb with false.
bool InReviewLink(const Service& service, const store::ReviewLink& link, const store::Asset& asset) {
  std::optional<store::Asset> current = asset;
  for (int i = 0; current && i < kMaxAncestors; ++i) {
    if (isItem(link, current->id)) return true;
    if (current->parentId.empty()) break;
    current = service.store.FindAsset(current->parentId);
  }
  return false;
}

bool InAccount(const Service& service, const std::string& accountId, const store::Asset& asset) {
  // A caller without an account reaches nothing, whatever the store would answer.
  if (accountId.empty()) return false;
  std::optional<store::Account> account = service.store.AccountOfAsset(asset.id);
  return account && account->id == accountId;
}

bool Reaches(const Service& service, const Caller& caller, const store::Asset& asset) {
  // The link is tested first, so a caller carrying both a link and a user gets the link's scope
  // alone.
  if (caller.link) return InReviewLink(service, *caller.link, asset);
  return caller.user && InAccount(service, caller.accountId, asset);
}

std::optional<store::Asset> FindReachableAsset(const Service& service, const Caller& caller, const std::string& id) {
  std::optional<store::Asset> asset = service.store.FindAsset(id);
  if (!asset || !Reaches(service, caller, *asset)) return std::nullopt;
  return asset;
}

bool ReachesProject(const Service& service, const Caller& caller, const std::string& projectId) {
  // A link matches just its own project id; its items play no part here.
  if (caller.link) return caller.link->projectId == projectId;
  if (!caller.user) return false;
  std::optional<store::Account> account = service.store.AccountOfProject(projectId);
  return account && account->id == caller.accountId;
}

}  // namespace sim::apicommon
