// The upload folder: its fields, its derived state and reports, its scope,
// and the request for its folder asset.
#include "upload/folder.h"

#include <chrono>
#include <utility>

#include "net/ids.h"

namespace quenta::upload {

// Tracks one directory through an upload job. Its state is not stored: stateLocked derives it from
// the asset id, the error and the scope, and the methods that set one of these move the folder's
// share of the tally while still holding mu_. SetContext gives the folder a scope with a watcher,
// so a scope ended from outside reaches the tally too. Scopes are ended with mu_ released, since
// the watcher takes that lock.
Folder::Folder(std::string id, std::string name, std::string path, std::string jobID)
    : JobID(std::move(jobID)), id_(std::move(id)), name_(std::move(name)), path_(std::move(path)) {}

Folder::~Folder() {
  if (stopWatcher_) stopWatcher_();
}

FolderPtr NewFolder(const std::string& name, const std::string& path, const std::string& jobID) {
  return std::make_shared<Folder>(net::NewUUID(), name, path, jobID);
}

core::Result<api::AssetPtr> Folder::requestAsset(const api::ClientPtr& client, const std::string& transferBatchId) {
  core::Context scope;
  {
    std::lock_guard lock(mu_);
    scope = context_;
  }
  api::Asset record;
  record.Name = name_;
  record.Type = std::string(api::kFolderType);
  // ParentAssetID locks mu_ itself, and std::mutex is not recursive, so this call must stay
  // outside the block above.
  const std::string parent = ParentAssetID();
  auto [asset, err] = api::CreateAsset(scope ? scope : core::Background(), record, parent, transferBatchId, client);
  if (err) return err;
  // A reply with neither error nor asset becomes an error, so the job's creation loop retries it
  // instead of taking the null for a cancellation.
  if (!asset) return core::NewErr("The service returned no asset");
  return asset;
}

std::string Folder::AssetID() const {
  std::lock_guard lock(mu_);
  return assetID_;
}

std::string Folder::ProjectID() const {
  std::lock_guard lock(mu_);
  return projectID_;
}

std::string Folder::ParentID() const {
  std::lock_guard lock(mu_);
  return parentID_;
}

void Folder::SetParentID(std::string id) {
  std::lock_guard lock(mu_);
  parentID_ = std::move(id);
}

std::string Folder::ParentAssetID() const {
  std::lock_guard lock(mu_);
  return parentAssetID_;
}

void Folder::SetParentAssetID(std::string id) {
  std::lock_guard lock(mu_);
  parentAssetID_ = std::move(id);
}

void Folder::setAsset(std::string assetID, std::string projectID) {
  std::lock_guard lock(mu_);
  assetID_ = std::move(assetID);
  projectID_ = std::move(projectID);
  retallyLocked();
}

bool Folder::IsSkipped() const {
  std::lock_guard lock(mu_);
  return isSkipped_;
}

bool Folder::IsCanceled() const {
  std::lock_guard lock(mu_);
  // Without a scope the folder counts as canceled here, while stateLocked still calls it pending.
  // SetContext has to come before the job asks for the asset, or the request is not made.
  return !context_ || context_->Done();
}

transfer::State Folder::stateLocked() const {
  // The asset outranks the rest: a folder created and then canceled stays complete. The error is
  // tested before the scope because SetFailed and SetSkipped end the scope too, and would
  // otherwise read as canceled.
  if (!assetID_.empty()) return transfer::CompleteState;
  if (err_) return transfer::ErrorState;
  if (context_ && context_->Done()) return transfer::CanceledState;
  return transfer::PendingState;
}

transfer::State Folder::State() const {
  std::lock_guard lock(mu_);
  return stateLocked();
}

transfer::FileProgress Folder::Progress() const {
  std::lock_guard lock(mu_);
  transfer::FileProgress p;
  p.ID = id_;
  p.JobID = JobID;
  p.Error = err_;
  p.State = stateLocked();
  return p;
}

transfer::ItemProgress Folder::GetItemProgress() {
  std::lock_guard lock(mu_);
  transfer::ItemProgress p;
  p.JobID = JobID;
  p.AssetID = assetID_;
  p.Path = path_;
  p.State = stateLocked();
  p.Timestamp = std::chrono::system_clock::now();
  p.TransferType = std::string(transfer::kUpload);
  p.IsFolder = true;
  return p;
}

void Folder::SetContext(const core::Context& ctx) {
  auto [scope, cancel] = core::WithCancel(ctx ? ctx : core::Background());
  core::CancelFunc old;
  core::StopFunc oldStop;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(cancel_, cancel);
    oldStop = std::exchange(stopWatcher_, nullptr);
    context_ = scope;
    retallyLocked();
  }
  if (oldStop) oldStop();
  if (old) old();
  // Registered outside the lock: for a scope that has ended, it runs here.
  core::StopFunc stop = core::AfterCancelInline(scope, [weak = weak_from_this()] {
    if (std::shared_ptr<Folder> folder = weak.lock()) folder->retally();
  });
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    replaced = context_ != scope;
    if (!replaced) stopWatcher_ = stop;
  }
  if (replaced) stop();  // a later SetContext won: this watcher is stale
}

void Folder::JoinTally(transfer::TallyPtr tally) {
  std::lock_guard lock(mu_);
  tally_.Join(std::move(tally), transfer::ItemShare{true, stateLocked(), 0});
}

void Folder::retallyLocked() { tally_.Update(transfer::ItemShare{true, stateLocked(), 0}); }

void Folder::retally() {
  std::lock_guard lock(mu_);
  retallyLocked();
}

void Folder::endScope() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it: ending the scope can run the watcher on this
    // thread, and retally would then wait for mu_ for ever.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Folder::Cancel() { endScope(); }

void Folder::Destroy() { endScope(); }

void Folder::SetFailed(core::Err err) {
  // The scope ends first, so the tally may pass through canceled before the error moves it to
  // failed; a folder that already has its asset stays complete.
  endScope();
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  retallyLocked();
}

void Folder::SetSkipped(core::Err err) {
  endScope();
  std::lock_guard lock(mu_);
  err_ = std::move(err);
  isSkipped_ = true;
  retallyLocked();
}

}  // namespace quenta::upload
