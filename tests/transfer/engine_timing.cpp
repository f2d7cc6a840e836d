// The timing table of the engine tests: durations shrunk so that ticks,
// retries, cancel waits, debounces and socket reconnections pass in
// milliseconds. Set once, before any test starts a task that reads it.
#include <gtest/gtest.h>

#include "core/timing.h"

namespace {

class EngineTiming : public testing::Environment {
 public:
  void SetUp() override {
    quenta::core::Timing t = quenta::core::timing();
    t.managerTick = std::chrono::milliseconds(100);
    t.partIdleTimeout = std::chrono::milliseconds(500);
    t.progressInterval = std::chrono::milliseconds(20);
    t.rateMinInterval = std::chrono::milliseconds(50);
    t.jobReportDebounce = std::chrono::milliseconds(300);
    t.retryBackoffUnit = std::chrono::milliseconds(20);
    t.retryBackoffCap = std::chrono::milliseconds(200);
    t.cancelSettle = std::chrono::milliseconds(300);
    t.cancelPoll = std::chrono::milliseconds(10);
    t.cancelLinger = std::chrono::milliseconds(50);
    t.socketReconnect = std::chrono::milliseconds(10);
    t.socketRetryUnit = std::chrono::milliseconds(1);
    t.socketRetryMax = std::chrono::milliseconds(30);
    t.socketCloseGrace = std::chrono::milliseconds(20);
    quenta::core::SetTimingForTest(t);
  }
};

const testing::Environment* const kEngineTiming = testing::AddGlobalTestEnvironment(new EngineTiming);

}  // namespace
