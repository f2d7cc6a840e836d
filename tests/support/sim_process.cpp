// Spawning korvid-sim and talking to its control interface.
#include "support/sim_process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "net/http_client.h"

namespace quenta::test {

namespace fs = std::filesystem;

namespace {

// Runs a simulator process in a data folder of its own and speaks to it over HTTP. The constructor
// makes the folder, writes the fixture there and starts the service, whose ready data then
// supplies the addresses, key and file paths the other methods use. Counting goes through the
// control call, which builds a new client each time.
std::string makeDataDir() {
  std::string tmpl = (fs::temp_directory_path() / "korvid-sim-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

}  // namespace

SimProcess::SimProcess(const SimOptions& options) : dataDir_(makeDataDir()) {
  std::string fixturePath;
  if (!options.fixture.is_null()) {
    fixturePath = dataDir_ + "/fixture.json";
    std::ofstream(fixturePath) << options.fixture.dump();
  }
  std::vector<std::string> args;
  if (options.control) args.emplace_back("--control");
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  auto [sim, err] = driver::SimService::Start(KORVID_SIM_PATH_FOR_TESTS, fixturePath, dataDir_, args);
  if (err) {
    // A throwing constructor never reaches the destructor, so the folder is removed here.
    std::error_code ec;
    fs::remove_all(dataDir_, ec);
    throw std::runtime_error(core::ErrText(err));
  }
  sim_ = std::move(sim);
}

SimProcess::~SimProcess() {
  sim_.reset();  // the simulator has ended before its folder goes
  std::error_code ec;
  fs::remove_all(dataDir_, ec);
}

nlohmann::json SimProcess::Credentials() const {
  std::ifstream in(Ready().value("credentials_file", ""));
  // Parsing with exceptions off gives a discarded value, not a throw, when the file is missing or
  // malformed.
  return nlohmann::json::parse(in, nullptr, false);
}

// The variable is set before the client is created and stays set for the whole process afterwards.
std::shared_ptr<net::HTTPClient> SimProcess::Client() const {
  ::setenv("QUENTA_TEST_CA_FILE", CaFile().c_str(), 1);
  return net::CreateHTTPClient(nullptr);
}

// Throws when the URL is bad or the request itself fails; an HTTP error status is returned for the
// caller to check.
SimProcess::ControlAnswer SimProcess::Control(const std::string& method, const std::string& path,
                                              const nlohmann::json& body) const {
  net::Request req;
  req.method = method;
  auto [url, err] = net::ParseURL(ApiUrl() + path);
  if (err) throw std::runtime_error("bad control path " + path);
  req.url = url;
  req.header.Set("x-sim-control", Ready().value("control_key", ""));
  if (!body.is_null()) {
    req.header.Set("Content-Type", "application/json");
    req.SetBody(body.dump());
  }
  auto [resp, doErr] = Client()->Do(req);
  if (doErr) throw std::runtime_error("control call failed: " + core::ErrText(doErr));
  return {resp.status, nlohmann::json::parse(resp.body, nullptr, false)};
}

std::int64_t SimProcess::Count(const std::string& name) const {
  auto answer = Control("GET", "/_sim/counters");
  const auto& routes = answer.body["routes"];
  // A name without a counter gives 0, and so does an answer object without "routes", since [] then
  // adds a null that contains nothing.
  return routes.contains(name) ? routes[name].get<std::int64_t>() : 0;
}

}  // namespace quenta::test
