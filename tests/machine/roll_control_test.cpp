// The roll control of the models with built-in servo rolls and its three managers, stepped one
// cycle at a time on the test's clock over machines built by their own builder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "model10_machine.h"

namespace {

using model10_testing::DrainPanel;
using model10_testing::Model10Machine;
using Codes = std::vector<std::vector<int>>;
using Panel = std::vector<std::pair<int, int>>;

// Goes through the dancer's own scale, so the dancer must be scaled first. A value lands only to
// within a raw step, which is why the tests stay clear of exact limits, such as 201 and 199 around
// a limit of 200.
void SetDancer(DancerInput& d, double value) { d.SetRaw(d.RawOf(value)); }

// Dereferences the axis without a check, so the drive must exist. The reference is to the live
// axis, so a test can read what the controller commanded and also write what the axis reports.
QELaxis& Axis0(QELdrv* d) { return *d->Axis(0); }

// The limits are kept as raw words, cut down to whole steps: 103 / (500 / 65535) = 13500.2 gives
// 13500, and 223 gives 29228 from 29228.6. A limit past the sensor stops at 65535, as 900 would
// need 117963. With a falling scale the percentage runs backwards, so raw 2500 of 0..10000 is 75
// %. A span of 0 has nothing to divide by and reads 50 %.
TEST(DancerInputTest, PercentAndRangeAtTheEdges) {
  const struct {
    const char* what;
    double factor, offset, min, max;  // units; NaN: a raw range of 0..10000
    std::uint16_t raw;
    std::uint16_t want_min, want_max;
    double want_percent;
  } cases[] = {
      {"standard dancer at its minimum", 500.0 / 65535, 0, 103, 223, 13500, 13500, 29228, 0.0},
      {"standard dancer at its maximum", 500.0 / 65535, 0, 103, 223, 29228, 13500, 29228, 100.0},
      {"standard dancer halfway", 500.0 / 65535, 0, 100, 300, 26214, 13107, 39321, 50.0},
      {"big-roll dancer, falling scale", -1.0 / 95, 100, NAN, NAN, 2500, 0, 10000, 75.0},
      {"a range beyond the sensor ends at its top", 500.0 / 65535, 0, 0, 900, 65535, 0, 65535,
       100.0},
      {"equal minimum and maximum: the middle", 500.0 / 65535, 0, 200, 200, 1000, 26214, 26214,
       50.0},
      {"never scaled: no range, the middle", 0, 0, 100, 300, 5000, 0, 0, 50.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DancerInput d;
    d.factor = c.factor;
    d.offset = c.offset;
    // NaN compares unequal even to itself, so only isnan can pick out the rows that give their
    // range in raw words.
    if (std::isnan(c.min))
      d.SetRawRange(0, 10000);
    else
      d.SetRange(c.min, c.max);
    d.SetRaw(c.raw);
    EXPECT_EQ(d.raw_min, c.want_min);
    EXPECT_EQ(d.raw_max, c.want_max);
    // The subtraction of two 16-bit words is done in int; the cast brings it back to the type of
    // the stored span.
    EXPECT_EQ(d.raw_span, static_cast<std::uint16_t>(c.want_max - c.want_min));
    EXPECT_NEAR(d.Percent(), c.want_percent, 1e-3);
  }
  // The raw value of a value, as the media end resets a diameter: 0 for a record never scaled.
  DancerInput never;
  EXPECT_EQ(never.RawOf(0.0), 0);
  DancerInput scaled;
  scaled.factor = -1.0 / 95;
  scaled.offset = 100;
  // (0 - 100) / (-1 / 95) = 9500. The next value works out at about 9.5e10 and must stop at the
  // top of the word instead of wrapping.
  EXPECT_EQ(scaled.RawOf(0.0), 9500);
  EXPECT_EQ(scaled.RawOf(-1e9), 65535);
}

// From 50 up the expected speeds fit 6000 x 40 / (3.14 x d), cut to an integer: 240000 / 157 =
// 1528.7 gives 1528, and 240000 / 942 = 254.8 gives 254. Below 50, and for NaN or a negative
// diameter, a slow fixed jog of 300 replaces the division. The deceleration shrinks as the roll
// grows and is 200 at both 1000 and 1100.
TEST(RollFormulaTest, UnwinderKeyJogBySpeedAndDeceleration) {
  // The formulas take the gear ratio from the shared units record, not as an argument, so it has
  // to be set before they are called.
  Units().UnwinderGearRatio = 40;
  const struct {
    double d;
    int speed, dec;
  } cases[] = {
      {0, 300, 3000},   {49.9, 300, 3000}, {NAN, 300, 3000}, {-400, 300, 3000},
      {50, 1528, 2733}, {300, 254, 1586},  {1000, 76, 200},  {1100, 69, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(CTRL_UnwinderJogSpeed(c.d), c.speed);
    EXPECT_EQ(CTRL_UnwinderJogDeceleration(c.d), c.dec);
  }
}

// The feed-forward fits kff x belt speed x belt roll diameter x roll gear / (belt gear x roll
// motor speed x d): 0.5 x 3000 x 215 x 45 / (115 x 2000) = 63.098, and 63.098 / 74 = 0.85267. The
// winder has the same size with the opposite sign. A diameter or a motor speed of 0 would divide
// by zero, so both give 0.
TEST(RollFormulaTest, BigRollGainsStayFinite) {
  UnitsRecord& u = Units();
  RollSettings& s = RollControl().settings;
  u.BeltMotorMaxSpeed = 3000;
  u.BeltGearRatio = 115.0;
  u.BeltRollDiameter = 215.0;
  u.UnwinderGearRatio = 45;
  u.WinderGearRatio = 45;
  s.unwinder_big_kff = 0.5;
  s.winder_big_kff = 0.5;
  // The winder Kp values fit a straight line from winder_kp at 74 to unwinder_kp at 1000: at 300
  // it is 0.05 + 0.05 x 226 / 926 = 0.0622. The unwinder's are that value to the power 1.5, so
  // 0.05 gives 0.01118. With unwinder_kp 0 the line is at -0.0054 by 1100; a fractional power of
  // that would be NaN, so the unwinder expects 0 while the winder keeps the negative number.
  const struct {
    const char* what;
    double d, unwinder_kp, winder_kp, unwinder_max, winder_max;
    double u_kff, u_kp, w_kff, w_kp;
  } cases[] = {
      {"core", 74, 0.1, 0.05, 2000, 2000, 0.852673, 0.0111803, -0.852673, 0.05},
      {"full roll", 1000, 0.1, 0.05, 2000, 2000, 0.0630966, 0.0316228, -0.0630966, 0.1},
      {"negative base: no power, no gain", 1100, 0.0, 0.05, 2000, 2000, 0.0573605, 0.0, -0.0573605,
       -0.00540},
      {"diameter 0: no feed-forward", 0, 0.1, 0.05, 2000, 2000, 0.0, 0.0098673, 0.0, 0.046004},
      {"roll drive without a speed", 300, 0.1, 0.05, 0, 0, 0.0, 0.0155138, 0.0, 0.062203},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s.unwinder_big_kp = c.unwinder_kp;
    s.winder_big_kp = c.winder_kp;
    u.UnwinderMotorMaxSpeed = static_cast<int>(c.unwinder_max);
    u.WinderMotorMaxSpeed = static_cast<int>(c.winder_max);
    EXPECT_NEAR(CTRL_UnwinderBigRollKff(c.d), c.u_kff, 1e-5);
    EXPECT_NEAR(CTRL_UnwinderBigRollKp(c.d), c.u_kp, 1e-5);
    EXPECT_NEAR(CTRL_WinderBigRollKff(c.d), c.w_kff, 1e-5);
    EXPECT_NEAR(CTRL_WinderBigRollKp(c.d), c.w_kp, 1e-5);
  }
  // Converting NaN or infinity to an integer is undefined in C++, so both must be caught first and
  // give standstill. Finite speeds are cut toward zero.
  EXPECT_EQ(CTRL_RollSpeed(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(CTRL_RollSpeed(std::numeric_limits<double>::infinity()), 0);
  EXPECT_EQ(CTRL_RollSpeed(-12.9), -12);
}

// The usable diameter is held between the core, 74, and what the sensor reads at raw 0, here 2 x
// 660 + 74 = 1394. NaN fails ordinary comparisons, so it has a row of its own and must end at the
// core.
TEST(RollFormulaTest, UsableDiameterBetweenCoreAndSensorTop) {
  ScaledPoint sensor;  // D = 660: 2D + 74 at raw 0
  sensor.gain = -1320.0 / 10153;
  sensor.offset = 1394;
  const struct {
    double d, want;
  } cases[] = {{500, 500}, {74, 74}, {73.9, 74}, {-3000, 74}, {NAN, 74}, {1500, 1394}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    EXPECT_EQ(CTRL_UsableDiameter(c.d, sensor), c.want);
  }
  // The sensor at 65535 reads below 0 (the word is unsigned).
  sensor.SetRaw(-1);
  // Raw -1 counts as 65535, so the reading is 1394 - 65535 x 1320 / 10153, about -7126. Taken as a
  // signed word it would be just above 1394 and look like a full roll.
  EXPECT_LT(CTRL_SensorDiameter(sensor), 0.0);
}

// The accessors return the units inside the shared roll control record, so a test sees the same
// objects that the cycle steps.
class RollControlTest : public Model10Machine {
 protected:
  RollUnit& Unwinder() { return RollControl().unwinder; }
  RollUnit& Winder() { return RollControl().winder; }
  RollUnit& Feeder() { return RollControl().feeder; }
  // Cycles with a longer step of the clock.
  void Run(int cycles, int step_ms) {
    for (int i = 0; i < cycles; ++i) {
      Cycle();
      // Cycle has already used one millisecond of the step, so only the rest is added; a step of 1
      // adds nothing.
      clock().AdvanceMs(step_ms - 1);
    }
  }
};

// With no direction known, a forward jog shows which way the roll is wound: the dancer must move
// far enough from where it stood when the jog began. From 200, a move of 9 teaches nothing and 15
// teaches direction 1.
TEST_F(RollControlTest, KeyJogLearnsTheDirectionAndStopsAtTheStopLimit) {
  Build(0, 2300);
  RollControlRecord& r = RollControl();
  QELdrv* drive = Plotter().UnwinderDevice;
  ASSERT_NE(drive, nullptr);
  // This is the position the later movement is measured from, so it is set before the key is
  // pressed.
  SetDancer(r.unwinder_dancer, 200);
  Cycle();
  EXPECT_TRUE(CTRL_StatusFlag(kStatusUnwinderNotReady));

  r.touch[RollControlRecord::kTouchUnwinderFwd] = 1;
  Cycle(2);
  EXPECT_EQ(Unwinder().State(), RollUnit::kWaitRelease);
  EXPECT_TRUE(drive->IsJogging(0));
  EXPECT_EQ(Axis0(drive).jog_speed, 300);  // no diameter yet
  EXPECT_EQ(Axis0(drive).jog_acc, 500);
  EXPECT_EQ(Axis0(drive).jog_dec, 3000);
  EXPECT_EQ(Axis0(drive).jog_direction, 1);

  SetDancer(r.unwinder_dancer, 209);  // 9 units: not yet
  Cycle();
  EXPECT_EQ(static_cast<int>(r.unwinder_direction.Get()), 0);
  SetDancer(r.unwinder_dancer, 215);
  Cycle();
  EXPECT_EQ(static_cast<int>(r.unwinder_direction.Get()), 1);
  // The learned direction lives in the mirror first; the refresh has to run before the stored
  // parameter shows it.
  CTRL_RefreshRollSettings();
  EXPECT_EQ(Value("NVram.UnwinderRollDirection"), 1);

  r.touch[RollControlRecord::kTouchUnwinderFwd] = 0;
  Cycle(2);
  EXPECT_FALSE(drive->IsJogging(0));
  EXPECT_EQ(Unwinder().State(), RollUnit::kIdle);
  EXPECT_FALSE(CTRL_StatusFlag(kStatusUnwinderNotReady));

  // Reverse with a known direction: the jog stops where the dancer falls below the stop limit
  // (100 + 50 % of 100..300), key still held, and does not start again below it.
  SetDancer(r.unwinder_dancer, 250);
  r.touch[RollControlRecord::kTouchUnwinderRev] = 1;
  Cycle(2);
  EXPECT_TRUE(drive->IsJogging(0));
  EXPECT_EQ(Unwinder().stop_limit, 200);
  SetDancer(r.unwinder_dancer, 201);
  Cycle();
  EXPECT_TRUE(drive->IsJogging(0));
  SetDancer(r.unwinder_dancer, 199);
  Cycle();
  EXPECT_FALSE(drive->IsJogging(0));
  Cycle(5);
  EXPECT_EQ(Unwinder().State(), RollUnit::kIdle);
  EXPECT_FALSE(drive->IsJogging(0));
}

// The unwinder learns between 9 and 11 units of movement, the winder between 2.5 and 4. The sign
// is the dancer's movement times the jog's direction: +11 in reverse gives -1, and -4 in reverse
// gives 1.
TEST_F(RollControlTest, DirectionLearnedPastEachRollsThreshold) {
  const struct {
    bool winder, forward;
    double change;
    int want;
  } cases[] = {
      {false, true, 11, 1}, {false, true, 9, 0},  {false, true, -11, -1}, {false, false, 11, -1},
      {true, true, 4, 1},   {true, true, 2.5, 0}, {true, false, -4, 1},
  };
  Build(0, 2300);
  RollControlRecord& r = RollControl();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.winder ? "winder " : "unwinder ")
                                    << (c.forward ? "forward " : "reverse ") << c.change);
    DancerInput& dancer = c.winder ? r.winder_dancer : r.unwinder_dancer;
    ParmMirror& direction = c.winder ? r.winder_direction : r.unwinder_direction;
    RollUnit& unit = c.winder ? Winder() : Unwinder();
    // Forgets what the previous row learned; with a known direction this row would have nothing to
    // learn.
    direction.Set(0);
    SetDancer(dancer, 200);
    const int key = c.winder ? (c.forward ? RollControlRecord::kTouchWinderFwd
                                          : RollControlRecord::kTouchWinderRev)
                             : (c.forward ? RollControlRecord::kTouchUnwinderFwd
                                          : RollControlRecord::kTouchUnwinderRev);
    r.touch[key] = 1;
    Cycle(2);
    ASSERT_EQ(unit.State(), RollUnit::kWaitRelease);
    SetDancer(dancer, 200 + c.change);
    Cycle();
    EXPECT_EQ(static_cast<int>(direction.Get()), c.want);
    r.touch[key] = 0;
    // The unit needs a few cycles after the key is released to get back to idle, and the next row
    // must start from there.
    Cycle(4);
    EXPECT_EQ(unit.State(), RollUnit::kIdle);
  }
}

// Touches become requests within one cycle, and contradictory ones cancel each other instead of
// one winning. A key for the winder that is not active is dropped once a direction is known; while
// it is unknown, a front key makes the front winder the active one.
TEST_F(RollControlTest, ConflictingKeysDropTheirRequests) {
  Build(0, 2300, {{"Devices.Enable.FrontWinder", 1}});
  RollControlRecord& r = RollControl();
  using K = RollControlRecord;
  const struct {
    const char* what;
    std::vector<int> touches;
    int winder_direction;
    int active;  // 1 rear, 2 front
    bool u_fwd, u_rev, w_fwd, w_rev;
  } cases[] = {
      {"both unwinder keys",
       {K::kTouchUnwinderFwd, K::kTouchUnwinderRev},
       0,
       1,
       false,
       false,
       false,
       false},
      {"a rear and a front winder key",
       {K::kTouchWinderFwd, K::kTouchFrontWinderRev},
       0,
       1,
       false,
       false,
       false,
       false},
      {"rear key, rear winder active", {K::kTouchWinderRev}, 1, 1, false, false, false, true},
      {"rear key while the front winder is active",
       {K::kTouchWinderFwd},
       1,
       2,
       false,
       false,
       false,
       false},
      {"front key picks the front winder while unlearned",
       {K::kTouchFrontWinderFwd},
       0,
       1,
       false,
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    r.winder_direction.Set(c.winder_direction);
    Plotter().ActiveWinderDevice =
        c.active == 2 ? Plotter().FrontWinderDevice : Plotter().WinderDevice;
    for (int t : c.touches) r.touch[t] = 1;
    Cycle();
    EXPECT_EQ(r.unwinder_fwd != 0, c.u_fwd);
    EXPECT_EQ(r.unwinder_rev != 0, c.u_rev);
    EXPECT_EQ(r.winder_fwd != 0, c.w_fwd);
    EXPECT_EQ(r.winder_rev != 0, c.w_rev);
    for (int t : c.touches) r.touch[t] = 0;
    // Lets the unit stop and return to idle, so that a jog from this row does not run into the
    // next.
    Cycle(6);
  }
  // Left by the last row, which started with the rear winder active: the front key changed both
  // the active drive and the stored motor number.
  EXPECT_EQ(Plotter().ActiveWinderDevice, Plotter().FrontWinderDevice);
  EXPECT_EQ(static_cast<int>(r.winder_active_motor.Get()), 2);
}

// Follows one automatic run from the search for the dancer window, through closed-loop holding and
// a repeated search, to the stop when the requests are withdrawn.
TEST_F(RollControlTest, AutomaticModeSearchesHoldsAndLeaves) {
  Build(0, 2300, {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", -1}});
  RollControlRecord& r = RollControl();
  QELdrv* unwinder = Plotter().UnwinderDevice;
  QELdrv* winder = Plotter().WinderDevice;
  SetDancer(r.unwinder_dancer, 200);  // 50 %, the unwinder's setpoint
  SetDancer(r.winder_dancer, 101);    // 0.5 %, within 2 % of the winder's 0
  UnitCommandState& cmd = UnitCommands();
  for (auto roll :
       {UnitCommandState::kWinder, UnitCommandState::kUnwinder, UnitCommandState::kFeeder})
    cmd.EnableAutoMode[roll] = 1;
  Cycle(3);
  // The winder is in AUTO the first cycle inside its window; the unwinder waits 1 ms more.
  EXPECT_EQ(Winder().State(), RollUnit::kAuto);
  EXPECT_EQ(Unwinder().State(), RollUnit::kWaitAuto);
  // The flag stays up until the other rolls have finished too, and is then cleared for all of them
  // together, as the checks after the next cycle show.
  EXPECT_EQ(Winder().done, 1);
  Cycle();
  EXPECT_EQ(Unwinder().State(), RollUnit::kAuto);
  // Both done (the feeder counts as done without a big roll): collected.
  EXPECT_EQ(Unwinder().done, 0);
  EXPECT_EQ(Winder().done, 0);
  EXPECT_TRUE(unwinder->IsJogging(0));
  EXPECT_EQ(Axis0(unwinder).jog_acc, 65000);
  EXPECT_EQ(Axis0(winder).jog_acc, 40000);

  // The controller holds the dancer against the belt speed: 50 % feed-forward x Kff3 0.15 plus
  // Kp3 0.3 x the dancer's deviation, 0..100 % to 0..2000.
  QELdrv* y = Plotter().YAxisDevice;
  y->Jog(0, 1, 1, 1500, 100, 100);
  // The belt speed is written into the axis by hand, since the feed-forward follows the measured
  // velocity. 1500 makes the 50 % used in the sums below.
  Axis0(y).actual_velocity = 1500;
  SetDancer(r.unwinder_dancer, 220);  // 60 %
  Run(2, 5);
  // 50 % x 0.15 = 7.5 %, less 0.3 x 10 % = 3 % for a dancer 10 points too high, leaves 4.5 % of
  // 2000 = 90. At 40 % the correction is added instead: 10.5 % of 2000 = 210.
  EXPECT_NEAR(Axis0(unwinder).jog_speed, 90, 1);
  SetDancer(r.unwinder_dancer, 180);  // 40 %
  Run(2, 5);
  EXPECT_NEAR(Axis0(unwinder).jog_speed, 210, 1);
  y->Jog(0, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);

  // Request 2 runs the search again and leaves the request at 1.
  SetDancer(r.unwinder_dancer, 200);
  cmd.EnableAutoMode[UnitCommandState::kUnwinder] = 2;
  Cycle();
  EXPECT_EQ(cmd.EnableAutoMode[UnitCommandState::kUnwinder], 1);
  EXPECT_EQ(Unwinder().State(), RollUnit::kEnterAuto);
  Cycle(4);
  EXPECT_EQ(Unwinder().State(), RollUnit::kAuto);

  // Leaving: every manager stops its roll.
  for (auto roll :
       {UnitCommandState::kWinder, UnitCommandState::kUnwinder, UnitCommandState::kFeeder})
    cmd.EnableAutoMode[roll] = 0;
  Cycle(2);
  EXPECT_EQ(Unwinder().State(), RollUnit::kIdle);
  EXPECT_EQ(Winder().State(), RollUnit::kIdle);
  EXPECT_FALSE(unwinder->IsJogging(0));
  EXPECT_FALSE(winder->IsJogging(0));
  EXPECT_TRUE(errors().Take().empty());
}

// Without a direction the controller cannot tell which way to turn the roll to bring the dancer
// back. It therefore skips the search and commands speed 0, even with the dancer at 95 % of its
// range. With a direction known, the same position makes the search run and time out in the next
// test.
TEST_F(RollControlTest, UnlearnedDirectionGoesToAutoAndHoldsStill) {
  Build(0, 2300);
  RollControlRecord& r = RollControl();
  SetDancer(r.unwinder_dancer, 290);  // far outside the window
  UnitCommands().EnableAutoMode[UnitCommandState::kUnwinder] = 1;
  Cycle(4);
  EXPECT_EQ(Unwinder().State(), RollUnit::kAuto);
  Run(3, 5);
  EXPECT_EQ(Axis0(Plotter().UnwinderDevice).jog_speed, 0);
}

TEST_F(RollControlTest, SearchTimeOutsLeaveAutomaticModeForThatRoll) {
  const struct {
    const char* what;
    int variant;
    UnitCommandState::Roll roll;
    std::vector<int> error;
    bool clear_request_early;
  } cases[] = {
      {"unwinder", 0, UnitCommandState::kUnwinder, {66, 2, 0}, false},
      {"unwinder, request cleared outside the window",
       0,
       UnitCommandState::kUnwinder,
       {66, 2, 0},
       true},
      {"winder", 0, UnitCommandState::kWinder, {67, 2, 0}, false},
      {"feeder", 1, UnitCommandState::kFeeder, {69, 2, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Build(c.variant, 2300, {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", 1}});
    RollControlRecord& r = RollControl();
    // Outside the window, inside the limits.
    SetDancer(r.unwinder_dancer, c.variant == 1 ? 20 : 290);
    SetDancer(r.winder_dancer, c.variant == 1 ? 50 : 290);
    SetDancer(r.feeder_dancer, 30);
    // A reference to the live request, so the check further down sees the control itself clear it.
    Relaxed<std::uint8_t>& request = UnitCommands().EnableAutoMode[c.roll];
    request = 1;
    Run(3, 1);
    if (c.clear_request_early) {
      request = 0;
      Run(2, 1);
    } else {
      // Stays just under the ten-second limit to show that nothing is raised early; the three
      // further steps of 100 ms then pass it.
      Run(99, 100);  // 9.9 s
      EXPECT_TRUE(errors().Take().empty());
      Run(3, 100);
    }
    EXPECT_EQ(errors().Take(), Codes{c.error});
    EXPECT_EQ(DrainPanel(), (Panel{{105, 0}}));
    EXPECT_EQ(request, 0);
    RollUnit& unit = c.roll == UnitCommandState::kUnwinder ? Unwinder()
                     : c.roll == UnitCommandState::kWinder ? Winder()
                                                           : Feeder();
    EXPECT_EQ(unit.State(), RollUnit::kIdle);
    if (c.roll == UnitCommandState::kWinder) {
      // A winder that gives up its search also leaves the feeder vacuum off.
      EXPECT_EQ(static_cast<int>(r.feeder_vacuum.Get()), 0);
    }
  }
}

// Which limit counts depends on how the media moves: a forward belt jog watches the unwinder, a
// backward one the winder, and printing both. A jog is stopped at once, while printing only raises
// the errors. With no direction known the jog still stops, but no error is raised. In these rows
// the second number of an error is 1 for a dancer too low and 3 for one too high.
TEST_F(RollControlTest, DancerLimitsStopTheMediaAndRaise) {
  const struct {
    const char* what;
    int variant;
    int y_direction;  // -1: no jog, printing
    double unwinder, winder, feeder;
    Codes errors;
    bool stopped;
    int direction = 1;  // of both rolls
  } cases[] = {
      {"jog forward, unwinder low", 0, 1, 100, 200, 50, {{66, 1, 0}}, true},
      {"jog forward, unwinder low, direction unknown: stop only", 0, 1, 100, 200, 50, {}, true, 0},
      {"jog backward, winder low", 0, 0, 200, 99, 50, {{67, 1, 0}}, true},
      {"jog forward, winder low: no limit", 0, 1, 200, 99, 50, {}, false},
      {"big roll, feeder low", 1, 0, 50, 50, 10, {{69, 1, 0}}, true},
      {"big roll, jog forward, unwinder and feeder low",
       1,
       1,
       9,
       50,
       9,
       {{66, 1, 0}, {69, 1, 0}},
       true},
      {"printing, both low", 0, -1, 100, 100, 50, {{66, 1, 0}, {67, 1, 0}}, false},
      {"printing, big roll feeder high", 1, -1, 50, 50, 90, {{69, 3, 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Build(
        c.variant, 2300,
        {{"NVram.UnwinderRollDirection", c.direction}, {"NVram.WinderRollDirection", c.direction}});
    RollControlRecord& r = RollControl();
    SetDancer(r.unwinder_dancer, c.variant == 1 ? 50 : 250);
    SetDancer(r.winder_dancer, c.variant == 1 ? 50 : 250);
    SetDancer(r.feeder_dancer, 50);
    // One cycle with the dancers well inside their limits, so that the errors checked below can
    // come only from the positions set next.
    Cycle();
    SetDancer(r.unwinder_dancer, c.unwinder);
    SetDancer(r.winder_dancer, c.winder);
    SetDancer(r.feeder_dancer, c.feeder);
    QELdrv* y = Plotter().YAxisDevice;
    if (c.y_direction >= 0)
      y->Jog(0, 1, c.y_direction, 500, 100, 100);
    else
      Plotter().PrintingON.value.store(true);
    Cycle();
    EXPECT_EQ(errors().Take(), c.errors);
    // One panel message is expected for each error, and one even where the jog stops without an
    // error. Two errors, as with unwinder and feeder both low, therefore send two.
    const std::size_t stops = c.stopped ? std::max<std::size_t>(1, c.errors.size()) : 0;
    EXPECT_EQ(DrainPanel(), Panel(stops, {105, 0}));
    if (c.y_direction >= 0) {
      EXPECT_EQ(y->IsJogging(0), !c.stopped);
    }
  }
}

// The low limit of 1000 needs both conditions: variant 0 with the module gets 3700, and so does
// variant 1 without it.
TEST_F(RollControlTest, StandardRollsWithoutTheIoModuleRunOnALowCurrent) {
  const struct {
    int variant, io_module, winder_current;
  } cases[] = {{0, 0, 1000}, {0, 1, 3700}, {1, 0, 3700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant << " I/O module " << c.io_module);
    Fresh();
    Build(c.variant, 2300, {{"Devices.Enable.IOmodule", c.io_module}});
    Cycle();
    EXPECT_EQ(Axis0(Plotter().WinderDevice).settings[QELaxis::kCurrentLimit], c.winder_current);
  }
}

// The limit itself counts as near the end: 88 sets the flag and 89 clears it. The panel message
// goes out on the crossing and not on each cycle, so three cycles at 88 leave one. Outside
// printing the flag still follows the diameter, but no message is sent. A diameter of 0 means
// unknown and must not look like an empty roll.
TEST_F(RollControlTest, NearEndPausesOncePerCrossingWhilePrinting) {
  Build(0, 2300, {{"Settings.Unwinder.NearEndDiameter", 88}});
  ScaledPoint& d = Units().UnwinderDiameter;
  JobState = kJobPrinting;
  d.SetRaw(120);
  Cycle();
  d.SetRaw(88);
  Cycle(3);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusMediaNearEnd));
  EXPECT_EQ(DrainPanel(), (Panel{{32, 0}}));
  d.SetRaw(89);
  Cycle();
  EXPECT_FALSE(CTRL_StatusFlag(kStatusMediaNearEnd));
  JobState = kJobReceiving;
  d.SetRaw(80);
  Cycle(2);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusMediaNearEnd));
  EXPECT_TRUE(DrainPanel().empty());
  d.SetRaw(0);  // no diameter known
  Cycle();
  EXPECT_FALSE(CTRL_StatusFlag(kStatusMediaNearEnd));
}

// The end of the media shows as the unwinder dancer passing its upper limit during a job. What was
// known about the roll, its direction and diameter, no longer holds for the next one and is
// dropped.
TEST_F(RollControlTest, MediaEndAbortsTheJobAndForgetsTheRoll) {
  Build(1, 2300, {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", 1}});
  RollControlRecord& r = RollControl();
  UnitsRecord& u = Units();
  SetDancer(r.unwinder_dancer, 50);
  SetDancer(r.winder_dancer, 50);
  SetDancer(r.feeder_dancer, 50);
  u.UnwinderDiameter.SetRaw(3000);
  // Switched on so that the abort can be seen to switch it off.
  Ctrl().RemoteMode = 1;
  JobState = kJobPrinting;
  for (auto& a : UnitCommands().EnableAutoMode) a = 1;
  Cycle();
  SetDancer(r.unwinder_dancer, 95);  // above 90
  Cycle();
  EXPECT_EQ(JobState.load(), kJobAborting);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusEndOfMedia));
  EXPECT_EQ(static_cast<int>(r.unwinder_direction.Get()), 0);
  EXPECT_EQ(UnitCommands().EnableAutoMode[UnitCommandState::kUnwinder], 0);
  // The diameter reads 0 (to within a raw step of D = 660's scale).
  EXPECT_NEAR(CTRL_SensorDiameter(u.UnwinderDiameter), 0.0, 0.2);
  CTRL_RefreshRollSettings();
  EXPECT_EQ(Value("NVram.UnwinderRollDirection"), 0);
  // A moving roll clears the media end again.
  r.touch[RollControlRecord::kTouchUnwinderFwd] = 1;
  Cycle();
  EXPECT_FALSE(CTRL_StatusFlag(kStatusEndOfMedia));
}

// The bit has two limits, so it does not flicker around one: it is set somewhere between 300 and
// 306 and cleared between 256 and 254. In between it keeps its last state, which is why 280 reads
// true on the way down and 300 reads false at the end. The order of the steps matters, since the
// machine is not rebuilt between them.
TEST_F(RollControlTest, WinderMaximumDiameterKeepsItsBitBetweenLimits) {
  Build(0, 2300);
  ScaledPoint& d = Units().WinderDiameter;
  const struct {
    int diameter;
    bool want;
  } steps[] = {{300, false}, {306, true}, {280, true}, {256, true}, {254, false}, {300, false}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.diameter);
    d.SetRaw(static_cast<std::int16_t>(s.diameter));
    Cycle();
    EXPECT_EQ(CTRL_StatusFlag(kStatusWinderMaxDiameter), s.want);
  }
}

// The selector chooses which of two drives is the unwinder and which sensor supplies its diameter.
// A change takes the machine out of remote mode and forgets the direction right away, but the
// drive itself is exchanged only once the old one has stopped.
TEST_F(RollControlTest, DualUnwinderSwitchesAtStandstill) {
  Build(2, 2300, {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", 1}});
  RollControlRecord& r = RollControl();
  QELdrv* big = factory().FindDriver("Unwinder 1000");
  QELdrv* small = factory().FindDriver("Unwinder 500");
  IoStore(r.keys[RollControlRecord::kDualSelector], std::uint8_t{1});
  SetDancer(r.unwinder_dancer, 50);
  SetDancer(r.winder_dancer, 200);
  // Gives the first sensor a reading of its own, so the comparison below can tell which of the two
  // was used.
  r.dual_diameter[0].SetRaw(1000);
  Cycle();
  EXPECT_EQ(Plotter().UnwinderDevice, big);
  EXPECT_EQ(static_cast<int>(r.winder_direction.Get()), 0);
  EXPECT_EQ(static_cast<int>(r.feeder_vacuum.Get()), 0);
  EXPECT_NEAR(CTRL_SensorDiameter(Units().UnwinderDiameter),
              CTRL_SensorDiameter(r.dual_diameter[0]), 1e-9);

  Ctrl().RemoteMode = 1;
  UnitCommands().EnableAutoMode[UnitCommandState::kUnwinder] = 1;
  // Keeps the old drive moving across the selector change, to hold the exchange back.
  big->Jog(0, 1, 1, 100, 100, 100);
  IoStore(r.keys[RollControlRecord::kDualSelector], std::uint8_t{0});
  Cycle(3);
  EXPECT_EQ(Ctrl().RemoteMode, 0);
  EXPECT_EQ(static_cast<int>(r.unwinder_direction.Get()), 0);
  EXPECT_EQ(Plotter().UnwinderDevice, big);  // still jogging
  big->Jog(0, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  Cycle();
  EXPECT_EQ(Plotter().UnwinderDevice, small);
  EXPECT_NEAR(CTRL_SensorDiameter(Units().UnwinderDiameter),
              CTRL_SensorDiameter(r.dual_diameter[1]), 1e-9);
  // Released with the two drives: the slot never keeps one of them.
  Fresh();
  // The slot does not own the drive, so a pointer left behind would dangle once the machine is
  // torn down.
  EXPECT_EQ(Plotter().UnwinderDevice, nullptr);
}

TEST_F(RollControlTest, WinderGearRatioFromItsMotor) {
  const struct {
    const char* motor;
    int width;
    double ratio;
    int current;
  } cases[] = {
      {"BMI0703P16A", 2301, 30, 3700},
      {"BMI1002P16A", 2300, 30, 4300},
      {"BMI1002P32A", 2301, 45, 4300},
      {"BMX9999", 2301, 30, 3700},  // unknown: the builder's ratio
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.motor);
    Fresh();
    Build(0, c.width);
    // Has to happen between the build and the first cycle, which reads the motor type and
    // overrides the builder's ratio.
    Board("Winder")->motor_type = c.motor;
    Cycle();
    EXPECT_EQ(static_cast<double>(Units().WinderGearRatio), c.ratio);
    // The counts must follow the ratio: 32768 x 30 = 983040 and 32768 x 45 = 1474560. If only one
    // of the two changed, they would describe different gears.
    EXPECT_EQ(Units().WinderCountsPerRev, static_cast<int>(32768 * c.ratio));
    EXPECT_EQ(Axis0(Plotter().WinderDevice).settings[QELaxis::kCurrentLimit], c.current);
  }
}

// Impossible diameter readings are fed to running controllers: one far below zero, one at the top
// of the scale and one from a sensor without a scale. Gains and speeds must stay finite, because a
// NaN would pass through the controller's sums into the commanded speed.
TEST_F(RollControlTest, BadSensorsNeverReachTheDrivesAsNaN) {
  const struct {
    const char* what;
    int distance;
    std::int16_t diameter_raw;
  } cases[] = {
      {"diameter sensor at 65535", 660, -1},
      {"diameter sensor at 0 (top of the roll)", 660, 0},
      {"no sensor distance", 0, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Build(1, 2301,
          {{"NVram.UnwinderRollDirection", 1},
           {"NVram.WinderRollDirection", 1},
           {"Motion.UnwinderBigRoll.DiamSensDistance", c.distance},
           {"Motion.WinderBigRoll.DiamSensDistance", c.distance}});
    RollControlRecord& r = RollControl();
    SetDancer(r.unwinder_dancer, 70);
    SetDancer(r.winder_dancer, 0);
    SetDancer(r.feeder_dancer, 50);
    Units().UnwinderDiameter.SetRaw(c.diameter_raw);
    Units().WinderDiameter.SetRaw(c.diameter_raw);
    for (auto& a : UnitCommands().EnableAutoMode) a = 1;
    Run(20, 5);
    // Stops the row here if a roll is not in AUTO, as the checks below would otherwise pass on
    // controllers that never ran.
    ASSERT_EQ(Unwinder().State(), RollUnit::kAuto);
    ASSERT_EQ(Winder().State(), RollUnit::kAuto);
    for (RollUnit* u : {&Unwinder(), &Winder(), &Feeder()}) {
      EXPECT_TRUE(std::isfinite(u->pid.kff));
      EXPECT_TRUE(std::isfinite(u->pid.kp));
      EXPECT_TRUE(std::isfinite(u->pid.output_units));
    }
    for (QELdrv* d : {Plotter().UnwinderDevice, Plotter().WinderDevice, Plotter().FeederDevice})
      EXPECT_LE(std::abs(static_cast<int>(Axis0(d).jog_speed)), 2000);
    // The media end resets the diameter to its raw word of 0 mm, or 0 on an unscaled sensor.
    SetDancer(r.unwinder_dancer, 95);
    Cycle();
    // Without a sensor distance there is no scale to turn 0 mm into a raw word, so the reset falls
    // back to raw 0.
    if (c.distance == 0) {
      EXPECT_EQ(Units().UnwinderDiameter.raw, 0);
    }
  }
}

}  // namespace
