// The job logger registry: its map operations and the process's instance.
#include "logs/manager.h"

namespace quenta::logs::detail {

// Keeps the loggers by identifier in one map, which Add, Get and Remove touch only while holding
// mu_.
void Manager::Add(std::string_view logID, Logger logger) {
  std::lock_guard lock(mu_);
  loggers_.insert_or_assign(std::string(logID), std::move(logger));
}

// Returns a copy of the stored Logger, so the lock covers only the look-up and not what the caller
// then does with it.
std::pair<Logger, bool> Manager::Get(std::string_view logID) const {
  std::lock_guard lock(mu_);
  auto it = loggers_.find(logID);
  if (it == loggers_.end()) return {nullptr, false};
  return {it->second, true};
}

Logger Manager::Remove(std::string_view logID) {
  std::lock_guard lock(mu_);
  auto it = loggers_.find(logID);
  if (it == loggers_.end()) return nullptr;
  // Moved out before the erase, which destroys the map's element.
  Logger removed = std::move(it->second);
  loggers_.erase(it);
  return removed;
}

std::unique_ptr<Manager> newManager() { return std::make_unique<Manager>(newStderrLogger()); }

Manager& registry() {
  // The first call builds the registry; C++ runs this initialiser once even when threads race.
  static Manager* const m = newManager().release();  // never destroyed
  return *m;
}

}  // namespace quenta::logs::detail
