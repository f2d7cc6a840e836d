// Folder: the tree pass over the flattened subtree, the library search for
// the names left, and the joined, deduplicated result; MatchesSearchName.
#include "conform/folder_search.h"

#include <algorithm>
#include <unordered_set>

#include "api/facade.h"
#include "api/records.h"
#include "conform/detail/folder_tree.h"
#include "conform/detail/path_text.h"
#include "core/diag_log.h"
#include "core/format.h"

namespace quenta::conform {

namespace {

using detail::FlatTree;

// Removes the first entry equal to name.
void removeEntry(std::vector<std::string>& names, const std::string& name) {
  if (auto it = std::find(names.begin(), names.end(), name); it != names.end()) names.erase(it);
}

// findFolders: each tree entry whose name matches a remaining name takes
// that name (each name at most once).
std::vector<FoundAsset> findFolders(const FlatTree& tree, std::vector<std::string>& remaining) {
  std::vector<FoundAsset> found;
  for (const auto& [id, asset] : tree) {
    if (!asset) continue;
    Match match = MatchesSearchName(remaining, asset->Name);
    if (!match.Found) continue;
    removeEntry(remaining, match.Name);
    found.push_back(FoundAsset{asset, std::move(match.Name)});
  }
  return found;
}

// The largest of the results named like name (extensions aside) that lie
// in the searched folder's subtree: their parent is the folder itself or an
// entry of its tree. The earlier one of equal sizes; null when none.
api::AssetPtr bestResult(const std::vector<api::AssetPtr>& results, const std::string& name, const FlatTree& tree,
                         const std::string& folderID) {
  api::AssetPtr best;
  for (const api::AssetPtr& result : results) {
    if (!result || detail::WithoutExt(result->Name) != detail::WithoutExt(name)) continue;  // filterOutNonMatching
    if (result->ParentID != folderID && !tree.contains(result->ParentID)) continue;          // filterTreeAssets
    if (!best || result->Filesize > best->Filesize) best = result;                           // reduceToLargestAsset
  }
  return best;
}

// findFiles: one library search per remaining name, in order.
std::vector<FoundAsset> findFiles(const core::Context& ctx, const std::string& accountID, const api::Asset& folder,
                                  const FlatTree& tree, std::vector<std::string>& remaining,
                                  const std::shared_ptr<apiclient::KorvidClient>& client) {
  api::Options options;
  options.AccountID = accountID;
  options.ProjectID = folder.ProjectID;
  options.Filter = {{"type", std::string(api::kFileType)}};
  options.IncludeSharedProjects = true;
  options.PageSize = kSearchPageSize;
  std::vector<FoundAsset> found;
  const std::vector<std::string> names = remaining;
  for (const std::string& name : names) {
    auto [results, err] = api::search::Asset(ctx, std::string(detail::WithoutExt(name)), options, client);
    if (err) {
      core::Logf("%v", err);
      continue;
    }
    if (api::AssetPtr best = bestResult(results, name, tree, folder.ID)) {
      found.push_back(FoundAsset{std::move(best), name});
      removeEntry(remaining, name);
    }
  }
  return found;
}

// deduplicateFoundAssets: the first entry of each asset identifier.
std::vector<FoundAsset> deduplicate(std::vector<FoundAsset> found) {
  std::unordered_set<std::string> seen;
  std::vector<FoundAsset> out;
  for (FoundAsset& entry : found) {
    if (seen.insert(entry.Asset->ID).second) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Match MatchesSearchName(const std::vector<std::string>& searchNames, const std::string& assetName) {
  const std::string_view asset = detail::WithoutExt(assetName);
  for (const std::string& name : searchNames) {
    if (detail::WithoutExt(name) == asset) return Match{true, name};
  }
  return Match{};
}

SearchResult Folder(const core::Context& ctx, const std::string& folderID, const std::string& accountID,
                    const std::vector<std::string>& searchNames,
                    const std::shared_ptr<apiclient::KorvidClient>& client) {
  SearchResult result;
  result.Missing = searchNames;
  auto [folder, err] = api::GetAsset(ctx, folderID, client);
  if (!err && !folder) err = core::Errorf("no asset returned for folder %s", folderID);
  if (err) {
    core::Logf("%v", err);
    return result;
  }
  auto [tree, treeErr] = detail::GetFlatTree(ctx, folderID, kTreeDepth, client);
  if (treeErr) {
    core::Logf("%v", treeErr);
    return result;
  }
  std::vector<FoundAsset> found = findFolders(tree, result.Missing);
  if (!result.Missing.empty()) {
    std::vector<FoundAsset> searched = findFiles(ctx, accountID, *folder, tree, result.Missing, client);
    found.insert(found.end(), std::make_move_iterator(searched.begin()), std::make_move_iterator(searched.end()));
  }
  result.Found = deduplicate(std::move(found));
  return result;
}

}  // namespace quenta::conform
