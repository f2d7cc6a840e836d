// Maps a method and a path to a named route and its handler. Patterns are
// slash-separated segments; "{name}" matches one segment and becomes a
// parameter. Route names are what fault scripts and counters refer to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http.h"
#include "server/websocket.h"

namespace sim::server {

using Handler = std::function<Response(Request&)>;

class Router {
 public:
  // Adds a route. Later routes never shadow earlier ones: the first
  // pattern that matches wins.
  void Add(std::string method, std::string pattern, std::string route, Handler handler);
  // A websocket endpoint: a GET with an upgrade request on this pattern.
  void AddWebSocket(std::string pattern, std::string route, WebSocketAccept accept);

  struct Match {
    const Handler* handler = nullptr;          // plain route
    const WebSocketAccept* upgrade = nullptr;  // websocket route
    std::string route;
    std::map<std::string, std::string> params;
    bool methodMismatch = false;  // the path exists with other methods (405)
  };
  // Finds the route for a request; fills nothing when no pattern matches.
  Match Find(std::string_view method, std::string_view path, bool wantsUpgrade) const;

  // Every route name, for the control interface's listing.
  std::vector<std::string> RouteNames() const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    std::string route;
    Handler handler;
    WebSocketAccept upgrade;
  };
  std::vector<Entry> entries_;
};

}  // namespace sim::server
