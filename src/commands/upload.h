// "upload-paths": the desktop app's request to upload local files and
// folders into a folder asset. Checks the paths against the allowed roots,
// names the job and its log, runs the upload planner and answers on the
// reply event the request names; notices go through the notice queue.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apiclient/korvid_client.h"
#include "commands/control.h"
#include "core/result.h"
#include "ipc/bus.h"
#include "transfer/manager.h"

namespace quenta::commands {

// The request's data.
struct UploadPaths {
  std::string JobID;          // "jobId"
  std::string JobName;        // "jobName"
  std::string FolderID;       // "folderAssetId"
  std::string LogFileName;    // "logFileName"
  std::string LogFolderPath;  // "logFolderPath"
  int64_t AccountVersion = 0;           // "accountVersion"
  std::string AccountID;                // "accountId"
  std::vector<std::string> Paths;         // "paths"
  std::vector<std::string> AllowedRoots;  // "allowedRoots"
};

// Reads the members of obj (a JSON object) into out; the error names the
// member of a wrong type.
core::Err ReadUploadPaths(const nlohmann::json& obj, UploadPaths& out);

// The job's name: the given one; else the base name of the only path; else
// "Upload Batch".
std::string CreateUploadJobName(const UploadPaths& request);

ipc::Handler OnUploadPaths(std::shared_ptr<apiclient::KorvidClient> client, transfer::ManagerPtr manager,
                           MessageQueuePtr queue, std::shared_ptr<ipc::IPC> bus);

}  // namespace quenta::commands
