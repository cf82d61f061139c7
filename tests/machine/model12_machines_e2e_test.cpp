// Models 12 and 13 end to end: the machine built by its builder through the program's drivers
// on its whole simulated machine (tools/machine_sim: board 1 with both lines, the external
// rolls' boards 4 and 5, the winder's PLC) starts with every device made, passes the
// initialisation to state 3 (the moving roll homed onto its carriage's home switch, the ink
// supply's tanks loaded and its meniscus held) and runs a minute of machine time: the pressure
// roll down in follow mode, the external rolls in automatic mode while the belt feeds, carriage
// tanks drawn down and refilled by their pumps, the washer up with water, the belt heater on,
// keypad presses and a cover open for 3 s entering local mode, with no other error; a restart
// and a stop release every device once.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_units.h"
#include "machine/model12_builder.h"
#include "machine/model12_record.h"
#include "machine/pmu.h"
#include "machine/units/ext_rolls.h"
#include "machine/units/moving_roll.h"
#include "machine_sim/model12_machine.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using machine_sim::MachineChoice;
using machine_sim::Model12Machine;
using machine_testing::FastForward;
using testing_support::WaitUntil;
using Commands = std::vector<std::pair<int, int>>;
const std::vector<machine_testing::Raised> kNoError;

struct Case {
  const char* name;
  MachineChoice choice;
};

class Model12MachinesE2E : public machine_e2e::SimMachineE2ETest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  void StartMachine12() {
    // The roll directions the simulated external rolls wind (learned before); the belt heater
    // off until the minute, at 45.0 degrees; the washer at half its water flow (valve 1 only,
    // all the time).
    Start(GetParam().choice, CTRL_BuildModel12Machine,
          {{"NVram.ExtUnwinderRollDirection", 1},
           {"NVram.ExtWinderRollDirection", -1},
           {"Status.BeltHeater", 0},
           {"Settings.Belt.HeaterPower", 45},
           {"Settings.Washer.WaterFlow", 50}});
    while (platform::MainWindowQueue().Get(0)) {
    }
  }
  std::string ShowLog() const { return InkSupply() + machine_e2e::MachineLog(log_); }
  // The ink supply as the program reads it and as the simulated machine holds it.
  std::string InkSupply() const {
    const UnitsRecord& u = Units();
    std::ostringstream text;
    text << "PMU status " << Pmu().Status.Load() << ", controller " << Pmu().PidState.Load()
         << "; vacuum " << u.NegativeTankIn.Value() << ", pressure " << u.PositiveTankIn.Value()
         << ", meniscus " << Plotter().InkSupply.meniscus.Value() / 100 << " mbar, regulator "
         << u.PressureRegulatorOut.Value() / 100 << " mbar; valves 123/107/131 "
         << CTRL_GetStatus(123) << CTRL_GetStatus(107) << CTRL_GetStatus(131) << ", inlets ";
    for (int m = 0; m < 8; ++m) text << CTRL_GetStatus(115 + m);
    text << "\ntanks (level, pumped):";
    static_cast<Model12Machine&>(*machine_).WithTanks([&](machine_sim::TankPhysics& t) {
      for (int h = 0; h < machine_sim::TankPhysics::kTanks; ++h)
        text << " " << t.carriage[h].level << "/" << t.pumped[h];
      text << "; vacuum " << t.vacuum << ", meniscus " << t.meniscus_mbar << "\n";
    });
    return text.str();
  }
  Model12Machine& Machine() { return static_cast<Model12Machine&>(*machine_); }
  // The panel commands posted since the last call.
  static Commands Posted() {
    Commands got;
    while (auto m = platform::MainWindowQueue().Get(0))
      if (m->message == kWmPanelCommand)
        got.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
    return got;
  }
  static double DriveSpeed(cia402_sim::Cia402Drive* d) {
    return d->With([](cia402_sim::DriveModel& m) { return m.Velocity(); });
  }
  automation_test::LogCapture log_;
};

TEST_P(Model12MachinesE2E, StartsInitialisesRunsAMinuteRestartsAndStops) {
  StartMachine12();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  const std::size_t devices = factory_.Created().size();
  EXPECT_GE(devices, 15u);
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();

  // The initialisation homes the Z axis (model 12's two motors each to its own sensor), the
  // carriage, the wiper and the moving roll.
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  ASSERT_EQ(app_.MachineState(), 3) << testing::PrintToString(filter_.TakeRaised()) << ShowLog();
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
  Posted();
  // The moving roll's carriage, started along its travel, was brought back to the end of its
  // home switch, which is the roll's zero.
  double roll_mm = -1.0;
  Machine().WithMovingRoll([&](machine_sim::MovingRollModel& mr) { roll_mm = mr.PositionMm(); });
  EXPECT_NEAR(roll_mm, 1.0, 0.5);
  EXPECT_NEAR(CTRL_GetStatus(88), 0, 75);

  // The ink supply: the air pump has loaded the vacuum tank and stopped, the plant's air holds
  // the pressure tank, the meniscus is held at its 74 mbar with the inks' inlets open; the
  // program reads the tanks as they are.
  EXPECT_TRUE(WaitUntil([] {
    bool inlets = true;
    for (int m = 0; m < 4; ++m) inlets = inlets && CTRL_GetStatus(115 + m) == 1;
    return inlets && Pmu().Status == kPmuIdle && Units().PmuPumpOut == 0 &&
           std::fabs(Plotter().InkSupply.meniscus.Value() / 100 - 74.0) < 2.0;
  })) << InkSupply();
  EXPECT_EQ(Ctrl().InkSupplyReady, 1);
  double vacuum = 0.0;
  Machine().WithTanks([&](machine_sim::TankPhysics& t) { vacuum = t.vacuum; });
  EXPECT_GE(vacuum, 780.0);
  EXPECT_NEAR(Units().NegativeTankIn.Value(), vacuum, 5.0);
  EXPECT_NEAR(Units().PositiveTankIn.Value(), 6000.0, 5.0);

  // One minute of machine time.
  Model12Machine& machine = Machine();
  PLOTTER& m = Plotter();
  Model12Record& r = Model12();
  ExtRollsRecord& ext = ExtRolls();
  auto* roll = static_cast<MovingRoll*>(m.MovingRollDevice);
  ASSERT_NE(roll, nullptr);
  const std::int64_t minute_start = platform::MonotonicMs();
  const auto run_until = [&](std::int64_t at_ms) {
    return WaitUntil([&] { return platform::MonotonicMs() >= minute_start + at_ms; }, 120000);
  };
  const bool winder_plc = machine.Plc(Model12Machine::kExtWinder) != nullptr;
  const auto auto_mode = [&](ExtSide side) {
    return ext.unit[side].kind != 2 || ext.unit[side].State() == ExtRollUnit::kAuto;
  };

  // The keypad's "Moving roll auto" key held selects follow mode; the pressure roll goes down
  // and the mode becomes active.
  machine.Keypad().Press(2, 2);
  ASSERT_TRUE(WaitUntil([&] { return r.MovingRollAutoKey == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return Posted() == Commands{{53, 1}}; }));
  m.Introduction.PressureRoll = 1;
  ASSERT_TRUE(WaitUntil([&] { return roll->ModeState() == 7; })) << roll->ModeState() << ShowLog();
  EXPECT_EQ(m.Introduction.PrevIntroductionActiveMode, 2);
  bool down = false;
  machine.WithMovingRoll([&](machine_sim::MovingRollModel& mr) { down = mr.Lift() == 1.0; });
  EXPECT_TRUE(down);
  EXPECT_TRUE(WaitUntil([&] {
    return machine.Keypad().Lamp(10) == 3 && machine.Keypad().Lamp(2) == 3;
  })) << machine.Keypad().Lamp(10)
      << " " << machine.Keypad().Lamp(2);
  ASSERT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();

  // The washer goes up and washes with water 1.
  {
    FastForward ff(10);
    ASSERT_EQ(CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 1), 1)
        << testing::PrintToString(filter_.TakeRaised()) << ShowLog();
  }
  double frame = 0.0;
  machine.WithWasher([&](machine_sim::WasherModel& w) { frame = w.Frame(); });
  EXPECT_EQ(frame, 1.0);
  EXPECT_TRUE(WaitUntil([&] { return (machine.WasherOutputs() & 0x04) != 0; })) << "water 1";
  EXPECT_TRUE(WaitUntil([&] { return machine.WasherMotor().Speed() != 0; })) << "brushes turn";
  ASSERT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();

  // The external rolls go to automatic mode, the belt heater is switched on, then the belt feeds
  // for 20 s: the rolls hold their dancers, the moving roll stays in follow mode, the heater runs.
  QELparm::Find("Status.BeltHeater")->Set(1, false);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1)
      << testing::PrintToString(filter_.TakeRaised()) << ShowLog();
  EXPECT_TRUE(WaitUntil([&] { return auto_mode(kExtUnwinderSide) && auto_mode(kExtWinderSide); }));
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1)
      << testing::PrintToString(filter_.TakeRaised()) << ShowLog();
  const std::int64_t feed_start = platform::MonotonicMs() - minute_start;
  // Carriage tanks drawn down below their level-low mark during the feed: the front tank of ink
  // 1 and, on model 12, the rear tank of ink 2 (its pump on the second ink-supply board).
  const std::vector<int> drawn =
      GetParam().choice.model == 12 ? std::vector<int>{0, 9} : std::vector<int>{0};
  for (int second = 1; second <= 20; ++second) {
    ASSERT_TRUE(run_until(feed_start + 1000 * second));
    SCOPED_TRACE(testing::Message() << second << " s of feed");
    EXPECT_GT(machine.BeltSpeed(), 50.0);
    EXPECT_TRUE(auto_mode(kExtUnwinderSide));
    EXPECT_TRUE(auto_mode(kExtWinderSide));
    // Follow mode waits at its start for the media to outrun the roll's return speed.
    EXPECT_EQ(roll->ModeState(), 7);
    ASSERT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
    if (second == 8) {
      EXPECT_NE(DriveSpeed(machine.Drive("ExtUnwinder")), 0.0) << "the unwinder unwinds";
      if (winder_plc)
        EXPECT_TRUE(WaitUntil([&] {
          const modbus_sim::PlcSim& plc = *machine.Plc(Model12Machine::kExtWinder);
          return (plc.Register(100) & 7) == 1 && plc.Register(101) > 0;
        })) << "the winder's PLC told: moving forward";
      else
        EXPECT_NE(DriveSpeed(machine.Drive("ExtWinder")), 0.0) << "the winder winds";
      EXPECT_TRUE(machine.BeltHeaterRun());
      EXPECT_TRUE(machine.BeltHeaterFans());
      EXPECT_EQ(machine.BeltHeaterSetpoint(), 450);
    }
    if (second == 2)
      machine.WithTanks([&](machine_sim::TankPhysics& t) {
        for (int h : drawn) t.carriage[h].level = 30.0;
      });
    if (second == 12) {
      // Each pump refilled its tank past the mark and ran on for its second (4 % of the level);
      // no other tank was pumped.
      machine.WithTanks([&](machine_sim::TankPhysics& t) {
        for (int h = 0; h < machine_sim::TankPhysics::kTanks; ++h) {
          SCOPED_TRACE(testing::Message() << "tank " << h + 1);
          if (std::find(drawn.begin(), drawn.end(), h) == drawn.end()) {
            EXPECT_EQ(t.pumped[h], 0.0);
            continue;
          }
          EXPECT_GT(t.carriage[h].level, t.low_mark + 2.0);
          EXPECT_LT(t.carriage[h].level, t.low_mark + 7.0);
          EXPECT_NEAR(t.pumped[h], t.carriage[h].level - 30.0, 0.01);
        }
      });
      for (int h : drawn) EXPECT_EQ(Units().PumpSpeedOut[h], 0) << "pump " << h + 1;
    }
    if (second == 10) {
      // "Belt speed more" pressed and released: the belt jog-speed adjust, on and off.
      machine.Keypad().Press(9, 2);
      EXPECT_TRUE(WaitUntil([&] { return Units().StatusImage[187] == 1; }));
      machine.Keypad().Release(9, 2);
      Commands posted;
      EXPECT_TRUE(WaitUntil([&] {
        for (const auto& c : Posted()) posted.push_back(c);
        return posted.size() >= 2;
      }));
      EXPECT_EQ(posted, (Commands{{16, 1}, {16, 0}}));
    }
  }
  // The unwinder's dancer held off its ends and its upper limit (its controller has no integral
  // part: it settles off its set-point of 30 %).
  EXPECT_GT(ext.data[kExtUnwinderSide].dancer.Value(), 10.0);
  EXPECT_LT(ext.data[kExtUnwinderSide].dancer.Value(), 85.0);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0), 1);
  EXPECT_TRUE(WaitUntil([&] { return machine.BeltSpeed() == 0.0; }));
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  {
    FastForward ff(10);
    ASSERT_EQ(CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0), 1)
        << testing::PrintToString(filter_.TakeRaised()) << ShowLog();
    EXPECT_TRUE(WaitUntil([&] {
      machine.WithWasher([&](machine_sim::WasherModel& w) { frame = w.Frame(); });
      return frame == 0.0;
    })) << frame;
  }
  EXPECT_TRUE(WaitUntil([&] { return machine.WasherMotor().Speed() == 0; })) << "brushes stop";
  EXPECT_TRUE(WaitUntil([&] { return (machine.WasherOutputs() & 0x04) == 0; })) << "water off";
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();

  // A cover opens for 3 s: the machine enters local mode; closed again, its flag returns.
  CTRL_EnterRemoteMode();
  ASSERT_TRUE(WaitUntil([] { return Ctrl().RemoteMode.load() == 1; }));
  Posted();
  machine.SetSafetyInput(9, false);
  EXPECT_TRUE(WaitUntil([] { return CTRL_StatusFlag(kStatusCoversOpen); }));
  EXPECT_TRUE(WaitUntil([] { return Ctrl().RemoteMode.load() == 0; })) << "local mode";
  const std::int64_t opened = platform::MonotonicMs();
  {
    FastForward ff(10);
    ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= opened + 3000; }, 120000));
  }
  machine.SetSafetyInput(9, true);
  EXPECT_TRUE(WaitUntil([] { return !CTRL_StatusFlag(kStatusCoversOpen); }));
  // The supervision clears the flag first and logs last.
  EXPECT_TRUE(WaitUntil(
      [&] { return log_.Count("MediaFeedStop due to covers status changed") >= 2; }));
  EXPECT_EQ(log_.Count("MediaFeedStop due to covers status changed"), 2) << ShowLog();
  EXPECT_EQ(Posted(), (Commands{{105, 0}, {105, 0}}));

  // The rest of the minute; the auto key released, the pressure roll up.
  machine.Keypad().Release(2, 2);
  m.Introduction.PressureRoll = 0;
  {
    FastForward ff(10);
    ASSERT_TRUE(run_until(60000));
  }
  EXPECT_TRUE(WaitUntil([&] { return roll->UpDownState() == 0 && roll->ModeState() == 0; }));
  EXPECT_EQ(machine.WasherOutputRises(3), 1) << "water 1 ran once";
  EXPECT_EQ(machine.BeltHeaterFanRises(), 1);
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
  for (const auto& d : factory_.Created()) {
    SCOPED_TRACE(d.name);
    ASSERT_NE(d.driver, nullptr);
    EXPECT_FALSE(d.driver->Axis(0) != nullptr && d.driver->Axis(0)->fault) << "no device fault";
  }

  // A restart releases the machine's drivers and makes them anew; the stop releases them again
  // (a driver released twice or never fails the sanitizers' run).
  ASSERT_TRUE(RestartMachine(devices));
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  EXPECT_EQ(filter_.TakeRaised(), kNoError) << ShowLog();
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

INSTANTIATE_TEST_SUITE_P(Models, Model12MachinesE2E,
                         ::testing::Values(Case{"Model12", {.model = 12}},
                                           Case{"Model13", {.model = 13}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
