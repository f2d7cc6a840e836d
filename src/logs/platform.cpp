// The platform facts of job log headers, read from the running system.
#include "logs/platform.h"

#include <sys/utsname.h>

#include <cctype>

namespace quenta::logs::detail {

// Asks the C library for the system's name and for local time; the zone abbreviation comes from
// the same breakdown that localTime returns.
std::string platformName() {
#ifdef __APPLE__
  return "mac";
#else
  utsname u{};
  if (uname(&u) != 0 || u.sysname[0] == '\0') return "unknown";
  std::string name(u.sysname);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char step.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
#endif
}

std::tm localTime(SystemTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's struct, so threads share no static result.
  localtime_r(&secs, &tm);
  return tm;
}

std::string timeZoneAbbreviation(SystemTime t) {
  const std::tm tm = localTime(t);
  return tm.tm_zone != nullptr ? std::string(tm.tm_zone) : std::string();
}

const char* monthAbbreviation(int month) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return month >= 0 && month < 12 ? kMonths[month] : "???";
}

}  // namespace quenta::logs::detail
