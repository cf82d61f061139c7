// The older motion unit's carriage ramp ("AccDecRamp") over hand-computed cases: the approach
// steps, the minimum threshold restarting the sum, single precision, steps from 512 on, and
// arguments out of range.

#include "machine/legacy_motion_unit.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(LegacyMotionUnitTest, AccDecRamp) {
  const struct {
    int n, scale, knee, start, want;
  } cases[] = {
      {10, 512, 5, 0, 5 * 5 + (5 + 6 + 7 + 8 + 9 + 10)},  // five approach steps, then the steps
      {10, 512, 5, 3, 2 * 5 + (5 + 6 + 7 + 8 + 9 + 10)},  // the sum restarts below the threshold
      {10, 512, 0, 0, 55},
      {3, 100, 2, 0, 1},            // 2 x 0.390625 + (2 + 3) x 0.1953125 = 1.757...
      {600, 512, 0, 0, 130816},     // 0 + 1 + ... + 511: nothing from 512 on
      {511, 512, 0, 0, 130816},
      {600, 512, 0, 600, 0},        // a threshold beyond 511 leaves nothing
      {600, 512, 0, 512, 0},
      {600, 512, 0, 511, 511},
      {5, 512, 0, 9, 0},            // the threshold above n
      {-5, 512, 3, 0, 0},
      {0, 512, 3, 0, 3},
      {INT_MAX, 1024, 0, 0, 261632},
      {100, 0, 50, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.scale << " " << c.knee << " " << c.start);
    EXPECT_EQ(LegacyAccDecRamp(c.n, c.scale, c.knee, c.start), c.want);
  }
}

}  // namespace
