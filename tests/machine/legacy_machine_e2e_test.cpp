// The older generation end to end: a model-3 machine built by the legacy builder through the
// program's drivers (the motion unit with both parameter pages, the ink-supply unit, the washer)
// on tools/machine_sim's simulated units starts, passes the initialisation to state 3 with no
// error, runs a minute of machine time, and a restart and a stop release every device once; a Z
// home the unit never ends fails the initialisation with 505 after its 90 s; units reporting an
// older firmware are flashed by the real flashing tool at the start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ink_channels.h"
#include "machine/units/firmware_update.h"
#include "machine/units/legacy_builder.h"
#include "machine_sim/legacy_machine.h"
#include "platform/can_bus.h"
#include "platform/clock.h"
#include "sim_machine_e2e.h"
#include "support/small_firmware.h"
#include "support/wait_until.h"

namespace {

using canopen_sim::LegacyMotionNode;
using machine_testing::FastForward;
using testing_support::WaitUntil;

class LegacyMachineE2E : public machine_e2e::SimMachineE2ETest {
 protected:
  void StartModel3() { Start({.model = 3}, CTRL_BuildLegacyMachine); }
  canopen_sim::LegacyUnits& Units() {
    return static_cast<machine_sim::LegacyMachine&>(*machine_).Units();
  }
  std::string ShowLog() const { return machine_e2e::MachineLog(log_); }
  // Runs the initialisation to its end; the machine state it left.
  int Initialise() {
    EXPECT_TRUE(CTRL_StartInitSequence());
    EXPECT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
    return app_.MachineState();
  }
  automation_test::LogCapture log_;
};

TEST_F(LegacyMachineE2E, Model3StartsInitialisesRestartsAndStops) {
  StartModel3();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  std::vector<std::string> models;
  for (const auto& d : factory_.Created()) models.push_back(d.model);
  EXPECT_EQ(models, (std::vector<std::string>{"Motion3", "InkSupply3", "Legacy_WasherUnit"}));
  const std::size_t devices = factory_.Created().size();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  // The start sent both parameter pages.
  const auto pages = Units().motion.Parameters();
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0][99], 0);
  EXPECT_EQ(pages[1][99], 1);
  for (const char* unit : {"Motion", "InkSupply"}) {
    ASSERT_NE(factory_.FindDriver(unit), nullptr) << unit;
    EXPECT_EQ(factory_.FindDriver(unit)->VersionText(), "VEK801 V2.16") << unit;
  }
  EXPECT_EQ(log_.Count("VEK801 V2.16"), 2) << "each unit logs its version";

  // Both units answer: the loop runs on with no error.
  const std::uint32_t cycles = Plotter().Statistics().cycles;
  ASSERT_TRUE(WaitUntil([&] { return Plotter().Statistics().cycles > cycles + 400; }));
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // Z homed and lifted to the wiper, the wiper down, the belt checked, the carriage calibrated,
  // homed, parked over the capping and the capping closed.
  ASSERT_EQ(Initialise(), 3) << testing::PrintToString(filter_.Take()) << ShowLog();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  for (auto job : {LegacyMotionNode::kZHome, LegacyMotionNode::kXHome, LegacyMotionNode::kYMove,
                   LegacyMotionNode::kXMove})
    EXPECT_GE(Units().motion.Started(job), 1) << job;

  // A restart releases the units and makes them anew; the stop releases them again (a unit
  // released twice or never fails the sanitizers' run).
  ASSERT_TRUE(RestartMachine(devices)) << ShowLog();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

// A minute of machine time on the initialised machine: the washer up and down, a wiping, carriage
// moves, a belt feed, new ink settings applied (one page to the motion unit, one object to the
// ink-supply unit) and one error of the motion unit, acknowledged by the reset handshake; no other
// error.
TEST_F(LegacyMachineE2E, Model3RunsAMinuteOfMachineTime) {
  // The clock's step per cycle: 1 ms while the axes move (the unit's answers cross the bus's
  // threads, which a loaded machine may run late), 50 ms while the machine only waits.
  constexpr int kMoveStepMs = 1;
  constexpr int kWaitStepMs = 50;
  // Four inks installed, so that their targets reach the ink-supply unit.
  const auto installed = CTRL_InstalledInks;
  CTRL_InstalledInks = [] { return std::uint8_t{0x0F}; };
  struct Restore {
    std::uint8_t (*installed)();
    ~Restore() { CTRL_InstalledInks = installed; }
  } restore{installed};
  Start({.model = 3}, CTRL_BuildLegacyMachine,
        {{"InkSupply.Color1.TargetMeniscus", 20}, {"Settings.Washer.WaterFlow", 10}});
  ASSERT_EQ(Initialise(), 3) << testing::PrintToString(filter_.Take()) << ShowLog();
  ASSERT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  LegacyMotionNode& motion = Units().motion;
  // Each stretch sets the clock's step; the guard puts it back.
  FastForward steps(1);
  const std::int64_t minute_start = platform::MonotonicMs();
  const auto command = [&](int word, int a1 = 0, int a2 = 0, int a3 = 0) {
    const int result = CTRL_ExecuteCommand(word | kCtrlWaitFlag, a1, a2, a3);
    EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
    return result;
  };

  // The washer: raised 3.5 s after the motion unit's output went up, lowered 5.5 s after it fell.
  machine_testing::CycleStepMs() = kWaitStepMs;
  std::int64_t since = platform::MonotonicMs();
  ASSERT_EQ(command(CMD_WASHER, 1), 1) << ShowLog();
  EXPECT_GE(platform::MonotonicMs() - since, 3500);
  EXPECT_TRUE(motion.Output(12));
  EXPECT_EQ(UnitCommands().WasherUp, 1);
  since = platform::MonotonicMs();
  ASSERT_EQ(command(CMD_WASHER, 0), 1) << ShowLog();
  EXPECT_GE(platform::MonotonicMs() - since, 5500);
  EXPECT_FALSE(motion.Output(12));
  EXPECT_EQ(UnitCommands().WasherUp, 0);

  // A wiping over the capping: the wiper moved to its start and end positions and down again.
  machine_testing::CycleStepMs() = kMoveStepMs;
  const int wiper_runs = motion.Started(LegacyMotionNode::kWiper);
  ASSERT_EQ(command(CMD_WIPING), 1) << ShowLog();
  EXPECT_GE(motion.Started(LegacyMotionNode::kWiper), wiper_runs + 3);

  // The capping opens, the carriage goes out and back over the capping.
  const int x_moves = motion.Started(LegacyMotionNode::kXMove);
  ASSERT_EQ(command(CMD_SET_CAPPING, 0), 1) << ShowLog();
  for (int target : {20000, 5000, 1000}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(command(CMD_X_POSITION, target, 0, 100), 1) << ShowLog();
    EXPECT_EQ(motion.Encoder(0), target);
  }
  EXPECT_EQ(motion.Started(LegacyMotionNode::kXMove), x_moves + 3);

  // The belt feeds forward for 20 s: the unit's Y jog runs all the while.
  machine_testing::CycleStepMs() = kWaitStepMs;
  ASSERT_EQ(command(CMD_MEDIA_FEED, 1), 1) << ShowLog();
  const std::int64_t feed_start = platform::MonotonicMs();
  ASSERT_TRUE(WaitUntil([&] { return motion.Started(LegacyMotionNode::kYJog) >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= feed_start + 20000; }, 120000));
  const auto belt_jogs = [&] { return motion.Output(30) || motion.Output(31); };
  EXPECT_TRUE(belt_jogs()) << "the belt still feeds";
  ASSERT_EQ(command(CMD_MEDIA_FEED, 0), 1) << ShowLog();
  EXPECT_TRUE(WaitUntil([&] { return !belt_jogs(); }));

  // New ink settings: the water flow goes to page 0 and the ink target to the ink-supply unit,
  // each once.
  const std::size_t pages = motion.Parameters().size();
  const std::size_t objects = Units().ink_supply.Parameters().size();
  QELparm::Find("Settings.Washer.WaterFlow")->Set(55, false);
  QELparm::Find("InkSupply.Color1.TargetMeniscus")->Set(30, false);
  CTRL_ApplyInkSettings(1, 1);
  CTRL_ApplyAxisSettings(1, 1);
  ASSERT_TRUE(WaitUntil([&] {
    return motion.Parameters().size() > pages && Units().ink_supply.Parameters().size() > objects;
  })) << ShowLog();
  const auto page = motion.Parameters().back();
  EXPECT_EQ(page[99], 0);
  EXPECT_EQ(page[7], 0x05);
  EXPECT_EQ(Units().ink_supply.Parameters().back()[62], 30);
  EXPECT_EQ(motion.Parameters().size(), pages + 1);

  // The motion unit reports an error: raised once, the reset handshake acknowledges it.
  motion.ReportError(550);
  std::vector<int> raised;
  ASSERT_TRUE(WaitUntil([&] {
    for (int code : filter_.Take()) raised.push_back(code);
    return !motion.ErrorFlag();
  })) << ShowLog();
  EXPECT_EQ(raised, std::vector<int>{500});
  EXPECT_EQ(motion.ResetPulses(), 1);
  // The operator's answer to the error dialog clears the command error.
  EXPECT_TRUE(CTRL_CommandEvent(CMD_ERROR)->IsSet());
  CTRL_ClearCommandError();

  // The rest of the minute with the capping closed again.
  machine_testing::CycleStepMs() = kMoveStepMs;
  ASSERT_EQ(command(CMD_SET_CAPPING, 1), 1) << ShowLog();
  machine_testing::CycleStepMs() = kWaitStepMs;
  ASSERT_TRUE(
      WaitUntil([&] { return platform::MonotonicMs() >= minute_start + 60000; }, 120000));
  EXPECT_EQ(Units().ink_supply.Parameters().size(), objects + 1);
  EXPECT_EQ(motion.ResetPulses(), 1);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(app_.MachineState(), 3);
  EXPECT_EQ(CTRL_Control(0), 1);
}

// A model-9 machine whose units report V2.15 with V2.16 firmware files in the update folder: at
// the fieldbus start each unit's board is flashed by the real flashing tool, in a process of its
// own joined to the machine's CAN bus, through the boot loader the simulated unit carries; the
// start is repeated, the units then report and log V2.16, and the machine stops cleanly (it has
// no washer to lower).
TEST_F(LegacyMachineE2E, UnitsAreFlashedByTheFlashingToolAndStartAgain) {
  const std::string& firmware = testing_support::kSmallFirmware;
  const std::vector<std::uint8_t>& stream = testing_support::kSmallFirmwareStream;
  dir_.Write("Updates/Motion1step2-216.mhx", firmware);
  dir_.Write("Updates/InkSupply-216.mhx", firmware);

  // The tool joins the machine's bus through the bus's hub, named in its environment.
  int error = 0;
  const auto hub =
      platform::CanLink::Listen(platform::CanBusNamed(machine_e2e::kCardBus), 0, &error);
  ASSERT_NE(hub, nullptr) << error;
  const std::string tool = dir_.path() + "/flash_tool.sh";
  dir_.Write("flash_tool.sh", "#!/bin/sh\nPLX_CAN_LINK=" + std::to_string(hub->Port()) +
                                  " exec '" VANTELFLASH_PROGRAM "' \"$@\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  SetFlashToolPath(tool);
  ResetFlashedFirmware();
  struct Restore {
    ~Restore() {
      SetFlashToolPath("");
      ResetFlashedFirmware();
    }
  } restore;

  canboot_sim::BootLoader* loaders[2] = {};
  on_machine_made_ = [&](machine_sim::SimulatedMachine& machine) {
    canopen_sim::LegacyUnits& units = static_cast<machine_sim::LegacyMachine&>(machine).Units();
    int i = 0;
    for (canopen_sim::LegacyUnitNode* unit :
         std::initializer_list<canopen_sim::LegacyUnitNode*>{&units.motion, &units.ink_supply}) {
      unit->SetFirmwareVersion(215);
      loaders[i++] = &unit->CarryBootLoader(216);
    }
  };
  Start({.model = 9}, CTRL_BuildLegacyMachine);
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  ASSERT_TRUE(Plotter().Running()) << ShowLog();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(loaders[i], nullptr);
    EXPECT_TRUE(loaders[i]->Finished());
    EXPECT_EQ(loaders[i]->Image(), stream);
  }
  for (const char* unit : {"Motion", "InkSupply"}) {
    ASSERT_NE(factory_.FindDriver(unit), nullptr) << unit;
    EXPECT_EQ(factory_.FindDriver(unit)->VersionText(), "VEK801 V2.16") << unit;
  }
  // Each flash repeats the start: the motion unit's flash, then the ink supply's (the motion unit
  // now reporting V2.16), then both reporting it.
  EXPECT_EQ(log_.Count("Acc.Connect: restart required..."), 2) << ShowLog();
  EXPECT_EQ(log_.Count("VEK801 V2.16"), 3) << ShowLog();
  EXPECT_EQ(log_.Count("VEK801 V2.15"), 0);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_EQ(log_.Count("Rejecting CMD_WASHER already in progress!"), 0);
}

// The executor gives up its wait after 45 s, which fails the initialisation; the unit's Z home
// runs on until its own 90 s and then reports 505.
TEST_F(LegacyMachineE2E, ZHomeNeverEndingFailsTheInitialisationWith505After90s) {
  StartModel3();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  Units().motion.SetTiming(LegacyMotionNode::kZHome, {10, LegacyMotionNode::kNever});
  const std::int64_t start = platform::MonotonicMs();
  FastForward ff;
  EXPECT_EQ(Initialise(), 1);
  std::vector<int> raised;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int code : filter_.Take()) raised.push_back(code);
        return std::find(raised.begin(), raised.end(), 505) != raised.end();
      },
      120000))
      << testing::PrintToString(raised) << ShowLog();
  EXPECT_GE(platform::MonotonicMs() - start, 90000);
  EXPECT_EQ(app_.MachineState(), 1);
  EXPECT_EQ(Units().motion.Started(LegacyMotionNode::kXHome), 0);
}

}  // namespace
