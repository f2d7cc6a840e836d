// Building the bundle: the file, the log entries, the report.
#include "logs/support_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/format.h"
#include "core/io.h"
#include "logs/bundle_paths.h"
#include "logs/file_walk.h"
#include "logs/platform.h"
#include "logs/system_info.h"
#include "logs/zip_writer.h"

namespace quenta::logs {
namespace {

using detail::ZipWriter;

constexpr std::string_view supportBundleOutputDir = "Desktop";

// The product family's log folders below the home folder, with the entry
// name prefix of each.
struct logPath {
  std::string_view folder, prefix;
};
constexpr logPath logPaths[] = {
    {"Library/Logs/Korvid Quenta", "Korvid Quenta"},
    {"Library/Logs/Korvid Stramond", "Korvid Stramond"},
};

// The status of the regular file at path as it opens, or none: the file is
// passed over when it cannot be opened or examined.
std::optional<struct stat> openableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) return std::nullopt;
  return st;
}

// Adds the file under name when it can be read; failures are passed over.
void addFileToZip(ZipWriter& zip, const std::string& name, const std::string& path) {
  if (auto st = openableFile(path)) zip.AddFile(name, path, *st);
}

void addDirToZip(ZipWriter& zip, const std::string& folder, std::string_view prefix) {
  detail::walkFiles(folder, [&](const std::string& path, const std::string& rel, const struct stat&) {
    if (detail::nameContains(detail::baseName(path), ".log")) addFileToZip(zip, std::string(prefix) + "/" + rel, path);
  });
}

void collectLogFiles(ZipWriter& zip, const std::string& home, const BundleSettings& settings) {
  for (const logPath& p : logPaths) addDirToZip(zip, detail::joinHome(home, p.folder), p.prefix);
  for (const ExtraLogFile& extra : settings.additionalLogFiles) addFileToZip(zip, extra.EntryName, extra.Path);
}

}  // namespace

namespace detail {

std::string bundleFileName(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(t);
  char name[96];
  std::snprintf(name, sizeof name, "Korvid-Quenta-Support-Bundle_%04d-%02d-%02d_%02d-%02d-%02d.zip", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return name;
}

}  // namespace detail

core::Result<std::string> Generate(std::string_view appVersion, const BundleSettings& settings) {
  auto [home, homeErr] = detail::homeDir();
  if (homeErr) return core::Errorf("could not determine home directory: %w", homeErr);

  const std::string bundlePath =
      detail::joinHome(detail::joinHome(home, supportBundleOutputDir), detail::bundleFileName(settings.now()));
  // The bundle holds the job logs (0600) and the machine's report: only the
  // user may read it, also when an older bundle of the same second is
  // replaced (its mode would stay as it was).
  const int fd = ::open(bundlePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Errorf("could not create bundle file: %w", core::SysError("open", bundlePath, errno));
  const core::FdCloser closeFile(fd);  // errors while closing are ignored
  if (::fchmod(fd, 0600) != 0) {
    return core::Errorf("could not create bundle file: %w", core::SysError("chmod", bundlePath, errno));
  }

  auto [zip, zipErr] = ZipWriter::Start(fd);
  if (zipErr) return core::Errorf("could not create bundle file: %w", zipErr);

  collectLogFiles(*zip, home, settings);

  const auto now = settings.now();
  const std::string report = detail::generateSystemInfo(appVersion, home, now);
  core::Err reportErr = zip->AddBytes("system-info.txt", report, std::chrono::system_clock::to_time_t(now));
  // The archive is written when it is closed: a failure there is a failure
  // to write the report too (it is the last entry).
  core::Err closeErr = zip->Close();
  if (reportErr) return core::Errorf("could not write system info to bundle: %w", reportErr);
  if (closeErr) return core::Errorf("could not write system info to bundle: %w", closeErr);
  return bundlePath;
}

}  // namespace quenta::logs
