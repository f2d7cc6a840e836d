// Starting and stopping nginx for tests: the generated configuration (a
// self-contained http block, every path inside the temporary folder), a free
// port with a retry when it was taken meanwhile, and the wait until it
// listens.
#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/format.h"
#include "support/sync.h"

extern char** environ;

namespace quenta::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";

// A port free at this moment (nginx cannot report the port it was given
// for port 0).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string config(const std::string& dir, const std::string& root, int port) {
  std::string c;
  // Workers of a master started as root would switch to an unprivileged
  // user that cannot read a private temporary folder.
  if (::geteuid() == 0) c += "user root;\n";
  c += core::Sprintf(
      "daemon off;\n"
      "worker_processes 1;\n"
      "pid %s/nginx.pid;\n"
      "error_log %s/error.log warn;\n"
      "events { worker_connections 1024; }\n"
      "http {\n"
      "  default_type application/octet-stream;\n"
      "  log_format quenta '$request_method $uri range=\"$http_range\" status=$status bytes=$body_bytes_sent';\n"
      "  access_log %s/access.log quenta;\n"
      "  client_body_temp_path %s/tmp/body;\n"
      "  proxy_temp_path %s/tmp/proxy;\n"
      "  fastcgi_temp_path %s/tmp/fastcgi;\n"
      "  uwsgi_temp_path %s/tmp/uwsgi;\n"
      "  scgi_temp_path %s/tmp/scgi;\n"
      "  sendfile on;\n"
      "  tcp_nopush on;\n"
      "  keepalive_requests 100000;\n"
      "  server {\n"
      "    listen 127.0.0.1:%d;\n"
      "    root %s;\n"
      "    location / { }\n"
      "  }\n"
      "}\n",
      dir, dir, dir, dir, dir, dir, dir, dir, port, root);
  return c;
}

}  // namespace

core::Result<std::unique_ptr<NginxServer>> NginxServer::Start(const NginxOptions& options) {
  if (::access(kNginx, X_OK) != 0) {
    return core::NewErr("nginx is not installed (no /usr/sbin/nginx); run scripts/install-deps.sh");
  }
  std::error_code ec;
  if (options.root.empty() || !fs::is_directory(options.root, ec)) {
    return core::Errorf("nginx fixture: %q is not a folder", options.root);
  }
  if (options.root.find_first_of(" ;{}'\"\\\n") != std::string::npos) {
    return core::Errorf("nginx fixture: %q cannot be written into a configuration", options.root);
  }

  std::unique_ptr<NginxServer> server(new NginxServer());
  std::string templ = (fs::temp_directory_path() / "quenta-nginx-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return core::NewErr("nginx fixture: cannot make a temporary folder");
  server->dir_ = templ;
  const std::string& dir = server->dir_;
  fs::create_directories(fs::path(dir) / "tmp", ec);
  const std::string root = fs::absolute(options.root, ec).string();

  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = freePort();
    const std::string conf = dir + "/nginx.conf";
    std::ofstream(conf) << config(dir, root, server->port_);
    const std::string out = dir + "/nginx.out";
    const std::string errorLog = dir + "/error.log";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // -e: the error log before the configuration is read (otherwise the
    // compiled-in path, which a test cannot write).
    std::vector<std::string> args = {kNginx, "-p", dir, "-c", conf, "-e", errorLog};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kNginx, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return core::Errorf("nginx fixture: cannot start nginx: %s", std::strerror(rc));
    server->pid_ = pid;

    const auto giveUp = Clock::now() + kSafety;
    bool exited = false;
    while (Clock::now() < giveUp) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (listening(server->port_)) return server;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      server->stop();
      return core::NewErr("nginx did not listen within the time limit:\n" + readFile(errorLog));
    }
    server->pid_ = -1;
    failure = readFile(out) + readFile(errorLog);
    if (failure.find("Address already in use") == std::string::npos) break;  // not a lost race for a port
  }
  return core::NewErr("nginx failed to start:\n" + failure);
}

NginxServer::~NginxServer() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void NginxServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown: open connections are closed
  const auto giveUp = Clock::now() + kSafety;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    if (Clock::now() > giveUp) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::string NginxServer::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::string NginxServer::AccessLog() const { return readFile(fs::path(dir_) / "access.log"); }

std::string NginxServer::ErrorLog() const { return readFile(fs::path(dir_) / "error.log"); }

}  // namespace quenta::test
