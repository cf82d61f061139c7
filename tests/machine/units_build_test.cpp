// The general unit builders against a recording factory: what they create, where, and what they
// bind, label, scale and configure.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "fieldbus/devices/gfx4.h"
#include "fieldbus/devices/vek183.h"
#include "fieldbus/devices/vek184.h"
#include "fieldbus/devices/vek196.h"
#include "fieldbus/devices/vek224.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/virtual_accessor.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"
#include "machine_sim/recording_factory.h"
#include "served_accessors.h"
#include "support/temp_dir.h"

namespace {

using machine_sim::Binding;
using machine_sim::RecordingFactory;
using machine_sim::SimBoard;

// The tests call the CTRL_Add builders and read back what RecordingFactory kept: the boards with
// their addresses, bindings, configuration calls and callbacks. Builders also write into
// process-wide records such as Plotter() and Units(), and take their options from globals,
// parameters and the command line. A test with several cases therefore sets the options first and
// clears the factory before it builds again, usually after releasing the devices. Bindings are
// checked by the address of the bound variable, not by its value.
int g_dryer_kind = 0;

// The base state is model 12 without UV, with 8 colours, 4 tanks, static bars off, carriage heater
// 1 on and heater 2 off. Each test changes only the options it is about, so a new default here can
// shift the expectations of several tests.
class BuildTest : public ::testing::Test {
 protected:
  BuildTest() {
    ModelId = 12;
    UvOption = false;
    CtrlSimulation = false;
    Plotter().UseUsbCan = 0;
    Define("HeadsLayout.NumberOfColors", 8);
    Define("InkSupply.NumberOftanks", 4);
    Define("Options.EnableStaticBars", 0);
    Define("Devices.Enable.CarriageTankHeater1", 1);
    Define("Devices.Enable.CarriageTankHeater2", 0);
    QELparm::Load();
    saved_kind_ = CTRL_DryerKind;
    // The hook is a plain function pointer, so the lambda cannot capture and reads a global
    // instead. Tests can then change the kind at any time without installing a new hook.
    CTRL_DryerKind = [] { return g_dryer_kind; };
    g_dryer_kind = 0;
  }
  // Devices are released before the accessors they use are deleted. The globals are put back
  // because they outlive the fixture and would otherwise leak into the next test.
  ~BuildTest() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    CTRL_DryerKind = saved_kind_;
    ModelId = 0;
    UvOption = false;
    CtrlSimulation = false;
  }
  // The wide range lets a test set whatever value it needs without meeting a limit. The fixture
  // owns the parameter through parms_, and builders and tests then find it by name.
  void Define(const char* name, double value) {
    parms_.push_back(std::make_unique<QELparm>(name, -1e9, value, 1e9,
                                               static_cast<double*>(nullptr), 0, "%.0lf"));
  }
  static double Value(const char* name) { return QELparm::Find(name)->Value(); }
  void CommandLine(const char* line) { app_.SetCommandLine(line); }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  // Declared after the registry and its scope, so the parameters are destroyed while the registry
  // still exists.
  std::vector<std::unique_ptr<QELparm>> parms_;
  PlxAppCore app_;
  RecordingFactory factory_;
  int (*saved_kind_)() = nullptr;
};

TEST_F(BuildTest, DevicesIdsAndAddresses) {
  // The option moves only the first three boards: the wiper, for example, goes from
  // vantel_vek:1->can0:8 to ixxat_can:8. The fold board has the same address in both rows.
  const struct {
    bool usb;
    std::vector<std::string> want;  // wiper, ink supply, carriage, fold board
  } cases[] = {
      {false,
       {"vantel_vek:1->can0:8", "vantel_vek:1->can0:9", "vantel_vek:1->can0:10",
        "vantel_vek:1->can0:4"}},
      {true, {"ixxat_can:8", "ixxat_can:9", "ixxat_can:10", "vantel_vek:1->can0:4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usb ? "-usb2can" : "VEK line");
    CommandLine(c.usb ? "Plexafw64 -usb2can" : "Plexafw64");
    // Releasing empties the machine's device slots and clearing forgets the earlier records, so
    // the indexes below start at 0 and DeviceCount() covers this build only.
    CTRL_ReleaseDevices();
    factory_.Clear();
    EXPECT_EQ(Plotter().UseUsbCan, c.usb ? 1 : 0);
    ASSERT_NE(CTRL_AddWiper(), nullptr);
    CTRL_AddInkSupplyPmu(nullptr, false);
    CTRL_AddCarriage(true);
    CTRL_AddFoldIo();
    const auto created = factory_.Created();
    ASSERT_EQ(created.size(), 4u);
    // The rows stand in the order of the builder calls above, because the records are compared by
    // index. The fold board's unit id is 104 although its node on the line is 4.
    const struct {
      const char* model;
      const char* name;
      int unit;
    } want[] = {{"VEK196", "Wiper", 8},
                {"VEK184", "PMU+ISS", 9},
                {"VEK183", "Carriage", 10},
                {"VEK224", "AFS-IO", 104}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(created[i].model, want[i].model);
      EXPECT_EQ(created[i].name, want[i].name);
      EXPECT_EQ(created[i].unit_id, want[i].unit);
      EXPECT_EQ(created[i].address, c.want[i]);
    }
    PLOTTER& m = Plotter();
    EXPECT_EQ(m.WiperDevice, created[0].device);
    EXPECT_EQ(m.InkSupplyDevice, created[1].device);
    // The carriage board also serves as the Z device, so it has two users, yet it is listed once:
    // four boards give a DeviceCount() of 4.
    EXPECT_EQ(m.CarriageDevice, created[2].device);
    EXPECT_EQ(m.ZAxisDevice, created[2].device);
    EXPECT_EQ(created[2].device->Users(), 2);
    EXPECT_EQ(m.FoldIoDevice, created[3].device);
    // The event pointer leads into the wiper board's own axis, so it has to be replaced when that
    // board is released.
    EXPECT_EQ(m.WiperDoneEvent.load(), &created[0].device->Axis(0)->done);
    EXPECT_EQ(m.DeviceCount(), 4);
  }
  // An explicit address is used as given.
  CTRL_ReleaseDevices();
  factory_.Clear();
  // The command line still carries -usb2can from the last case, so this also shows that a given
  // address wins over the option. The second argument, true, arrives as ExternalAirSource 1.
  CTRL_AddInkSupplyPmu("vantel_vek:2->can1:9", true);
  ASSERT_EQ(factory_.Created().size(), 1u);
  EXPECT_EQ(factory_.Created()[0].address, "vantel_vek:2->can1:9");
  EXPECT_EQ(factory_.Find("PMU+ISS")->address_given, "vantel_vek:2->can1:9");
  EXPECT_EQ(Units().ExternalAirSource, 1);
  EXPECT_EQ(Ctrl().InkSupplyHardwareType, 9);
}

TEST_F(BuildTest, WiperBindingsLabelsAndAxisDefaults) {
  QELdrv* wiper = CTRL_AddWiper();
  SimBoard* w = factory_.Find("Wiper");
  ASSERT_EQ(wiper, w);
  UnitsRecord& u = Units();
  // Six is the full set: one axis value, two status bits, two digital inputs and one digital
  // output. A binding added to the builder fails here until it is given its own check.
  EXPECT_EQ(w->Bindings().size(), 6u);
  EXPECT_EQ(w->FindBinding(Binding::kAxisValue, 0, 0)->variable, BoundInt(u.WiperPosition));
  EXPECT_EQ(w->FindBit(Binding::kStatus, 0, "RefDone")->variable, BoundByte(u.WiperRefDone));
  EXPECT_EQ(w->FindBit(Binding::kStatus, 0, "Home")->variable, BoundByte(u.WiperHome));
  EXPECT_EQ(w->FindBinding(Binding::kDigitalIn, 0, 1)->variable, BoundByte(u.StatusImage[41]));
  EXPECT_EQ(w->FindBinding(Binding::kDigitalIn, 0, 2)->variable, BoundByte(u.StatusImage[42]));
  EXPECT_EQ(w->FindBinding(Binding::kDigitalOut, 0, 1)->variable, BoundByte(u.OutputImage[43]));
  for (const char* label : {"Water tank", "Waste tank", "Water pump"})
    EXPECT_NE(w->FindPoint(label, 0), 0u) << label;
  // FindPoint answers 0 for a label it does not know, so the default name must be gone once the
  // input is called "Water tank".
  EXPECT_EQ(w->FindPoint("D.IN:1", 0), 0u) << "renamed";
  const QELaxis& a = *w->Axis(0);
  EXPECT_EQ(a.jog_speed, 1000);
  EXPECT_EQ(a.home_params[0], 100);
  EXPECT_EQ(a.home_params[1], 200);
  EXPECT_EQ(a.move_speed, 1300);
  EXPECT_EQ(a.settings[QELaxis::kMotionTimeoutMs], 20000);
  // Only the lowest option bit is checked; the other bits may change without failing the test.
  EXPECT_EQ(a.settings[QELaxis::kOptions] & 1, 1);
}

TEST_F(BuildTest, InkSupplyScalingsThresholdsAndRules) {
  // In these rows the tank count drops to 0 for model 12 and for model 10 with 4 colours, and
  // stays 4 for models 10 and 7 with 8 colours. Pump mode 2 appears only for model 12.
  const struct {
    int model;
    int colors;
    bool debug_auto;
    const char* line;
    int tanks_after;  // "InkSupply.NumberOftanks" after the build
    int pump_mode;
  } cases[] = {
      {12, 8, false, "Plexafw64", 0, 2},
      {10, 8, false, "Plexafw64 -test_pump", 4, 1},
      {10, 4, true, "Plexafw64", 0, 1},
      {7, 8, false, "Plexafw64", 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    ModelId = static_cast<std::int8_t>(c.model);
    QELparm::Find("HeadsLayout.NumberOfColors")->Set(c.colors, false);
    // Put back to 4 for every case because the builder itself overwrites the parameter: without
    // this, the second case would start from the 0 left by the first.
    QELparm::Find("InkSupply.NumberOftanks")->Set(4, false);
    CommandLine(c.line);
    // The flag must be up while the builder runs and is dropped right after it, so it affects
    // neither the checks nor the next case's release.
    app_.debugAutomation = c.debug_auto;
    CTRL_ReleaseDevices();
    factory_.Clear();
    CTRL_AddInkSupplyPmu(nullptr, false);
    app_.debugAutomation = false;
    SimBoard* pmu = factory_.Find("PMU+ISS");
    ASSERT_NE(pmu, nullptr);
    UnitsRecord& u = Units();
    // Thresholds: 200 on 1, 4 on 3, and only with the fieldbus 31 on 4 and 3 on 5.
    std::vector<std::pair<std::int64_t, std::int64_t>> thresholds;
    // Other configuration calls are skipped. In a threshold call, a is the analog input and b its
    // limit, so {1, 200} means 200 on input 1.
    for (const auto& call : pmu->Configs())
      if (call.key == "AI Threshold") thresholds.emplace_back(call.a, call.b);
    using P = std::pair<std::int64_t, std::int64_t>;
    // With debugAutomation on, analog input 4 is left unbound, so the tank values come from the
    // builder and not from a board. They are compared with a tolerance because the raw value is a
    // whole 16-bit number and scales back only approximately.
    if (c.debug_auto) {
      EXPECT_EQ(thresholds, (std::vector<P>{{1, 200}, {3, 4}}));
      EXPECT_EQ(pmu->FindBinding(Binding::kAnalogIn, 0, 4), nullptr);
      EXPECT_NEAR(u.PositiveTankIn.Value(), 4501.0, 1.6);
      EXPECT_NEAR(u.NegativeTankIn.Value(), 800.0, 1.7);
    } else {
      EXPECT_EQ(thresholds, (std::vector<P>{{1, 200}, {3, 4}, {4, 31}, {5, 3}}));
      EXPECT_EQ(pmu->FindBinding(Binding::kAnalogIn, 0, 5)->variable, BoundWord(u.NegativeTankIn));
    }
    EXPECT_DOUBLE_EQ(u.PressureRegulatorOut.gain, 2360.0 / 7500.0);
    // Two points pin down both offset and gain: 903 counts give 0 and 1268 give 750, so 365 counts
    // span 750 and one count is worth about 2.05.
    u.PmuAnalogIn3.raw = 903;
    EXPECT_NEAR(u.PmuAnalogIn3.Value(), 0.0, 1e-9);
    u.PmuAnalogIn3.raw = 1268;
    EXPECT_NEAR(u.PmuAnalogIn3.Value(), 750.0, 1e-9);
    // Valves, loads, levels and pumps.
    EXPECT_EQ(pmu->FindBinding(Binding::kDigitalOut, 0, 2)->variable,
              BoundByte(u.OutputImage[107]));
    EXPECT_EQ(pmu->FindBinding(Binding::kDigitalOut, 0, 4)->variable,
              BoundByte(u.OutputImage[123]));
    EXPECT_EQ(pmu->FindBinding(Binding::kDigitalOut, 0, 3)->variable,
              BoundByte(u.OutputImage[131]));
    EXPECT_EQ(pmu->FindBinding(Binding::kDigitalOut, 0, 7)->variable, BoundByte(u.PmuPumpOut));
    EXPECT_EQ(pmu->FindBinding(Binding::kDigitalIn, 0, 8)->variable, BoundByte(u.StatusImage[170]));
    EXPECT_EQ(pmu->FindBinding(Binding::kDigitalIn, 0, 19)->variable,
              BoundByte(u.DegasserTrapAlarm));
    // With -test_pump all eight pump outputs are bound to PumpSpeedOut[0], so one speed drives
    // them all. Otherwise output 2 takes element 0, and so on up to output 9 with element 7.
    const bool test_pump = std::string(c.line).find("-test_pump") != std::string::npos;
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(pmu->FindBinding(Binding::kAnalogOut, 0, 2 + i)->variable,
                BoundWord(u.PumpSpeedOut[test_pump ? 0 : i]));
    EXPECT_EQ(Value("InkSupply.NumberOftanks"), c.tanks_after);
    EXPECT_EQ(u.PumpMode, c.pump_mode);
    EXPECT_EQ(factory_.Callbacks(),
              (std::vector<std::string>{"CTRL_PmuPressureTask", "CTRL_InkPumpsTask"}));
    EXPECT_TRUE(Plotter().PmuPid.enabled);
  }
}

TEST_F(BuildTest, CarriageWithAndWithoutTheZAxis) {
  // The same board is created in both passes, and its inputs, outputs and analog threshold do not
  // depend on the flag. Only the axis part comes and goes.
  for (bool with_z : {true, false}) {
    SCOPED_TRACE(with_z);
    ModelId = 10;
    CTRL_ReleaseDevices();
    factory_.Clear();
    CTRL_AddCarriage(with_z);
    SimBoard* c = factory_.Find("Carriage");
    ASSERT_NE(c, nullptr);
    PLOTTER& m = Plotter();
    UnitsRecord& u = Units();
    EXPECT_EQ(m.ZAxisDevice, c) << "the board is the Z device either way";
    // The sixteen inputs are split by parity into two arrays: input 15 is the eighth odd one and
    // input 16 the eighth even one, so both land on index 7.
    EXPECT_EQ(c->FindBinding(Binding::kDigitalIn, 0, 15)->variable,
              BoundByte(u.CarriageInputsOdd[7]));
    EXPECT_EQ(c->FindBinding(Binding::kDigitalIn, 0, 16)->variable,
              BoundByte(u.CarriageInputsEven[7]));
    EXPECT_EQ(c->FindBinding(Binding::kDigitalOut, 0, 4)->variable, BoundByte(u.OutputImage[118]));
    EXPECT_EQ(c->FindBinding(Binding::kDigitalOut, 0, 9)->variable, BoundByte(u.OutputImage[119]));
    EXPECT_EQ(c->FindBinding(Binding::kDigitalOut, 0, 5)->variable, BoundByte(u.OutputImage[99]));
    EXPECT_EQ(c->FindBinding(Binding::kDigitalOut, 0, 16)->variable, BoundByte(u.OutputImage[106]));
    EXPECT_EQ(c->FindBinding(Binding::kAnalogIn, 0, 2)->variable, BoundWord(m.CarriageAnalog[1]));
    ASSERT_EQ(c->Configs().size(), 1u);
    EXPECT_EQ(c->Configs()[0].key, "AI Threshold");
    EXPECT_EQ(c->Configs()[0].b, 20);
    // Without the Z axis there is no position, brake command or home bit. The axis fields then
    // keep their 0, and no durability callback is registered.
    EXPECT_EQ(c->FindBinding(Binding::kAxisValue, 0, 0) != nullptr, with_z);
    EXPECT_EQ(c->FindBit(Binding::kCommand, 0, "UnlockBrake") != nullptr, with_z);
    EXPECT_EQ(c->FindBit(Binding::kStatus, 0, "Home") != nullptr, with_z);
    EXPECT_EQ(c->Axis(0)->move_speed, with_z ? 2500 : 0);
    EXPECT_EQ(c->Axis(0)->home_params[1], with_z ? 1000 : 0);
    EXPECT_EQ(factory_.Callbacks(), with_z ? std::vector<std::string>{"CTRL_ZDurabilityTask"}
                                           : std::vector<std::string>{});
  }
}

TEST_F(BuildTest, FoldBoardBindingsAndStaticBars) {
  for (int bars : {0, 1}) {
    QELparm::Find("Options.EnableStaticBars")->Set(bars, false);
    // Chosen on purpose: even with the USB option the fold board has to be asked for on the VEK
    // line, as the address check below shows.
    CommandLine("Plexafw64 -usb2can");
    CTRL_ReleaseDevices();
    factory_.Clear();
    CTRL_AddFoldIo();
    SimBoard* f = factory_.Find("AFS-IO");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->address_given, "vantel_vek:1->can0:4");
    PLOTTER& m = Plotter();
    UnitsRecord& u = Units();
    // The gain stretches a 12-bit reading over 16 bits, so 4095 becomes 65535.
    EXPECT_DOUBLE_EQ(m.FoldAbortInput.gain, 65535.0 / 4095.0);
    // A power of 100 corresponds to 2047 counts, which makes 20.47 counts per unit.
    EXPECT_DOUBLE_EQ(u.EsbPowerOut.gain, 2047.0 / 100.0);
    EXPECT_EQ(f->FindBinding(Binding::kDigitalIn, 0, 25)->variable, BoundByte(u.StatusImage[86]));
    EXPECT_EQ(f->FindBinding(Binding::kDigitalIn, 0, 26)->variable, BoundByte(u.StatusImage[84]));
    EXPECT_EQ(f->FindBinding(Binding::kDigitalIn, 0, 3)->variable, BoundByte(u.StatusImage[92]));
    EXPECT_EQ(f->FindBinding(Binding::kDigitalOut, 0, 4)->variable, BoundByte(u.VacuumEnable));
    // Both the input and its latch carry the label.
    EXPECT_EQ(f->FindPoint("A.IN:1-LATCH", 0), 0u);
    // Analog input 2 is renamed as well, so its default label must no longer be found. The loop
    // below then looks for the new names.
    EXPECT_EQ(f->FindPoint("A.IN:2", 0), 0u);
    for (const char* label :
         {"FoldPause", "FoldAbort", "Pause", "Vacuum failure", "Intr. media present", "ESB Power",
          "Vacuum Power", "ESB Enable", "ESB Discharge Enable", "Vacuum Enable"})
      EXPECT_NE(f->FindPoint(label, 0), 0u) << label;
    // The callbacks are compared as an ordered list: the fold task comes first, and the static
    // bars task follows only when the bars are enabled.
    std::vector<std::string> want{"CTRL_FoldTask"};
    if (bars) want.emplace_back("CTRL_StaticBarsTask");
    EXPECT_EQ(factory_.Callbacks(), want);
  }
}

TEST_F(BuildTest, InkHeatersOnlyWithTheUvOption) {
  // Heater 1 is enabled by the fixture, yet nothing may be created, because UvOption is still
  // false and outranks the heater parameters.
  CTRL_AddCarriageInkHeaters();
  EXPECT_TRUE(factory_.Created().empty());
  UvOption = true;
  QELparm::Find("Devices.Enable.CarriageTankHeater2")->Set(1, false);
  CTRL_AddCarriageInkHeaters();
  const auto created = factory_.Created();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].model, "GFX4");
  EXPECT_EQ(created[0].name, "Carriage Ink Heater (1:4)");
  // The heaters sit on the USB CAN bus even here, where no -usb2can was given and the fixture has
  // set UseUsbCan to 0.
  EXPECT_EQ(created[0].address, "ixxat_can:83");
  EXPECT_EQ(created[1].unit_id, 84);
  EXPECT_EQ(Plotter().InkHeaterDevices[1], created[1].device);
  UnitsRecord& u = Units();
  // The heater channel is passed where other boards take the axis. Channel 4 of the second board
  // is the eighth ink, index 4 + 4 - 1 = 7.
  EXPECT_EQ(created[1].device->FindBinding(Binding::kAnalogOut, 4, 0)->variable,
            BoundWord(u.HeaterSetpoint[7]));
  EXPECT_EQ(created[0].device->FindBinding(Binding::kAnalogIn, 1, 0)->variable,
            BoundWord(u.HeaterTemperature[0]));
  // Setpoints and temperatures travel in tenths, so the gains are inverse: a setpoint of 42.5 goes
  // out as 425, and a raw 425 reads as 42.5.
  EXPECT_DOUBLE_EQ(u.HeaterSetpoint[3].gain, 10.0);
  EXPECT_DOUBLE_EQ(u.HeaterTemperature[3].gain, 0.1);
}

TEST_F(BuildTest, DryerLinkByKind) {
  // Kinds 0 and 3 must leave no device and no callback, while 7 builds the PLC link. Kind 6 has
  // its own test because it starts a program instead of a device.
  for (int kind : {0, 3, 7}) {
    SCOPED_TRACE(kind);
    g_dryer_kind = kind;
    CTRL_ReleaseDevices();
    factory_.Clear();
    CTRL_AddDryerLink();
    if (kind != 7) {
      EXPECT_TRUE(factory_.Created().empty());
      EXPECT_TRUE(factory_.Callbacks().empty());
      continue;
    }
    SimBoard* plc = factory_.Find("Zav-Link::Dryer");
    ASSERT_NE(plc, nullptr);
    EXPECT_EQ(factory_.Created()[0].model, "SchneiderPLC");
    EXPECT_EQ(factory_.Created()[0].unit_id, 52);
    EXPECT_EQ(plc->address_given, "modbus:52");
    EXPECT_EQ(Plotter().DryerPlcDevice, plc);
    // Points count from 1 and the arrays from 0, so analog output 2 is element 1 and digital
    // output 3 is bits[2].
    EXPECT_EQ(plc->FindBinding(Binding::kAnalogOut, 0, 2)->variable,
              BoundWord(Plotter().PlcOutputs.analog[1]));
    EXPECT_EQ(plc->FindBinding(Binding::kDigitalOut, 0, 3)->variable,
              BoundByte(Plotter().PlcOutputs.bits[2]));
    EXPECT_EQ(factory_.Callbacks(), std::vector<std::string>{"CTRL_DryerLinkTask"});
  }
}

TEST_F(BuildTest, DryerKind6StartsTheProgramAndTheLink) {
  g_dryer_kind = 6;
  // With CtrlSimulation set, the command gets a path one directory further up and the extra
  // -debug_auto switch. No device release is needed between the passes, since this kind creates no
  // device.
  for (bool no_ctrl : {false, true}) {
    CtrlSimulation = no_ctrl;
    factory_.Clear();
    CTRL_AddDryerLink();
    // The builder leaves the program's dryer link started, so it is stopped before the checks; a
    // failing ASSERT then cannot leave it running.
    app_.dryerLink.Stop();
    ASSERT_EQ(factory_.Programs().size(), 1u);
    EXPECT_EQ(factory_.Programs()[0],
              no_ctrl ? "../../Torvix/Zav-TDryer64.exe -Release2 -ypos=600 -run_once -debug_auto"
                      : "../Torvix/Zav-TDryer64.exe -Release2 -ypos=600 -run_once");
    EXPECT_EQ(factory_.Callbacks(), std::vector<std::string>{"CTRL_DryerLinkTask"});
    EXPECT_TRUE(factory_.Created().empty());
  }
}

// Each board's bindings by kind, as the driver's tables count them.
BindingTables::Counts CountsOf(const SimBoard& board) {
  BindingTables::Counts n{};
  for (const Binding& b : board.Bindings()) {
    // There is no default case, so a binding kind added later is counted nowhere until it gets its
    // own line here.
    switch (b.kind) {
      case Binding::kDigitalIn:
        ++n.digital_inputs;
        break;
      case Binding::kDigitalOut:
        ++n.digital_outputs;
        break;
      case Binding::kAnalogIn:
        ++n.analog_inputs;
        break;
      case Binding::kAnalogOut:
        ++n.analog_outputs;
        break;
      case Binding::kAxisValue:
        ++n.axis_values;
        break;
      case Binding::kStatus:
        ++n.statuses;
        break;
      case Binding::kCommand:
        ++n.commands;
        break;
    }
  }
  return n;
}

// The same builders once on simulated boards and once on the program's drivers (its device
// table): every board is the driver of its model, and each driver takes every binding and label
// that the builder gave the simulated board.
TEST_F(BuildTest, TheProgramsDriversTakeWhatTheBuildersBind) {
  FieldBusManager& bus = FieldBusManager::Instance();
  // Set up before the first build, because the drivers need an accessor for their bus; the loop
  // below checks that each one got it.
  const machine_testing::ServedAccessors served(bus);
  ASSERT_TRUE(served.registered());
  // UV, heater 2 and the static bars are switched on so that the optional boards, bindings and
  // callbacks take part in the comparison.
  UvOption = true;
  QELparm::Find("Devices.Enable.CarriageTankHeater2")->Set(1, false);
  QELparm::Find("Options.EnableStaticBars")->Set(1, false);
  // Devices are released before the accessors are deleted, because each driver holds a pointer to
  // its accessor. Both passes go through this one lambda, so they make the same builder calls.
  const auto build = [] {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    CTRL_AddWiper();
    CTRL_AddInkSupplyPmu(nullptr, false);
    CTRL_AddCarriage(true);
    CTRL_AddFoldIo();
    CTRL_AddCarriageInkHeaters();
  };
  const struct {
    const char* name;
    const char* model;
    bool (*is_driver)(QELdrv*);
    std::vector<const char*> labels;
  } boards[] = {
      {"Wiper",
       "VEK196",
       [](QELdrv* d) { return dynamic_cast<VEK196*>(d) != nullptr; },
       {"Water tank", "Waste tank", "Water pump"}},
      {"PMU+ISS", "VEK184", [](QELdrv* d) { return dynamic_cast<VEK184*>(d) != nullptr; }, {}},
      {"Carriage", "VEK183", [](QELdrv* d) { return dynamic_cast<VEK183*>(d) != nullptr; }, {}},
      {"AFS-IO",
       "VEK224",
       [](QELdrv* d) { return dynamic_cast<VEK224*>(d) != nullptr; },
       {"FoldPause", "FoldAbort", "Pause", "Vacuum failure", "Intr. media present", "ESB Power",
        "Vacuum Power", "ESB Enable", "ESB Discharge Enable", "Vacuum Enable"}},
      {"Carriage Ink Heater (1:4)",
       "GFX4",
       [](QELdrv* d) { return dynamic_cast<GFX4*>(d) != nullptr; },
       {}},
      {"Carriage Ink Heater (5:8)",
       "GFX4",
       [](QELdrv* d) { return dynamic_cast<GFX4*>(d) != nullptr; },
       {}},
  };
  for (const char* line : {"Plexafw64", "Plexafw64 -usb2can"}) {
    SCOPED_TRACE(line);
    CommandLine(line);
    factory_.real_drivers = false;
    factory_.Clear();
    build();
    // Holds counts, not boards: the second build releases the simulated boards, so nothing may
    // point at them afterwards. Entry i belongs to boards[i].
    std::vector<BindingTables::Counts> asked;
    for (const auto& b : boards) {
      const SimBoard* sim = factory_.Find(b.name);
      ASSERT_NE(sim, nullptr) << b.name;
      asked.push_back(CountsOf(*sim));
    }
    // Copied before the factory is cleared, so that the drivers' build can be held against it.
    const std::vector<std::string> callbacks = factory_.Callbacks();

    factory_.real_drivers = true;
    factory_.Clear();
    build();
    EXPECT_EQ(factory_.Callbacks(), callbacks);
    PLOTTER& m = Plotter();
    for (std::size_t i = 0; i < std::size(boards); ++i) {
      const auto& b = boards[i];
      SCOPED_TRACE(b.name);
      QELdrv* d = factory_.FindDriver(b.name);
      ASSERT_NE(d, nullptr);
      // The factory could hand out some other class under the right name, so the type itself is
      // tested with a dynamic_cast.
      EXPECT_TRUE(b.is_driver(d)) << b.model;
      EXPECT_NE(d->accessor(), nullptr);
      const BindingTables::Counts got = d->Bindings().Count();
      const BindingTables::Counts& want = asked[i];
      // A named status bit may be a board input (the carriage board's home switch).
      EXPECT_EQ(got.digital_inputs + got.statuses, want.digital_inputs + want.statuses);
      EXPECT_EQ(got.digital_outputs, want.digital_outputs);
      EXPECT_EQ(got.analog_inputs, want.analog_inputs);
      EXPECT_EQ(got.analog_outputs, want.analog_outputs);
      EXPECT_EQ(got.axis_values, want.axis_values);
      EXPECT_EQ(got.commands, want.commands);
      for (const char* label : b.labels) EXPECT_NE(d->FindPoint(label, 0), 0u) << label;
    }
    EXPECT_EQ(m.WiperDevice, factory_.FindDriver("Wiper"));
    EXPECT_EQ(m.WiperDoneEvent.load(), &m.WiperDevice->Axis(0)->done);
    EXPECT_EQ(m.ZAxisDevice, m.CarriageDevice);
    EXPECT_EQ(m.CarriageDevice->Users(), 2);
    EXPECT_EQ(m.FoldIoDevice, factory_.FindDriver("AFS-IO"));
    EXPECT_EQ(m.InkHeaterDevices[1], factory_.FindDriver("Carriage Ink Heater (5:8)"));
    EXPECT_EQ(m.ZAxisDevice->Axis(0)->jog_speed, 600) << "head-height axis defaults";
    EXPECT_EQ(m.WiperDevice->Axis(0)->move_speed, 1300) << "wiper axis defaults";
  }
  // The drivers and accessors go while served still exists, since it is destroyed at the end of
  // this function.
  CTRL_ReleaseDevices();
  bus.DeleteAccessors();
}

TEST_F(BuildTest, ReleaseEmptiesEverySlotAndKeepsNothingBehind) {
  PLOTTER& m = Plotter();
  CTRL_AddWiper();
  CTRL_AddCarriage(true);
  CTRL_AddFoldIo();
  // Units of later builders that are created anew at every start.
  QELdrv* belt = new SimBoard({"VEK231", "Belt Heater", 60, "vantel_vek:1->can1:20", ""},
                              FieldBusManager::Instance());
  m.BeltHeaterDevice = m.AddDevice(belt);
  m.ExtWinderPlcDevice = m.AddDevice(new SimBoard(
      {"SchneiderPLC", "Zav-Link::Winder", 55, "modbus:55", ""}, FieldBusManager::Instance()));
  // Two slots now name the same device. The release must clear both, or ActiveWinderDevice would
  // keep pointing at a released unit.
  m.ActiveWinderDevice = m.ExtWinderPlcDevice;
  CTRL_ReleaseDevices();
  for (QELdrv* slot : {m.WiperDevice, m.CarriageDevice, m.ZAxisDevice, m.FoldIoDevice,
                       m.BeltHeaterDevice, m.ExtWinderPlcDevice, m.ActiveWinderDevice})
    EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(m.DeviceCount(), 0);
  // Code that waits for the wiper must still find an event after the release, and one already set,
  // so that it neither follows a null pointer nor waits for a board that is gone.
  ASSERT_NE(m.WiperDoneEvent.load(), nullptr);
  EXPECT_TRUE(m.WiperDoneEvent.load()->IsSet());
  // A release with empty slots does nothing.
  CTRL_ReleaseDevices();
  EXPECT_EQ(m.DeviceCount(), 0);
}

TEST_F(BuildTest, ModelsWithoutADriverLeaveTheSlotEmpty) {
  // The factory now answers null for these two models, and the builders must pass that on without
  // touching the missing board.
  factory_.missing_models = {"VEK183", "VEK196"};
  EXPECT_EQ(CTRL_AddWiper(), nullptr);
  CTRL_AddCarriage(true);
  EXPECT_EQ(Plotter().WiperDevice, nullptr);
  EXPECT_EQ(Plotter().ZAxisDevice, nullptr);
  // A null board must not be entered in the device list either, so the count stays 0.
  EXPECT_EQ(Plotter().DeviceCount(), 0);
  // The program's table has no row for an unknown model.
  EXPECT_EQ(ProgramDeviceFactory().Create({"VEK999", "Carriage", 10, "virtual:can0:10", ""}),
            nullptr);
}

}  // namespace
