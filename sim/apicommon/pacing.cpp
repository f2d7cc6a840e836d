// Token buckets per caller, and the one pacer each service shares.
#include "apicommon/pacing.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace sim::apicommon {

namespace {

// Buckets beyond this many are pruned of the full ones (a full bucket is
// the same as a fresh one), so one-off tokens cannot grow the map forever.
constexpr std::size_t kPruneAbove = 4096;

}  // namespace

std::optional<int> Pacer::Take(const std::string& key, double rate, int burst, Clock::time_point now) {
  if (!(rate > 0)) return std::nullopt;
  const double capacity = std::max(1, burst);
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{capacity, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.refilled).count();
    if (elapsed > 0) b.tokens = std::min(capacity, b.tokens + elapsed * rate);
    b.refilled = std::max(b.refilled, now);
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    if (buckets_.size() > kPruneAbove) prune(rate, burst, now);
    return std::nullopt;
  }
  const double wait = (1 - b.tokens) / rate;
  return std::max(1, static_cast<int>(std::ceil(wait)));
}

void Pacer::prune(double rate, int burst, Clock::time_point now) {
  const double capacity = std::max(1, burst);
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    const double elapsed = std::chrono::duration<double>(now - it->second.refilled).count();
    if (it->second.tokens + elapsed * rate >= capacity) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Pacer::KeyOf(const server::Request& request) {
  if (std::string auth = request.Header("authorization"); !auth.empty()) return "token:" + auth;
  if (std::string conn = request.Header("x-connection-id"); !conn.empty()) return "connection:" + conn;
  return "anonymous";
}

std::shared_ptr<Pacer> SharedPacer(const Service& service) {
  static std::mutex mu;
  static std::map<const Settings*, std::weak_ptr<Pacer>> pacers;  // guarded by mu
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = pacers.begin(); it != pacers.end();) {  // forget services that are gone
    it = it->second.expired() ? pacers.erase(it) : std::next(it);
  }
  std::weak_ptr<Pacer>& slot = pacers[&service.settings];
  std::shared_ptr<Pacer> pacer = slot.lock();
  if (!pacer) {
    pacer = std::make_shared<Pacer>();
    slot = pacer;
  }
  return pacer;
}

}  // namespace sim::apicommon
