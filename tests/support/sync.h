// Waiting helpers for tests of concurrent code: each waits for an event and
// gives up only after a generous safety limit, so that a hang fails the test
// instead of hanging it, and a slow machine never does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/wait_group.h"

namespace quenta::test {

inline constexpr std::chrono::seconds kSafety{30};

// Polls pred until it holds; false when it never does within kSafety.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto giveUp = std::chrono::steady_clock::now() + kSafety;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs fn on a thread of its own; false (instead of a hung test) when fn
// does not return within kSafety.
inline bool Finishes(std::function<void()> fn) {
  auto done = std::make_shared<core::WaitGroup>();
  done->Add(1);
  std::thread t([fn = std::move(fn), done] {
    fn();
    done->Done();
  });
  if (!done->WaitFor(kSafety)) {
    t.detach();
    return false;
  }
  t.join();
  return true;
}

// A one-shot gate that tasks wait at. Opening it again is harmless, so a
// test can always open it before it ends and let every waiter go.
class Gate {
 public:
  void Open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false when it stayed shut for kSafety.
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kSafety, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_
  bool open_ = false;           // guarded by mu_
};

}  // namespace quenta::test
