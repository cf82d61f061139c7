// The wiper cycle of model 8 and the dryer, IR lamp, vacuum, phase, key and feeder-vacuum tasks,
// each stepped cycle by cycle on a fake clock (no loop thread runs).

#include "machine/machine_tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "error_filters.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/wiper_task.h"
#include "machine_sim/sim_board.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "support/temp_dir.h"

namespace {

using machine_sim::SimBoard;
using machine_testing::Raised;

// Records each error and whether the wiper's event was already set when it came.
class Errors final : public ErrorFilter {
 public:
  bool FilterError(ErrorRecord* record) override {
    std::lock_guard lock(mutex);
    raised.push_back({record->code, record->sub1, record->sub2});
    platform::Event* e = Plotter().WiperDoneEvent.load();
    event_set_at_raise.push_back(e != nullptr && e->IsSet());
    return false;
  }
  std::vector<Raised> Take() {
    std::lock_guard lock(mutex);
    event_set_at_raise.clear();
    return std::exchange(raised, {});
  }
  std::mutex mutex;
  std::vector<Raised> raised;
  std::vector<bool> event_set_at_raise;
};

class TasksTest : public ::testing::Test {
 protected:
  TasksTest() {
    ModelId = 10;
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, double>>{{"Options.EnableDryer", 1},
                                                     {"Options.EnableIRlamps", 1},
                                                     {"Settings.Belt.DryerPower", 50},
                                                     {"Settings.Belt.DryerTemperature", 40},
                                                     {"Settings.Belt.HeatersTimeout", 0},
                                                     {"Settings.Belt.IRpower", 50},
                                                     {"Settings.VacuumPlate.Power", 0},
                                                     {"Options.ExternalFeeder", 0},
                                                     {"Status.FeederVacuum", 0}})
      parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                                 static_cast<double*>(nullptr), 0, "%.0lf"));
    QELparm::Load();
    GetErrorRegistry().SetApplicationFilter(&errors_);
    ClearRecords();
    CTRL_ResetMachineTasks();
    CTRL_ResetWiperCycle();
    CTRL_RegisterWiperErrors();
    Drain();
  }
  ~TasksTest() override {
    CTRL_ReleaseDevices();
    // A case may end with a stroke's event still claimed: the wiper's own event, which the next
    // machine without a wiper device waits on, is idle again.
    Plotter().WiperDoneEvent.load()->Set();
    FieldBusManager::Instance().DeleteAccessors();
    GetErrorRegistry().RemoveFilter(&errors_);
    ClearRecords();
    CTRL_ResetMachineTasks();
    CTRL_ResetWiperCycle();
    Drain();
    ModelId = 0;
  }
  static void ClearRecords() {
    MachineTasksRecord& r = MachineTasks();
    for (Relaxed<std::uint8_t>* b :
         {&r.DryerHeater, &r.DryerFan, &r.ExternalDryer, &r.IrEnable, &r.VacuumZoneCount,
          &r.FrontMediaForwardKey, &r.RearMediaForwardKey, &r.FrontPauseKey, &r.RearPauseKey,
          &r.PhasesOk, &r.FeederNotReady, &r.FeederWinderReverseRequest})
      *b = 0;
    for (auto& z : r.VacuumZone) z = 0;
    for (auto& k : r.RollKeyForward) k = 0;
    for (auto& k : r.RollKeyReverse) k = 0;
    for (ScaledPoint* p : {&r.DryerAnalogOut, &r.DryerTemperature, &r.IrPower}) p->SetRaw(0);
    r.DryerTemperature.gain = 0.01;
    UnitsRecord& u = Units();
    for (int ch : {63, 64, 65, 69, 72, 74, 75, 185, 188}) {
      u.StatusImage[ch] = 0;
    }
    Plotter().MediaFeeding.value = 0;
    Plotter().PrintingON.value = false;
    Ctrl().RemoteMode = 0;
    Ctrl().StatusWord = 0;
    UnitCommands().WiperJogOut = 0;
    UnitCommands().WiperMoveRequest = 0;
    WiperCycle().WiperDown = 0;
  }
  void Set(const char* name, double value) {
    QELparm::Find(name)->Set(value, false);
    CTRL_RefreshMachineTasks();
  }
  // ms cycles of the task, each after the test's own step.
  void Run(void (*task)(void*), int ms, const std::function<void()>& each = {}) {
    for (int i = 0; i < ms; ++i) {
      if (each) each();
      task(nullptr);
      clock_.AdvanceMs(1);
    }
  }
  // Cycles until the condition holds (at most limit_ms); the cycles it took.
  int RunUntil(void (*task)(void*), const std::function<bool()>& done, int limit_ms,
               const std::function<void()>& each = {}) {
    for (int i = 0; i < limit_ms; ++i) {
      if (done()) return i;
      if (each) each();
      task(nullptr);
      clock_.AdvanceMs(1);
    }
    return -1;
  }
  // The panel commands posted since the last call.
  static std::vector<std::pair<int, int>> Drain() {
    std::vector<std::pair<int, int>> commands;
    while (auto msg = platform::MainWindowQueue().Get(0))
      if (msg->message == kWmPanelCommand)
        commands.emplace_back(static_cast<int>(msg->wparam), static_cast<int>(msg->lparam));
    return commands;
  }
  SimBoard* YDrive() {
    auto* y = new SimBoard({"LXM32i", "Yaxis", 12, "", ""}, FieldBusManager::Instance());
    Plotter().AddDevice(y);
    Plotter().YAxisDevice = y;
    Plotter().YAxis = 0;
    return y;
  }

  testing_support::TempWorkDir dir_;
  platform::FakeClock clock_;
  platform::ScopedClock use_clock_{clock_};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  Errors errors_;
};

using Pairs = std::vector<std::pair<int, int>>;

// A stroke: the wiper leaves its switch leave_ms after the relay closes and is back at back_ms
// (-1: never; leave 0: already away when the stroke starts).
TEST_F(TasksTest, WiperStrokesEndOnTheSwitchOrRaiseBeforeDone) {
  const struct {
    const char* what;
    int leave_ms, back_ms;
    int relay_off_ms;  // since the request, within a cycle or two
    bool error;
  } cases[] = {
      {"a stroke", 300, 1500, 1500, false},
      {"stuck on its switch: relay off after 2 s", -1, -1, 2000, false},
      {"never back: relay off after 10 s", 300, -1, 300 + 10000, true},
      {"already away, back at once", 0, 400, 400, false},
  };
  UnitCommandState& c = UnitCommands();
  WiperCycleRecord& w = WiperCycle();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    automation_test::LogCapture log;
    w.WiperDown = k.leave_ms == 0 ? 0 : 1;
    Plotter().WiperDoneEvent.load()->Reset();
    c.WiperMoveRequest.store(1);
    int relay_on_at = -1;
    int t = 0;
    const auto wiper = [&] {
      if (c.WiperJogOut != 0 && relay_on_at < 0) relay_on_at = t;
      if (relay_on_at >= 0) {
        const int since = t - relay_on_at;
        const bool away = since >= k.leave_ms && (k.back_ms < 0 || since < k.back_ms);
        if (k.leave_ms >= 0) w.WiperDown = away ? 0 : 1;
      }
      ++t;
    };
    const int off = RunUntil(
        CTRL_WiperCycleTask, [&] { return relay_on_at >= 0 && c.WiperJogOut == 0; }, 20000, wiper);
    EXPECT_NEAR(off, k.relay_off_ms, 3);
    EXPECT_FALSE(Plotter().WiperDoneEvent.load()->IsSet()) << "done only after 100 ms more";
    const int done = RunUntil(
        CTRL_WiperCycleTask, [] { return Plotter().WiperDoneEvent.load()->IsSet(); }, 1000, wiper);
    EXPECT_NEAR(done, 100, 2);
    EXPECT_EQ(c.WiperMoveRequest.load(), 0);
    EXPECT_EQ(CTRL_WiperCycleState(), 0);
    if (k.error) {
      EXPECT_EQ(errors_.event_set_at_raise, std::vector<bool>{false}) << "raised before done";
      EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{55, 1, 0}}));
      EXPECT_EQ(log.Count("Wiper out of position!"), 1);
    } else {
      EXPECT_TRUE(errors_.Take().empty());
      EXPECT_EQ(log.Count("Wiper out of position!"), 0);
    }
    w.WiperDown = 1;
    Run(CTRL_WiperCycleTask, 300);
  }
  ErrorRecord text;
  LookupError(text, 55, 1, 0, 0, nullptr);
  EXPECT_NE(std::string(text.message).find("Wiper out of position!"), std::string::npos)
      << text.message;
}

TEST_F(TasksTest, WiperJogEndsOncePerOffEdge) {
  UnitCommandState& c = UnitCommands();
  WiperCycle().WiperDown = 1;
  Plotter().WiperDoneEvent.load()->Reset();
  for (int jog = 0; jog < 2; ++jog) {
    SCOPED_TRACE(jog);
    c.WiperJogOut = 1;
    Run(CTRL_WiperCycleTask, 500);
    EXPECT_EQ(CTRL_WiperCycleState(), 0) << "switching on changes nothing";
    c.WiperJogOut = 0;
    Run(CTRL_WiperCycleTask, 1);
    EXPECT_EQ(CTRL_WiperCycleState(), 4);
    EXPECT_NEAR(RunUntil(
                    CTRL_WiperCycleTask, [] { return CTRL_WiperCycleState() == 0; }, 1000),
                250, 2);
    Run(CTRL_WiperCycleTask, 100);
    EXPECT_EQ(CTRL_WiperCycleState(), 0);
  }
  EXPECT_FALSE(Plotter().WiperDoneEvent.load()->IsSet()) << "a jog never touches the event";
  EXPECT_TRUE(errors_.Take().empty());
}

// Model 8's dryer with its temperature sensor: heater on as the temperature falls from a peak
// below setpoint + 0.4, off as it rises from a low above setpoint - 0.4, with the log lines.
TEST_F(TasksTest, Model8SensorDryerHoldsItsBandAndFailsSafe) {
  Set("Options.EnableDryer", 2);
  MachineTasksRecord& r = MachineTasks();
  Units().OutputImage[72] = 1;
  automation_test::LogCapture log;
  const auto at = [&](double degrees) {
    r.DryerTemperature.SetRaw(static_cast<std::int16_t>(std::lround(degrees * 100)));
  };
  const struct {
    double degrees;
    int heater;
  } steps[] = {
      {39.0, 1},                        // the request switched it on
      {39.5, 1},                        // rising, but not above 39.6
      {40.2, 0},                        // 1.2 above its low and above 39.6: off
      {40.5, 0}, {40.9, 0}, {40.6, 0},  // 0.3 below its peak, but not below 40.4
      {40.3, 1},                        // below 40.4 and 0.6 below its peak: on
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.degrees);
    at(st.degrees);
    Run(CTRL_Model8DryerTask, 1);
    EXPECT_EQ(r.DryerHeater, st.heater);
    EXPECT_EQ(r.DryerAnalogOut.Raw(), st.heater * 10000);
  }
  EXPECT_EQ(log.Lines(AppLogCategories[kLogAutomat]),
            (std::vector<std::string>{"Dryer OFF 40.20\xB0)", "Dryer ON 40.30\xB0)"}));
  // A sensor reading 1.9 degrees: 63.4 once, heater off, output 0; again after a recovery.
  at(1.9);
  Run(CTRL_Model8DryerTask, 500);
  EXPECT_EQ(r.DryerHeater, 0);
  EXPECT_EQ(r.DryerAnalogOut.Raw(), 0);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{63, 4, 0}}));
  // A sensor at 0 or at 65535 (read signed: -0.01 degrees) is a failure too.
  for (std::uint16_t raw : {std::uint16_t{0}, std::uint16_t{65535}}) {
    SCOPED_TRACE(raw);
    at(30.0);
    Run(CTRL_Model8DryerTask, 10);
    r.DryerTemperature.SetRaw(static_cast<std::int16_t>(raw));
    Run(CTRL_Model8DryerTask, 10);
    EXPECT_EQ(r.DryerHeater, 0);
    EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{63, 4, 0}}));
  }
  // A new setpoint restarts the heater; the thermal switch raises 63.1 once and holds it off.
  at(30.0);
  Set("Settings.Belt.DryerTemperature", 50);
  Run(CTRL_Model8DryerTask, 10);
  EXPECT_EQ(r.DryerHeater, 1);
  Units().StatusImage[63] = 1;
  Run(CTRL_Model8DryerTask, 100, [&] { at(45.0 + (clock_.MonotonicNs() / 1000000 % 2)); });
  EXPECT_EQ(r.DryerHeater, 0);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{63, 1, 0}}));
}

// The 30-s duty cycle: on for duty x 300 ms, off for the rest of the period.
TEST_F(TasksTest, DryerDutyCycleAtItsEdges) {
  const struct {
    double duty;
    int on_ms;  // per 30-s period
  } cases[] = {{100, 29999}, {0, 1}, {50, 15000}};
  for (void (*task)(void*) : {CTRL_Model8DryerTask, CTRL_DryerTask}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << (task == CTRL_DryerTask ? "newer " : "model 8 ") << c.duty);
      CTRL_ResetMachineTasks();
      Set("Settings.Belt.DryerPower", c.duty);
      Units().OutputImage[72] = 0;
      Run(task, 10);
      Units().OutputImage[72] = 1;
      Run(task, 60000);  // two periods settle the phase
      int on = 0;
      Run(task, 30000, [&] { on += MachineTasks().DryerHeater; });
      EXPECT_NEAR(on, c.on_ms, 3);
      Units().OutputImage[72] = 0;
      Run(task, 1);
      EXPECT_EQ(MachineTasks().DryerHeater, 0) << "no request, no heat";
    }
  }
}

// Idle switch-off: with the Y drive standing for the heaters' time-out the heater stays off until
// Y moves; a time-out of 0 never switches off. The newer dryer's fan runs on 30 s.
TEST_F(TasksTest, DryerIdleSwitchOffAndFanRunOn) {
  SimBoard* y = YDrive();
  QELaxis& ya = *y->Axis(0);
  Set("Settings.Belt.DryerPower", 100);
  MachineTasksRecord& r = MachineTasks();
  for (int timeout_s : {0, 60}) {
    SCOPED_TRACE(timeout_s);
    CTRL_ResetMachineTasks();
    Set("Settings.Belt.HeatersTimeout", timeout_s);
    ya.device_status[0] = 0;  // moving
    Units().OutputImage[72] = 1;
    Run(CTRL_DryerTask, 10);
    ya.device_status[0] = 1;  // operation ended
    int on = 0;
    Run(CTRL_DryerTask, 120000, [&] { on += r.DryerHeater; });
    if (timeout_s == 0) {
      EXPECT_GT(on, 110000);
      EXPECT_EQ(r.ExternalDryer, 1);
    } else {
      EXPECT_NEAR(on, 60000, 5);
      EXPECT_EQ(r.DryerHeater, 0);
      EXPECT_EQ(r.ExternalDryer, 0) << "the external dryer too";
      EXPECT_EQ(r.DryerFan, 0) << "30 s after the heater";
      ya.device_status[0] = 0;
      Run(CTRL_DryerTask, 30001);
      EXPECT_EQ(r.DryerHeater, 1) << "allowed again once Y moves";
    }
  }
  Units().OutputImage[72] = 0;
  Run(CTRL_DryerTask, 1);
  EXPECT_EQ(r.DryerHeater, 0);
  EXPECT_EQ(r.DryerFan, 1);
  EXPECT_NEAR(RunUntil(
                  CTRL_DryerTask, [&] { return r.DryerFan == 0; }, 40000),
              30000, 3);
  // Fan and heater thermal switches: 63.2 and 63.3 once each, heater held off.
  Units().OutputImage[72] = 1;
  Run(CTRL_DryerTask, 40000);
  Units().StatusImage[64] = 1;
  Run(CTRL_DryerTask, 10);
  Units().StatusImage[65] = 1;
  Run(CTRL_DryerTask, 40000);
  EXPECT_EQ(r.DryerHeater, 0);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{63, 2, 0}, {63, 3, 0}}));
}

TEST_F(TasksTest, IrLampsPowerRunOnAndSupervision) {
  MachineTasksRecord& r = MachineTasks();
  Set("Settings.Belt.IRpower", 100);
  Plotter().PrintingON.value = true;
  Units().OutputImage[74] = 1;
  Run(CTRL_DryerAndIRTask, 1);
  EXPECT_EQ(IoLoad(r.IrPower.raw), 65535);
  EXPECT_EQ(r.IrEnable, 1);
  Set("Settings.Belt.IRpower", 33);
  Run(CTRL_DryerAndIRTask, 1);
  EXPECT_EQ(IoLoad(r.IrPower.raw), 21626) << "trunc(33 x 655.35)";
  // No "IR lamps OK": 68.1 each second while enabled.
  Run(CTRL_DryerAndIRTask, 3500);
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{68, 1, 0}, {68, 1, 0}, {68, 1, 0}}));
  Units().StatusImage[75] = 1;
  Run(CTRL_DryerAndIRTask, 3000);
  EXPECT_TRUE(errors_.Take().empty());
  // Printing stops: power 0 at once, enable off 15 s later.
  Plotter().PrintingON.value = false;
  Run(CTRL_DryerAndIRTask, 1);
  EXPECT_EQ(IoLoad(r.IrPower.raw), 0);
  EXPECT_NEAR(RunUntil(
                  CTRL_DryerAndIRTask, [&] { return r.IrEnable == 0; }, 20000),
              15000, 3);
  // Lamps disabled by their option: nothing changes.
  Set("Options.EnableIRlamps", 0);
  Plotter().PrintingON.value = true;
  Run(CTRL_DryerAndIRTask, 10);
  EXPECT_EQ(r.IrEnable, 0);
}

TEST_F(TasksTest, VacuumZonesFollowTheirTables) {
  MachineTasksRecord& r = MachineTasks();
  const struct {
    int zones;
    double power;
    int plate;
    std::vector<int> want;
  } cases[] = {
      {3, 0, 1, {1, 0, 0}},       {3, 1, 1, {1, 1, 0}},         {3, 2, 1, {1, 1, 1}},
      {3, 255, 1, {1, 1, 1}},     {3, 2, 0, {0, 0, 0}},         {5, 0, 1, {1, 0, 0, 0, 0}},
      {5, 1, 1, {1, 0, 1, 0, 0}}, {5, 2, 1, {1, 1, 1, 0, 0}},   {5, 3, 1, {1, 1, 1, 1, 0}},
      {5, 4, 1, {1, 1, 1, 1, 1}}, {5, 255, 1, {1, 1, 1, 1, 1}}, {5, -7, 1, {1, 0, 0, 0, 0}},
      {5, 4, 0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.zones << " zones, power " << c.power << " plate " << c.plate);
    r.VacuumZoneCount = static_cast<std::uint8_t>(c.zones);
    Set("Settings.VacuumPlate.Power", c.power);
    Units().OutputImage[69] = static_cast<std::uint8_t>(c.plate);
    Run(CTRL_VacuumZonesTask, 1);
    for (int z = 0; z < c.zones; ++z) EXPECT_EQ(r.VacuumZone[z], c.want[z]) << "zone " << z + 1;
  }
}

TEST_F(TasksTest, VacuumWritesNothingUntilThePlateIsOn) {
  MachineTasksRecord& r = MachineTasks();
  r.VacuumZoneCount = 3;
  r.VacuumZone[1] = 1;  // as something else left it
  Run(CTRL_VacuumZonesTask, 10);
  EXPECT_EQ(r.VacuumZone[1], 1);
}

TEST_F(TasksTest, MissingPhaseRaisedOncePerRun) {
  MachineTasks().PhasesOk = 1;
  Run(CTRL_PhaseCheckTask, 10);
  EXPECT_TRUE(errors_.Take().empty());
  for (int i = 0; i < 3; ++i) {
    MachineTasks().PhasesOk = 0;
    Run(CTRL_PhaseCheckTask, 10);
    MachineTasks().PhasesOk = 1;
    Run(CTRL_PhaseCheckTask, 10);
  }
  EXPECT_EQ(errors_.Take(), (std::vector<Raised>{{65, 0, 0}}));
}

TEST_F(TasksTest, MediaKeysFeedReverseAndStop) {
  app_.SetMachineState(1);
  MachineTasksRecord& r = MachineTasks();
  PLOTTER& m = Plotter();
  automation_test::LogCapture log;
  // Pressed and released within 2 s: forward.
  r.FrontMediaForwardKey = 1;
  Run(CTRL_MediaMoveTask, 500);
  EXPECT_EQ(Units().StatusImage[185], 1);
  r.FrontMediaForwardKey = 0;
  Run(CTRL_MediaMoveTask, 1);
  EXPECT_EQ(Drain(), (Pairs{{103, 1}}));
  m.MediaFeeding.value = 1;
  Run(CTRL_MediaMoveTask, 10);
  EXPECT_EQ(CTRL_MediaMoveState(), 3);
  // A second press stops it.
  r.RearMediaForwardKey = 1;
  Run(CTRL_MediaMoveTask, 100);
  EXPECT_EQ(Drain(), (Pairs{{105, 0}}));
  r.RearMediaForwardKey = 0;
  m.MediaFeeding.value = 0;
  Run(CTRL_MediaMoveTask, 10);
  EXPECT_EQ(CTRL_MediaMoveState(), 0);
  // Held 2 s: reverse.
  r.FrontMediaForwardKey = 1;
  Run(CTRL_MediaMoveTask, 2100);
  EXPECT_EQ(Drain(), (Pairs{{104, 1}}));
  r.FrontMediaForwardKey = 0;
  Run(CTRL_MediaMoveTask, 10);
  EXPECT_EQ(log.Count("START"), 2);
  // Remote mode: the forward keys do nothing, the pause key still posts 9 once per press.
  m.MediaFeeding.value = 0;
  Run(CTRL_MediaMoveTask, 10);
  Drain();
  Ctrl().RemoteMode = 1;
  r.FrontMediaForwardKey = 1;
  Run(CTRL_MediaMoveTask, 3000);
  r.FrontMediaForwardKey = 0;
  Run(CTRL_MediaMoveTask, 10);
  EXPECT_TRUE(Drain().empty());
  r.RearPauseKey = 1;
  Run(CTRL_MediaMoveTask, 500);
  EXPECT_EQ(Units().StatusImage[188], 1);
  r.RearPauseKey = 0;
  Run(CTRL_MediaMoveTask, 10);
  EXPECT_EQ(Drain(), (Pairs{{9, 1}}));
}

TEST_F(TasksTest, MediaKeysWaitForTheMachineState) {
  app_.SetMachineState(0);
  MachineTasks().FrontMediaForwardKey = 1;
  Run(CTRL_MediaMoveTask, 100);
  MachineTasks().FrontMediaForwardKey = 0;
  Run(CTRL_MediaMoveTask, 10);
  EXPECT_TRUE(Drain().empty());
}

// The roll keys step the belt's jog speed while the media is fed.
TEST_F(TasksTest, RollKeysAdjustTheBeltJogSpeed) {
  SimBoard* y = YDrive();
  MachineTasksRecord& r = MachineTasks();
  Plotter().MediaFeeding.value = 1;
  const struct {
    const char* what;
    std::uint8_t forward[4], reverse[4];
    int want;  // -2: nothing sent
  } steps[] = {
      {"none", {0, 0, 0, 0}, {0, 0, 0, 0}, -2},
      {"front unwinder fwd", {1, 0, 0, 0}, {0, 0, 0, 0}, 1},
      {"and front winder fwd", {1, 0, 1, 0}, {0, 0, 0, 0}, -2},
      {"and the unwinder drive's reverse", {1, 0, 1, 0}, {0, 1, 0, 0}, 0},
      {"the big-roll winder's reverse alone", {0, 0, 0, 0}, {0, 0, 0, 1}, -1},
      {"released", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
  };
  std::size_t seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (int k = 0; k < 4; ++k) {
      r.RollKeyForward[k] = s.forward[k];
      r.RollKeyReverse[k] = s.reverse[k];
    }
    Run(CTRL_MediaMoveTask, 5);
    std::vector<machine_sim::ConfigCall> adjusts;
    for (const auto& c : y->Configs())
      if (c.key == "AdjustJogSpeed") adjusts.push_back(c);
    if (s.want == -2) {
      EXPECT_EQ(adjusts.size(), seen);
    } else {
      ASSERT_EQ(adjusts.size(), seen + 1);
      EXPECT_EQ(adjusts.back().a, 0) << "the Y axis";
      EXPECT_EQ(adjusts.back().b, s.want);
    }
    seen = adjusts.size();
  }
  // Not fed: the keys send nothing.
  Plotter().MediaFeeding.value = 0;
  r.RollKeyForward[0] = 1;
  Run(CTRL_MediaMoveTask, 5);
  std::size_t after = 0;
  for (const auto& c : y->Configs()) after += c.key == "AdjustJogSpeed";
  EXPECT_EQ(after, seen);
}

TEST_F(TasksTest, FeederVacuumWaitsForTheWinderOrGivesUp) {
  MachineTasksRecord& r = MachineTasks();
  Set("Options.ExternalFeeder", 1);
  // Learned in time: the reverse request is released.
  CTRL_SetStatusFlag(kStatusWinderNotReady, true);
  Set("Status.FeederVacuum", 1);
  Run(CTRL_FeederVacuumTask, 1);
  EXPECT_EQ(r.FeederWinderReverseRequest, 1);
  EXPECT_EQ(r.DryerHeater, 1);
  EXPECT_EQ(r.DryerFan, 1);
  Run(CTRL_FeederVacuumTask, 5000);
  CTRL_SetStatusFlag(kStatusWinderNotReady, false);
  Run(CTRL_FeederVacuumTask, 1);
  EXPECT_EQ(r.FeederWinderReverseRequest, 0);
  // Never learned: 15 s, then the vacuum is switched off and the feed stopped.
  Set("Status.FeederVacuum", 0);
  Run(CTRL_FeederVacuumTask, 10);
  CTRL_SetStatusFlag(kStatusWinderNotReady, true);
  Set("Status.FeederVacuum", 1);
  Drain();
  Run(CTRL_FeederVacuumTask, 1);
  ASSERT_EQ(r.FeederWinderReverseRequest, 1);
  EXPECT_NEAR(RunUntil(
                  CTRL_FeederVacuumTask, [&] { return r.FeederWinderReverseRequest == 0; }, 20000),
              15000, 3);
  EXPECT_EQ(Drain(), (Pairs{{105, 0}}));
  Run(CTRL_FeederVacuumTask, 1);
  EXPECT_EQ(r.DryerFan, 0);
  CTRL_RefreshMachineTasks();
  EXPECT_EQ(QELparm::Find("Status.FeederVacuum")->Value(), 0) << "written back off the loop";
  // The feeder's not-ready input shows in bit 6.
  r.FeederNotReady = 1;
  Run(CTRL_FeederVacuumTask, 1);
  EXPECT_TRUE(CTRL_StatusFlag(kStatusFeederNotReady));
}

}  // namespace
