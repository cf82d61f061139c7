// The diagnostics page run through the real panel against whole simulated machines. Model 13:
// entered targets reach the simulated carriage and show in the readouts, the X enable powers the
// carriage's drive, a drive fault and its reset flip the X and Y rows within one tick, the
// washer's "Pump" switches its "Antifoam" output, and the pressure roll's position entered is
// reached by its motor and read back. Model 3: the enables' three steps on the motion unit, the
// height entered reached, the wiper's speed check timed on the machine's clock, and the capping
// closed at the capping position and opened again. Models 1, 8 and 10: each model's rows and
// input-lamp column against its own simulated units and drives.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fieldbus/cia402.h"
#include "fieldbus/devices/dual_zaxis.h"
#include "fieldbus/devices/lxm32.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/qelgraph.h"
#include "machine/ctrl_control.h"
#include "machine/model10_builder.h"
#include "machine/model12_builder.h"
#include "machine/model8_machine.h"
#include "machine/plotter.h"
#include "machine/units/legacy_builder.h"
#include "machine/units/moving_roll.h"
#include "machine_sim/legacy_machine.h"
#include "machine_sim/model12_machine.h"
#include "machine_sim/model8_machine.h"
#include "machine_sim/roll_machine.h"
#include "panel_machine_e2e.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"

namespace {

using testing_support::PanelDriver;
using testing_support::WaitUntil;

double Parm(const char* name) {
  QELparm* p = QELparm::FindExisting(name);
  return p != nullptr ? p->Value() : -1;
}

class DiagnosticsPageE2E : public machine_e2e::PanelMachineE2ETest {
 protected:
  PanelDriver& d() { return *driver_; }
  machine_sim::Model12Machine& machine() { return Sim<machine_sim::Model12Machine>(); }
  void Show() {
    ASSERT_TRUE(d().panel().ShowPage("Diagnostics"));
    d().Pump();
  }
  // A position entered into its field (the parameter the on-screen keyboard sets), then the
  // field's command; the move runs on the panel's worker until it ends.
  void Enter(int field, int value) {
    QELparm::ById(field).Set(value, false);
    ASSERT_EQ(static_cast<int>(QELparm::ById(field).Value()), value);
    Run(field);
  }
  // A button's command handed to the panel's worker, as a tap hands it; its machine commands take
  // seconds of the machine's clock, longer than a tap's own wait.
  void Run(int id) {
    ASSERT_TRUE(QELpage::Find("Diagnostics")->OnCommand(id, false));
    ASSERT_TRUE(WaitUntil([&] { return !d().panel().async_busy(); }, 120000));
    d().Pump();
  }
  bool Shown(int id) {
    const auto w = d().Widget(id);
    return w.has_value() && w->shown;
  }
  template <class Machine>
  Machine& Sim() {
    return static_cast<Machine&>(*machine_);
  }
  // The controls each listed id names shown, or absent, on this model.
  void ExpectShown(const std::vector<int>& shown, const std::vector<int>& absent) {
    for (int id : shown) EXPECT_TRUE(Shown(id)) << id << " shown";
    for (int id : absent) EXPECT_FALSE(Shown(id)) << id << " absent";
  }
  // The input-lamp column: the captions from 1477 on, without gaps, and nothing after them. A
  // caption ending "[%d]" stands for a reading there, a whole number.
  void ExpectColumn(const std::vector<std::string>& captions) {
    for (std::size_t n = 0; n < captions.size(); ++n) {
      const int id = 1477 + static_cast<int>(n);
      ASSERT_TRUE(Shown(id)) << id << " " << captions[n];
      const std::string text = d().Widget(id)->text;
      const std::string& want = captions[n];
      if (want.ends_with("[%d]")) {
        int value = 0;
        ASSERT_EQ(std::sscanf(text.c_str(), want.c_str(), &value), 1) << id << " " << text;
        char shown[80];
        std::snprintf(shown, sizeof shown, want.c_str(), value);
        EXPECT_EQ(text, shown) << id;
      } else {
        EXPECT_EQ(text, want) << id;
      }
    }
    EXPECT_FALSE(Shown(1477 + static_cast<int>(captions.size())));
  }
  // The lamp's value and colour (1 green, 2 red, 3 yellow, 4 blue) as the last Update set them.
  void ExpectLamp(int id, int value, int colour = -1) {
    const auto w = d().Widget(id);
    ASSERT_TRUE(w.has_value()) << id;
    EXPECT_EQ(w->value, value) << id << " " << w->text;
    if (colour >= 0) {
      EXPECT_EQ(w->led_colour, colour) << id << " " << w->text;
    }
  }
  // For each axis: a fault injected into its simulated drive takes the axis out of Ready, and
  // within one tick its Reset replaces the row's buttons; a tap of Reset clears the drive, and
  // the next tick brings the row back.
  struct FaultRow {
    const char* drive;
    int ready_channel, reset;
    std::vector<int> ready_buttons;
  };
  template <class Machine>
  void ExpectDriveFaultsReset(Machine& machine, const std::vector<FaultRow>& axes) {
    for (const auto& a : axes) {
      SCOPED_TRACE(a.drive);
      cia402_sim::Cia402Drive* drive = machine.Drive(a.drive);
      ASSERT_NE(drive, nullptr);
      ASSERT_EQ(CTRL_GetStatus(a.ready_channel), 1);
      drive->With([](cia402_sim::DriveModel& dm) { dm.InjectFault(0x7300); });
      ASSERT_TRUE(WaitUntil([&] { return CTRL_GetStatus(a.ready_channel) == 0; }))
          << machine_e2e::MachineLog(log_);
      d().Tick();
      EXPECT_TRUE(Shown(a.reset));
      for (int id : a.ready_buttons) EXPECT_FALSE(Shown(id)) << id;
      ASSERT_TRUE(d().Tap(a.reset));
      ASSERT_TRUE(WaitUntil([&] { return CTRL_GetStatus(a.ready_channel) == 1; }))
          << machine_e2e::MachineLog(log_);
      d().Tick();
      EXPECT_FALSE(Shown(a.reset));
      for (int id : a.ready_buttons) EXPECT_TRUE(Shown(id)) << id;
    }
  }
  // Sets the inputs lit then dark (set(lit)); once the machine's channels show it, the next
  // tick lights each channel's lamp as its channel.
  struct LampInput {
    int channel, lamp;
  };
  template <class Set>
  void ExpectLampsFollow(const std::vector<LampInput>& lamps, Set set) {
    for (const bool lit : {true, false}) {
      SCOPED_TRACE(lit);
      set(lit);
      ASSERT_TRUE(WaitUntil([&] {
        for (const auto& l : lamps)
          if (CTRL_GetStatus(l.channel) != (lit ? 1 : 0)) return false;
        return true;
      })) << machine_e2e::MachineLog(log_);
      d().Tick();
      for (const auto& l : lamps) ExpectLamp(l.lamp, lit ? 1 : 0);
    }
  }
};

TEST_F(DiagnosticsPageE2E, Model13) {
  StartWithPanel(13, CTRL_BuildModel12Machine,
                 {{"NVram.ExtUnwinderRollDirection", 1},
                  {"NVram.ExtWinderRollDirection", -1},
                  {"Status.BeltHeater", 0}});
  PLOTTER& m = Plotter();
  Show();
  ASSERT_TRUE(Shown(1347)) << "X ready after the initialisation";

  // The X enable powers the carriage's drive (the initialisation leaves it off); the position
  // entered then is where the carriage ends, and the readout shows it.
  ASSERT_EQ(CTRL_GetStatus(27), 0);
  ASSERT_TRUE(d().Tap(1346));
  EXPECT_EQ(CTRL_GetStatus(27), 1);
  const auto* lxm = dynamic_cast<const LXM32*>(m.XAxisDevice);
  ASSERT_NE(lxm, nullptr);
  ASSERT_TRUE(WaitUntil([lxm] { return fieldbus::cia402::PowerStageOn(lxm->StatusWord()); }));
  const int x = static_cast<int>(Parm("Motion.Carriage.MaintenancePosition"));
  Enter(1341, x);
  EXPECT_EQ(CTRL_GetStatus(19), x) << machine_e2e::MachineLog(log_);

  // The same field typed on the on-screen keyboard, as the operator enters it.
  const int typed = x / 2;
  d().AnswerKeyboard(std::to_string(typed));
  ASSERT_TRUE(d().Tap(1341));
  ASSERT_TRUE(WaitUntil([&] { return !d().panel().async_busy(); }, 120000));
  d().Pump();
  EXPECT_TRUE(d().ScriptDone());
  EXPECT_EQ(static_cast<int>(QELparm::ById(1341).Value()), typed);
  EXPECT_EQ(CTRL_GetStatus(19), typed) << machine_e2e::MachineLog(log_);
  Enter(1341, x);

  d().Tick();
  EXPECT_EQ(d().Widget(1341)->value_text, std::to_string(x));
  EXPECT_EQ(d().Widget(1349)->value_text, std::to_string(CTRL_GetStatus(10)));
  EXPECT_EQ(d().Widget(1364)->value_text, std::to_string(CTRL_GetStatus(5)));
  // The fields draw the positions, not the targets last typed into them.
  EXPECT_EQ(d().Widget(1341)->drawn_value, std::to_string(x));
  EXPECT_EQ(d().Widget(1349)->drawn_value, std::to_string(CTRL_GetStatus(10)));
  EXPECT_EQ(d().Widget(1364)->drawn_value, std::to_string(CTRL_GetStatus(5)));

  // A height typed, then a jog moves Z: within two updates the field draws the encoder's value,
  // and the typed height stays the target of the field's move.
  const int z_typed = CTRL_GetStatus(10);
  d().AnswerKeyboard(std::to_string(z_typed));
  ASSERT_TRUE(d().Tap(1349));
  ASSERT_TRUE(WaitUntil([&] { return !d().panel().async_busy(); }, 120000));
  d().Pump();
  EXPECT_TRUE(d().ScriptDone());
  EXPECT_EQ(d().Widget(1349)->drawn_value, std::to_string(z_typed));
  ASSERT_TRUE(d().Press(184));
  const bool jogged = WaitUntil([&] { return CTRL_GetStatus(10) != z_typed; });
  ASSERT_TRUE(d().Release(184));
  ASSERT_TRUE(jogged) << machine_e2e::MachineLog(log_);
  for (int update = 0; update < 2; ++update) {
    d().Tick();
    if (d().Widget(1349)->drawn_value == std::to_string(CTRL_GetStatus(10))) break;
  }
  EXPECT_NE(CTRL_GetStatus(10), z_typed);
  EXPECT_EQ(d().Widget(1349)->drawn_value, std::to_string(CTRL_GetStatus(10)));
  EXPECT_EQ(static_cast<int>(QELparm::ById(1349).Value()), z_typed);

  // The second step of the enable takes the carriage's power off again (this machine keeps no
  // separate operation flag: channel 28 reads channel 27).
  ASSERT_TRUE(d().Tap(1346));
  EXPECT_EQ(CTRL_GetStatus(27), 0);

  // A drive fault on X and on Y: the row's buttons flip to Reset within one tick of the axis
  // losing its Ready flag, and back once Reset has cleared the drive's fault.
  ASSERT_NO_FATAL_FAILURE(ExpectDriveFaultsReset(
      machine(), {{"Xaxis", 20, 1345, {1347, 1346, 1348}}, {"Yaxis", 6, 1365, {1366}}}));

  // The washer's "Pump" is its control's "Antifoam" output (output 4), on and off again.
  for (const bool on : {true, false}) {
    ASSERT_TRUE(d().Tap(1427));
    EXPECT_EQ(QELparm::ById(1427).Value(), on ? 1 : 0);
    EXPECT_TRUE(WaitUntil([&] { return ((machine().WasherOutputs() >> 3 & 1) != 0) == on; }))
        << on;
  }

  // The pressure roll's position: its motor is powered only while media feeds (the flag stands
  // in for the feed, which the simulated external unwinder's dancer would end within a second).
  // The worker stays on the move until the motor is there; the readout shows the machine's roll
  // position.
  auto* roll = dynamic_cast<MovingRoll*>(m.MovingRollDevice);
  ASSERT_NE(roll, nullptr);
  const auto* roll_motor = dynamic_cast<const LXM32*>(roll->RollMotor());
  ASSERT_NE(roll_motor, nullptr);
  ASSERT_EQ(CTRL_GetStatus(88), 0) << "homed at the initialisation";
  constexpr int kRollTarget = 4000;
  m.MediaFeeding.Set(1);
  const bool powered = WaitUntil(
      [roll_motor] { return fieldbus::cia402::PowerStageOn(roll_motor->StatusWord()); });
  if (powered) Enter(1388, kRollTarget);
  m.MediaFeeding.Set(0);
  ASSERT_TRUE(powered);
  EXPECT_EQ(roll_motor->Axis(0)->actual_value.Load(), kRollTarget)
      << machine_e2e::MachineLog(log_);
  EXPECT_EQ(CTRL_GetStatus(88), kRollTarget);
  d().Tick();
  EXPECT_EQ(d().Widget(1388)->value_text, std::to_string(kRollTarget));

  // The graph traces the moving roll through the addresses it answers for "CompSpeedParms": the
  // motor's position where it stopped, the selector's index and result, the compensation speed.
  std::map<std::string, QELgraph::Trace> traces;
  for (const QELgraph::Trace& t : d().app().graph.Traces()) traces[t.name] = t;
  for (const char* name : {"Cyl g/min", "Cyl enc", "MR index", "MR result", "CompSpeed"})
    ASSERT_TRUE(traces.contains(name)) << name;
  EXPECT_EQ(IoLoad(*traces["Cyl enc"].value), kRollTarget);
  EXPECT_EQ(traces["MR index"].maximum, 2);
  EXPECT_EQ(static_cast<const void*>(traces["CompSpeed"].value),
            static_cast<const void*>(&m.Introduction.CompSpeed));
  EXPECT_EQ(traces["CompSpeed"].maximum, 500);
  filter_.TakeRaised();
}

// Model 12's dual Z axis from "More...": "Align to M1" and "Align to M2" move one motor to the
// other's height on the worker and wait for it; "Set Zero" of encoder 1, held, presets the
// simulated sensor, whose reading the readout then shows.
TEST_F(DiagnosticsPageE2E, Model12ZAxis) {
  StartWithPanel(12, CTRL_BuildModel12Machine,
                 {{"NVram.ExtUnwinderRollDirection", 1},
                  {"NVram.ExtWinderRollDirection", -1},
                  {"Status.BeltHeater", 0}});
  auto* z = dynamic_cast<DualZaxis*>(Plotter().ZAxisDevice);
  ASSERT_NE(z, nullptr);
  Show();
  ASSERT_TRUE(d().Tap(1362));
  ASSERT_EQ(d().Page(), "AdvancedZdiag");
  for (int id : {1726, 1746, 1734}) ASSERT_TRUE(Shown(id)) << id;

  // One motor left below the other, as a jog of its own leaves it; its "Align" key brings it
  // back to the other's height. Axes 1 and 2 are motors 1 and 2.
  constexpr int K = QELdrv::kKeep;
  const struct {
    int moved, other, button;
  } aligns[] = {{2, 1, 1746}, {1, 2, 1726}};
  for (const auto& a : aligns) {
    SCOPED_TRACE(a.button);
    const int other = z->Axis(a.other)->actual_value.Load();
    const int below = other - 300;
    ASSERT_TRUE(z->Move(a.moved, 0, below, K, K, K, K));
    ASSERT_TRUE(WaitUntil([&] {
      return !z->Motor(a.moved - 1)->IsMoving(0) &&
             std::abs(z->Axis(a.moved)->actual_value.Load() - below) <= 10;
    })) << z->Axis(a.moved)->actual_value.Load() << machine_e2e::MachineLog(log_);
    ASSERT_TRUE(d().Tap(a.button));
    ASSERT_TRUE(WaitUntil([&] { return !d().panel().async_busy(); }, 120000));
    EXPECT_NEAR(z->Axis(a.moved)->actual_value.Load(), other, 10) << machine_e2e::MachineLog(log_);
  }
  d().Tick();
  // What the fields draw: each row's live position.
  for (int row : {0, 1, 2, 3, 4}) {
    const int axis[] = {0, 1, 3, 2, 4};
    EXPECT_EQ(d().Widget(1713 + 10 * row)->drawn_value,
              std::to_string(z->Axis(axis[row])->actual_value.Load()))
        << row;
  }

  // Encoder 1 zeroed on the sensor itself; the reading comes back over the bus.
  ASSERT_NE(z->Axis(3)->actual_value.Load(), 0);
  ASSERT_TRUE(d().Hold(1734, 3200));
  d().Pump();
  ASSERT_TRUE(WaitUntil([&] { return std::abs(z->Axis(3)->actual_value.Load()) <= 2; }))
      << z->Axis(3)->actual_value.Load();
  d().Tick();
  EXPECT_LE(std::abs(std::stoi(d().Widget(1733)->drawn_value)), 2) << d().Widget(1733)->drawn_value;
  filter_.TakeRaised();
}

// Model 1 on the older motion unit: its rows and lamps, the input-lamp column with the fold
// sensors' plain captions, X home followed by the heads' encoder reset, "Move To" "Wiper 3" by
// the heads' offsets, the Z enable, capping lock, beep and signal lamps as the unit receives
// them, and a drive fault flipping the X, Y and Z rows within one tick.
TEST_F(DiagnosticsPageE2E, Model1) {
  constexpr int kWiping = 50000;
  StartWithPanel(1, CTRL_BuildLegacyMachine,
                 {{"Motion.Carriage.WipingPosition", kWiping},
                  {"HeadsLayout.Color1Row1.Offset", 10},
                  {"HeadsLayout.Color3Row1.Offset", 30}});
  using Motion = canopen_sim::LegacyMotionNode;
  Motion& unit = Sim<machine_sim::LegacyMachine>().Units().motion;
  Show();

  ExpectShown({1364, 1366, 1341, 1347, 1346, 1348, 1342, 1343, 1344, 1349, 1355, 1354, 1350,
               1351, 1352, 1413, 1406, 1416, 1417, 1427, 1396, 1395, 1397, 1394, 1399, 1400,
               1430, 1431, 1432, 183, 184, 1444},
              {1365, 1367, 1345, 1353, 1356, 1357, 1362, 1401, 1409, 1411, 1410, 1412, 1414,
               1405, 1403, 1404, 1407, 1408, 1421, 1420, 1398, 1388, 1391, 1375, 1370});
  const std::vector<std::string> column = {
      "Intr. media present", "Pause fold sensor", "Abort fold sensor", "Extraction sensor",
      "Extraction stop",     "Covers",            "Rear roll cover",   "External stop",
      "Thermal switch",      "Pressure roll",     "Belt run",          "Belt speed less",
      "Belt speed more",     "Pause button"};
  ExpectColumn(column);
  d().Tick(2);
  ExpectColumn(column);  // no fold readings on this model

  // X home on the unit, then the heads' encoder reset with the position it left.
  const int homes = unit.Started(Motion::kXHome);
  const int resets = log_.Count("ResetEncoder(");
  Run(1347);
  EXPECT_EQ(unit.Started(Motion::kXHome) - homes, 1);
  EXPECT_EQ(CTRL_GetStatus(25), 1) << "homed";
  EXPECT_EQ(log_.Count("ResetEncoder("), resets + 1);
  EXPECT_EQ(log_.Count("ResetEncoder(" + std::to_string(CTRL_GetStatus(19)) + ")"), 1)
      << machine_e2e::MachineLog(log_);

  // The capping opened ("Open"): its lamps follow the unit's capping switches. The carriage
  // moves only with the capping down.
  Run(1396);
  EXPECT_EQ(CTRL_GetStatus(34), 1) << machine_e2e::MachineLog(log_);
  EXPECT_EQ(CTRL_GetStatus(33), 0);
  ExpectLamp(1400, 1);
  ExpectLamp(1399, 0);

  // "Wiper 3": the wiping position moved by colour 3's offset against colour 1's (mm at
  // 2540 counts per inch).
  QELparm::ById(1348).Set(5, false);
  Run(1348);
  EXPECT_EQ(CTRL_GetStatus(19), kWiping - 1000 + 3000) << machine_e2e::MachineLog(log_);
  EXPECT_EQ(unit.Encoder(0), kWiping - 1000 + 3000);

  // The Z enable: off, so the drives' reset pulse first, then on; its lamp green.
  ASSERT_EQ(CTRL_GetStatus(17), 0);
  ASSERT_TRUE(d().Tap(1354));
  EXPECT_EQ(CTRL_GetStatus(17), 1);
  EXPECT_TRUE(WaitUntil([&] { return unit.Output(3); }));
  d().Tick();
  ExpectLamp(1354, 1, 1);

  // Capping lock, beep (held) and the signal lamps reach the unit's outputs.
  ASSERT_TRUE(d().Tap(1394));
  EXPECT_EQ(CTRL_GetStatus(44), 1);
  EXPECT_TRUE(WaitUntil([&] { return unit.Output(60); }));
  d().Tick();
  ExpectLamp(1394, 1);
  ASSERT_TRUE(d().Press(1430));
  d().Pump();
  EXPECT_TRUE(WaitUntil([&] { return unit.Output(55); })) << "beeping";
  ASSERT_TRUE(d().Release(1430));
  d().Pump();
  EXPECT_TRUE(WaitUntil([&] { return !unit.Output(55); })) << "quiet";
  ASSERT_TRUE(d().Tap(1431));
  ASSERT_TRUE(d().Tap(1432));
  EXPECT_TRUE(WaitUntil([&] { return unit.Output(56) && unit.Output(57); }));
  ASSERT_TRUE(d().Tap(1431));
  EXPECT_TRUE(WaitUntil([&] { return !unit.Output(56) && unit.Output(57); }));

  // The drives' fault takes X, Y and Z out of Ready: their Reset buttons replace the others
  // within one tick, and the rows come back once the fault has gone.
  const struct {
    int reset;
    std::vector<int> ready_buttons;
  } rows[] = {{1345, {1347, 1346, 1348}}, {1365, {1366}}, {1353, {}}};
  for (const bool fault : {true, false}) {
    SCOPED_TRACE(fault);
    unit.SetInput(2, fault);
    ASSERT_TRUE(WaitUntil([&] {
      return CTRL_GetStatus(20) == !fault && CTRL_GetStatus(6) == !fault &&
             CTRL_GetStatus(11) == !fault;
    })) << machine_e2e::MachineLog(log_);
    d().Tick();
    for (const auto& r : rows) {
      EXPECT_EQ(Shown(r.reset), fault) << r.reset;
      for (int id : r.ready_buttons) EXPECT_EQ(Shown(id), !fault) << id;
    }
    if (fault) {
      ASSERT_TRUE(d().Tap(1345));
    }
  }

  // The unit's inputs behind the row lamps and the input-lamp column: each lit within one tick
  // of its input, and dark again (the covers' input is on while they are closed).
  const struct {
    int bit, lamp, channel;
    bool inverted;
  } inputs[] = {{40, 1342, 22, false}, {49, 1343, 24, false}, {48, 1344, 23, false},
                {41, 1350, 12, false}, {43, 1351, 14, false}, {42, 1352, 13, false},
                {5, 1477, 92, false},  {54, 1478, 86, false}, {53, 1479, 84, false},
                {50, 1480, 93, false}, {52, 1481, 94, false}, {10, 1482, 61, true},
                {7, 1483, 97, false},  {51, 1485, 63, false}, {44, 1488, 186, false},
                {46, 1489, 187, false}};
  std::vector<LampInput> lamps;
  for (const auto& in : inputs) lamps.push_back({in.channel, in.lamp});
  ASSERT_NO_FATAL_FAILURE(ExpectLampsFollow(lamps, [&](bool lit) {
    for (const auto& in : inputs) unit.SetInput(in.bit, lit != in.inverted);
  }));
  filter_.TakeRaised();
}

// Model 8 with the built-in rolls: its rows and the input-lamp column starting with the
// dancers' up limits, the diameter and sensor lamps keeping their captions; the dancers and the
// tank switches lighting their lamps; the X position typed on the keyboard reached by the
// drive; a drive fault and its reset on X and Y; the vacuum and capping water on the inverters'
// relays; the height entered, then the wiper jogged off its down switch and sent down again.
TEST_F(DiagnosticsPageE2E, Model8) {
  StartWithPanel(8, CTRL_BuildModel8Machine, {{"Options.BuiltinWinderUnwinder", 1}});
  auto& sim = Sim<machine_sim::Model8Machine>();
  machine_sim::Model8Sim& physics = sim.Physics();
  using Roll = machine_sim::Model8Sim::Roll;
  Show();

  ExpectShown({1364, 1366, 1367, 1341, 1347, 1346, 1348, 1342, 1349, 1355, 1354, 1356, 1357,
               1350, 1411, 1412, 1413, 1405, 1407, 1408, 1398, 1396, 1395, 1397, 183, 1444},
              {1365, 1345, 1343, 1344, 1353, 1362, 1351, 1352, 1401, 1409, 1410, 1414, 1406,
               1403, 1404, 1421, 1416, 1417, 1427, 1394, 1399, 1400, 1388, 1391, 1375, 1370,
               1380, 1385, 1430, 1431, 1432});
  const std::vector<std::string> column = {
      "Unwinder up limit",          "Winder up limit",        "Unwinder diameter  [000.0]",
      "Winder diameter  [000.0]",   "Feeder sensor  [000.0]", "Covers",
      "Thermal switch"};
  ExpectColumn(column);
  d().Tick(2);
  ExpectColumn(column);

  // The dancers' switches (the winder's limit is its switch open) and the tank switches.
  const auto stick = [&](bool lit) {
    physics.StickDancer(Roll::Unwinder, lit);
    physics.StickDancer(Roll::Winder, !lit);
    physics.SetTankSwitches(lit, lit);
  };
  ASSERT_NO_FATAL_FAILURE(
      ExpectLampsFollow({{172, 1477}, {171, 1478}, {41, 1407}, {42, 1408}}, stick));
  physics.StickDancer(Roll::Unwinder, std::nullopt);
  physics.StickDancer(Roll::Winder, std::nullopt);

  // The X enable powers the carriage's drive; the position typed on the keyboard is where the
  // drive ends.
  cia402_sim::Cia402Drive* x = sim.Drive("Xaxis");
  ASSERT_NE(x, nullptr);
  if (CTRL_GetStatus(27) == 0) {
    ASSERT_TRUE(d().Tap(1346));
  }
  ASSERT_EQ(CTRL_GetStatus(27), 1);
  ASSERT_TRUE(WaitUntil([x] {
    return x->With([](cia402_sim::DriveModel& dm) {
      return fieldbus::cia402::PowerStageOn(dm.StatusWord());
    });
  }));
  const int typed = static_cast<int>(Parm("Motion.Carriage.CappingPosition")) / 2;
  d().AnswerKeyboard(std::to_string(typed));
  ASSERT_TRUE(d().Tap(1341));
  ASSERT_TRUE(WaitUntil([&] { return !d().panel().async_busy(); }, 120000));
  d().Pump();
  EXPECT_TRUE(d().ScriptDone());
  EXPECT_EQ(CTRL_GetStatus(19), typed) << machine_e2e::MachineLog(log_);
  d().Tick();
  EXPECT_EQ(d().Widget(1341)->value_text, std::to_string(CTRL_GetStatus(19)));

  // The vacuum plate on the unwinder inverter's relay 2, the capping water on the winder's
  // (relay n is bit 7 + n of an inverter's relay word).
  constexpr std::uint16_t kRelay1 = 0x100, kRelay2 = 0x200;
  ASSERT_TRUE(d().Tap(1367));
  EXPECT_EQ(CTRL_GetStatus(69), 1);
  EXPECT_TRUE(WaitUntil([&] { return (physics.Unwinder().Relays() & kRelay2) != 0; }));
  d().Tick();
  ExpectLamp(1367, 1);
  ASSERT_TRUE(d().Tap(1367));
  EXPECT_TRUE(WaitUntil([&] { return (physics.Unwinder().Relays() & kRelay2) == 0; }));
  ASSERT_TRUE(d().Tap(1398));
  EXPECT_TRUE(WaitUntil([&] { return (physics.Winder().Relays() & kRelay2) != 0; }));
  ASSERT_TRUE(d().Tap(1398));
  EXPECT_TRUE(WaitUntil([&] { return (physics.Winder().Relays() & kRelay2) == 0; }));

  // The wiper runs only with the heads above its blade: the height entered raises them 2 mm
  // above it first.
  const int z = static_cast<int>(Parm("Motion.Carriage.WipingPositionZ") +
                                 2 * Parm("Motion.CarriageHeight.EncoderResolution") / 25.4);
  Enter(1349, z);
  ASSERT_EQ(CTRL_GetStatus(10), z) << machine_e2e::MachineLog(log_);

  // The wiper's jog runs its cam motor while held: it leaves its down switch, and the lamp goes
  // out; "Down" turns it on to the switch again.
  ASSERT_TRUE(physics.WiperDown());
  ASSERT_TRUE(d().Press(1412));
  d().Pump();
  EXPECT_TRUE(WaitUntil([&] { return (physics.Winder().Relays() & kRelay1) != 0; }));
  EXPECT_TRUE(WaitUntil([&] { return !physics.WiperDown() && CTRL_GetStatus(39) == 0; }))
      << machine_e2e::MachineLog(log_);
  ASSERT_TRUE(d().Release(1412));
  d().Pump();
  EXPECT_TRUE(WaitUntil([&] { return (physics.Winder().Relays() & kRelay1) == 0; }));
  d().Tick();
  ExpectLamp(1405, 0);
  Run(1411);
  EXPECT_TRUE(physics.WiperDown()) << machine_e2e::MachineLog(log_);
  d().Tick();
  ExpectLamp(1405, 1);

  // A drive fault on X and on Y flips the row's buttons within one tick, Reset brings them back.
  ASSERT_NO_FATAL_FAILURE(ExpectDriveFaultsReset(
      sim, {{"Xaxis", 20, 1345, {1347, 1346, 1348}}, {"Yaxis", 6, 1365, {1366}}}));
  filter_.TakeRaised();
}

// Model 10's standard narrow rolls: the wiper's, unwinder's and winder's rows, the input-lamp
// column with the dancer readings replacing the initial captions, a drive fault and its reset on
// X, Y and the unwinder flipping their rows within one tick, the unwinder's enable and forward
// jog on its drive, the Z height entered, the wiper's home and move-to and the capping water on
// its board, and the dryer's thermal switches on the I/O module.
TEST_F(DiagnosticsPageE2E, Model10) {
  StartWithPanel(10, CTRL_BuildModel10Machine,
                 {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", -1}});
  auto& sim = Sim<machine_sim::RollMachine>();
  Show();

  ExpectShown({1364, 1366, 1367, 1341, 1347, 1346, 1348, 1342, 1343, 1344, 1349, 1355, 1354,
               1356, 1357, 1350, 1401, 1409, 1410, 1412, 1413, 1405, 1407, 1408, 1398, 1396, 1395,
               1397, 1375, 1377, 1376, 1370, 1372, 1371, 183, 1444},
              {1365, 1345, 1353, 1362, 1351, 1352, 1411, 1414, 1406, 1403, 1404, 1421, 1416,
               1417, 1427, 1394, 1399, 1400, 1388, 1391, 1374, 1369, 1380, 1379, 1385, 1384,
               1430, 1431, 1432});
  // The dancers' scaled readings, rounded, have replaced the initial captions when the page
  // shows.
  ExpectColumn({"Unwinder sensor [%d]", "Winder sensor [%d]", "Dryer Fan", "Dryer Heater",
                "IR Lamps ready"});

  // The height entered, on the carriage board: the wiper moves only with the heads above it.
  const int z = static_cast<int>(Parm("Motion.Carriage.WipingPositionZ") +
                                 2 * Parm("Motion.CarriageHeight.EncoderResolution") / 25.4);
  Enter(1349, z);
  EXPECT_EQ(CTRL_GetStatus(10), z) << machine_e2e::MachineLog(log_);
  EXPECT_EQ(sim.Carriage().With([](canopen_sim::AxisBoardModel& c) { return c.Encoder(); }), z);

  // The wiper's home and move-to on its board; the readout shows the position it reached.
  canopen_sim::AxisBoardNode& wiper = sim.Wiper();
  const int homings = wiper.With([](canopen_sim::AxisBoardModel& w) { return w.Homings(); });
  Run(1409);
  EXPECT_EQ(wiper.With([](canopen_sim::AxisBoardModel& w) { return w.Homings(); }), homings + 1);
  EXPECT_EQ(CTRL_GetStatus(32), 1);
  QELparm::ById(1410).Set(2, false);  // "End"
  Run(1410);
  // A turning wiper goes on to the end position of the turn ahead (its round-up, the down
  // position), never back.
  const int turn = static_cast<int>(Parm("Motion.Wiper.DownPos"));
  EXPECT_EQ(wiper.With([](canopen_sim::AxisBoardModel& w) { return w.LastTarget(); }) % turn,
            static_cast<int>(Parm("Motion.Wiper.EndPos")) % turn)
      << machine_e2e::MachineLog(log_);
  // The wiper turns: its count is folded back into one turn once it is there.
  const auto folded = [&] {
    return wiper.With([](canopen_sim::AxisBoardModel& w) {
      return w.Executing() ? -1 : w.Encoder();
    });
  };
  ASSERT_TRUE(WaitUntil([&] {
    const int at = folded();
    return at >= 0 && static_cast<int>(Units().WiperPosition) == at;
  }));
  d().Tick();
  EXPECT_EQ(d().Widget(1401)->value_text, std::to_string(folded()));
  ExpectLamp(1409, 1);

  // A drive fault on X, Y and the unwinder: Reset replaces the row's buttons within one tick of
  // the Ready flag dropping, and the row comes back once Reset has cleared the drive.
  ASSERT_NO_FATAL_FAILURE(ExpectDriveFaultsReset(sim, {{"Xaxis", 20, 1345, {1347, 1346, 1348}},
                                                      {"Yaxis", 6, 1365, {1366}},
                                                      {"Unwinder", 56, 1374, {1375, 1376, 1377}}}));

  // The unwinder's enable powers its drive; its forward jog, held, turns it.
  cia402_sim::Cia402Drive* unwinder = sim.Drive("Unwinder");
  const auto powered = [unwinder] {
    return unwinder->With([](cia402_sim::DriveModel& dm) {
      return fieldbus::cia402::PowerStageOn(dm.StatusWord());
    });
  };
  const auto position = [unwinder] {
    return unwinder->With([](cia402_sim::DriveModel& dm) { return dm.PhysicalPosition(); });
  };
  ASSERT_FALSE(powered());
  ASSERT_TRUE(d().Tap(1375));
  EXPECT_EQ(QELparm::ById(1375).Value(), 1);
  EXPECT_TRUE(WaitUntil(powered)) << machine_e2e::MachineLog(log_);
  const double before = position();
  ASSERT_TRUE(d().Press(1376));
  d().Pump();
  EXPECT_TRUE(WaitUntil([&] { return position() != before; })) << machine_e2e::MachineLog(log_);
  ASSERT_TRUE(d().Release(1376));
  d().Pump();

  // The capping water runs the wiper board's pump (its output 1).
  for (const bool on : {true, false}) {
    ASSERT_TRUE(d().Tap(1398));
    EXPECT_TRUE(WaitUntil([&] {
      return ((wiper.With([](canopen_sim::AxisBoardModel& w) { return w.Outputs(); }) & 1) != 0) ==
             on;
    })) << on;
  }

  // The dryer's thermal switches light their lamps within a tick.
  using In = machine_sim::RollMachine::Input;
  ASSERT_NO_FATAL_FAILURE(ExpectLampsFollow({{64, 1479}, {65, 1480}}, [&](bool lit) {
    sim.SetInput(In::kDryerFanThermal, lit);
    sim.SetInput(In::kDryerHeaterThermal, lit);
  }));
  filter_.TakeRaised();
}

// Model 3's motion unit keeps an operation flag beside each enable: on, then operating, then
// both off. The wiper's check speed times the unit's move from start to end on the machine's
// clock, against the 1750-ms reference: just above 0.9 lights green, above 1.1 blue.
TEST_F(DiagnosticsPageE2E, Model3) {
  StartWithPanel(3, CTRL_BuildLegacyMachine, {});
  Show();
  const struct {
    int button, on, operating;
  } enables[] = {{1366, 8, 9}, {1346, 27, 28}};
  for (const auto& e : enables) {
    SCOPED_TRACE(e.button);
    ASSERT_EQ(CTRL_GetStatus(e.on), 0);
    const int steps[][2] = {{1, 0}, {1, 1}, {0, 0}};
    for (const auto& step : steps) {
      ASSERT_TRUE(d().Tap(e.button));
      EXPECT_EQ(CTRL_GetStatus(e.on), step[0]);
      EXPECT_EQ(CTRL_GetStatus(e.operating), step[1]);
    }
  }

  // The wiper moves only with the heads above its blade: the height entered raises them 2 mm
  // above it first.
  const int z = static_cast<int>(Parm("Motion.Carriage.WipingPositionZ") +
                                 static_cast<int>(2 * Parm("Motion.CarriageHeight.EncoderResolution") / 25.4));
  Enter(1349, z);
  ASSERT_EQ(CTRL_GetStatus(10), z) << machine_e2e::MachineLog(log_);

  using Motion = canopen_sim::LegacyMotionNode;
  Motion& unit = static_cast<machine_sim::LegacyMachine&>(*machine_).Units().motion;
  // The unit's handshake takes a few cycles on top of its move: a move of 1600 ms reads just
  // above 0.9, which leaves the handshake room up to 1.1 on a loaded machine (the colours'
  // bounds themselves are checked on the ratio alone; each run here takes seconds of the
  // machine's clock).
  constexpr int kMoveMs = 1600;
  unit.SetTiming(Motion::kWiper, {.start_delay_ms = 10, .duration_ms = kMoveMs});
  const int started = unit.Started(Motion::kWiper);
  Run(1414);
  EXPECT_EQ(unit.Started(Motion::kWiper) - started, 3) << "start, end, down";
  const auto w = d().Widget(1414);
  ASSERT_TRUE(w.has_value());
  double ratio = 0;
  ASSERT_EQ(std::sscanf(w->text.c_str(), "Speed: %lf", &ratio), 1) << w->text;
  // The move's own time is the floor; a loaded machine only delays the handshake after it.
  EXPECT_GE(ratio, kMoveMs / 1750.0 - 0.01) << w->text;
  EXPECT_LE(ratio, 1.1) << w->text;
  EXPECT_EQ(w->value, 1);
  EXPECT_EQ(w->led_colour, 1) << w->text;
  // A wiper slower than 1.1 of the reference lights blue.
  unit.SetTiming(Motion::kWiper, {.start_delay_ms = 10, .duration_ms = 2000});
  Run(1414);
  const auto slow = d().Widget(1414);
  ASSERT_EQ(std::sscanf(slow->text.c_str(), "Speed: %lf", &ratio), 1) << slow->text;
  EXPECT_NEAR(ratio, 2000 / 1750.0, 0.03) << slow->text;
  EXPECT_EQ(slow->value, 1);
  EXPECT_EQ(slow->led_colour, 4) << slow->text;

  // The capping: Close lowers the heads onto the caps once "Move To" "Capping" has brought the
  // carriage there; Open lifts them again. The lamps follow the height.
  QELparm::ById(1348).Set(2, false);
  Run(1348);
  ASSERT_EQ(CTRL_GetStatus(19), static_cast<int>(Parm("Motion.Carriage.CappingPosition")))
      << machine_e2e::MachineLog(log_);
  ASSERT_EQ(CTRL_GetStatus(36), 0);
  Run(1395);
  EXPECT_EQ(CTRL_GetStatus(10), static_cast<int>(Parm("Motion.Carriage.CappingPositionZ")))
      << machine_e2e::MachineLog(log_);
  EXPECT_EQ(CTRL_GetStatus(36), 1);
  EXPECT_EQ(CTRL_GetStatus(35), 0);
  d().Tick();
  EXPECT_EQ(d().Widget(1395)->value, 1);
  Run(1396);
  EXPECT_EQ(CTRL_GetStatus(36), 0);
  EXPECT_EQ(CTRL_GetStatus(35), 1);
  d().Tick();
  EXPECT_EQ(d().Widget(1395)->value, 0);
  EXPECT_EQ(d().Widget(1396)->value, 1);
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

}  // namespace
