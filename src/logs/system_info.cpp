// The report's sections and their texts.
#include "logs/system_info.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "core/json_scan.h"
#include "core/json_util.h"
#include "core/utf8.h"
#include "logs/command_output.h"
#include "logs/file_walk.h"
#include "logs/bundle_paths.h"

namespace quenta::logs::detail {
namespace {

// Builds the support report as one string, section by section, from build-time constants, command
// output and a walk of the crash report folder. A command that yields no text costs only its own
// section, which then shows this placeholder, and the rest of the report still follows.
constexpr std::string_view kUnavailable = "(unavailable)";

#if defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

#if defined(__x86_64__)
// Chosen from the compiler's target macros, so it names the build and not the machine: an x86_64
// build run under translation still says amd64.
constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#else
constexpr std::string_view kArch = "unknown";
#endif

// The command's trimmed output; none when it fails or prints only white space.
std::optional<std::string> commandText(std::string_view name, const std::vector<std::string>& args) {
  auto [out, err] = combinedOutput(name, args);
  if (err) return std::nullopt;
  const std::string_view text = core::utf8::TrimSpace(out);
  if (text.empty()) return std::nullopt;
  // The trimmed view points into out, which ends with this function, so the text is copied.
  return std::string(text);
}


}  // namespace

std::string rfc3339(SystemTime t) {
  const std::tm tm = localTime(t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = stamp;
  // tm_gmtoff counts seconds east of UTC: 10800 gives 180 minutes and "+03:00", -12600 gives -210
  // and "-03:30".
  const long minutes = tm.tm_gmtoff / 60;
  if (minutes == 0) return out + "Z";
  char zone[32];
  // The sign is printed once and both parts use the absolute value, since dividing -210 directly
  // would leave a minus on the hours and on the minutes.
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                std::labs(minutes) % 60);
  return out + zone;
}

std::string platformText() { return std::string(kOS) + "/" + std::string(kArch); }


std::vector<std::string> diagnosticReports(const std::string& folder) {
  std::vector<std::string> found;
  walkFiles(folder, [&](const std::string& path, const std::string&, const struct stat&) {
    // Only the file's own name is tested, so a folder whose name matches does not pull in
    // everything below it.
    if (nameContains(baseName(path), "korvidfs")) found.push_back(path);
  });
  return found;
}

std::string generateSystemInfo(std::string_view appVersion, std::string_view homeDir, SystemTime now) {
  std::string out = "Korvid Quenta Support Bundle\n";
  out += std::string(40, '=') + "\n";
  out += "Generated: " + rfc3339(now) + "\n\n";
  out += "Quenta App Version: " + std::string(appVersion) + "\n";
  out += "Platform: " + platformText() + "\n\n";

  out += "--- System Profile ---\n";
  const auto profile = commandText(
      "system_profiler", {"SPSoftwareDataType", "SPMemoryDataType", "SPStorageDataType", "SPFirewallDataType", "-json"});
  if (!profile) {
    // Only output that validates as JSON is re-indented; other text goes in as it came, so the
    // section keeps whatever the command printed.
    out += kUnavailable;
  } else if (core::json::Validate(*profile) == nullptr) {
    out += core::IndentJSON(*profile, "  ");
  } else {
    out += *profile;
  }
  out += "\n\n";

  out += "--- MDM Enrollment Status ---\n";
  out += commandText("profiles", {"status", "-type", "enrollment"}).value_or(std::string(kUnavailable));
  out += "\n\n";

  out += "--- Diagnostic Reports (korvidfs) ---\n";
  const std::vector<std::string> reports = diagnosticReports(joinHome(homeDir, "Library/Logs/DiagnosticReports"));
  // Tells an empty result apart from a missing section; the loop below then adds nothing.
  if (reports.empty()) out += "(none found)\n";
  for (const std::string& report : reports) out += report + "\n";
  out += "\n";
  return out;
}

}  // namespace quenta::logs::detail
