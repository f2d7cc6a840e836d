// Route table: patterns split into segments once when added, matched in
// the order they were added.
#include "server/router.h"

#include <algorithm>

namespace sim::server {

namespace {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool isParameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// True when the path's segments fit the pattern; fills the parameters.
bool matchSegments(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
                   std::map<std::string, std::string>& params) {
  if (pattern.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (isParameter(pattern[i])) {
      // An empty segment ("/assets//children") names nothing.
      if (path[i].empty()) return false;
      found[pattern[i].substr(1, pattern[i].size() - 2)] = path[i];
    } else if (pattern[i] != path[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

}  // namespace

void Router::Add(std::string method, std::string pattern, std::string route, Handler handler) {
  entries_.push_back(Entry{std::move(method), splitPath(pattern), std::move(route), std::move(handler), {}});
}

void Router::AddWebSocket(std::string pattern, std::string route, WebSocketAccept accept) {
  entries_.push_back(Entry{"GET", splitPath(pattern), std::move(route), {}, std::move(accept)});
}

Router::Match Router::Find(std::string_view method, std::string_view path, bool wantsUpgrade) const {
  const auto segments = splitPath(path);
  Match match;
  // An upgrade prefers a websocket endpoint to a plain route on the same
  // path; without an upgrade, websocket endpoints are invisible (neither a
  // match nor a wrong method).
  if (wantsUpgrade && method == "GET") {
    for (const auto& entry : entries_) {
      if (!entry.upgrade || !matchSegments(entry.segments, segments, match.params)) continue;
      match.route = entry.route;
      match.upgrade = &entry.upgrade;
      return match;
    }
  }
  bool pathKnown = false;
  for (const auto& entry : entries_) {
    if (entry.upgrade || !matchSegments(entry.segments, segments, match.params)) continue;
    if (entry.method != method) {
      pathKnown = true;
      continue;
    }
    match.route = entry.route;
    match.handler = &entry.handler;
    return match;
  }
  match.params.clear();
  match.methodMismatch = pathKnown;
  return match;
}

std::vector<std::string> Router::RouteNames() const {
  std::vector<std::string> names;
  for (const auto& entry : entries_) {
    if (std::find(names.begin(), names.end(), entry.route) == names.end()) names.push_back(entry.route);
  }
  return names;
}

}  // namespace sim::server
