// messageBuffer: the messages a realtime transport keeps while it has no
// connection, sent in order once it has one. Joins and leaves keep their
// order; of the progress pushes only the latest per topic and asset is
// kept (an older one says nothing the newer does not); the buffer is
// bounded, the oldest progress pushes going first.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "realtime/message.h"

namespace quenta::realtime {

class messageBuffer {
 public:
  // Enough for the joins and leaves of every job of a long session; pushes
  // beyond it are dropped oldest first.
  static constexpr std::size_t kMaxMessages = 1024;

  void add(Message message);
  // Every message kept, oldest first; the buffer is empty afterwards.
  std::vector<Message> take();
  std::size_t size() const { return messages_.size(); }

 private:
  std::deque<Message> messages_;
};

}  // namespace quenta::realtime
