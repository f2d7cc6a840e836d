// The implementation of Chan<T>: one slot handed from a sender to a receiver
// under the channel's lock; a sender or receiver waiting with a scope is woken
// by an inline cancel callback that is unregistered when the wait ends.
#pragma once

#include <functional>
#include <utility>

#include "core/chan.h"

namespace quenta::core {

namespace chan_detail {

// Wakes the waiters of one channel when a scope ends, for the lifetime of a
// wait. Construct it before taking the channel's lock: the callback takes the
// lock, and it runs at once when the scope has already ended.
class CancelWake {
 public:
  CancelWake(const ContextImpl* scope, const Context* ctx, std::mutex& mu,
             std::condition_variable& cv) {
    if (scope != nullptr) {
      stop_ = AfterCancelInline(*ctx, [&mu, &cv] {
        std::lock_guard g(mu);
        cv.notify_all();
      });
    }
  }
  // Destroyed after the channel's lock was released. Once stop returns the
  // callback is not running, so it never touches a destroyed channel.
  ~CancelWake() {
    if (stop_) stop_();
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  StopFunc stop_;
};

inline const ContextImpl* scopeOf(const Context* ctx) {
  return ctx != nullptr ? ctx->get() : nullptr;
}

}  // namespace chan_detail

template <class T>
bool Chan<T>::Send(T v) {
  return sendImpl(nullptr, v);
}

template <class T>
bool Chan<T>::Send(const Context& ctx, T v) {
  return sendImpl(&ctx, v);
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  return recvImpl(nullptr);
}

template <class T>
std::optional<T> Chan<T>::Recv(const Context& ctx) {
  return recvImpl(&ctx);
}

template <class T>
void Chan<T>::Close() {
  std::lock_guard g(mu_);
  closed_ = true;
  cv_.notify_all();
}

template <class T>
void Chan<T>::CloseWith(T last) {
  std::lock_guard g(mu_);
  if (closed_) return;
  closed_ = true;
  last_.emplace(std::move(last));
  cv_.notify_all();
}

template <class T>
bool Chan<T>::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

template <class T>
bool Chan<T>::sendImpl(const Context* ctx, T& v) {
  const ContextImpl* scope = chan_detail::scopeOf(ctx);
  if (scope != nullptr && scope->Done()) return false;
  chan_detail::CancelWake wake(scope, ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  auto ended = [&] { return closed_ || (scope != nullptr && scope->Done()); };
  cv_.wait(lk, [&] { return ended() || !slot_.has_value(); });
  if (ended()) return false;
  slot_.emplace(std::move(v));
  const uint64_t mine = ++offered_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return taken_ >= mine || ended(); });
  if (taken_ >= mine) return true;
  // Not taken: withdraw the value, which is still in the slot (no other
  // sender offers while the slot is full).
  slot_.reset();
  --offered_;
  cv_.notify_all();
  return false;
}

template <class T>
std::optional<T> Chan<T>::recvImpl(const Context* ctx) {
  const ContextImpl* scope = chan_detail::scopeOf(ctx);
  if (scope != nullptr && scope->Done()) return std::nullopt;
  chan_detail::CancelWake wake(scope, ctx, mu_, cv_);
  std::unique_lock lk(mu_);
  auto ended = [&] { return closed_ || (scope != nullptr && scope->Done()); };
  cv_.wait(lk, [&] { return ended() || slot_.has_value(); });
  if (scope != nullptr && scope->Done()) return std::nullopt;
  if (closed_) {
    std::optional<T> last = std::move(last_);
    last_.reset();
    return last;
  }
  std::optional<T> out(std::move(*slot_));
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return out;
}

}  // namespace quenta::core
