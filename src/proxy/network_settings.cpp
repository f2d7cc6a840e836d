// scutil's proxy output: running it, parsing it, and the proxy per protocol.
#include "proxy/network_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "core/io.h"

// Declared here for posix_spawnp below, which hands this process's environment to the child.
extern char** environ;

namespace quenta::proxy {
namespace {

// scutil prints a few hundred bytes; more than this is not its output.
constexpr std::size_t kMaxOutput = 4u << 20;

// Runs the tool with only its standard output captured. The output is read to its end before
// waitpid, because a child blocked on a full pipe would never exit.
core::Result<std::string> runScutil() {
  int out[2];
  // Close-on-exec keeps both ends out of children that other threads start meanwhile; the dup2
  // below gives the child a descriptor 1 without that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return core::SysError("scutil --proxy: pipe", "", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The actions run in the order added, so this must follow the dup2: it closes the child's
  // original pipe ends.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // argv takes pointers to mutable chars, which string literals do not provide.
  std::string arg0 = "scutil", arg1 = "--proxy";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "scutil", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent holds a write end, read would never report the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // posix_spawnp returns its error number, so rc is used here rather than errno.
    return core::SysError("scutil --proxy", "", rc);
  }
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Stops a child that keeps printing, so that the waitpid below cannot hang on it; text may
    // pass the limit by less than one buffer.
    if (text.size() >= kMaxOutput) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(out[0]);
  int status = 0;
  // Reaps the child on every path after a successful spawn, so no zombie is left; a signal only
  // restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Must precede the status checks: the SIGKILL sent above would otherwise turn the cut-off output
  // into an error.
  if (text.size() >= kMaxOutput) return text;
  if (WIFSIGNALED(status)) return core::Errorf("scutil --proxy: killed by signal %d", WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Errorf("scutil --proxy: exit status %d", WEXITSTATUS(status));
  }
  return text;
}

// Removes spaces and tabs everywhere, even inside the line, so "  HTTPEnable : 1" becomes
// "HTTPEnable:1", the form the key tables expect.
std::string cleanLine(std::string_view raw) {
  std::string line;
  line.reserve(raw.size());
  for (char c : raw) {
    if (c != ' ' && c != '\t') line.push_back(c);
  }
  constexpr std::string_view kSpace = "\n\v\f\r";
  const auto b = line.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  return line.substr(b, line.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

namespace detail {

// A key with nothing after it gives an empty string, not nullopt, so the caller can tell it from a
// line with another key.
std::optional<std::string> parseLine(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  return std::string(line.substr(key.size()));
}

NetworkSettings parseNetworkSettings(std::string_view output) {
  NetworkSettings s;
  struct Flag {
    std::string_view key;
    bool NetworkSettings::*field;
  };
  // Flags are only ever set: a line such as "HTTPEnable:0" matches no key and changes nothing. The
  // colon in each key keeps HTTP and HTTPS names apart.
  static constexpr Flag kFlags[] = {
      {"HTTPEnable:1", &NetworkSettings::HTTPEnabled},
      {"HTTPSEnable:1", &NetworkSettings::HTTPSEnabled},
      {"ProxyAutoConfigEnable:1", &NetworkSettings::ProxyAutoConfigEnabled},
      {"SOCKSEnable:1", &NetworkSettings::SOCKSEnabled},
  };
  struct Text {
    std::string_view key;
    std::string NetworkSettings::*field;
  };
  static constexpr Text kTexts[] = {
      {"HTTPPort:", &NetworkSettings::HTTPPort},
      {"HTTPProxy:", &NetworkSettings::HTTPProxy},
      {"HTTPUser:", &NetworkSettings::HTTPUser},
      {"HTTPSPort:", &NetworkSettings::HTTPSPort},
      {"HTTPSProxy:", &NetworkSettings::HTTPSProxy},
      {"HTTPSUser:", &NetworkSettings::HTTPSUser},
      {"ProxyAutoConfigURLString:", &NetworkSettings::ProxyAutoConfigURL},
      {"SOCKSPort:", &NetworkSettings::SOCKSPort},
      {"SOCKSProxy:", &NetworkSettings::SOCKSProxy},
      {"SOCKSUser:", &NetworkSettings::SOCKSUser},
  };
  // Marks the texts already read, so the first occurrence wins even when its value is empty.
  bool found[std::size(kTexts)] = {};

  while (!output.empty()) {
    const auto lf = output.find('\n');
    const std::string_view raw = output.substr(0, lf);
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    // An overlong line ends the parsing; what earlier lines set is kept.
    if (raw.size() > kMaxSettingsLine) break;
    const std::string line = cleanLine(raw);
    for (const Flag& f : kFlags) {
      if (line.starts_with(f.key)) s.*f.field = true;
    }
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
      if (found[i]) continue;
      if (auto value = parseLine(line, kTexts[i].key)) {
        s.*kTexts[i].field = std::move(*value);
        found[i] = true;
      }
    }
  }
  return s;
}

}  // namespace detail

core::Result<NetworkSettings> GetMacNetworkSettings() {
  auto [text, err] = runScutil();
  if (err) return err;
  return detail::parseNetworkSettings(text);
}

std::optional<net::Url> SystemProxy(const NetworkSettings& settings, std::string_view protocol) {
  bool enabled = false;
  // Both point into settings, and are dereferenced only after a known protocol has set them.
  const std::string* host = nullptr;
  const std::string* port = nullptr;
  // This is the scheme for talking to the proxy, not the target's, so the proxy for https targets
  // is also reached over http.
  std::string scheme = "http";
  if (protocol == "https") {
    enabled = settings.HTTPSEnabled;
    host = &settings.HTTPSProxy;
    port = &settings.HTTPSPort;
  } else if (protocol == "http") {
    enabled = settings.HTTPEnabled;
    host = &settings.HTTPProxy;
    port = &settings.HTTPPort;
  } else if (protocol == "socks") {
    enabled = settings.SOCKSEnabled;
    host = &settings.SOCKSProxy;
    port = &settings.SOCKSPort;
    scheme = "socks5";
  } else {
    return std::nullopt;
  }
  if (!enabled || host->empty()) return std::nullopt;
  const bool bareIPv6 = host->find(':') != std::string::npos && host->front() != '[';
  std::string text = scheme + "://" + (bareIPv6 ? "[" + *host + "]" : *host);
  if (!port->empty()) text += ":" + *port;
  auto [url, err] = net::ParseURL(text);
  // An address that does not parse counts as no proxy, which lets a caller trying several
  // protocols go on to the next.
  if (err) return std::nullopt;
  return url;
}

}  // namespace quenta::proxy
