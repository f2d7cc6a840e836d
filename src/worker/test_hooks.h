// Hooks that only test builds compile in: they let the tests shrink the
// timing table of a spawned worker. A release build reads no environment.
#pragma once

namespace quenta::worker {

// In test builds: QUENTA_TEST_TIME_DIVISOR=N divides every duration of the
// timing table by N. Does nothing in release builds.
void ApplyTestHooks();

}  // namespace quenta::worker
