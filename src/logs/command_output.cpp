// posix_spawn with one pipe for both output streams, read to its end before
// the command is waited for.
#include "logs/command_output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/format.h"
#include "core/io.h"

// Finds a report command on PATH, runs it and collects its two output streams as one string.
// combinedOutput resolves the path, builds argv, opens a pipe and spawns with fileActions and
// spawnAttributes, which set up the child's descriptors and signals. It then closes its own write
// end, drains the pipe through readAll and reaps the child. That order matters: the read sees the
// end only once the write ends are closed, and waiting first could hang on a full pipe.
extern char** environ;

namespace quenta::logs::detail {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // One execute bit of the three is enough here; whether this user may run the file shows only at
  // the spawn.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Reads fd to its end; false when the output passed the limit.
bool readAll(int fd, std::string& out) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so out can pass the limit by up to one buffer, 16 KiB, before the
    // loop stops.
    if (out.size() > kMaxCommandOutput) return false;
  }
}

// The spawn settings: the worker ignores SIGPIPE and its threads may block
// signals; the command starts with neither.
class spawnAttributes {
 public:
  spawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be set back to its default
    // explicitly.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors of the file actions pass
#endif
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~spawnAttributes() { posix_spawnattr_destroy(&attr_); }
  spawnAttributes(const spawnAttributes&) = delete;
  spawnAttributes& operator=(const spawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class fileActions {
 public:
  explicit fileActions(int out) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 do not carry close-on-exec, so 1 and 2 stay open in the command
    // although the pipe itself was opened with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions_, out, 1);
    posix_spawn_file_actions_adddup2(&actions_, out, 2);
#ifndef __APPLE__
    // Has to come after the two dup2 actions, because it closes descriptors from 3 up, where the
    // pipe's own end normally lies.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }
  ~fileActions() { posix_spawn_file_actions_destroy(&actions_); }
  fileActions(const fileActions&) = delete;
  fileActions& operator=(const fileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::optional<std::string> lookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a colon, npos makes substr take all of rest, the last entry. In "/usr/bin::bin" the
    // second entry is empty and the third relative, so only the first is tried.
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

core::Result<std::string> combinedOutput(std::string_view name, const std::vector<std::string>& args) {
  const std::string command(name);
  const std::optional<std::string> path = lookPath(name);
  if (!path) return core::Errorf("%s: executable file not found in $PATH", command);

  std::vector<std::string> argStore;
  argStore.reserve(args.size() + 1);
  argStore.push_back(command);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argStore is complete; growing it later could move the strings and
  // leave argv dangling.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return core::Errorf("%s: pipe: %s", command, core::SysText(errno));
  pid_t pid = -1;
  int rc = 0;
  {
    const fileActions actions(pipeFds[1]);
    const spawnAttributes attributes;
    rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  }
  ::close(pipeFds[1]);
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    ::close(pipeFds[0]);
    return core::Errorf("%s: %s", command, core::SysText(rc));
  }
  std::string out;
  const bool complete = readAll(pipeFds[0], out);
  // The command may still be running; without the kill, waitpid below could block for as long as
  // it does. The pid cannot have been reused, as the child is not yet reaped.
  if (!complete) ::kill(pid, SIGKILL);
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::Errorf("%s: wait: %s", command, core::SysText(errno));
  }
  // Comes before the status tests, which would otherwise report the SIGKILL sent above instead of
  // the size limit.
  if (!complete) return core::Errorf("%s: more than %d bytes of output", command, kMaxCommandOutput);
  if (WIFSIGNALED(status)) return core::Errorf("%s: killed by signal %d", command, WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::Errorf("%s: exit status %d", command, WEXITSTATUS(status));
  }
  return out;
}

}  // namespace quenta::logs::detail
