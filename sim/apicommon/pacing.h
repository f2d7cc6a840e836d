// Request pacing: one token bucket per caller (its bearer token, or its
// connection id when it sends none). An empty bucket answers 429 with the
// whole seconds until the next request would be admitted.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/service.h"
#include "server/http.h"

namespace sim::apicommon {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes one request from the bucket of key, refilled at rate per second
  // up to burst. Nothing when admitted; otherwise the seconds to wait (at
  // least 1). A rate of 0 or less admits everything.
  std::optional<int> Take(const std::string& key, double rate, int burst, Clock::time_point now = Clock::now());

  // The bucket key of a request: "token:<authorization>", else
  // "connection:<x-connection-id>", else "anonymous".
  static std::string KeyOf(const server::Request& request);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point refilled;
  };
  void prune(double rate, int burst, Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;  // guarded by mu_
};

// The one pacer of a service, shared by its REST and GraphQL routes so a
// caller's budget covers both. It lives as long as some route holds it.
std::shared_ptr<Pacer> SharedPacer(const Service& service);

}  // namespace sim::apicommon
