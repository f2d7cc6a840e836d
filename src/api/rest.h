// The REST v2 services: folder listings, single assets, creation, batch
// deletion, upload statuses, projects, accounts, teams, review-link items
// and library search. Replies are checked as they are decoded: a reply that
// is not JSON or holds a member of a wrong type fails the call that got it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/asset.h"
#include "api/records.h"
#include "apiclient/korvid_client.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/result.h"

namespace quenta::api::rest {

using ClientPtr = std::shared_ptr<apiclient::KorvidClient>;

// Most assets one batch deletion names.
inline constexpr size_t kDeleteGroupSize = 49;

// The query of a folder listing, keys in ascending order, URL-escaped.
std::string FolderQuery();

// The folder's children, one page per queue item (each asset cleaned).
core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& folderID, ClientPtr client);
// The asset with its cover asset (cleaned).
core::Result<AssetPtr> GetAsset(const core::Context& ctx, const std::string& assetID, const ClientPtr& client);
// A new child of parentID; the reply is returned as the service sent it.
core::Result<AssetPtr> CreateAsset(const core::Context& ctx, const Asset& asset, const std::string& parentID,
                                   const ClientPtr& client);
// Deletes in groups of kDeleteGroupSize; the outcome of the last request.
core::Err DeleteAssets(const core::Context& ctx, const std::vector<std::string>& assetIDs, const ClientPtr& client);
core::ChanPtr<AssetsPage> GetUploadStatus(const core::Context& ctx, const std::vector<std::string>& assetIDs,
                                          ClientPtr client);
core::Result<Project> GetProject(const core::Context& ctx, const std::string& projectID, const ClientPtr& client);
core::Result<Account> GetAccount(const core::Context& ctx, const std::string& accountID, const ClientPtr& client);
core::Result<Team> GetTeam(const core::Context& ctx, const std::string& teamID, const ClientPtr& client);
// The assets of a review link's items (items without an asset skipped).
core::ChanPtr<AssetsPage> GetReviewLinkAssets(const core::Context& ctx, const std::string& reviewLinkID,
                                              ClientPtr client);
// Library search: options with its query set to query.
core::Result<std::vector<AssetPtr>> Search(const core::Context& ctx, const std::string& query, Options options,
                                           const ClientPtr& client);

}  // namespace quenta::api::rest
