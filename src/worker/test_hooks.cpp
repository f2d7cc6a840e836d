// The test-only hooks of the worker.
#include "worker/test_hooks.h"

#ifdef QUENTA_TEST_HOOKS
#include <cstdlib>
#include <string>

#include "core/timing.h"
#endif

namespace quenta::worker {

void ApplyTestHooks() {
#ifdef QUENTA_TEST_HOOKS
  if (const char* d = std::getenv("QUENTA_TEST_TIME_DIVISOR"); d != nullptr) {
    int divisor = std::atoi(d);
    if (divisor > 1) core::SetTimingForTest(core::ScaledTiming(divisor));
  }
#endif
}

}  // namespace quenta::worker
