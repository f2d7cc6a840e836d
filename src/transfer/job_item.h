// The contracts between a job and what it holds and reports to: JobItem (a
// file or folder of a job), ProgressConsumer (the receiver of its reports),
// and the list of a job's unverified files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "transfer/progress.h"
#include "transfer/tally.h"

namespace quenta::apiclient {
class KorvidClient;
}

namespace quenta::transfer {

struct FilePart;

// An item of a job. Operations take the item's own lock and never call into
// the job, so the job may call them while holding its lock.
class JobItem {
 public:
  virtual ~JobItem() = default;

  // The service asset id; empty until known.
  virtual std::string AssetID() const = 0;
  // Ends the item's scope, stopping its parts in flight.
  virtual void Cancel() = 0;
  // Drops the per-part progress and ends the scope.
  virtual void Destroy() = 0;
  // A fresh report, stamped now.
  virtual ItemProgress GetItemProgress() = 0;
  // Unique within the job: the key of the job's item table.
  virtual std::string ID() const = 0;
  virtual bool IsFolder() const = 0;
  virtual bool IsSkipped() const = 0;
  virtual std::string Path() const = 0;
  virtual FileProgress Progress() const = 0;
  virtual std::string ProjectID() const = 0;
  // Gives part a fresh transfer address after its old one expired. Items
  // whose addresses never expire succeed without doing anything.
  virtual core::Err RenewPartURL(FilePart& part, apiclient::KorvidClient* client) = 0;
  // 0 bytes, no error, PendingState for that part's record.
  virtual void ResetPartProgress(const std::string& partID) = 0;
  // A scope of the item's own, derived from ctx (the job's).
  virtual void SetContext(const core::Context& ctx) = 0;
  // End the scope, keep the error, ErrorState / SkippedState.
  virtual void SetFailed(core::Err err) = 0;
  virtual void SetSkipped(core::Err err) = 0;
  virtual int64_t Size() const = 0;
  // Counts the item in tally from now on, as its state and bytes change;
  // null takes it out of the tally it was in.
  virtual void JoinTally(TallyPtr tally) = 0;
};

using JobItemPtr = std::shared_ptr<JobItem>;
using ItemTable = std::map<std::string, JobItemPtr>;

// Receives a job's reports, each call with its own copy, from several tasks
// at once and in no guaranteed order.
class ProgressConsumer {
 public:
  virtual ~ProgressConsumer() = default;
  virtual void OnItemProgress(ItemProgress progress) = 0;
  virtual void OnJobProgress(JobProgress progress) = 0;
};

using ProgressConsumerPtr = std::shared_ptr<ProgressConsumer>;

// Does nothing; stands in where no consumer was given.
ProgressConsumerPtr noopProgressConsumer();

// The files that finished without hash confirmation (CompleteState), for
// the summary of a job that completed. Takes each item's lock in turn.
std::vector<UnverifiedAsset> UnverifiedAssets(const ItemTable& items, const TransferType& transferType);

}  // namespace quenta::transfer
