// A read-only stream over one edit-list file (internal): opened without
// blocking on special files, keeping the system's error of a failed read,
// which std::istream cannot carry.
#pragma once

#include <array>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace quenta::conform::detail {

class FileStream {
 public:
  // Opens path for reading. Errors: "open PATH: <system text>"; a folder
  // gives "read PATH: Is a directory", any other file that is not a regular
  // file "open PATH: not a regular file" (a pipe or a device would never end
  // or never answer).
  static core::Result<std::unique_ptr<FileStream>> Open(const std::string& path);

  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  std::istream& Stream() { return stream_; }
  // "read PATH: <system text>" once a read failed (the stream then ended
  // early), else null.
  core::Err ReadError() const;

 private:
  class Buffer final : public std::streambuf {
   public:
    Buffer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd() const { return fd_; }
    int readErrno() const { return readErrno_; }
    const std::string& path() const { return path_; }

   protected:
    int_type underflow() override;

   private:
    int fd_;
    std::string path_;
    int readErrno_ = 0;  // errno of the failed read, 0 while none failed
    std::array<char, 64 * 1024> buf_{};
  };

  FileStream(int fd, std::string path) : buffer_(fd, std::move(path)), stream_(&buffer_) {}

  Buffer buffer_;
  std::istream stream_;
};

}  // namespace quenta::conform::detail
