// File status, sizes and the xxHash64 digest of a file.
#include "fileutil/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <memory>

#include "core/io.h"
#include "core/format.h"
#include "fileutil/detail/path_ops.h"

namespace quenta::fileutil {

namespace {

// One read fills this much: large enough that the cost of the system call
// vanishes, small enough that the copied bytes are still in the processor's
// second-level cache when the digest reads them. Copying out of the page
// cache, not hashing, bounds the speed of a cached file.
constexpr std::size_t hashBufferSize = 256 * 1024;

// The system is asked to read this far ahead of the position, in steps of
// half of it, on top of the sequential read-ahead it does by itself (on a
// file not yet cached this cut the time of a pass by half or more).
constexpr off_t readAheadWindow = 16 * 1024 * 1024;

struct StateFree {
  void operator()(XXH64_state_t* state) const { XXH64_freeState(state); }
};

}  // namespace

bool PathExists(std::string_view path) {
  if (detail::hasNul(path)) return true;  // the system refuses such a name, which says nothing of absence
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 || errno != ENOENT;
}

core::Result<int64_t> GetFileSize(std::string_view path) {
  if (detail::hasNul(path)) return core::Errorf("stat %s: %s", path, core::SysText(EINVAL));
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) {
    return core::Errorf("stat %s: %s", path, core::SysText(errno));
  }
  return static_cast<int64_t>(st.st_size);
}

core::Result<std::string> XXHash(std::string_view path) {
  if (detail::hasNul(path)) return core::Errorf("open %s: %s", path, core::SysText(EINVAL));
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return core::Errorf("open %s: %s", path, core::SysText(errno));
  core::FdCloser closer(fd);
  return XXHashOf(fd, path);
}

core::Result<std::string> XXHashOf(int fd, std::string_view path) {
  // Advice only: a refusal (a pipe, a file system without read-ahead) changes
  // nothing but speed.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  (void)::posix_fadvise(fd, 0, readAheadWindow, POSIX_FADV_WILLNEED);
  off_t position = 0;
  off_t nextAdvice = readAheadWindow / 2;

  std::unique_ptr<XXH64_state_t, StateFree> state(XXH64_createState());
  if (!state || XXH64_reset(state.get(), 0) != XXH_OK) return core::NewErr("xxhash: cannot allocate a digest state");
  std::unique_ptr<char[]> buffer(new char[hashBufferSize]);
  bool stream = false;  // a pipe has no positions: it is read as it comes
  for (;;) {
    const ssize_t n = stream ? ::read(fd, buffer.get(), hashBufferSize)
                             : ::pread(fd, buffer.get(), hashBufferSize, position);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ESPIPE && !stream && position == 0) {
        stream = true;
        continue;
      }
      return core::Errorf("read %s: %s", path, core::SysText(errno));
    }
    XXH64_update(state.get(), buffer.get(), static_cast<std::size_t>(n));
    position += n;
    if (position >= nextAdvice) {
      (void)::posix_fadvise(fd, position, readAheadWindow, POSIX_FADV_WILLNEED);
      nextAdvice = position + readAheadWindow / 2;
    }
  }
  return core::Sprintf("%016x", static_cast<uint64_t>(XXH64_digest(state.get())));
}

}  // namespace quenta::fileutil
