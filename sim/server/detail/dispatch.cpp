// Route resolution, hooks and faults around the handlers. Handlers and
// hooks are other modules' code: nothing they throw leaves here.
#include "server/detail/dispatch.h"

#include <array>

#include "server/detail/connections.h"

namespace sim::server::detail {

namespace {

// Turns a parsed request into an outcome in two stages. Resolve finds the route or prepares an
// error answer, which lets the connection code refuse an upload before its body is sent. Run takes
// a route without an error, tells the hooks, applies the delay or drop of their fault, and then
// uses either the fault's scripted answer or the handler's. tellHooks and runTarget catch what
// foreign code throws, so a failing hook means no fault and a failing handler a 500.
const char* titleOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// The methods under which the path has a route, for a 405's Allow field.
std::string allowedMethods(const Router& router, std::string_view path) {
  static constexpr std::array<std::string_view, 7> kMethods{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::string allow;
  for (auto method : kMethods) {
    // HEAD is answered wherever GET is.
    auto lookup = method == "HEAD" ? std::string_view("GET") : method;
    // The second lookup finds a path with a HEAD route of its own but no GET. A path with only a
    // GET handler yields "GET, HEAD".
    if (router.Find(lookup, path, false).handler == nullptr && router.Find(method, path, false).handler == nullptr) {
      continue;
    }
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

// The answer a fault scripts in place of the handler's.
Response scriptedAnswer(const Fault& fault) {
  Response response;
  // Needs a fault whose status is set; Run checks that before calling.
  response.status = *fault.status;
  response.body = fault.body;
  if (!fault.body.empty()) {
    // accept only tests whether the text parses as JSON and does not throw on bad input.
    response.Set("Content-Type", nlohmann::json::accept(fault.body) ? "application/json" : "text/plain; charset=utf-8");
  }
  return response;
}

// Fields a fault sets win over the handler's own body fault.
void mergeBodyFault(BodyFault& into, const BodyFault& from) {
  if (from.stallAfter) into.stallAfter = from.stallAfter;
  if (from.truncateAfter) into.truncateAfter = from.truncateAfter;
  if (from.corruptAt) into.corruptAt = from.corruptAt;
}

std::optional<Fault> tellHooks(Hooks* hooks, const Request& request) {
  if (hooks == nullptr) return std::nullopt;
  try {
    // If this throws, TakeFault is not called and the request goes on without a fault.
    hooks->Received(request);
    return hooks->TakeFault(request);
  } catch (...) {
    return std::nullopt;
  }
}

Outcome runTarget(const Router::Match& match, Request& request) {
  Outcome out;
  try {
    if (match.upgrade != nullptr) {
      Upgrade upgrade = (*match.upgrade)(request);
      if (upgrade.endpoint) {
        out.kind = Outcome::Kind::Upgrade;
        out.endpoint = std::move(upgrade.endpoint);
      } else {
        // An upgrade handler that gives neither an endpoint nor a refusal is answered with 500.
        out.response = upgrade.refusal ? std::move(*upgrade.refusal) : ErrorResponse(500);
      }
    } else {
      out.response = (*match.handler)(request);
    }
  } catch (...) {
    // Starts afresh, so nothing set before the exception reaches the caller.
    out = Outcome{};
    out.response = ErrorResponse(500);
  }
  return out;
}

}  // namespace

Response ErrorResponse(int status) {
  // For 404 the body is {"errors":[{"code":404,"title":"Not Found"}]}.
  return Response::Json(status, {{"errors", nlohmann::json::array({{{"code", status}, {"title", titleOf(status)}}})}});
}

Route Resolve(const Router& router, const Request& request, bool wantsUpgrade) {
  Route route;
  route.match = router.Find(request.method, request.path, wantsUpgrade);
  if (route.match.handler != nullptr || route.match.upgrade != nullptr) return route;
  // A HEAD route of its own has won by now; otherwise the GET handler runs and headOnly makes the
  // connection send the head alone.
  if (request.method == "HEAD") {
    auto get = router.Find("GET", request.path, false);
    if (get.handler != nullptr) {
      route.match = std::move(get);
      route.headOnly = true;
      return route;
    }
  }
  if (route.match.methodMismatch) {
    route.error = ErrorResponse(405);
    route.error->Set("Allow", allowedMethods(router, request.path));
  } else if (router.Find("GET", request.path, true).upgrade != nullptr) {
    route.error = ErrorResponse(426);
    route.error->Set("Upgrade", "websocket");
  } else {
    route.error = ErrorResponse(404);
  }
  return route;
}

Outcome Run(const Route& route, Request& request, Hooks* hooks, ConnectionSet& connections) {
  // Filled in before the hooks run, so that they see the route and its parameters as the handler
  // does.
  request.route = route.match.route;
  request.params = route.match.params;
  const std::optional<Fault> fault = tellHooks(hooks, request);
  const Outcome drop{Outcome::Kind::Drop, {}, {}};
  // The delay comes before the drop, so a fault with both stalls first. A server stop during the
  // wait also drops the connection.
  if (fault && fault->delay.count() > 0 && !connections.Sleep(fault->delay)) return drop;
  if (fault && fault->drop) return drop;

  Outcome out;
  // With a scripted status the handler is not called, so the request has none of its effects.
  if (fault && fault->status) {
    out.response = scriptedAnswer(*fault);
  } else {
    out = runTarget(route.match, request);
  }
  // Headers and body faults apply to scripted answers, handler answers and a 500 from a throw
  // alike, but not to an accepted upgrade.
  if (fault && out.kind == Outcome::Kind::Answer) {
    for (const auto& [name, value] : fault->headers) out.response.Set(name, value);
    mergeBodyFault(out.response.fault, fault->bodyFault);
  }
  return out;
}

}  // namespace sim::server::detail
