// The progress records that flow from part transfers up to files, jobs and
// the desktop app, the per-job statistics, and their JSON forms. The JSON of
// ItemProgress and JobProgress leaves the process ("track-file-progress",
// "job-progress"), so its keys and their order are fixed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "net/transfer_rate.h"
#include "transfer/state.h"

namespace quenta::transfer {

// The progress of one part in its current attempt.
struct PartProgress {
  std::string ID;              // "partId": FILEID@INDEX
  std::string FileID;          // "fileId"
  std::string JobID;           // "jobId"
  int64_t Bytes = 0;           // "bytes": moved in this attempt
  int64_t TotalBytes = 0;      // "totalBytes": the part's length
  int64_t TotalFileBytes = 0;  // "totalFileBytes": the file's size as storage tells it
  core::Err Error;             // "error": the attempt's failure; null on success
  transfer::State State = PendingState;  // "state"

  // 0 bytes, no error, PendingState; ids and totals stay.
  void Reset();
  nlohmann::ordered_json MarshalJSON() const;
};

// A snapshot of one item.
struct FileProgress {
  std::string ID;          // "fileId"
  std::string JobID;       // "jobId"
  int64_t Bytes = 0;       // "bytes": sum over the item's part records
  int64_t TotalBytes = 0;  // "totalBytes": the item's size
  core::Err Error;         // "error"
  transfer::State State = PendingState;  // "state"

  nlohmann::ordered_json MarshalJSON() const;
};

// The report of one item to the desktop app.
struct ItemProgress {
  std::string JobID;                                // "jobId"
  std::string AssetID;                              // "assetId"
  int64_t Bytes = 0;                                // "bytes"
  std::chrono::system_clock::time_point Timestamp;  // "timestamp"
  transfer::TransferType TransferType;              // "transferType"
  bool IsFolder = false;                            // "isFolder"
  std::string Path;                                 // "path"
  int64_t RetryCount = 0;                           // "retryCount", left out when 0
  int64_t Size = 0;                                 // "size", left out when 0
  transfer::State State = PendingState;             // "state"
  std::string MimeType;                             // "mimeType", left out when empty
  std::string Extension;                            // "extension", left out when empty
  std::shared_ptr<net::TransferRate> TransferRate;  // "transferRate", null when none
  // Why a failed or skipped item ended so; "error", left out when empty.
  std::string Error;

  nlohmann::ordered_json MarshalJSON() const;
  // The compact JSON text; on a writer failure the error goes to the job's
  // log (or the default log) and the result is empty.
  std::string String() const;
};

// A file that finished without hash confirmation: uploads fill AssetID and
// ProjectID, downloads only Path. No JSON form.
struct UnverifiedAsset {
  std::string AssetID;
  std::string ProjectID;
  std::string Path;
};

// Counts of a job's items by state.
struct Statistic {
  int64_t Pending = 0;        // "pending"
  int64_t Downloading = 0;    // "downloading"
  int64_t Uploading = 0;      // "uploading"
  int64_t Complete = 0;       // "complete"
  int64_t FolderCreated = 0;  // "folderCreated"
  int64_t Verified = 0;       // "verified"
  std::vector<UnverifiedAsset> Unverified;  // never written to JSON
  int64_t Error = 0;          // "error"
  int64_t Canceled = 0;       // "canceled"
  int64_t Skipped = 0;        // "skipped"
  int64_t Total = 0;          // "total": items that are not folders
  int64_t TotalFolder = 0;    // "totalFolder"

  nlohmann::ordered_json MarshalJSON() const;
  // The compact JSON text (empty on a writer failure; nothing is logged).
  std::string String() const;
  // The human summary a job's log gets when the job completes.
  std::string PrettyPrint(const transfer::TransferType& transferType) const;
};

// The report of one job to the desktop app.
struct JobProgress {
  std::string ID;                                   // "jobId"
  std::string Name;                                 // "jobName"
  int64_t Bytes = 0;                                // "bytes"
  int64_t TotalBytes = 0;                           // "totalBytes", never below Bytes
  bool IsCanceled = false;                          // "isCanceled"
  bool IsPaused = false;                            // "isPaused"
  bool IsComplete = false;                          // "isComplete"
  transfer::Statistic Statistic;                    // "stats"
  std::chrono::system_clock::time_point Timestamp;  // "timestamp"
  transfer::TransferType TransferType;              // "transferType"
  std::shared_ptr<net::TransferRate> TransferRate;  // "transferRate"
  int64_t PartsInTransfer = 0;                      // "partsInTransfer"
  // Its files are still being listed, so TotalBytes may grow;
  // "isPlanning", left out when false.
  bool IsPlanning = false;

  nlohmann::ordered_json MarshalJSON() const;
  // As ItemProgress::String, logging to the log of the job ID.
  std::string String() const;
};

// The summary of an upload batch for the batch-creation request.
struct TransferBatchMetadata {
  std::string Name;
  int64_t TopLevelFileCount = 0;
  int64_t TopLevelFolderCount = 0;
  int64_t TotalFilesCount = 0;
};

}  // namespace quenta::transfer
