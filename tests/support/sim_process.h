// Runs the real korvid-sim program for a test through the driver's starter:
// a fresh data folder, the given fixture, the control interface on, and its
// ready line read back. The simulator stops with the test (it ends with its
// standard input) and its data folder is removed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "tools/quenta/sim_service.h"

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

  const nlohmann::json& Ready() const { return sim_->Ready(); }
  std::string ApiUrl() const { return Ready().value("api_url", ""); }
  std::string SocketUrl() const { return Ready().value("socket_url", ""); }
  std::string CaFile() const { return Ready().value("ca_file", ""); }
  int HttpPort() const { return Ready().value("http_port", 0); }
  int HttpsPort() const { return Ready().value("https_port", 0); }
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
  std::string dataDir_;
  std::unique_ptr<driver::SimService> sim_;
};

}  // namespace quenta::test
