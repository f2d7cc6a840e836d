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
#include "support/daemon.h"
#include "support/temp_dir.h"

// Builds a private nginx instance in a temporary folder and ties its life to one object. Start
// checks the options, writes a configuration, spawns the daemon and waits on its port, trying
// again with another port when the first was taken. The folder path and process id kept in the
// object drive everything later: the logs are read from the folder, and the destructor ends the
// process before deleting it.
extern char** environ;

namespace quenta::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string config(const std::string& dir, const std::string& root, int port) {
  std::string c;
  // Workers of a master started as root would switch to an unprivileged
  // user that cannot read a private temporary folder.
  if (::geteuid() == 0) c += "user root;\n";
  // The arguments follow the order of the placeholders: eight times dir (pid file, two logs, five
  // temporary paths), then port, then root. With "daemon off" the spawned process stays the
  // master, so its pid is the one to stop.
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
  // The root goes unquoted into the configuration, where these characters would split or end the
  // directive: "/srv/a b" would become two arguments.
  if (options.root.find_first_of(" ;{}'\"\\\n") != std::string::npos) {
    return core::Errorf("nginx fixture: %q cannot be written into a configuration", options.root);
  }

  // Owned from here on, so each early return below runs the destructor, which cleans up whatever
  // exists by then.
  std::unique_ptr<NginxServer> server(new NginxServer());
  std::string templ = (fs::temp_directory_path() / "quenta-nginx-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return core::NewErr("nginx fixture: cannot make a temporary folder");
  server->dir_ = templ;
  const std::string& dir = server->dir_;
  // nginx creates only the last level of its temporary paths, so the parent "tmp" must exist
  // first.
  fs::create_directories(fs::path(dir) / "tmp", ec);
  // nginx would resolve a relative root against the -p prefix, not the test's working directory.
  const std::string root = fs::absolute(options.root, ec).string();

  std::string failure;
  // A port that was free when picked can be taken before nginx binds it, so each attempt picks a
  // new one and rewrites the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = FreePort();
    const std::string conf = dir + "/nginx.conf";
    // The unnamed stream closes at the end of this statement, so the file is complete before nginx
    // reads it.
    std::ofstream(conf) << config(dir, root, server->port_);
    const std::string out = dir + "/nginx.out";
    const std::string errorLog = dir + "/error.log";

    // -e: the error log before the configuration is read (otherwise the
    // compiled-in path, which a test cannot write).
    auto [pid, spawnErr] = SpawnDaemon({kNginx, "-p", dir, "-c", conf, "-e", errorLog}, out);
    if (spawnErr) return core::Errorf("nginx fixture: %v", spawnErr);
    server->pid_ = pid;
    const DaemonStart started = WaitListening(pid, {server->port_});
    if (started == DaemonStart::kListening) return server;
    const bool exited = started == DaemonStart::kExited;
    // A timeout is not retried. The log is read into the error before the server object goes and
    // takes the folder with it.
    if (!exited) {
      server->stop();
      return core::NewErr("nginx did not listen within the time limit:\n" + ReadFile(errorLog));
    }
    // The process has already ended, so the destructor must not be left holding its pid.
    server->pid_ = -1;
    failure = ReadFile(out) + ReadFile(errorLog);
    if (failure.find("Address already in use") == std::string::npos) break;  // not a lost race for a port
  }
  return core::NewErr("nginx failed to start:\n" + failure);
}

NginxServer::~NginxServer() {
  stop();
  std::error_code ec;
  // dir_ is empty when mkdtemp failed, and then there is nothing to remove.
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void NginxServer::stop() { StopDaemon(pid_); }

std::string NginxServer::URL(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::string NginxServer::AccessLog() const { return ReadFile(fs::path(dir_) / "access.log"); }

std::string NginxServer::ErrorLog() const { return ReadFile(fs::path(dir_) / "error.log"); }

}  // namespace quenta::test
