// The folder tree of the service (internal): one request for a folder's
// subtree to a fixed depth, flattened into a map by asset identifier.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/asset.h"
#include "apiclient/korvid_client.h"
#include "core/context.h"
#include "core/result.h"

namespace quenta::conform::detail {

// Asset identifier -> asset, over every folder's list of children.
using FlatTree = std::map<std::string, api::AssetPtr>;

// GET /v2/assets/FOLDER/tree?depth=DEPTH, its lists of children flattened
// (a later record of the same identifier replaces an earlier one). The
// folder itself is not an entry, only what lies beneath it.
core::Result<FlatTree> GetFlatTree(const core::Context& ctx, const std::string& folderID, int depth,
                                   const std::shared_ptr<apiclient::KorvidClient>& client);

}  // namespace quenta::conform::detail
