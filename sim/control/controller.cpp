// Fault scripts, counters and the request log of the control interface.
#include "control/controller.h"

#include <algorithm>

namespace sim::control {

// Keeps the fault scripts, arrival counters and request log, all guarded by one mutex. Received
// counts and logs a request, while TakeFault uses up at most one script step for it; both ignore
// the control interface's own routes and call the namer before locking. ParseSteps turns JSON into
// the steps that Script appends. Reset and ClearScripts are separate, so counters can be zeroed
// while a script is still running. Without a namer, the route serves as the name.
Controller::Controller(Namer namer) : namer_(std::move(namer)) {}

bool Controller::isControl(const server::Request& request) const {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return request.route.rfind("control.", 0) == 0;
}

void Controller::Received(const server::Request& request) {
  if (isControl(request)) return;
  const std::string name = namer_ ? namer_(request) : request.route;
  // Built before the lock is taken, so copying headers and up to 64 KiB of body does not hold up
  // other requests.
  LoggedRequest entry{name, request.method, request.target, request.headers,
                      request.body.substr(0, kMaxLoggedBody)};
  std::lock_guard lock(mu_);
  ++counts_[name];
  // A request named "graphql.GetAsset" on route "graphql" raises both counters; when the names are
  // equal the test avoids counting it twice. The log files it under the specific name alone.
  if (name != request.route) ++counts_[request.route];
  auto& log = requests_[name];
  log.push_back(std::move(entry));
  if (log.size() > kMaxLoggedPerRoute) log.pop_front();
}

std::optional<server::Fault> Controller::TakeFault(const server::Request& request) {
  if (isControl(request)) return std::nullopt;
  const std::string name = namer_ ? namer_(request) : request.route;
  std::lock_guard lock(mu_);
  // A script for the specific name (a GraphQL operation) comes first.
  for (const std::string& key : {name, request.route}) {
    auto it = scripts_.find(key);
    if (it == scripts_.end() || it->second.empty()) continue;
    ScriptStep& step = it->second.front();
    // Only the front step is looked at. If its match fails it stays in place and holds back the
    // steps behind it, and the search moves on to the route's own script.
    if (!step.match.empty() && request.target.find(step.match) == std::string::npos) continue;
    // The fault is moved out first because step refers into the deque and pop_front destroys it. A
    // pass step returns nullopt here too, but it is used up and the route's script is not
    // consulted.
    std::optional<server::Fault> fault = std::move(step.fault);
    it->second.pop_front();
    return fault;
  }
  return std::nullopt;
}

void Controller::Script(const std::string& name, std::vector<ScriptStep> steps) {
  std::lock_guard lock(mu_);
  auto& script = scripts_[name];
  for (auto& s : steps) script.push_back(std::move(s));
}

void Controller::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::map<std::string, std::int64_t> Controller::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<LoggedRequest> Controller::Requests(const std::string& name, std::size_t limit) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(name);
  if (it == requests_.end()) return {};
  const auto& log = it->second;
  const std::size_t n = std::min(limit, log.size());
  // The newest n entries, oldest first. With 3 logged and a limit of 10, n is 3 and the whole log
  // is returned.
  return {log.end() - static_cast<std::ptrdiff_t>(n), log.end()};
}

void Controller::Reset() {
  std::lock_guard lock(mu_);
  counts_.clear();
  requests_.clear();
}

namespace {

// The return value is the error text, so nullopt means success. An absent key is also success and
// leaves out untouched.
std::optional<std::string> readUint(const nlohmann::json& j, const char* key, std::optional<std::uint64_t>& out) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (!it->is_number_unsigned()) return std::string(key) + " must be a non-negative integer";
  out = it->get<std::uint64_t>();
  return std::nullopt;
}

std::optional<std::string> parseStep(const nlohmann::json& j, ScriptStep& step, std::uint64_t& repeat) {
  if (!j.is_object()) return "each step must be an object";
  if (auto m = j.find("match"); m != j.end()) {
    if (!m->is_string()) return "match must be a string";
    step.match = m->get<std::string>();
  }
  repeat = 1;
  if (auto r = j.find("repeat"); r != j.end()) {
    if (!r->is_number_unsigned() || r->get<std::uint64_t>() < 1 || r->get<std::uint64_t>() > 100000) {
      return "repeat must be an integer from 1 to 100000";
    }
    repeat = r->get<std::uint64_t>();
  }
  // Comes after match and repeat, which therefore apply to pass steps too. Returning here leaves
  // step.fault unset, and that is what lets the request through; any fault keys beside it are not
  // read.
  if (auto p = j.find("pass"); p != j.end()) {
    if (!p->is_boolean() || !p->get<bool>()) return "pass must be true";
    return std::nullopt;
  }
  server::Fault f;
  if (auto s = j.find("status"); s != j.end()) {
    if (!s->is_number_integer() || s->get<int>() < 100 || s->get<int>() > 599) return "status must be an HTTP status";
    f.status = s->get<int>();
  }
  if (auto b = j.find("body"); b != j.end()) {
    if (!b->is_string()) return "body must be a string";
    f.body = b->get<std::string>();
  }
  if (auto h = j.find("headers"); h != j.end()) {
    if (!h->is_object()) return "headers must be an object of strings";
    for (const auto& [k, v] : h->items()) {
      if (!v.is_string()) return "headers must be an object of strings";
      f.headers.emplace_back(k, v.get<std::string>());
    }
  }
  std::optional<std::uint64_t> delay;
  if (auto e = readUint(j, "delay_ms", delay)) return e;
  // Capped at one hour, so 5000000 becomes 3600000. The cap is applied while the value is still
  // unsigned, before it enters the signed duration.
  if (delay) f.delay = std::chrono::milliseconds(std::min<std::uint64_t>(*delay, 3'600'000));
  if (auto d = j.find("drop"); d != j.end()) {
    if (!d->is_boolean()) return "drop must be a boolean";
    f.drop = d->get<bool>();
  }
  if (auto e = readUint(j, "stall_after", f.bodyFault.stallAfter)) return e;
  if (auto e = readUint(j, "truncate_after", f.bodyFault.truncateAfter)) return e;
  if (auto e = readUint(j, "corrupt_at", f.bodyFault.corruptAt)) return e;
  step.fault = std::move(f);
  return std::nullopt;
}

}  // namespace

// Appends to out and expands repeat into that many copies. On an error out keeps the steps read
// before it, so the caller should use out only on success.
std::optional<std::string> ParseSteps(const nlohmann::json& json, std::vector<ScriptStep>& out) {
  if (!json.is_array() || json.empty()) return "faults must be a non-empty array";
  for (std::size_t i = 0; i < json.size(); ++i) {
    ScriptStep step;
    std::uint64_t repeat = 1;
    if (auto err = parseStep(json[i], step, repeat)) return "faults[" + std::to_string(i) + "]: " + *err;
    for (std::uint64_t n = 0; n < repeat; ++n) out.push_back(step);
  }
  return std::nullopt;
}

}  // namespace sim::control
