// Test kinds for the job and manager tests: a file whose address renewal the
// test decides, a job that finishes files as the download job does, a
// consumer that keeps every report, scripted part transfers that the test
// releases one by one.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "transfer/file.h"
#include "transfer/file_part.h"
#include "transfer/job.h"
#include "transfer/part_transfer.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace quenta::test {

// Keeps every report; safe for calls from many tasks.
class RecordingConsumer : public transfer::ProgressConsumer {
 public:
  void OnItemProgress(transfer::ItemProgress progress) override {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(progress));
  }
  void OnJobProgress(transfer::JobProgress progress) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(progress));
  }
  std::vector<transfer::ItemProgress> Items() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  std::vector<transfer::JobProgress> Jobs() const {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  bool AnyJob(const std::function<bool(const transfer::JobProgress&)>& pred) const {
    std::lock_guard lock(mu_);
    return std::any_of(jobs_.begin(), jobs_.end(), pred);
  }

 private:
  mutable std::mutex mu_;
  std::vector<transfer::ItemProgress> items_;  // guarded by mu_
  std::vector<transfer::JobProgress> jobs_;    // guarded by mu_
};

// A file whose address renewal is the test's function (none: always works).
class TestFile : public transfer::File {
 public:
  using Renew = std::function<core::Err(transfer::FilePart&)>;
  TestFile(std::string id, std::string jobID, std::string path, int64_t size, Renew renew)
      : File(id, std::move(jobID), id, std::move(path), size, std::string(transfer::kDownload)),
        renew_(std::move(renew)) {}
  core::Err RenewPartURL(transfer::FilePart& part, apiclient::KorvidClient* /*client*/) override {
    return renew_ ? renew_(part) : nullptr;
  }

 private:
  Renew renew_;
};

// Finishes files the way the download job does: parts report into their
// file, a file whose parts all ended without failure succeeds.
class TestJob : public transfer::Job {
 public:
  TestJob(const core::Context& parent, std::string id, std::string type = std::string(transfer::kDownload))
      : Job(parent, std::move(id), std::move(type), nullptr) {}

  void UpdateProgress(const transfer::PartProgress& p) override {
    ++updates_;
    auto file = std::dynamic_pointer_cast<transfer::File>(ItemByID(p.FileID));
    if (!file) return;
    if (p.State == transfer::CompleteState || p.State == transfer::CanceledState) {
      if (!SetFilePartComplete(p.ID)) return;
      file->SetPartProgress(p);
      file->SetPartCompleted();
      if (file->IsPartsComplete() && !file->IsFailed()) {
        file->SetState(transfer::CompleteState);
        SetSucceededFile(file, "");
      }
    } else {
      file->SetPartProgress(p);
    }
    DispatchJobProgressDebounced();
  }

  // How many part reports reached the job.
  int Updates() const { return updates_; }

  // Realtime messages are kept for the tests that subscribe the job.
  void OnSocketMessage(const realtime::Message& message) override {
    std::lock_guard lock(socketMu_);
    socketMessages_.push_back(message);
  }
  std::vector<realtime::Message> SocketMessages() {
    std::lock_guard lock(socketMu_);
    return socketMessages_;
  }

  // A file of size bytes at path, in parts of partSize read from url, added
  // to the job with its parts queued.
  std::shared_ptr<TestFile> AddFile(const std::string& id, const std::string& path, int64_t size,
                                    const std::string& url, int64_t partSize, TestFile::Renew renew = nullptr) {
    auto file = std::make_shared<TestFile>(id, ID, path, size, std::move(renew));
    AddItem(file);
    std::vector<transfer::FilePartPtr> parts;
    int64_t index = 0;
    for (int64_t offset = 0; offset < size || (size == 0 && index == 0); offset += partSize, ++index) {
      const int64_t length = std::min(partSize, size - offset);
      auto part = transfer::NewFilePart(*file, url, {offset, length}, index);
      transfer::PartProgress record = transfer::NewPartProgress(*part, transfer::PendingState);
      record.TotalFileBytes = size;
      file->SetPartProgress(record);
      parts.push_back(part);
      if (size == 0) break;
    }
    AddFileParts(parts);
    return file;
  }

 private:
  std::atomic<int> updates_ = 0;
  std::mutex socketMu_;
  std::vector<realtime::Message> socketMessages_;  // guarded by socketMu_
};

inline transfer::JobConstructor TestJobConstructor(std::shared_ptr<TestJob>* made = nullptr) {
  return [made](const core::Context& parent, const std::string& id, transfer::KorvidClientPtr) {
    auto job = std::make_shared<TestJob>(parent, id);
    if (made != nullptr) *made = job;
    return job;
  };
}

// Part transfers that the test drives: each part waits until the test has
// it send a report of a running transfer, or releases it with a final state.
class ScriptedTransfers {
 public:
  ~ScriptedTransfers() {
    ReleaseAll(transfer::CompleteState);
    AllEnded();
  }

  transfer::PartTransferFunc Func() {
    return [this](const transfer::FilePartPtr& part, transfer::CircuitBreaker& breaker, transfer::BandwidthPool&,
                  transfer::ProgressQueue& progress) {
      {
        std::lock_guard lock(mu_);
        started_.push_back(part);
      }
      Outcome outcome;
      for (;;) {
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return outcomes_.count(part->ID) > 0 || releaseAll_; });
          outcome = outcomes_.count(part->ID) > 0 ? outcomes_[part->ID] : Outcome{releaseState_, nullptr};
          outcomes_.erase(part->ID);
        }
        if (isFinal(outcome.state)) break;
        // The channel hands over: once Send returns, the manager has taken it.
        progress.Send(transfer::NewPartProgress(*part, outcome.state, outcome.bytes));
        std::lock_guard lock(mu_);
        ++reported_;
        cv_.notify_all();
      }
      if (outcome.state == transfer::ErrorState) breaker.Fail();
      if (outcome.state == transfer::CompleteState) breaker.Success();
      const int64_t bytes = outcome.state == transfer::CompleteState ? part->Range.Length : 0;
      progress.Send(transfer::NewPartProgress(*part, outcome.state, bytes, outcome.err));
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    };
  }

  // Has the started part with this id send a report of a running transfer
  // (DownloadingState, say) and returns once the manager took it: the
  // manager routes reports one at a time, so by the time a second report
  // is taken the first one has been handled.
  bool Report(const std::string& partID, transfer::State state, int64_t bytes) {
    std::unique_lock lock(mu_);
    const std::size_t before = reported_;
    outcomes_[partID] = Outcome{state, nullptr, bytes};
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reported_ > before; });
  }

  // Ends the part with this id (now or when it starts).
  void Release(const std::string& partID, transfer::State state = transfer::CompleteState, core::Err err = nullptr) {
    std::lock_guard lock(mu_);
    outcomes_[partID] = Outcome{state, std::move(err)};
    cv_.notify_all();
  }
  void ReleaseAll(transfer::State state) {
    std::lock_guard lock(mu_);
    releaseAll_ = true;
    releaseState_ = state;
    cv_.notify_all();
  }
  // After ReleaseAll: parts wait for their release again.
  void Hold() {
    std::lock_guard lock(mu_);
    releaseAll_ = false;
  }
  std::vector<std::string> StartedIDs() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& p : started_) ids.push_back(p->ID);
    return ids;
  }
  std::size_t Started() const {
    std::lock_guard lock(mu_);
    return started_.size();
  }
  // Waits until every started part has sent its final report.
  bool AllEnded() const {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return ended_ == started_.size();
    });
  }

 private:
  struct Outcome {
    transfer::State state = transfer::CompleteState;
    core::Err err;
    int64_t bytes = 0;  // of a report of a running transfer
  };
  static bool isFinal(const transfer::State& state) {
    return state == transfer::CompleteState || state == transfer::ErrorState || state == transfer::CanceledState ||
           state == transfer::PausedState;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;                     // guarded by mu_
  std::vector<transfer::FilePartPtr> started_;     // guarded by mu_
  std::map<std::string, Outcome> outcomes_;        // guarded by mu_
  bool releaseAll_ = false;                        // guarded by mu_
  transfer::State releaseState_ = transfer::CompleteState;  // guarded by mu_
  std::size_t ended_ = 0;                          // guarded by mu_
  std::size_t reported_ = 0;                       // guarded by mu_: reports of running transfers taken
};

}  // namespace quenta::test
