// The in-process simulated service and its trusting client.
#include "support/sim_harness.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "net/http_client.h"

namespace sim::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// mkdtemp replaces the X characters in the string's own buffer, so the pattern becomes the real
// path. An empty result means failure, which the constructor turns into the start error.
std::string makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "sim-harness-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Clients read the CA to trust when they are made (test builds only): the
// variable is set for that moment and restored.
std::shared_ptr<quenta::net::HTTPClient> trustingClient(const std::string& caFile) {
  const char* previous = std::getenv("QUENTA_TEST_CA_FILE");
  // The value is copied because setenv may invalidate the pointer from getenv. The optional keeps
  // "not set" apart from "set but empty", so the right state is restored.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("QUENTA_TEST_CA_FILE", caFile.c_str(), 1);
  auto client = quenta::net::CreateHTTPClient(
      [](const quenta::net::Url&) -> quenta::core::Result<std::optional<quenta::net::Url>> {
        // An empty optional is a successful answer that holds no address, not an error.
        return std::optional<quenta::net::Url>{};
      });
  if (saved) {
    ::setenv("QUENTA_TEST_CA_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("QUENTA_TEST_CA_FILE");
  }
  return client;
}

}  // namespace

// The last argument turns exceptions off, so a plain error text from a failed Send does not throw
// here.
json Reply::Json() const { return json::parse(body, nullptr, false); }

// Failures end up in startError_ instead of an exception. The App is made even without a data
// folder, so service() has an object to refer to, but it is started only when the folder exists.
SimHarness::SimHarness(HarnessOptions options) : dataDir_(makeTempDir()) {
  AppOptions app;
  app.dataDir = dataDir_;
  app.control = options.control;
  app.tokenLifetime = options.tokenLifetime;
  app.urlLifetime = options.urlLifetime;
  app.hashDelayMs = options.hashDelayMs;
  app.rateLimit = options.rateLimit;
  app.rateBurst = options.rateBurst;
  app.uploadPartSize = options.uploadPartSize;
  if (!options.fixture.is_null()) {
    app.fixturePath = (fs::path(dataDir_) / "fixture.json").string();
    // The temporary stream is closed at the end of this statement, so the fixture is complete on
    // disk before Start runs.
    std::ofstream(app.fixturePath) << options.fixture.dump();
  }
  app_ = std::make_unique<App>(std::move(app));
  startError_ = dataDir_.empty() ? "cannot make a data folder" : app_->Start();
  // Without a successful start client_ stays null, which Send checks first.
  if (startError_.empty()) client_ = trustingClient(app_->CaFile());
}

SimHarness::~SimHarness() {
  app_.reset();  // stops the server and joins its threads first
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!dataDir_.empty()) fs::remove_all(dataDir_, ec);
}

std::string SimHarness::BearerFor(const std::string& userId) { return "Bearer " + service().tokens.Issue(userId); }

Reply SimHarness::Send(const std::string& method, const std::string& target, const std::string& body,
                       const Headers& headers) {
  Reply out;
  if (!client_) {
    out.body = "the service did not start: " + startError_;
    return out;
  }
  const std::string address =
      target.starts_with("https://") || target.starts_with("http://") ? target : ApiBase() + target;
  auto [url, parseErr] = quenta::net::ParseURL(address);
  if (parseErr) {
    out.body = quenta::core::ErrText(parseErr);
    return out;
  }
  quenta::net::Request req;
  req.method = method;
  req.url = url;
  req.header.Set("Accept", "application/json");
  // Without a body no Content-Type is sent.
  if (!body.empty()) {
    req.header.Set("Content-Type", "application/json;charset=UTF-8");
    req.SetBody(body);
  }
  // Applied after the defaults, so a test can give its own Accept or Content-Type.
  for (const auto& [name, value] : headers) req.header.Set(name, value);
  auto [resp, err] = client_->Do(req);
  if (err) {
    out.body = quenta::core::ErrText(err);
    return out;
  }
  // Error responses such as 404 come through here as well; status 0 is left for exchanges that got
  // no response.
  out.status = resp.status;
  out.header = std::move(resp.header);
  out.body = std::move(resp.body);
  return out;
}

}  // namespace sim::test
