// Manager: schedules the parts of its jobs (one direction) onto transfer
// tasks, routes every part report back to its job through one progress task,
// applies the bandwidth limit to every stream and guards download starts
// with a circuit breaker. Pause, resume, cancel and reorder enter here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <functional>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/wait_group.h"
#include "realtime/client.h"
#include "transfer/bandwidth_pool.h"
#include "transfer/circuit_breaker.h"
#include "transfer/containers/linked_list.h"
#include "transfer/containers/set.h"
#include "transfer/job.h"
#include "transfer/part_transfer.h"

namespace quenta::transfer {

// Parts in flight may exceed the concurrency while they add up to less than
// this many bytes.
inline constexpr int64_t kSmallPartsVolume = 5 * 1024 * 1024;
// Never more parts in flight than this, however small: each holds a task,
// a connection and a descriptor.
inline constexpr int64_t kMaxPartsInFlight = 64;

struct ManagerOptions {
  // The part transfer; empty: the download or upload part transfer by type.
  PartTransferFunc transferFilePart;
  CircuitBreaker::Options breaker;  // zero durations: the timing table's
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  Manager(int64_t concurrency, TransferType type, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The job with this id, built with construct and appended to the order
  // when new; an existing job is returned as it is. Either way it gets the
  // manager's consumer.
  ManagedJobPtr CreateJob(const core::Context& parent, const std::string& jobID, const JobConstructor& construct,
                          KorvidClientPtr client);
  ManagedJobPtr GetJobByID(const std::string& id);
  // "Job %s does not exist" for an unknown id. Holds the lock through the
  // job's cancel (up to about 3 s).
  core::Err CancelJob(const std::string& id);
  // "can not pause. Job with ID %s does not exists" for an unknown id.
  core::Err PauseJob(const std::string& id);
  // "can not resume. Job with ID %s does not exists" for an unknown id.
  core::Err ResumeJob(const std::string& id);
  void MoveJobBefore(const std::string& jobID, const std::string& nextJobID);
  void MoveJobAfter(const std::string& jobID, const std::string& previousJobID);
  void SetProgressConsumer(ProgressConsumerPtr consumer);
  void SetBandwidthThrottle(int64_t bytesPerSecond);
  void ResetBandwidthThrottle();
  void SetFileConflictResolution(ConflictResolutionType value);
  ConflictResolutionType ConflictSetting() const;

  const TransferType Type;

  // Parts handed to transfer tasks and not yet finished, and their bytes.
  struct Transfers {
    int64_t count = 0;
    int64_t totalBytes = 0;
  };
  Transfers InFlight() const;
  // The job ids in scheduling order.
  std::string OrderText() const;
  CircuitBreaker& Breaker() { return *cb_; }
  BandwidthPool& Pool() { return *throttlePool_; }

  // Realtime channels (the upload manager's). The first ConnectToSocket
  // makes the client (this manager hears its connection and channels) and
  // starts connecting with the worker's socket address; later calls do
  // nothing. renew renews the access token: it runs when the server closed
  // the connection normally (1000) while the token is about to expire.
  using TokenRenewFunc = std::function<void(const core::Context&)>;
  void ConnectToSocket(TokenRenewFunc renew);
  // Joins the topic (again, if need be) and subscribes the job to it.
  void JoinSocketChannel(const std::string& jobID, const std::string& topic);
  // Unsubscribes the job; the last one to go leaves the topic's channel.
  void LeaveSocketChannel(const std::string& jobID, const std::string& topic);
  void PushToSocketChannel(const std::string& topic, const std::string& event, nlohmann::json payload);
  std::shared_ptr<realtime::Client> SocketClient();  // null before ConnectToSocket

  // Ends the progress and tick tasks and closes the realtime client (the
  // process's managers never do; tests and tools end theirs). No part starts
  // once it has returned; reports sent afterwards are dropped.
  void Shutdown();

  // Starts as many parts as the slots allow (one per step, in a chain).
  void transferNext();
  // transferNext soon, in a task of its own; calls made while one is
  // pending are folded into it.
  void kick();

 private:
  friend std::shared_ptr<Manager> NewManager(int64_t, TransferType, ManagerOptions);
  class socketReceiver;
  void onSocketDisconnect(int code);
  void onSocketMessage(const realtime::Message& message);
  void start();
  void handleProgress(const PartProgress& report);
  FilePartPtr nextFilePart();
  void giveBack(const PartProgress& report);

  const int64_t maxConcurrency_;
  const PartTransferFunc transferFilePart_;
  const CircuitBreakerPtr cb_;
  const BandwidthPoolPtr throttlePool_;
  const ProgressQueuePtr progressChan_;
  core::Context life_;          // ends at Shutdown
  core::CancelFunc endLife_;
  const std::shared_ptr<core::WaitGroup> tasks_ = std::make_shared<core::WaitGroup>();  // the progress task
  std::mutex scheduleMu_;       // one transferNext at a time; before mutex_
  std::atomic<bool> kickPending_{false};

  mutable std::shared_mutex mutex_;  // guards the fields below; before a job's lock
  Transfers transferring_;
  std::map<std::string, int64_t> slotBytes_;  // part id → bytes its slot holds
  LinkedList jobQueue_;                       // its own lock
  std::map<std::string, ManagedJobPtr> jobs_;
  ProgressConsumerPtr progressConsumer_;

  mutable std::mutex conflictMu_;
  ConflictResolutionType conflictSetting_;  // guarded by conflictMu_

  std::mutex socketMutex_;  // never held while a job's OnSocketMessage runs
  std::shared_ptr<realtime::Client> socketClient_;                 // guarded by socketMutex_
  std::shared_ptr<socketReceiver> socketReceiver_;                 // guarded by socketMutex_
  std::map<std::string, std::shared_ptr<Set>> socketSubscribers_;  // guarded by socketMutex_: topic → job ids
  TokenRenewFunc tokenRenewFunc_;                                  // guarded by socketMutex_
};

using ManagerPtr = std::shared_ptr<Manager>;

// A manager with its progress task and its tick (every managerTick).
ManagerPtr NewManager(int64_t concurrency, TransferType type, ManagerOptions options = {});

}  // namespace quenta::transfer
