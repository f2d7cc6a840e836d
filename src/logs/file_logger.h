// Job log files: the FileLogger interface every subsystem writes job logs
// through, the process-wide registry of job loggers keyed by job identifier
// (with the default logger on standard error), and the opening of log files.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/format.h"
#include "core/result.h"

namespace quenta::logs {

// Writes entries: the local date and time (YYYY/MM/DD hh:mm:ss), a blank and
// the text, with a line feed added when the text does not end in one. A text
// of several lines carries the date and time on its first line only. Each
// logger writes its entries whole: entries from several tasks never
// interleave. Failed writes are ignored.
class FileLogger {
 public:
  virtual ~FileLogger() = default;

  // One entry formatted like core::Sprintf.
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Output(core::Sprintf(format, args...));
  }

  // One entry: the values in their default text form (%v), separated by
  // blanks, ending in a line feed.
  template <class... A>
  void Println(const A&... args) {
    Output(printlnText({core::FmtArg(args)...}));
  }

  // Writes text as one entry.
  virtual void Output(std::string_view text) = 0;

 protected:
  FileLogger() = default;

 private:
  static std::string printlnText(std::initializer_list<core::FmtArg> values);
};

using Logger = std::shared_ptr<FileLogger>;

// The context key under which a job's identifier (a std::string) travels.
inline constexpr std::string_view kIDKey = "ID";

// A child of ctx (Background when null) carrying jobID under kIDKey.
core::Context ContextWithID(const core::Context& ctx, std::string jobID);

// The logger registered under logID, or a new job logger on a new log file
// in folderPath named fileName (below), registered under logID. An existing
// logger is returned as it is, whatever folder and name are asked for.
// Errors: "No ID provided when initializing the logger" for an empty logID;
// "Failed creating log file at path FOLDER.\nCAUSE" when the file cannot be
// opened (nothing is registered then).
//
// The log file: folderPath and its missing parents are created (0777 before
// the file-creation mask); an empty fileName becomes the local time as
// YYYY-MM-DD_hh-mm-ss.log; the name is cleaned (fileutil::CleanupFileName);
// the file is created or emptied and has mode 0600. A symbolic link or
// anything but a regular file under that name is refused rather than
// emptied.
core::Result<Logger> createLoggerIfDoesntExist(std::string_view logID, std::string_view folderPath,
                                               std::string_view fileName);

// createLoggerIfDoesntExist, for callers outside the job log subsystem.
core::Result<Logger> InitWithID(std::string_view logID, std::string_view folderPath,
                                std::string_view fileName);

// createLoggerIfDoesntExist with the job identifier the context carries;
// "Missing ID value in provided context" when it carries no text under kIDKey.
core::Result<Logger> InitWithContext(const core::Context& ctx, std::string_view folderPath,
                                     std::string_view fileName);

// The job logger registered under logID, or the default logger.
Logger WithID(std::string_view logID);

// The job logger registered under the context's job identifier, or the
// default logger (no identifier, or none registered under it).
Logger WithContext(const core::Context& ctx);

// The full path of a job logger's file; empty for the default logger (and
// for any logger that is not a job logger).
std::string GetLogFilePath(const Logger& logger);

// Closes the file of the logger registered under logID and removes it from
// the registry; nothing when none is. Entries written afterwards through a
// reference kept elsewhere are lost.
void Close(std::string_view logID);

// The logger that writes to standard error.
Logger DefaultLogger();

namespace detail {

// The entry as written for text at time t (local time).
std::string formatEntry(std::chrono::system_clock::time_point t, std::string_view text);

// The log file name used when none is given: YYYY-MM-DD_hh-mm-ss.log.
std::string defaultLogFileName(std::chrono::system_clock::time_point t);

// A logger that writes to standard error (the default logger's kind).
Logger newStderrLogger();

}  // namespace detail
}  // namespace quenta::logs
