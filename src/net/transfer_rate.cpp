// The transfer rate meter: interval measurement under its lock.
#include "net/transfer_rate.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "core/timing.h"

namespace quenta::net {

namespace {

// x truncated toward zero, saturated at the ends of int64 (x is finite).
int64_t truncSaturated(double x) {
  constexpr double kLimit = 9.2233720368547748e18;  // 2^63, exactly representable
  if (x >= kLimit) return std::numeric_limits<int64_t>::max();
  if (x <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(x));
}

core::Clock::time_point steadyNow() { return core::Clock::now(); }

}  // namespace

TransferRate::TransferRate() : TransferRate(core::timing().rateMinInterval) {}

TransferRate::TransferRate(core::Duration minInterval) : TransferRate(minInterval, steadyNow) {}

TransferRate::TransferRate(core::Duration minInterval, NowFunc now)
    : now_(now ? std::move(now) : NowFunc(steadyNow)), minInterval_(minInterval), lastUpdate_(now_()) {}

void TransferRate::Update(int64_t bytesSent, int64_t bytesTotal) {
  std::lock_guard g(mu_);
  const core::Clock::time_point now = now_();
  const core::Clock::duration elapsed = now - lastUpdate_;
  if (elapsed < minInterval_) return;
  const int64_t previous = bytesSent_;
  bytesSent_ = bytesSent;
  lastUpdate_ = now;
  if (bytesSent < previous) return;  // the count restarted

  const double seconds = std::chrono::duration<double>(elapsed).count();
  // elapsed >= minInterval; with a zero interval two updates may share an
  // instant, which measures nothing new.
  if (seconds <= 0) return;
  // Differences in double: no overflow whatever the counts.
  const double rate = (static_cast<double>(bytesSent) - static_cast<double>(previous)) / seconds;
  bytesPerSecond_ = truncSaturated(rate);
  if (rate <= 0) {
    remainingTime_ = 0;
    return;
  }
  const int64_t remaining = truncSaturated((static_cast<double>(bytesTotal) - static_cast<double>(bytesSent)) / rate);
  remainingTime_ = remaining > 0 ? remaining : 0;
}

void TransferRate::Present(int64_t bytes) {
  std::lock_guard g(mu_);
  bytesSent_ += bytes;
}

int64_t TransferRate::BytesPerSecond() const {
  std::lock_guard g(mu_);
  return bytesPerSecond_;
}

int64_t TransferRate::RemainingTime() const {
  std::lock_guard g(mu_);
  return remainingTime_;
}

nlohmann::ordered_json TransferRate::MarshalJSON() const {
  std::lock_guard g(mu_);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["bytesPerSecond"] = bytesPerSecond_;
  j["remainingTime"] = remainingTime_;
  return j;
}

nlohmann::ordered_json MarshalJSON(const TransferRate* rate) {
  return rate == nullptr ? nlohmann::ordered_json(nullptr) : rate->MarshalJSON();
}

}  // namespace quenta::net
