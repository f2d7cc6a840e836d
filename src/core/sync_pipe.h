// SyncPipe: a synchronous in-memory pipe. Each Write blocks until readers
// have consumed all of its bytes, so the writer never runs ahead of the
// reader and nothing is buffered beyond the reader's own buffer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "core/io.h"

namespace quenta::core {

class SyncPipe {
 public:
  // Reading end. Read returns the bytes of the current write (as many as fit),
  // ErrEOF after the writer closed, or the writer's close error.
  Reader& ReadEnd() { return reader_; }
  // Writing end. Write fails with ErrClosedPipe (or the reader's close error)
  // once the reader has closed.
  Writer& WriteEnd() { return writer_; }

  // Closes the writing end: readers see err, or ErrEOF when err is null.
  void CloseWrite(Err err = nullptr);
  // Closes the reading end: pending and later writes fail with err, or
  // ErrClosedPipe when err is null.
  void CloseRead(Err err = nullptr);

 private:
  class ReadEndImpl final : public Reader {
   public:
    explicit ReadEndImpl(SyncPipe& p) : p_(p) {}
    Result<std::size_t> Read(std::span<char> buf) override;

   private:
    SyncPipe& p_;
  };
  class WriteEndImpl final : public Writer {
   public:
    explicit WriteEndImpl(SyncPipe& p) : p_(p) {}
    Err Write(std::string_view data) override;

   private:
    SyncPipe& p_;
  };

  std::mutex mu_;
  std::mutex writeMu_;             // one Write at a time
  std::condition_variable cv_;     // guarded by mu_
  std::string_view pending_;       // guarded by mu_: unread bytes of the current write
  bool writeClosed_ = false;       // guarded by mu_
  Err writeErr_;                   // guarded by mu_: what readers see after the close
  bool readClosed_ = false;        // guarded by mu_
  Err readErr_;                    // guarded by mu_: what writers see after the close
  ReadEndImpl reader_{*this};
  WriteEndImpl writer_{*this};
};

}  // namespace quenta::core
