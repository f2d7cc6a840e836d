// Runs the real korvid-sim program for a test: a fresh data folder, the
// given fixture, the control interface on, and its ready line read back.
// The simulator stops with the test (its standard input is our pipe).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"

namespace quenta::test {

struct SimOptions {
  nlohmann::json fixture;              // null: the built-in demo
  std::vector<std::string> extraArgs;  // e.g. {"--hash-delay-ms", "0"}
  bool control = true;
};

class SimProcess {
 public:
  explicit SimProcess(const SimOptions& options);
  ~SimProcess();  // stops the simulator and removes its data folder
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const nlohmann::json& Ready() const { return ready_; }
  std::string ApiUrl() const { return ready_.value("api_url", ""); }
  std::string SocketUrl() const { return ready_.value("socket_url", ""); }
  std::string CaFile() const { return ready_.value("ca_file", ""); }
  int HttpPort() const { return ready_.value("http_port", 0); }
  int HttpsPort() const { return ready_.value("https_port", 0); }
  const std::string& DataDir() const { return dataDir_; }
  // The credentials file: users with refresh and access tokens.
  nlohmann::json Credentials() const;

  // A client that trusts the simulator's CA.
  std::shared_ptr<net::HTTPClient> Client() const;
  // A call of the control interface; the parsed JSON answer (null when the
  // answer was not JSON) and its status.
  struct ControlAnswer {
    int status = 0;
    nlohmann::json body;
  };
  ControlAnswer Control(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr) const;
  // How many requests of this name the simulator counted.
  std::int64_t Count(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string dataDir_;
  nlohmann::json ready_;
};

}  // namespace quenta::test
