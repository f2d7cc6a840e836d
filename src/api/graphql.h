// The GraphQL services of accounts of version 4: the request envelope with
// its one token renewal, single assets, paged folder, share and upload-status
// listings, transfer batches and the assets added to them, and projects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/asset.h"
#include "api/graphql_records.h"
#include "api/records.h"
#include "apiclient/korvid_client.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/result.h"

namespace quenta::api::graphql {

using ClientPtr = std::shared_ptr<apiclient::KorvidClient>;

// Page sizes of the listings.
inline constexpr int64_t kFolderPageSize = 50;
inline constexpr int64_t kSharePageSize = 200;
inline constexpr int64_t kStatusPageSize = 50;

// The envelope of an operation: {"operationName", "variables", "query"},
// the query being the operation's document.
nlohmann::ordered_json Payload(std::string_view operationName, nlohmann::ordered_json variables);

// Reads a response's "data" into the caller's result; throws on a record it
// cannot read.
using DataDecoder = std::function<void(const nlohmann::json& data)>;

// POSTs payload to "/graphql" and reads the answer's data with result. A
// transport or HTTP failure of the client is returned as it is; errors in
// the answer become one error of their messages joined by line feeds, and
// result is not called. When a message says "unauthenticated", the token is
// renewed and the payload sent once more (never a third time).
core::Result<apiclient::ApiResponse> Request(const core::Context& ctx, const nlohmann::ordered_json& payload,
                                             const DataDecoder& result, const ClientPtr& client);

// As above, reading the data into out (left as it was on any failure).
template <class T>
core::Result<apiclient::ApiResponse> Request(const core::Context& ctx, const nlohmann::ordered_json& payload, T& out,
                                             const ClientPtr& client) {
  return Request(ctx, payload, DataDecoder([&out](const nlohmann::json& data) { out = data.template get<T>(); }),
                 client);
}

// One asset. With review-link headers in ctx it is asked of that share.
core::Result<AssetPtr> GetAsset(const core::Context& ctx, const std::string& assetID, const ClientPtr& client);

// The direct children of a folder (of the share in ctx's review-link
// headers when there is one), a page of up to 50 at a time.
//
// The listings below each run one task that sends a page over the returned
// queue only when the consumer takes it, and closes the queue when done. A
// failed request ends a listing with one page holding the error. The task
// also stops when the consumer closes the queue or ctx ends (the queue is
// then closed without a further page).
core::ChanPtr<AssetsPage> GetAssets(const core::Context& ctx, const std::string& folderID, const ClientPtr& client);

// Every asset of a share (review link), 200 at a time.
core::ChanPtr<AssetsPage> GetShareAssets(const core::Context& ctx, const std::string& shareID, const ClientPtr& client);

// The upload state (checksum, upload time) of assets of one account, 50 at a
// time. An empty list closes the queue without a request.
core::ChanPtr<AssetsPage> GetUploadStatus(const core::Context& ctx, const std::vector<std::string>& assetIDs,
                                          const ClientPtr& client);

// Opens a transfer batch for an upload; its identifier.
core::Result<std::string> CreateTransferBatch(const core::Context& ctx, const std::string& accountID,
                                              const ClientPtr& client, const std::string& batchName,
                                              int64_t topLevelFileCount, int64_t topLevelFolderCount,
                                              int64_t totalFileCount);

// Creates asset (a folder, or else a file of its size, type and name) in
// the folder parentID as part of a transfer batch; the new asset with its
// identifier and upload addresses. A reply that lists no asset fails.
core::Result<AssetPtr> CreateAssetForTransferBatch(const core::Context& ctx, const api::Asset& asset,
                                                   const std::string& parentID, const std::string& batchID,
                                                   const ClientPtr& client);

// Sets a batch's status ("UPLOADING", "PROCESSING", ...).
core::Err UpdateTransferBatch(const core::Context& ctx, const ClientPtr& client, const std::string& batchID,
                              const std::string& status);

// A project: ID, TeamID (its workspace) and Name; nothing else is filled.
core::Result<api::Project> GetProject(const core::Context& ctx, const std::string& projectID, const ClientPtr& client);

}  // namespace quenta::api::graphql
