// The unit commands on a simulated machine: the general builders make the wiper and carriage
// boards, a test builder adds X, Y, washer and roll drives, all simulated boards carried out by
// the real automation loop; stand-ins of later units (roll units, washer, pressure roll) run as
// a cycle callback. Each cycle lets 1 ms of the test's clock pass, more while a command waits
// out a limit of its own.

#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "error_filters.h"
#include "fieldbus/fieldbus_manager.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine/meter_counter.h"
#include "machine/roll_control.h"
#include "machine/units/legacy_washer.h"
#include "machine/units/washer_unit.h"
#include "machine_sim/recording_factory.h"
#include "machine_sim/washer_model.h"
#include "print/print_path.h"
#include "sim_machine.h"
#include "support/wait_until.h"

namespace {

using machine_sim::SimBoard;
using machine_testing::FastForward;
using machine_testing::kMm;
using machine_testing::kRealWaitMs;
using machine_testing::kWz;
using machine_testing::kXcap;
using machine_testing::kZcap;
using machine_testing::kZoff;
using machine_testing::Sim;

constexpr double kRollDiameter = 200.0;
constexpr int kCountsPerRev = 1000;

struct Rig {
  SimBoard* x = nullptr;
  SimBoard* y = nullptr;
  SimBoard* washer = nullptr;
  SimBoard* winder = nullptr;
  SimBoard* unwinder = nullptr;
  std::atomic<bool> pressure_roll_serves{true};
  std::atomic<bool> rolls_answer{true};
  std::atomic<int> applied[UnitCommandState::kRolls] = {};
  // Where the belt stood when the machine was built; the stand-ins read it in the loop.
  std::atomic<std::int32_t> y_start{0};
  // The capping drive of models 0 to 2: follows the open request, its sensor answering after
  // this many ms (-1: never).
  std::atomic<int> capping_delay_ms{2000};
  int capping_target = -1;
  std::int64_t capping_since = 0;
  // Model 12 with the belt washer unit itself, over the washer model (the loop's own).
  bool belt_washer = false;
  WasherUnit* washer_unit = nullptr;
  machine_sim::WasherModel washer_model;
  std::int64_t washer_model_ms = -1;
};
Rig* g_rig = nullptr;

// The units of later parts, as far as these commands see them.
void StandIns(void*) {
  machine_testing::StepClock();
  Rig& r = *g_rig;
  UnitCommandState& s = UnitCommands();
  if (r.rolls_answer) {
    bool changed = false;
    for (int i = 0; i < UnitCommandState::kRolls; ++i) {
      const int want = s.EnableAutoMode[i];
      if (r.applied[i].exchange(want) != want) changed = true;
    }
    if (changed)
      if (platform::Event* e = CTRL_CommandEvent(CMD_UW_SETOPMODE)) e->Set();
  }
  std::atomic<std::uint8_t>& request = CurrentJob().pressure_roll_down_request;
  if (r.pressure_roll_serves && request.load() != 0) {
    IoStore(Plotter().Io.byte[96], std::uint8_t{1});  // the roll's down sensor
    request = 0;
  }
  if (ModelId <= 2) {
    const int want = Ctrl().CappingOpenRequest;
    const std::int64_t now = platform::MonotonicMs();
    UnitsRecord& u = Units();
    if (want != r.capping_target) {
      r.capping_target = want;
      r.capping_since = now;
      u.StatusImage[33] = 0;
      u.StatusImage[34] = 0;
    }
    const int delay = r.capping_delay_ms;
    if (delay >= 0 && now - r.capping_since >= delay) {
      u.StatusImage[34] = want ? 1 : 0;
      u.StatusImage[33] = want ? 0 : 1;
    }
  }
  if (r.washer) s.WasherUp = r.washer->Axis(0)->actual_value != 0 ? 1 : 0;
  if (r.washer_unit) {
    // The model moves by the clock's step; its sensors reach the module's inputs.
    const std::int64_t now = platform::MonotonicMs();
    const WasherBytes& io = WasherIo();
    if (r.washer_model_ms >= 0)
      r.washer_model.Step(static_cast<int>(now - r.washer_model_ms),
                          {IoLoad(io.move_up) != 0, IoLoad(io.blade_up_out) != 0,
                           IoLoad(io.blade_rot) != 0, IoLoad(io.blade_unlock) != 0});
    r.washer_model_ms = now;
    const machine_sim::WasherSensors w = r.washer_model.Sensors();
    auto* control = static_cast<SimBoard*>(r.washer_unit->Control());
    control->SetInput(0, 5, w.washer_up);
    control->SetInput(0, 8, w.in_position);
    auto* motor = static_cast<SimBoard*>(r.washer_unit->Motor());
    motor->SetInput(0, 1, w.thermal_front);
    motor->SetInput(0, 2, w.thermal_rear);
  }
  // The rolls turn with the belt: 200 mm rolls, 1000 counts a turn.
  if (r.y && r.winder && r.unwinder) {
    const double mm = static_cast<double>(r.y->Axis(0)->actual_value - r.y_start.load()) / kMm;
    const auto counts = static_cast<std::int32_t>(
        std::lround(mm / (std::numbers::pi * kRollDiameter) * kCountsPerRev));
    r.winder->Axis(0)->actual_value = counts;
    r.unwinder->Axis(0)->actual_value = -counts;
    r.winder->Axis(0)->device_status[1] = 1;
    r.unwinder->Axis(0)->device_status[1] = 1;
  }
}

bool BuildSimulatedMachine(PLOTTER& m) {
  Rig& r = *g_rig;
  CTRL_AddWiper();
  CTRL_AddCarriage(true);
  r.x = Sim("LXM32i", "Xaxis", 1, "ixxat_can:1");
  r.y = Sim("LXM32i", "Yaxis", 2, "ixxat_can:2");
  r.y_start = r.y->Axis(0)->actual_value;
  m.XAxisDevice = r.x;
  m.YAxisDevice = r.y;
  if (ModelId == 12 && r.belt_washer) {
    r.washer_unit = new WasherUnit("Washer", 10607);
    m.WasherDevice = m.AddDevice(r.washer_unit);
  } else if (ModelId == 12) {
    r.washer = Sim("SIM", "Washer", 30, "vantel_vek:1->can1:30");
    m.WasherDevice = r.washer;
  }
  // The older models' washer, which tells its position itself.
  if (ModelId >= 3 && ModelId <= 6) m.WasherDevice = m.AddDevice(new Legacy_WasherUnit("Washer", 0));
  if (ModelId == 10) {
    r.winder = Sim("LXM32i", "Winder", 5, "ixxat_can:5");
    r.unwinder = Sim("LXM32i", "Unwinder", 6, "ixxat_can:6");
    m.WinderDevice = r.winder;
    m.UnwinderDevice = r.unwinder;
  }
  Units().WiperSpeed = 1000;
  m.AddCycleCallback(StandIns, nullptr);
  return true;
}

void ReleaseSimulatedMachine(PLOTTER&) {
  Rig& r = *g_rig;
  r.x = r.y = r.washer = r.winder = r.unwinder = nullptr;
  r.washer_unit = nullptr;
}

class CommandsTest : public machine_testing::SimMachineTest {
 protected:
  CommandsTest() : SimMachineTest(false) {
    ModelId = 10;
    AddParms(machine_testing::MachineParms());
    AddParms({{"Settings.Unwinder.NearEndDiameter", 250},
              {"Settings.EventLog.RequestPowerOffReason", 0}});
    parms_.push_back(std::make_unique<QELparm>("Status.PressureRoll", 0, 0, 1,
                                               static_cast<double*>(nullptr), 50, "%.0lf"));
    // The current media's tension, which has an id and no name.
    parms_.push_back(std::make_unique<QELparm>("", 10, 50, 100, static_cast<double*>(nullptr),
                                               178, "%.0f %%"));
    LoadParms();
    g_rig = &rig_;
    UnitsRecord& u = Units();
    u.UnwinderCountsPerRev = kCountsPerRev;
    u.WinderCountsPerRev = kCountsPerRev;
    for (ScaledPoint* p : {&u.UnwinderDiameter, &u.WinderDiameter}) {
      p->gain = 0.1;
      p->raw = 0;
    }
    CTRL_ResetRollDiameters();
    UnitCommandState& s = UnitCommands();
    s.UW_OpmodeCounter = 0;
    for (auto& mode : s.EnableAutoMode) mode = 0;
    IoStore(Plotter().Io.byte[96], std::uint8_t{0});
    s.WasherUp = 0;
    Plotter().MediaFeeding.value = 0;
  }
  ~CommandsTest() override {
    StopMachine();
    RollControl().winder_setpoint = 0.0;
    Plotter().MediaFeeding.value = 0;
    // The older models' capping sensors that the stand-ins drove.
    Units().StatusImage[33] = 0;
    Units().StatusImage[34] = 0;
  }
  void Start(int model) { StartMachine(model, {BuildSimulatedMachine, ReleaseSimulatedMachine}); }
  // Where the carriage, the head and the wiper stand.
  void Place(std::int32_t x, std::int32_t z, bool wiper_down) {
    rig_.x->Axis(0)->actual_value = x;
    Plotter().ZAxisDevice->Axis(0)->actual_value = z;
    Plotter().WiperDevice->Axis(0)->home_input = wiper_down ? 1 : 0;
  }

  machine_sim::RecordingFactory factory_;
  Rig rig_;
};

TEST_F(CommandsTest, MediaFeedDirectionsAndRollMode) {
  Start(10);
  UnitCommandState& s = UnitCommands();
  SimBoard* y = rig_.y;
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(Plotter().MediaFeeding.value.load(), 1);
  EXPECT_TRUE(y->IsJogging(0));
  EXPECT_EQ(y->Axis(0)->jog_direction, 1);
  EXPECT_EQ(y->Axis(0)->jog_speed, 500);
  EXPECT_EQ(s.UW_OpmodeCounter, 1);
  EXPECT_EQ(s.EnableAutoMode[UnitCommandState::kWinder], 1);
  // The same direction again: nothing. The loop counts the running jog first.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return y->jogs_counted >= 1; }, kRealWaitMs));
  const int jogs = y->jogs_counted;
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(y->jogs_counted, jogs);
  EXPECT_EQ(s.UW_OpmodeCounter, 1);
  // Reverse: the forward feed stops first, then the belt runs backward.
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, -1), 1);
  EXPECT_EQ(Plotter().MediaFeeding.value.load(), -1);
  EXPECT_EQ(y->Axis(0)->jog_direction, 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return y->jogs_counted > jogs; }, kRealWaitMs));
  EXPECT_EQ(s.UW_OpmodeCounter, 1) << "one stop, one start";
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0), 1);
  EXPECT_EQ(Plotter().MediaFeeding.value.load(), 0);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !y->IsJogging(0); }, kRealWaitMs));
  EXPECT_EQ(s.UW_OpmodeCounter, 0);
  EXPECT_EQ(s.EnableAutoMode[UnitCommandState::kWinder], 0);
  EXPECT_EQ(Ctrl().BeltRestartPause, 1);
  EXPECT_TRUE(filter_.Take().empty());
}

TEST_F(CommandsTest, MediaFeedRaisesThePressureRollAndBoundsItsWait) {
  Start(10);
  parms[50].Set(1, false);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(CTRL_GetStatus(96), 1);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0), 1);
  // Nobody clears the request: the feed fails after the command's 30 s, not never.
  rig_.pressure_roll_serves = false;
  automation_test::LogCapture log;
  {
    FastForward ff;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 0);
  }
  EXPECT_EQ(log.Count("CMD_MEDIA_FEED: pressure roll down request not served after 30 s"), 1);
  EXPECT_EQ(CurrentJob().pressure_roll_down_request.load(), 0);
  EXPECT_TRUE(CTRL_CommandEvent(CMD_MEDIA_FEED)->IsSet()) << "free for the next caller";
}

TEST_F(CommandsTest, CappingChecksTheCarriageAndLowersTheHeads) {
  Start(12);
  const struct {
    std::int32_t x;
    bool z_ready;
    bool wiper_down;
    int result;
    std::vector<int> errors;
  } cases[] = {
      {kXcap + 120, true, true, 1, {}},    // 1.2 mm away: closes
      {kXcap - 130, true, true, 0, {52}},  // 1.3 mm: wrong position
      {kXcap, false, true, 0, {77}},       // Z not ready
      {kXcap, true, false, 0, {57}},       // wiper engaged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    CTRL_ClearCommandError();
    Place(c.x, kWz + 1000, c.wiper_down);
    Plotter().ZAxisDevice->Axis(0)->ready = c.z_ready ? 1 : 0;
    automation_test::LogCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 1), c.result);
    EXPECT_EQ(filter_.Take(), c.errors);
    if (c.result == 1) {
      EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kZcap);
    }
    if (!c.errors.empty() && c.errors[0] == 52) {
      EXPECT_EQ(log.Count("CMD_SET_CAPPING - Encoder X in wrong position: expected=100000, "
                          "current=99870"),
                1);
    }
    EXPECT_TRUE(CTRL_CommandEvent(CMD_SET_CAPPING)->IsSet());
    Plotter().ZAxisDevice->Axis(0)->ready = 1;
  }
  // Opening lifts the heads to the wiping height + 4 mm.
  CTRL_ClearCommandError();
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 0), 1);
  EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kWz + 4 * kMm);
}

TEST_F(CommandsTest, WasherAlreadyThereAndRaisedBeforeAForwardFeed) {
  Start(12);
  automation_test::LogCapture log;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0), 1);
  EXPECT_EQ(log.Count("Washer already in requested position"), 1);
  QELparm::Find("Status.Washer")->Set(1, false);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(rig_.washer->Axis(0)->actual_value, 1);
  EXPECT_TRUE(testing_support::WaitUntil([] { return UnitCommands().WasherUp == 1; }, kRealWaitMs));
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, -1), 1);
  EXPECT_EQ(rig_.washer->Axis(0)->actual_value, 0) << "down before the belt runs backward";
  EXPECT_EQ(UnitCommands().WasherBusy, 0);
}

TEST_F(CommandsTest, WasherCommandsOnTheOlderWasher) {
  Start(3);
  automation_test::LogCapture log;
  machine_testing::FastForward fast(50);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0), 1);
  EXPECT_EQ(log.Count("Washer already in requested position"), 1);
  QELparm::Find("Status.Washer")->Set(1, false);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(LegacyWasherRaiseCommand(), 1);
  EXPECT_TRUE(testing_support::WaitUntil([] { return UnitCommands().WasherUp == 1; }, kRealWaitMs));
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, -1), 1);
  EXPECT_EQ(LegacyWasherRaiseCommand(), 0) << "down before the belt runs backward";
  EXPECT_TRUE(testing_support::WaitUntil([] { return UnitCommands().WasherUp == 0; }, kRealWaitMs));
  EXPECT_EQ(UnitCommands().WasherBusy, 0);
}

// Model 9 and the roll machines have no washer: lowering it (as the stop and the cleaning do on
// every model) is done at once, with no rejection.
TEST_F(CommandsTest, AMachineWithoutAWasherAnswersItsCommandDone) {
  for (int model : {9, 10}) {
    SCOPED_TRACE(model);
    Start(model);
    ASSERT_EQ(Plotter().WasherDevice, nullptr);
    automation_test::LogCapture log;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0), 1);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER, 0), 0);
    EXPECT_EQ(CTRL_WaitPending(CMD_WASHER, 30), 1);
    EXPECT_EQ(CTRL_Control(0), 1);
    EXPECT_EQ(log.Count("Rejecting CMD_WASHER already in progress!"), 0);
    EXPECT_EQ(log.Count("Washer cmd (down)"), 0);
    EXPECT_EQ(filter_.Take(), std::vector<int>{});
    StopMachine();
  }
}

TEST_F(CommandsTest, WasherCommandsOnTheBeltWasher) {
  rig_.belt_washer = true;
  Start(12);
  // The drawer stands in its place.
  ASSERT_TRUE(testing_support::WaitUntil([] { return IoLoad(WasherIo().in_position) != 0; },
                                         kRealWaitMs));
  automation_test::LogCapture log;
  machine_testing::FastForward fast(20);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WASHER | kCtrlWaitFlag, 0), 1);
  EXPECT_EQ(log.Count("Washer already in requested position"), 1);
  QELparm::Find("Status.Washer")->Set(1, false);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  EXPECT_EQ(UnitCommands().WasherUp, 1) << "raised before the belt runs forward";
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return rig_.washer_unit->IsJogging(0) && rig_.washer_unit->Washing(); }, kRealWaitMs));
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, -1), 1);
  EXPECT_EQ(UnitCommands().WasherUp, 0) << "down before the belt runs backward";
  EXPECT_EQ(IoLoad(WasherIo().move_up), 0);
  EXPECT_FALSE(rig_.washer_unit->IsJogging(0));
  EXPECT_EQ(UnitCommands().WasherBusy, 0);
  EXPECT_EQ(log.Count("Move timeout"), 0);
}

TEST_F(CommandsTest, WiperCommandsAndTheirLowestHeights) {
  Start(10);
  SimBoard* wiper = factory_.Find("Wiper");
  ASSERT_NE(wiper, nullptr);
  const struct {
    int position;
    std::int32_t z;
    int result;
    std::int32_t target;
    std::int32_t speed;
  } cases[] = {
      {2, kWz - 20, 1, 9000, 33},  // 0.2 mm below Wz: allowed for the end position
      {2, kWz - 40, 0, 0, 0},      // 0.4 mm below: 56
      {1, kWz + 20, 0, 0, 0},      // the start position needs Wz + 0.3 mm
      {1, kWz + 30, 1, 2000, 22},
      {3, kWz + 30, 1, 2 * 459000, 11},  // twice the down position
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position * 100000 + c.z);
    CTRL_ClearCommandError();
    Place(kXcap, c.z, true);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_MOVETO | kCtrlWaitFlag, c.position), c.result);
    if (c.result == 1) {
      EXPECT_EQ(wiper->Axis(0)->actual_value, c.target);
      EXPECT_EQ(wiper->Axis(0)->move_speed, c.speed);
      EXPECT_TRUE(filter_.Take().empty());
    } else {
      EXPECT_EQ(filter_.Take(), std::vector<int>{56});
    }
  }
  // The wiper jog runs the axis negative at the builder's wiper speed.
  CTRL_ClearCommandError();
  Place(kXcap, kWz + 200, true);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_JOG, 1), 0);
  EXPECT_TRUE(wiper->IsJogging(0));
  EXPECT_EQ(wiper->Axis(0)->jog_direction, 0);
  EXPECT_EQ(wiper->Axis(0)->jog_speed, 1000);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_JOG | kCtrlWaitFlag, 0), 1);
  EXPECT_FALSE(wiper->IsJogging(0));
}

TEST_F(CommandsTest, WiperHomeFindsDownOrGivesUpAfterItsLimit) {
  Start(10);
  SimBoard* wiper = factory_.Find("Wiper");
  Place(kXcap, kWz + 200, true);
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_HOME | kCtrlWaitFlag), 1);
  EXPECT_EQ(wiper->homes_counted, 1);
  EXPECT_EQ(wiper->Axis(0)->actual_value, -1000) << "models 10, 11 and 14 move to -1000";
  // A wiper that never reports down: jogged, then given up after 30 s.
  Place(kXcap, kWz + 200, false);
  automation_test::LogCapture log;
  {
    FastForward ff;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPER_HOME | kCtrlWaitFlag), 0);
  }
  EXPECT_EQ(log.Count("CMD_WIPER_HOME: wiper not down after 30 s"), 1);
  EXPECT_GE(wiper->jogs_counted, 1);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return !wiper->IsJogging(0); }, kRealWaitMs));
  EXPECT_EQ(wiper->homes_counted, 1);
}

TEST_F(CommandsTest, WipingRunsItsStrokesAndFailsOnAFailedOne) {
  Start(10);
  SimBoard* wiper = factory_.Find("Wiper");
  SimBoard* z = static_cast<SimBoard*>(Plotter().ZAxisDevice);
  Place(kXcap, kWz + 1000, true);
  const int z_moves = z->moves_counted;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING), 1) << "always waited";
  EXPECT_EQ(z->moves_counted - z_moves, 3);
  EXPECT_EQ(wiper->moves_counted, 3);
  EXPECT_EQ(wiper->Axis(0)->actual_value, 459000) << "back down";
  EXPECT_EQ(z->Axis(0)->actual_value, kWz + 4 * kMm);
  // A stroke that fails raises its error before done: the wiping fails.
  wiper->fail_code = 509;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING), 0);
  EXPECT_EQ(filter_.Take(), std::vector<int>{509});
  wiper->fail_code = 0;
}

TEST_F(CommandsTest, RollModeCountsItsUsers) {
  Start(10);
  UnitCommandState& s = UnitCommands();
  const struct {
    int mode;
    int count, rolls;
  } steps[] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 2, 1}, {0, 1, 1}, {0, 0, 0}, {0, 0, 0}};
  for (const auto& step : steps) {
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, step.mode), 1);
    EXPECT_EQ(s.UW_OpmodeCounter, step.count);
    EXPECT_EQ(s.EnableAutoMode[UnitCommandState::kUnwinder], step.rolls);
  }
  // Rolls that never answer: the wait gives up after its limit and frees the command.
  rig_.rolls_answer = false;
  {
    FastForward ff;
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 2), 0);
  }
  EXPECT_EQ(s.EnableAutoMode[UnitCommandState::kFeeder], 2);
  EXPECT_TRUE(CTRL_CommandEvent(CMD_UW_SETOPMODE)->IsSet());
}

// The winder holds its dancer at the current media's tension, taken as the rolls enter automatic
// mode and when mode 2 re-applies it; leaving automatic mode keeps it.
TEST_F(CommandsTest, RollModeGivesTheWinderTheMediasTension) {
  Start(10);
  RollControlRecord& rc = RollControl();
  const struct {
    int mode;
    double tension, setpoint;
  } steps[] = {{1, 40, 40}, {0, 60, 40}, {2, 70, 70}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.mode);
    QELparm::ById(178).Set(step.tension, false);
    FastForward ff;
    CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, step.mode);
    EXPECT_EQ(rc.winder_setpoint, step.setpoint);
  }
}

TEST_F(CommandsTest, FindDiametersMeasuresBothRolls) {
  Start(10);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | kCtrlWaitFlag), 1);
  UnitsRecord& u = Units();
  // 50 mm of belt on a 200 mm roll is 79.6 counts, read as 80: 198.9 mm.
  EXPECT_NEAR(u.UnwinderDiameter.Value(), 198.9, 0.2);
  EXPECT_NEAR(u.WinderDiameter.Value(), 198.9, 0.2);
  EXPECT_EQ(rig_.y->Axis(0)->actual_value, rig_.y_start.load()) << "forward and back";
  EXPECT_EQ(UnitCommands().UW_OpmodeCounter, 0);
  EXPECT_EQ(UnitCommands().FindDiametersRunning, 0);
  EXPECT_NE(Ctrl().StatusWord & (1u << 12), 0u) << "near end: 250 mm above the diameter";
  EXPECT_FALSE(Plotter().PrintingON.value.load());
}

// The first job after a start measures the rolls before its start powers the belt: the
// measurement powers the belt drive for its moves (a drive with its stage off refuses a move) and
// leaves it unpowered as it found it.
TEST_F(CommandsTest, FindDiametersPowersAnUnpoweredBeltForItsMoves) {
  Start(10);
  CTRL_SetOutput(8, 0);
  rig_.y->moves_need_power = true;
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | kCtrlWaitFlag), 1);
  EXPECT_NEAR(Units().UnwinderDiameter.Value(), 198.9, 0.2);
  EXPECT_NEAR(Units().WinderDiameter.Value(), 198.9, 0.2);
  EXPECT_EQ(rig_.y->Axis(0)->error_code, 0);
  EXPECT_EQ(rig_.y->Axis(0)->power, 0);
  EXPECT_EQ(CTRL_GetStatus(8), 0);
}

TEST_F(CommandsTest, FindDiametersOnModel8CompletesAtOnce) {
  Start(8);
  const int y_moves = rig_.y->moves_counted;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_FIND_DIAMETERS | kCtrlWaitFlag), 1);
  EXPECT_EQ(rig_.y->moves_counted, y_moves);
  EXPECT_EQ(Units().UnwinderDiameter.raw, 0);
}

// The initialisation sequence on a model-13 shape: Z homed, wiper homed, X woken and homed,
// capping closed by lowering the heads.
TEST_F(CommandsTest, InitSequenceTakesTheMachineToOperational) {
  // Counters last saved at the power-off, 12.5 m on the media meter.
  constexpr std::int64_t kPowerOff = 1600000000;
  {
    std::ofstream("counters2.dat", std::ios::binary) << std::string(2128, '\0');
    const utimbuf times{kPowerOff, kPowerOff};
    ASSERT_EQ(utime("counters2.dat", &times), 0);
  }
  app_.MachineData().LoadInfoAndCounters();
  app_.MachineData().counters().meter_counter_m = 12.5f;
  std::atomic<float>& metres = app_.MachineData().counters().meter_counter_m;
  Start(13);
  ASSERT_EQ(app_.MachineState(), 1);
  Place(kXcap + 5000, 0, true);
  SimBoard* z = static_cast<SimBoard*>(Plotter().ZAxisDevice);
  SimBoard* wiper = factory_.Find("Wiper");
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !CTRL_InitSequenceRunning(); }, kRealWaitMs));
  EXPECT_EQ(app_.MachineState(), 3);
  EXPECT_TRUE(filter_.Take().empty());
  EXPECT_EQ(z->homes_counted, 1);
  EXPECT_EQ(wiper->homes_counted, 1);
  EXPECT_EQ(rig_.x->homes_counted, 1);
  EXPECT_EQ(rig_.x->Axis(0)->actual_value, kXcap);
  EXPECT_EQ(z->Axis(0)->actual_value, kZcap) << "capped";
  EXPECT_EQ(QELparm::Find("Status.StartupRetryCount")->Value(), 0);
  EXPECT_EQ(Plotter().StatusLine.Text(), "");
  EXPECT_EQ(Plotter().StatusLine.MachineBusyFlag, 0);
  bool home_position = false;
  for (const auto& call : rig_.y->Configs()) home_position |= call.key == "HomePosition";
  EXPECT_TRUE(home_position);

  // The pause counts from now; the meter counts on from the counters' metres.
  EXPECT_NE(CTRL_PauseStartTime(), 0);
  EXPECT_NE(CTRL_PauseStartTime(), kPowerOff);
  const auto feed_metre = [&] {
    rig_.y->Axis(0)->actual_value = rig_.y->Axis(0)->actual_value + 1000 * kMm;
    MediaMeterCounter().Update(rig_.y->Axis(0)->actual_value, 2540);
  };
  ASSERT_TRUE(MediaMeterCounter().Active());
  feed_metre();
  EXPECT_NEAR(metres.load(), 13.5, 1e-3);

  // Homed, capped and ready: no motion, still operational; the meter is started again and the
  // pause began at the last power-off.
  QELparm::Find("Settings.EventLog.RequestPowerOffReason")->Set(1, false);
  MediaMeterCounter().active = 0;
  const int z_moves = z->moves_counted;
  const int x_moves = rig_.x->moves_counted;
  app_.SetMachineState(1);
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !CTRL_InitSequenceRunning(); }, kRealWaitMs));
  EXPECT_EQ(app_.MachineState(), 3);
  EXPECT_EQ(z->moves_counted, z_moves);
  EXPECT_EQ(rig_.x->moves_counted, x_moves);
  EXPECT_EQ(CTRL_PauseStartTime(), kPowerOff);
  ASSERT_TRUE(MediaMeterCounter().Active());
  feed_metre();
  EXPECT_NEAR(metres.load(), 14.5, 1e-3);
}

TEST_F(CommandsTest, InitSequenceFailuresLeaveStateOne) {
  Start(13);
  SimBoard* z = static_cast<SimBoard*>(Plotter().ZAxisDevice);
  const struct {
    const char* what;
    int error;
  } cases[] = {{"Z not ready", 76}, {"fold", 54}, {"X motor", 53}, {"X homing", 509}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CTRL_ClearCommandError();
    filter_.Take();
    Place(kXcap + 5000, 0, true);
    z->Axis(0)->ref_done = 0;
    rig_.x->Axis(0)->ref_done = 0;
    z->Axis(0)->ready = c.error == 76 ? 0 : 1;
    Units().StatusImage[83] = c.error == 54 ? 1 : 0;
    rig_.x->Axis(0)->fault = c.error == 53 ? 1 : 0;
    rig_.x->fail_code = c.error == 509 ? 509 : 0;
    app_.SetMachineState(1);
    EXPECT_FALSE(CTRL_InitSequence());
    EXPECT_EQ(filter_.Take(), std::vector<int>{c.error});
  }
  z->Axis(0)->ready = 1;
  Units().StatusImage[83] = 0;
  rig_.x->Axis(0)->fault = 0;
  rig_.x->fail_code = 0;
  CTRL_ClearCommandError();
  // The thread turns the failure into state 1.
  rig_.x->fail_code = 509;
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return !CTRL_InitSequenceRunning(); }, kRealWaitMs));
  EXPECT_EQ(app_.MachineState(), 1);
  rig_.x->fail_code = 0;
}

TEST_F(CommandsTest, InitSequenceRefusesASecondOneAndARestart) {
  Start(13);
  Place(kXcap + 5000, 0, true);
  rig_.x->motion_cycles = SimBoard::kNever;
  ASSERT_TRUE(CTRL_StartInitSequence());
  EXPECT_FALSE(CTRL_StartInitSequence());
  EXPECT_EQ(CTRL_Control(2), 0);
  EXPECT_FALSE(CTRL_Busy()) << "the restart did not start";
  {
    FastForward ff;
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return !CTRL_InitSequenceRunning(); }, kRealWaitMs));
  }
  EXPECT_EQ(app_.MachineState(), 1) << "X homing timed out";
  rig_.x->motion_cycles = 5;
}

TEST_F(CommandsTest, InitSequenceUnderDebugAutoAndNoCtrl) {
  app_.debugAutomation = true;
  EXPECT_TRUE(CTRL_InitSequence());
  EXPECT_EQ(QELparm::Find("Status.StartupRetryCount")->Value(), 3) << "not reset";
  app_.debugAutomation = false;
  CtrlSimulation = true;
  EXPECT_TRUE(CTRL_InitSequence());
  EXPECT_EQ(QELparm::Find("Status.StartupRetryCount")->Value(), 0);
  CtrlSimulation = false;
}

// Model 1: the capping drive reports through its sensors; the pending-commands thread completes
// the command 500 ms after the sensor answers. Both threads end with the stop.
TEST_F(CommandsTest, CappingOfModel1CompletesThroughItsSensor) {
  Start(1);
  Place(kXcap, kWz + 1000, true);
  ASSERT_TRUE(testing_support::WaitUntil([] { return Ctrl().SupervisionThreads.load() == 2; },
                                         kRealWaitMs));
  const std::int64_t start = platform::MonotonicMs();
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 1), 1);
  const std::int64_t elapsed = platform::MonotonicMs() - start;
  // 0.9 s of encoder checks, 2 s to the sensor, 0.5 s settle, 0.3 s: never sooner (a loaded
  // machine may take longer).
  EXPECT_GE(elapsed, 3700);
  EXPECT_EQ(app_.MachineData().counters().capping_motions.load(), 1) << "one capping cycle";
  // The watch lets go of the capping on its own tick.
  EXPECT_TRUE(testing_support::WaitUntil([] { return Ctrl().CappingWatch == 0; }, kRealWaitMs));
  EXPECT_TRUE(filter_.Take().empty());
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_EQ(Ctrl().SupervisionThreads.load(), 0);
}

// The initialisation sequence on a model-1 shape: belt check, capping by its sensors, head height.
TEST_F(CommandsTest, InitSequenceOnModel1ChecksTheBeltAndCapsBySensor) {
  Start(1);
  Place(kXcap + 5000, 0, true);
  const std::int32_t y0 = rig_.y->Axis(0)->actual_value;
  {
    // The sensors' seconds pass ten times faster than the loop's cycles alone would make them.
    FastForward ff(10);
    ASSERT_TRUE(CTRL_StartInitSequence());
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return !CTRL_InitSequenceRunning(); }, 2 * kRealWaitMs));
  }
  EXPECT_EQ(app_.MachineState(), 3);
  EXPECT_TRUE(filter_.Take().empty());
  EXPECT_EQ(rig_.y->moves_counted, 2) << "forward and back";
  EXPECT_EQ(rig_.y->Axis(0)->actual_value, y0);
  EXPECT_EQ(Units().StatusImage[33], 1) << "capping closed";
  EXPECT_EQ(rig_.x->Axis(0)->actual_value, kXcap);
  EXPECT_EQ(Plotter().ZAxisDevice->Axis(0)->actual_value, kZoff) << "head height of the preset";
}

}  // namespace
