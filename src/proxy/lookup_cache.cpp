// LookupCache: the table of answers, the sharing of a lookup under way, and
// the expiry of kept answers.
#include "proxy/lookup_cache.h"

#include <utility>

namespace quenta::proxy {

namespace {

// Beyond this many keys the expired ones are dropped: a process meets a
// handful of hosts, but the table must not grow with every one it ever saw.
constexpr std::size_t kPruneAbove = 256;

}  // namespace

LookupCache::LookupCache(Lookup lookup, core::Duration keep) : lookup_(std::move(lookup)), keep_(keep) {}

std::string LookupCache::Key(const net::Url& target) { return target.Origin(); }

LookupCache::Answer LookupCache::Find(const net::Url& target) {
  const std::string key = Key(target);
  std::promise<Answer> mine;
  std::shared_future<Answer> shared;
  {
    std::lock_guard lock(mu_);
    const auto now = core::Clock::now();
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.pending || now - it->second.arrived < keep_)) {
      shared = it->second.answer;
    } else {
      if (entries_.size() > kPruneAbove) dropExpired(now);
      entries_[key] = entry{mine.get_future().share()};
    }
  }
  if (shared.valid()) return shared.get();

  Answer answer = lookup_(target);
  mine.set_value(answer);
  std::lock_guard lock(mu_);
  if (answer.err) {
    entries_.erase(key);
  } else {
    entry& e = entries_[key];
    e.pending = false;
    e.arrived = core::Clock::now();
  }
  return answer;
}

void LookupCache::dropExpired(core::Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return !kv.second.pending && now - kv.second.arrived >= keep_; });
}

}  // namespace quenta::proxy
