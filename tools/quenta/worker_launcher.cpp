// Spawning the worker with its four descriptors.
#include "tools/quenta/worker_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/format.h"
#include "core/io.h"

// Starts the worker with posix_spawn, its standard input and output connected to pipes.
// LaunchWorker creates the pipes, records the descriptor moves for the child, merges the
// environment and spawns. It then drops the child's ends, writes the key if there is one, and
// returns the remaining ends to the caller.
extern char** environ;

namespace quenta::driver {

namespace {

// A pipe whose ends sit at descriptors 10 and above with close-on-exec set,
// so that dup2 onto 0..3 in the child never meets them.
core::Err makePipe(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return core::SysError("pipe", "", errno);
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  return nullptr;
}

// Skips -1, the value left in the error and key pairs when those pipes were not requested.
void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

core::Result<LaunchedWorker> LaunchWorker(const LaunchOptions& options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, key[2] = {-1, -1};
  for (int* p : {in, out}) {
    if (core::Err e = makePipe(p)) return e;
  }
  if (options.pipeStderr) {
    if (core::Err e = makePipe(err)) return e;
  }
  if (options.key) {
    if (core::Err e = makePipe(key)) return e;
  }
  if (options.stdoutPipeSize > 0) ::fcntl(out[1], F_SETPIPE_SZ, options.stdoutPipeSize);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copies dup2 makes on 0 to 3 do not inherit close-on-exec, so they survive into the worker
  // while the original pipe descriptors close at exec.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (options.pipeStderr) {
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  } else if (!options.stderrFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  if (options.key) {
    posix_spawn_file_actions_adddup2(&fa, key[0], 3);
  } else {
    posix_spawn_file_actions_addclose(&fa, 3);  // harmless when 3 is not open
  }

  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // An inherited variable is dropped when options.env has the same name, so the worker never
    // sees both values. "PATH=/bin" is looked up as "PATH".
    if (!options.env.contains(std::string(kv.substr(0, kv.find('='))))) envStrings.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into envStrings, so it must be complete by now: a later push_back could
  // reallocate it and leave them dangling.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string path = options.workerPath;
  char* argv[] = {path.data(), nullptr};
  LaunchedWorker w;
  // posix_spawn returns the error number instead of setting errno, which is why rc is what gets
  // reported below.
  int rc = ::posix_spawn(&w.pid, path.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Were the parent to keep the child's end of the output pipe, its reader would never see end of
  // file after the worker exits.
  closeAll({in[0], out[1], err[1], key[0]});
  if (options.key) {
    std::string_view k = *options.key;
    // A write may take only part of the key: if 20 of 32 bytes go through, the next pass sends the
    // other 12. Nothing is written when the spawn failed.
    while (rc == 0 && !k.empty()) {
      ssize_t n = ::write(key[1], k.data(), k.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the worker closed it early; it reports that itself
      k.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(key[1]);
  }
  if (rc != 0) {
    closeAll({in[1], out[0], err[0]});
    return core::SysError("start", path, rc);
  }
  w.stdinFd = in[1];
  w.stdoutFd = out[0];
  w.stderrFd = err[0];
  return w;
}

}  // namespace quenta::driver
