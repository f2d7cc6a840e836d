// The records of the GraphQL interface: the response envelope and its
// errors, the GraphQL asset shape with its media and transcodes, the paging
// and per-operation result records, and the conversion into api::Asset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/asset.h"
#include "core/error.h"

namespace quenta::api::graphql {

// ---- response envelope ----

struct Error {
  std::string Message;  // "message"
};

struct Response {
  std::vector<graphql::Error> Errors;  // "errors"
  nlohmann::json Data;                 // "data", read later into the operation's result

  // Null without errors; otherwise one error whose text is the messages,
  // in order, joined by a line feed.
  core::Err Error() const;
};

// True when some error message contains "unauthenticated".
bool isUnauthenticated(const Response& response);

// Reads a reply body into out. The body must be one JSON object; "errors",
// when present, a list of objects. "data" is moved, not copied, so a deep
// reply costs no recursion. Fails with a text naming what is wrong.
core::Err ParseResponse(std::string_view body, Response& out);

// ---- the asset record ----

struct Transcode {
  std::string DownloadURL;      // "downloadUrl"
  std::string Key;              // "key": the resolution
  int64_t FileSizeInBytes = 0;  // "filesizeInBytes"
  bool operator==(const Transcode&) const = default;
};

struct DocumentTranscode {
  std::string Url;              // "url"
  int64_t FileSizeInBytes = 0;  // "filesizeInBytes"
};

struct MediaChecksums {
  std::string XXHash;  // "xxHash"
};

struct MediaOriginal {
  std::string DownloadURL;  // "downloadUrl"
};

struct Media {
  MediaChecksums Checksums;                 // "checksums"
  TimePoint UploadedAt{};                   // "uploadCompletedAt"; zero when not sent
  int64_t FileSize = 0;                     // "filesize"
  std::vector<Transcode> VideoTranscodes;   // "videoTranscodes"
  std::vector<Transcode> AudioTranscodes;   // "audioTranscodes"
  std::vector<Transcode> ImageTranscodes;   // "imageTranscodes"
  std::vector<Transcode> ModelTranscodes;   // "modelTranscodes"
  DocumentTranscode PdfDownloadTranscodes;  // "pdfDownload"
  MediaOriginal Original;                   // "original"
};

struct ParentRef {
  std::string ID;  // "id"
};

struct WorkspaceRef {
  std::string AccountID;  // "accountId"
};

struct ProjectRef {
  std::string ID;          // "id"
  WorkspaceRef Workspace;  // "workspace"
};

// An asset as the GraphQL interface describes it (not api::Asset).
struct Asset {
  std::string ID;                          // "id"
  bool IsSessionWatermarked = false;       // "isWatermarked"
  bool IsForensicallyWatermarked = false;  // "forensicallyWatermarked"
  std::string FileType;                    // "filetype"
  std::string TypeName;                    // "__typename": VideoAsset, FolderAsset, ...
  ParentRef Parent;                        // "parent"
  ProjectRef Project;                      // "project"
  std::string Status;                      // "status", in capitals
  std::string AssetType;                   // "assetType", in capitals: FILE, FOLDER, VERSION_STACK
  std::string Name;                        // "name"
  graphql::Media Media;                    // "media"
  std::vector<Asset> Versions;             // "versions": a stack's versions, as the service orders them
  std::vector<std::string> UploadURLs;     // "uploadUrls"
};

// The transcodes of a record in the order the conversion applies them:
// audio, image, video, model, then "pdf_proxy" when the record's pdfDownload
// has an address or a size.
std::vector<Transcode> Transcodes(const Asset& record);

// The api::Asset of a record. A VERSION_STACK stands for its first version
// (a stack without versions is converted as it is).
AssetPtr ToAsset(const Asset& record);

// ---- paging ----

struct PageInfo {
  bool HasNextPage = false;  // "hasNextPage"
  std::string EndCursor;     // "endCursor"
};

struct Descendants {
  std::vector<Asset> Assets;   // "nodes"
  graphql::PageInfo PageInfo;  // "pageInfo"
};

// A folder and one page of its descendants (children and deeper levels).
struct PaginatedFolderAsset {
  std::string ID;                          // "id"
  bool IsSessionWatermarked = false;       // "isWatermarked"
  bool IsForensicallyWatermarked = false;  // "forensicallyWatermarked"
  std::string FileType;                    // "filetype"
  graphql::Descendants Descendants;        // "descendants"

  bool HasMorePages() const { return Descendants.PageInfo.HasNextPage; }
  // The cursor of the following page.
  const std::string& NextPage() const { return Descendants.PageInfo.EndCursor; }
  // The converted nodes whose parent is this folder, in the order received.
  std::vector<AssetPtr> Assets() const;
};

// A share (review link) and one page of its assets.
struct PaginatedShareAsset {
  std::string ID;                    // "id"
  std::string Name;                  // "name"
  bool DownloadingEnabled = false;   // "downloadingEnabled"
  std::string URL;                   // "url"
  graphql::Descendants Descendants;  // "assets"
};

// ---- results, one per operation (read from "data") ----

struct GetAssetResponse {  // account.asset
  graphql::Asset Asset;
};

struct GetShareAssetResponse {  // share.asset
  graphql::Asset Asset;
};

struct PaginatedFolderResponse {  // account.asset
  PaginatedFolderAsset Asset;
};

struct PaginatedShareFolderResponse {  // share.asset
  PaginatedFolderAsset Asset;
};

struct PaginatedShareResponse {  // share
  PaginatedShareAsset Share;

  bool HasMorePages() const { return Share.Descendants.PageInfo.HasNextPage; }
  const std::string& NextPage() const { return Share.Descendants.PageInfo.EndCursor; }
  // Every node converted, in the order received.
  std::vector<AssetPtr> Assets() const;
};

struct StatusesResponse {  // account.assets
  graphql::Descendants Assets;
};

struct CreateTransferBatchResponse {  // createTransferBatch.transferBatch.id
  std::string ID;
};

struct UpdateTransferBatchResponse {  // updateTransferBatch.transferBatch.id (optional)
  std::string ID;
};

struct AssetWithPath {
  graphql::Asset Asset;  // "asset"
};

struct AddAssetTreeToTransferBatchResponse {  // addAssetTreeToTransferBatch.assetWithPaths
  std::vector<AssetWithPath> AssetWithPaths;
};

struct AssetItem {
  graphql::Asset Asset;  // "asset"
};

struct AddAssetsToTransferBatchResponse {  // addAssetsToTransferBatch.assetItems
  std::vector<AssetItem> AssetItems;
};

struct V4Project {
  std::string ID;           // "id"
  std::string WorkspaceId;  // "workspaceId"
  bool Private = false;     // "private"
  std::string Name;         // "name"
};

struct ProjectResponse {  // account.project
  V4Project Project;
};

// ---- decoding ----
// A null or absent member leaves its field as it is; a member of another
// type throws std::runtime_error naming it and where it sits ("in
// \"media\": member \"filesize\" must be a number, not string"). The result
// records also throw when an object on their path from "data" is missing.

void from_json(const nlohmann::json& j, Transcode& t);
void from_json(const nlohmann::json& j, DocumentTranscode& t);
void from_json(const nlohmann::json& j, Media& m);
void from_json(const nlohmann::json& j, Asset& a);
void from_json(const nlohmann::json& j, PageInfo& p);
void from_json(const nlohmann::json& j, Descendants& d);
void from_json(const nlohmann::json& j, PaginatedFolderAsset& f);
void from_json(const nlohmann::json& j, PaginatedShareAsset& s);
void from_json(const nlohmann::json& j, V4Project& p);

void from_json(const nlohmann::json& j, GetAssetResponse& r);
void from_json(const nlohmann::json& j, GetShareAssetResponse& r);
void from_json(const nlohmann::json& j, PaginatedFolderResponse& r);
void from_json(const nlohmann::json& j, PaginatedShareFolderResponse& r);
void from_json(const nlohmann::json& j, PaginatedShareResponse& r);
void from_json(const nlohmann::json& j, StatusesResponse& r);
void from_json(const nlohmann::json& j, CreateTransferBatchResponse& r);
void from_json(const nlohmann::json& j, UpdateTransferBatchResponse& r);
void from_json(const nlohmann::json& j, AddAssetTreeToTransferBatchResponse& r);
void from_json(const nlohmann::json& j, AddAssetsToTransferBatchResponse& r);
void from_json(const nlohmann::json& j, ProjectResponse& r);

}  // namespace quenta::api::graphql
