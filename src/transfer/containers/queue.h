// Queue<T>: the job's ordered queue of pending work (file parts). Owns its
// elements and one reader-writer lock; each call is atomic on its own,
// sequences of calls are not.
#pragma once

#include <cstddef>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace quenta::transfer {

template <class T>
class Queue {
 public:
  // Appends element at the back.
  void Push(T element) {
    std::unique_lock lock(mu_);
    items_.push_back(std::move(element));
  }

  // Puts element back at the front, to be taken next.
  void Requeue(T element) {
    std::unique_lock lock(mu_);
    items_.push_front(std::move(element));
  }

  // Removes and returns the front element; none when empty.
  std::optional<T> Pop() { return PopAt(0); }

  // Removes and returns the element at index; later elements move up one
  // place. None, and no change, when index is not below the length.
  std::optional<T> PopAt(std::size_t index) {
    std::unique_lock lock(mu_);
    if (index >= items_.size()) return std::nullopt;
    auto it = std::next(items_.begin(), static_cast<std::ptrdiff_t>(index));
    std::optional<T> out(std::move(*it));
    items_.erase(it);
    return out;
  }

  // The front element without removing it; none when empty.
  std::optional<T> Peek() const { return PeekAt(0); }

  // The element at index without removing it; none when index is not below
  // the length.
  std::optional<T> PeekAt(std::size_t index) const {
    std::shared_lock lock(mu_);
    if (index >= items_.size()) return std::nullopt;
    return items_[index];
  }

  bool IsEmpty() const {
    std::shared_lock lock(mu_);
    return items_.empty();
  }

  std::size_t Length() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

  // Drops every element; the queue stays usable.
  void Destroy() {
    std::deque<T> dropped;
    {
      std::unique_lock lock(mu_);
      dropped.swap(items_);
    }
    // Elements are destroyed outside the lock.
  }

 private:
  mutable std::shared_mutex mu_;  // guards items_
  std::deque<T> items_;
};

}  // namespace quenta::transfer
