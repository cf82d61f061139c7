// One device of every I/O kind on the real automation loop: the real fieldbus start runs each
// start-up against its simulated node, then one input and one output of each move every cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "fieldbus/devices/flexi.h"
#include "fieldbus/devices/gfx4.h"
#include "fieldbus/devices/impact67.h"
#include "fieldbus/devices/vek112.h"
#include "fieldbus/devices/vek183.h"
#include "fieldbus/devices/vek184.h"
#include "fieldbus/devices/vek196.h"
#include "fieldbus/devices/vek224.h"
#include "fieldbus/devices/vek231.h"
#include "fieldbus/devices/vek238.h"
#include "frameworklib/automation/qelauto.h"
#include "io_fixture.h"

namespace io_test {
namespace {

// Bound variables are written and read by the loop thread's copies; the test looks at them
// through atomic references.
std::uint8_t Get(std::uint8_t& v) { return std::atomic_ref<std::uint8_t>(v).load(); }
// Overload for the 16-bit analog values; passing a plain int variable would not compile, because
// neither overload binds to it.
std::uint16_t Get(std::uint16_t& v) { return std::atomic_ref<std::uint16_t>(v).load(); }
// T is deduced from both arguments, so callers must spell the value's type, as in Put(led,
// std::uint8_t{3}); a bare 3 is an int and deduction would fail.
template <typename T>
void Put(T& v, T value) {
  std::atomic_ref<T>(v).store(value);
}

class IoLoopTest : public IoFixture {};

// The order matters: the simulated nodes join the bus before the start talks to them, and the
// variables are bound before the start, so no loop thread is running while the bindings are made.
// After that the inputs are checked, then the outputs, then the two axis boards, and the loop is
// stopped last.
TEST_F(IoLoopTest, EveryKindStartsAndMovesOneInputAndOneOutput) {
  auto& n224 = Net().AddNode(120, Vek224Objects("VK224", "0105"));
  auto& n231 = Net().AddNode(121, Vek231Objects());
  auto& n238 =
      Net().AddNode(122, {Text(0x1008, "VK238"), Text(0x100A, "0100"), Number(0x2011, 1, 4),
                          Number(0x2011, 40, 1), Number(0x2011, 41, 1)});
  // Slots 1 and 2 report module codes 1 and 2, and slots 3 to 8 report 0. Slot(2).code is checked
  // against this after the start.
  auto& n112 = Net().AddNode(123, CarrierObjects({1, 2}));
  auto& n184 = Net().AddNode(124, Vek184Objects("01", "0107"));
  auto& ngfx = Net().AddNode(125, Gfx4Objects());
  auto& nflx = Net().AddNode(126, {Text(0x1008, "FLEXI"), Text(0x100A, "1.0")});
  auto& n67 = Net().AddNode(127, {Text(0x1008, "IMPACT67 C DI16"), Text(0x100A, "0301")});
  canopen_sim::AxisBoardConfig c183, c196;
  c183.identity = "VK183 carriage";
  c196.vek196 = true;
  c196.identity = "VK196 wiper";
  // The axis boards are locals declared ahead of the automation, so they are destroyed after it
  // and outlive the loop that exchanges PDOs with them.
  canopen_sim::AxisBoardNode n183(Net(), 110, c183);
  canopen_sim::AxisBoardNode n196(Net(), 111, c196);
  Net().StartTicking();
  QELauto automation(&manager_);

  // Own keeps each device until TearDown, which stops the field bus before it deletes them.
  VEK224& v224 = Own(VEK224::Create("IO", 1, Address(120).c_str(), manager_));
  VEK231& v231 = Own(VEK231::Create("Temp", 2, Address(121).c_str(), manager_));
  VEK238& v238 = Own(VEK238::Create("Keys", 3, Address(122).c_str(), manager_));
  VEK112& v112 = Own(VEK112::Create("Rack", 4, Address(123).c_str(), "1:106,2:105", manager_));
  VEK184& v184 = Own(VEK184::Create("Ink", 5, Address(124).c_str(), manager_));
  GFX4& gfx = Own(GFX4::Create("Heat", 6, Address(125).c_str(), manager_));
  FLEXI& flexi = Own(FLEXI::Create("Safety", 7, Address(126).c_str(), manager_));
  IMPACT67& i67 = Own(IMPACT67::Create("Washer", 8, Address(127).c_str(), manager_));
  VEK183& v183 = Own(VEK183::Create("Carriage", 10, Address(110).c_str(), manager_));
  VEK196& v196 = Own(VEK196::Create("Wiper", 9, Address(111).c_str(), manager_));

  // Everything starts at 0, so a nonzero value seen later can only have come through the bus or
  // from a Put below.
  std::uint8_t in224 = 0, out224 = 0, in231 = 0, out231 = 0, key = 0, led = 0, in112 = 0,
               out112 = 0, trap = 0, valve = 0, global = 0, wide = 0, in67 = 0, out67 = 0;
  std::uint16_t temp = 0, setpoint = 0;
  std::uint8_t level = 0, carriage_valve = 0, din = 0, dout = 0;
  // Points count from 1 and map to bit point - 1 of the station's word: input 1 answers to 0x0001,
  // output 3 shows up as 0x04.
  v183.BindDigitalInput(0, 1, &level);
  v183.BindDigitalOutput(0, 3, &carriage_valve);
  v196.BindDigitalInput(0, 2, &din);
  v196.BindDigitalOutput(0, 2, &dout);
  v224.BindDigitalInput(0, 1, &in224);
  v224.BindDigitalOutput(0, 2, &out224);
  v231.BindDigitalInput(0, 3, &in231);
  v231.BindDigitalOutput(0, 1, &out231);
  // Button 1.2 is carried by bit 0x02 of the node's object. Led:1 takes a value rather than a
  // single bit: 3 arrives as 0x03 in the low two bits.
  v238.BindInput(0, "Button:1.2", &key);
  v238.BindOutput(0, "Led:1", &led);
  v112.BindDigitalInput(1, 5, &in112);
  v112.BindDigitalOutput(2, 1, &out112);
  // Input 19 is bit 18, which the table below writes as 0x04 << 16. Output 2 is bit 1 of the byte
  // that starts at bit 24, hence the shift by 24 in its check.
  v184.BindDigitalInput(0, 19, &trap);
  v184.BindDigitalOutput(0, 2, &valve);
  gfx.BindAnalogInput(1, 0, &temp);
  gfx.BindAnalogOutput(1, 0, &setpoint);
  flexi.BindInput(0, "Global EMCY", &global);
  flexi.BindOutput(0, "Machine is Wide", &wide);
  i67.BindDigitalInput(0, 4, &in67);
  i67.BindDigitalOutput(0, 9, &out67);
  for (QELdrv* d :
       std::vector<QELdrv*>{&v224, &v231, &v238, &v112, &v184, &gfx, &flexi, &i67, &v183, &v196})
    automation.AddDevice(d);

  // The rest of the test needs a running loop, so a failed start ends it here.
  ASSERT_TRUE(automation.Start()) << First().code;
  EXPECT_EQ(v224.VersionText(), "VEK224 V0105");
  EXPECT_EQ(v112.Slot(2).code, 2);

  // Inputs: the node's transmit PDO carries the bit. The nodes echo what the devices send into
  // the same objects, so the value is written again until it has arrived.
  const struct {
    const char* what;
    canopen_sim::SimNode& node;
    std::uint16_t index;
    // The raw content for sub-index 0 that sets just the bound point: input 3 of the VEK231 is 1
    // << 2 = 0x04, input 5 in slot 1 of the VEK112 is 1 << 4 = 0x10. The GFX4 entry is the analog
    // reading itself.
    std::uint64_t value;
    std::function<bool()> arrived;
  } inputs[] = {
      {"VEK224", n224, 0x2000, 0x01, [&] { return Get(in224) == 1; }},
      {"VEK231", n231, 0x2000, 0x04, [&] { return Get(in231) == 1; }},
      {"VEK238", n238, 0x2000, 0x02, [&] { return Get(key) == 1; }},
      {"VEK112", n112, 0x2000, 0x10, [&] { return Get(in112) == 1; }},
      {"VEK184", n184, 0x2000, 0x04u << 16, [&] { return Get(trap) == 1; }},
      {"GFX4", ngfx, 0x2000, 425, [&] { return Get(temp) == 425; }},
      {"FLEXI", nflx, 0x2001, std::uint64_t{1} << 48, [&] { return Get(global) == 1; }},
      {"IMPACT67", n67, 0x2000, 0x08, [&] { return Get(in67) == 1; }},
  };
  // Each poll looks first and writes only if the value is still missing, so the first poll reads
  // 0, writes and returns false, and a later one sees the value. EXPECT instead of ASSERT lets the
  // other kinds be tried after one has timed out.
  for (const auto& in : inputs)
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      if (in.arrived()) return true;
      in.node.WriteValue(in.index, 0, in.value);
      return false;
    })) << in.what;
  // The outputs stay 0 until the input checks are over. From here on the echoed objects may
  // overwrite the inputs, which are not looked at again.
  Put(out224, std::uint8_t{1});
  Put(out231, std::uint8_t{1});
  Put(led, std::uint8_t{3});
  Put(out112, std::uint8_t{1});
  Put(valve, std::uint8_t{1});
  Put(setpoint, std::uint16_t{600});
  Put(wide, std::uint8_t{1});
  Put(out67, std::uint8_t{1});
  Put(carriage_valve, std::uint8_t{1});
  Put(dout, std::uint8_t{1});
  // Outputs: the first transmit PDO reaches the node's object 2000h, FLEXI's requests 2003h.
  const std::vector<std::pair<const char*, std::function<bool()>>> outputs = {
      {"VEK224", [&] { return (n224.ReadValue(0x2000, 0) & 0x02) != 0; }},
      {"VEK231", [&] { return (n231.ReadValue(0x2000, 0) & 0x01) != 0; }},
      {"VEK238", [&] { return (n238.ReadValue(0x2000, 0) & 0x03) == 0x03; }},
      {"VEK112", [&] { return (n112.ReadValue(0x2001, 0) & 0x01) != 0; }},
      {"VEK184", [&] { return (n184.ReadValue(0x2000, 0) >> 24 & 0x02) != 0; }},
      {"GFX4", [&] { return (ngfx.ReadValue(0x2000, 0) & 0xFFFF) == 600; }},
      {"FLEXI", [&] { return (nflx.ReadValue(0x2003, 0) & 0x02) != 0; }},
      {"IMPACT67", [&] { return (n67.ReadValue(0x2000, 0) & 0x0100) != 0; }},
  };
  // The polling reads the node's own dictionary, so a pass means the frame crossed the bus and not
  // just that the device copied the variable.
  for (const auto& [what, arrived] : outputs) EXPECT_TRUE(testing_support::WaitUntil(arrived)) << what;
  // The axis boards: their simulated station inputs and outputs.
  n183.With([](canopen_sim::AxisBoardModel& m) { m.SetLowInputs(0x0001); });
  n196.With([](canopen_sim::AxisBoardModel& m) { m.SetLowInputs(0x0002); });
  // Both boards are awaited together: input 1 of the VEK183 and input 2 of the VEK196 must be set
  // in the same poll.
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Get(level) == 1 && Get(din) == 1; }));
  // With hands the lambda the board's model; the mask keeps the low eight outputs.
  const auto outputs_of = [](canopen_sim::AxisBoardNode& n) {
    return n.With([](canopen_sim::AxisBoardModel& m) { return m.Outputs() & 0xFF; });
  };
  // Compared for equality, not by bit test, so a stray bit among the low eight outputs also fails:
  // output 3 alone is 0x04, output 2 alone is 0x02.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return outputs_of(n183) == 0x04 && outputs_of(n196) == 0x02; }));
  EXPECT_TRUE(automation.Running());
  // The loop thread reads and writes the bound locals, so it must be stopped before this function
  // returns and they go out of scope.
  automation.Stop();
}

}  // namespace
}  // namespace io_test
