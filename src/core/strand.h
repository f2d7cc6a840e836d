// Strand: functions posted to it run one at a time, in the order they were
// posted, on pool tasks. Posting never waits for the functions to run, so a
// caller holding a lock can post without blocking on what the function does.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quenta::core {

class Strand : public std::enable_shared_from_this<Strand> {
 public:
  static std::shared_ptr<Strand> Make();

  void Post(std::function<void()> fn);

 private:
  Strand() = default;
  void drain();

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool draining_ = false;                    // guarded by mu_: a task runs the queue
};

using StrandPtr = std::shared_ptr<Strand>;

}  // namespace quenta::core
