// korvid-sim: runs the simulated Korvid service until SIGINT or SIGTERM (or,
// with --exit-with-stdin, until its standard input closes, so a test that
// dies takes its server with it). Prints one JSON line when it is ready.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "app/app.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread so that only sigwait sees them.
sigset_t blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  sim::AppOptions options;
  bool exitWithStdin = false;
  // The command line is parsed into plain integers that begin with the AppOptions defaults, so an
  // option left out keeps its default when the values are converted back below.
  std::int64_t tokenLifetime = options.tokenLifetime.count();
  std::int64_t urlLifetime = options.urlLifetime.count();
  std::uint64_t partSizeMiB = options.uploadPartSize >> 20;

  CLI::App cli{"korvid-sim: a simulated Korvid service on 127.0.0.1"};
  cli.add_option("--data-dir", options.dataDir, "Folder for content, uploads, the CA and credentials")->required();
  cli.add_option("--fixture", options.fixturePath, "JSON fixture to load (default: the built-in demo)")
      ->check(CLI::ExistingFile);
  cli.add_flag("--control", options.control, "Serve the control interface under /_sim/");
  cli.add_option("--http-port", options.httpPort, "Plain HTTP port (0: any free port)");
  cli.add_option("--https-port", options.httpsPort, "TLS port (0: any free port)");
  cli.add_option("--token-lifetime", tokenLifetime, "Access token lifetime in seconds")->check(CLI::Range(1, 86400 * 30));
  cli.add_option("--url-lifetime", urlLifetime, "Presigned address lifetime in seconds")->check(CLI::Range(1, 86400 * 7));
  cli.add_option("--hash-delay-ms", options.hashDelayMs, "Delay before an upload's checksum is known")
      ->check(CLI::Range(0, 3600000));
  cli.add_flag("--plain-storage", options.plainStorage, "Presigned addresses use the plain HTTP port");
  cli.add_option("--rate-limit", options.rateLimit, "API requests per second per token before 429 (0: unpaced)")
      ->check(CLI::Range(0.0, 100000.0));
  cli.add_option("--rate-burst", options.rateBurst, "Burst of the API pacing")->check(CLI::Range(0, 100000));
  cli.add_option("--part-size-mib", partSizeMiB, "Preferred upload part size in MiB (at least 5)")
      ->check(CLI::Range(5, 5120));
  cli.add_flag("--exit-with-stdin", exitWithStdin, "Stop when standard input closes");
  // This macro returns from main on a bad argument and also after --help, so nothing below runs in
  // those cases.
  CLI11_PARSE(cli, argc, argv);

  options.tokenLifetime = std::chrono::seconds(tokenLifetime);
  options.urlLifetime = std::chrono::seconds(urlLifetime);
  // Back from MiB to bytes: 5 becomes 5,242,880.
  options.uploadPartSize = partSizeMiB << 20;

  // Must come before the App starts any thread, because new threads inherit the signal mask. A
  // thread with the signals unblocked could receive SIGTERM and end the process by default action,
  // skipping Stop.
  const sigset_t stopSignals = blockStopSignals();
  sim::App app(options);
  if (std::string err = app.Start(); !err.empty()) {
    std::cerr << "korvid-sim: " << err << "\n";
    return 1;
  }
  // endl flushes, so a parent process reading through a pipe gets the line at once.
  std::cout << app.ReadyLine() << std::endl;

  // The thread discards input until read reports the end or an error, then sends the process
  // SIGTERM. That wakes the sigwait below, so both ways of stopping share one path. It is detached
  // because a read still waiting for input would hold up a join after an ordinary signal.
  if (exitWithStdin) {
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  // The main thread sleeps here while the server works; either stop signal ends the wait and leads
  // to exit code 0.
  sigwait(&stopSignals, &sig);
  app.Stop();
  return 0;
}
