// The GraphQL operations this system sends: their names and the fixed
// document text of each (operation, fragments and selections), kept in one
// place so that what is asked for and what is read can be compared.
#pragma once

#include <string>
#include <string_view>

namespace quenta::api::graphql {

// Operation names, sent as "operationName" and defined by their documents.
inline constexpr std::string_view kGetAsset = "GetAsset";
inline constexpr std::string_view kGetShareAsset = "GetShareAsset";
inline constexpr std::string_view kGetFolderAsset = "GetFolderAsset";
inline constexpr std::string_view kGetShareFolderAsset = "GetShareFolderAsset";
inline constexpr std::string_view kShare = "Share";
inline constexpr std::string_view kGetUploadStatus = "GetUploadStatus";
inline constexpr std::string_view kCreateTransferBatch = "CreateTransferBatch";
inline constexpr std::string_view kUpdateTransferBatch = "UpdateTransferBatch";
inline constexpr std::string_view kAddAssetsToTransferBatch = "AddAssetsToTransferBatch";
inline constexpr std::string_view kAddAssetTreeToTransferBatch = "AddAssetTreeToTransferBatch";
inline constexpr std::string_view kGetProject = "GetProject";

// The document that defines the named operation, with every fragment it
// spreads; the empty text for a name that is not one of the above.
const std::string& Document(std::string_view operationName);

}  // namespace quenta::api::graphql
