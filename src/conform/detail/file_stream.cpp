// The edit-list file stream: open, regular-file check, reads through read(2).
#include "conform/detail/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "core/io.h"

namespace quenta::conform::detail {

// Open hands the descriptor to a FileStream before checking the file type, so every later return
// closes it through the destructor. Reads on the istream reach Buffer::underflow, which refills a
// 64 KiB buffer. To the istream a failed read looks like the end of the data, so callers must ask
// ReadError once they have finished reading.
core::Result<std::unique_ptr<FileStream>> FileStream::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return core::SysError("open", path, EINVAL);
  // Without O_NONBLOCK opening a pipe waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::SysError("open", path, errno);
  std::unique_ptr<FileStream> file(new FileStream(fd, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::SysError("open", path, errno);
  if (S_ISDIR(st.st_mode)) return core::SysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return core::Errorf("open %s: not a regular file", path);
  return file;
}

FileStream::~FileStream() { ::close(buffer_.fd()); }

core::Err FileStream::ReadError() const {
  if (buffer_.readErrno() == 0) return nullptr;
  return core::SysError("read", buffer_.path(), buffer_.readErrno());
}

FileStream::Buffer::int_type FileStream::Buffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // A failure is final: no further read is tried, so the first errno stays for ReadError.
  if (readErrno_ != 0) return traits_type::eof();
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      setg(buf_.data(), buf_.data(), buf_.data() + n);
      return traits_type::to_int_type(buf_[0]);
    }
    if (n == 0) return traits_type::eof();
    // A signal interrupted the call before any byte arrived. That is not a failure, so the read is
    // repeated.
    if (errno == EINTR) continue;
    readErrno_ = errno;
    return traits_type::eof();
  }
}

}  // namespace quenta::conform::detail
