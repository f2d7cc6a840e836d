// Job: items, the part queue, the parts in transfer, outcomes with their log
// lines, completion, cancel and abort, and the hand-over of reports to the
// consumer (each from a task of its own).
#include "transfer/job.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/format.h"
#include "core/io.h"
#include "core/printable.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/timing.h"
#include "transfer/file.h"

namespace quenta::transfer {

namespace {

constexpr std::string_view kCompleted = "✅ Completed";
constexpr std::string_view kFolderCreated = "✅ Folder created";
constexpr std::string_view kUnverified = "⚠️  Unverified";
constexpr std::string_view kFailed = "❌ Failed";
constexpr std::string_view kSkipped = "⏭️ Skipped";
constexpr std::string_view kCanceled = "⛔ Job canceled";

core::WithCancelResult jobScope(const core::Context& parent, const std::string& jobID) {
  return core::WithCancel(logs::ContextWithID(parent, jobID));
}

}  // namespace

// jobID is copied, never moved, here: the order in which the arguments are
// made is unspecified, and a move made first left the scope without its id.
Job::Job(const core::Context& parent, std::string jobID, TransferType transferType, KorvidClientPtr client)
    : Job(jobScope(parent, jobID), jobID, std::move(transferType), std::move(client)) {}

Job::Job(core::WithCancelResult scope, std::string jobID, TransferType transferType, KorvidClientPtr client)
    : ID(std::move(jobID)),
      Log(logs::WithID(ID)),
      Context(std::move(scope.ctx)),
      KorvidClient(std::move(client)),
      cancel_(std::move(scope.cancel)),
      transferType_(std::move(transferType)),
      transferRate_(std::make_shared<net::TransferRate>(core::timing().rateMinInterval)),
      items_(std::make_unique<ItemTable>()),
      tally_(std::make_shared<Tally>()),
      reports_(core::Strand::Make()) {}

// A job that is dropped without completing still ends its scope, so that
// every file's cancellation callback is released.
Job::~Job() { cancel_(); }

// ---- items ----

void Job::AddItem(const JobItemPtr& item) {
  item->SetContext(Context);
  DispatchItemProgress(item->GetItemProgress());
  std::lock_guard lock(mutex_);
  if (!items_) return;
  JobItemPtr& entry = (*items_)[item->ID()];
  if (entry) entry->JoinTally(nullptr);
  entry = item;
  item->JoinTally(tally_);
  ++itemsCount_;
  totalBytes_ += item->Size();
}

JobItemPtr Job::ItemByID(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (!items_) return nullptr;
  auto it = items_->find(id);
  return it == items_->end() ? nullptr : it->second;
}

std::vector<JobItemPtr> Job::AllItems() {
  std::vector<JobItemPtr> snapshot;
  std::lock_guard lock(mutex_);
  if (!items_) return snapshot;
  snapshot.reserve(items_->size());
  for (const auto& [id, item] : *items_) snapshot.push_back(item);
  return snapshot;
}

void Job::CorrectFileSize(int64_t oldSize, int64_t newSize) {
  std::lock_guard lock(mutex_);
  totalBytes_ += newSize - oldSize;
}

void Job::CountPresentBytes(int64_t bytes) {
  std::lock_guard lock(mutex_);
  transferRate_->Present(bytes);
}

void Job::EndFileFetching() {
  {
    std::lock_guard lock(mutex_);
    isFetchingFiles_ = false;
  }
  checkIfJobIsComplete();
}

void Job::AddFileParts(const std::vector<FilePartPtr>& parts) {
  for (const auto& part : parts) partQueue_.Push(part);
}

void Job::HoldParts() {
  std::lock_guard lock(mutex_);
  partsHeld_ = true;
}

void Job::ReleaseParts() {
  std::lock_guard lock(mutex_);
  partsHeld_ = false;
}

// ---- outcomes ----

void Job::SetSucceededFile(const JobItemPtr& item, std::string_view checksum) {
  if (checksum.empty()) {
    setSucceededItem(kCompleted, item);
  } else {
    setSucceededItem(core::Sprintf("✅ Completed & verified  | xxHash: %-32s ", checksum), item);
  }
}

void Job::SetSucceededFolder(const JobItemPtr& item) { setSucceededItem(kFolderCreated, item); }

void Job::SetUnverifiedFile(const JobItemPtr& item) { setSucceededItem(kUnverified, item); }

// An item reaches one outcome: counting it twice (a second failure of a file
// that already failed, say) would complete the job while others still move.
bool Job::countOutcome(const std::string& itemID) { return outcomes_.insert(itemID).second; }

void Job::setSucceededItem(std::string_view stateText, const JobItemPtr& item) {
  {
    std::lock_guard lock(mutex_);
    if (!countOutcome(item->ID())) return;
    ++itemsCompleted_;
    postItemProgressLocked(item->GetItemProgress());
  }
  LogState(stateText, *item, nullptr);
  checkIfJobIsComplete();
  item->Cancel();
}

void Job::SetFailedFile(const std::string& itemID, core::Err err) { outcome(itemID, std::move(err), false); }

void Job::SetSkippedFile(const std::string& itemID, core::Err reason) { outcome(itemID, std::move(reason), true); }

void Job::outcome(const std::string& itemID, core::Err err, bool skipped) {
  JobItemPtr item;
  {
    std::lock_guard lock(mutex_);
    if (!items_) return;
    auto it = items_->find(itemID);
    if (it == items_->end()) return;
    item = it->second;
    if (!countOutcome(itemID)) return;
    if (skipped) {
      item->SetSkipped(err);
    } else {
      item->SetFailed(err);
    }
    ++itemsCompleted_;
    removeFailedParts();
    postItemProgressLocked(item->GetItemProgress());
  }
  LogState(skipped ? kSkipped : kFailed, *item, err);
  checkIfJobIsComplete();
}

void Job::OnFileVerification(const std::shared_ptr<File>& file, std::string_view checksum,
                             const PartBuilder& /*builder*/, core::Err err) {
  if (!err) {
    SetSucceededFile(file, checksum);
  } else {
    file->OnFailure();
    std::string text = core::Sprintf("⚠️ File verification failed.\n%s\n%v", file->Path(), err);
    SetFailedFile(file->ID(), core::WrapErr(std::move(text), err));
  }
  DispatchJobProgress();
}

void Job::Retry(const std::shared_ptr<File>& file, const PartBuilder& builder, core::Err err) {
  Log->Println(err);
  if (transferType_ == kDownload && std::remove(file->Path().c_str()) != 0) {
    Log->Printf("❌ Failed to remove broken file: %v", core::SysError("remove", file->Path(), errno));
  }
  file->Reset();
  DispatchItemProgress(file->GetItemProgress());
  if (builder) AddFileParts(builder());
}

// ---- parts ----

FilePartPtr Job::NextFilePart() {
  const std::size_t n = partQueue_.Length();
  if (n == 0) return nullptr;

  FilePartPtr chosen;
  std::vector<std::pair<std::string, core::Err>> renewalFailures;
  {
    std::lock_guard lock(mutex_);
    if (partsHeld_) return nullptr;
    std::vector<std::size_t> setAside;
    std::size_t chosenAt = 0;
    for (std::size_t i = 0; i < n && !chosen; ++i) {
      auto peeked = partQueue_.PeekAt(i);
      if (!peeked) break;
      const FilePartPtr& part = *peeked;
      if (!part->IsReady()) {
        if (part->IsCanceled()) setAside.push_back(i);
        continue;  // otherwise only waiting for its retry time
      }
      if (!part->HasExpiredURL) {
        chosen = part;
        chosenAt = i;
        break;
      }
      JobItemPtr item;
      if (items_) {
        auto it = items_->find(part->FileID);
        if (it != items_->end()) item = it->second;
      }
      // A file whose renewal failed once in this search fails as a whole:
      // its other parts are not renewed again.
      const bool fileFailed = std::any_of(renewalFailures.begin(), renewalFailures.end(),
                                          [&](const auto& f) { return f.first == part->FileID; });
      if (fileFailed) {
        setAside.push_back(i);
        continue;
      }
      core::Err err = item ? item->RenewPartURL(*part, KorvidClient.get()) : nullptr;
      if (!err) {
        chosen = part;
        chosenAt = i;
        break;
      }
      setAside.push_back(i);
      renewalFailures.emplace_back(part->FileID, std::move(err));
    }
    if (chosen) {
      partsInTransfer_[chosen->ID] = chosen;
      partQueue_.PopAt(chosenAt);
    } else {
      // Highest position first, so the lower positions stay valid.
      for (auto it = setAside.rbegin(); it != setAside.rend(); ++it) partQueue_.PopAt(*it);
    }
  }
  for (auto& [fileID, err] : renewalFailures) SetFailedFile(fileID, err);
  return chosen;
}

FilePartPtr Job::SetFilePartComplete(const std::string& partID) {
  std::lock_guard lock(mutex_);
  auto it = partsInTransfer_.find(partID);
  if (it == partsInTransfer_.end()) return nullptr;
  FilePartPtr part = it->second;
  partsInTransfer_.erase(it);
  return part;
}

void Job::SetFailedFilePart(const std::string& partID, core::Err err, bool fatal) {
  if (IsCanceled()) return;
  FilePartPtr part = SetFilePartComplete(partID);
  if (!part) return;
  if (fatal || !part->CanRetry()) {
    SetFailedFile(part->FileID, err);
  } else {
    Log->Printf("⚠️ Failed file part %s. Retrying %v later. %v", part->ID, transferType_, err);
    // Under the job's lock: NextFilePart counts on stable queue positions
    // while it holds the lock, and a part put in front would shift them.
    std::lock_guard lock(mutex_);
    part->RetryLater();
    partQueue_.Requeue(part);
  }
  DispatchJobProgress();
}

void Job::RequeuePausedFilePart(const std::string& partID) {
  {
    std::lock_guard lock(mutex_);
    auto it = partsInTransfer_.find(partID);
    if (it == partsInTransfer_.end()) return;
    FilePartPtr part = it->second;
    partQueue_.Requeue(part);
    partsInTransfer_.erase(it);
    if (items_) {
      if (auto item = items_->find(part->FileID); item != items_->end()) item->second->ResetPartProgress(partID);
    }
  }
  DispatchJobProgress();
}

void Job::removeFailedParts() {
  for (std::size_t i = partQueue_.Length(); i > 0; --i) {
    auto part = partQueue_.PeekAt(i - 1);
    if (part && (*part)->IsCanceled()) partQueue_.PopAt(i - 1);
  }
  std::erase_if(partsInTransfer_, [](const auto& entry) { return entry.second->IsCanceled(); });
}

// ---- control ----

core::Err Job::Pause() {
  if (IsComplete()) return core::NewErr("cannot pause a completed job");
  {
    std::lock_guard lock(mutex_);
    if (isPaused_) return nullptr;
    isPaused_ = true;
  }
  Log->Printf("⏸ Pausing %s.", transferType_);
  DispatchJobProgress();
  return nullptr;
}

void Job::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (!isPaused_) return;
    isPaused_ = false;
  }
  DispatchJobProgress();
  Log->Printf("▶ Resuming %s.", transferType_);
}

bool Job::IsPaused() {
  std::lock_guard lock(mutex_);
  return isPaused_;
}

bool Job::IsCanceled() const { return Context->Done(); }

void Job::Cancel() {
  Log->Printf("%-24s| ID: %s", kCanceled, ID);
  cancel_();

  const auto& t = core::timing();
  const auto settleUntil = core::Clock::now() + t.cancelSettle;
  while (!hasAllItemsComplete() && core::Clock::now() < settleUntil) {
    core::SleepFor(core::Background(), t.cancelPoll);
  }

  for (const auto& item : AllItems()) {
    ItemProgress report = item->GetItemProgress();
    if (report.State == CanceledState) forceDispatchItemProgress(report);
  }
  // A canceled job is over for the desktop app, whatever parts are still
  // on their way back.
  {
    std::lock_guard lock(mutex_);
    JobProgress report = progressLocked();
    report.IsComplete = true;
    postJobProgressLocked(report);
  }
  core::SleepFor(core::Background(), t.cancelLinger);
  destroy();
}

void Job::Abort() {
  {
    std::lock_guard lock(mutex_);
    JobProgress report;
    Statistics counted = items_ ? tally_->Read() : Statistics{};
    report.ID = ID;
    report.Name = name_;
    report.Bytes = counted.Bytes;
    report.TotalBytes = totalBytes_;
    report.IsComplete = true;
    report.Statistic.Error = counted.Statistic.Error + counted.Statistic.Pending + counted.Statistic.Downloading;
    report.Statistic.Total = itemsCount_;
    report.Timestamp = std::chrono::system_clock::now();
    report.TransferType = transferType_;
    report.TransferRate = std::make_shared<net::TransferRate>(core::timing().rateMinInterval);
    postJobProgressLocked(report);
  }
  cancel_();
  destroy();
}

bool Job::isCompleteLocked() const {
  if (!partQueue_.IsEmpty() || isFetchingFiles_ || !partsInTransfer_.empty()) return false;
  return itemsCompleted_ == itemsCount_ || Context->Done();
}

bool Job::IsComplete() {
  std::lock_guard lock(mutex_);
  return isCompleteLocked();
}

bool Job::hasAllItemsComplete() {
  std::lock_guard lock(mutex_);
  if (!items_) return true;
  return std::all_of(items_->begin(), items_->end(),
                     [](const auto& entry) { return entry.second->GetItemProgress().State >= CompleteState; });
}

// Runs once, and only for a job whose scope is alive: a job that was
// canceled or aborted is complete for its manager but gets no summary.
void Job::checkIfJobIsComplete() {
  {
    std::lock_guard lock(mutex_);
    if (!isCompleteLocked() || completed_ || Context->Done()) return;
    completed_ = true;
    // The one walk over the items: the summary lists the unverified files.
    JobProgress report = progressLocked();
    if (items_) report.Statistic.Unverified = UnverifiedAssets(*items_, transferType_);
    Log->Printf("🏁 ===== %v is complete =====\n", transferType_);
    Log->Output(report.Statistic.PrettyPrint(transferType_));
    logs::Close(ID);
    // In the hold that completes the job: every report taken before goes out
    // before this one.
    postJobProgressLocked(report);
  }
  cancel_();
}

void Job::destroy() {
  std::unique_ptr<ItemTable> items;
  {
    std::lock_guard lock(mutex_);
    logs::Close(ID);
    partsInTransfer_.clear();
    partQueue_.Destroy();
    transferRate_.reset();
    if (items_) {
      for (const auto& [id, item] : *items_) item->Destroy();
    }
    items = std::move(items_);
  }
}

// ---- progress ----

void Job::SetProgressConsumer(ProgressConsumerPtr consumer) {
  std::lock_guard lock(mutex_);
  progressConsumer_ = std::move(consumer);
}

void Job::DispatchItemProgress(const ItemProgress& progress) {
  if (IsCanceled()) return;
  forceDispatchItemProgress(progress);
}

// Reports leave through the job's strand in the order they were posted, and
// each is posted in the same hold of mutex_ that took it: a late report never
// overtakes a newer one, so a job seen complete stays complete.
void Job::forceDispatchItemProgress(const ItemProgress& progress) {
  std::lock_guard lock(mutex_);
  postItemProgressLocked(progress);
}

void Job::postItemProgressLocked(const ItemProgress& progress) {
  if (!progressConsumer_) return;
  reports_->Post([consumer = progressConsumer_, progress] { consumer->OnItemProgress(progress); });
}

void Job::DispatchJobProgress() {
  std::lock_guard lock(mutex_);
  if (IsCanceled()) return;
  postJobProgressLocked(progressLocked());
}

void Job::postJobProgressLocked(const JobProgress& progress) {
  if (!progressConsumer_) return;
  lastSentProgress_ = core::Clock::now();
  reports_->Post([consumer = progressConsumer_, progress] { consumer->OnJobProgress(progress); });
}

void Job::DispatchJobProgressDebounced() {
  core::Clock::duration since;
  {
    std::lock_guard lock(mutex_);
    const auto now = core::Clock::now();
    if (lastSentProgress_ == core::Clock::time_point{}) lastSentProgress_ = now;
    since = now - lastSentProgress_;
  }
  if (since > core::timing().jobReportDebounce) DispatchJobProgress();
}

JobProgress Job::progressLocked() {
  const bool complete = isCompleteLocked();
  Statistics counted = items_ ? tally_->Read() : Statistics{};
  if (transferRate_) transferRate_->Update(counted.Bytes, totalBytes_);
  JobProgress report;
  report.ID = ID;
  report.Name = name_;
  report.Bytes = counted.Bytes;
  report.TotalBytes = std::max(totalBytes_, counted.Bytes);
  report.IsCanceled = Context->Done();
  report.IsPaused = isPaused_;
  report.IsComplete = complete;
  report.Statistic = std::move(counted.Statistic);
  report.IsPlanning = isFetchingFiles_ && !complete;
  report.Timestamp = std::chrono::system_clock::now();
  report.TransferType = transferType_;
  report.TransferRate = transferRate_;
  report.PartsInTransfer = static_cast<int64_t>(partsInTransfer_.size());
  return report;
}

// ---- logging ----

void Job::LogState(std::string_view stateText, const JobItem& item, const core::Err& err) {
  // Names come from the service and the user's folders: a line break in one
  // must not start a line of its own.
  std::string line = core::Sprintf("%-24s| ID: %s | %s", stateText, core::EscapeControls(item.AssetID()),
                                   core::EscapeControls(item.Path()));
  if (item.IsSkipped()) {
    Log->Printf("%s\n[WARN] %v", line, err);
  } else if (err) {
    Log->Printf("%s\n[ERROR] %v", line, err);
  } else {
    Log->Output(line + "\n");
  }
}

// ---- fields ----

std::string Job::Name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void Job::SetName(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

std::string Job::TransferBatchID() const {
  std::lock_guard lock(mutex_);
  return transferBatchID_;
}

void Job::SetTransferBatchID(std::string id) {
  std::lock_guard lock(mutex_);
  transferBatchID_ = std::move(id);
}

int64_t Job::TotalBytes() const {
  std::lock_guard lock(mutex_);
  return totalBytes_;
}

std::size_t Job::PartsInTransfer() const {
  std::lock_guard lock(mutex_);
  return partsInTransfer_.size();
}

}  // namespace quenta::transfer
