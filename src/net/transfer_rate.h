// TransferRate: the throughput meter of one file or one job, measured over
// the last accepted interval, and its JSON form for progress reports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/format.h"

namespace quenta::net {

class TransferRate {
 public:
  using NowFunc = std::function<core::Clock::time_point()>;

  // minInterval timing().rateMinInterval; the last update is now.
  TransferRate();
  explicit TransferRate(core::Duration minInterval);
  // With a clock of the caller's (tests); the last update is now().
  TransferRate(core::Duration minInterval, NowFunc now);

  // Feeds the bytes done so far and the bytes in all. Ignored when less than
  // minInterval has passed since the last accepted update. A count below the
  // previous one (a restart) is stored without changing rate or remaining
  // time; otherwise both are measured over the interval just ended.
  void Update(int64_t bytesSent, int64_t bytesTotal);
  // Bytes counted as done that never moved (what a resumed download already
  // had): the next interval is measured from them, so they show as neither
  // rate nor progress.
  void Present(int64_t bytes);

  // Last measured rate in whole bytes per second.
  int64_t BytesPerSecond() const;
  // Estimated whole seconds until the total is reached; 0 without progress.
  int64_t RemainingTime() const;

  // {"bytesPerSecond": N, "remainingTime": N}
  nlohmann::ordered_json MarshalJSON() const;

 private:
  const NowFunc now_;
  const core::Duration minInterval_;

  mutable std::mutex mu_;
  core::Clock::time_point lastUpdate_;  // guarded by mu_
  int64_t bytesSent_ = 0;               // guarded by mu_
  int64_t bytesPerSecond_ = 0;          // guarded by mu_
  int64_t remainingTime_ = 0;           // guarded by mu_
};

// The meter's JSON form, or null for a missing meter.
nlohmann::ordered_json MarshalJSON(const TransferRate* rate);

}  // namespace quenta::net
