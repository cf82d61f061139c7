// Roll diameters from belt travel against roll-motor turns, and the fold-sensor thresholds from
// the head height.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/roll_control.h"
#include "machine_sim/recording_factory.h"
#include "support/temp_dir.h"

namespace {

// Shared by the fixture's counts per revolution and by the two helpers below, so the counts they
// produce match what the code under test divides by.
constexpr std::int32_t kCountsPerRev = 1000;

// The counts a roll of diameter d turns for the travel.
std::int32_t CountsFor(double travel_mm, double d) {
  // Rounding to whole counts costs accuracy: 50 mm on a 200 mm roll is 79.6 counts, sent as 80,
  // which measures as 198.9 mm. This is why the tests allow 0.5 mm.
  return static_cast<std::int32_t>(std::lround(travel_mm / (std::numbers::pi * d) * kCountsPerRev));
}

// The diameter those counts measure.
double Measured(double travel_mm, double d) {
  // Undoes the count with its rounding kept, so a test can use a tight tolerance: 50 mm at 400 mm
  // gives 40 counts and 397.9 mm. The count must not round to zero, as it is the divisor.
  return travel_mm / (static_cast<double>(CountsFor(travel_mm, d)) / kCountsPerRev) /
         std::numbers::pi;
}

// Feeds belt travel and motor counts straight into the roll calculation and reads the results from
// the global units record. That record outlives each test, so the constructor sets every input
// again and resets the diameters.
class RollsTest : public ::testing::Test {
 protected:
  RollsTest() {
    ModelId = 10;
    // The parameters register themselves here, after the members have put the test's own registry
    // in place.
    for (const auto& [name, value] : std::vector<std::pair<const char*, double>>{
             {"Options.BuiltinWinderUnwinder", 0},
             {"Motion.Belt.FoldSensorSensibility", 7},
             {"Motion.CarriageHeight.EncoderResolution", 2540},
             {"Motion.CarriageHeight.Offset", 1000},
             {"Motion.Belt.FoldSensorRes", 10},
             {"Motion.Belt.FoldSensorAbortOffset", 500},
             {"Motion.Belt.FoldSensorPauseOffset", 400}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    UnitsRecord& u = Units();
    u.UnwinderCountsPerRev = kCountsPerRev;
    u.WinderCountsPerRev = kCountsPerRev;
    u.BeltMotorMaxSpeed = 3000;
    u.UnwinderMotorMaxSpeed = 2000;
    u.WinderMotorMaxSpeed = 1500;
    u.UnwinderGearRatio = 10.0;
    u.WinderGearRatio = 8.0;
    u.BeltGearRatio = 5.0;
    u.BeltRollDiameter = 100.0;
    // A raw value of 0 also means "no sample yet", which the tests use both as a check and as a
    // way to restart an average.
    for (ScaledPoint* p : {&u.UnwinderDiameter, &u.WinderDiameter}) {
      p->gain = 0.1;
      p->offset = 0.0;
      p->raw = 0;
    }
    CTRL_ResetRollDiameters();
    RollControl().settings.variant = 0;
  }
  ~RollsTest() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    ModelId = 0;
  }
  static double Unwinder() { return Units().UnwinderDiameter.Value(); }
  static double Winder() { return Units().WinderDiameter.Value(); }

  // Order matters: the registry is in use before any parameter is created, and the parameters,
  // declared last, are destroyed before it.
  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
};

TEST_F(RollsTest, SamplesOutsideTheLimitsAreIgnored) {
  // Each row breaks one rule and keeps the rest valid. 4.9 mm with 10 counts would be a plausible
  // 156 mm roll, so only the short travel rejects it. Both diameter limits are themselves
  // excluded, and an oversized unwinder count also discards the winder's valid one.
  const struct {
    const char* what;
    double travel;
    std::int32_t unwinder, winder;
    int builtin;
  } cases[] = {
      {"exactly 70 mm", 70.0 * std::numbers::pi, kCountsPerRev, kCountsPerRev, 0},
      {"exactly 550 mm", 550.0 * std::numbers::pi, kCountsPerRev, kCountsPerRev, 0},
      {"travel below 5 mm", 4.9, 10, 10, 0},
      {"count above 0x1FFFFFFF", 50.0, 0x20000000, CountsFor(50, 200), 0},
      {"built-in rolls off", 50.0, CountsFor(50, 200), CountsFor(50, 200), 1},
      {"negative count", 50.0, -CountsFor(50, 200), -CountsFor(50, 200), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RollControl().settings.variant = c.builtin;
    CTRL_UpdateRollDiameters(c.travel, c.unwinder, c.winder);
    // Nothing clears the raw values between rows, so they stay 0 only if every row so far was
    // rejected.
    EXPECT_EQ(Units().UnwinderDiameter.raw, 0);
    EXPECT_EQ(Units().WinderDiameter.raw, 0);
  }
  // No counts per revolution: no sample and no division by zero.
  Units().UnwinderCountsPerRev = 0;
  CTRL_UpdateRollDiameters(50.0, 100, 0);
  EXPECT_EQ(Units().UnwinderDiameter.raw, 0);
}

TEST_F(RollsTest, UnwinderAveragesAndRestartsAfterAReset) {
  // The two samples measure 100.1 and 198.9 mm, an average of 149.5.
  CTRL_UpdateRollDiameters(50.0, CountsFor(50, 100), 0);
  CTRL_UpdateRollDiameters(50.0, CountsFor(50, 200), 0);
  EXPECT_NEAR(Unwinder(), 150.0, 0.5);
  // Kff = (3000 / 2000) x (10 x 100 / (5 x D)).
  EXPECT_NEAR(Units().UnwinderKff, 1.5 * (1000.0 / (5.0 * Unwinder())), 1e-9);
  EXPECT_EQ(Units().WinderDiameter.raw, 0) << "a zero count is no sample";
  // Zeroing the raw value alone must drop the earlier samples; otherwise 300 would be averaged
  // with 100 and 200.
  Units().UnwinderDiameter.raw = 0;
  CTRL_UpdateRollDiameters(50.0, CountsFor(50, 300), 0);
  EXPECT_NEAR(Unwinder(), 300.0, 0.5) << "the next sample alone";
}

TEST_F(RollsTest, WinderAveragesItsLastSixteenSamples) {
  CTRL_UpdateRollDiameters(50.0, 0, CountsFor(50, 100));
  CTRL_UpdateRollDiameters(50.0, 0, CountsFor(50, 200));
  CTRL_UpdateRollDiameters(50.0, 0, CountsFor(50, 300));
  EXPECT_NEAR(Winder(), 200.0, 0.5) << "three samples, not sixteen";
  // The winder's factor has the opposite sign to the unwinder's: at 200 mm it is -(3000 / 1500) x
  // 800 / 1000 = -1.6.
  EXPECT_LT(Units().WinderKff, 0.0);
  EXPECT_NEAR(Units().WinderKff, -(2.0 * (800.0 / (5.0 * Winder()))), 1e-9);
  // Forty samples push the first three out of the window. An average over all 43 would read about
  // 384 mm instead of 397.9.
  for (int i = 0; i < 40; ++i) CTRL_UpdateRollDiameters(50.0, 0, CountsFor(50, 400));
  EXPECT_NEAR(Winder(), Measured(50, 400), 0.1);
  // With the old window kept, one 120 mm sample among fifteen older ones would still read about
  // 380 mm.
  Units().WinderDiameter.raw = 0;
  CTRL_UpdateRollDiameters(50.0, 0, CountsFor(50, 120));
  EXPECT_NEAR(Winder(), 120.0, 0.5);
}

TEST_F(RollsTest, FoldThresholdsFromTheHeadHeight) {
  machine_sim::RecordingFactory factory;
  PLOTTER& m = Plotter();
  const struct {
    int model;
    std::int32_t z;
    std::int32_t abort_offset;
    std::int32_t pause, abort;
  } cases[] = {
      {12, 1000, 500, 480, 377},  // h 1.5 mm
      {12, 990, 500, 481, 378},   // 0.1 mm below zero still counts
      {12, 989, 500, 0, 0},       // further below: both 0, and sent
      {5, 2000, 10, 0, 277},      // never negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    ModelId = static_cast<std::int8_t>(c.model);
    // Devices are rebuilt for each case under its own model, and the recorder is emptied, so the
    // actions counted below belong to this case alone.
    CTRL_ReleaseDevices();
    factory.Clear();
    CTRL_AddFoldIo();
    CTRL_AddCarriage(true);
    m.ZAxisDevice->Axis(0)->actual_value = c.z;
    QELparm::Find("Motion.Belt.FoldSensorAbortOffset")->Set(c.abort_offset, false);
    CTRL_UpdateFoldSensorThresholds();
    EXPECT_EQ(Units().FoldPauseThreshold, c.pause);
    EXPECT_EQ(Units().FoldAbortThreshold, c.abort);
    EXPECT_EQ(Units().FoldSensibility, 7.0);
    const auto actions = factory.Actions();
    // Model 5 gets its thresholds computed but sends nothing to the sensor device.
    if (c.model != 12) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].device, "AFS-IO");
    EXPECT_EQ(actions[0].input, 1);
    EXPECT_EQ(actions[0].action, 2);
    // The device receives the threshold divided by 16 in whole numbers: 480 becomes 30 and 377
    // becomes 23. Zero thresholds are sent too.
    EXPECT_EQ(actions[0].threshold, c.pause / 16);
    EXPECT_EQ(actions[0].time_ms, 3000);
    EXPECT_EQ(actions[0].mode, 0);
    EXPECT_EQ(actions[1].input, 2);
    EXPECT_EQ(actions[1].action, 4);
    EXPECT_EQ(actions[1].threshold, c.abort / 16);
    EXPECT_EQ(actions[1].mode, 1);
  }
  // Other models leave the thresholds alone.
  ModelId = 8;
  // 42 matches no result above, so any write by the update would show.
  Units().FoldPauseThreshold = 42;
  CTRL_UpdateFoldSensorThresholds();
  EXPECT_EQ(Units().FoldPauseThreshold, 42);
}

}  // namespace
