// Both axis boards on the real automation loop: the real fieldbus start runs their start-ups
// against simulated boards on the virtual bus, then a positioning, an input and an output of each
// go through the loop.

#include <gtest/gtest.h>

#include <atomic>

#include "canopen_sim/axis_board.h"
#include "fieldbus/devices/vek183.h"
#include "fieldbus/devices/vek196.h"
#include "frameworklib/automation/qelauto.h"
#include "io_fixture.h"

namespace io_test {
namespace {

// The automation loop copies the bound bytes while the test polls and sets them, so the test goes
// through atomic_ref; a plain access on its side could be a data race.
std::uint8_t Get(std::uint8_t& v) { return std::atomic_ref<std::uint8_t>(v).load(); }
void Put(std::uint8_t& v, std::uint8_t value) { std::atomic_ref<std::uint8_t>(v).store(value); }

class AxisLoopTest : public IoFixture {};

TEST_F(AxisLoopTest, BothBoardsStartMoveAndMoveTheirIo) {
  canopen_sim::AxisBoardConfig c183;
  c183.identity = "VK183 carriage";
  c183.version = "0106";
  canopen_sim::AxisBoardConfig c196;
  c196.vek196 = true;
  c196.identity = "VK196 wiper";
  // Node ids 10 and 8 must agree with the addresses given to the devices below, since the start-up
  // looks for each board under its own id.
  canopen_sim::AxisBoardNode board183(Net(), 10, c183);
  canopen_sim::AxisBoardNode board196(Net(), 8, c196);
  Net().StartTicking();
  QELauto automation(&manager_);
  VEK183& carriage = Own(VEK183::Create("Carriage", 10, Address(10).c_str(), manager_));
  VEK196& wiper = Own(VEK196::Create("Wiper", 8, Address(8).c_str(), manager_));
  std::uint8_t level = 0, valve = 0, din = 0, dout = 0, power = 1;
  carriage.BindDigitalInput(0, 2, &level);
  carriage.BindDigitalOutput(0, 5, &valve);
  carriage.BindOutput(0, "Power", &power);
  wiper.BindDigitalInput(0, 1, &din);
  wiper.BindDigitalOutput(0, 1, &dout);
  wiper.BindOutput(0, "Power", &power);
  automation.AddDevice(&carriage);
  automation.AddDevice(&wiper);

  ASSERT_TRUE(automation.Start()) << First().code;
  EXPECT_EQ(carriage.VersionText(), "VEK183 V0106");
  // The wiper's configuration names no version, so this is the simulated board's default, while
  // the carriage reports the 0106 set above.
  EXPECT_EQ(wiper.VersionText(), "VEK196 V0105");
  EXPECT_EQ(carriage.ReadyMask(), VEK183::kReadyNewFirmware);
  EXPECT_EQ(board183.Node().ReadValue(0x2071, 0x03), 0x2803u);

  EXPECT_TRUE(carriage.Move(0, 1, 250, 1000, 0, 0, 0));
  EXPECT_TRUE(wiper.Move(0, 1, -40, 1000, 0, 0, 0));
  EXPECT_TRUE(carriage.Axis(0)->done.Wait(10000));
  EXPECT_TRUE(wiper.Axis(0)->done.Wait(10000));
  EXPECT_EQ(carriage.Axis(0)->error_code, 0);
  EXPECT_EQ(wiper.Axis(0)->error_code, 0);
  EXPECT_EQ(board183.With([](canopen_sim::AxisBoardModel& m) { return m.Encoder(); }), 250);
  EXPECT_EQ(board196.With([](canopen_sim::AxisBoardModel& m) { return m.Encoder(); }), -40);
  // The move has ended on the board, but the device learns the position from the bus, so the value
  // is polled rather than compared at once.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return carriage.Axis(0)->actual_value == 250; }));

  // Inputs count from 1 and bits from 0: 0x0002 is input 2, bound to level, and 0x0001 is input 1,
  // bound to din.
  board183.With([](canopen_sim::AxisBoardModel& m) { m.SetLowInputs(0x0002); });
  board196.With([](canopen_sim::AxisBoardModel& m) { m.SetLowInputs(0x0001); });
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Get(level) == 1 && Get(din) == 1; }));
  Put(valve, 1);
  Put(dout, 1);
  // Output 5 is bit 4, hence 0x10, and output 1 is bit 0, hence 0x01. The mask leaves the higher
  // output bits out of the comparison.
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return board183.With([](canopen_sim::AxisBoardModel& m) { return m.Outputs() & 0xFF; }) ==
               0x10 &&
           board196.With([](canopen_sim::AxisBoardModel& m) { return m.Outputs() & 0xFF; }) == 0x01;
  }));
  EXPECT_TRUE(automation.Running());
  // The bound bytes are declared after the automation and so are destroyed before it; stopping
  // here ends the loop's use of them first.
  automation.Stop();
}

}  // namespace
}  // namespace io_test
