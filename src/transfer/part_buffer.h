// The memory a download part is received into: buffers of a part's size,
// taken from a process-wide pool so that the pages of one part are reused by
// the next instead of being faulted in afresh, and released once no part
// holds one.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace quenta::transfer {

// The bytes of one part, in a pooled buffer of at least the reserved size
// (left uninitialised: every byte is written by the caller before it is
// read); it grows only when asked for more room than it has.
class PartBuffer {
 public:
  PartBuffer() = default;
  ~PartBuffer() { Release(); }
  PartBuffer(const PartBuffer&) = delete;
  PartBuffer& operator=(const PartBuffer&) = delete;

  // Room for n bytes in all; false when memory is short.
  bool Reserve(std::size_t n);
  // Room for n more bytes; false when memory is short.
  bool Room(std::size_t n);
  std::span<char> Tail() { return {data_ + size_, cap_ - size_}; }
  void Commit(std::size_t n) { size_ += n; }
  std::size_t Size() const { return size_; }
  const char* Data() const { return data_; }
  // Gives the memory back to the pool; the buffer is then empty.
  void Release();

 private:
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quenta::transfer
