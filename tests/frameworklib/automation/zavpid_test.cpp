#include "frameworklib/automation/zavpid.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "test_support.h"

namespace {

// A controller in percent with unit scalings, P and I only unless a case sets more.
class ZavPIDTest : public ::testing::Test {
 protected:
  ZavPIDTest() : scoped_(clock_) { pid_.Enable(true); }
  platform::FakeClock& clock_ = automation_test::TestClock();
  platform::ScopedClock scoped_;
  ZavPID pid_;
};

TEST_F(ZavPIDTest, DeadBandZeroesSmallErrors) {
  pid_.kp = 2.0;
  pid_.ki = 1.0;
  pid_.dead_band = 0.5;
  pid_.set_point_percent = 10.4;
  pid_.UpdateInput(10.0);
  EXPECT_EQ(pid_.error, 0.0);
  EXPECT_EQ(pid_.p_term, 0.0);
  EXPECT_EQ(pid_.i_term, 0.0);
}

TEST_F(ZavPIDTest, IntegralClampsAtItsLimits) {
  pid_.ki = 3.0;
  pid_.set_point_percent = 10.0;
  for (double want : {30.0, 60.0, 90.0, 100.0, 100.0}) {
    pid_.UpdateInput(0.0);
    EXPECT_DOUBLE_EQ(pid_.i_term, want);
  }
  EXPECT_DOUBLE_EQ(pid_.output_percent, 100.0);
}

TEST_F(ZavPIDTest, SignChangeResetsTheIntegral) {
  pid_.ki = 1.0;
  pid_.reset_integral_on_sign_change = true;
  pid_.set_point_percent = 2.0;
  pid_.previous_error = 1.0;
  pid_.UpdateInput(0.0);  // +2
  EXPECT_DOUBLE_EQ(pid_.i_term, 2.0);
  pid_.set_point_percent = -1.0;
  pid_.UpdateInput(0.0);  // -1 after +2
  EXPECT_DOUBLE_EQ(pid_.i_term, 0.0);
}

TEST_F(ZavPIDTest, DerivativeAndFeedForwardAndClamp) {
  pid_.kp = 1.0;
  pid_.kd = 2.0;
  pid_.kff = 0.5;
  pid_.derivative_factor = 1.0;
  pid_.SetOutputLimits(-20.0, 20.0);
  pid_.set_point_percent = 5.0;
  pid_.Update(0.0, 10.0);
  EXPECT_DOUBLE_EQ(pid_.d_term, 10.0);
  EXPECT_DOUBLE_EQ(pid_.ff_term, 5.0);
  EXPECT_DOUBLE_EQ(pid_.output_percent, 20.0);  // 5 + 5 + 10 clamped
}

TEST_F(ZavPIDTest, Scalings) {
  pid_.SetInputScaling(0, 0, 10, 100);
  pid_.SetOutputScaling(0, 0, 4000, 100);  // 100 % gives 4000 units
  pid_.kp = 1.0;
  pid_.set_point_percent = 75.0;
  EXPECT_DOUBLE_EQ(pid_.UpdateInput(5.0), 1000.0);
  EXPECT_DOUBLE_EQ(pid_.input_percent, 50.0);

  // Equal points would divide by zero: the scaling stays as it was.
  pid_.SetInputScaling(3, 0, 3, 100);
  pid_.SetOutputScaling(0, 50, 10, 50);
  pid_.SetFeedForwardScaling(1, 1, 1, 2);
  EXPECT_DOUBLE_EQ(pid_.input_gain, 10.0);
  EXPECT_DOUBLE_EQ(pid_.output_gain, 40.0);
  EXPECT_DOUBLE_EQ(pid_.ff_gain, 1.0);
}

TEST_F(ZavPIDTest, DisabledKeepsItsOutputAndStillSamples) {
  pid_.kp = 1.0;
  pid_.set_point_percent = 30.0;
  const double first = pid_.UpdateInput(0.0);
  pid_.Enable(false);
  pid_.monitor_period_ms = 10;
  pid_.UpdateInput(0.0);  // first sampling call: only the time
  clock_.AdvanceMs(35);
  pid_.set_point_percent = 90.0;
  EXPECT_DOUBLE_EQ(pid_.UpdateInput(1.0), first);
  EXPECT_EQ(pid_.sample_counter, 3);
  EXPECT_DOUBLE_EQ(pid_.RingValue(2, ZavPID::kOutputPct), 30.0);
}

TEST_F(ZavPIDTest, MonitorRingMarksSecondsAndSurvivesLongGaps) {
  pid_.monitor_period_ms = 250;
  pid_.UpdateInput(0.0);
  for (int i = 0; i < 8; ++i) {
    clock_.AdvanceMs(250);
    pid_.UpdateInput(0.0);
  }
  EXPECT_EQ(pid_.sample_counter, 8);
  EXPECT_TRUE(pid_.SecondMark(0));
  EXPECT_FALSE(pid_.SecondMark(1));
  EXPECT_TRUE(pid_.SecondMark(4));

  pid_.monitor_paused = true;
  clock_.AdvanceMs(1000);
  pid_.UpdateInput(0.0);
  EXPECT_EQ(pid_.sample_counter, 8);

  // An hour without calls counts its 1,800 samples but writes only the ring's 350.
  pid_.monitor_paused = false;
  pid_.monitor_period_ms = 2000;  // longer than a second: every sample marks one
  clock_.AdvanceMs(3'600'000);
  pid_.UpdateInput(0.0);
  EXPECT_EQ(pid_.sample_counter, 8 + 3'601'000 / 2000);
  EXPECT_TRUE(pid_.SecondMark(100));
}

TEST(ZavPIDList, NamedControllersAreListedOnce) {
  const int before = PidCount();
  {
    ZavPID a("Tension");
    ZavPID b;
    EXPECT_EQ(PidCount(), before + 1);
    b.SetName("Pressure");
    b.SetName("Renamed");
    EXPECT_STREQ(b.Name(), "Pressure");
    EXPECT_EQ(PidCount(), before + 2);
    int seen = 0;
    ForEachPid([&](ZavPID& p) { seen += (&p == &a || &p == &b) ? 1 : 0; });
    EXPECT_EQ(seen, 2);
  }
  EXPECT_EQ(PidCount(), before);
}

}  // namespace
