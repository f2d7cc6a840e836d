// LookupCache: the answers of a proxy lookup (a proxy script's evaluation,
// a reading of the system settings) kept per scheme, host and port for a
// while, so that a new connection costs a table look-up rather than a
// helper process or a settings tool run. Lookups of one key that overlap
// share the first one's answer; failures are not kept.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/format.h"
#include "core/result.h"
#include "net/url.h"

namespace quenta::proxy {

class LookupCache {
 public:
  using Answer = core::Result<std::optional<net::Url>>;
  using Lookup = std::function<Answer(const net::Url& target)>;

  // Answers of lookup are kept for keep after they arrive.
  LookupCache(Lookup lookup, core::Duration keep);
  LookupCache(const LookupCache&) = delete;
  LookupCache& operator=(const LookupCache&) = delete;

  // The kept answer for target's scheme, host and port, or the answer of a
  // lookup (the one under way for that key, else a new one on this task).
  Answer Find(const net::Url& target);

  // The target's origin: "scheme://host:port", the port made explicit.
  static std::string Key(const net::Url& target);

 private:
  struct entry {
    std::shared_future<Answer> answer;
    bool pending = true;
    core::Clock::time_point arrived{};
  };
  void dropExpired(core::Clock::time_point now);  // mu_ held

  const Lookup lookup_;
  const core::Duration keep_;
  std::mutex mu_;
  std::map<std::string, entry> entries_;  // guarded by mu_
};

}  // namespace quenta::proxy
