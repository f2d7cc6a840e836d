// File-descriptor readers and writers, the line splitter and ReadFull.
#include "core/io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/printable.h"

namespace quenta::core {

// Puts raw read and write calls behind the Reader and Writer interfaces and turns a failed call
// into an error carrying the operation, the name and the system's text. The line splitter and the
// exact-fill loop use nothing but Read, so they work over any Reader that returns a positive count
// or an error.
FdCloser::~FdCloser() { ::close(fd_); }

// Through the error category: unlike strerror, it is safe from any thread.
std::string SysText(int errnum) { return std::generic_category().message(errnum); }

Err SysError(std::string_view op, std::string_view name, int errnum) {
  std::string text(op);
  if (!name.empty()) {
    text += " ";
    text += EscapeControls(name);
  }
  text += ": ";
  text += SysText(errnum);
  return NewErr(std::move(text));
}

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // read also returns 0 for an empty buf, so the caller must offer at least one byte of room for
    // this to mean the end.
    if (n == 0) return ErrEOF;
    if (errno != EINTR) return SysError("read", name_, errno);
  }
}

Err FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", name_, errno);
    }
    // One call may take fewer bytes than asked, so the loop goes on with the rest; an error can
    // therefore follow a partial write.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

LineReader::LineReader(Reader& in, std::size_t bufferSize) : in_(in), buf_(bufferSize, '\0') {}

Result<std::string> LineReader::Next() {
  std::string line;
  for (;;) {
    std::string_view unread(buf_.data() + begin_, end_ - begin_);
    if (auto lf = unread.find('\n'); lf != std::string_view::npos) {
      line.append(unread.substr(0, lf + 1));
      begin_ += lf + 1;
      return line;
    }
    line.append(unread);
    // All buffered bytes are in line by now, so the next Read may overwrite the buffer from its
    // start.
    begin_ = end_ = 0;
    if (pending_) {
      if (!line.empty()) return line;
      return pending_;
    }
    auto [n, err] = in_.Read(std::span<char>(buf_));
    if (err) {
      // Never cleared: after the partial line has gone out, later calls return this error without
      // reading again.
      pending_ = err;
      continue;
    }
    end_ = n;
  }
}

bool LineReader::HasBufferedLine() const {
  return std::string_view(buf_.data() + begin_, end_ - begin_).find('\n') != std::string_view::npos;
}

Err ReadFull(Reader& in, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = in.Read(buf.subspan(got));
    if (err) {
      if (Is(err, *ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return err;
    }
    got += n;
  }
  return nullptr;
}

}  // namespace quenta::core
