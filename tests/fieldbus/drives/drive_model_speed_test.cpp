// The simulated drive's speeds against its positions: a drive whose speeds are in revolutions a
// minute travels its encoder scaling's user units a revolution for each, in position moves and
// in velocity mode alike.

#include <cstdint>

#include <gtest/gtest.h>

#include "cia402_sim/drive_model.h"
#include "fieldbus/cia402.h"

namespace {

namespace cia402 = fieldbus::cia402;
using cia402_sim::DriveConfig;
using cia402_sim::DriveModel;

constexpr std::uint16_t kEnabled = cia402::kControlSwitchOn | cia402::kControlEnableVoltage |
                                   cia402::kControlQuickStop | cia402::kControlEnableOperation;

// The drive enabled in a mode at the millisecond now.
void Enable(DriveModel& d, int mode, std::int64_t& now) {
  d.Write(0x6060, 0, static_cast<std::uint8_t>(mode));
  d.Step(now);
  d.Write(0x6040, 0, kEnabled);
  for (int i = 0; i < 10 && d.CurrentState() != DriveModel::State::OperationEnabled; ++i)
    d.Step(++now);
  ASSERT_EQ(d.CurrentState(), DriveModel::State::OperationEnabled);
}

struct SpeedCase {
  double units_per_speed_s;
  std::int32_t distance;  // user units
  std::uint32_t speed;
  std::int64_t expected_ms;  // at the speed, without ramps
};

class DriveModelSpeed : public ::testing::TestWithParam<SpeedCase> {};

// A relative move at a speed, without ramps, ends on its target after distance / (speed x scale).
TEST_P(DriveModelSpeed, AMoveLastsItsDistanceAtItsSpeed) {
  const SpeedCase c = GetParam();
  DriveConfig config;
  config.units_per_speed_s = c.units_per_speed_s;
  DriveModel d(config);
  std::int64_t now = 1000;
  d.Step(now);
  ASSERT_NO_FATAL_FAILURE(Enable(d, cia402::kModeProfilePosition, now));
  d.Write(0x6081, 0, c.speed);
  d.Write(0x607A, 0, static_cast<std::uint32_t>(c.distance));
  d.Write(0x6040, 0, kEnabled | cia402::kControlNewSetpoint | cia402::kControlRelative);
  const std::int64_t start = now;
  while (d.Position() != c.distance && now - start < 100'000) d.Step(++now);
  EXPECT_EQ(d.Position(), c.distance);
  EXPECT_NEAR(static_cast<double>(now - start), static_cast<double>(c.expected_ms), 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Scalings, DriveModelSpeed,
    ::testing::Values(
        // Speeds in user units a second (the default).
        SpeedCase{1.0, 6000, 2000, 3000},
        // The belt's 32768 units a revolution at 2400 rpm: 85643 units in 65 ms.
        SpeedCase{32768.0 / 60.0, 85643, 2400, 65},
        // The carriage's 56692913 units in 10000 revolutions at 600 rpm.
        SpeedCase{56692913.0 / 10000.0 / 60.0, 56693, 600, 1000}));

// In velocity mode the position follows the speed in revolutions a minute.
TEST(DriveModelSpeedTest, VelocityModeTravelsTheScalingsUnitsARevolution) {
  DriveConfig config;
  config.units_per_speed_s = 32768.0 / 60.0;
  DriveModel d(config);
  std::int64_t now = 1000;
  d.Step(now);
  ASSERT_NO_FATAL_FAILURE(Enable(d, cia402::kModeProfileVelocity, now));
  d.Write(0x60FF, 0, 60);  // one revolution a second
  d.Step(++now);
  const double from = d.Position();
  for (int i = 0; i < 1000; ++i) d.Step(++now);
  EXPECT_EQ(d.Velocity(), 60.0);
  EXPECT_NEAR(d.Position() - from, 32768.0, 1.0);
}

// An endless axis turns on past the position register's range: the position it reports wraps
// round as a real drive's does, so that its travel between two reads stays right.
TEST(DriveModelSpeedTest, PositionWrapsRoundPastTheRegistersRange) {
  DriveConfig config;
  config.units_per_speed_s = 32768.0 / 60.0;
  config.positive_limit = 1e300;
  DriveModel d(config);
  std::int64_t now = 1000;
  d.Step(now);
  ASSERT_NO_FATAL_FAILURE(Enable(d, cia402::kModeProfileVelocity, now));
  d.SetPhysicalPosition(2147483647.0 - 16384.0);
  d.Write(0x60FF, 0, 60);
  d.Step(++now);
  const auto reported = [&] { return static_cast<std::int32_t>(*d.Read(0x6064, 0)); };
  const std::int32_t from = reported();
  for (int i = 0; i < 1000; ++i) d.Step(++now);
  const std::int32_t to = reported();
  EXPECT_LT(to, 0) << "past the top of the range";
  EXPECT_NEAR(static_cast<double>(static_cast<std::uint32_t>(to) - static_cast<std::uint32_t>(from)),
              32768.0, 1.0);
}

}  // namespace
