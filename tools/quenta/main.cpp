// quenta: drives quenta-worker as the desktop app does. It starts the worker
// with a fresh key on descriptor 3, sends signed commands and prints what the
// worker answers.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/io.h"
#include "ipc/line_signer.h"
#include "tools/quenta/worker_launcher.h"

namespace {

int usage() {
  std::fputs(
      "usage: quenta --worker PATH wakeup [VERSION]\n"
      "  Starts the worker, sends a signed \"wakeup\" and prints its answer.\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quenta;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string workerPath;
  if (args.size() >= 2 && args[0] == "--worker") {
    workerPath = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (workerPath.empty() || args.empty() || args[0] != "wakeup" || args.size() > 2) return usage();
  std::string version = args.size() == 2 ? args[1] : "1.0.0";

  ipc::AuthKey key = ipc::GenerateAuthKey();
  driver::LaunchOptions opts;
  opts.workerPath = workerPath;
  opts.key = std::string(key.begin(), key.end());
  opts.pipeStderr = false;
  auto [worker, err] = driver::LaunchWorker(opts);
  if (err) {
    std::fprintf(stderr, "quenta: %s\n", core::ErrText(err).c_str());
    return 1;
  }

  ipc::LineSigner signer(key);
  std::string payload = R"({"preferences":{"proxy-setting":"none"},"version":")" + version + "\"}";
  std::string line = signer.Sign("wakeup", payload).value;
  std::printf("-> %s", line.c_str());
  std::fflush(stdout);
  core::FdWriter toWorker(worker.stdinFd, "worker stdin");
  if (core::Err werr = toWorker.Write(line)) {
    std::fprintf(stderr, "quenta: %s\n", core::ErrText(werr).c_str());
    return 1;
  }

  core::FdReader fromWorker(worker.stdoutFd, "worker stdout");
  core::LineReader answers(fromWorker);
  auto [answer, rerr] = answers.Next();
  int rc = 0;
  if (rerr) {
    std::fprintf(stderr, "quenta: the worker did not answer: %s\n", core::ErrText(rerr).c_str());
    rc = 1;
  } else {
    std::printf("<- %s", answer.c_str());
  }
  // Closing standard input is how the app ends the worker.
  ::close(worker.stdinFd);
  int status = 0;
  ::waitpid(worker.pid, &status, 0);
  std::printf("worker ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return rc;
}
