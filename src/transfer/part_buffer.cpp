// Part buffers and their pool.
#include "transfer/part_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace quenta::transfer {

namespace {

// Buffers are whole huge pages: a part's copy then walks a few dozen pages
// instead of thousands, where the system lets a process ask for them.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

struct block {
  char* data = nullptr;
  std::size_t cap = 0;
};

// Mapped directly, so that a released buffer goes back to the system at
// once rather than staying in the allocator's heap.
block allocate(std::size_t n) {
  const std::size_t cap = (std::max<std::size_t>(n, 1) + kHugePage - 1) / kHugePage * kHugePage;
  void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  ::madvise(p, cap, MADV_HUGEPAGE);  // advice only: refused on systems without huge pages
  return {static_cast<char*>(p), cap};
}

void unmap(const block& b) { ::munmap(b.data, b.cap); }

// Each part takes the smallest free buffer that fits; when no part holds one
// any more, the free buffers are released, so an idle worker keeps none.
class pool {
 public:
  static pool& get() {
    static pool* p = new pool();  // never destroyed: parts may end while the process exits
    return *p;
  }

  block acquire(std::size_t n) {
    {
      std::lock_guard lock(mu_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->cap >= n && (best == free_.end() || it->cap < best->cap)) best = it;
      }
      ++inUse_;
      if (best != free_.end()) {
        block out = *best;
        free_.erase(best);
        return out;
      }
    }
    block fresh = allocate(n);
    if (fresh.data == nullptr) {
      std::lock_guard lock(mu_);
      --inUse_;
    }
    return fresh;
  }

  void release(block b) {
    std::vector<block> dropped;
    {
      std::lock_guard lock(mu_);
      --inUse_;
      free_.push_back(b);
      if (inUse_ == 0) dropped.swap(free_);
    }
    for (const block& d : dropped) unmap(d);  // outside the lock
  }

 private:
  std::mutex mu_;
  std::vector<block> free_;  // guarded by mu_
  int64_t inUse_ = 0;        // guarded by mu_: buffers held by parts
};

}  // namespace

bool PartBuffer::Reserve(std::size_t n) {
  if (n <= cap_) return true;
  block bigger = pool::get().acquire(n);
  if (bigger.data == nullptr) return false;
  if (size_ > 0) std::memcpy(bigger.data, data_, size_);
  const std::size_t size = size_;
  Release();
  data_ = bigger.data;
  cap_ = bigger.cap;
  size_ = size;
  return true;
}

bool PartBuffer::Room(std::size_t n) {
  if (cap_ - size_ >= n) return true;
  return Reserve(std::max(size_ + n, cap_ * 2));
}

void PartBuffer::Release() {
  if (data_ != nullptr) pool::get().release({std::exchange(data_, nullptr), std::exchange(cap_, 0)});
  size_ = 0;
}

}  // namespace quenta::transfer
