// Standard output of the worker: one writer whose writes exclude each other,
// shared by the bus's JSON lines and plain-text lines, so lines never
// interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/io.h"

namespace quenta::ipc {

class LockedWriter final : public core::Writer {
 public:
  explicit LockedWriter(std::shared_ptr<core::Writer> inner) : inner_(std::move(inner)) {}
  core::Err Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return inner_->Write(data);
  }

 private:
  std::mutex mu_;                         // one write at a time
  std::shared_ptr<core::Writer> inner_;   // guarded by mu_
};

// The process's standard output writer.
std::shared_ptr<core::Writer> Stdout();

}  // namespace quenta::ipc
