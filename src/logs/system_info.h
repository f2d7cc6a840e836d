// The text report of the support bundle (system-info.txt): when and by what
// it was made, the machine's software and hardware profile, its
// device-management enrolment, and the file-system component's crash reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logs/platform.h"

namespace quenta::logs::detail {

// The report, made at now for the desktop app's version, with the crash
// reports under homeDir. The commands it runs are found on PATH; one that
// is missing, fails or prints nothing shows as "(unavailable)".
std::string generateSystemInfo(std::string_view appVersion, std::string_view homeDir, SystemTime now);

// t in local time as 2026-01-31T17:05:09+03:00 ("Z" for a zero offset).
std::string rfc3339(SystemTime t);

// The operating system and processor the worker was built for, as
// "darwin/arm64" or "linux/amd64".
std::string platformText();

// The full paths of the files (not folders) at any depth below folder whose
// name, lower-cased, contains "korvidfs", in walk order (walkFiles).
std::vector<std::string> diagnosticReports(const std::string& folder);

}  // namespace quenta::logs::detail
