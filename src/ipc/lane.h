// Lanes of the bus: a lane runs the handler calls given to it as tasks, at
// most a fixed number at a time; the others wait in the lane's queue and
// start in order of arrival as running ones end. The bound limits the
// threads a burst of commands can take; the queue has none (see bus.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quenta::ipc {

struct LaneStats {
  std::size_t running = 0;  // calls running now
  std::size_t queued = 0;   // calls waiting for a place
  std::size_t peak = 0;     // the most calls that ever ran at once
};

class Lane {
 public:
  // maxRunning: at least 1 (0 is taken as 1).
  explicit Lane(std::size_t maxRunning);

  // Starts the call in a task of its own when fewer than the bound run,
  // otherwise queues it. Never runs it on the caller's thread, never blocks.
  void Run(std::function<void()> call);

  LaneStats Stats() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quenta::ipc
