// Hooks through which the control interface changes what the server does:
// faults injected into answers, and a tap that sees every request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace sim::server {

// One scripted misbehaviour for one request of a route.
struct Fault {
  std::optional<int> status;   // answer with this status instead of the handler's
  std::string body;            // body of that answer (may be empty)
  HeaderList headers;          // extra headers of that answer ("retry-after", ...)
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;           // close the connection without any answer
  BodyFault bodyFault;         // damage the (handler's or the fault's) body
};

class Hooks {
 public:
  virtual ~Hooks() = default;
  // Called for every request that matched a route, before its handler runs.
  virtual void Received(const Request& request) = 0;
  // The fault for this request, if one is scripted; consumes it.
  virtual std::optional<Fault> TakeFault(const Request& request) = 0;
};

}  // namespace sim::server
