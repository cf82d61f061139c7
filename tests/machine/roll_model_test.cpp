// The simulated roll: its dancer integrates the roll's release against the belt, its diameter
// follows the media, an unwinder's media end drops the dancer, and its faults hold what they hold.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "machine_sim/roll_model.h"

namespace {

using machine_sim::RollModel;
using machine_sim::RollModelConfig;

// The motor speed (rpm) at which a roll of diameter d releases v mm/s.
double RpmFor(const RollModelConfig& c, double d, double v) {
  return v / (std::numbers::pi * d) * c.gear_ratio * 60.0 * c.winding;
}

TEST(RollModel, DancerIntegratesReleaseAgainstTheBelt) {
  const struct {
    const char* what;
    bool winder;
    int winding;
    double release_mm_s, belt_mm_s, expected_percent;
  } cases[] = {
      // Unwinder: the belt pulls from the loop, the roll's release refills it.
      {"unwinder matched", false, 1, 50, 50, 50},
      {"unwinder behind the belt", false, 1, 0, 20, 30},
      {"unwinder ahead, reversed winding", false, -1, 40, 20, 70},
      // Winder: the belt pushes into the loop, taking media in (negative release) drains it.
      {"winder matched", true, 1, -50, 50, 50},
      {"winder idle", true, -1, 0, 20, 70},
      {"winder pulling hard", true, 1, -200, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RollModelConfig config;
    config.winder = c.winder;
    config.winding = c.winding;
    config.thickness_mm = 0.0;  // a fixed diameter keeps the arithmetic exact
    config.dancer_travel_mm = 200.0;
    RollModel roll(config);
    const double rpm = RpmFor(config, roll.DiameterMm(), c.release_mm_s);
    for (int i = 0; i < 1000; ++i) roll.Step(0.002, rpm, c.belt_mm_s);  // 2 s
    EXPECT_NEAR(roll.ReleaseMmS(), c.release_mm_s, 1e-9);
    EXPECT_NEAR(roll.DancerPercent(), c.expected_percent, 1e-6);
  }
}

TEST(RollModel, DiameterFollowsTheMediaAndMediaEndDropsTheDancer) {
  RollModelConfig config;
  config.diameter_mm = 300.0;
  config.thickness_mm = 1.0;
  config.media_left_mm = 1000.0;
  config.diameter_gain = -0.5;  // a big-roll sensor: 2D + 74 at raw 0
  config.diameter_offset = 674.0;
  RollModel unwinder(config);
  EXPECT_EQ(unwinder.DiameterRaw(), 748);  // (300 - 674) / -0.5
  // Paying out 1 m of 1 mm media: D^2 falls by 4 x 1000 / pi.
  const double rpm = RpmFor(config, 300.0, 100.0);
  for (int i = 0; i < 9; ++i) unwinder.Step(1.0, rpm, 100.0);
  EXPECT_FALSE(unwinder.MediaEnd());
  EXPECT_LT(unwinder.DiameterMm(), 300.0);
  for (int i = 0; i < 20 && !unwinder.MediaEnd(); ++i) unwinder.Step(0.1, rpm, 100.0);
  ASSERT_TRUE(unwinder.MediaEnd());
  EXPECT_NEAR(unwinder.DiameterMm(), std::sqrt(300.0 * 300.0 - 4000.0 / std::numbers::pi), 2.0);
  // No media holds the dancer: it falls to its slack end whatever the roll does.
  for (int i = 0; i < 30; ++i) unwinder.Step(0.1, 0.0, 0.0);
  EXPECT_EQ(unwinder.DancerPercent(), 100.0);
  EXPECT_EQ(unwinder.DancerRaw(), config.dancer_raw_at_100);

  // A winder taking media in grows, never below its core when it gives media out.
  config.winder = true;
  config.diameter_mm = 80.0;
  RollModel winder(config);
  winder.Step(10.0, -RpmFor(config, 80.0, 100.0), 100.0);
  EXPECT_GT(winder.DiameterMm(), 80.0);
  for (int i = 0; i < 100; ++i) winder.Step(1.0, RpmFor(config, 80.0, 100.0), 0.0);
  EXPECT_EQ(winder.DiameterMm(), config.core_mm);
  EXPECT_FALSE(winder.MediaEnd());
}

TEST(RollModel, FaultsHoldTheirSensorsAndTheRoll) {
  RollModelConfig config;
  config.dancer_raw_at_0 = 9500;
  config.dancer_raw_at_100 = 0;
  config.diameter_gain = -0.5;
  config.diameter_offset = 674.0;
  RollModel roll(config);
  EXPECT_EQ(roll.DancerRaw(), 4750);

  roll.StickDancer(true);
  roll.Step(1.0, 0.0, 100.0);
  EXPECT_EQ(roll.DancerPercent(), 50.0);
  roll.StickDancer(false);

  roll.BlockDrive(true);
  roll.Step(1.0, 1000.0, 0.0);
  EXPECT_EQ(roll.ReleaseMmS(), 0.0);
  EXPECT_EQ(roll.DancerPercent(), 50.0);
  roll.BlockDrive(false);

  for (std::uint16_t raw : {std::uint16_t{0}, std::uint16_t{65535}}) {
    SCOPED_TRACE(raw);
    roll.ForceSensor(RollModel::Sensor::kDancer, raw);
    roll.ForceSensor(RollModel::Sensor::kDiameter, raw);
    EXPECT_EQ(roll.DancerRaw(), raw);
    EXPECT_EQ(roll.DiameterRaw(), raw);
  }
  roll.ForceSensor(RollModel::Sensor::kDancer, std::nullopt);
  EXPECT_EQ(roll.DancerRaw(), 4750);
  // A speed that is not a number moves nothing.
  roll.Step(1.0, std::nan(""), std::nan(""));
  EXPECT_EQ(roll.DancerPercent(), 50.0);
}

}  // namespace
