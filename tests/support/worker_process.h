// Runs the real quenta-worker as the desktop app does: pipes on standard
// input, output and error, and the key on descriptor 3. Reads are bounded by
// generous time limits so that a hung worker fails a test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenta::test {

class TempDir;

struct WorkerOptions {
  // Bytes written to descriptor 3 before it is closed; nullopt: no
  // descriptor 3 at all.
  std::optional<std::string> key;
  // Added to the environment. Without XDG_STATE_HOME the worker keeps its
  // state in a folder of its own, removed with the process object.
  std::map<std::string, std::string> env;
  int stdoutPipeSize = 0;                  // when > 0, the stdout pipe's capacity
  // Started in the worker's place when set: a wrapper that prepares the
  // process (a thread limit, say) and then executes the worker.
  std::string program;
};

class WorkerProcess {
 public:
  explicit WorkerProcess(const WorkerOptions& options);
  ~WorkerProcess();  // kills the worker if it still runs
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  pid_t Pid() const { return pid_; }

  void Write(std::string_view bytes);
  void CloseStdin();

  // The next line of standard output (without LF), or nullopt when the
  // output ended or nothing came within the limit.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Everything the worker writes to standard output until it closes it.
  std::string ReadAllStdout(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until at least n bytes of standard output wait unread in the pipe
  // (true) or the limit passed. Reads nothing.
  bool WaitUntilStdoutHolds(int n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Waits until standard error holds text (true) or the limit passed.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Stderr();  // what arrived so far

  // The exit status, or nullopt when the worker did not end within the
  // limit (or ended by a signal: then -signal).
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool readSome(int fd, std::string& into, std::chrono::steady_clock::time_point until);
  // readSome of standard output, keeping what standard error brings while
  // it waits: a worker never blocks on a full diagnostic pipe while a test
  // reads its output.
  bool readOutput(std::chrono::steady_clock::time_point until);

  std::unique_ptr<TempDir> state_;
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  std::optional<int> status_;
};

}  // namespace quenta::test
