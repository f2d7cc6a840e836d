// In-memory streams for tests: a writer that collects lines and lets a test
// wait for them, and a reader that hands out fixed chunks, then an end.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/io.h"

namespace quenta::test {

class CaptureWriter final : public core::Writer {
 public:
  core::Err Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    cv_.notify_all();
    return nullptr;
  }

  // Waits until at least n writes arrived (or 30 s passed) and returns all.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_.size() >= n; });
    return writes_;
  }

  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;        // guarded by mu_
  std::vector<std::string> writes_;   // guarded by mu_
};

class ChunkReader final : public core::Reader {
 public:
  ChunkReader(std::vector<std::string> chunks, core::Err end)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  core::Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard lock(mu_);
    if (chunks_.empty()) return end_;
    std::string& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> chunks_;  // guarded by mu_
  core::Err end_;
};

// Every line of r through a LineReader with the given buffer size; *end gets
// the error that ended the stream.
inline std::vector<std::string> ReadAllLines(core::Reader& r, std::size_t bufferSize, core::Err* end) {
  core::LineReader lines(r, bufferSize);
  std::vector<std::string> out;
  for (;;) {
    auto [line, err] = lines.Next();
    if (err) {
      *end = err;
      return out;
    }
    out.push_back(line);
  }
}

}  // namespace quenta::test
