// What a job log says about itself: the default name of a job's log file and
// the header at the top of each job log (client, platform, time zone and the
// proxy situation, with every proxy password masked).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quenta::logs {

// "NAME DATE.log": the job name without its extension, cleaned
// (fileutil::CleanupFileName), and the local time as 2026-Jan-31 14-05-09.
std::string CreateLogFilename(std::string_view jobName);

// "Korvid CLIENT (PLATFORM) \nClient timezone: ZONE\nPROXY-BLOCK": CLIENT is
// the client identifier with "/" shown as " - " and its first letter in
// upper case ("Quenta - 1.4.2"); PLATFORM is "mac" on macOS.
std::string GetLogHeader();

// The proxy block of the header, one fact per line: "Proxy Settings", the
// app's setting ("App proxy: ..."), then what the system's settings give for
// the service's API address (the proxy script and its answer, or the HTTPS,
// SOCKS and HTTP proxies), or "No system proxies detected" for the setting
// "auto" when they give nothing. Passwords show as "*", one per character.
std::string GetProxySettings();

namespace detail {

// CreateLogFilename at time t.
std::string createLogFilename(std::string_view jobName, std::chrono::system_clock::time_point t);

// GetLogHeader at time t (the time zone's abbreviation depends on it).
std::string getLogHeader(std::chrono::system_clock::time_point t);

// text with the password of the URL written in urlText masked, whether or
// not urlText parses: every occurrence of it, as written and decoded,
// becomes "*" characters of the same count.
std::string maskURLPassword(std::string text, std::string_view urlText);

}  // namespace detail
}  // namespace quenta::logs
