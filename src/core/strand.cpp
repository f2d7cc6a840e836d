// Strand: one draining task at a time, started by the post that finds the
// queue idle and ended when it finds the queue empty.
#include "core/strand.h"

#include <utility>

#include "core/task.h"

namespace quenta::core {

std::shared_ptr<Strand> Strand::Make() { return std::shared_ptr<Strand>(new Strand()); }

void Strand::Post(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (draining_) return;
    draining_ = true;
  }
  Go([self = shared_from_this()] { self->drain(); });
}

void Strand::drain() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

}  // namespace quenta::core
