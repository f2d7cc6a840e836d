// The upload planner: the entry of every upload request. It checks the
// request, opens the job's log, creates the upload job, walks the given
// paths into folder and file items (what cannot be uploaded becomes a failed
// item of the job), confines every file to the allowed roots, checks the
// right to upload that much, opens the transfer batch, joins the project's
// realtime channel and hands the items to the job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/korvid_client.h"
#include "core/context.h"
#include "core/result.h"
#include "transfer/manager.h"
#include "transfer/progress.h"
#include "upload/job.h"
#include "upload/upload_item.h"

namespace quenta::upload {

// One upload request.
struct Settings {
  std::string JobID;          // required
  std::string JobName;
  std::string FolderAssetID;  // required: the service folder that receives the upload
  std::shared_ptr<apiclient::KorvidClient> Client;  // required
  transfer::ManagerPtr Manager;  // required, of type "upload"
  std::string LogFolderPath;  // empty: the folder that holds the first path
  std::string LogFileName;
  bool IncludeHiddenFiles = false;  // also entries whose name begins with "."
  int64_t AccountVersion = 0;       // 4: GraphQL and transfer batches
  std::string AccountID;            // for the transfer batch
  std::vector<std::string> AllowedRoots;  // no file outside these folders

  // The first missing requirement.
  core::Err validate() const;
};

// Plans and queues the upload of paths (local files and folders, at least
// one) into settings.FolderAssetID; returns once the job holds every item
// and has been handed to the manager. The value is the job log's path (also
// beside an error once the log is open; empty when the job logger is not a
// file logger). A request that fails after its job exists ends that job
// (Abort) with the error in its log.
core::Result<std::string> Paths(const core::Context& ctx, const std::vector<std::string>& paths,
                                const Settings& settings);

// The steps of Paths, for tests.

// Opens (or finds) the job's logger in LogFolderPath, else logFolder, and
// writes the log header; the log file's path.
core::Result<std::string> setupLogFilePath(const std::string& logFolder, const Settings& settings);
// The upload job of the request in its manager, named JobName; null when a
// job of another kind has that id.
JobPtr createJob(const core::Context& ctx, const Settings& settings);
// The number of files and the sum of their sizes.
struct FileCount {
  int64_t count = 0;
  int64_t totalBytes = 0;
};
FileCount getFileCountAndTotalBytes(const Items& items);
transfer::TransferBatchMetadata generateTransferBatchMetadata(const Items& items);
// Checks permission, opens the batch, joins the channel and hands items to
// the job, then ends file fetching.
core::Err uploadItems(const Items& items, const JobPtr& job, const Settings& settings);

}  // namespace quenta::upload
