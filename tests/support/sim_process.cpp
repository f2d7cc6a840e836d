// Spawning korvid-sim and talking to its control interface.
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "net/http_client.h"

namespace quenta::test {

namespace fs = std::filesystem;

namespace {

std::string makeDataDir() {
  std::string tmpl = (fs::temp_directory_path() / "korvid-sim-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// Reads one line from fd within the limit; nullopt on end or timeout.
std::optional<std::string> readLine(int fd, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

SimProcess::SimProcess(const SimOptions& options) : dataDir_(makeDataDir()) {
  std::vector<std::string> args = {KORVID_SIM_PATH_FOR_TESTS, "--data-dir", dataDir_, "--exit-with-stdin"};
  if (!options.fixture.is_null()) {
    const std::string path = dataDir_ + "/fixture.json";
    std::ofstream(path) << options.fixture.dump();
    args.insert(args.end(), {"--fixture", path});
  }
  if (options.control) args.emplace_back("--control");
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  // The demo's content is written on the first start; fixtures are small.
  auto line = readLine(out[0], std::chrono::seconds(120));
  ::close(out[0]);
  if (!line) throw std::runtime_error("korvid-sim did not report ready");
  ready_ = nlohmann::json::parse(*line, nullptr, false);
  if (ready_.is_discarded() || ready_.value("event", "") != "ready") {
    throw std::runtime_error("korvid-sim: unexpected first line: " + *line);
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
  std::error_code ec;
  fs::remove_all(dataDir_, ec);
}

nlohmann::json SimProcess::Credentials() const {
  std::ifstream in(ready_.value("credentials_file", ""));
  return nlohmann::json::parse(in, nullptr, false);
}

std::shared_ptr<net::HTTPClient> SimProcess::Client() const {
  ::setenv("QUENTA_TEST_CA_FILE", CaFile().c_str(), 1);
  return net::CreateHTTPClient(nullptr);
}

SimProcess::ControlAnswer SimProcess::Control(const std::string& method, const std::string& path,
                                              const nlohmann::json& body) const {
  net::Request req;
  req.method = method;
  auto [url, err] = net::ParseURL(ApiUrl() + path);
  if (err) throw std::runtime_error("bad control path " + path);
  req.url = url;
  req.header.Set("x-sim-control", ready_.value("control_key", ""));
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
  return routes.contains(name) ? routes[name].get<std::int64_t>() : 0;
}

}  // namespace quenta::test
