// Positioned writes with one write turn per file.
#include "transfer/positioned_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>

namespace quenta::transfer {

namespace {

// Files map onto a fixed set of turns by device and inode (two files may
// share a turn; that only makes them wait for each other).
std::mutex& turnOf(const struct stat& st) {
  static std::array<std::mutex, 64> turns;
  const std::size_t h = std::hash<uint64_t>{}(static_cast<uint64_t>(st.st_ino) * 31 + static_cast<uint64_t>(st.st_dev));
  return turns[h % turns.size()];
}

}  // namespace

int WriteAt(int fd, std::span<const char> data, int64_t offset) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  std::lock_guard turn(turnOf(st));
  const char* p = data.data();
  std::size_t n = data.size();
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, std::min(n, kWriteChunk), static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return 0;
}

}  // namespace quenta::transfer
