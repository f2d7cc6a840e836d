// File: the engine's record of one file moving in either direction (size,
// path, state, per-part progress, failures, scope, rate). The download and
// upload files derive from it and add what their direction needs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "net/transfer_rate.h"
#include "transfer/job_item.h"
#include "transfer/tally.h"

namespace quenta::transfer {

class File : public JobItem, public std::enable_shared_from_this<File> {
 public:
  // PendingState, no parts, no scope yet, a new rate meter.
  File(std::string id, std::string jobID, std::string name, std::string path, int64_t size,
       TransferType transferType);
  // Stops the scope watcher, so that a file dropped while its scope lives
  // leaves no callback in its job's scope.
  ~File() override;

  // JobItem.
  std::string AssetID() const override;
  void Cancel() override;
  void Destroy() override;
  ItemProgress GetItemProgress() override;
  std::string ID() const override;
  bool IsFolder() const override { return false; }
  bool IsSkipped() const override;
  std::string Path() const override { return path_; }  // fixed at creation: no lock
  FileProgress Progress() const override;
  std::string ProjectID() const override;
  core::Err RenewPartURL(FilePart& part, apiclient::KorvidClient* client) override;
  void ResetPartProgress(const std::string& partID) override;
  // Derives the file's scope from ctx. When that scope ends, a file still
  // below CompleteState becomes CanceledState (a cancellation callback, not
  // a thread).
  void SetContext(const core::Context& ctx) override;
  void SetFailed(core::Err err) override;
  void SetSkipped(core::Err err) override;
  int64_t Size() const override;
  void JoinTally(TallyPtr tally) override;

  State GetState() const;
  core::Clock::time_point PartsCompletedAt() const;
  core::Err Error() const;
  int64_t Failures() const;
  // The file's scope; null before SetContext.
  core::Context Context() const;
  const TransferType& GetTransferType() const { return transferType_; }

  void SetAssetID(std::string id);
  void SetProjectID(std::string id);
  void SetSize(int64_t size);
  void SetState(State state);

  // True without a scope or once the scope ended.
  bool IsCanceled() const;
  // An error is recorded or the state is ErrorState.
  bool IsFailed() const;
  // State 6 to 9.
  bool IsPartsComplete() const;
  // State 7 or above, or canceled, or skipped.
  bool IsComplete() const;

  // Stores the record under its ID, then moves the state forward to the
  // record's when that is higher and below CompleteState.
  void SetPartProgress(const PartProgress& progress);
  // Counts one ended part; the last one sets PartsCompletedAt and, below
  // PartsCompleteState, that state.
  void SetPartCompleted();
  // Prepares a whole-file retry: PendingState, no parts, no error; failures,
  // size, asset id and scope stay.
  void Reset();
  // One more failure (reported as RetryCount; never reset).
  void OnFailure();
  // bytes of the file were there before any part moved (a resumed
  // download): its rate is measured from them.
  void CountPresentBytes(int64_t bytes);
  // The number of part records of the current attempt.
  std::size_t PartCount() const;
  // Every part record of the current attempt (one at least) ended complete:
  // none failed or was canceled.
  bool AllPartsSucceeded() const;

  const std::string JobID;
  const std::string Name;

 protected:
  // Guards every field below and the derived kinds' own fields where they
  // say so. Never held while calling another locking operation, nor while
  // ending the file's scope: the watcher runs on the ending thread and takes
  // this lock.
  mutable std::mutex mutex_;

 private:
  void endScope();
  // The watcher: scope (the file's scope when registered) has ended.
  void onScopeEnded(const core::ContextImpl* scope);
  // After every change of state_ or of the part records (mutex_ held).
  void retallyLocked();

  const std::string id_;
  const std::string path_;
  const TransferType transferType_;
  const std::shared_ptr<net::TransferRate> transferRate_;  // thread-safe itself

  std::string assetID_;                       // guarded by mutex_
  std::string projectID_;                     // guarded by mutex_
  int64_t size_ = 0;                          // guarded by mutex_
  core::Err err_;                             // guarded by mutex_
  State state_ = PendingState;                // guarded by mutex_
  std::map<std::string, PartProgress> partsProgress_;  // guarded by mutex_
  int64_t bytes_ = 0;                         // the sum over partsProgress_; guarded by mutex_
  TallyShare tally_;                          // guarded by mutex_
  int64_t partsCompleted_ = 0;                // guarded by mutex_
  int64_t failures_ = 0;                      // guarded by mutex_
  core::Clock::time_point partsCompletedAt_{};  // guarded by mutex_
  core::Context context_;                     // guarded by mutex_
  core::CancelFunc cancelCtx_;                // guarded by mutex_
  core::StopFunc stopWatcher_;                // guarded by mutex_
};

using FilePtr = std::shared_ptr<File>;

FilePtr NewFile(std::string id, std::string jobID, std::string name, std::string path, int64_t size,
                TransferType transferType);

}  // namespace quenta::transfer
