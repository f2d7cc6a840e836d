// Server programs started for a test (nginx, squid): a port that is free now,
// the spawn with its output in a file, the wait until it listens, and the
// stop.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace quenta::test {

// A loopback port that is free at this moment (for programs that cannot
// report the port they were given for port 0).
int FreePort();
// Something accepts connections on 127.0.0.1:port.
bool Listening(int port);

// Starts args[0] with standard input from /dev/null and standard output and
// error into outFile.
core::Result<pid_t> SpawnDaemon(const std::vector<std::string>& args, const std::string& outFile);

enum class DaemonStart { kListening, kExited, kTimedOut };
// Waits until every port listens, the program exits (then reaped), or the
// safety limit passes.
DaemonStart WaitListening(pid_t pid, const std::vector<int>& ports);

// SIGTERM, then SIGKILL after the safety limit; reaps it and sets pid to -1.
void StopDaemon(pid_t& pid);

}  // namespace quenta::test
