// Server programs started for a test (nginx, squid): a port that is free now,
// the spawn with its output in a file, the wait until it listens, and the
// stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quenta::test {

// A loopback port that is free at this moment (for programs that cannot
// report the port they were given for port 0).
int FreePort();
// Something accepts connections on 127.0.0.1:port.
bool Listening(int port);

struct SpawnOptions {
  std::string stdinFile = "/dev/null";
  // "NAME=VALUE" entries; nothing: the test's own environment.
  std::optional<std::vector<std::string>> environment;
};

// Starts args[0] with standard input from options.stdinFile and standard
// output and error into outFile.
core::Result<pid_t> SpawnDaemon(const std::vector<std::string>& args, const std::string& outFile,
                                const SpawnOptions& options = {});

// Waits until the program ends (then reaped): its wait status; nothing when
// it still runs at giveUp.
std::optional<int> WaitForExit(pid_t pid, std::chrono::steady_clock::time_point giveUp);

enum class DaemonStart { kListening, kExited, kTimedOut };
// Waits until every port listens, the program exits (then reaped), or the
// safety limit passes.
DaemonStart WaitListening(pid_t pid, const std::vector<int>& ports);

// SIGTERM, then SIGKILL after the safety limit; reaps it and sets pid to -1.
void StopDaemon(pid_t& pid);

}  // namespace quenta::test
