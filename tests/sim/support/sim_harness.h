// The simulated service inside a test process: the real App (state from a
// fixture, every route module, the server on two ports of 127.0.0.1) in a
// fresh data folder, and an HTTPS client that trusts the App's own CA.
// Tests reach the state directly through service() and the API over real
// sockets through Send().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "net/http.h"

namespace sim::test {

struct HarnessOptions {
  nlohmann::json fixture;  // the state (the fixture format of the program); null: the demo
  std::chrono::seconds tokenLifetime{3600};
  std::chrono::seconds urlLifetime{3600};
  std::int64_t hashDelayMs = 0;
  double rateLimit = 0;  // API requests per second per token; 0: unpaced
  int rateBurst = 0;
  std::uint64_t uploadPartSize = 16ull << 20;
  bool control = false;  // serve "/_sim/" (its key: ControlKey())
};

struct Reply {
  int status = 0;
  quenta::net::Headers header;
  std::string body;
  // The body as JSON; discarded (is_discarded()) when it is not JSON.
  nlohmann::json Json() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class SimHarness {
 public:
  explicit SimHarness(HarnessOptions options = {});
  ~SimHarness();
  SimHarness(const SimHarness&) = delete;
  SimHarness& operator=(const SimHarness&) = delete;

  // Empty when the service started; the reason otherwise (tests assert it).
  const std::string& StartError() const { return startError_; }

  Service& service() { return app_->service(); }
  App& app() { return *app_; }
  const std::string& ApiBase() { return service().settings.apiBase; }
  const std::string& DataDir() const { return dataDir_; }
  const std::string& ControlKey() const { return app_->ControlKey(); }

  // "Bearer <fresh access token>" of a user.
  std::string BearerFor(const std::string& userId);

  // One exchange over TLS. target is a path (put after the API base) or a
  // full address. A transport failure is reported as status 0 with the
  // error text as body.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = {},
             const Headers& headers = {});

  std::shared_ptr<quenta::net::HTTPClient> Client() const { return client_; }

 private:
  std::string dataDir_;
  std::unique_ptr<App> app_;
  std::shared_ptr<quenta::net::HTTPClient> client_;
  std::string startError_;
};

}  // namespace sim::test
