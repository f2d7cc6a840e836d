// The read operations: single assets, folder descendants and share items
// in cursor pages, upload statuses and projects.
#include <set>

#include "apicommon/json_body.h"
#include "apicommon/reach.h"
#include "graphql/nodes.h"
#include "graphql/operations.h"

namespace sim::graphql {

using nlohmann::json;

namespace {

// Goes to ReadPageWindow for folder descendants in folderShape, so account and share folder calls
// page alike.
constexpr std::int64_t kFolderPageFirst = 50;
constexpr std::int64_t kSharePageFirst = 200;
constexpr std::int64_t kStatusPageFirst = 50;
// The refusal text in GetUploadStatus spells this number out, so the two change together.
constexpr std::size_t kMaxStatusIds = 10000;

// Gives a reference into the call's variables, or to a static null when "page" is not there. The
// null is static because a reference to a local would dangle after the return.
const json& pageVariable(const Call& call) {
  static const json kNull;
  auto it = call.variables.find("page");
  return it == call.variables.end() ? kNull : *it;
}

// One window of nodes over a list of assets.
json pageOf(const Call& call, const std::vector<store::Asset>& assets, const PageWindow& w, NodeOptions options) {
  json nodes = json::array();
  // Offsets past the end are cut to the list size and give an empty page rather than a read out of
  // range. With 5 assets, offset 4 and first 2, the loop takes only index 4 and stops at the end
  // of the list.
  for (std::size_t i = std::min(w.offset, assets.size()); i < assets.size() && nodes.size() < w.first; ++i) {
    nodes.push_back(AssetNode(assets[i], call.service, options));
  }
  // The total handed on is the size of the whole list, not the number of nodes in this window.
  return NodePage(std::move(nodes), w, assets.size());
}

// FolderAssetFields: the folder's flags and, for folders only, a page of
// its descendants (other assets have none to list).
Outcome folderShape(const Call& call, const store::Asset& asset, NodeOptions options, json& out) {
  // The common fields are filled in before the page is read, so on a failed outcome the shape is
  // half built and the callers drop it. An empty filetype is written as null, not as an empty
  // text.
  out = {{"__typename", TypeNameOf(asset)},
         {"id", asset.id},
         {"isWatermarked", asset.sessionWatermarked},
         {"forensicallyWatermarked", asset.forensicallyWatermarked},
         {"filetype", asset.filetype.empty() ? json(nullptr) : json(asset.filetype)}};
  // Leaves before the page variable is read, so a malformed page is reported for folders only.
  if (asset.type != "folder") return Outcome::Ok(nullptr);
  PageWindow window;
  if (std::string err = ReadPageWindow(pageVariable(call), kFolderPageFirst, window); !err.empty()) {
    return Outcome::BadInput(err);
  }
  // All descendants down to kDescendantDepth are fetched first and then cut to the window, so the
  // page's total counts the whole list whatever the window is.
  out["descendants"] = pageOf(call, call.service.store.Descendants(asset.id, kDescendantDepth), window, options);
  return Outcome::Ok(nullptr);
}

// The share of the call and one asset inside it.
struct ShareAsset {
  // May be set even when the lookup failed, namely when the share exists but the asset is not in
  // it. Callers therefore test the asset, and may read the link once the asset is there.
  std::optional<store::ReviewLink> link;
  std::optional<store::Asset> asset;
  // Carries the reason whenever asset is empty, and is not to be read otherwise.
  Outcome failure;
};

// Shared by GetShareAsset and GetShareFolderAsset. The steps run from the ids to the share to the
// asset, and the first one that fails sets the outcome.
ShareAsset findShareAsset(const Call& call) {
  ShareAsset out;
  std::string shareId, assetId;
  std::string err = ReadIdVariable(call.variables, "shareId", shareId);
  // The second id is read only when the first was good, so the error reported is that of the first
  // bad variable.
  if (err.empty()) err = ReadIdVariable(call.variables, "assetId", assetId);
  if (!err.empty()) {
    out.failure = Outcome::BadInput(err);
    return out;
  }
  out.link = ShareFor(call, shareId);
  if (!out.link) {
    out.failure = Outcome::NotFound("share " + shareId);
    return out;
  }
  out.asset = call.service.store.FindAsset(assetId);
  // An asset that exists but lies outside the share gets the same answer as one that does not
  // exist, so the reply does not tell the two apart.
  if (!out.asset || !apicommon::InReviewLink(call.service, *out.link, *out.asset)) {
    // Callers take a set asset as success. Without the reset, an asset from outside the share
    // would be returned to them.
    out.asset.reset();
    out.failure = Outcome::NotFound("asset " + assetId);
  }
  return out;
}

}  // namespace

Outcome GetAsset(const Call& call) {
  std::string id;
  if (std::string err = ReadIdVariable(call.variables, "assetId", id); !err.empty()) return Outcome::BadInput(err);
  // The lookup goes through the call's account rather than straight to the store, and an empty
  // result becomes "not found".
  std::optional<store::Asset> asset = AccountAsset(call, id);
  if (!asset) return Outcome::NotFound("asset " + id);
  return Outcome::Ok({{"account", {{"asset", AssetNode(*asset, call.service)}}}});
}

Outcome GetShareAsset(const Call& call) {
  ShareAsset found = findShareAsset(call);
  if (!found.asset) return found.failure;
  // Whether nodes offer downloads follows the share's own setting, so the link found along with
  // the asset is needed here.
  NodeOptions options{.versions = true, .downloads = found.link->downloadingEnabled};
  return Outcome::Ok({{"share", {{"asset", AssetNode(*found.asset, call.service, options)}}}});
}

Outcome GetFolderAsset(const Call& call) {
  std::string id;
  if (std::string err = ReadIdVariable(call.variables, "assetId", id); !err.empty()) return Outcome::BadInput(err);
  std::optional<store::Asset> asset = AccountAsset(call, id);
  if (!asset) return Outcome::NotFound("asset " + id);
  json shape;
  // Account folders use the default node options, where GetShareFolderAsset passes the share's.
  if (Outcome o = folderShape(call, *asset, {}, shape); !o.ok()) return o;
  return Outcome::Ok({{"account", {{"asset", std::move(shape)}}}});
}

Outcome GetShareFolderAsset(const Call& call) {
  ShareAsset found = findShareAsset(call);
  if (!found.asset) return found.failure;
  json shape;
  NodeOptions options{.versions = true, .downloads = found.link->downloadingEnabled};
  if (Outcome o = folderShape(call, *found.asset, options, shape); !o.ok()) return o;
  return Outcome::Ok({{"share", {{"asset", std::move(shape)}}}});
}

Outcome Share(const Call& call) {
  std::string shareId;
  if (std::string err = ReadIdVariable(call.variables, "shareId", shareId); !err.empty()) {
    return Outcome::BadInput(err);
  }
  // The share is looked up before the page is read, so an unknown share is reported even when the
  // page is malformed too.
  std::optional<store::ReviewLink> link = ShareFor(call, shareId);
  if (!link) return Outcome::NotFound("share " + shareId);
  PageWindow window;
  if (std::string err = ReadPageWindow(pageVariable(call), kSharePageFirst, window); !err.empty()) {
    return Outcome::BadInput(err);
  }
  std::vector<store::Asset> items;
  // Items keep the order of the share's id list. Ids the store no longer finds are skipped, so the
  // total counts found assets: 3 ids with one missing give a total of 2.
  for (const std::string& id : link->itemIds) {
    if (std::optional<store::Asset> a = call.service.store.FindAsset(id)) items.push_back(std::move(*a));
  }
  NodeOptions options{.versions = true, .downloads = link->downloadingEnabled};
  json share = {{"__typename", "AdHocAssetsShare"},
                {"id", link->id},
                {"name", link->name},
                {"downloadingEnabled", link->downloadingEnabled},
                {"url", call.service.settings.apiBase + "/shares/" + link->id},
                {"assets", pageOf(call, items, window, options)}};
  return Outcome::Ok({{"share", std::move(share)}});
}

Outcome GetUploadStatus(const Call& call) {
  std::string anchorId;
  if (std::string err = ReadIdVariable(call.variables, "accountAssetId", anchorId); !err.empty()) {
    return Outcome::BadInput(err);
  }
  std::vector<std::string> ids;
  // A missing list is refused before the reader is asked. The reader's own error text is replaced
  // by the one message below, whatever was wrong with the list.
  if (!call.variables.contains("assetIds") || !apicommon::ReadStringList(call.variables, "assetIds", ids).empty()) {
    return Outcome::BadInput(
        "Variable \"$assetIds\" of required type \"[ID!]!\" was not provided or is not a list of IDs.");
  }
  // The limit applies to the list as sent, before repeats are dropped: 10001 copies of one id are
  // refused, while 10000 pass.
  if (ids.size() > kMaxStatusIds) return Outcome::BadInput("at most 10000 asset ids per request");
  PageWindow window;
  if (std::string err = ReadPageWindow(pageVariable(call), kStatusPageFirst, window); !err.empty()) {
    return Outcome::BadInput(err);
  }
  // The anchor asset serves only as a check that the account can reach it; its data does not enter
  // the reply.
  if (!AccountAsset(call, anchorId)) return Outcome::NotFound("asset " + anchorId);
  std::vector<store::Asset> found;
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    // insert reports false for an id seen before, so a, b, a is answered as a, b in the order of
    // first appearance.
    if (!seen.insert(id).second) continue;
    // Ids that do not resolve for the account are left out without an error, so a client finds
    // them by comparing the reply with its request.
    if (std::optional<store::Asset> a = AccountAsset(call, id)) found.push_back(std::move(*a));
  }
  return Outcome::Ok({{"account", {{"assets", pageOf(call, found, window, {})}}}});
}

Outcome GetProject(const Call& call) {
  std::string id;
  if (std::string err = ReadIdVariable(call.variables, "projectId", id); !err.empty()) return Outcome::BadInput(err);
  std::optional<store::Account> account = ApiAccount(call);
  std::optional<store::Project> project = call.service.store.FindProject(id);
  std::optional<store::Account> owner = call.service.store.AccountOfProject(id);
  // A project of another account gets the same answer as an unknown one. The presence tests come
  // first because the last comparison reads through both account values.
  if (!account || !project || !owner || owner->id != account->id) return Outcome::NotFound("project " + id);
  json node = {
      {"id", project->id}, {"workspaceId", project->teamId}, {"private", project->isPrivate}, {"name", project->name}};
  return Outcome::Ok({{"account", {{"project", std::move(node)}}}});
}

}  // namespace sim::graphql
