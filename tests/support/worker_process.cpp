// Spawning the worker with its descriptors, and bounded reads of its output.
#include "support/worker_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "tools/quenta/worker_launcher.h"

namespace quenta::test {

using Clock = std::chrono::steady_clock;

// The key and environment go to the launcher, and the returned pid and pipe ends become this
// object's to reap and close. A failed launch throws, so a constructed object has a started
// process.
WorkerProcess::WorkerProcess(const WorkerOptions& options) {
  driver::LaunchOptions launch;
  launch.workerPath = options.program.empty() ? QUENTA_WORKER_PATH_FOR_TESTS : options.program;
  launch.key = options.key;
  launch.env = options.env;
  // A caller's own XDG_STATE_HOME wins. Otherwise the folder belongs to state_, which outlives the
  // destructor's body, so the worker is dead before its folder goes.
  if (!launch.env.count("XDG_STATE_HOME")) {
    state_ = std::make_unique<TempDir>();
    launch.env.emplace("XDG_STATE_HOME", state_->path());
  }
  launch.stdoutPipeSize = options.stdoutPipeSize;
  auto [w, err] = driver::LaunchWorker(launch);
  if (err) throw std::runtime_error(core::ErrText(err));
  pid_ = w.pid;
  stdin_ = w.stdinFd;
  stdout_ = w.stdoutFd;
  stderr_ = w.stderrFd;
}

WorkerProcess::~WorkerProcess() {
  // A set status_ means Wait has already reaped the child. Its pid may then belong to another
  // process and must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {stdin_, stdout_, stderr_}) {
    if (fd >= 0) ::close(fd);
  }
}

// A pipe may take only part of the bytes, so the loop drops what was written and goes on with the
// rest.
void WorkerProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to worker failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WorkerProcess::CloseStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // The -1 keeps the destructor from closing the descriptor a second time.
  stdin_ = -1;
}

// One poll and at most one read, appended to into. True means try again: bytes came or a signal
// interrupted the poll. False means time ran out, the poll failed or the stream ended, and only
// the last sets the closed flag.
bool WorkerProcess::readSome(int fd, std::string& into, Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left < 0) left = 0;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left));
  if (r <= 0) return r == 0 ? false : errno == EINTR;
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    (fd == stdout_ ? outClosed_ : errClosed_) = true;
    return false;
  }
  into.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool WorkerProcess::readOutput(Clock::time_point until) {
  for (;;) {
    // A closed pipe makes poll return at once every time, so after the end of standard error only
    // standard output is polled.
    if (errClosed_) return readSome(stdout_, out_, until);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    const int r = ::poll(p, 2, static_cast<int>(left));
    if (r <= 0) return r == 0 ? false : errno == EINTR;
    // Poll has already reported this pipe, so a deadline of now reads without waiting.
    if (p[1].revents != 0) readSome(stderr_, err_, Clock::now());
    if (p[0].revents != 0) return readSome(stdout_, out_, Clock::now());
  }
}

std::optional<std::string> WorkerProcess::ReadLine(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (auto lf = out_.find('\n'); lf != std::string::npos) {
      std::string line = out_.substr(0, lf);
      out_.erase(0, lf + 1);
      return line;
    }
    // Without a line feed, bytes left at the end of output give nullopt but stay in out_, where
    // ReadAllStdout still finds them.
    if (outClosed_ || !readOutput(until)) {
      if (outClosed_ || Clock::now() >= until) return std::nullopt;
    }
  }
}

std::string WorkerProcess::ReadAllStdout(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!outClosed_ && Clock::now() < until) readSome(stdout_, out_, until);
  return std::exchange(out_, std::string());
}

bool WorkerProcess::WaitUntilStdoutHolds(int n, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    int queued = 0;
    // FIONREAD counts only bytes still in the pipe; those already moved to out_ do not count
    // towards n.
    if (::ioctl(stdout_, FIONREAD, &queued) == 0 && queued >= n) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool WorkerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  // The search covers everything gathered so far, so a text split over two reads is found, and one
  // that came earlier matches at once.
  while (err_.find(text) == std::string::npos) {
    if (errClosed_ || Clock::now() >= until) return false;
    readSome(stderr_, err_, until);
  }
  return true;
}

std::string WorkerProcess::Stderr() {
  while (!errClosed_ && readSome(stderr_, err_, Clock::now())) {
  }
  return err_;
}

std::optional<int> WorkerProcess::Wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = Clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, and death by SIGKILL gives -9. The value is kept because a child can
      // be reaped only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace quenta::test
