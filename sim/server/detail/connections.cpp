// Registry of open descriptors and the blocking waits on them.
#include "server/detail/connections.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace sim::server::detail {

namespace {

// How long a finished connection keeps draining input before it closes.
constexpr auto kLinger = std::chrono::seconds(2);

// Reads and discards what is there; false at the end of input or on error.
bool discardInput(int fd) {
  char scratch[16384];
  for (;;) {
    // MSG_DONTWAIT keeps this from blocking if nothing is there after all. One chunk per call is
    // enough, since input left over makes the caller's next poll return at once.
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

ConnectionSet::Id ConnectionSet::Add(int fd) {
  std::lock_guard lock(mu_);
  // No registered connection has id 0, as next_ starts at 1.
  if (stopping_) return 0;
  Id id = next_++;
  fds_.emplace(id, fd);
  return id;
}

void ConnectionSet::Remove(Id id) {
  std::lock_guard lock(mu_);
  fds_.erase(id);
}

void ConnectionSet::Stop() {
  std::lock_guard lock(mu_);
  // Set under the same lock as Add takes: a descriptor is either registered already and shut down
  // below, or refused.
  stopping_ = true;
  // Shuts down without closing, because the serving thread still uses the descriptor.
  for (const auto& [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
  wake_.notify_all();
}

bool ConnectionSet::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool ConnectionSet::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting too, so a Sleep begun after Stop returns false at once.
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

void WaitForPeerToLeave(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (!discardInput(fd)) return;
  }
}

void FinishOutput(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto giveUp = std::chrono::steady_clock::now() + kLinger;
  for (;;) {
    // Recomputed each round, so a peer that keeps sending cannot stretch the two seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
    if (!discardInput(fd)) return;
  }
}

}  // namespace sim::server::detail
