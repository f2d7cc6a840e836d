// The test-facing side of the simulated service: fault scripts per route,
// counters of what arrived and a log of recent requests. The server asks it
// about every request through the Hooks interface.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/fault.h"

namespace sim::control {

// One step of a route's script: a fault, or a request let through.
struct ScriptStep {
  std::optional<server::Fault> fault;  // none: let the request through
  std::string match;                   // only requests whose target contains this
};

// A request as the log keeps it.
struct LoggedRequest {
  std::string route;
  std::string method;
  std::string target;
  server::HeaderList headers;
  std::string body;  // at most kMaxLoggedBody bytes
};

class Controller : public server::Hooks {
 public:
  static constexpr std::size_t kMaxLoggedBody = 64 * 1024;
  static constexpr std::size_t kMaxLoggedPerRoute = 1000;

  // Names a request for counting; by default its route. The GraphQL
  // route adds the operation ("graphql.GetAsset").
  using Namer = std::function<std::string(const server::Request&)>;
  explicit Controller(Namer namer);

  void Received(const server::Request& request) override;
  std::optional<server::Fault> TakeFault(const server::Request& request) override;

  // Appends steps to the script of a route (or "graphql.<operation>").
  void Script(const std::string& name, std::vector<ScriptStep> steps);
  void ClearScripts();

  std::map<std::string, std::int64_t> Counts() const;
  std::vector<LoggedRequest> Requests(const std::string& name, std::size_t limit) const;
  void Reset();  // counters and the log

 private:
  bool isControl(const server::Request& request) const;

  Namer namer_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<ScriptStep>> scripts_;        // guarded by mu_
  std::map<std::string, std::int64_t> counts_;                   // guarded by mu_
  std::map<std::string, std::deque<LoggedRequest>> requests_;    // guarded by mu_
};

// Reads one fault step from its JSON form (see docs/sim.md); an error text
// when it is malformed.
std::optional<std::string> ParseSteps(const nlohmann::json& json, std::vector<ScriptStep>& out);

}  // namespace sim::control
