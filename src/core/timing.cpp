// The timing table in force and its scaled test form.
#include "core/timing.h"

#include <algorithm>

namespace quenta::core {

namespace {
Timing& table() {
  static Timing t;
  return t;
}

milliseconds shrink(milliseconds d, int divisor) {
  return std::max(milliseconds(1), d / std::max(divisor, 1));
}
}  // namespace

static_assert(sizeof(Timing) == 26 * sizeof(milliseconds),
              "a new field of Timing must be added to ScaledTiming too");

const Timing& timing() { return table(); }

Timing ScaledTiming(int divisor) {
  Timing t;
  for (milliseconds* d : {&t.taskIdleExit, &t.managerTick, &t.partIdleTimeout, &t.progressInterval,
                          &t.rateMinInterval, &t.jobReportDebounce, &t.retryBackoffUnit,
                          &t.retryBackoffCap, &t.jobCancelWait, &t.breakerWindow, &t.breakerBackoff,
                          &t.apiRetryUnit, &t.apiRetryCap, &t.tokenRenewPause, &t.tokenRenewPoll,
                          &t.tokenRefreshAhead, &t.rateMonitor, &t.rateLimitPoll, &t.uploadCheck,
                          &t.uploadRetry, &t.uploadDeadline, &t.listingJitterMax, &t.heartbeat,
                          &t.socketCloseGrace, &t.socketReconnect, &t.socketRetryMax}) {
    *d = shrink(*d, divisor);
  }
  return t;
}

void SetTimingForTest(const Timing& t) { table() = t; }

}  // namespace quenta::core
