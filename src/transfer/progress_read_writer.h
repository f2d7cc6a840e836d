// progressReadWriter: counts the bytes flowing through a part transfer (as a
// reader of a body, or as a counting sink) and reports the running total at
// most once per progress interval.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/context.h"
#include "core/io.h"

namespace quenta::transfer {

class progressReadWriter final : public core::Reader, public core::Writer {
 public:
  using Callback = std::function<void(int64_t totalBytes)>;

  // body may be null for a counting sink. lastCallbackTime is when the
  // interval starts.
  progressReadWriter(std::shared_ptr<core::Reader> body, Callback callback,
                     core::Clock::time_point lastCallbackTime);

  // Reads from body. A failure other than ErrEOF is returned at once and
  // counts nothing; otherwise the count is added and the callback rule
  // applied.
  core::Result<std::size_t> Read(std::span<char> buf) override;
  // Counts data without keeping it; never fails.
  core::Err Write(std::string_view data) override;

  int64_t TotalBytes() const { return totalBytes_; }

  // True once an interval has passed since the last callback; the interval
  // then starts again.
  bool canCallback();

 private:
  void count(std::size_t n);

  std::shared_ptr<core::Reader> body_;
  Callback callback_;
  int64_t totalBytes_ = 0;
  core::Clock::time_point lastCallbackTime_;
};

}  // namespace quenta::transfer
