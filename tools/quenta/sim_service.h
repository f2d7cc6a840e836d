// A simulated service for one call of quenta: korvid-sim started with the
// demo project (or a fixture) in a temporary folder, its ready line read
// back, and the first user's tokens; stopped with the object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tools/quenta/session.h"

namespace quenta::driver {

class SimService {
 public:
  // simPath: the korvid-sim program; fixture: a fixture file or "" for the
  // demo project; keep: keep the data folder at dataDir instead of a
  // temporary one (empty: temporary).
  static core::Result<std::unique_ptr<SimService>> Start(const std::string& simPath, const std::string& fixture,
                                                         const std::string& dataDir = "");
  ~SimService();
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;

  const nlohmann::json& Ready() const { return ready_; }
  ServiceAddress Address() const;
  std::string TokenURL() const { return tokenURL_; }
  Tokens UserTokens() const { return tokens_; }
  // Blocks until the simulator ends.
  int Wait();

 private:
  SimService() = default;

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string dir_;
  bool ownDir_ = false;
  nlohmann::json ready_;
  std::string tokenURL_;
  Tokens tokens_;
};

}  // namespace quenta::driver
