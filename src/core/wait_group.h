// WaitGroup: waits for a set of tasks to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quenta::core {

class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero or the time passes; true when zero.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_
  int64_t count_ = 0;           // guarded by mu_; never negative
};

}  // namespace quenta::core
