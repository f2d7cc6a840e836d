// A simulated service for one call of quenta (and for the tests): korvid-sim
// started with the demo project (or a fixture) in a temporary folder, its
// ready line read back, and the first user's tokens; stopped with the object
// (the simulator ends with its standard input).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "tools/quenta/session.h"

namespace quenta::driver {

class SimService {
 public:
  // simPath: the korvid-sim program; fixture: a fixture file or "" for the
  // demo project; dataDir: the data folder, kept when the simulator ends
  // (empty: a temporary one, removed); extraArgs: more of its options.
  static core::Result<std::unique_ptr<SimService>> Start(const std::string& simPath, const std::string& fixture,
                                                         const std::string& dataDir = "",
                                                         const std::vector<std::string>& extraArgs = {});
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
