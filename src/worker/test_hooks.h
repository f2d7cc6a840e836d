// Hooks that only test builds compile in: they let the tests shrink the
// timing table of a spawned worker and look into what a "wakeup" built. A
// release build reads no environment and registers no test command.
#pragma once

#include <memory>

#include "ipc/bus.h"
#include "worker/services.h"

namespace quenta::worker {

// In test builds: QUENTA_TEST_TIME_DIVISOR=N divides every duration of the
// timing table by N. Does nothing in release builds.
void ApplyTestHooks();

// In test builds, for each set of services:
// - "test-inspect" sends "test-state": {"download": {"rate", "conflict",
//   "order", "breaker"}, "upload": {...}, "proxy", "proxyFor", "clientID",
//   "tasks": {"started", "alive", "idle", "waiting", "startFailures"}}
//   ("rate" 0 when unlimited; "order" the job ids in scheduling order;
//   "breaker" "closed", "open" or "half-open"; "proxy" the proxy setting
//   and "proxyFor" the proxy of the service's address, with any password
//   masked; "tasks" the task pool's core::TaskPoolStats);
// - "test-api-get" {"endpoint"} makes one GET through the API client in
//   its handler and sends "test-api-result" {"status", "error"};
// - "test-add-jobs" {"transferType", "ids"} adds jobs that never end to
//   the manager of that direction, then sends "test-added".
// Does nothing in release builds.
void RegisterTestCommands(const Services& services, const std::shared_ptr<ipc::IPC>& bus);

}  // namespace quenta::worker
