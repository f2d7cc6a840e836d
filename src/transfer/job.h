// Job: one user-visible transfer. Owns its items, the queue of parts still
// to move, the parts handed to transfer tasks, its scope, its log and its
// reports; decides success, failure, skip and retry part by part and file
// by file, and detects completion. ManagedJob is what the manager and the
// command handlers see of a job.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "realtime/message.h"
#include "core/error.h"
#include "core/strand.h"
#include "logs/file_logger.h"
#include "net/transfer_rate.h"
#include "transfer/containers/queue.h"
#include "transfer/file_part.h"
#include "transfer/job_item.h"
#include "transfer/tally.h"

namespace quenta::apiclient {
class KorvidClient;
}

namespace quenta::transfer {

class File;

class ManagedJob {
 public:
  virtual ~ManagedJob() = default;
  virtual void Cancel() = 0;
  virtual bool IsCanceled() const = 0;
  virtual bool IsComplete() = 0;
  virtual bool IsPaused() = 0;
  virtual FilePartPtr NextFilePart() = 0;
  virtual core::Err Pause() = 0;
  virtual void RequeuePausedFilePart(const std::string& partID) = 0;
  virtual void Resume() = 0;
  virtual void SetFailedFilePart(const std::string& partID, core::Err err, bool fatal) = 0;
  virtual void SetProgressConsumer(ProgressConsumerPtr consumer) = 0;
  virtual void UpdateProgress(const PartProgress& progress) = 0;
  // A message on a realtime topic the job subscribed to (uploads); runs on
  // a task of the realtime client and must not join or leave topics itself.
  virtual void OnSocketMessage(const realtime::Message& message) = 0;
};

using ManagedJobPtr = std::shared_ptr<ManagedJob>;
using KorvidClientPtr = std::shared_ptr<apiclient::KorvidClient>;

// Builds a job for the manager: (parent scope, job id, API client).
using JobConstructor =
    std::function<ManagedJobPtr(const core::Context& parent, const std::string& jobID, KorvidClientPtr client)>;

// Builds the parts of a file again for a whole-file retry.
using PartBuilder = std::function<std::vector<FilePartPtr>()>;

// The base of the download and upload jobs, which supply UpdateProgress.
class Job : public ManagedJob, public std::enable_shared_from_this<Job> {
 public:
  // NewJob: an empty queue and tables, fetching, the job's log (the one registered
  // under jobID, else the default log) and a scope derived from parent that
  // carries jobID under the log key.
  Job(const core::Context& parent, std::string jobID, TransferType transferType, KorvidClientPtr client);
  ~Job() override;

  // ManagedJob (UpdateProgress is the direction's).
  void Cancel() override;
  bool IsCanceled() const override;
  bool IsComplete() override;
  bool IsPaused() override;
  FilePartPtr NextFilePart() override;
  core::Err Pause() override;
  void RequeuePausedFilePart(const std::string& partID) override;
  void Resume() override;
  void SetFailedFilePart(const std::string& partID, core::Err err, bool fatal) override;
  void SetProgressConsumer(ProgressConsumerPtr consumer) override;

  // Items.
  void AddItem(const JobItemPtr& item);
  JobItemPtr ItemByID(const std::string& id);
  // Every item now (none once the job is torn down).
  std::vector<JobItemPtr> AllItems();
  void CorrectFileSize(int64_t oldSize, int64_t newSize);
  // bytes of the job were there before any part moved (resumed files): its
  // rate is measured from them.
  void CountPresentBytes(int64_t bytes);
  void EndFileFetching();
  void AddFileParts(const std::vector<FilePartPtr>& parts);
  // While held, NextFilePart hands out no part (parts in transfer go on): a
  // planner whose last check may still abort the job holds it until then.
  void HoldParts();
  void ReleaseParts();

  // Outcomes of items.
  void SetSucceededFile(const JobItemPtr& item, std::string_view checksum);
  void SetSucceededFolder(const JobItemPtr& item);
  void SetUnverifiedFile(const JobItemPtr& item);
  void SetFailedFile(const std::string& itemID, core::Err err);
  void SetSkippedFile(const std::string& itemID, core::Err reason);
  void OnFileVerification(const std::shared_ptr<File>& file, std::string_view checksum, const PartBuilder& builder,
                          core::Err err);
  void Retry(const std::shared_ptr<File>& file, const PartBuilder& builder, core::Err err);

  // Parts.
  FilePartPtr SetFilePartComplete(const std::string& partID);

  // Ends a job that cannot go on (planning failed): one forced report
  // counting everything unfinished as failed, then the scope ends and the
  // job is torn down.
  void Abort();

  // Progress.
  void DispatchItemProgress(const ItemProgress& progress);
  void DispatchJobProgress();
  void DispatchJobProgressDebounced();

  // "%-24s| ID: %s | %s" (state text, asset id, path) with the reason of a
  // skip or the error below it.
  void LogState(std::string_view stateText, const JobItem& item, const core::Err& err);

  const std::string ID;
  const logs::Logger Log;
  const core::Context Context;
  const KorvidClientPtr KorvidClient;

  std::string Name() const;
  void SetName(std::string name);
  std::string TransferBatchID() const;
  void SetTransferBatchID(std::string id);
  const TransferType& GetTransferType() const { return transferType_; }
  int64_t TotalBytes() const;
  // The number of parts waiting in the queue, and of parts in transfer.
  std::size_t QueuedParts() const { return partQueue_.Length(); }
  std::size_t PartsInTransfer() const;

 protected:
  void forceDispatchItemProgress(const ItemProgress& progress);

 private:
  Job(core::WithCancelResult scope, std::string jobID, TransferType transferType, KorvidClientPtr client);
  bool countOutcome(const std::string& itemID);  // mutex_ held
  void setSucceededItem(std::string_view stateText, const JobItemPtr& item);
  void removeFailedParts();  // mutex_ held
  bool hasAllItemsComplete();
  bool isCompleteLocked() const;  // mutex_ held
  void checkIfJobIsComplete();
  void destroy();
  void outcome(const std::string& itemID, core::Err err, bool skipped);
  JobProgress progressLocked();                             // mutex_ held: the report of the job now
  void postJobProgressLocked(const JobProgress& progress);  // mutex_ held
  void postItemProgressLocked(const ItemProgress& progress);  // mutex_ held

  core::CancelFunc cancel_;
  const TransferType transferType_;

  mutable std::mutex mutex_;  // guards every field below; before an item's or the queue's lock
  std::string name_;
  bool isPaused_ = false;
  std::string transferBatchID_;
  std::shared_ptr<net::TransferRate> transferRate_;
  Queue<FilePartPtr> partQueue_;  // its own lock; appended to without mutex_
  std::map<std::string, FilePartPtr> partsInTransfer_;
  std::unique_ptr<ItemTable> items_;  // null once destroyed
  const TallyPtr tally_;              // the counts of items_, kept by the items
  int64_t itemsCount_ = 0;
  int64_t itemsCompleted_ = 0;
  std::set<std::string> outcomes_;  // items counted in itemsCompleted_
  int64_t totalBytes_ = 0;
  core::Clock::time_point lastSentProgress_{};
  bool isFetchingFiles_ = true;
  bool completed_ = false;  // the completion steps ran
  ProgressConsumerPtr progressConsumer_;
  bool partsHeld_ = false;  // guarded by mutex_
  const core::StrandPtr reports_;  // the reports on their way to progressConsumer_, in order
};

using JobPtr = std::shared_ptr<Job>;

}  // namespace quenta::transfer
