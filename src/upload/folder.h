// The upload folder: one local directory that becomes one folder asset in
// the service. A job item of its own (no parts, no bytes): its state follows
// from its asset, its error and its scope, and its share of its job's tally
// follows its state.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "transfer/job_item.h"
#include "upload/upload_item.h"

namespace quenta::upload {

class Folder : public transfer::JobItem, public UploadItem, public std::enable_shared_from_this<Folder> {
 public:
  // Use NewFolder.
  Folder(std::string id, std::string name, std::string path, std::string jobID);
  // Stops the scope watcher (as a file does).
  ~Folder() override;

  // UploadItem.
  bool IsCanceled() const override;
  bool IsFolder() const override { return true; }
  std::string Name() const override { return name_; }
  transfer::JobItemPtr AsJobItem() override { return shared_from_this(); }
  std::string ParentID() const override;
  std::string ParentAssetID() const override;
  void SetParentAssetID(std::string id) override;
  // A folder asset of the folder's name in the parent folder. Cancellation
  // is the job's to test, before and after.
  core::Result<api::AssetPtr> requestAsset(const api::ClientPtr& client, const std::string& transferBatchId) override;

  // transfer::JobItem.
  std::string AssetID() const override;
  void Cancel() override;
  void Destroy() override;
  transfer::ItemProgress GetItemProgress() override;
  std::string ID() const override { return id_; }
  bool IsSkipped() const override;
  std::string Path() const override { return path_; }
  transfer::FileProgress Progress() const override;
  std::string ProjectID() const override;
  core::Err RenewPartURL(transfer::FilePart&, apiclient::KorvidClient*) override { return nullptr; }
  void ResetPartProgress(const std::string&) override {}
  void SetContext(const core::Context& ctx) override;
  void SetFailed(core::Err err) override;
  void SetSkipped(core::Err err) override;
  int64_t Size() const override { return 0; }
  void JoinTally(transfer::TallyPtr tally) override;

  // CompleteState once the asset exists; else ErrorState with an error (a
  // skipped folder too); else CanceledState once the scope ended; else
  // PendingState.
  transfer::State State() const;
  void SetParentID(std::string id);
  // The created asset's id and project.
  void setAsset(std::string assetID, std::string projectID);

  const std::string JobID;

 private:
  transfer::State stateLocked() const;  // mu_ held
  void endScope();
  // The state may have changed: the tally learns it (mu_ held).
  void retallyLocked();
  void retally();

  const std::string id_;
  const std::string name_;
  const std::string path_;

  mutable std::mutex mu_;  // guards the fields below
  std::string assetID_;
  std::string projectID_;
  std::string parentAssetID_;
  std::string parentID_;
  core::Err err_;
  bool isSkipped_ = false;
  core::Context context_;
  core::CancelFunc cancel_;
  core::StopFunc stopWatcher_;  // the watcher that retallies when the scope ends
  transfer::TallyShare tally_;
};

using FolderPtr = std::shared_ptr<Folder>;

// A pending folder with a new random id.
FolderPtr NewFolder(const std::string& name, const std::string& path, const std::string& jobID);

}  // namespace quenta::upload
