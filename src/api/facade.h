// The one door of the rest of the system to the service: each operation
// sends its GraphQL form when the request scope carries the GraphQL server
// marker (accounts of version 4) and its REST form otherwise; and the
// services that exist over REST alone (accounts, teams, the relationship
// walks, library search).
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

namespace quenta::api {

using ClientPtr = std::shared_ptr<apiclient::KorvidClient>;

// A folder's direct children, page by page. Read the queue until it closes.
core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& folderID, ClientPtr client);
core::Result<AssetPtr> GetAsset(const core::Context& ctx, const std::string& assetID, const ClientPtr& client);
// A new asset under parentID; batchID is the transfer batch (GraphQL only).
core::Result<AssetPtr> CreateAsset(const core::Context& ctx, const Asset& asset, const std::string& parentID,
                                   const std::string& batchID, const ClientPtr& client);
// REST only: deletes in groups; nothing to do over GraphQL.
core::Err DeleteAssets(const core::Context& ctx, const std::vector<std::string>& assetIDs, const ClientPtr& client);
core::ChanPtr<AssetsPage> GetUploadStatus(const core::Context& ctx, const std::vector<std::string>& assetIDs,
                                          ClientPtr client);
// GraphQL only: the batch's identifier; REST fails.
core::Result<std::string> CreateTransferBatch(const core::Context& ctx, const std::string& accountID,
                                              const std::string& batchName, int64_t topLevelFileCount,
                                              int64_t topLevelFolderCount, int64_t totalFileCount,
                                              const ClientPtr& client);
// GraphQL only: sets the batch's status; nothing to do over REST.
core::Err UpdateTransferBatch(const core::Context& ctx, const std::string& batchID, const std::string& status,
                              const ClientPtr& client);
core::Result<Project> GetProject(const core::Context& ctx, const std::string& projectID, const ClientPtr& client);

// The error of CreateTransferBatch in a REST scope.
inline constexpr std::string_view kNoTransferBatchOverRest = "CreateTransferBatch is not supported in REST API";

namespace reviewlinks {
// The assets of a review link's items, page by page.
core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& reviewLinkID, ClientPtr client);
}  // namespace reviewlinks

// REST only.
core::Result<Account> GetAccount(const core::Context& ctx, const std::string& accountID, const ClientPtr& client);
core::Result<Team> GetTeam(const core::Context& ctx, const std::string& teamID, const ClientPtr& client);
// The asset, then its project; stops at the first failure.
core::Result<Project> GetProjectByAssetID(const core::Context& ctx, const std::string& assetID,
                                          const ClientPtr& client);
// The team, then its account; stops at the first failure.
core::Result<Account> GetAccountByTeamID(const core::Context& ctx, const std::string& teamID,
                                         const ClientPtr& client);

namespace search {
// Library search for query with options (REST).
core::Result<std::vector<AssetPtr>> Asset(const core::Context& ctx, const std::string& query, Options options,
                                          const ClientPtr& client);
}  // namespace search

}  // namespace quenta::api
