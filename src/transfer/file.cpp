// File: the shared record of one file in either direction: identity, size,
// state, per-part progress, failures, its cancellation scope with the
// watcher that marks it canceled, its transfer-rate meter and its share of
// its job's tally.
#include "transfer/file.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/timing.h"

namespace quenta::transfer {

// Holds one file's state, part records and error behind one mutex, and keeps two views in step
// with them: the running byte sum and the share in the job's tally. Part reports raise the sum and
// can move the state forward, while outcomes arrive through SetFailed, SetSkipped or SetState.
// SetContext must come before parts are made, since a file without a scope counts as canceled.
// Ending the scope calls back into the file on the same thread, so it is done with the mutex
// released.
File::File(std::string id, std::string jobID, std::string name, std::string path, int64_t size,
           TransferType transferType)
    : JobID(std::move(jobID)),
      Name(std::move(name)),
      id_(std::move(id)),
      path_(std::move(path)),
      transferType_(std::move(transferType)),
      transferRate_(std::make_shared<net::TransferRate>(core::timing().rateMinInterval)),
      size_(size) {}

File::~File() {
  // Sole owner now: a watcher that is running holds a reference, so none is.
  if (stopWatcher_) stopWatcher_();
}

// Files must be owned by a shared_ptr: SetContext takes weak_from_this, which is empty for any
// other object, and its watcher would then do nothing.
FilePtr NewFile(std::string id, std::string jobID, std::string name, std::string path, int64_t size,
                TransferType transferType) {
  return std::make_shared<File>(std::move(id), std::move(jobID), std::move(name), std::move(path), size,
                                std::move(transferType));
}

std::string File::ID() const {
  std::lock_guard lock(mutex_);
  return id_;
}

std::string File::AssetID() const {
  std::lock_guard lock(mutex_);
  return assetID_;
}

std::string File::ProjectID() const {
  std::lock_guard lock(mutex_);
  return projectID_;
}

int64_t File::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

State File::GetState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

core::Clock::time_point File::PartsCompletedAt() const {
  std::lock_guard lock(mutex_);
  return partsCompletedAt_;
}

core::Err File::Error() const {
  std::lock_guard lock(mutex_);
  return err_;
}

int64_t File::Failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

core::Context File::Context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

std::size_t File::PartCount() const {
  std::lock_guard lock(mutex_);
  return partsProgress_.size();
}

void File::CountPresentBytes(int64_t bytes) { transferRate_->Present(bytes); }

bool File::AllPartsSucceeded() const {
  std::lock_guard lock(mutex_);
  return !partsProgress_.empty() && std::all_of(partsProgress_.begin(), partsProgress_.end(), [](const auto& entry) {
           return entry.second.State == CompleteState;
         });
}

void File::SetAssetID(std::string id) {
  std::lock_guard lock(mutex_);
  assetID_ = std::move(id);
}

void File::SetProjectID(std::string id) {
  std::lock_guard lock(mutex_);
  projectID_ = std::move(id);
}

void File::SetSize(int64_t size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

// Sets the state unconditionally, backward or to a final value, unlike SetPartProgress, which only
// moves it forward.
void File::SetState(State state) {
  std::lock_guard lock(mutex_);
  state_ = state;
  retallyLocked();
}

// Joins with the present state and bytes, so progress made earlier is counted too. Job::AddItem
// passes null to an item whose ID is being replaced, and calls this while holding the job's lock,
// so the lock order is job, then file.
void File::JoinTally(TallyPtr tally) {
  std::lock_guard lock(mutex_);
  tally_.Join(std::move(tally), ItemShare{IsFolder(), state_, bytes_});
}

void File::retallyLocked() { tally_.Update(ItemShare{IsFolder(), state_, bytes_}); }

bool File::IsCanceled() const {
  std::lock_guard lock(mutex_);
  return !context_ || context_->Done();
}

bool File::IsFailed() const {
  std::lock_guard lock(mutex_);
  return err_ != nullptr || state_ == ErrorState;
}

bool File::IsSkipped() const {
  std::lock_guard lock(mutex_);
  return state_ == SkippedState;
}

bool File::IsPartsComplete() const {
  std::lock_guard lock(mutex_);
  return state_ >= PartsCompleteState && state_ <= VerificationSkipped;
}

bool File::IsComplete() const {
  std::lock_guard lock(mutex_);
  // Repeats the test of IsCanceled because calling it here would lock the non-recursive mutex_ a
  // second time.
  const bool canceled = !context_ || context_->Done();
  return (state_ >= CompleteState && state_ <= SkippedState) || canceled;
}

void File::SetContext(const core::Context& ctx) {
  auto [scope, cancel] = core::WithCancel(ctx);
  core::StopFunc oldStop;
  core::CancelFunc oldCancel;
  {
    std::lock_guard lock(mutex_);
    oldStop = std::exchange(stopWatcher_, nullptr);
    oldCancel = std::exchange(cancelCtx_, cancel);
    context_ = scope;
  }
  // A replaced scope ends with its parts, silently: its watcher goes first so
  // that it cannot mark the file canceled.
  if (oldStop) oldStop();
  if (oldCancel) oldCancel();

  // Registered outside the lock: when ctx has ended already, the watcher
  // runs here at once and takes the lock itself.
  core::StopFunc stop = core::AfterCancelInline(
      scope, [weak = weak_from_this(), raw = scope.get()] {
        // The weak reference keeps the scope's callback from extending the file's life; once the
        // last owner is gone, lock() yields null and nothing is marked.
        if (std::shared_ptr<File> file = weak.lock()) file->onScopeEnded(raw);
      });
  bool replaced = false;
  {
    // The mutex was free during registration, so another SetContext may have installed its own
    // scope meanwhile; storing this stop function then would overwrite the newer one.
    std::lock_guard lock(mutex_);
    replaced = context_ != scope;
    if (!replaced) stopWatcher_ = stop;
  }
  if (replaced) stop();  // a later SetContext won: this watcher is stale
}

void File::onScopeEnded(const core::ContextImpl* scope) {
  std::lock_guard lock(mutex_);
  // A callback from a replaced scope may already be running when it is stopped; comparing scopes
  // keeps it from canceling a file that has moved on.
  if (context_.get() != scope) return;
  if (state_ < CompleteState) state_ = CanceledState;
  retallyLocked();
}

void File::endScope() {
  core::CancelFunc cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = cancelCtx_;
  }
  // Outside the lock: the watcher runs on this thread and takes it.
  if (cancel) cancel();
}

void File::Cancel() { endScope(); }

// The scope ends first, so its watcher may briefly set CanceledState before the error state
// overwrites it. A reader between the two steps can see the file as canceled.
void File::SetFailed(core::Err err) {
  endScope();
  std::lock_guard lock(mutex_);
  err_ = std::move(err);
  state_ = ErrorState;
  retallyLocked();
}

void File::SetSkipped(core::Err err) {
  endScope();
  std::lock_guard lock(mutex_);
  err_ = std::move(err);
  state_ = SkippedState;
  retallyLocked();
}

void File::Destroy() {
  {
    std::lock_guard lock(mutex_);
    partsProgress_.clear();
    bytes_ = 0;
    retallyLocked();
  }
  endScope();
}

void File::OnFailure() {
  std::lock_guard lock(mutex_);
  ++failures_;
}

void File::SetPartProgress(const PartProgress& progress) {
  std::lock_guard lock(mutex_);
  PartProgress& record = partsProgress_[progress.ID];
  // Adds only the change since this part's last report: a record at 300 bytes followed by a report
  // of 500 adds 200. A lower figure reduces the sum.
  bytes_ += progress.Bytes - record.Bytes;
  record = progress;
  // Forward only, and never to a final state: finishing is the item kind's.
  if (state_ < progress.State && progress.State < CompleteState) state_ = progress.State;
  retallyLocked();
}

void File::SetPartCompleted() {
  std::lock_guard lock(mutex_);
  ++partsCompleted_;
  // Works only if all parts were registered beforehand. With three records the third call passes;
  // were records added as parts start, the first part to end would match 1 against 1 and finish
  // the file early.
  if (partsCompleted_ != static_cast<int64_t>(partsProgress_.size())) return;
  partsCompletedAt_ = core::Clock::now();
  if (state_ < PartsCompleteState) state_ = PartsCompleteState;
  retallyLocked();
}

void File::ResetPartProgress(const std::string& partID) {
  std::lock_guard lock(mutex_);
  auto it = partsProgress_.find(partID);
  if (it == partsProgress_.end()) return;
  // Must precede the record's reset, which would lose the amount to subtract. The record itself
  // stays, so PartCount and the completion test still include the part.
  bytes_ -= it->second.Bytes;
  it->second.Reset();
  retallyLocked();
}

void File::Reset() {
  std::lock_guard lock(mutex_);
  state_ = PendingState;
  partsCompletedAt_ = {};
  partsProgress_.clear();
  bytes_ = 0;
  // Cleared together with the records, as SetPartCompleted compares the two; a leftover count
  // would spoil the next attempt's completion test.
  partsCompleted_ = 0;
  err_ = nullptr;
  retallyLocked();
}

FileProgress File::Progress() const {
  std::lock_guard lock(mutex_);
  FileProgress p;
  p.ID = id_;
  p.JobID = JobID;
  p.Bytes = bytes_;
  p.TotalBytes = size_;
  p.Error = err_;
  p.State = state_;
  return p;
}

// By default there is nothing to renew, and Job::NextFilePart takes the null error as success and
// hands the part out.
core::Err File::RenewPartURL(FilePart&, apiclient::KorvidClient*) { return nullptr; }

ItemProgress File::GetItemProgress() {
  // Progress() locks mutex_ itself, so it runs before the lock below. The state is read in the
  // second hold and may be newer than the bytes.
  const FileProgress progress = Progress();
  transferRate_->Update(progress.Bytes, progress.TotalBytes);

  std::lock_guard lock(mutex_);
  ItemProgress item;
  item.JobID = JobID;
  item.AssetID = assetID_;
  item.Bytes = progress.Bytes;
  item.Path = path_;
  item.TransferType = transferType_;
  item.Size = size_;
  item.RetryCount = failures_;
  item.State = state_;
  item.Timestamp = std::chrono::system_clock::now();
  item.TransferRate = transferRate_;
  if (err_ && (state_ == ErrorState || state_ == SkippedState)) item.Error = core::ErrText(err_);
  return item;
}

}  // namespace quenta::transfer
