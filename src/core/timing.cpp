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

const Timing& timing() { return table(); }

Timing ScaledTiming(int divisor) {
  Timing t;
  for (auto field : kTimingFields) t.*field = shrink(t.*field, divisor);
  return t;
}

void SetTimingForTest(const Timing& t) { table() = t; }

}  // namespace quenta::core
