// "conform-download": the desktop app's request to download the media of an
// edit. Reads the source names from the edit list, creates the download job
// at once, and then, still in the handler, searches a folder of the service
// for those names, records the missing ones as skipped items and hands the
// found assets to the download planner. The search is written to the job
// log.
#pragma once

#include <memory>
#include <string>

#include "apiclient/korvid_client.h"
#include "commands/control.h"
#include "commands/download.h"
#include "ipc/bus.h"
#include "transfer/manager.h"

namespace quenta::commands {

// The request: the download request's members and three more, all at the
// top level of the payload.
struct ConformDownloadSettings {
  DownloadAssets Download;
  std::string ListPath;   // "listPath": the edit list (.edl, .xml, .fcpxml)
  std::string FolderID;   // "folderAssetId": the folder whose subtree is searched
  std::string AccountID;  // "accountId": the account of the library search
};

// Reads the payload (a JSON object); the error as the desktop app reads it.
core::Err ReadConformDownloadSettings(std::string_view data, ConformDownloadSettings& out);

// The job log's block listing the names searched for.
std::string SearchTitleBlock(const std::vector<std::string>& names);

// The error of every name that the search did not find.
inline constexpr std::string_view kNotFoundOnKorvid = "Could not find the file on Korvid";

ipc::Handler OnConformDownload(std::shared_ptr<apiclient::KorvidClient> client, transfer::ManagerPtr manager,
                               MessageQueuePtr queue);

}  // namespace quenta::commands
