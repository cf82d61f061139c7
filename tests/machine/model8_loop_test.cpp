// Model 8 built by its own builder on simulated boards and run by the real automation loop: the
// wiping command through the wiper cycle (the wiper a model behind the inverter's relay and
// switch) and the roll-mode command through the roll control. Each cycle lets the test's clock
// run 1 ms, more while a FastForward lives.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/model8_machine.h"
#include "machine/wiper_task.h"
#include "machine_sim/recording_factory.h"
#include "platform/clock.h"
#include "sim_machine.h"
#include "support/wait_until.h"

namespace {

using machine_sim::SimBoard;
using machine_testing::FastForward;
using machine_testing::kWz;
using machine_testing::kXcap;

struct Rig {
  machine_sim::RecordingFactory* factory = nullptr;
  SimBoard* winder = nullptr;
  SimBoard* unwinder = nullptr;
  // The wiper leaves its switch 300 ms after the relay closes and is back after 1.5 s, unless
  // it sticks away.
  std::atomic<bool> wiper_sticks{false};
  std::int64_t relay_on_ms = -1;
  std::atomic<int> strokes{0};
  // The unwinder's dancer closes after the unwinder has jogged this long (-1: never).
  std::atomic<int> dancer_closes_after_ms{500};
  std::int64_t unwinder_jog_ms = -1;
};
Rig* g_rig = nullptr;

void Physics(void*) {
  machine_testing::StepClock();
  Rig& r = *g_rig;
  if (r.winder == nullptr) return;
  const std::int64_t now = platform::MonotonicMs();
  if (UnitCommands().WiperJogOut != 0) {
    if (r.relay_on_ms < 0) {
      r.relay_on_ms = now;
      ++r.strokes;
    }
    const std::int64_t since = now - r.relay_on_ms;
    const bool away = since >= 300 && (r.wiper_sticks || since < 1500);
    r.winder->SetInput(0, 4, !away);
  } else {
    r.relay_on_ms = -1;
  }
  if (r.unwinder->IsJogging(0)) {
    if (r.unwinder_jog_ms < 0) r.unwinder_jog_ms = now;
    const int after = r.dancer_closes_after_ms;
    if (after >= 0 && now - r.unwinder_jog_ms >= after) r.unwinder->SetInput(0, 1, true);
  } else {
    r.unwinder_jog_ms = -1;
  }
}

bool Build(PLOTTER& m) {
  CTRL_BuildModel8Machine(m);
  Rig& r = *g_rig;
  r.winder = r.factory->Find("Winder+Wiper");
  r.unwinder = r.factory->Find("Unwinder");
  // The wiper down, the unwinder's dancer closed, the winder's open.
  r.winder->SetInput(0, 4, true);
  r.unwinder->SetInput(0, 1, true);
  m.AddCycleCallback(Physics, nullptr);
  return true;
}

void Release(PLOTTER&) { g_rig->winder = g_rig->unwinder = nullptr; }

class Model8LoopTest : public machine_testing::SimMachineTest {
 protected:
  Model8LoopTest() : SimMachineTest(false) {
    ModelId = 8;
    AddParms(machine_testing::MachineParms());
    AddParms({{"Devices.Enable.PMU_ISS_VEK184", 0},
              {"Devices.Enable.Carriage_VEK183", 1},
              {"Devices.Enable.Xaxis", 1},
              {"Devices.Enable.Yaxis", 1},
              {"Devices.Enable.Unwinder", 1},
              {"Devices.Enable.Winder", 1},
              {"Motion.Belt.VZ3MotorLocation", 0},
              {"Options.EnableDryer", 1},
              {"NVram.UnwinderRollDirection", -1},
              {"NVram.WinderRollDirection", 1},
              {"Options.ExternalUnwinderType", 0},
              {"Options.ExternalWinderType", 0}});
    LoadParms();
    rig_.factory = &factory_;
    g_rig = &rig_;
    UnitCommandState& s = UnitCommands();
    s.UW_OpmodeCounter = 0;
    for (auto& mode : s.EnableAutoMode) mode = 0;
    CTRL_ResetModel8Rolls();
    CTRL_ResetWiperCycle();
    StartMachine(8, {Build, Release});
  }
  ~Model8LoopTest() override {
    StopMachine();
    CTRL_ResetModel8Rolls();
    CTRL_ResetWiperCycle();
    for (auto& mode : UnitCommands().EnableAutoMode) mode = 0;
  }
  void Place(std::int32_t x, std::int32_t z) {
    Plotter().XAxisDevice->Axis(0)->actual_value = x;
    Plotter().ZAxisDevice->Axis(0)->actual_value = z;
  }
  static std::vector<std::int64_t> TerminalControl(SimBoard* b) {
    std::vector<std::int64_t> calls;
    for (const auto& c : b->Configs())
      if (c.key == "Terminal Control") calls.push_back(c.a);
    return calls;
  }

  machine_sim::RecordingFactory factory_;
  Rig rig_;
};

TEST_F(Model8LoopTest, WipingFailsWhenTheStrokeEndsAwayFromTheSwitch) {
  Place(kXcap, kWz + 1000);
  // The loop has copied the wiper-down switch in.
  ASSERT_TRUE(testing_support::WaitUntil([] { return CTRL_GetStatus(39) == 1; }));
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING), 1);
  EXPECT_EQ(rig_.strokes, 1);
  EXPECT_TRUE(filter_.Take().empty());
  rig_.wiper_sticks = true;
  {
    FastForward ff(10);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING), 0);
  }
  EXPECT_EQ(rig_.strokes, 2);
  EXPECT_EQ(filter_.Take(), std::vector<int>{55});
  EXPECT_EQ(CTRL_GetStatus(39), 0);
  EXPECT_EQ(UnitCommands().WiperJogOut, 0) << "the relay let go";
}

TEST_F(Model8LoopTest, RollModeCompletesThroughTheRollControl) {
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(TerminalControl(rig_.winder), std::vector<std::int64_t>{1});
  EXPECT_EQ(TerminalControl(rig_.unwinder), std::vector<std::int64_t>{1});
  EXPECT_EQ(rig_.winder->Axis(0)->jog_speed, 2000);
  EXPECT_EQ(rig_.unwinder->Axis(0)->jog_speed, -2000);
  // Back to manual with the unwinder's dancer open: the unwinder is jogged until it closes.
  rig_.unwinder->SetInput(0, 1, false);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  EXPECT_EQ(TerminalControl(rig_.winder), (std::vector<std::int64_t>{1, 0}));
  EXPECT_GE(rig_.unwinder->jogs_counted, 1);
  EXPECT_FALSE(rig_.unwinder->IsJogging(0));
  EXPECT_EQ(CTRL_Model8RollMode(), 0);
}

}  // namespace
