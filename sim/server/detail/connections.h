// The open connections of the server as plain descriptors: a registry that
// lets Stop wake every thread blocked on one of them, waits that end early
// when the server stops, and the ways a connection finishes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace sim::server::detail {

class ConnectionSet {
 public:
  using Id = std::uint64_t;

  // Registers an open descriptor; 0 once the server is stopping (the caller
  // then closes the descriptor itself).
  Id Add(int fd);
  // Forgets a connection; must come before its descriptor is closed, so that
  // Stop never shuts down a number the system has handed out again.
  void Remove(Id id);

  // Refuses new connections from now on, shuts down every registered one
  // (which wakes any read, write or stall on it) and ends every Sleep.
  void Stop();
  bool Stopping() const;

  // Waits for the duration; false when the server stopped meanwhile.
  bool Sleep(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<Id, int> fds_;  // guarded by mu_
  Id next_ = 1;            // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
};

// Blocks until the peer closes the connection (or it is shut down by Stop),
// discarding whatever it sends meanwhile.
void WaitForPeerToLeave(int fd);

// Ends the sending direction and drains what the peer still sends for a
// short while, so that closing a connection with unread input (a refused
// upload) does not reset it before the peer has read the answer.
void FinishOutput(int fd);

}  // namespace sim::server::detail
