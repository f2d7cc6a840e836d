// The environment settings: the address rule, the test-build override from
// the process environment, and the realtime address with its masked form.
#include "net/environment.h"

#include <map>

#include "net/credentials.h"
#include "net/url.h"

#ifdef QUENTA_TEST_HOOKS
#include <cstdlib>
#endif

namespace quenta::net {

namespace {

// Written on the start-up path only (SetEnvironment, SetKorvidClientID) and
// read afterwards, so no lock: the start-up path ends before any task that
// reads them begins.
struct Settings {
  std::string apiHostUrl;
  std::string webAppUrl;
  std::string socketHostUrl;
  std::string korvidClientID;
};

std::string hostUrl(std::string_view scheme, std::string_view subdomain, std::string_view env) {
  std::string url(scheme);
  url += "://";
  url += subdomain;
  url += '.';
  if (!env.empty() && env != "prod") {
    url += env;
    url += '.';
  }
  url += QUENTA_SERVICE_DOMAIN;
  return url;
}

// Test builds only: a non-empty QUENTA_TEST_* variable replaces an address,
// so that tests and the worker can talk to a local server.
std::string overridden(const char* variable, std::string computed) {
#ifdef QUENTA_TEST_HOOKS
  if (const char* v = std::getenv(variable); v != nullptr && *v != '\0') return v;
#else
  (void)variable;
#endif
  return computed;
}

void compute(Settings& s, std::string_view env) {
  s.apiHostUrl = overridden("QUENTA_TEST_API_URL", hostUrl("https", "api", env));
  s.webAppUrl = overridden("QUENTA_TEST_WEB_URL", hostUrl("https", "next", env));
  s.socketHostUrl = overridden("QUENTA_TEST_SOCKET_URL", hostUrl("wss", "api", env));
}

Settings& settings() {
  static Settings s = [] {
    Settings init;
    compute(init, "");
    return init;
  }();
  return s;
}

}  // namespace

void SetEnvironment(std::string_view env) { compute(settings(), env); }

std::string ApiHostUrl() { return settings().apiHostUrl; }
std::string WebAppUrl() { return settings().webAppUrl; }
std::string KorvidClientID() { return settings().korvidClientID; }
void SetKorvidClientID(std::string_view id) { settings().korvidClientID = std::string(id); }

std::string GetSocketServerURL(std::string_view connectionID) {
  std::string query = EncodeQuery(std::map<std::string, std::string>{
      {"Authorization", Credentials().AccessToken()},
      {"connection_id", std::string(connectionID)},
      {"korvid_client", settings().korvidClientID},
      {"vsn", "2.0.0"},
  });
  // The token is a complete authorization value, "Bearer <JWT>": its space
  // goes out as %20, not as the form encoding's "+".
  if (std::size_t at = query.find("Bearer+"); at != std::string::npos) {
    query.replace(at, 7, "Bearer%20");
  }
  return settings().socketHostUrl + "/socket/websocket?" + query;
}

std::string MaskSocketURL(std::string_view url) {
  std::string out(url);
  const std::size_t queryAt = out.find('?');
  if (queryAt == std::string::npos) return out;
  static constexpr std::string_view kKey = "Authorization=";
  std::size_t at = queryAt + 1;
  while (at < out.size()) {
    std::size_t end = out.find_first_of("&#", at);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(at, end - at).starts_with(kKey)) {
      const std::size_t valueAt = at + kKey.size();
      if (end > valueAt) out.replace(valueAt, end - valueAt, "***");
      return out;
    }
    if (end == out.size() || out[end] == '#') break;
    at = end + 1;
  }
  return out;
}

}  // namespace quenta::net
