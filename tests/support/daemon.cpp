// Spawning, waiting for and stopping the server programs of tests.
#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "support/sync.h"

// POSIX leaves this declaration to the program. SpawnDaemon passes it on when no environment is
// given.
extern char** environ;

namespace quenta::test {

namespace {

using Clock = std::chrono::steady_clock;

// Address and port are stored in network byte order. Port 0 asks the system to choose one when
// binding.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

}  // namespace

// Binds to port 0 and reads back the system's choice; 0 is returned on failure. Closing the socket
// gives the port up, so another program may take it before the daemon binds, and callers should be
// ready to retry.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  // The probe is a real connection, closed without sending anything, so the daemon may see it.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

core::Result<pid_t> SpawnDaemon(const std::vector<std::string>& args, const std::string& outFile,
                                const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.stdinFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after output is opened: both descriptors share one file position, so errors and output do
  // not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv needs writable, null-terminated strings, and the copies must live until the spawn
  // returns.
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  // An empty list given by the caller means an empty environment, unlike no list at all.
  std::vector<std::string> environment = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not search PATH.
  const int rc =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::Errorf("cannot start %s: %s", args[0], std::strerror(rc));
  return pid;
}

std::optional<int> WaitForExit(pid_t pid, Clock::time_point giveUp) {
  int status = 0;
  // The exit is tested before the clock, so a deadline already past still allows one check. The
  // pid must be an unreaped child.
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() > giveUp) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

DaemonStart WaitListening(pid_t pid, const std::vector<int>& ports) {
  const auto giveUp = Clock::now() + kSafety;
  while (Clock::now() < giveUp) {
    int status = 0;
    // Tested before the ports, since another program may hold them after the daemon lost the race
    // and quit.
    if (::waitpid(pid, &status, WNOHANG) == pid) return DaemonStart::kExited;
    if (std::all_of(ports.begin(), ports.end(), Listening)) return DaemonStart::kListening;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return DaemonStart::kTimedOut;
}

void StopDaemon(pid_t& pid) {
  // kill treats 0 and -1 as groups of processes. The check also makes a second stop do nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!WaitForExit(pid, Clock::now() + kSafety)) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

}  // namespace quenta::test
