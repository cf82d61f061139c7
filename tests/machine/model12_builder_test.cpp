// The machine builder of models 12 and 13 against a recording factory: what it creates and
// where, the drive table, the parameters it forces, the belt constants, the trap bytes, the
// safety tables, the error texts and the callbacks; and VZK_OnError's decisions through the real
// error chain.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/acc_dev_vek.h"
#include "machine/units/washer_unit.h"
#include "model12_machine.h"

namespace {

using machine_sim::Binding;
using machine_sim::SimBoard;
using model12_testing::Model12Machine;

// One device as the builder asked the factory for it. The defaulted comparison covers all five
// fields, so a change of address or options fails a test just as a wrong name does.
struct Device {
  std::string model, name;
  int unit;
  std::string address, options;
  bool operator==(const Device&) const = default;
};
// Kept in the same namespace as Device so that gtest finds it by argument lookup and prints
// readable rows when the lists differ.
std::ostream& operator<<(std::ostream& os, const Device& d) {
  return os << d.model << " \"" << d.name << "\" " << d.unit << " " << d.address << " ["
            << d.options << "]";
}

// Collects the texts passed to a board under one key, in call order. Comparing the whole vector
// also checks the number of calls: a file sent twice fails, and an empty vector means none was
// sent. The board must exist.
std::vector<std::string> ConfigTexts(SimBoard* b, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& c : b->Configs())
    if (c.key == key) out.push_back(c.text);
  return out;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class Model12BuilderTest : public Model12Machine {};

// Builds four machines in a row, both models at 2300 and 2301, the widths on either side of the
// limit where a machine counts as wide. Each round must therefore leave nothing behind that
// changes the next.
TEST_F(Model12BuilderTest, DevicesDrivesAndConstantsOverModelsAndWidths) {
  for (int model : {12, 13}) {
    for (int width : {2300, 2301}) {
      SCOPED_TRACE(testing::Message() << "model " << model << ", width " << width);
      Build(model, width);
      const bool m12 = model == 12;
      const bool wide = width > 2300;
      // The order of the rows is part of the expectation. Several unit numbers are the node plus
      // 100 on can0 or plus 200 on can1: the keypad at can1:2 is 202 and the X axis at can0:11 is
      // 111. It is no general rule, as PMU+ISS at can1:9 is plain 9.
      std::vector<Device> want = {{"VEK238", "Keypad", 202, "vantel_vek:1->can1:2", ""}};
      if (m12) {
        want.push_back({"VEK183", "Carriage1", 110, "vantel_vek:1->can0:10", ""});
        want.push_back({"VEK183", "Carriage2", 210, "vantel_vek:1->can1:10", ""});
      } else {
        // Model 13 has a single carriage board, with a name and unit number of its own, at the
        // address model 12 uses for Carriage1.
        want.push_back({"VEK183", "Carriage", 10, "vantel_vek:1->can0:10", ""});
      }
      want.push_back({"VEK184", "PMU+ISS", 9, "vantel_vek:1->can1:9", ""});
      if (m12) want.push_back({"VEK184", "ISS2", 208, "vantel_vek:1->can1:8", ""});
      want.push_back({"VEK196", "Wiper", 8, "vantel_vek:1->can0:8", ""});
      want.push_back({"LXM32M", "Xaxis", 111, "vantel_vek:1->can0:11", "EnableAnticipation"});
      want.push_back({"LXM32A", "Yaxis", 112, "vantel_vek:1->can0:12", "EnableAnticipation"});
      want.push_back({"LXM32i", "Unwinder", 214, "vantel_vek:1->can1:14", ""});
      want.push_back({"MovingRoll", "MovingRoll", 20712, "", ""});
      // Both Z axes are unit 13, though model 12's is a DualZaxis without an address and model
      // 13's is a drive on the line.
      want.push_back(m12 ? Device{"DualZaxis", "Z Axis", 13, "", ""}
                         : Device{"MKT", "Z Axis", 13, "vantel_vek:1->can0:1", ""});
      want.push_back({"VEK231", "Belt Heater", 115, "vantel_vek:1->can0:15", ""});
      want.push_back({"WasherUnit", "Washer", 10607, "", ""});
      want.push_back({"VEK224", "AFS-IO", 104, "vantel_vek:1->can0:4", ""});
      want.push_back({"FLEXI", "SafetyPLC", 116, "vantel_vek:1->can0:16", ""});
      std::vector<Device> got;
      for (const auto& d : factory_.Created())
        got.push_back({d.model, d.name, d.unit_id, d.address, d.options});
      // Compares the full list, so a missing, extra or reordered device fails.
      EXPECT_EQ(got, want);

      // The same tasks in the same order for both models and widths; a task added to the builder
      // has to be entered here at its place.
      EXPECT_EQ(factory_.Callbacks(),
                (std::vector<std::string>{
                    "CTRL_VacuumTrapTask", "CTRL_PmuPressureTask", "CTRL_InkPumpsTask",
                    "CTRL_UnwinderTask", "CTRL_BeltHeaterTask", "CTRL_FoldTask", "CTRL_CoversTask",
                    "CTRL_MediaMotionTask", "CTRL_MediaDetectTask", "CTRL_Model12AlarmsTask"}));
      EXPECT_EQ(factory_.BoardNames(),
                (std::vector<std::pair<int, std::string>>{
                    {1, "Plotter"}, {4, "External Unwinder"}, {5, "External Winder"}}));
      const auto layouts = factory_.LineLayouts();
      ASSERT_EQ(layouts.size(), 2u);
      EXPECT_EQ(std::tie(layouts[0].board, layouts[0].line), std::make_tuple(1, 0));
      EXPECT_EQ(layouts[0].nodes, (std::vector<int>{7, 6, 12, 11, 16, 0, 8, 4, 10, 1, 5}));
      EXPECT_EQ(std::tie(layouts[1].board, layouts[1].line), std::make_tuple(1, 1));
      EXPECT_EQ(layouts[1].nodes,
                (std::vector<int>{13, 16, 7, 2, 15, 14, 12, 0, 9, 8, 10, 1, 5}));
      PLOTTER& m = Plotter();
      EXPECT_EQ(m.CycleTimeLimit(), 25);
      EXPECT_EQ(vek::StartAttempts(FieldBusManager::Instance()), 2);
      // 0x83 is bits 0, 1 and 7.
      EXPECT_EQ(Ctrl().StatusMasks[kStatusMaskMediaFeed], 0x83u);
      EXPECT_EQ(Ctrl().StatusMasks[kStatusMaskPages], 0x83u);

      // Slots.
      EXPECT_EQ(m.XAxisDevice, Board("Xaxis"));
      // Slots are compared by pointer, so each must hold the very object the factory created under
      // that name.
      EXPECT_EQ(m.YAxisDevice, Board("Yaxis"));
      EXPECT_EQ(m.ZAxisDevice, Board("Z Axis"));
      EXPECT_EQ(m.UnwinderDevice, Board("Unwinder"));
      EXPECT_EQ(m.MovingRollDevice, Board("MovingRoll"));
      EXPECT_EQ(m.WasherDevice, Board("Washer"));
      EXPECT_EQ(m.SafetyPlcDevice, Board("SafetyPLC"));
      EXPECT_EQ(m.KeypadDevice, Board("Keypad"));
      EXPECT_EQ(m.BeltHeaterDevice, Board("Belt Heater"));
      EXPECT_EQ(m.InkSupply2Device, m12 ? Board("ISS2") : nullptr);
      // Model 12's slot holds an object named DualCarriage, which is not in the device list above;
      // the boards created there are Carriage1 and Carriage2.
      EXPECT_STREQ(m.CarriageDevice->Name(), m12 ? "DualCarriage" : "Carriage");

      // Belt constants and the parameters forced.
      UnitsRecord& u = Units();
      // Just one of the four machines, the narrow model 13, has the slower belt drive; the wide
      // model 13 shares model 12's figures.
      const bool slow = !m12 && !wide;
      EXPECT_EQ(u.BeltMotorMaxSpeed, slow ? 2400 : 2250);
      EXPECT_EQ(static_cast<double>(u.BeltGearRatio), slow ? 119.0 : 63.0);
      EXPECT_EQ(static_cast<double>(u.BeltRollDiameter), 393.0);
      // Motor turns per minute over the gear ratio give roll turns, times the circumference of the
      // 0.393 m roll, over 60 for metres per second. At 2250 and ratio 63 that is about 35.71
      // turns and 0.735 m/s; at 2400 and ratio 119, about 0.415 m/s.
      const double factor = 1.0 / (slow ? 119.0 : 63.0) * 0.393 * std::numbers::pi / 60.0;
      // The comparison allows a few units in the last place, so the builder may multiply in
      // another order than the line above.
      EXPECT_DOUBLE_EQ(static_cast<double>(u.MediaSpeedFactor), factor);
      EXPECT_DOUBLE_EQ(static_cast<double>(Model12().MaxMediaSpeed), (slow ? 2400 : 2250) * factor);
      // The builder writes the motor's limit back into the parameter, which held 3000 before the
      // build.
      EXPECT_EQ(Value("Motion.Belt.MaxSpeedRange"), slow ? 2400 : 2250);
      for (const char* name :
           {"Options.PressureRoll", "Options.EnableMovingRoll", "Options.MovingRollHeater"})
        EXPECT_EQ(Value(name), 1) << name;
      EXPECT_EQ(m.CarriageAcceleration, m12 ? 15000 : 20000);
      EXPECT_EQ(m.BeltAcceleration, 12000);
      EXPECT_EQ(static_cast<double>(u.UnwinderGearRatio), 10.0);
      EXPECT_EQ(u.UnwinderCountsPerRev, 327680);
      EXPECT_EQ(u.UnwinderMotorMaxSpeed, 3000);
      EXPECT_EQ(u.WiperSpeed, 2000);

      // The drive table.
      SimBoard* x = Board("Xaxis");
      // The X files depend on the model and not on the width. The two kinds of file carry
      // different numbers, 04 and 03 on model 12, so neither name can be derived from the other.
      EXPECT_EQ(ConfigTexts(x, "ConfigFile"),
                std::vector<std::string>{m12 ? "DeviceConfigs/REZO8-X-04.ccr"
                                             : "DeviceConfigs/VUVU4-X-05.ccr"});
      EXPECT_EQ(ConfigTexts(x, "MotorConfigFile"),
                std::vector<std::string>{m12 ? "DeviceConfigs/REZO8-X-03.cfm"
                                             : "DeviceConfigs/VUVU4-X-04.cfm"});
      const QELaxis& xa = *x->Axis(0);
      // Gathered into one vector so that a failure prints all the values together; position is the
      // only label, so both lists must keep the same order. The move accelerations equal
      // CarriageAcceleration checked above.
      EXPECT_EQ(std::vector<int>({xa.home_params[0], xa.home_params[1], xa.homing_acc,
                                  xa.homing_dec, xa.settings[QELaxis::kMotionTimeoutMs],
                                  xa.jog_acc, xa.jog_dec, xa.move_acc, xa.move_dec,
                                  xa.settings[QELaxis::kPositionRefreshMs]}),
                std::vector<int>({100, 800, 1800, 6000, 120000, 2400, 9600, m12 ? 15000 : 20000,
                                  m12 ? 15000 : 20000, 250}));
      SimBoard* y = Board("Yaxis");
      // The Y drive is the one whose file depends on both model and width, giving four different
      // names.
      const char* y_file = m12 ? (wide ? "DeviceConfigs/REZO8-YW-03.ccr"
                                       : "DeviceConfigs/REZO8-Y-05.ccr")
                               : (wide ? "DeviceConfigs/VUVU4-YW-01.ccr"
                                       : "DeviceConfigs/VUVU4-Y-02.ccr");
      EXPECT_EQ(ConfigTexts(y, "ConfigFile"), std::vector<std::string>{y_file});
      const QELaxis& ya = *y->Axis(0);
      // The jog range from the parameters before the build changed them: 3000 and 50.7 %.
      EXPECT_EQ(ya.settings[QELaxis::kJogSpeedMin], 30);
      // 50 % of 3000. The fraction of 50.7 is dropped, as keeping it would give 1521, and a range
      // taken after the build had forced 2250 would give 1125.
      EXPECT_EQ(ya.settings[QELaxis::kJogSpeedMax], 1500);
      // The belt position is refreshed every millisecond, against 250 on the X and Z axes and 1000
      // on the unwinder.
      EXPECT_EQ(ya.settings[QELaxis::kPositionRefreshMs], 1);
      // Only bit 0 is checked; the other option bits are left open.
      EXPECT_EQ(ya.settings[QELaxis::kOptions] & 1, 1);
      EXPECT_EQ(std::vector<int>({ya.jog_acc, ya.jog_dec, ya.move_acc, ya.move_dec}),
                std::vector<int>({1800, 8000, 12000, 12000}));
      SimBoard* uw = Board("Unwinder");
      EXPECT_EQ(ConfigTexts(uw, "ConfigFile"),
                std::vector<std::string>{"DeviceConfigs/REZO8BI-UW01.ccr"});
      const QELaxis& ua = *uw->Axis(0);
      // The jog range runs from -3000 to 3000, so the unwinder may be jogged both ways, up to
      // UnwinderMotorMaxSpeed.
      EXPECT_EQ(std::vector<int>({ua.jog_speed, ua.jog_acc, ua.jog_dec,
                                  ua.settings[QELaxis::kJogSpeedMin],
                                  ua.settings[QELaxis::kJogSpeedMax],
                                  ua.settings[QELaxis::kPositionRefreshMs]}),
                std::vector<int>({100, 1600, 3100, -3000, 3000, 1000}));
      EXPECT_NE(uw->FindBinding(Binding::kDigitalIn, 0, 1), nullptr);
      SimBoard* z = Board("Z Axis");
      const QELaxis& za = *z->Axis(0);
      EXPECT_EQ(za.settings[QELaxis::kSoftLimitMin], -100);
      EXPECT_EQ(za.settings[QELaxis::kSoftLimitMax], 40000);
      EXPECT_EQ(za.settings[QELaxis::kPositionRefreshMs], 250);
      EXPECT_NE(z->FindBit(Binding::kStatus, 0, "Home"), nullptr);
      // An empty list is a real expectation here: model 12's DualZaxis must be sent no
      // configuration file.
      EXPECT_EQ(ConfigTexts(z, "ConfigFile"),
                m12 ? std::vector<std::string>{}
                    : std::vector<std::string>{"DeviceConfigs/VUVU4-Z-02.ccr"});
      // Homing, speeds and timeout are checked for model 13's single drive alone; the limits and
      // refresh time above hold for both models.
      if (!m12) {
        EXPECT_EQ(std::vector<int>({za.home_params[0], za.home_params[1], za.jog_speed,
                                    za.move_speed, za.settings[QELaxis::kMotionTimeoutMs]}),
                  std::vector<int>({50, 400, 200, 300, 20000}));
      }
      SimBoard* wiper = Board("Wiper");
      EXPECT_EQ(ConfigTexts(wiper, "ConfigFile"),
                std::vector<std::string>{m12 ? "DeviceConfigs/REZO8-Wp-01.ccr"
                                             : "DeviceConfigs/VUVU4-Wp-01.ccr"});
      // One heater file serves both models, unlike the wiper's.
      EXPECT_EQ(ConfigTexts(Board("Belt Heater"), "ConfigFile"),
                std::vector<std::string>{"DeviceConfigs/REZO8-BH-01.ccr"});

      // Trap bytes: model 13's second carriage reads free for ever.
      Model12Record& r = Model12();
      if (!m12) {
        EXPECT_EQ(r.VacuumTrapOk[1], 1);
        EXPECT_EQ(r.DegasserTrapOk[1], 1);
        // The one carriage board has its status bits bound, while index 1 has no board behind it
        // and keeps the 1 written at build time.
        EXPECT_NE(Board("Carriage")->FindBit(Binding::kStatus, 0, "Aux In"), nullptr);
        EXPECT_NE(Board("Carriage")->FindBit(Binding::kStatus, 0, "Limit H"), nullptr);
      }
    }
  }
}

// The graph's traces on the drives built; a new build traces its own devices, not those of
// the build before, and a release leaves none.
TEST_F(Model12BuilderTest, GraphTracesTheBuiltDrives) {
  // Reads the graph afresh at each call and keeps the address of the traced value, so the
  // comparison shows which device a trace points into and not just what it is called.
  const auto traces = [&] {
    std::vector<std::tuple<std::string, const void*, int, int>> out;
    for (const auto& t : app_.graph.Traces())
      out.emplace_back(t.name, static_cast<const void*>(t.value), t.minimum, t.maximum);
    return out;
  };
  // The second pass builds over the first. Traces left from the earlier build would make the list
  // longer than two or point into released devices.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    Build(12, 2300);
    // Fetched after each Build, because a build makes new devices and the earlier pointers no
    // longer hold.
    QELdrv* unwinder = Plotter().UnwinderDevice;
    QELdrv* y = Plotter().YAxisDevice;
    ASSERT_NE(unwinder, nullptr);
    ASSERT_NE(y, nullptr);
    using Trace = std::tuple<std::string, const void*, int, int>;
    // The unwinder's trace follows its jog speed up to a fixed 3000, the belt's follows the
    // measured velocity up to the motor limit set by the build, 2250 here.
    EXPECT_EQ(traces(),
              (std::vector<Trace>{
                  {"UW speed", &unwinder->Axis(0)->jog_speed, 0, 3000},
                  {"Y g/min", &y->Axis(0)->actual_velocity, 0, Units().BeltMotorMaxSpeed}}));
  }
  // With the unwinder disabled its trace is left out, and the belt's stays.
  Build(13, 2300, {{"Devices.Enable.Unwinder", 0}});
  ASSERT_EQ(app_.graph.Traces().size(), 1u);
  EXPECT_EQ(app_.graph.Traces()[0].name, "Y g/min");
  // Traces hold raw addresses inside the drives, so they must go when the drives do.
  Release();
  EXPECT_TRUE(app_.graph.Traces().empty());
}

// Turns off two devices at once: without a carriage board the trap task is not registered, and
// without the safety controller the phases count as good from the start, as nothing would report
// them.
TEST_F(Model12BuilderTest, WithoutCarriageNoTrapTask) {
  Build(13, 2300, {{"Devices.Enable.Carriage_VEK183", 0}, {"Devices.Enable.SafetyPLC", 0}});
  for (const auto& name : factory_.Callbacks()) EXPECT_NE(name, "CTRL_VacuumTrapTask");
  EXPECT_EQ(MachineTasks().PhasesOk, 1) << "no safety controller";
  EXPECT_EQ(Plotter().SafetyPlcDevice, nullptr);
}

TEST_F(Model12BuilderTest, SafetyTablesByControllerVersion) {
  const struct {
    int version;
    // In table order, which is not numeric: from version 2 on, 12 comes before 11 and 20 before
    // 19. Versions 2 and 3 give the same rows.
    std::vector<int> inputs;
  } cases[] = {
      {0, {}},
      {1, {9, 10, 11, 17, 18, 19, 25, 26, 27}},
      {2, {9, 10, 12, 11, 13, 17, 18, 20, 19, 21, 25, 26, 27}},
      {3, {9, 10, 12, 11, 13, 17, 18, 20, 19, 21, 25, 26, 27}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Build(12, 2300, {{"Options.SafetyPLCvers", c.version}});
    std::vector<int> got;
    UnitsRecord& u = Units();
    for (const SafetyInput& row : u.SafetyInputs) {
      // A row numbered 0 ends the table, so version 0 stops at the first row and gives an empty
      // list.
      if (row.number == 0) break;
      got.push_back(row.number);
      // Inputs 25 to 27 are kind 2, the lower ones kind 1.
      EXPECT_EQ(row.kind, row.number >= 25 ? 2 : 1);
      EXPECT_EQ(row.delayed.onDelay, 3000);
      EXPECT_EQ(row.delayed.offDelay, 0);
    }
    EXPECT_EQ(got, c.inputs);
    SimBoard* s = Board("SafetyPLC");
    ASSERT_NE(s, nullptr);
    // Every row's input bound, its message passed to the controller.
    int messages = 0;
    for (const auto& call : s->Configs()) messages += call.key == "Input message";
    // Six messages belong to the fixed inputs 1 to 6, the rest to the table: 6 for version 0, 15
    // for version 1 and 19 for versions 2 and 3.
    EXPECT_EQ(messages, 6 + static_cast<int>(c.inputs.size()));
    for (int input : c.inputs) EXPECT_NE(s->FindBinding(Binding::kDigitalIn, 0, input), nullptr);
    for (int input = 1; input <= 6; ++input)
      EXPECT_NE(s->FindBinding(Binding::kDigitalIn, 0, input), nullptr);
    Model12Record& r = Model12();
    EXPECT_STREQ(r.EmergencyInputEntries[3].text, "<Emergency from internal rope>");
    // These bits are read from the controller; the two in the next loop are commands sent to it.
    for (const char* bit : {"Global EMCY", "Pause request", "Dev2", "Dev4", "Dev5",
                            "Restart Enabled", "Operational"})
      EXPECT_NE(s->FindBit(Binding::kStatus, 0, bit), nullptr) << bit;
    for (const char* bit : {"Media feeding", "Machine is Wide"})
      EXPECT_NE(s->FindBit(Binding::kCommand, 0, bit), nullptr) << bit;
    EXPECT_EQ(r.ExternalUnitDelay[4].offDelay, 1000);
    EXPECT_STREQ(r.ExternalUnitTexts[2][2], "<Dryer right emergency button>");
    EXPECT_STREQ(Plotter().Safety.UnitFailureTexts[5], "<Winder failure>");
    EXPECT_EQ(r.MachineIsWide, 0) << "nothing sets it";
  }
  // Texts of errors 72 and 73.
  const struct {
    int code, sub1, sub2;
    const char* text;
  } texts[] = {
      {72, 1, 12, "<Right side internal restore to press>"},
      {72, 1, 27, "<Rear laser barrier engaged>"},
      {72, 4, 0, "<Unwinder failure>"},
      {72, 2, 0, "<Dryer failure>"},
      {73, 2, 0, "<Belt Heater Thermal Pad overtemperature>"},
      {73, 3, 0, "<Belt Heater Thermal Fans failure>"},
  };
  // Looked up on the machine left by the last case, version 3. Input 12 in the first row would not
  // be in version 1's table.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text);
    ErrorRecord record;
    LookupError(record, t.code, t.sub1, t.sub2, 0, nullptr);
    // Searches for the text inside the message, so whatever surrounds it may change freely.
    EXPECT_NE(std::string(record.message).find(t.text), std::string::npos) << record.message;
  }
}

TEST_F(Model12BuilderTest, DebugAutoPhasesAndTraps) {
  // The flag has to be set before Build, which acts on it, and is cleared straight afterwards so
  // that nothing later runs in debug mode.
  app_.debugAutomation = true;
  Build(12, 2301);
  app_.debugAutomation = false;
  EXPECT_EQ(MachineTasks().PhasesOk, 1);
  EXPECT_EQ(Board("SafetyPLC")->FindBinding(Binding::kDigitalIn, 0, 36), nullptr);
  // Both carriages read free although model 12 has two real boards; in debug mode the build
  // presets the bytes.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Model12().VacuumTrapOk[i], 1);
    EXPECT_EQ(Model12().DegasserTrapOk[i], 1);
  }
}

// VZK_OnError through the real chain: the device posts, the machine object's filter asks the hook,
// the application's filter sees what passed.
TEST_F(Model12BuilderTest, OnErrorDecisionTable) {
  Build(12, 2300);
  PLOTTER& m = Plotter();
  // A bare driver with nothing but a unit number. It lets a case post errors for units that are
  // not themselves in a machine slot, since the decision goes by that number.
  class Unit final : public QELdrv {
   public:
    explicit Unit(int id) : QELdrv("Unit", id) {}
  };
  // The roll and E+L motors post under their own numbers, yet the fault that gets reset is the
  // MovingRoll slot's.
  Unit washer_control(107), roll_motor(20012), el_motor(20016), other(555);
  const auto reset_count = [&](const char* name) { return Board(name)->fault_resets.load(); };
  const struct {
    const char* what;
    QELdrv* device;
    int code, sub1, x_speed;
    std::uint8_t emergency, in_position;
    bool passes;
    const char* reset;  // the slot whose fault is reset
    // The code that reaches the application: 72 where the hook replaces a halt, the original code
    // where it lets the error through. It is not looked at for dropped errors.
    int shown_code;
  } cases[] = {
      {"X halted moving", m.XAxisDevice, 510, 0, 21, 0, 0, true, "Xaxis", 72},
      {"X halted at 20", m.XAxisDevice, 510, 0, 20, 0, 0, false, "Xaxis", 0},
      {"X STO at rest", m.XAxisDevice, 515, 0, 0, 0, 0, false, "Xaxis", 0},
      {"Y halted", m.YAxisDevice, 510, 0, 0, 0, 0, false, "Yaxis", 0},
      {"Z halted", m.ZAxisDevice, 510, 0, 0, 0, 0, true, "Z Axis", 72},
      {"unwinder STO", m.UnwinderDevice, 515, 0, 0, 0, 0, false, "Unwinder", 0},
      {"roll motor", &roll_motor, 510, 0, 0, 0, 0, false, "MovingRoll", 0},
      {"E+L motor", &el_motor, 515, 0, 0, 0, 0, false, "MovingRoll", 0},
      {"other unit halted", &other, 510, 0, 0, 0, 0, true, nullptr, 510},
      {"washer in position", &washer_control, 500, 13088, 0, 0, 1, true, nullptr, 500},
      {"washer not in position", &washer_control, 500, 13088, 0, 0, 0, false, nullptr, 0},
      {"washer in emergency", &washer_control, 500, 13088, 0, 1, 1, false, nullptr, 0},
      {"washer other sub-code", &washer_control, 500, 1, 0, 1, 0, true, nullptr, 500},
      {"X other error", m.XAxisDevice, 505, 0, 0, 0, 0, true, nullptr, 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Discards what earlier steps raised, so the list read after the post belongs to this case.
    errors_.Take();
    // The hook judges by the machine's state at the moment of the error, so speed, emergency and
    // washer position are set before posting. An X speed of 21 reports the halt and 20 drops it.
    m.XAxisDevice->Axis(0)->actual_velocity = c.x_speed;
    Units().StatusImage[1] = c.emergency;
    IoStore(WasherIo().in_position, c.in_position);
    // The counters keep adding up over the table, and the X drive is reset in three of its rows,
    // so a case checks the increase and not the total.
    const int before = c.reset != nullptr ? reset_count(c.reset) : 0;
    // The error is judged before this call returns, which is why the result is read at once
    // without waiting.
    QELdrv::PostError(c.device, 0, c.code, c.sub1, 0, 0, nullptr);
    const auto seen = errors_.Take();
    if (c.passes) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0][0], c.shown_code);
      if (c.shown_code == 72) {
        // A halt replaced by 72 carries sub-code 0, unlike the safety input and unit texts of 72,
        // which use 1 and above.
        EXPECT_EQ(seen[0][1], 0);
      }
    } else {
      EXPECT_TRUE(seen.empty());
    }
    if (c.reset != nullptr) {
      EXPECT_EQ(reset_count(c.reset), before + 1);
    }
  }
  // Both values are process-wide, so they go back to 0 before the next build and the tests that
  // follow.
  Units().StatusImage[1] = 0;
  IoStore(WasherIo().in_position, std::uint8_t{0});

  // Errors of units whose slots are empty pass or drop without touching a device.
  Build(13, 2300, {{"Devices.Enable.Xaxis", 0}, {"Devices.Enable.MovingRoll", 0}});
  // Drops anything the build itself raised.
  errors_.Take();
  // Stand-alone drivers are needed because the X slot is empty. The X halt and the E+L motor's
  // error must be dropped with no device to ask for a speed or to reset, while the Z halt still
  // comes out as 72.
  Unit x(111), z(113);
  QELdrv::PostError(&x, 0, 510, 0, 0, 0, nullptr);
  QELdrv::PostError(&el_motor, 0, 515, 0, 0, 0, nullptr);
  EXPECT_TRUE(errors_.Take().empty());
  QELdrv::PostError(&z, 0, 510, 0, 0, 0, nullptr);
  const auto seen = errors_.Take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], 72);
}

}  // namespace
