// The platform log on Linux: a minimal syslog client that formats one RFC
// 3164 datagram ("<PRI>Mmm dd hh:mm:ss ident[pid]: text") and sends it
// without waiting to the local syslog socket.
#include "tools/host-bridge/platform_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tools/common/unique_fd.h"

namespace quenta::hostbridge {
namespace {

// Facility user (1), severity error (3).
constexpr int kPriority = 1 * 8 + 3;
// Longer texts are cut; a datagram this size always fits a local socket.
constexpr size_t kMaxEntry = 8192;

const char* socketPath() {
#ifdef QUENTA_TEST_HOOKS
  if (const char* path = std::getenv("HOSTBRIDGE_TEST_LOG_SOCKET"); path != nullptr && *path != '\0') return path;
#endif
  return "/dev/log";
}

// "Mmm dd hh:mm:ss" in local time, the day padded with a blank, month
// names independent of the locale.
std::string timestamp() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "Jan  1 00:00:00";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

void LogError(std::string_view subsystem, std::string_view category, std::string_view message) {
  std::string entry = "<" + std::to_string(kPriority) + ">" + timestamp() + " " + std::string(subsystem) + "[" +
                      std::to_string(::getpid()) + "]: [" + std::string(category) + "] " + std::string(message);
  if (entry.size() > kMaxEntry) entry.resize(kMaxEntry);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char* path = socketPath();
  if (std::strlen(path) >= sizeof addr.sun_path) return;
  std::strcpy(addr.sun_path, path);

  tools::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  // A missing socket, a full queue or a stopped daemon loses the entry.
  (void)::sendto(fd.get(), entry.data(), entry.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

}  // namespace quenta::hostbridge
