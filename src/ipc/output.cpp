// The process-wide standard output writer.
#include "ipc/output.h"

namespace quenta::ipc {

std::shared_ptr<core::Writer> Stdout() {
  // Leaked on purpose: tasks may still write while the process exits.
  static auto* out = new std::shared_ptr<core::Writer>(
      std::make_shared<LockedWriter>(std::make_shared<core::FdWriter>(1, "stdout")));
  return *out;
}

}  // namespace quenta::ipc
