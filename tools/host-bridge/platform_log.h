// The platform log of libHostBridge: error entries under a subsystem and a
// category. On Linux an entry is a syslog datagram (RFC 3164 form) sent to
// /dev/log; when nothing listens there the entry is dropped silently.
#pragma once

#include <string_view>

namespace quenta::hostbridge {

// Sends "[<category>] <message>" at error level with subsystem as the
// syslog identity. Never blocks and never fails visibly. Test builds send
// to the socket named by HOSTBRIDGE_TEST_LOG_SOCKET when it is set.
void LogError(std::string_view subsystem, std::string_view category, std::string_view message);

}  // namespace quenta::hostbridge
