// The worker's side of the proxy-script helper: one process per evaluation,
// one socket pair as its standard input and output, a poll loop bounded by
// the deadline, SIGKILL and a reap at the end whatever happened.
#include "proxy/pac_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/chan.h"
#include "core/diag_log.h"
#include "core/format.h"
#include "core/io.h"
#include "core/task.h"
#include "proxy/pac_protocol.h"

namespace quenta::proxy {
namespace {

namespace proto = pac_protocol;
using core::Clock;

// Questions a script may ask per evaluation; further ones are answered
// "no address" at once (the helper has its own, lower, limit).
constexpr int kMaxQuestions = 64;

// Test overrides.
std::mutex hooksMu;
std::string helperPathOverride;  // guarded by hooksMu; empty: beside the executable
ResolveFunc resolverOverride;    // guarded by hooksMu; null: the system's

std::optional<std::string> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  char text[INET_ADDRSTRLEN] = {};
  const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

ResolveFunc currentResolver() {
  std::lock_guard lock(hooksMu);
  return resolverOverride ? resolverOverride : ResolveFunc(systemResolve);
}

// The address of the first interface that is up and not the loopback, else
// the loopback address. Asks no server.
std::string myAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) return text;
  }
  return "127.0.0.1";
}

// Resolves host in a task of its own and waits for it until `until`; an
// answer that comes later is dropped and counts as "no address".
std::string resolveUntil(const std::string& host, Clock::time_point until) {
  if (Clock::now() >= until) return {};
  auto [ctx, cancel] = core::WithDeadline(core::Background(), until);
  auto answer = core::MakeChan<std::string>();
  core::Go([answer, ctx = ctx, host, resolve = currentResolver()] {
    answer->Send(ctx, resolve(host).value_or(""));
  });
  std::optional<std::string> got = answer->Recv(ctx);
  cancel();
  return got.value_or("");
}

struct Helper {
  pid_t pid = -1;
  int fd = -1;  // the worker's end of the socket pair
};

core::Result<Helper> spawnHelper(const std::string& path, std::chrono::milliseconds budget) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return core::SysError("proxy script helper: socketpair", "", errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
  posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of the worker's (its key on descriptor 3, above all).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGXCPU, SIGXFSZ, SIGSYS, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string budgetText = std::to_string(budget.count());
  std::string arg0 = path, arg1 = "--budget-ms";
  char* argv[] = {arg0.data(), arg1.data(), budgetText.data(), nullptr};
  // Only the time zone of the worker's environment.
  std::string tz;
  std::vector<char*> envp;
  if (const char* v = std::getenv("TZ"); v != nullptr) {
    tz = std::string("TZ=") + v;
    envp.push_back(tz.data());
  }
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(sv[1]);
  if (rc != 0) {
    close(sv[0]);
    return core::SysError("starting the proxy script helper", path, rc);
  }
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  return Helper{pid, sv[0]};
}

// How the helper ended, for an error text.
std::string exitText(int status) {
  if (WIFSIGNALED(status)) return core::Sprintf("killed by signal %d", WTERMSIG(status));
  if (WIFEXITED(status)) return core::Sprintf("exit status %d", WEXITSTATUS(status));
  return "ended";
}

enum class Ending { kAnswered, kTimedOut, kHelperGone, kFault };

struct Exchange {
  Ending ending = Ending::kFault;
  core::Result<std::string> result;
};

// Writes the request, answers questions, waits for the result or error
// frame. Never waits beyond deadline.
Exchange converse(int fd, std::string out, Clock::time_point deadline, Clock::time_point budgetEnd) {
  std::size_t written = 0;
  bool writable = true;  // false once the helper stopped reading
  std::string in;
  int questions = 0;
  char buf[16 * 1024];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return {Ending::kTimedOut, core::Result<std::string>()};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    if (writable && written < out.size()) p.events |= POLLOUT;
    const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) {
      return {Ending::kFault, core::SysError("proxy script helper: poll", "", errno)};
    }
    if (ready <= 0) continue;

    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = send(fd, out.data() + written, out.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        writable = false;  // it is gone or going; read what it left
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return {Ending::kHelperGone, core::Result<std::string>()};
    in.append(buf, static_cast<std::size_t>(n));

    while (in.size() >= proto::kHeaderSize) {
      const uint32_t len = proto::PayloadLength(in);
      if (len > proto::kMaxHelperFrame) {
        return {Ending::kFault, core::Errorf("proxy script helper sent a frame of %d bytes", len)};
      }
      if (in.size() < proto::kHeaderSize + len) break;
      const auto kind = static_cast<proto::Kind>(in[0]);
      std::string payload = in.substr(proto::kHeaderSize, len);
      in.erase(0, proto::kHeaderSize + len);
      switch (kind) {
        case proto::Kind::kResult:
          return {Ending::kAnswered, core::Result<std::string>(std::move(payload))};
        case proto::Kind::kError:
          return {Ending::kAnswered, core::Errorf("proxy script failed: %q", payload)};
        case proto::Kind::kAlert:
          core::Logf("[proxy] proxy script alert: %q", payload);
          break;
        case proto::Kind::kResolve:
        case proto::Kind::kMyAddress: {
          std::string answer;
          if (++questions <= kMaxQuestions) {
            answer = kind == proto::Kind::kMyAddress ? myAddress()
                                                     : resolveUntil(payload, std::min(budgetEnd, deadline));
          }
          if (written == out.size()) {
            out.clear();
            written = 0;
          }
          proto::AppendFrame(out, proto::Kind::kAnswer, answer);
          break;
        }
        default:
          return {Ending::kFault, core::Errorf("proxy script helper sent an unknown frame")};
      }
    }
  }
}

}  // namespace

namespace detail {

std::string PACHelperPath() {
  {
    std::lock_guard lock(hooksMu);
    if (!helperPathOverride.empty()) return helperPathOverride;
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "quenta-pac";
  std::string path(self, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "quenta-pac";
}

#ifdef QUENTA_TEST_HOOKS
void SetPACHelperPathForTest(std::string path) {
  std::lock_guard lock(hooksMu);
  helperPathOverride = std::move(path);
}

void SetResolverForTest(ResolveFunc resolve) {
  std::lock_guard lock(hooksMu);
  resolverOverride = std::move(resolve);
}
#endif

}  // namespace detail

core::Result<std::string> RunPACScript(std::string_view script, std::string_view url,
                                       std::string_view host, Clock::time_point deadline) {
  if (script.size() + url.size() + host.size() + 64 > proto::kMaxRequest) {
    return core::Errorf("proxy script too large (%d bytes)", script.size());
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return core::Errorf("proxy script: no time left to evaluate it");
  const auto budget = std::max(std::chrono::milliseconds(1), left * detail::kBudgetPercent / 100);

  auto [helper, err] = spawnHelper(detail::PACHelperPath(), budget);
  if (err) return err;

  std::string fields;
  proto::AppendField(fields, script);
  proto::AppendField(fields, url);
  proto::AppendField(fields, host);
  Exchange ex = converse(helper.fd, proto::Frame(proto::Kind::kRequest, fields), deadline,
                         Clock::now() + budget);

  // Whatever happened, the helper ends here (it may still be running after
  // an answer, or be stuck); the pid stays ours until the reap.
  kill(helper.pid, SIGKILL);
  int status = 0;
  while (waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(helper.fd);

  switch (ex.ending) {
    case Ending::kAnswered:
    case Ending::kFault:
      return std::move(ex.result);
    case Ending::kTimedOut:
      return core::Errorf("proxy script: no answer before the deadline");
    case Ending::kHelperGone:
      break;
  }
  return core::Errorf("proxy script helper ended without an answer (%s)", exitText(status));
}

}  // namespace quenta::proxy
