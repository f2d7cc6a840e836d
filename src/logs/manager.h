// The job logger registry: loggers by job identifier behind one lock, and
// the default logger for everything without a job logger. The process has
// one (registry()); newManager builds others for tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logs/file_logger.h"

namespace quenta::logs::detail {

class Manager {
 public:
  explicit Manager(Logger defaultLogger) : defaultLogger_(std::move(defaultLogger)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers logger under logID, replacing any logger there.
  void Add(std::string_view logID, Logger logger);
  // The logger under logID and whether there was one.
  std::pair<Logger, bool> Get(std::string_view logID) const;
  // Unregisters and returns the logger under logID (null when none was).
  Logger Remove(std::string_view logID);

  const Logger& DefaultLogger() const { return defaultLogger_; }

  // Held by createLoggerIfDoesntExist from its look-up until it has
  // registered the new logger, so that two calls for one new identifier
  // open one file and return one logger. Taken before mu_; never held while
  // entries are written.
  std::mutex& CreateMutex() { return createMu_; }

 private:
  std::mutex createMu_;
  mutable std::mutex mu_;
  std::map<std::string, Logger, std::less<>> loggers_;  // guarded by mu_
  const Logger defaultLogger_;                          // set once, never null
};

// A registry whose default logger writes to standard error.
std::unique_ptr<Manager> newManager();

// The process's registry; never destroyed (tasks may log while the process ends).
Manager& registry();

}  // namespace quenta::logs::detail
