// The records of the simulated service: accounts, teams, projects, assets,
// review links, users and transfer batches. Plain values; the Store owns
// the live copies and hands out snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::store {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

struct Plan {
  std::string id;
  bool enterprise = false;
  std::int64_t lifetimeFileLimit = 0;  // 0: unlimited
};

struct Subscription {
  std::string id;
  std::int64_t totalStorageLimit = 0;  // 0: unlimited
  std::int64_t totalLifetimeFileLimit = 0;
  std::int64_t totalArchivedStorageLimit = 0;
  std::optional<Time> cancelledAt;
};

struct Account {
  std::string id;
  int version = 2;  // 2: REST accounts, 4: GraphQL accounts
  std::string displayName;
  std::string ownerId;
  Plan plan;
  Subscription subscription;
  std::int64_t storage = 0;
  std::int64_t archivedStorage = 0;
  std::int64_t lifetimeFileCount = 0;
  std::optional<Time> unpaidAt, lockedAt, delinquentAt, deletedAt;
  Time insertedAt{};
};

struct Team {
  std::string id;
  std::string accountId;
  std::string name;
  std::string creatorId;
  Time insertedAt{};
};

struct Project {
  std::string id;
  std::string teamId;
  std::string name;
  std::string ownerId;
  std::string rootAssetId;  // the project's root folder
  bool isPrivate = false;
  bool readOnly = false;
  bool shared = false;
  std::string archiveStatus;  // "" or "archived"
  std::optional<Time> archivedAt, deletedAt;
  Time insertedAt{};
};

// Bytes of one object in storage: a file on disk, its size and xxHash64
// (16 lower-case hexadecimal digits).
struct Blob {
  std::string key;   // storage key: the last segment of its address
  std::string path;  // where the bytes are on disk
  std::uint64_t size = 0;
  std::string xxHash;
};
using BlobRef = std::shared_ptr<const Blob>;

// The media class of a file asset; its GraphQL type name.
enum class MediaKind { Video, Audio, Image, Document, Model, Interactive, InteractiveLive, Unsupported };
const char* TypeName(MediaKind kind);          // "VideoAsset", ...
MediaKind MediaKindFromName(std::string_view); // "video", "audio", ... (Unsupported when unknown)
// The kind a media type stands for ("video/mp4": Video; Unsupported when none).
MediaKind MediaKindFromFiletype(std::string_view filetype);

struct Transcode {
  std::string key;  // resolution: "h264_360", "image_full", "pdf_proxy", ...
  BlobRef blob;
};

// Progress of an upload: one address per part, parts of at least 5 MiB.
struct UploadState {
  std::uint64_t partSize = 0;
  std::vector<bool> received;  // per part
  std::string transferBatchId;
  bool assembled = false;      // every part arrived and the file was put together
};

struct Asset {
  std::string id;
  std::string type;  // "file", "folder", "version_stack"
  std::string name;
  std::string parentId;
  std::string projectId;
  std::string filetype;  // media type, "video/mp4"
  MediaKind kind = MediaKind::Unsupported;
  std::string status;    // "uploading", "uploaded", "transcoded"
  std::int64_t filesize = 0;
  std::int64_t frames = 0;
  BlobRef original;      // null: the service offers no original download
  std::vector<Transcode> transcodes;
  std::string xxHash;    // of the original; empty until known
  bool sessionWatermarked = false;
  bool forensicallyWatermarked = false;
  std::vector<std::string> versions;  // version stack: version ids, newest first
  std::string coverAssetId;           // version stack: the version shown
  int versionNumber = 0;              // a version inside a stack
  std::string label;
  int index = 0;
  Time insertedAt{};
  std::optional<Time> uploadCompletedAt, uploadFailedAt, deletedAt;
  std::optional<UploadState> upload;  // set while and after the asset is uploaded
};

struct ReviewLink {
  std::string id;
  std::string projectId;
  std::string name;
  std::string password;  // empty: no password
  std::vector<std::string> itemIds;  // assets shown by the link, in order
  bool downloadingEnabled = true;
};

struct User {
  std::string id;
  std::string email;
  std::string accountId;  // the account the user works in
};

struct TransferBatch {
  std::string id;
  std::string accountId;
  std::string name;
  std::string status;  // "PROCESSING", "UPLOADING", ...
  int topLevelFileCount = 0, topLevelFolderCount = 0, totalFileCount = 0;
};

}  // namespace sim::store
