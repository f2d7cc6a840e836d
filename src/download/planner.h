// The download planner: turns a request (asset records, asset identifiers
// or a whole review link) into a download job. It walks folder trees depth
// first, decides for every file whether and where it lands on disk, reports
// what it refuses as skipped or failed items of the same job, and hands
// each planned file to the job at once so transfers start while planning
// goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/asset.h"
#include "apiclient/korvid_client.h"
#include "core/context.h"
#include "core/result.h"
#include "transfer/manager.h"

namespace quenta::download {

// One download request.
struct Settings {
  std::string JobID;             // required
  std::string JobName;
  std::string TargetFolderPath;  // required
  std::shared_ptr<apiclient::KorvidClient> Client;  // required
  transfer::ManagerPtr Manager;  // required, of type "download"
  apiclient::ReviewLinkHeaders ReviewLinkHeaders;
  std::string LogFolderPath;     // empty: TargetFolderPath
  std::string LogFileName;
  std::vector<std::string> ExcludeAssetIds;  // left out at every level
  int64_t AccountVersion = 0;    // 4: the GraphQL form of the service
  std::string Proxy;             // the resolution; empty or "original": originals

  // The first missing requirement.
  core::Err validate() const;
};

// A folder still to be walked and the local folder it is created in.
struct FolderAssetPath {
  api::AssetPtr Asset;
  std::string ParentPath;
};

// What a planning run returns: the local paths of the top-level files and
// folders it planned, the job log's path, and the error that ended it.
struct Plan {
  std::vector<std::string> Paths;
  std::string LogFilePath;
  core::Err Err;
};

Plan Assets(const core::Context& ctx, const std::vector<api::AssetPtr>& assets, const Settings& settings);
Plan AssetsByID(const std::vector<std::string>& assetIDs, const Settings& settings);
Plan ReviewLinkAll(const Settings& settings);

// ctx with the job id (job log), the review-link headers when there are
// any, the client's extra headers, and the GraphQL marker for accounts of
// version 4.
core::Context createDownloadContext(const core::Context& ctx, const Settings& settings);

// Name groups of a list of assets (a version stack counts as its cover),
// each group sorted by upload time, earliest first, under the three
// conflict settings when it holds files.
using NameGroups = std::map<std::string, std::vector<api::AssetPtr>>;
NameGroups sortAssets(const std::vector<api::AssetPtr>& assets, const std::string& conflict);

// The volume holding a folder: its size and the bytes in use.
struct VolumeUsage {
  int64_t Total = 0;
  int64_t Used = 0;
};
using VolumeUsageFunc = std::function<core::Result<VolumeUsage>(const std::string& folder)>;
// Replaces the operating system's answer (null: statvfs again). Tests only.
void SetVolumeUsageForTest(VolumeUsageFunc query);

// Null when bytes fit in the free space of folder's volume (or when the
// volume cannot be asked).
core::Err hasEnoughSpaceToDownload(int64_t bytes, const std::string& folder);

}  // namespace quenta::download
