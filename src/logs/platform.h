// The machine facts a job log's header shows (platform name, local time
// zone) and the local-time breakdown of job log texts: the macOS answers on
// macOS, elsewhere what the system offers (uname, TZ, /etc/localtime).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace quenta::logs::detail {

using SystemTime = std::chrono::system_clock::time_point;

// "mac" on macOS; elsewhere the kernel's name from uname, in lower case
// ("linux"), or "unknown" when uname fails.
std::string platformName();

// t in the local time zone (TZ when set, else the system's zone file).
std::tm localTime(SystemTime t);

// The local zone's abbreviation at t ("CET", "CEST", "UTC").
std::string timeZoneAbbreviation(SystemTime t);

// The English abbreviation of a month, 0 = "Jan" … 11 = "Dec"; the
// platform's locale plays no part.
const char* monthAbbreviation(int month);

}  // namespace quenta::logs::detail
