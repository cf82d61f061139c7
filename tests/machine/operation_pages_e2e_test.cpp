// The operation pages through the real panel against a whole simulated machine.
#include <gtest/gtest.h>

#include "machine/ctrl_control.h"
#include "machine/model10_builder.h"
#include "machine_sim/roll_machine.h"
#include "panel_machine_e2e.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"

namespace {

using testing_support::WaitUntil;

class OperationPagesE2E : public machine_e2e::PanelMachineE2ETest {
 protected:
  ~OperationPagesE2E() override {
    StopMachine();
    Model10().power_off = 0;
  }
};

// The local-mode page's power-off key, once confirmed, switches the machine's "Power off"
// output on the I/O module (module 3, point 12); declined, the output stays off.
TEST_F(OperationPagesE2E, Model10PowerOffSwitchesTheMachinesOutput) {
  StartWithPanel(10, CTRL_BuildModel10Machine,
                 {{"NVram.UnwinderRollDirection", 1},
                  {"NVram.WinderRollDirection", -1},
                  {"Devices.Enable.PowerControl", 1}});
  testing_support::PanelDriver& d = *driver_;
  ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
  d.Pump();
  const auto& machine = static_cast<const machine_sim::RollMachine&>(*machine_);
  ASSERT_FALSE(machine.Output(3, 12));
  d.AnswerBox(0);  // No
  ASSERT_TRUE(d.Tap(24));
  d.AnswerBox(1);  // Yes
  ASSERT_TRUE(d.Tap(24));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_TRUE(WaitUntil([&] { return machine.Output(3, 12); }));
  EXPECT_EQ(machine.OutputRises(3, 12), 1) << "the declined press left it off";
}

}  // namespace
