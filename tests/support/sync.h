// Waiting helpers for tests of concurrent code: each waits for an event and
// gives up only after a generous safety limit, so that a hang fails the test
// instead of hanging it, and a slow machine never does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace quenta::test
