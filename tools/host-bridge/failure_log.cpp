// The one kind of entry libHostBridge logs, sent through the platform log.
#include "tools/host-bridge/failure_log.h"

#include <string>

#include "tools/host-bridge/platform_log.h"

namespace quenta::hostbridge {

void LogFailure(std::string_view description) noexcept {
  try {
    LogError("com.korvid.quenta", "HostBridge", "An error occurred! " + std::string(description));
  } catch (...) {
    // A failure that cannot even be logged is only reported by the result.
  }
}

}  // namespace quenta::hostbridge
