// Models 10, 11 and 14 end to end: each machine built through the program's drivers on its
// whole simulated machine (tools/machine_sim) starts, passes the initialisation to state 3 and
// runs a minute of machine time: its rolls in automatic mode while the belt feeds, the dryer and
// the IR lamps on and off, a wiping, the rolls back to manual; a restart and a stop release every
// device once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_control.h"
#include "machine/model10_builder.h"
#include "machine/roll_control.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "platform/clock.h"
#include "machine_sim/roll_machine.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using machine_sim::MachineChoice;
using machine_testing::FastForward;
using testing_support::WaitUntil;

struct Case {
  const char* name;
  MachineChoice choice;
};

class RollMachinesE2E : public machine_e2e::SimMachineE2ETest,
                        public ::testing::WithParamInterface<Case> {};

TEST_P(RollMachinesE2E, StartsInitialisesRunsAMinuteRestartsAndStops) {
  // The roll directions the simulated rolls wind (learned before); the dryer at full duty, the
  // IR lamps at half power, no idle switch-off.
  Start(GetParam().choice, CTRL_BuildModel10Machine,
        {{"NVram.UnwinderRollDirection", 1},
         {"NVram.WinderRollDirection", -1},
         {"Options.EnableDryer", 1},
         {"Options.EnableIRlamps", 1},
         {"Settings.Belt.DryerPower", 100},
         {"Settings.Belt.HeatersTimeout", 0},
         {"Settings.Belt.IRpower", 50}});
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  const std::size_t devices = factory_.Created().size();
  EXPECT_GE(devices, 7u);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  automation_test::LogCapture log;
  const auto show_log = [&] { return machine_e2e::MachineLog(log); };
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  ASSERT_EQ(app_.MachineState(), 3) << testing::PrintToString(filter_.Take()) << show_log();
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  // One minute of machine time. 20 s of feed (the Y drive enabled as a job does): the rolls go
  // to automatic mode and their controllers hold the dancers while the belt runs, no roll limit
  // reached; a job prints with the dryer and the IR lamps on for its first part.
  auto& machine = static_cast<machine_sim::RollMachine&>(*machine_);
  RollControlRecord& rc = RollControl();
  CTRL_SetOutput(9, 1);
  CTRL_SetOutput(72, 1);  // the dryer
  CTRL_SetOutput(74, 1);  // the IR lamps
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1)
      << testing::PrintToString(filter_.Take()) << show_log();
  ASSERT_TRUE(WaitUntil([&] {
    return rc.unwinder.State() == RollUnit::kAuto && rc.winder.State() == RollUnit::kAuto;
  }));
  CTRL_SetOutput(3, 1);  // printing: the IR lamps light
  const std::int64_t minute_start = platform::MonotonicMs();
  const auto run_until = [&](std::int64_t at_ms) {
    return WaitUntil([&] { return platform::MonotonicMs() >= minute_start + at_ms; }, 120000);
  };
  for (int second = 1; second <= 20; ++second) {
    ASSERT_TRUE(run_until(1000 * second));
    SCOPED_TRACE(testing::Message() << second << " s of feed");
    EXPECT_GT(machine.BeltSpeed(), 50.0);
    EXPECT_EQ(rc.unwinder.State(), RollUnit::kAuto);
    EXPECT_EQ(rc.winder.State(), RollUnit::kAuto);
    ASSERT_EQ(filter_.Take(), std::vector<int>{}) << show_log();
    if (second == 10) {
      // Heater and fan run, the lamps are lit and report ready; then the dryer is switched off.
      EXPECT_TRUE(WaitUntil([&] { return machine.Output(3, 14) && machine.Output(3, 13); }));
      EXPECT_TRUE(WaitUntil([&] { return machine.Output(3, 6) && machine.IrLampsOkRises() == 1; }));
      EXPECT_EQ(machine.IrPower(), 32767);  // trunc(50 x 655.35)
      CTRL_SetOutput(72, 0);
    }
    if (second == 13) {
      // The job ends: the IR power drops at once, the lamps stay enabled for their run-on.
      CTRL_SetOutput(3, 0);
      CTRL_SetOutput(74, 0);
      EXPECT_TRUE(WaitUntil([&] { return machine.IrPower() == 0; }));
      EXPECT_FALSE(machine.Output(3, 14)) << "the heater went off with its request";
      EXPECT_TRUE(machine.Output(3, 13)) << "the fan runs on";
    }
  }
  // The unwinder's dancer is held off its ends (the standard unwinder's controller has no
  // integral part at its defaults: it settles off its setpoint).
  EXPECT_GT(rc.unwinder_dancer.Percent(), 20.0);
  EXPECT_LT(rc.unwinder_dancer.Percent(), 80.0);

  // The feed stops and the rolls go back to manual mode.
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0), 1);
  EXPECT_TRUE(WaitUntil([&] {
    return rc.unwinder.State() == RollUnit::kIdle && rc.winder.State() == RollUnit::kIdle;
  }));
  EXPECT_TRUE(WaitUntil([&] { return machine.BeltSpeed() == 0.0; }));
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  // A wiping: the wiper board runs to its start and end positions and back down.
  const auto wiper_moves = [&] {
    return machine.Wiper().With([](canopen_sim::AxisBoardModel& m) { return m.Positionings(); });
  };
  const int moves = wiper_moves();
  {
    FastForward ff(10);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING | kCtrlWaitFlag), 1)
        << testing::PrintToString(filter_.Take()) << show_log();
  }
  EXPECT_GE(wiper_moves(), moves + 3);

  // The rest of the minute: the fan's run-on and the lamps' run-on end.
  {
    FastForward ff(10);
    ASSERT_TRUE(run_until(60000));
  }
  EXPECT_TRUE(WaitUntil([&] {
    return !machine.Output(3, 13) && !machine.Output(3, 14) && !machine.Output(3, 6);
  })) << "dryer and IR lamps off";
  EXPECT_EQ(machine.OutputRises(3, 14), 1) << "the heater ran once, at full duty";
  EXPECT_EQ(machine.OutputRises(3, 13), 1);
  EXPECT_EQ(machine.OutputRises(3, 6), 1);
  EXPECT_EQ(machine.IrPowerPeak(), 32767);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << show_log();
  for (const auto& d : factory_.Created()) {
    SCOPED_TRACE(d.name);
    ASSERT_NE(d.driver, nullptr);
    EXPECT_FALSE(d.driver->Axis(0) != nullptr && d.driver->Axis(0)->fault) << "no device fault";
  }

  // A restart releases the machine's drivers and makes them anew; the stop releases them again
  // (a driver released twice or never fails the sanitizers' run).
  ASSERT_TRUE(RestartMachine(devices));
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  // The restart's pause lets the test's clock leap past the nodes' guard time now and then: a
  // node-guarding report (419) is the only error the restart may leave.
  for (int code : filter_.Take()) EXPECT_EQ(code, 419);
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

TEST_P(RollMachinesE2E, RunsFiveSecondsOnTheRealTimer) {
  platform::SystemClock system;
  platform::ScopedClock real(system);
  Start(GetParam().choice, CTRL_BuildModel10Machine,
        {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", -1}});
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  const std::uint32_t cycles = Plotter().Statistics().cycles;
  const std::int64_t start = platform::MonotonicMs();
  ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= start + 5000; }, 20000));
  EXPECT_TRUE(Plotter().Running());
  EXPECT_GT(Plotter().Statistics().cycles, cycles + 2500);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});
  EXPECT_EQ(CTRL_Control(0), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Models, RollMachinesE2E,
    ::testing::Values(Case{"StandardNarrowUsb2can", {.model = 10, .usb2can = true}},
                      Case{"BigRollWide", {.model = 11}}, Case{"DualUnwinder", {.model = 14}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
