// What the server does with one parsed request, apart from any wire
// format: find its route, tell the hooks, apply a scripted fault, and run
// the handler or the websocket acceptor.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "server/fault.h"
#include "server/router.h"

namespace sim::server::detail {

class ConnectionSet;

// The route of a request, known from its head alone (before its body).
struct Route {
  Router::Match match;
  bool headOnly = false;          // a HEAD answered by the GET route, without body
  std::optional<Response> error;  // 404, 405 or 426 when no route takes it
};
Route Resolve(const Router& router, const Request& request, bool wantsUpgrade);

struct Outcome {
  enum class Kind { Answer, Drop, Upgrade };
  Kind kind = Kind::Answer;
  Response response;                             // Answer
  std::shared_ptr<WebSocketEndpoint> endpoint;  // Upgrade
};
// Runs a resolved route (route.error unset) for the complete request. Delays
// wait on connections, so that Stop ends them.
Outcome Run(const Route& route, Request& request, Hooks* hooks, ConnectionSet& connections);

// The service's error document: {"errors":[{"code":N,"title":"..."}]}.
Response ErrorResponse(int status);

}  // namespace sim::server::detail
