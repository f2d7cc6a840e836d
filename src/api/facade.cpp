// The facade: each operation picks the GraphQL or the REST form by the
// request scope's server marker; the relationship walks; library search.
#include "api/facade.h"

#include "api/graphql.h"
#include "api/rest.h"
#include "net/server_context.h"

namespace quenta::api {

// Chooses the protocol for each call and forwards the arguments, keeping no state of its own.
// Where both protocols offer an operation, the server marker in the context decides; accounts,
// teams and library search go to REST whatever the marker says. Operations that one protocol lacks
// either succeed without a request or fail, depending on whether the caller needs a result. The
// two relationship walks are built from the single lookups in this same layer, so they follow its
// choices.
core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& folderID, ClientPtr client) {
  if (net::IsGraphQlServer(ctx)) return graphql::GetAssets(ctx, folderID, std::move(client));
  return rest::GetAssets(ctx, folderID, std::move(client));
}

core::Result<AssetPtr> GetAsset(const core::Context& ctx, const std::string& assetID, const ClientPtr& client) {
  if (net::IsGraphQlServer(ctx)) return graphql::GetAsset(ctx, assetID, client);
  return rest::GetAsset(ctx, assetID, client);
}

core::Result<AssetPtr> CreateAsset(const core::Context& ctx, const Asset& asset, const std::string& parentID,
                                   const std::string& batchID, const ClientPtr& client) {
  if (net::IsGraphQlServer(ctx)) return graphql::CreateAssetForTransferBatch(ctx, asset, parentID, batchID, client);
  // The batch identifier is dropped here, since the REST form takes none.
  return rest::CreateAsset(ctx, asset, parentID, client);
}

core::Err DeleteAssets(const core::Context& ctx, const std::vector<std::string>& assetIDs, const ClientPtr& client) {
  // Reports success without sending anything, so a null error does not prove that the assets are
  // gone.
  if (net::IsGraphQlServer(ctx)) return nullptr;
  return rest::DeleteAssets(ctx, assetIDs, client);
}

core::ChanPtr<AssetsPage> GetUploadStatus(const core::Context& ctx, const std::vector<std::string>& assetIDs,
                                          ClientPtr client) {
  if (net::IsGraphQlServer(ctx)) return graphql::GetUploadStatus(ctx, assetIDs, std::move(client));
  return rest::GetUploadStatus(ctx, assetIDs, std::move(client));
}

core::Result<std::string> CreateTransferBatch(const core::Context& ctx, const std::string& accountID,
                                              const std::string& batchName, int64_t topLevelFileCount,
                                              int64_t topLevelFolderCount, int64_t totalFileCount,
                                              const ClientPtr& client) {
  // Fails, unlike the update below, because the caller expects an identifier and none can be
  // given. Callers in a REST scope have to avoid this call or handle the error.
  if (!net::IsGraphQlServer(ctx)) return core::NewErr(std::string(kNoTransferBatchOverRest));
  return graphql::CreateTransferBatch(ctx, accountID, client, batchName, topLevelFileCount, topLevelFolderCount,
                                      totalFileCount);
}

core::Err UpdateTransferBatch(const core::Context& ctx, const std::string& batchID, const std::string& status,
                              const ClientPtr& client) {
  // A REST scope has no batch to update, so code shared by both protocols can call this without
  // checking the marker.
  if (!net::IsGraphQlServer(ctx)) return nullptr;
  return graphql::UpdateTransferBatch(ctx, client, batchID, status);
}

core::Result<Project> GetProject(const core::Context& ctx, const std::string& projectID, const ClientPtr& client) {
  if (net::IsGraphQlServer(ctx)) return graphql::GetProject(ctx, projectID, client);
  return rest::GetProject(ctx, projectID, client);
}

namespace reviewlinks {
core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& reviewLinkID, ClientPtr client) {
  // A review link is a share in the GraphQL form, and its identifier is passed on as the share's.
  if (net::IsGraphQlServer(ctx)) return graphql::GetShareAssets(ctx, reviewLinkID, std::move(client));
  return rest::GetReviewLinkAssets(ctx, reviewLinkID, std::move(client));
}
}  // namespace reviewlinks

core::Result<Account> GetAccount(const core::Context& ctx, const std::string& accountID, const ClientPtr& client) {
  return rest::GetAccount(ctx, accountID, client);
}

core::Result<Team> GetTeam(const core::Context& ctx, const std::string& teamID, const ClientPtr& client) {
  return rest::GetTeam(ctx, teamID, client);
}

core::Result<Project> GetProjectByAssetID(const core::Context& ctx, const std::string& assetID,
                                          const ClientPtr& client) {
  // Both steps read the marker from the same context, so they use the same protocol.
  auto [asset, err] = GetAsset(ctx, assetID, client);
  if (err) return err;
  // Reached only after the asset was fetched without error, so the pointer is followed after the
  // check.
  return GetProject(ctx, asset->ProjectID, client);
}

core::Result<Account> GetAccountByTeamID(const core::Context& ctx, const std::string& teamID,
                                         const ClientPtr& client) {
  // Two REST requests even in a GraphQL scope, because GetTeam and GetAccount do not look at the
  // marker.
  auto [team, err] = GetTeam(ctx, teamID, client);
  if (err) return err;
  return GetAccount(ctx, team.AccountID, client);
}

namespace search {
core::Result<std::vector<AssetPtr>> Asset(const core::Context& ctx, const std::string& query, Options options,
                                          const ClientPtr& client) {
  // Within this namespace the name Asset means this function; the record type would have to be
  // written api::Asset.
  return rest::Search(ctx, query, std::move(options), client);
}
}  // namespace search

}  // namespace quenta::api
