// Byte streams: the Reader and Writer interfaces, their file-descriptor forms,
// and LineReader, which splits a stream at LF through a fixed read buffer
// with no limit on the length of a line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace quenta::core {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns a count above zero, or an error:
  // ErrEOF at the end of the stream, another error when reading failed.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Err Write(std::string_view data) = 0;
};

// Closes a descriptor when the scope ends.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Reads a file descriptor (not owned); EINTR is retried. name appears in
// errors: "read NAME: <system error text>".
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  Result<std::size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
  std::string name_;
};

// Writes a file descriptor (not owned) with as many write calls as it takes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = "") : fd_(fd), name_(std::move(name)) {}
  Err Write(std::string_view data) override;

 private:
  int fd_;
  std::string name_;
};

// Splits a stream at LF. Each line is returned with its LF; a last line
// without LF is returned as it is. Lines may be of any length.
class LineReader {
 public:
  explicit LineReader(Reader& in, std::size_t bufferSize = 4096);

  // The next line (with its LF), or an error: ErrEOF once the stream has
  // ended and every byte was returned, the stream's error when it failed (the
  // bytes read before the failure are returned first as a line of their own).
  Result<std::string> Next();

  // True when a whole line (up to its LF) waits in the buffer, so that Next
  // returns it without reading the stream.
  bool HasBufferedLine() const;

 private:
  Reader& in_;
  std::string buf_;     // read buffer of the fixed size
  std::size_t begin_ = 0, end_ = 0;  // unread bytes are buf_[begin_, end_)
  Err pending_;         // the stream's error, reported once the bytes are out
};

// The system's text for an error number ("No such file or directory").
std::string SysText(int errnum);

// A failed system call as an error: "OP NAME: <system error text>" ("OP:
// <text>" without a name), e.g. "open /tmp/a: No such file or directory".
// NAME's control characters are escaped (core/printable.h).
Err SysError(std::string_view op, std::string_view name, int errnum);

// Reads the whole of one buffer exactly: fills buf or fails with ErrEOF (no
// byte at all) or ErrUnexpectedEOF (some bytes, then the end).
Err ReadFull(Reader& in, std::span<char> buf);

}  // namespace quenta::core
