// SyncPipe: hands the bytes of one Write at a time to readers, straight from
// the writer's buffer, and reports the close of either end to the other.
#include "core/sync_pipe.h"

#include <algorithm>
#include <cstring>

namespace quenta::core {

Err SyncPipe::WriteEndImpl::Write(std::string_view data) {
  std::lock_guard one(p_.writeMu_);
  std::unique_lock lk(p_.mu_);
  if (p_.readClosed_) return p_.readErr_;
  if (p_.writeClosed_) return ErrClosedPipe;
  if (data.empty()) return nullptr;
  p_.pending_ = data;
  p_.cv_.notify_all();
  p_.cv_.wait(lk, [&] { return p_.pending_.empty() || p_.readClosed_ || p_.writeClosed_; });
  if (p_.pending_.empty()) return nullptr;  // every byte was read
  p_.pending_ = {};                          // withdrawn: data is the caller's again
  return p_.readClosed_ ? p_.readErr_ : ErrClosedPipe;
}

Result<std::size_t> SyncPipe::ReadEndImpl::Read(std::span<char> buf) {
  std::unique_lock lk(p_.mu_);
  if (!buf.empty()) {
    p_.cv_.wait(lk, [&] { return !p_.pending_.empty() || p_.readClosed_ || p_.writeClosed_; });
  }
  if (p_.readClosed_) return ErrClosedPipe;
  if (p_.writeClosed_) return p_.writeErr_;
  const std::size_t n = std::min(buf.size(), p_.pending_.size());
  if (n > 0) std::memcpy(buf.data(), p_.pending_.data(), n);
  p_.pending_.remove_prefix(n);
  if (p_.pending_.empty()) p_.cv_.notify_all();
  return n;
}

void SyncPipe::CloseWrite(Err err) {
  std::lock_guard g(mu_);
  if (writeClosed_) return;  // the first close decides what readers see
  writeClosed_ = true;
  writeErr_ = err ? std::move(err) : ErrEOF;
  cv_.notify_all();
}

void SyncPipe::CloseRead(Err err) {
  std::lock_guard g(mu_);
  if (readClosed_) return;
  readClosed_ = true;
  readErr_ = err ? std::move(err) : ErrClosedPipe;
  cv_.notify_all();
}

}  // namespace quenta::core
