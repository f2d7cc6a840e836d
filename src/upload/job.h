// The upload job: a transfer job of the type "upload" that creates folder
// assets before their contents and each file's asset just before its parts
// are queued, reports progress on the target project's realtime channel, and
// confirms every sent file by two routes at once (realtime asset events and
// polling of the upload status), ending it verified, failed, complete by
// size, or unverified. Unfinished assets are deleted when it is canceled.
#pragma once

#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "realtime/message.h"
#include "transfer/containers/queue.h"
#include "transfer/job.h"
#include "transfer/manager.h"
#include "transfer/progress.h"
#include "upload/file.h"
#include "upload/folder.h"
#include "upload/upload_item.h"

namespace quenta::upload {

// Every operation of the transfer job is the upload job's; the manager's
// calls below are the upload job's own.
class Job : public transfer::Job {
 public:
  // Use NewJob.
  Job(const core::Context& parent, std::string jobID, transfer::KorvidClientPtr client);
  ~Job() override;

  // ---- filling (the planner) ----

  // Accounts of version 4 only: asks the service for a transfer batch and
  // keeps its id (a failure is logged and leaves the id empty).
  void CreateTransferBatch(int64_t accountVersion, const std::string& accountID,
                           const transfer::TransferBatchMetadata& meta);
  // Sets the batch's status (nothing is sent for REST accounts or without a
  // batch); a failure is logged. Sent under the job's values (its log, its
  // headers, its server) in a scope that the job's cancel ends, but not its
  // completion: the "UPLOADING" of a job that finishes at once still goes
  // out, and none reaches the service after a cancel.
  // Errors are logged; true when the service took the status (or there is
  // no batch).
  bool UpdateTransferBatchStatus(const std::string& status);
  // Takes the items of the request in one call, in order, parents before
  // their contents: top-level items are queued at once, the others wait for
  // their folder's asset. Starts the periodic check of sent files.
  void AddItems(const Items& items);
  // A failed stand-in for a path that cannot be uploaded: a transfer file
  // "failed-<uuid>" named after the path, of size bytes (0 when unknown).
  void AddSkippedItem(const std::string& path, std::optional<int64_t> size, core::Err err);
  // Finds the target folder's project and joins its realtime channel through
  // the manager; a failure leaves the job to polling alone.
  void ConnectToSocketChannels(const std::string& folderAssetID, const transfer::ManagerPtr& manager);
  // The same with the folder's project already known.
  void ConnectToSocketChannels(const api::Project& project, const transfer::ManagerPtr& manager);

  // The project channel and how to leave it and push on it (what
  // ConnectToSocketChannels sets up). The channel is left when the job's
  // scope ends (complete or canceled).
  using LeaveFunc = std::function<void(const std::string& jobID, const std::string& channel)>;
  using PushFunc = std::function<void(const std::string& channel, const std::string& event, nlohmann::json payload)>;
  void UseChannel(std::string channel, LeaveFunc leave, PushFunc push);
  std::string ProjectChannel() const;

  // ---- the manager ----

  // A queued part; else the next queued item's asset is created (held here
  // through its retries) and its parts queued; none when nothing is left.
  transfer::FilePartPtr NextFilePart() override;
  void UpdateProgress(const transfer::PartProgress& progress) override;
  // Asset events with a checksum (all but "AssetCreated" and "AssetUpdated")
  // verify the file of that asset.
  void OnSocketMessage(const realtime::Message& message) override;
  // Cancels the transfer job, then deletes (in a task, over REST) the assets
  // of files whose bytes were not all sent.
  void Cancel() override;

  // ---- confirmation (tasks of the job; public for tests) ----

  // Verifies file when it can be (or anyway when forced) and hands the
  // outcome to the job.
  void verify(const FilePtr& file, bool force);
  // One round of the periodic check: asks the service about every sent file
  // that is not verified yet.
  void handleUnverifiedFilesAfterTime();

 private:
  struct treeItem {
    std::string id;
    bool isFolder = false;
    UploadItemPtr item;
  };

  api::AssetPtr requestAssetUntilSucceeded(const UploadItemPtr& item);
  void createFolder(const FolderPtr& folder);
  void createAsset(const FilePtr& file);
  void enqueueFileParts(const FilePtr& file);
  void pushSocketProgressUpdateEvent(const FilePtr& file, bool force);
  void setXXHashFromAsset(const api::Asset& asset);
  void setAssetUploadAsFailed(const FilePtr& file, const std::string& assetID);
  void setAssetUploadAsUnverified(const FilePtr& file, const std::string& assetID);
  FilePtr fileOfAsset(const std::string& assetID);
  std::vector<std::pair<std::string, FilePtr>> filesWithAssets();
  std::shared_ptr<Job> self();

  std::mutex mu_;  // guards folderTree_ and the queueing of a folder's children; before an item's lock
  std::map<std::string, std::vector<treeItem>> folderTree_;
  transfer::Queue<std::string> itemIDs_;  // its own lock

  // The scope of the batch statuses (UpdateTransferBatchStatus); set once
  // by the constructor.
  core::Context statusScope_;
  core::CancelFunc endStatuses_;
  // "UPLOADING" goes out once per batch: none sent, one on its way, sent.
  // A failed one is tried again at the next file's start.
  enum class uploadingStatus { kNone, kSending, kSent };
  std::atomic<uploadingStatus> uploading_{uploadingStatus::kNone};

  std::mutex assetsMu_;  // guards assetIDToFileID_
  std::map<std::string, std::string> assetIDToFileID_;

  mutable std::mutex channelMu_;  // guards the fields below
  std::string projectChannel_;
  LeaveFunc leaveChannelFunc_;
  PushFunc pushToChannelFunc_;
};

using JobPtr = std::shared_ptr<Job>;

// The transfer::JobConstructor of upload jobs, for Manager::CreateJob.
transfer::ManagedJobPtr NewJob(const core::Context& parent, const std::string& jobID,
                               transfer::KorvidClientPtr client);

}  // namespace quenta::upload
