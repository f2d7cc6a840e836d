// Job loggers and the default logger, the opening of log files, and the
// registry operations on the process's registry.
#include "logs/file_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/diag_log.h"
#include "core/io.h"
#include "core/printable.h"
#include "fileutil/file_names.h"
#include "logs/manager.h"
#include "logs/platform.h"
#include "net/address_secrets.h"

namespace quenta::logs {
namespace {

using std::chrono::system_clock;

// Log files are private to the user: job logs name local paths and assets.
constexpr mode_t logFileMode = 0600;

// Writes all of data; a failure drops the rest (job log writes are best effort).
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes each entry with the write calls of one descriptor, one entry at a
// time.
class fdLogger : public FileLogger {
 public:
  void Output(std::string_view text) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;  // closed: the entry is lost
    // The time is read under the lock so that entries are in time order.
    writeAll(fd_, detail::formatEntry(system_clock::now(), text));
  }

 protected:
  explicit fdLogger(int fd) : fd_(fd) {}

  std::mutex mu_;  // guards fd_; held for a whole entry, so entries never interleave
  int fd_;         // guarded by mu_; -1 once closed
};

class stderrLogger final : public fdLogger {
 public:
  stderrLogger() : fdLogger(STDERR_FILENO) {}
};

// A job's logger: owns its log file.
class jobLogger final : public fdLogger {
 public:
  jobLogger(int fd, std::string logFilePath) : fdLogger(fd), logFilePath_(std::move(logFilePath)) {}
  ~jobLogger() override { closeFile(); }

  void closeFile() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string& logFilePath() const { return logFilePath_; }

 private:
  const std::string logFilePath_;
};

struct openedFile {
  int fd = -1;
  std::string path;
};

core::Err mkdirAll(std::string_view folder) {
  if (folder.empty()) return core::Errorf("mkdir %q: %s", folder, core::SysText(ENOENT));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(folder), ec);
  if (ec) return core::Errorf("mkdir %s: %s", folder, ec.message());
  return nullptr;
}

core::Result<openedFile> openLogFile(std::string_view folder, std::string_view fileName) {
  if (core::Err err = mkdirAll(folder)) return err;
  std::string name = fileName.empty() ? detail::defaultLogFileName(system_clock::now()) : std::string(fileName);
  name = fileutil::CleanupFileName(name);
  const std::string path = (std::filesystem::path(folder) / name).lexically_normal().string();

  // O_NOFOLLOW: the open empties the file and the mode change below would
  // apply to whatever a link points at. O_NONBLOCK: a FIFO of that name
  // would otherwise block the open until someone reads it.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        logFileMode);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return core::Errorf("open %s: the name is a symbolic link", path);
    if (e == ENXIO) return core::Errorf("open %s: not a regular file", path);  // a FIFO, a socket, a device
    return core::Errorf("open %s: %s", path, core::SysText(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Errorf("open %s: not a regular file", path);
  }
  // An existing file keeps its mode through the open.
  if (::fchmod(fd, logFileMode) != 0) {
    core::Logf("warning: could not set log file permissions on %s: %v", path, core::NewErr(core::SysText(errno)));
  }
  return openedFile{fd, path};
}

}  // namespace

namespace detail {

std::string formatEntry(system_clock::time_point t, std::string_view text) {
  const std::tm tm = localTime(t);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string entry(stamp);
  // Whatever a caller passes on: no signature of an address, and no control
  // character that could drive a terminal (line breaks of the entry stay).
  entry += core::EscapeControlsButLines(net::MaskAddressSecrets(text));
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

std::string defaultLogFileName(system_clock::time_point t) {
  const std::tm tm = localTime(t);
  char name[64];
  std::snprintf(name, sizeof name, "%04d-%02d-%02d_%02d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return name;
}

Logger newStderrLogger() { return std::make_shared<stderrLogger>(); }

}  // namespace detail

std::string FileLogger::printlnText(std::initializer_list<core::FmtArg> values) {
  std::string text;
  bool first = true;
  for (const core::FmtArg& v : values) {
    if (!first) text += ' ';
    first = false;
    text += core::FormatArgs("%v", {v});
  }
  text += '\n';
  return text;
}

core::Context ContextWithID(const core::Context& ctx, std::string jobID) {
  return core::WithValue(ctx ? ctx : core::Background(), std::string(kIDKey), std::move(jobID));
}

core::Result<Logger> createLoggerIfDoesntExist(std::string_view logID, std::string_view folderPath,
                                               std::string_view fileName) {
  if (logID.empty()) return core::NewErr("No ID provided when initializing the logger");
  detail::Manager& m = detail::registry();
  std::lock_guard create(m.CreateMutex());
  if (auto [existing, found] = m.Get(logID); found) return existing;
  auto [file, err] = openLogFile(folderPath, fileName);
  if (err) return core::Errorf("Failed creating log file at path %s.\n%w", folderPath, err);
  Logger logger = std::make_shared<jobLogger>(file.fd, std::move(file.path));
  m.Add(logID, logger);
  return logger;
}

core::Result<Logger> InitWithID(std::string_view logID, std::string_view folderPath, std::string_view fileName) {
  return createLoggerIfDoesntExist(logID, folderPath, fileName);
}

core::Result<Logger> InitWithContext(const core::Context& ctx, std::string_view folderPath,
                                     std::string_view fileName) {
  const std::string* id = core::ValueAs<std::string>(ctx, std::string(kIDKey));
  if (id == nullptr) return core::NewErr("Missing ID value in provided context");
  return createLoggerIfDoesntExist(*id, folderPath, fileName);
}

Logger WithID(std::string_view logID) {
  detail::Manager& m = detail::registry();
  if (auto [logger, found] = m.Get(logID); found) return logger;
  return m.DefaultLogger();
}

Logger WithContext(const core::Context& ctx) {
  const std::string* id = core::ValueAs<std::string>(ctx, std::string(kIDKey));
  if (id == nullptr) return detail::registry().DefaultLogger();
  return WithID(*id);
}

std::string GetLogFilePath(const Logger& logger) {
  const auto* job = dynamic_cast<const jobLogger*>(logger.get());
  return job != nullptr ? job->logFilePath() : std::string();
}

void Close(std::string_view logID) {
  Logger logger = detail::registry().Remove(logID);
  if (auto* job = dynamic_cast<jobLogger*>(logger.get())) job->closeFile();
}

Logger DefaultLogger() { return detail::registry().DefaultLogger(); }

}  // namespace quenta::logs
