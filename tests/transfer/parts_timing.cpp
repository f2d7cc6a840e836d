// The timing table of the part transfer tests: a stalled part fails after a
// second instead of two minutes, and progress is reported often enough that
// a flowing transfer re-arms its idle timer many times within that second.
// Set once, before any test starts a transfer.
#include <gtest/gtest.h>

#include "core/timing.h"

namespace {

class PartsTiming : public testing::Environment {
 public:
  void SetUp() override {
    quenta::core::Timing t = quenta::core::timing();
    t.partIdleTimeout = std::chrono::milliseconds(1000);
    t.progressInterval = std::chrono::milliseconds(20);
    quenta::core::SetTimingForTest(t);
  }
};

const testing::Environment* const kPartsTiming = testing::AddGlobalTestEnvironment(new PartsTiming);

}  // namespace
