// A lane: a count of running calls under a bound and a queue of the others.
// Each running place is one task that takes the next queued call when its
// own ends, so a lane never holds more threads than its bound.
#include "ipc/lane.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "core/task.h"

namespace quenta::ipc {

struct Lane::State {
  explicit State(std::size_t max) : maxRunning(std::max<std::size_t>(max, 1)) {}

  // Runs call, then queued calls until none is left.
  void drain(std::function<void()> call) {
    for (;;) {
      call();
      call = nullptr;  // its captured state goes before the next call starts
      std::lock_guard g(mu);
      if (queue.empty()) {
        --running;
        return;
      }
      call = std::move(queue.front());
      queue.pop_front();
    }
  }

  const std::size_t maxRunning;
  mutable std::mutex mu;
  std::deque<std::function<void()>> queue;  // guarded by mu: oldest first
  std::size_t running = 0;                  // guarded by mu
  std::size_t peak = 0;                     // guarded by mu
};

Lane::Lane(std::size_t maxRunning) : state_(std::make_shared<State>(maxRunning)) {}

void Lane::Run(std::function<void()> call) {
  if (!call) return;
  {
    std::lock_guard g(state_->mu);
    if (state_->running >= state_->maxRunning) {
      state_->queue.push_back(std::move(call));
      return;
    }
    state_->peak = std::max(state_->peak, ++state_->running);
  }
  core::Go([state = state_, call = std::move(call)]() mutable { state->drain(std::move(call)); });
}

LaneStats Lane::Stats() const {
  std::lock_guard g(state_->mu);
  return {state_->running, state_->queue.size(), state_->peak};
}

}  // namespace quenta::ipc
