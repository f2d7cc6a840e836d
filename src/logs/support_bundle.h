// The support bundle: one ZIP file on the user's Desktop with the log files
// of the product family (this app's and the sibling product's), the
// machine-wide repair log, and a text report about the machine.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quenta::logs {

// A log file outside the log folders, added under EntryName when it exists.
struct ExtraLogFile {
  std::string Path;
  std::string EntryName;
};

// The machine-wide log of the mount helper's repairs.
inline constexpr std::string_view kMountHelperRepairLog = "/Library/Logs/Korvid Quenta/mount-helper-repair.log";

// What Generate reads beyond the home folder, and its clock. The defaults
// are the product's; tests put their own files and time in.
struct BundleSettings {
  std::vector<ExtraLogFile> additionalLogFiles = {
      {std::string(kMountHelperRepairLog), "Korvid Quenta/mount-helper-repair.log"}};
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Writes the bundle and returns its full path: HOME/Desktop/
// Korvid-Quenta-Support-Bundle_YYYY-MM-DD_hh-mm-ss.zip (local time), created
// or emptied, mode 0666 before the file-creation mask. Entries, all Deflate:
// - "Korvid Quenta/REL" and "Korvid Stramond/REL" for every file at any
//   depth of ~/Library/Logs/Korvid Quenta and ~/Library/Logs/Korvid Stramond
//   whose name, lower-cased, contains ".log", with its size, modification
//   time and mode (files that cannot be opened or examined, and anything
//   but regular files, are passed over);
// - each existing file of additionalLogFiles;
// - "system-info.txt", the report.
// Errors: "could not determine home directory: %w", "could not create
// bundle file: %w", "could not write system info to bundle: %w" (the
// report could not be added, or the archive could not be written; the
// partial file stays).
core::Result<std::string> Generate(std::string_view appVersion, const BundleSettings& settings = {});

namespace detail {

// The bundle's file name at time t (local time).
std::string bundleFileName(std::chrono::system_clock::time_point t);

}  // namespace detail
}  // namespace quenta::logs
