// WaitGroup: the counter of outstanding tasks and the waits for it to reach
// zero.
#include "core/wait_group.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace quenta::core {

void WaitGroup::Add(int64_t n) {
  std::lock_guard g(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fprintf(stderr, "quenta: WaitGroup count went negative (%" PRId64 ")\n", count_);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return count_ == 0; });
}

}  // namespace quenta::core
