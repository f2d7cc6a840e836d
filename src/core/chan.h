// Chan<T>: an unbuffered rendezvous channel. Send returns only when a
// receiver has taken the value; Recv returns the next value or nothing once
// the channel is closed (after a last value the closing left, if any). Both
// have forms that give up when a scope ends.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace quenta::core {

template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver takes v. False when the channel is (or becomes,
  // before v was taken) closed.
  bool Send(T v);
  // As Send, also false when ctx ends before v was taken.
  bool Send(const Context& ctx, T v);

  // Blocks until a value arrives; nothing once the channel is closed.
  std::optional<T> Recv();
  // As Recv, also nothing when ctx ends first.
  std::optional<T> Recv(const Context& ctx);

  // Wakes every waiting sender (their Send fails) and receiver (nothing).
  // Closing twice is harmless.
  void Close();
  // Closes as Close, leaving last for the next Recv (then nothing): how a
  // producer ends with a final word (an error) without waiting for a
  // receiver that may never come. Nothing when already closed.
  void CloseWith(T last);
  bool Closed() const;

 private:
  // The implementation lives in chan_impl.h.
  bool sendImpl(const Context* ctx, T& v);
  std::optional<T> recvImpl(const Context* ctx);

  mutable std::mutex mu_;
  std::condition_variable cv_;  // guarded by mu_
  std::optional<T> slot_;       // guarded by mu_: the value on offer
  uint64_t offered_ = 0;        // guarded by mu_: values put in the slot so far
  uint64_t taken_ = 0;          // guarded by mu_: values taken from the slot so far
  bool closed_ = false;         // guarded by mu_
  std::optional<T> last_;       // guarded by mu_: CloseWith's value, not yet received
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan() {
  return std::make_shared<Chan<T>>();
}

}  // namespace quenta::core

#include "core/chan_impl.h"
