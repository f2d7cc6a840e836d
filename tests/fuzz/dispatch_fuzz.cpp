// Fuzzes the bus's dispatch with arbitrary inbound lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_scan.h"
#include "core/sync_pipe.h"
#include "ipc/bus.h"

namespace {

using namespace quenta;

class NullWriter final : public core::Writer {
 public:
  core::Err Write(std::string_view) override { return nullptr; }
};

std::shared_ptr<ipc::IPC> bus() {
  static std::shared_ptr<ipc::IPC> b = [] {
    // An input that never delivers anything: only Dispatch feeds the bus.
    // Never destroyed: the bus's scanning task waits on it until the exit.
    auto* idle = new core::SyncPipe;
    std::shared_ptr<core::Reader> in(std::shared_ptr<core::Reader>(), &idle->ReadEnd());
    auto made = ipc::NewCustom(in, std::make_shared<NullWriter>());
    made->On("fuzz", [](const std::string& data) {
      if (core::json::Validate(data) != nullptr) std::abort();  // handlers get valid JSON only
    });
    return made;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  core::Err err = bus()->Dispatch(line);
  // Text that is not JSON is never dispatched.
  if (core::json::Validate(line) != nullptr && err == nullptr) std::abort();
  return 0;
}
