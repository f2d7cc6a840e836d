// The search of a folder's subtree for an edit's source file names: the
// folder tree first (image sequences stored as folders included), then the
// library search for the names left; and the report of the outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/asset.h"
#include "apiclient/korvid_client.h"
#include "core/context.h"

namespace quenta::conform {

// An asset together with the search name it was found for.
struct FoundAsset {
  api::AssetPtr Asset;
  std::string MatchedSearchName;

  // The asset's own operations.
  const api::Asset* operator->() const { return Asset.get(); }
};

struct SearchResult {
  std::vector<FoundAsset> Found;      // tree finds first, then search finds; each asset once
  std::vector<std::string> Missing;   // the names nothing was found for, in their order
};

// How deep the folder tree is fetched, and the options of each library
// search (first page only).
inline constexpr int kTreeDepth = 20;
inline constexpr int64_t kSearchPageSize = 10;

// Finds each of searchNames in the subtree of folderID. Service errors never
// fail the search: each leaves one diagnostic line, and the names it
// concerns stay missing (all of them when the folder or its tree cannot be
// fetched).
SearchResult Folder(const core::Context& ctx, const std::string& folderID, const std::string& accountID,
                    const std::vector<std::string>& searchNames,
                    const std::shared_ptr<apiclient::KorvidClient>& client);

struct Match {
  bool Found = false;
  std::string Name;  // the matching search name
};

// The first of searchNames that, without its extension, equals assetName
// without its extension, byte for byte.
Match MatchesSearchName(const std::vector<std::string>& searchNames, const std::string& assetName);

// The report for the job log: a found section ("(TYPE) NAME\t| matching:
// SEARCH NAME" per asset) and a missing section (one name per line), each
// a title underlined with as many "=" as the title has bytes.
std::string PrettyPrintReport(const std::vector<FoundAsset>& found, const std::vector<std::string>& missing);

}  // namespace quenta::conform
