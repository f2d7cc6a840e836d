// The timing table: production values and the scaled test form.
#include "core/timing.h"

#include <gtest/gtest.h>

namespace quenta::core {
namespace {

TEST(TimingTest, ScalingShrinksEveryDurationButNeverToZero) {
  Timing prod;
  Timing scaled = ScaledTiming(1000);
  EXPECT_EQ(scaled.managerTick, milliseconds(4));
  EXPECT_EQ(scaled.uploadDeadline, milliseconds(14'400));
  EXPECT_EQ(scaled.rateLimitPoll, milliseconds(1));  // 20 ms / 1000, floored at 1 ms
  EXPECT_EQ(prod.partIdleTimeout, seconds(120));
  for (std::size_t i = 0; i < kTimingFields.size(); ++i) {
    auto field = kTimingFields[i];
    EXPECT_GE(scaled.*field, milliseconds(1)) << "field " << i;
    EXPECT_LE(scaled.*field, std::max(milliseconds(1), prod.*field / 1000)) << "field " << i;
  }
}

}  // namespace
}  // namespace quenta::core
