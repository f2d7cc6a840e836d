// The one kind of entry libHostBridge logs: "An error occurred! <description>"
// at error level, subsystem com.korvid.quenta, category HostBridge.
#pragma once

#include <string_view>

namespace quenta::hostbridge {

void LogFailure(std::string_view description) noexcept;

}  // namespace quenta::hostbridge
