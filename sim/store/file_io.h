// Small POSIX file helpers shared by the content store and the upload
// assembly: a descriptor that closes itself, and a write of every byte.
#pragma once

#include <cstddef>

namespace sim::store {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so a failed close is seen (the data may not have been stored).
  bool Close();

 private:
  int fd_;
};

// Writes all of data, retrying on interruption; false on any failure.
bool WriteAll(int fd, const char* data, std::size_t len);

}  // namespace sim::store
