// The roll mode command on a running machine of model 10: the executor's CMD_UW_SETOPMODE waits
// until the roll managers, in the automation loop, have all reached their mode.

#include <gtest/gtest.h>

#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/machine_tasks.h"
#include "machine/model10_builder.h"
#include "machine/roll_control.h"
#include "model10_machine.h"
#include "sim_machine.h"
#include "support/wait_until.h"

namespace {

using machine_sim::SimBoard;

// Added as a cycle callback, so the test's clock moves on with the automation loop's cycles and
// waits inside machine control pass as the loop runs.
void ClockTask(void*) { machine_testing::StepClock(); }

// The builder is handed to StartMachine as a plain function and can't reach the fixture, so the
// constructor leaves the fixture's factory here before any machine starts.
machine_sim::RecordingFactory* g_factory = nullptr;

bool BuildWithClock(PLOTTER& m) {
  // The build comes first: the lookup below finds the IO board only once the build has created it.
  const bool built = CTRL_BuildModel10Machine(m);
  // The mains phases are in sequence from the first cycle.
  if (SimBoard* io = g_factory->Find("IO Module")) io->SetInput(1, 15, true);
  m.AddCycleCallback(ClockTask, nullptr);
  return built;
}

class RollModeLoopTest : public machine_testing::SimMachineTest {
 protected:
  RollModeLoopTest() : SimMachineTest(false) {
    ModelId = 10;
    AddParms(machine_testing::MachineParms());
    AddParms({{"Motion.Carriage.PrintingWidth", 2300},
              {"Devices.Enable.IOmodule", 1},
              {"Devices.Enable.Xaxis", 1},
              {"Devices.Enable.Yaxis", 1},
              {"Devices.Enable.Unwinder", 1},
              {"Devices.Enable.Winder", 1},
              {"Motion.Unwinder.Type", 0},
              {"Motion.Unwinder.RangeMin", 100},
              {"Motion.Unwinder.RangeMax", 300},
              {"Motion.Winder.RangeMin", 100},
              {"Motion.Winder.RangeMax", 300},
              {"NVram.UnwinderRollDirection", 1},
              {"NVram.WinderRollDirection", 1},
              {"NVram.WinderActiveMotor", 1},
              {"Motion.Belt.MaxJogSpeedPercent", 50}});
    LoadParms();
    // The roll state and the opmode counter outlive a single test, so they are reset here and
    // again in the destructor.
    model10_testing::ResetRolls();
    CTRL_ResetMachineTasks();
    UnitCommands().UW_OpmodeCounter = 0;
    g_factory = &factory_;
  }
  ~RollModeLoopTest() override {
    // The stop comes before the resets, so that no running loop works on the roll state while it
    // is cleared, and before factory_ is destroyed with the fixture's members.
    StopMachine();
    model10_testing::ResetRolls();
    UnitCommands().UW_OpmodeCounter = 0;
  }
  // The dancers at their setpoints: the unwinder's 50 % (200 of 100..300), the winder's 0 %.
  void DancersAtSetpoints() {
    SimBoard* io = factory_.Find("IO Module");
    ASSERT_NE(io, nullptr);
    // Both values share one scale, 131.07 counts per unit of the 100..300 range: 200 x 131.07 =
    // 26214 for the unwinder, 100 x 131.07 = 13107 for the winder.
    io->SetAnalogInput(2, 1, 26214);
    io->SetAnalogInput(2, 2, 13107);
  }
  // True when the unwinder is in the given state and the winder too; without a winder device the
  // unwinder alone decides.
  static bool Mode(int state) {
    RollControlRecord& r = RollControl();
    return r.unwinder.State() == state &&
           (Plotter().WinderDevice == nullptr || r.winder.State() == state);
  }

  machine_sim::RecordingFactory factory_;
};

TEST_F(RollModeLoopTest, SetOpModeWaitsForTheManagers) {
  StartMachine(10, {BuildWithClock, nullptr});
  DancersAtSetpoints();
  // The loop must first take in the new dancer inputs, so the flag is waited for, not checked at
  // once.
  ASSERT_TRUE(
      testing_support::WaitUntil([] { return CTRL_StatusFlag(kStatusUnwinderNotReady) == false; }));
  // With the wait flag the call returns after the command has ended, so the modes are checked
  // below without a further wait.
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});
  EXPECT_TRUE(Mode(RollUnit::kAuto))
      << RollControl().unwinder.State() << " " << RollControl().winder.State();
  EXPECT_TRUE(Plotter().UnwinderDevice->IsJogging(0));
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  EXPECT_TRUE(Mode(RollUnit::kIdle));
  EXPECT_FALSE(Plotter().UnwinderDevice->IsJogging(0));
  EXPECT_FALSE(Plotter().WinderDevice->IsJogging(0));
}

TEST_F(RollModeLoopTest, AMissingWinderCountsAsDone) {
  // Set before the start, because the build decides from it whether a winder device exists; the
  // fixture had enabled it.
  QELparm::Find("Devices.Enable.Winder")->Set(0, false);
  StartMachine(10, {BuildWithClock, nullptr});
  ASSERT_EQ(Plotter().WinderDevice, nullptr);
  DancersAtSetpoints();
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  EXPECT_TRUE(Mode(RollUnit::kAuto));
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  EXPECT_TRUE(Mode(RollUnit::kIdle));
}

}  // namespace
