// progressReadWriter: counts the bytes read through a body or written into a
// counting sink, and calls back with the running total at most once per
// progress interval.
#include "transfer/progress_read_writer.h"

#include <utility>

#include "core/timing.h"

namespace quenta::transfer {

progressReadWriter::progressReadWriter(std::shared_ptr<core::Reader> body, Callback callback,
                                       core::Clock::time_point lastCallbackTime)
    : body_(std::move(body)), callback_(std::move(callback)), lastCallbackTime_(lastCallbackTime) {}

core::Result<std::size_t> progressReadWriter::Read(std::span<char> buf) {
  if (!body_) return core::Result<std::size_t>(core::ErrEOF);  // a sink has nothing to read
  core::Result<std::size_t> r = body_->Read(buf);
  if (r.err && !core::Is(r.err, core::ErrEOF)) return r;
  count(r.value);
  return r;
}

core::Err progressReadWriter::Write(std::string_view data) {
  count(data.size());
  return nullptr;
}

bool progressReadWriter::canCallback() {
  const core::Clock::time_point now = core::Clock::now();
  if (now - lastCallbackTime_ < core::timing().progressInterval) return false;
  lastCallbackTime_ = now;
  return true;
}

void progressReadWriter::count(std::size_t n) {
  totalBytes_ += static_cast<int64_t>(n);
  // Bytes between callbacks are not lost: the next one carries the total.
  if (canCallback() && callback_) callback_(totalBytes_);
}

}  // namespace quenta::transfer
