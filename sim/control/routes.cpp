// The HTTP routes of the control interface ("/_sim/..."). Every call must
// carry the control key in "x-sim-control"; answers are JSON.
#include <openssl/crypto.h>

#include "control/control.h"
#include "realtime/realtime.h"
#include "rest/records.h"
#include "storage/presign.h"

namespace sim::control {
namespace {

using server::Request;
using server::Response;
using nlohmann::json;

// Answers control calls by reading or changing the shared service and the fault controller.
// Register creates one Routes object, and add wraps each handler in a closure that checks the key
// before the handler runs. Handlers that take a body begin with parseObject, and bad input is
// answered through problem, which gives errors one JSON shape. Routes holds references to the
// router, service and controller, so these must outlive the registered routes.
Response problem(int status, const std::string& message) {
  return Response::Json(status, json{{"error", message}});
}

// Parses a JSON object body; the error answer when it is not one.
std::optional<Response> parseObject(const Request& req, json& out) {
  // Parsed without exceptions, so malformed text ends in the 400 below. The returned optional is
  // the error answer: a caller returns it if set and otherwise goes on with out.
  out = json::parse(req.body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) return problem(400, "body must be a JSON object");
  return std::nullopt;
}

json countersJson(const Controller& controller, const realtime::Hub& hub) {
  // Starts as an object so that a run without requests shows {} rather than null; pushes below
  // does the same.
  json routes = json::object();
  for (const auto& [name, n] : controller.Counts()) routes[name] = n;
  // The hub's figures are taken after the controller's, not under a common lock, so under load the
  // two halves can be from slightly different moments.
  const realtime::Counters rt = hub.Snapshot();
  json pushes = json::object();
  for (const auto& [event, n] : rt.pushes) pushes[event] = n;
  return json{{"routes", routes},
              {"realtime",
               {{"connections", rt.connections},
                {"joins", rt.joins},
                {"leaves", rt.leaves},
                {"heartbeats", rt.heartbeats},
                {"pushes", pushes}}}};
}

json requestJson(const LoggedRequest& r) {
  // An array of pairs keeps the order of headers and repeated names, which a JSON object would
  // lose.
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(json::array({k, v}));
  return json{{"route", r.route}, {"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}};
}

class Routes {
 public:
  Routes(server::Router& router, Service& service, Controller& controller, std::string key)
      : router_(router), service_(service), controller_(controller), key_(std::move(key)) {}

  bool authorized(const Request& req) const {
    const std::string given = req.Header("x-sim-control");
    // The length test must come first, since CRYPTO_memcmp reads key_.size() bytes from both
    // sides. The comparison does not stop at the first differing byte.
    return given.size() == key_.size() && CRYPTO_memcmp(given.data(), key_.data(), key_.size()) == 0;
  }

  server::Router& router_;
  Service& service_;
  Controller& controller_;
  std::string key_;
};

Response routesList(Routes& r, Request&) {
  return Response::Json(200, json{{"routes", r.router_.RouteNames()}});
}

// The route name is not checked against the router. A script takes effect when its name equals a
// request's route or the name the controller's namer gives it, so a misspelt one is accepted and
// just never used.
Response scriptFaults(Routes& r, Request& req) {
  json body;
  if (auto bad = parseObject(req, body)) return *bad;
  auto route = body.find("route");
  if (route == body.end() || !route->is_string() || route->get<std::string>().empty()) {
    return problem(400, "route must be a non-empty string");
  }
  std::vector<ScriptStep> steps;
  auto faults = body.find("faults");
  if (faults == body.end()) return problem(400, "faults is missing");
  // Steps are gathered in a local vector and handed over once the whole array has parsed, so an
  // error in a late entry adds nothing to the script.
  if (auto err = ParseSteps(*faults, steps)) return problem(400, *err);
  r.controller_.Script(route->get<std::string>(), std::move(steps));
  return Response::Json(200, json{{"ok", true}});
}

Response clearFaults(Routes& r, Request&) {
  r.controller_.ClearScripts();
  return Response::Json(200, json{{"ok", true}});
}

Response counters(Routes& r, Request&) {
  return Response::Json(200, countersJson(r.controller_, r.service_.hub));
}

// The counters answer merges figures from two owners, so both are reset. The controller's request
// log goes with its counters; fault scripts stay.
Response resetCounters(Routes& r, Request&) {
  r.controller_.Reset();
  r.service_.hub.ResetCounters();
  return Response::Json(200, json{{"ok", true}});
}

Response requests(Routes& r, Request& req) {
  const auto name = req.Query("name");
  if (!name || name->empty()) return problem(400, "query parameter name is required");
  // Without a limit the caller gets all that is kept, since a log never holds more than this many
  // entries.
  std::size_t limit = Controller::kMaxLoggedPerRoute;
  if (auto l = req.Query("limit")) {
    try {
      // stoul throws both for text that is no number, such as "abc", and for a value too large for
      // its type; either becomes a 400.
      limit = std::stoul(*l);
    } catch (const std::exception&) {
      return problem(400, "limit must be a number");
    }
  }
  json out = json::array();
  // A name with nothing logged gives an empty array and status 200, not an error.
  for (const auto& logged : r.controller_.Requests(*name, limit)) out.push_back(requestJson(logged));
  return Response::Json(200, out);
}

Response expire(Routes& r, Request& req) {
  json body;
  if (auto bad = parseObject(req, body)) return *bad;
  const std::string what = body.value("what", "");
  if (what == "tokens") {
    // Tokens and addresses expire independently, one kind per call. Tokens issued after this call
    // carry the new generation and are valid at once.
    r.service_.tokens.ExpireAll();
  } else if (what == "urls") {
    r.service_.presigner.ExpireAll();
  } else {
    return problem(400, "what must be \"tokens\" or \"urls\"");
  }
  return Response::Json(200, json{{"ok", true}});
}

Response settings(Routes& r, Request& req) {
  json body;
  if (auto bad = parseObject(req, body)) return *bad;
  // Every key is checked before a setting is changed. A body with a valid "hash_delay_ms" and an
  // unknown key gets a 400 and leaves the delay as it was. An empty object passes and changes
  // nothing.
  for (const auto& [key, value] : body.items()) {
    if (!value.is_number_unsigned()) return problem(400, key + " must be a non-negative integer");
    if (key != "hash_delay_ms" && key != "token_lifetime_s") return problem(400, "unknown setting " + key);
  }
  if (auto v = body.find("hash_delay_ms"); v != body.end()) {
    r.service_.settings.hashDelayMs = v->get<std::int64_t>();
  }
  if (auto v = body.find("token_lifetime_s"); v != body.end()) {
    r.service_.tokens.SetLifetime(std::chrono::seconds(v->get<std::int64_t>()));
  }
  return Response::Json(200, json{{"ok", true}});
}

// Issues an access token directly for a user in the store, with no refresh token involved. It
// comes from the same issuer as the service's other tokens, so the lifetime setting and ExpireAll
// apply to it.
Response token(Routes& r, Request& req) {
  json body;
  if (auto bad = parseObject(req, body)) return *bad;
  const std::string user = body.value("user", "");
  if (!r.service_.store.FindUser(user)) return problem(404, "no such user");
  return Response::Json(200, json{{"access_token", r.service_.tokens.Issue(user)},
                                  {"token_type", "Bearer"},
                                  {"expires_in", r.service_.tokens.Lifetime().count()}});
}

Response broadcast(Routes& r, Request& req) {
  json body;
  if (auto bad = parseObject(req, body)) return *bad;
  auto topic = body.find("topic");
  auto event = body.find("event");
  if (topic == body.end() || !topic->is_string() || event == body.end() || !event->is_string()) {
    return problem(400, "topic and event must be strings");
  }
  // The payload is optional and defaults to an empty object.
  r.service_.hub.Broadcast(*topic, *event, body.value("payload", json::object()));
  return Response::Json(200, json{{"ok", true}});
}

Response drop(Routes& r, Request&) {
  r.service_.hub.DropAll();
  return Response::Json(200, json{{"ok", true}});
}

Response closeAll(Routes& r, Request& req) {
  json body;
  if (auto bad = parseObject(req, body)) return *bad;
  auto code = body.find("code");
  // Both ends are included: 1000 and 4999 pass, 999 and 5000 are refused. There is no default, so
  // a missing code is a 400 too.
  if (code == body.end() || !code->is_number_integer() || code->get<int>() < 1000 || code->get<int>() > 4999) {
    return problem(400, "code must be a websocket close code");
  }
  r.service_.hub.CloseAll(code->get<int>());
  return Response::Json(200, json{{"ok", true}});
}

// Gives the asset's record together with internal state for tests to inspect. The upload fields
// and the path appear only when the asset has an upload or an original, so a reader must allow for
// their absence.
Response asset(Routes& r, Request& req) {
  auto a = r.service_.store.FindAsset(req.params["id"]);
  if (!a) return problem(404, "no such asset");
  json out = rest::AssetRecord(*a, r.service_, true);
  json internal = {{"xx_hash", a->xxHash}, {"status", a->status}};
  if (a->upload) {
    internal["part_size"] = a->upload->partSize;
    internal["parts"] = a->upload->received.size();
    // The received list has one flag per part: {true, false, true} gives 3 for "parts" and 2 here.
    internal["parts_received"] = std::count(a->upload->received.begin(), a->upload->received.end(), true);
    internal["assembled"] = a->upload->assembled;
  }
  if (a->original) internal["path"] = a->original->path;
  return Response::Json(200, json{{"record", out}, {"internal", internal}});
}

using Handler = Response (*)(Routes&, Request&);

// Every handler shares the routes object; the router's handlers own it.
void add(const std::shared_ptr<Routes>& r, const char* method, const char* pattern, const char* route,
         Handler handler) {
  // The closure captures the shared pointer by value; this is what keeps Routes alive after
  // Register returns. Capturing a reference would leave it dangling.
  r->router_.Add(method, pattern, route, [r, handler](Request& req) {
    if (!r->authorized(req)) return problem(403, "missing or wrong x-sim-control key");
    return handler(*r, req);
  });
}

}  // namespace

void Register(server::Router& router, Service& service, Controller& controller, std::string key) {
  auto r = std::make_shared<Routes>(router, service, controller, std::move(key));
  // Route names here must start with "control.", the prefix by which the controller leaves these
  // calls out of counts, log and fault scripts. Otherwise reading the counters would change them,
  // and a script could block the call meant to clear it.
  add(r, "GET", "/_sim/routes", "control.routes", routesList);
  add(r, "POST", "/_sim/faults", "control.faults", scriptFaults);
  add(r, "DELETE", "/_sim/faults", "control.faults", clearFaults);
  add(r, "GET", "/_sim/counters", "control.counters", counters);
  add(r, "DELETE", "/_sim/counters", "control.counters", resetCounters);
  add(r, "GET", "/_sim/requests", "control.requests", requests);
  add(r, "POST", "/_sim/expire", "control.expire", expire);
  add(r, "POST", "/_sim/settings", "control.settings", settings);
  add(r, "POST", "/_sim/token", "control.token", token);
  add(r, "POST", "/_sim/realtime/broadcast", "control.broadcast", broadcast);
  add(r, "POST", "/_sim/realtime/drop", "control.drop", drop);
  add(r, "POST", "/_sim/realtime/close", "control.close", closeAll);
  // The name in braces must match the key that asset looks up in req.params.
  add(r, "GET", "/_sim/assets/{id}", "control.asset", asset);
}

}  // namespace sim::control
