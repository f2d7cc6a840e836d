// Runs a program to its end and collects its status and output (fork and
// execve; everything the child needs is prepared before the fork).
#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quenta::test {
namespace {

// Sends the child's two output streams into one pipe, reads it until the last write end is closed,
// and only then collects the exit status. The pointer arrays end in a null as execve requires, and
// they point into the callers' strings, which must therefore outlive them.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const std::string& cwd) {
  ProgramRun run;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  int out[2];
  // Close-on-exec drops the pipe's own descriptors at execve, while the copies dup2 makes on 1 and
  // 2 stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // process.
    if (::chdir(cwd.c_str()) != 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return run;
  }
  char buf[4096];
  for (;;) {
    // Reading before waiting matters: a child that fills the pipe would block, and a parent
    // already in waitpid would never empty it.
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace quenta::test
