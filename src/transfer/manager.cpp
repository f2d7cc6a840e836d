// Manager: the job order and table, slot accounting, the scheduling walk
// across jobs, the progress task that routes part reports to their jobs, the
// tick, and the control operations.
#include "transfer/manager.h"

#include <utility>

#include "core/format.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/timing.h"

namespace quenta::transfer {

namespace {

// A given function wins. Otherwise kDownload picks the download transfer and every other type
// falls through to the upload one.
PartTransferFunc partTransferFor(const TransferType& type, PartTransferFunc given) {
  if (given) return given;
  if (type == kDownload) return DownloadFilePart;
  return UploadFilePart;
}

// PausedState counts as final because a paused part has left its task, so its slot must be freed
// like that of a finished one.
bool isFinal(State state) {
  return state == CompleteState || state == ErrorState || state == CanceledState || state == PausedState;
}

// Slots are kept per job and part: part ids are unique within a job only.
std::string slotKey(const std::string& jobID, const std::string& partID) { return jobID + '\x1f' + partID; }

}  // namespace

// Type is declared first in the class and so is initialised first. partTransferFor must read this
// member, because the parameter has already been moved from.
Manager::Manager(int64_t concurrency, TransferType type, ManagerOptions options)
    : Type(std::move(type)),
      maxConcurrency_(concurrency),
      transferFilePart_(partTransferFor(Type, std::move(options.transferFilePart))),
      cb_(std::make_shared<CircuitBreaker>(options.breaker)),
      throttlePool_(std::make_shared<BandwidthPool>()),
      progressChan_(core::MakeChan<PartProgress>()),
      progressConsumer_(noopProgressConsumer()),
      conflictSetting_(kKeepBoth) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  life_ = std::move(ctx);
  endLife_ = std::move(cancel);
  throttlePool_->SetRate(BandwidthPool::kUnlimited);
}

// Does not wait for the progress task: that task may hold the last reference, so this destructor
// can run on it and would wait for itself.
Manager::~Manager() {
  endLife_();
  progressChan_->Close();
}

ManagerPtr NewManager(int64_t concurrency, TransferType type, ManagerOptions options) {
  auto manager = std::make_shared<Manager>(concurrency, std::move(type), std::move(options));
  // Not done in the constructor, where weak_from_this() would still be empty.
  manager->start();
  return manager;
}

// The tasks hold the manager weakly: it ends when its owner drops it.
void Manager::start() {
  std::weak_ptr<Manager> weak = weak_from_this();
  tasks_->Add(1);
  // The queue, context and wait group are captured by themselves, so the loop can block in Recv
  // without keeping the manager alive. It locks the manager for one report at a time.
  core::Go([weak, queue = progressChan_, life = life_, tasks = tasks_] {
    while (auto report = queue->Recv(life)) {
      auto self = weak.lock();
      if (!self) break;
      self->handleProgress(*report);
    }
    tasks->Done();
  });
  core::Every(life_, core::timing().managerTick, [weak] {
    if (auto self = weak.lock()) self->transferNext();
  });
}

// Must not be called from the progress task, for instance out of a job's progress handling: the
// Wait below would then never return.
void Manager::Shutdown() {
  endLife_();
  // A scheduling call under way ends before Shutdown returns; later ones
  // start nothing.
  { std::lock_guard schedule(scheduleMu_); }
  progressChan_->Close();
  tasks_->Wait();
  if (auto client = SocketClient()) client->Close();
}

// ---- jobs ----

ManagedJobPtr Manager::CreateJob(const core::Context& parent, const std::string& jobID,
                                 const JobConstructor& construct, KorvidClientPtr client) {
  // Held across construct, so two callers with the same id cannot build two jobs. construct must
  // therefore not call back into methods that take mutex_.
  std::unique_lock lock(mutex_);
  ManagedJobPtr job;
  if (auto it = jobs_.find(jobID); it != jobs_.end()) {
    job = it->second;
  } else {
    job = construct(parent, jobID, std::move(client));
    // A failed construct leaves neither a table entry nor a place in the order.
    if (!job) return nullptr;
    jobs_[jobID] = job;
    jobQueue_.Add(jobID);
  }
  job->SetProgressConsumer(progressConsumer_);
  return job;
}

ManagedJobPtr Manager::GetJobByID(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

core::Err Manager::CancelJob(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return core::Errorf("Job %s does not exist", id);
  ManagedJobPtr job = it->second;
  // Once erased, the job is unknown to handleProgress, which then only frees the slots of its
  // parts as their final reports arrive. The local pointer keeps the job alive for Cancel.
  jobs_.erase(it);
  job->Cancel();
  jobQueue_.Remove(id);
  return nullptr;
}

core::Err Manager::PauseJob(const std::string& id) {
  ManagedJobPtr job = GetJobByID(id);
  if (!job) return core::Errorf("can not pause. Job with ID %s does not exists", id);
  // Slots of running parts are not freed here but when their PausedState reports are handled.
  return job->Pause();
}

core::Err Manager::ResumeJob(const std::string& id) {
  ManagedJobPtr job = GetJobByID(id);
  if (!job) return core::Errorf("can not resume. Job with ID %s does not exists", id);
  job->Resume();
  transferNext();
  return nullptr;
}

void Manager::MoveJobBefore(const std::string& jobID, const std::string& nextJobID) {
  jobQueue_.MoveBefore(jobID, nextJobID);
}

void Manager::MoveJobAfter(const std::string& jobID, const std::string& previousJobID) {
  jobQueue_.MoveAfter(jobID, previousJobID);
}

void Manager::SetProgressConsumer(ProgressConsumerPtr consumer) {
  std::unique_lock lock(mutex_);
  // A null consumer becomes the no-op one, so jobs are never handed null. Jobs created later get
  // the same consumer from CreateJob.
  progressConsumer_ = consumer ? std::move(consumer) : noopProgressConsumer();
  for (const auto& [id, job] : jobs_) job->SetProgressConsumer(progressConsumer_);
}

void Manager::SetBandwidthThrottle(int64_t bytesPerSecond) { throttlePool_->SetRate(bytesPerSecond); }

void Manager::ResetBandwidthThrottle() { throttlePool_->SetRate(BandwidthPool::kUnlimited); }

void Manager::SetFileConflictResolution(ConflictResolutionType value) {
  std::lock_guard lock(conflictMu_);
  conflictSetting_ = std::move(value);
}

ConflictResolutionType Manager::ConflictSetting() const {
  std::lock_guard lock(conflictMu_);
  return conflictSetting_;
}

Manager::Transfers Manager::InFlight() const {
  std::shared_lock lock(mutex_);
  return transferring_;
}

std::string Manager::OrderText() const { return jobQueue_.String(); }

// ---- scheduling ----

// One part per call; each start chains another call, so one trigger fills
// every free slot. Calls run one at a time, so the slot check and the slot
// taken belong together.
void Manager::transferNext() {
  std::lock_guard schedule(scheduleMu_);
  // Checked under scheduleMu_, which Shutdown also takes after ending life_: a call either
  // finishes before Shutdown goes on or stops here.
  if (life_->Done()) return;  // shut down
  CircuitBreaker::Trial trial = 0;  // 0: no trial
  // Admission may hand out a trial, so each later return that starts no part has to give it back.
  if (cb_->Allow(&trial) == CircuitBreaker::Admission::kRefused) return;
  auto returnTrial = [&] {
    if (trial != 0) cb_->ReturnTrial(trial);
  };

  {
    std::shared_lock lock(mutex_);
    // Both limits must be reached. With a concurrency of 4, four 1 MiB parts hold 4 MiB, so a
    // fifth may start; at 5 MiB the slots are full. Four 20 MiB parts are full at once.
    const bool slotsFull = transferring_.count >= maxConcurrency_ && transferring_.totalBytes >= kSmallPartsVolume;
    if (slotsFull || transferring_.count >= kMaxPartsInFlight) {
      returnTrial();
      return;
    }
  }

  // Called without mutex_, which GetJobByID locks for itself.
  FilePartPtr part = nextFilePart();
  if (!part) {
    returnTrial();
    return;
  }
  {
    std::unique_lock lock(mutex_);
    // The slot is booked before the task exists; a quick final report would otherwise find nothing
    // to give back and the slot would stay taken.
    ++transferring_.count;
    transferring_.totalBytes += part->Range.Length;
    slotBytes_[slotKey(part->JobID, part->ID)] = part->Range.Length;
  }

  // A strong reference, because the transfer works on references to the manager's breaker, pool
  // and queue until it returns.
  auto self = shared_from_this();
  core::Go([self, part, trial] {
    self->transferFilePart_(part, *self->cb_, *self->throttlePool_, *self->progressChan_);
    // A trial part that ended without a verdict (paused, or ended with its
    // job or its file) hands the trial back: otherwise the breaker would
    // refuse every start for the life of the process.
    if (trial != 0 && self->cb_->ReturnTrial(trial)) self->transferNext();
  });
  std::weak_ptr<Manager> weak = self;
  // A new task, since scheduleMu_ is still held here and a direct call would deadlock.
  core::Go([weak] {
    if (auto again = weak.lock()) again->transferNext();
  });
}

void Manager::kick() {
  if (kickPending_.exchange(true)) return;
  std::weak_ptr<Manager> weak = weak_from_this();
  core::Go([weak] {
    auto self = weak.lock();
    if (!self) return;
    // Cleared first: parts added while this call runs kick again.
    self->kickPending_.store(false);
    self->transferNext();
  });
}

// Each walk starts at the head of the order, so a later job gets a slot only when those before it
// are paused or have no part to offer.
FilePartPtr Manager::nextFilePart() {
  for (std::string id = jobQueue_.NextOf(""); !id.empty(); id = jobQueue_.NextOf(id)) {
    ManagedJobPtr job = GetJobByID(id);
    if (!job) {
      jobQueue_.Remove(id);
      return nullptr;
    }
    if (job->IsPaused()) continue;
    if (job->IsComplete()) {
      // The walk stops because its position has just left the list; the next trigger starts again
      // from the head.
      jobQueue_.Remove(id);
      return nullptr;
    }
    if (FilePartPtr part = job->NextFilePart()) return part;
  }
  return nullptr;
}

void Manager::giveBack(const PartProgress& report) {
  std::unique_lock lock(mutex_);
  auto it = slotBytes_.find(slotKey(report.JobID, report.ID));
  // A repeated final report finds no entry and changes nothing, so a slot is never subtracted
  // twice.
  if (it == slotBytes_.end()) return;
  --transferring_.count;
  transferring_.totalBytes -= it->second;
  slotBytes_.erase(it);
}

// ---- progress routing ----

void Manager::handleProgress(const PartProgress& report) {
  ManagedJobPtr job = GetJobByID(report.JobID);
  if (!job || job->IsCanceled()) {
    // Progress of a cancelled or removed job is dropped, but its final reports must still free
    // their slots.
    if (isFinal(report.State)) {
      giveBack(report);
      transferNext();
    }
    return;
  }
  switch (report.State) {
    case PausedState:
      giveBack(report);
      // No scheduling call follows; the freed slot is filled at the next trigger, at the latest
      // the tick.
      job->RequeuePausedFilePart(report.ID);
      break;
    case StartedState:
    case UploadingState:
    case DownloadingState:
      job->UpdateProgress(report);
      break;
    case CompleteState:
    case CanceledState:
      // Before transferNext, which would otherwise still count this part as in flight.
      giveBack(report);
      transferNext();
      job->UpdateProgress(report);
      break;
    case ErrorState: {
      giveBack(report);
      transferNext();
      const auto* record = core::As<core::Error>(report.Error);
      // A core::Error record is unwrapped to its inner error and fatal flag; any other error is
      // passed as it is and counts as not fatal.
      job->SetFailedFilePart(report.ID, record != nullptr ? record->Err : report.Error,
                             record != nullptr && record->IsFatal);
      break;
    }
    default:
      break;
  }
}

}  // namespace quenta::transfer
