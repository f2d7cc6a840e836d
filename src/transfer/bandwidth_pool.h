// BandwidthPool: one rate shared by every byte stream of a manager. Streams
// take their bytes from a common schedule in arrival order; the rate may
// change at any time and applies at once to streams already waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/io.h"

namespace quenta::transfer {

class BandwidthPool : public std::enable_shared_from_this<BandwidthPool> {
 public:
  static constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

  BandwidthPool() = default;
  BandwidthPool(const BandwidthPool&) = delete;
  BandwidthPool& operator=(const BandwidthPool&) = delete;

  // Bytes per second for all streams together; kUnlimited (or any value of
  // 0 or less) removes the limit. Waiting streams are rescheduled at once.
  void SetRate(int64_t bytesPerSecond);
  int64_t Rate() const;

  // Waits until n more bytes may pass: the bytes are booked on the shared
  // schedule and the call returns once their time has come. ctx's error when
  // ctx (never ending when null) ends first.
  core::Err Take(const core::Context& ctx, std::size_t n);

  // A stream registered with the pool: reading body passes every chunk
  // through Take (after the read, so a chunk is paid for before it is
  // handed on). Registered streams are counted while they live.
  std::shared_ptr<core::Reader> Register(const core::Context& ctx, std::shared_ptr<core::Reader> body);
  // The number of registered streams alive now.
  int64_t Streams() const;

 private:
  friend class pooledReader;
  void registerStream(int delta);

  mutable std::mutex mu_;
  std::condition_variable cv_;              // guarded by mu_: rate changes, cancellations
  int64_t rate_ = kUnlimited;               // guarded by mu_
  core::Clock::time_point next_{};          // guarded by mu_: when the schedule is free
  uint64_t generation_ = 0;                 // guarded by mu_: rate changes so far
  int64_t streams_ = 0;                     // guarded by mu_
};

using BandwidthPoolPtr = std::shared_ptr<BandwidthPool>;

}  // namespace quenta::transfer
