#include "platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ClockTest, FakeClockMovesOnlyWhenToldAndSleepAdvancesIt) {
  FakeClock fake(1'000'000);
  ScopedClock scope(fake);
  const auto t0 = PerfCounter();
  const auto w0 = Clock().Now();
  EXPECT_EQ(PerfCounter(), t0);
  SleepMs(5000);  // returns at once
  EXPECT_EQ(PerfCounter() - t0, 5'000'000'000);
  EXPECT_EQ(Clock().Now().seconds - w0.seconds, 5);
  fake.AdvanceMs(250);
  EXPECT_EQ((Clock().Now().milliseconds - w0.milliseconds + 1000) % 1000, 250);
}

TEST(ClockTest, SystemClockIsMonotonic) {
  const auto a = PerfCounter();
  const auto b = PerfCounter();
  EXPECT_LE(a, b);
  EXPECT_GT(Clock().Now().seconds, 1'600'000'000);
}

}  // namespace
}  // namespace platform
