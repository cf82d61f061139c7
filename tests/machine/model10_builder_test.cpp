// The machine builder of models 10, 11 and 14 against a recording factory: what it creates and
// where, what it binds, scales and configures, the roll units and the callbacks, over the roll
// variants, the two widths either side of 2300 mm and both transports.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "fieldbus/devices/lxm32.h"
#include "fieldbus/devices/vek112.h"
#include "fieldbus/virtual_accessor.h"
#include "machine/machine_tasks.h"
#include "model10_machine.h"
#include "served_accessors.h"

namespace {

using machine_sim::Binding;
using machine_sim::SimBoard;
using model10_testing::Model10Machine;

// One created device reduced to the fields the test compares. The defaulted equality lets two
// whole vectors be compared, and the stream operator below makes a mismatch print as readable text
// instead of raw bytes.
struct Device {
  std::string model, name;
  int unit;
  std::string address, options;
  bool operator==(const Device&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Device& d) {
  return os << d.model << " \"" << d.name << "\" " << d.unit << " " << d.address << " ["
            << d.options << "]";
}

// Looks for one entry whose key and text both match exactly; other entries on the board are
// ignored, so callers can check a single file without listing everything configured. The board
// pointer is dereferenced at once and must not be null.
bool HasConfig(SimBoard* b, const std::string& key, const std::string& text) {
  for (const auto& c : b->Configs())
    if (c.key == key && c.text == text) return true;
  return false;
}

class Model10BuilderTest : public Model10Machine {};

TEST_F(Model10BuilderTest, DevicesCallbacksAndBoardOverVariantsWidthsAndTransports) {
  for (int variant : {0, 1, 2}) {
    // The two widths sit on either side of the limit: the comparison below is strict, so 2300 is
    // still narrow and 2301 is the first wide one.
    for (int width : {2300, 2301}) {
      for (bool usb : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << "variant " << variant << ", width " << width << (usb ? ", -usb2can" : ""));
        // The device and callback lists below are compared whole, so each of the twelve
        // combinations has to begin without anything recorded by the one before.
        Fresh();
        Build(variant, width, {}, usb ? "Plexafw64 -usb2can" : "Plexafw64");
        const bool wide = width > 2300;
        const auto at = [&](int node, int line) {
          return usb ? "ixxat_can:" + std::to_string(node)
                     : "vantel_vek:1->can" + std::to_string(line) + ":" + std::to_string(node);
        };
        // The order of this list matters, because vector equality compares position by position:
        // I/O module, X, Y, unwinder or unwinders, winder, then feeder.
        std::vector<Device> want = {
            {"VEK112", "IO Module", 1, at(1, 0),
             wide ? "1:106,2:131,3:105,4:105" : "1:106,2:131,3:105"},
            {"LXM32M", "Xaxis", 11, at(11, 0), "EnableAnticipation"},
            {"LXM32i", "Yaxis", 12, at(12, 0), "EnableAnticipation"},
        };
        if (variant == 0) want.push_back({"LXM32i", "Unwinder", 14, at(14, 0), ""});
        // The address is written out instead of going through the helper, since this unwinder is
        // expected on can1 of the vantel_vek even with -usb2can. The winder and feeder of the same
        // variant do follow the transport. The two unwinders of variant 2 are fixed in the same
        // way.
        if (variant == 1) want.push_back({"LXM32M", "Unwinder", 14, "vantel_vek:1->can1:14", ""});
        if (variant == 2) {
          want.push_back({"LXM32M", "Unwinder 1000", 14, "vantel_vek:1->can1:14", ""});
          want.push_back({"LXM32M", "Unwinder 500", 15, "vantel_vek:1->can1:15", ""});
        }
        want.push_back(variant == 1 ? Device{"LXM32M", "Winder", 15, at(15, 1), ""}
                                    : Device{"LXM32i", "Winder", 15, at(15, 0), ""});
        if (variant == 1) want.push_back({"LXM32M", "Feeder", 16, at(16, 1), ""});
        std::vector<Device> got;
        for (const auto& d : factory().Created())
          got.push_back({d.model, d.name, d.unit_id, d.address, d.options});
        EXPECT_EQ(got, want);

        EXPECT_EQ(factory().Callbacks(),
                  (std::vector<std::string>{"CTRL_DryerAndIRTask", "CTRL_MediaMoveTask",
                                            "CTRL_VacuumZonesTask", "CTRL_PhaseCheckTask",
                                            "CTRL_RollControlTask"}));
        EXPECT_EQ(factory().BoardNames(),
                  (std::vector<std::pair<int, std::string>>{{1, "Plotter"}}));
        const auto layouts = factory().LineLayouts();
        ASSERT_EQ(layouts.size(), 1u);
        EXPECT_EQ(std::tie(layouts[0].board, layouts[0].line), std::make_tuple(1, 0));
        // The layout is the same for all combinations, so it doesn't follow the list of created
        // devices: 14 and 15 are in it whatever the variant, and the feeder's node 16 is not.
        EXPECT_EQ(layouts[0].nodes, (std::vector<int>{10, 9, 0, 11, 8, 12, 14, 15}));
        EXPECT_EQ(Plotter().CycleTimeLimit(), usb ? 0 : 25);
        EXPECT_EQ(MachineTasks().VacuumZoneCount, wide ? 5 : 3);

        UnitsRecord& u = Units();
        // Only the narrow machine with the standard unwinder has a ratio of 40. The counts per
        // revolution must follow it: 32768 x 40 = 1310720, against 32768 x 45 = 1474560 for the
        // others.
        const double unwinder_ratio = variant == 0 ? (wide ? 45 : 40) : 45;
        EXPECT_EQ(static_cast<double>(u.UnwinderGearRatio), unwinder_ratio);
        EXPECT_EQ(u.UnwinderCountsPerRev, static_cast<int>(32768 * unwinder_ratio));
        EXPECT_EQ(static_cast<double>(u.WinderGearRatio), variant == 1 ? 45 : 30);
        EXPECT_EQ(static_cast<double>(u.BeltRollDiameter), wide ? 215.0 : 125.0);
        EXPECT_EQ(u.UnwinderMotorMaxSpeed, 2000);
        EXPECT_EQ(u.WinderMotorMaxSpeed, 2000);

        // The I/O module's dancer inputs and their thresholds (0 where the factor is 0).
        SimBoard* io = Board("IO Module");
        ASSERT_NE(io, nullptr);
        // Input 1 of module 2 is bound only for variant 0, and input 2 for variants 0 and 2. The
        // thresholds below follow the same pattern: {13, 13}, {0, 0} and {0, 13} for variants 0, 1
        // and 2. Both entries are expected even when no input is bound.
        EXPECT_EQ(io->FindBinding(Binding::kAnalogIn, 2, 1) != nullptr, variant == 0);
        EXPECT_EQ(io->FindBinding(Binding::kAnalogIn, 2, 2) != nullptr, variant != 1);
        std::vector<std::int64_t> thresholds;
        for (const auto& c : io->Configs())
          if (c.key == "AI Threshold") thresholds.push_back(c.c);
        EXPECT_EQ(thresholds,
                  (std::vector<std::int64_t>{variant == 0 ? 13 : 0, variant == 1 ? 0 : 13}));
        // Output module 4 is bound only on the wide machine, in step with the extra "4:105" entry
        // in the I/O module's options above.
        EXPECT_EQ(io->FindBinding(Binding::kDigitalOut, 4, 1) != nullptr, wide);

        // A missing roll module shows the module's own text.
        if (variant != 0) {
          ErrorRecord record;
          ASSERT_TRUE(LookupError(record, 444, 1, 2, 0, nullptr));
          EXPECT_EQ(std::string(record.messageText),
                    variant == 1 ? "<Big roll module not found!>|<Is it switched on?>"
                                 : "<Dual unwinder module not found!>|<Is it switched on?>");
        }
      }
    }
  }
}

TEST_F(Model10BuilderTest, DriveSettingsAndConfigurationFiles) {
  // Each row names only the files to look for, not the drive's complete configuration. A key with
  // a suffix after the colon is an entry of its own, so one drive can carry several files side by
  // side. Both unwinders of variant 2 reuse files of variant 1: the first its unwinder file, the
  // second its winder file.
  const struct {
    int variant, width;
    const char* drive;
    std::vector<std::pair<std::string, std::string>> files;  // key, file
  } cases[] = {
      {0, 2300, "Yaxis", {{"ConfigFile", "DeviceConfigs/VZ4'16-Y-02.ccr"}}},
      {0, 2301, "Yaxis", {{"ConfigFile", "DeviceConfigs/VZ4'16-YW-03.ccr"}}},
      {0,
       2300,
       "Unwinder",
       {{"ConfigFile:BMI1002P16A", "DeviceConfigs/VZ4'16-U-01.ccr"},
        {"ConfigFile:BMI1002P32A", "DeviceConfigs/VZ4'16-U-01.ccr"},
        {"ConfigFile:BMI0703P16A", "DeviceConfigs/VZ4'16-UW70-01.ccr"}}},
      {0, 2301, "Unwinder", {{"ConfigFile:BMI1002P16A", "DeviceConfigs/VZ4'16-UW-03.ccr"}}},
      {0,
       2300,
       "Winder",
       {{"ConfigFile:BMI0703P16A", "DeviceConfigs/VZ4'16-W-03.ccr"},
        {"ConfigFile:BMI1002P32A", "DeviceConfigs/VZ4'16-W2-03.ccr"}}},
      {0,
       2301,
       "Winder",
       {{"ConfigFile:BMI0703P16A", "DeviceConfigs/VZ4'16-WW-03.ccr"},
        {"ConfigFile:BMI1002P16A", "DeviceConfigs/VZ4'16-WW2-03.ccr"}}},
      {1, 2300, "Unwinder", {{"ConfigFile", "DeviceConfigs/VZ4'16-UB-01.ccr"}}},
      {1, 2300, "Winder", {{"ConfigFile", "DeviceConfigs/VZ4'16-WB-01.ccr"}}},
      {1, 2300, "Feeder", {{"ConfigFile", "DeviceConfigs/VZ4'16-FB-01.ccr"}}},
      {2, 2301, "Unwinder 1000", {{"ConfigFile", "DeviceConfigs/VZ4'16-UB-01.ccr"}}},
      {2, 2301, "Unwinder 500", {{"ConfigFile", "DeviceConfigs/VZ4'16-WB-01.ccr"}}},
      {0,
       2300,
       "Xaxis",
       {{"ConfigFile", "DeviceConfigs/VZ4'16-X-02.ccr"},
        {"MotorConfigFile", "DeviceConfigs/VZ4'16-X-01.cfm"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.drive << " variant " << c.variant << " width " << c.width);
    Fresh();
    Build(c.variant, c.width);
    QELdrv* d = factory().FindDriver(c.drive);
    // Stops the test when the drive was not created, before its board is used in the loop below.
    ASSERT_NE(d, nullptr);
    for (const auto& [key, file] : c.files)
      EXPECT_TRUE(HasConfig(Board(c.drive), key, file)) << key << " " << file;
  }
}

TEST_F(Model10BuilderTest, RollScalingsUnitsAndCommonDriveSettings) {
  for (int variant : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "variant " << variant);
    Fresh();
    Build(variant, 2300);
    RollControlRecord& r = RollControl();
    UnitsRecord& u = Units();
    if (variant == 0) {
      EXPECT_DOUBLE_EQ(r.unwinder_dancer.factor, 500.0 / 65535);
      // The limits are 20 and 60 percent of 65535. Multiplied by the factor above they come to 100
      // and 300.
      EXPECT_EQ(r.unwinder_dancer.raw_min, 13107);
      EXPECT_EQ(r.unwinder_dancer.raw_max, 39321);
    } else {
      EXPECT_DOUBLE_EQ(r.unwinder_dancer.factor, -1.0 / 95);
      EXPECT_EQ(r.unwinder_dancer.offset, 100);
      EXPECT_EQ(r.unwinder_dancer.raw_span, 10000);
    }
    if (variant == 1) {
      // D = 660 and 449: 2D + 74 at raw 0, the core at (D x 10000) / 650.
      EXPECT_DOUBLE_EQ(u.UnwinderDiameter.gain, -1320.0 / 10153);
      // 1394 is 2 x 660 + 74. The raw value at the core is cut to a whole number, 6600000 / 650 =
      // 10153, and there the scaling gives 1394 - 1320 = 74. The winder's figures work the same
      // way with 449: 972 at raw 0 and 972 - 898 = 74 at raw 6907.
      EXPECT_EQ(u.UnwinderDiameter.offset, 1394);
      EXPECT_DOUBLE_EQ(u.WinderDiameter.gain, -898.0 / 6907);
      EXPECT_EQ(u.WinderDiameter.offset, 972);
      EXPECT_DOUBLE_EQ(r.winder_dancer.factor, -1.0 / 92);
      EXPECT_DOUBLE_EQ(r.feeder_dancer.factor, -1.0 / 92);
      EXPECT_EQ(r.winder_max_diameter, 505);
      EXPECT_EQ(Plotter().FeederDevice->Axis(0)->jog_speed, 391);  // 1500 x 30 / 115
      EXPECT_EQ(r.feeder.pid.set_point_percent, 50);
      // Here the result is not cut to a whole number as the jog speed is: 3000 x 30 / 115 / 100 is
      // about 7.826, hence the tolerance.
      EXPECT_NEAR(r.feeder.pid.output_gain, 3000.0 * 30 / 115 / 100, 1e-9);
    } else {
      EXPECT_EQ(r.winder_max_diameter, 305);
    }
    if (variant == 2) {
      // The two unwinders take the scalings that variant 1 gives its unwinder and its winder, with
      // diameters 660 and 449.
      EXPECT_DOUBLE_EQ(r.dual_diameter[0].gain, -1320.0 / 10153);
      EXPECT_DOUBLE_EQ(r.dual_diameter[1].gain, -898.0 / 6907);
      // The loop over both drives leaves the second in the slot until the roll task chooses.
      EXPECT_EQ(Plotter().UnwinderDevice, factory().FindDriver("Unwinder 500"));
    }
    EXPECT_STREQ(r.unwinder.pid.Name(), "Unwinder");
    EXPECT_STREQ(r.winder.pid.Name(), "Winder");
    EXPECT_EQ(r.unwinder.pid.set_point_percent, variant == 0 ? 50 : 70);
    EXPECT_EQ(r.winder.pid.set_point_percent, 0);
    // A gain of 20 turns the lowest output, -100, into -2000, the same figure as the lower jog
    // speed limit checked below.
    EXPECT_NEAR(r.unwinder.pid.output_gain, 20.0, 1e-9);
    EXPECT_EQ(r.unwinder.pid.output_min, -100);
    EXPECT_EQ(std::string(r.unwinder.phase.label), "Unwinder mgr:");

    // Names must match what the variant creates, because the loop below uses each board without a
    // null check. Variant 2 has no drive called plain "Unwinder".
    std::vector<const char*> rolls = {"Winder"};
    rolls.push_back(variant == 2 ? "Unwinder 1000" : "Unwinder");
    if (variant == 2) rolls.push_back("Unwinder 500");
    if (variant == 1) rolls.push_back("Feeder");
    for (const char* name : rolls) {
      SCOPED_TRACE(name);
      SimBoard* b = Board(name);
      const QELaxis& a = *b->Axis(0);
      const Binding* halt = b->FindBit(Binding::kCommand, 0, "Halt");
      ASSERT_NE(halt, nullptr);
      // The halt bits of all roll drives point at the same channel byte, so a single write there
      // reaches each of them.
      EXPECT_EQ(halt->variable, CTRL_ChannelByte(1));
      EXPECT_EQ(a.settings[QELaxis::kJogSpeedMax], 2000);
      EXPECT_EQ(a.settings[QELaxis::kJogSpeedMin], -2000);
      EXPECT_EQ(a.jog_dec, 3000);
      // Matching the prefix covers "Unwinder", "Unwinder 1000" and "Unwinder 500" alike; the
      // winder and feeder take the faster acceleration.
      const bool unwinder = std::string(name).starts_with("Unwinder");
      EXPECT_EQ(a.jog_acc, unwinder ? 500 : 2500);
      if (std::string(name) == "Winder") {
        EXPECT_EQ(a.settings[QELaxis::kCurrentLimit], 3700);
      }
    }
  }
}

// A restart after the roll variant changed: a diameter the last build scaled otherwise is
// dropped, a standard roll's measured diameter lives on.
TEST_F(Model10BuilderTest, TheBuildKeepsADiameterOnlyUnderItsOwnScaling) {
  struct Case {
    const char* name;
    double gain, offset;
    std::int16_t raw;
    int variant;
    std::int16_t raw_after;
  };
  // With this gain and offset 1394, raw 6138 stands for 1394 - 798 = 596. Read with gain 1 and
  // offset 0 it would become 6138, which is why the change to a standard roll has to clear it to
  // 0.
  const double big_roll_gain = -1320.0 / 10153;
  for (const Case& c : {Case{"big roll to standard", big_roll_gain, 1394, 6138, 0, 0},
                        Case{"standard to standard", 1.0, 0.0, 250, 0, 250},
                        Case{"big roll to big roll", big_roll_gain, 1394, 6138, 1, 6138}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    // The old state goes in after Fresh and before Build, as if left by an earlier run. The
    // reference stays in use after Build, so the build must change this record in place.
    ScaledPoint& unwinder = Units().UnwinderDiameter;
    unwinder.gain = c.gain;
    unwinder.offset = c.offset;
    unwinder.SetRaw(c.raw);
    Build(c.variant, 2300);
    EXPECT_EQ(unwinder.Raw(), c.raw_after);
    if (c.variant == 0) {
      EXPECT_EQ(unwinder.gain, 1.0);
      EXPECT_EQ(unwinder.offset, 0.0);
      EXPECT_EQ(CTRL_SensorDiameter(unwinder), c.raw_after);
    }
  }
}

TEST_F(Model10BuilderTest, ActiveWinderFeederVacuumAndEmptyRanges) {
  Build(0, 2300,
        {{"Devices.Enable.FrontWinder", 1},
         {"NVram.WinderActiveMotor", 2},
         {"Options.ExternalFeeder", 1},
         {"Motion.Unwinder.RangeMin", 200},
         {"Motion.Unwinder.RangeMax", 200}});
  EXPECT_EQ(Plotter().ActiveWinderDevice, Plotter().FrontWinderDevice);
  // The equality above would also hold if both pointers were null, so this check is needed to
  // prove that the front winder was really created and chosen.
  EXPECT_NE(Plotter().FrontWinderDevice, nullptr);
  auto callbacks = factory().Callbacks();
  ASSERT_GE(callbacks.size(), 2u);
  // The optional vacuum task goes in just ahead of the roll control task, which stays last.
  EXPECT_EQ(callbacks[callbacks.size() - 2], "CTRL_FeederVacuumTask");
  EXPECT_EQ(callbacks.back(), "CTRL_RollControlTask");
  EXPECT_NE(Board("Winder")->FindBinding(Binding::kDigitalIn, 0, 1), nullptr);
  // An empty dancer range reads as its middle: no division by zero reaches a controller.
  EXPECT_EQ(RollControl().unwinder_dancer.raw_span, 0);
  // RangeMin and RangeMax are both 200, so the span is 0 and a percentage can't be computed by
  // dividing by it; 50 is the fixed answer for that case.
  EXPECT_EQ(RollControl().unwinder_dancer.Percent(), 50.0);
}

// Tallies a simulated board's bindings by kind, in the same structure a real driver returns from
// its own count, so the two can be compared field by field. The counters start from zero through
// the empty braces. A binding of a kind without a case here would go uncounted.
BindingTables::Counts CountsOf(const SimBoard& board) {
  BindingTables::Counts n{};
  for (const Binding& b : board.Bindings()) {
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

// The program's device table makes every device the builder asks for, and each driver takes the
// bindings and labels the simulated board was given.
TEST_F(Model10BuilderTest, TheProgramsDriversTakeWhatTheBuilderBinds) {
  // Declared first so that it outlives both builds; the real drivers are expected to have an
  // accessor.
  const machine_testing::ServedAccessors served(FieldBusManager::Instance());
  ASSERT_TRUE(served.registered());
  const struct {
    const char* name;
    std::vector<const char*> labels;
  } devices[] = {
      {"IO Module",
       {"Media fwd", "Pause button", "Unwinder Fwd", "Winder Rev", "Emergency", "Phases OK",
        "IR lamps OK", "Tsw exaust", "Vacuum 1sx", "Vacuum 5dx", "Dryer heater", "IR power",
        "IR enable", "Power off", "Heads power"}},
      {"Xaxis", {"Home", "Halt"}},
      {"Yaxis", {}},
      {"Unwinder", {"Jog forward", "Jog reverse", "Diameter", "Dancer"}},
      {"Winder", {"Jog forward", "Jog reverse", "Diameter", "Dancer"}},
      {"Feeder", {"Media fwd", "Pause button", "Dancer"}},
  };
  std::vector<BindingTables::Counts> asked;
  // The simulated pass must come first: it fills the list of counts that the driver pass reads at
  // the same index. A missing board ends the test, so the indexes can't shift.
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "drivers" : "simulated boards");
    Fresh();
    factory().real_drivers = real;
    // Variant 1 brings in the feeder, and a width over 2300 gives five vacuum zones, so the table
    // above can ask for labels such as "Vacuum 5dx".
    Build(1, 2301);
    for (std::size_t i = 0; i < std::size(devices); ++i) {
      SCOPED_TRACE(devices[i].name);
      if (!real) {
        ASSERT_NE(Board(devices[i].name), nullptr);
        asked.push_back(CountsOf(*Board(devices[i].name)));
        continue;
      }
      QELdrv* d = factory().FindDriver(devices[i].name);
      ASSERT_NE(d, nullptr);
      EXPECT_NE(d->accessor(), nullptr);
      if (i == 0) {
        EXPECT_NE(dynamic_cast<VEK112*>(d), nullptr);
      } else {
        auto* drive = dynamic_cast<LXM32*>(d);
        ASSERT_NE(drive, nullptr);
        // Index 2 is the Y axis, the one LXM32i in this variant; X axis, unwinder, winder and
        // feeder are LXM32M. Reordering the device table would break this check and the one for
        // index 0.
        EXPECT_EQ(drive->GetVariant(), i == 2 ? LXM32::kLXM32i : LXM32::kLXM32M);
      }
      const BindingTables::Counts got = d->Bindings().Count();
      const BindingTables::Counts& want = asked[i];
      // Only the sum is compared, so a driver may count a status bit as a digital input, or the
      // other way round, without failing. The remaining kinds must agree one by one.
      EXPECT_EQ(got.digital_inputs + got.statuses, want.digital_inputs + want.statuses);
      EXPECT_EQ(got.digital_outputs, want.digital_outputs);
      EXPECT_EQ(got.analog_inputs, want.analog_inputs);
      EXPECT_EQ(got.analog_outputs, want.analog_outputs);
      EXPECT_EQ(got.axis_values, want.axis_values);
      EXPECT_EQ(got.commands, want.commands);
      for (const char* label : devices[i].labels) EXPECT_NE(d->FindPoint(label, 0), 0u) << label;
    }
  }
  // Runs while the served accessors still exist, since they are destroyed only when the test body
  // ends. Leaving the reset to later would let the last build's real drivers outlast them.
  Fresh();
}

}  // namespace
