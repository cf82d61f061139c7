// The older motion unit's carriage ramp ("AccDecRamp") over hand-computed cases: the approach
// steps, the minimum threshold restarting the sum, single precision, steps from 512 on, and
// arguments out of range; the error numbers the unit reports.

#include "machine/units/legacy_motion_unit.h"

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

TEST(LegacyMotionUnitTest, UnitErrorNumbers) {
  constexpr int kUnit = -1;
  const struct {
    int e;
    LegacyUnitErrorRaise want;
  } cases[] = {
      {3, {true, 0, 508, 3, 0}},  // home not executed on X, Y, Z, S
      {4, {true, 1, 508, 4, 0}},
      {22, {true, 2, 508, 22, 0}},
      {59, {true, 3, 508, 59, 0}},
      {201, {true, 1, 512, 1, 201}},
      {302, {true, 2, 512, 2, 302}},
      {107, {true, 0, 514, 0, 0}},
      {308, {true, 2, 514, 1, 0}},
      {215, {true, 1, 511, 215, 0}},
      {30, {}},
      {111, {}},
      {418, {}},
      {501, {true, kUnit, 500, 2, 1}},
      {599, {true, kUnit, 500, 2, 99}},
      {0, {true, kUnit, 500, 0, 0}},
      {45, {true, kUnit, 500, 45, 0}},
      {-99, {true, kUnit, 500, -99, 0}},
      {150, {true, 0, 500, 150, 0}},
      {420, {true, 3, 500, 420, 0}},
      {650, {true, 5, 500, 650, 0}},
      // Hundreds beyond the unit's axis records: the unit's error with the number.
      {700, {true, kUnit, 500, 700, 0}},
      {32767, {true, kUnit, 500, 32767, 0}},
      {-100, {true, kUnit, 500, -100, 0}},
      {-32768, {true, kUnit, 500, -32768, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    const LegacyUnitErrorRaise r = LegacyMotionUnitError(c.e);
    EXPECT_EQ(r.raise, c.want.raise);
    EXPECT_EQ(r.axis, c.want.axis);
    EXPECT_EQ(r.code, c.want.code);
    EXPECT_EQ(r.sub1, c.want.sub1);
    EXPECT_EQ(r.sub2, c.want.sub2);
  }
  for (int e = -32768; e <= 32767; ++e) {
    const LegacyUnitErrorRaise r = LegacyMotionUnitError(e);
    ASSERT_TRUE(r.axis >= -1 && r.axis <= 5) << e;
  }
}

}  // namespace
