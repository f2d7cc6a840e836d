// "download-assets": the desktop app's request to download assets (records,
// identifiers or a whole review link) to a local folder. Checks the
// destination, names the job and its log, runs the download planner and
// answers on the reply event the request names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/asset.h"
#include "apiclient/korvid_client.h"
#include "core/result.h"
#include "download/planner.h"
#include "ipc/bus.h"
#include "transfer/manager.h"

namespace quenta::commands {

// The request's data (also the first part of a conform request).
struct DownloadAssets {
  std::string JobID;                 // "jobId"
  std::string JobName;               // "jobName"
  std::string TargetFolderPath;      // "destination"
  std::vector<std::string> AssetIds;         // "assetIds"
  std::vector<std::string> ExcludeAssetIds;  // "excludedAssets"
  std::vector<api::AssetPtr> Assets;         // "assets"
  bool HasAssets = false;                    // "assets" was an array (even empty)
  std::string LogFileName;           // "logFileName"
  std::string LogFolderPath;         // "logFolderPath"
  std::string ProxyResolution;       // "proxy"
  apiclient::ReviewLinkHeaders ReviewLinkHeaders;  // "reviewLinkHeaders"
  bool ReviewLinkDownloadAll = false;  // "reviewLinkDownloadAll"
  int64_t AccountVersion = 0;          // "accountVersion"
};

// Reads the members of obj (a JSON object) into out; the error names the
// member of a wrong type.
core::Err ReadDownloadAssets(const nlohmann::json& obj, DownloadAssets& out);

// The job's name: the given one; else one asset's name, or "Download
// Batch" for a list of assets or of several identifiers; else "Download".
std::string CreateDownloadJobName(const DownloadAssets& request);

// The planner's settings from the request's members as given.
download::Settings PlannerSettings(const DownloadAssets& request, transfer::ManagerPtr manager,
                                   std::shared_ptr<apiclient::KorvidClient> client);

ipc::Handler OnDownloadAssets(std::shared_ptr<apiclient::KorvidClient> client, transfer::ManagerPtr manager,
                              std::shared_ptr<ipc::IPC> bus);

}  // namespace quenta::commands
