// The MSA501 driver against the simulated sensor through the real fieldbus start: identity and
// version, position and speed, the preset, an emergency taking the sensor out of service once
// and its return 1 s after the code cleared.

#include "canopen_sim/msa501_node.h"

#include <gtest/gtest.h>

#include "fieldbus/devices/msa501.h"
#include "frameworklib/automation/test_support.h"
#include "io_fixture.h"

namespace io_test {
namespace {

class Msa501NodeTest : public IoFixture {};

TEST_F(Msa501NodeTest, StartsReportsPresetsAndRecovers) {
  canopen_sim::Msa501Node sensor(Net(), 5);
  Net().StartTicking();
  MSA501& e = Own(MSA501::Create("Z1 Encoder", 105, Address(5).c_str(), manager_));
  QELauto::RegisterDriveErrors();
  automation_test::TakePostedErrors();
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(e.VersionText(), "MSA501-101 0203");
  EXPECT_EQ(e.GetText("Serial", {}, 0), 501501);
  EXPECT_EQ(sensor.Node().ReadValue(0x1015, 0), 1000u);  // emergency inhibit 100 ms

  sensor.SetPosition(-1234, 55);
  ASSERT_TRUE(LatchUntil(e, [&] { return e.Axis(0)->actual_value == -1234; }));
  EXPECT_EQ(e.Axis(0)->actual_velocity, 55);
  EXPECT_EQ(e.Axis(0)->ready, 1);

  e.SetConfig("Value", 700, {}, {});
  EXPECT_EQ(sensor.Presets(), 1);
  ASSERT_TRUE(LatchUntil(e, [&] { return e.Axis(0)->actual_value == 700; }));

  sensor.Emergency(0xFF10);
  ASSERT_TRUE(LatchUntil(e, [&] { return e.Axis(0)->ready == 0; }));
  for (int i = 0; i < 20; ++i) LatchUntil(e, [] { return true; });
  const auto errors = automation_test::TakePostedErrors();
  ASSERT_EQ(errors.size(), 1u);  // once, however many cycles the code stands
  EXPECT_EQ(errors[0].code, 500);
  EXPECT_EQ(errors[0].sub1, 0xFF10);
  char text[64] = {};
  e.GetText("ErrorMessage", text, 0);
  EXPECT_STREQ(text, "Magnetic tape error");

  sensor.Emergency(0);
  ASSERT_TRUE(LatchUntil(e, [&] { return e.accessor()->LastEmergency().code == 0; }));
  Clock().AdvanceMs(999);
  LatchUntil(e, [] { return true; });
  EXPECT_EQ(e.Axis(0)->ready, 0);
  Clock().AdvanceMs(2);
  ASSERT_TRUE(LatchUntil(e, [&] { return e.Axis(0)->ready == 1; }));
}

TEST_F(Msa501NodeTest, AnotherDeviceIsRefused) {
  canopen_sim::Msa501Node sensor(Net(), 5, "MSX501");
  Net().StartTicking();
  Own(MSA501::Create("Z1 Encoder", 105, Address(5).c_str(), manager_));
  automation_test::TakePostedErrors();
  EXPECT_FALSE(Start());
}

}  // namespace
}  // namespace io_test
