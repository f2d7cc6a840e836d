// The upload side of storage: parts stored as files under the upload
// folder, and one worker thread that puts a finished upload together and,
// after the configured pause, computes its checksum and publishes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"

namespace sim::storage {

class Uploads {
 public:
  explicit Uploads(Service& service);
  ~Uploads();
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  enum class Outcome {
    Stored,       // the part was stored (a repeated part replaces the earlier one)
    Repeated,     // the upload is closed, but this is the part it already has
    Closed,       // the upload was put together or its asset is gone
    WriteFailed,  // the part could not be written to disk
  };
  struct Receipt {
    Outcome outcome = Outcome::Closed;
    std::string etag;  // quoted xxHash64 of the part
  };

  // Stores part `index` of the upload of an asset whose upload has `count`
  // parts. `assembled` tells whether the store already holds the whole file.
  Receipt Receive(const std::string& assetId, std::size_t index, std::size_t count, bool assembled,
                  const std::string& body);

  // The asset is gone: its parts are dropped and its upload closed.
  void Discard(const std::string& assetId);

  // Ends the worker; uploads in progress are left as they are.
  void Stop();

 private:
  struct Part {
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
  };
  enum class Stage { Receiving, Assembling, Closed };
  struct Upload {
    std::vector<std::optional<Part>> parts;
    Stage stage = Stage::Receiving;
  };
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct PendingHash {
    std::string assetId;
    SteadyTime assembledAt;
  };

  Receipt answerClosed(const Upload& upload, std::size_t index, const Part& part) const;
  bool storePart(const std::string& assetId, std::size_t index, const std::string& body, Part part);
  bool recordArrival(const std::string& assetId, std::size_t index);

  void run();
  // Runs one due job with the lock released; false when none is due.
  bool runDueJob(std::unique_lock<std::mutex>& lock);
  SteadyTime nextWake() const;
  void assemble(const std::string& assetId);
  void hash(const std::string& assetId);
  void close(const std::string& assetId);
  void fail(const std::string& assetId);

  std::string partDir(const std::string& assetId) const;
  std::string partPath(const std::string& assetId, std::size_t index) const;
  std::string assembledPath(const std::string& assetId) const;

  Service& service_;
  std::atomic<bool> stopping_{false};  // also written under mu_, so the worker's wait sees it
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Upload> uploads_;  // by asset id; guarded by mu_
  std::deque<std::string> toAssemble_;     // guarded by mu_
  std::deque<PendingHash> toHash_;         // in order of assembly; guarded by mu_
  std::once_flag joined_;
  std::thread worker_;
};

}  // namespace sim::storage
