// The ATV312 driver against the simulated inverter through the real fieldbus start: version
// text, the jog from "switch on disabled" up to speed and back to standstill, a relay, a logic
// input, and an emergency as error 418.

#include "canopen_sim/atv312_node.h"

#include <gtest/gtest.h>

#include <vector>

#include "fieldbus/devices/atv312.h"
#include "frameworklib/automation/test_support.h"
#include "io_fixture.h"

namespace io_test {
namespace {

class Atv312NodeTest : public IoFixture {
 protected:
  // One cycle of the loop for the device.
  void Cycle(QELdrv& d) {
    LatchRxPDOs(&manager_);
    d.ReadInputs();
    d.CopyInputs();
    d.Execute();
    d.CopyOutputs();
    SendTxPDOs(&manager_);
  }
  template <typename Pred>
  bool CycleUntil(QELdrv& d, Pred pred) {
    return testing_support::WaitUntil(
        [&] {
          Cycle(d);
          return pred();
        },
        10000);
  }
};

TEST_F(Atv312NodeTest, JogsFromSwitchOnDisabledToSpeedAndBack) {
  canopen_sim::Atv312Node inverter(Net(), 7);
  Net().StartTicking();
  ATV312& drive = Own(ATV312::Create("Winder", 20, Address(7).c_str(), manager_));
  std::uint8_t relay = 0, input = 0;
  drive.BindDigitalOutput(0, 2, &relay);
  drive.BindDigitalInput(0, 3, &input);
  QELauto::RegisterDriveErrors();
  automation_test::TakePostedErrors();
  ASSERT_TRUE(Start()) << First().code;
  EXPECT_EQ(drive.VersionText(), "ATV312 V5.1 IE03");
  EXPECT_EQ(inverter.FaultResets(), 0);  // no fault stood: the reset pulse changes nothing

  // The jog speed is negative: the reference carries the sign.
  drive.Jog(0, 1, 0, 1500, 0, 0);
  ASSERT_TRUE(CycleUntil(drive, [&] { return inverter.Speed() == -1500; }));
  const std::vector<std::uint16_t> commands = inverter.Commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[commands.size() - 3], 6);
  EXPECT_EQ(commands[commands.size() - 2], 7);
  EXPECT_EQ(commands.back(), 0x0F);
  EXPECT_EQ(inverter.Reference(), -1500);
  EXPECT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->actual_velocity == -1500; }));
  EXPECT_FALSE(drive.Axis(0)->done.IsSet());

  drive.Jog(0, 0, 0, 1500, 0, 0);
  ASSERT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->done.IsSet(); }));
  EXPECT_EQ(inverter.Speed(), 0);
  EXPECT_TRUE(CycleUntil(drive, [&] { return inverter.Command() == 7; }));
  EXPECT_FALSE(drive.IsJogging(0));

  relay = 1;
  ASSERT_TRUE(CycleUntil(drive, [&] { return inverter.Relays() == 0x0200; }));
  inverter.SetInputs(0x0004, 0);
  ASSERT_TRUE(CycleUntil(drive, [&] { return input == 1; }));

  inverter.Fault(0x2310);
  ASSERT_TRUE(CycleUntil(drive, [&] { return drive.Axis(0)->fault == 1; }));
  std::vector<int> codes;
  ASSERT_TRUE(CycleUntil(drive, [&] {
    for (const auto& e : automation_test::TakePostedErrors())
      if (e.code == 418) codes.push_back(e.sub1);
    return !codes.empty();
  }));
  EXPECT_EQ(codes.front(), 0x2310);
  EXPECT_TRUE(drive.ResetFault());
  EXPECT_EQ(inverter.FaultResets(), 1);
  EXPECT_EQ(inverter.Status(), canopen_sim::Atv312Node::kSwitchOnDisabled);
}

}  // namespace
}  // namespace io_test
