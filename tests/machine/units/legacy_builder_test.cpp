// The builder of the older machine generation against a recording factory: its units, their
// variants, slots, users and options over models 0 to 7 and 9 and the switches that leave a unit
// out; and every error text the two units register.

#include "machine/units/legacy_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm_registry.h"
#include "machine/ctrl_control.h"
#include "machine/loop_settings.h"
#include "machine/plotter.h"
#include "machine_sim/recording_factory.h"
#include "support/temp_dir.h"

namespace {

using machine_sim::RecordingFactory;
using machine_sim::SimBoard;

// What the builder asked the factory for. Equality covers all four fields, so a wrong slot address
// fails a test just as a wrong variant does.
struct Device {
  std::string model, name;
  int unit;
  std::string address;
  bool operator==(const Device&) const = default;
};
// Lets a failed comparison print the device readably instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Device& d) {
  return os << d.model << " \"" << d.name << "\" " << d.unit << " " << d.address;
}

// A registered error text with its flags; both must match for a test to pass.
struct Text {
  std::string text;
  int flags;
  bool operator==(const Text&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Text& t) {
  return os << '"' << t.text << "\" flags " << t.flags;
}

// The registration of a unit's error key (unit number, axis -1 none / -2 any), if any.
std::optional<Text> Registered(int unit, int axis, int code, int sub1, int sub2 = 0) {
  // Takes the first entry whose key matches in full, with sub3 fixed at 0. Axis -2 is compared
  // literally here, not as a wildcard, so a text for any axis is found only by asking for -2. An
  // entry without a message gives an empty text, which stays distinct from no entry at all.
  for (const ErrorEntry& e : GetErrorRegistry().Entries())
    if (e.unit == unit && e.axis == axis && e.code == code && e.sub1 == sub1 && e.sub2 == sub2 &&
        e.sub3 == 0)
      return Text{e.message ? e.message : "", e.flags};
  return std::nullopt;
}

// Builds the older machines against a recording factory, so the tests can look at what was
// requested and at the slots, callbacks and error texts that result. Build() may be called
// repeatedly within one test.
class LegacyBuilderTest : public ::testing::Test {
 protected:
  // Model and switches are globals, so they are put back for later tests. The devices are released
  // first, while factory_ and the registry, both members, still exist.
  ~LegacyBuilderTest() override {
    CTRL_ReleaseDevices();
    FieldBusManager::Instance().DeleteAccessors();
    NoMotionUnit = false;
    NoInkSupplyUnit = false;
    ModelId = 0;
  }
  // The previous build's devices are released before the factory's records are cleared, and the
  // globals are set before the builder reads them. A failed assertion here ends Build() only; the
  // calling test goes on.
  void Build(int model, bool no_motion = false, bool no_inksupply = false) {
    CTRL_ReleaseDevices();
    factory_.Clear();
    ModelId = static_cast<std::int8_t>(model);
    NoMotionUnit = no_motion;
    NoInkSupplyUnit = no_inksupply;
    ASSERT_TRUE(CTRL_BuildLegacyMachine(Plotter()));
  }
  // Keeps the order of creation, so comparing with a wanted list checks the order of the units
  // too.
  std::vector<Device> Created() const {
    std::vector<Device> got;
    for (const auto& d : factory_.Created()) got.push_back({d.model, d.name, d.unit_id, d.address});
    return got;
  }

  // The builder sets the loop's timing of the legacy units.
  machine_testing::KeptLoopSettings loop_settings_;
  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxAppCore app_;
  // Declared last and so destroyed first, before the app and the registry.
  RecordingFactory factory_;
};

// Rebuilds the machine once for each model in a single test, which also shows that one build
// leaves nothing in the next one's slots.
TEST_F(LegacyBuilderTest, UnitsVariantsSlotsAndOptionsPerModel) {
  for (int model : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    Build(model);
    // The two variants are chosen independently: models 3, 5 and 6 take the Motion3 board, but
    // only model 3 takes InkSupply3. Model 5 thus pairs Motion3 with the plain InkSupply.
    const bool motion3 = model == 3 || model == 5 || model == 6;
    std::vector<Device> want = {
        {motion3 ? "Motion3" : "Motion", "Motion", 103, "ixxat_can:103"},
        {model == 3 ? "InkSupply3" : "InkSupply", "InkSupply", 104, "ixxat_can:104"}};
    // Models 7 and 9 have no washer unit; their slot must stay null, as checked below.
    if (model <= 6) want.push_back({"Legacy_WasherUnit", "Washer", 0, ""});
    EXPECT_EQ(Created(), want);

    PLOTTER& m = Plotter();
    SimBoard* motion = factory_.Find("Motion");
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(m.MotionPlcDevice, motion);
    EXPECT_EQ(m.XAxisDevice, motion);
    EXPECT_EQ(m.YAxisDevice, motion);
    EXPECT_EQ(m.ZAxisDevice, motion);
    // The wiper has axis number 3 although its device slot stays null, so a number alone does not
    // mean that a device is there. The pressure roll shares number 2 with Z.
    EXPECT_EQ(std::vector<int>({m.XAxis, m.YAxis, m.ZAxis, m.WiperAxis}),
              std::vector<int>({0, 1, 2, 3}));
    EXPECT_EQ(LegacyMachine().pressure_roll_axis, 2);
    EXPECT_EQ(m.WiperDevice, nullptr);
    EXPECT_EQ(m.MovingRollDevice, nullptr);
    // One board fills four slots and counts a user for each, which is what lets the release of one
    // slot leave it alive for the others.
    EXPECT_EQ(motion->Users(), 4) << "the unit slot and the three axis slots";
    EXPECT_EQ(m.InkSupplyPlcDevice, factory_.Find("InkSupply"));
    EXPECT_EQ(m.WasherDevice, model <= 6 ? factory_.Find("Washer") : nullptr);
    EXPECT_EQ(LegacyMachine().safety_line_status, 1);
    EXPECT_EQ(LegacyMachine().safety_operational, 1);

    const auto configs = motion->Configs();
    // Exactly one option is set on the board. The size is asserted first because the lines below
    // index into the list.
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].key, "CheckDriverFault");
    EXPECT_EQ(configs[0].a, 0) << "axis X";
    // The fault check is written for every model, but with value 0 for models 0 and 1 and value 1
    // from model 2 on.
    EXPECT_EQ(configs[0].b, model >= 2 ? 1 : 0);
    EXPECT_EQ(factory_.Callbacks(), std::vector<std::string>{"CTRL_MediaDetectTask"});
    EXPECT_EQ(m.CallbackCount(), 1);
  }
  // Four slots share the motion unit: released once per slot, deleted once (the sanitizer
  // sees a second delete or a leak).
  CTRL_ReleaseDevices();
  // The last model built was 9, which has no washer, so that slot was null before the release as
  // well.
  for (QELdrv* slot : {Plotter().MotionPlcDevice, Plotter().XAxisDevice, Plotter().YAxisDevice,
                       Plotter().ZAxisDevice, Plotter().InkSupplyPlcDevice, Plotter().WasherDevice})
    EXPECT_EQ(slot, nullptr);
}

TEST_F(LegacyBuilderTest, SwitchesLeaveTheirUnitOut) {
  // Without the motion unit: no axis slots, no motion texts, no media-detect task; the rest is
  // built. Registrations from an earlier build stay, so the unit number alone shows nothing.
  Build(3, /*no_motion=*/true);
  // Plotter() returns the same object for every build, so this reference stays good through the
  // rebuilds below.
  PLOTTER& m = Plotter();
  // Model 3 keeps its InkSupply3 variant and its washer; leaving out the motion unit changes
  // nothing about the other two.
  EXPECT_EQ(Created(), (std::vector<Device>{{"InkSupply3", "InkSupply", 104, "ixxat_can:104"},
                                            {"Legacy_WasherUnit", "Washer", 0, ""}}));
  for (QELdrv* slot : {m.MotionPlcDevice, m.XAxisDevice, m.YAxisDevice, m.ZAxisDevice})
    EXPECT_EQ(slot, nullptr);
  // The media-detect task belongs to the motion unit, so neither the factory's record nor the
  // plotter's count may show it.
  EXPECT_TRUE(factory_.Callbacks().empty());
  EXPECT_EQ(m.CallbackCount(), 0);
  EXPECT_NE(m.InkSupplyPlcDevice, nullptr);
  EXPECT_NE(m.WasherDevice, nullptr);

  // Model 7 has no washer to begin with, so without ink supply the motion unit is the only device
  // created.
  Build(7, false, /*no_inksupply=*/true);
  EXPECT_EQ(Created(), (std::vector<Device>{{"Motion", "Motion", 103, "ixxat_can:103"}}));
  EXPECT_EQ(m.InkSupplyPlcDevice, nullptr);
  EXPECT_NE(m.MotionPlcDevice, nullptr);

  // A unit the factory cannot make leaves its slots empty and the build goes on.
  factory_.missing_models = {"Motion3"};
  // Model 5 is one of those that need Motion3. Build() clears the factory's records but not this
  // list, and it also asserts that the builder reports success despite the absent board.
  Build(5);
  EXPECT_EQ(m.MotionPlcDevice, nullptr);
  EXPECT_EQ(m.XAxisDevice, nullptr);
  EXPECT_NE(m.InkSupplyPlcDevice, nullptr);
  EXPECT_NE(m.WasherDevice, nullptr);
}

// Checks the motion unit's registrations key by key. Axis -1 marks texts of the unit itself and -2
// those valid for any of its axes; the texts are compared letter for letter, so rewording one in
// the builder means changing it here too.
TEST_F(LegacyBuilderTest, MotionUnitErrorTexts) {
  Build(4);
  const int u = 103;
  // Sub-code 0 holds the general text, whose $e is filled in when the error is formatted.
  EXPECT_EQ(Registered(u, -1, 500, 0), (Text{"<Motion unit>|<Error> $e", 0}));
  // Each row is a sub-code under unit 103, no axis, code 500, with the expected text and flags.
  // Sub-codes 88 and 89 share a text but are separate registrations. 213 and 214 look like axis
  // numbers, yet they are registered for the unit and do not clash with the axis texts further
  // down.
  const struct {
    int sub;
    Text want;
  } one[] = {
      {2, {"<Motion unit>|<MISOMOSI failure>", 32}},
      {3, {"<Motion unit>|<X homing not executed>", 50}},
      {4, {"<Motion unit>|<Y homing not executed>", 50}},
      {5, {"<Motion unit>|<X positioning start timeout>", 0}},
      {6, {"<Motion unit>|<Y positioning start timeout>", 0}},
      {7, {"<Motion unit>|<X home start timeout>", 0}},
      {8, {"<Motion unit>|<Forward Y jog start timeout>", 0}},
      {9, {"<Motion unit>|<Reverse Y jog start timeout>", 0}},
      {10, {"<Motion unit>|<Forward X jog start timeout>", 0}},
      {11, {"<Motion unit>|<Reverse X jog start timeout>", 0}},
      {12, {"<Motion unit>|<X command timeout>", 0}},
      {13, {"<Motion unit>|<Closing capping timeout>", 0}},
      {14, {"<Motion unit>|<Opening capping timeout>", 0}},
      {15, {"<Motion unit>|<Forward X jog while capping engaged>", 0}},
      {16, {"<Motion unit>|<Reverse X jog while capping engaged>", 0}},
      {17, {"<Motion unit>|<X home while capping engaged>", 0}},
      {18, {"<Motion unit>|<X positioning while capping engaged>", 0}},
      {19, {"<Motion unit>|<Z home start timeout>", 0}},
      {20, {"<Motion unit>|<Z command timeout>", 0}},
      {21, {"<Motion unit>|<Z positioning start timeout>", 0}},
      {22, {"<Motion unit>|<Z homing not executed>", 2}},
      {23, {"<Motion unit>|<Forward Z jog start timeout>", 32}},
      {24, {"<Motion unit>|<Reverse Z jog start timeout>", 32}},
      {25, {"<Motion unit>|<Forward Z jog end timeout>", 32}},
      {26, {"<Motion unit>|<Reverse Z jog end timeout>", 32}},
      {27, {"<Motion unit>|<Forward X jog end timeout>", 32}},
      {28, {"<Motion unit>|<Reverse X jog end timeout>", 32}},
      {29, {"<Motion unit>|<Capping engaged while moving>", 0}},
      {30, {"<Motion unit>|<Emergency pressed>", 0}},
      {31, {"<Motion unit>|<Thermal switch>", 0}},
      {32, {"<Motion unit>|<Rear cover open while moving belt>", 32}},
      {34, {"<Motion unit>|<Wiper does not rise up>", 0}},
      {35, {"<Motion unit>|<Wiper does not move>", 0}},
      {36, {"<Motion unit>|<Wiper does not return>", 0}},
      {37, {"<Motion unit>|<Wiper does not go down>", 0}},
      {38, {"<Motion unit>|<Fold detected while moving carriage>", 32}},
      {39, {"<Motion unit>|<Cover opened while moving carriage>", 32}},
      {40, {"<Motion unit>|<Moving roll homimg failure>", 32}},
      {41, {"<Motion unit>|<Moving roll command exec failed>", 32}},
      {42, {"<Motion unit>|<Moving roll move forward failure>", 32}},
      {43, {"<Motion unit>|<Moving roll move backward failure>", 32}},
      {44, {"<Motion unit>|<Carriage Z axis drive failure>", 32}},
      {45, {"<Motion unit>|<Belt drive failure>", 32}},
      {46, {"<Motion unit>|<Moving roll driver failure>", 32}},
      {47, {"<Motion unit>|<Washer thermal switch>", 16}},
      {48, {"<Motion unit>|<Widener thermal switch>", 16}},
      {49, {"<Motion unit>|<Exauster thermal switch>", 48}},
      {50, {"<Motion unit>|<Unwinder driver failure>", 16}},
      {51, {"<Motion unit>|<Centering left limit>", 8}},
      {52, {"<Motion unit>|<Centering right limit>", 8}},
      {53, {"<Motion unit>|<Centering failure>", 96}},
      {54, {"<Motion unit>|<Wiper home timeout>", 16}},
      {55, {"<Motion unit>|<Wiper end timeout>", 16}},
      {56, {"<Motion unit>|<Wiper down timeout>", 16}},
      {57, {"<Motion unit>|<Wiper failure>", 16}},
      {58, {"<Motion unit>|<Pressure roll release timeout>", 16}},
      {59, {"<Motion unit>|<Moving roll homing not executed>", 16}},
      {84, {"<Motion unit>|<Pressure roll overtemperature>", 16}},
      {85, {"<Motion unit>|<Extraction roll timeout reached>", 96}},
      {86, {"<Motion unit>|<Command handshake timeout>", 96}},
      {87, {"<Motion unit>|<X drive failure>", 0}},
      {88, {"<Motion unit>|<Z axis out of position>", 0}},
      {89, {"<Motion unit>|<Z axis out of position>", 0}},
      {90, {"<Motion unit>|<Cover opened while moving Z>", 32}},
      {91, {"<Motion unit>|<Wiper failure or too fast>", 0}},
      {92, {"<Motion unit>|<Wiper sensors mismatch>", 0}},
      {213, {"<Motion unit>|<Belt protection alarm>", 32}},
      {214, {"<Motion unit>|<Belt introduction alarm>", 32}},
  };
  // The trace names the sub-code, since a failing comparison would otherwise not say which row it
  // came from.
  for (const auto& c : one) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(Registered(u, -1, 500, c.sub), c.want);
  }
  // Numbers the table leaves out get the general text when raised.
  for (int sub : {1, 33, 60, 83, 93, 99}) EXPECT_FALSE(Registered(u, -1, 500, sub)) << sub;

  // Sub-code 2 has two texts, told apart by the second sub-code: 0 gives "failure" in the table
  // above, 99 gives "error" here.
  EXPECT_EQ(Registered(u, -1, 500, 2, 99), (Text{"<Motion unit>|<MISOMOSI error>", 32}));
  // Sub-code 100 stands for an acknowledge timeout, and the second sub-code, 1 to 3, selects what
  // was being waited for.
  EXPECT_EQ(Registered(u, -1, 500, 100, 1),
            (Text{"<Motion unit>|<Acknowledge timeout>|<Reset Error bit>", 128}));
  EXPECT_EQ(Registered(u, -1, 500, 100, 2),
            (Text{"<Motion unit>|<Acknowledge timeout>|<Encoder not ready>", 128}));
  EXPECT_EQ(Registered(u, -1, 500, 100, 3),
            (Text{"<Motion unit>|<Acknowledge timeout>|<Encoder ready steady on>", 128}));

  // Texts for any axis of the unit.
  for (int k = 1; k <= 4; ++k) {
    // The hundreds digit k runs from 1 to 4 and the rest picks the fault, so k = 2 covers 203,
    // 204, 206, 209 and 210. The texts are the same for every k; the axis name comes in through
    // $a.
    SCOPED_TRACE(k);
    EXPECT_EQ(Registered(u, -2, 500, 100 * k + 3), (Text{"<Motion unit>|$a S ramp failure", 0}));
    EXPECT_EQ(Registered(u, -2, 500, 100 * k + 4), (Text{"<Motion unit>|$a L ramp failure", 0}));
    EXPECT_EQ(Registered(u, -2, 500, 100 * k + 6), (Text{"<Motion unit>|$a timeout", 0}));
    EXPECT_EQ(Registered(u, -2, 500, 100 * k + 9),
              (Text{"<Motion unit>|$a <communication failure>", 0}));
    EXPECT_EQ(Registered(u, -2, 500, 100 * k + 10),
              (Text{"<Motion unit>|$a <encoder failure>", 0}));
    // 105, 107 and 108 and their counterparts in the other hundreds are left unregistered on
    // purpose of the table, not by chance of k.
    for (int gap : {5, 7, 8}) EXPECT_FALSE(Registered(u, -2, 500, 100 * k + gap)) << gap;
  }
  EXPECT_EQ(Registered(u, -2, 514, 0), (Text{"<Motion unit>|$a <parameters not set>", 0}));
  EXPECT_EQ(Registered(u, -2, 514, 1), (Text{"<Motion unit>|$a <invalid parameter>", 0}));
  // Code 513 tells the two software limits apart by sub-code: 1 for the minimum, 2 for the
  // maximum.
  EXPECT_EQ(Registered(u, -2, 513, 1), (Text{"<Motion unit>|$a <software min limit reached>", 32}));
  EXPECT_EQ(Registered(u, -2, 513, 2), (Text{"<Motion unit>|$a <software max limit reached>", 32}));
  EXPECT_EQ(Registered(u, -2, 511, 2), (Text{"<Motion unit>|$a <driver failure>", 32}));

  // Raised on the unit, a text reads with the unit's own axis name.
  Plotter().MotionPlcDevice->SetAxisName(1, "Y");
  // The key names axis 1, yet the only text for 513/2 is registered for any axis, so this shows
  // the fallback from a concrete axis to -2. The $a then becomes "<Y axis>", from the name set
  // just above.
  const auto record = GetErrorRegistry().FormatError(
      ErrorRegistry::DeviceKey(Plotter().MotionPlcDevice, 1, 513, 2, 0, 0, nullptr), false);
  // Stops the test on a null record, which the next line would dereference.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->messageText), "<Motion unit>|<Y axis> <software max limit reached>");
}

// Checks the ink supply texts after a build of each model. Registrations outlive a build, so every
// build must replace whatever the one before it left under the same key.
TEST_F(LegacyBuilderTest, InkSupplyUnitErrorTextsPerModel) {
  for (int model : {0, 1, 2, 3, 4, 5, 6, 7, 9}) {
    SCOPED_TRACE(testing::Message() << "model " << model);
    Build(model);
    const int u = 104;
    EXPECT_EQ(Registered(u, -1, 500, 0), (Text{"<InkSupply unit>|<Error> $e", 0}));
    // The only text here that depends on the model: sub-code 3 reads as a full primary tank on
    // models 0 and 2 and as an air pressure fault on the others. Going 0, 1, 2, 3 switches it each
    // time, so a text kept from the previous build would fail.
    EXPECT_EQ(Registered(u, -1, 500, 3),
              (Text{model == 0 || model == 2
                        ? "<Ink Supply unit>|<Primary tank max level reached>"
                        : "<Ink Supply unit>|<Air pressure low or Venturi failure>",
                    32}));
    // These texts are the same for every model. The unit's tag occurs both as "<Ink Supply unit>"
    // and as "<InkSupply unit>" in this test, and the exact comparison tells them apart.
    const struct {
      int sub;
      Text want;
    } one[] = {
        {2, {"<Ink Supply unit>|MISOMOSI failure", 32}},
        {49, {"<Ink Supply unit>|<Degasser fault>", 96}},
        {50, {"<Ink Supply unit>|<Degasser timeout>", 96}},
        {59, {"<Ink Supply unit>|CAN aux initialization error", 32}},
        {68, {"<Ink Supply unit>|CAN aux reinit phase 1 failed", 32}},
        {69, {"<Ink Supply unit>|CAN aux reinit phase 2 failed", 32}},
        {70, {"<Ink Supply unit>|CAN aux reinit phase 3 failed", 32}},
        {71, {"<Ink Supply unit>|CAN aux reinit phase 4 failed", 32}},
        {72, {"UV Lamps|Left lamp failure", 32}},
        {73, {"UV Lamps|Right lamp failure", 32}},
        {74, {"UV Lamps|Carriage halted with lamps ON", 32}},
    };
    for (const auto& c : one) {
      SCOPED_TRACE(c.sub);
      EXPECT_EQ(Registered(u, -1, 500, c.sub), c.want);
    }
    EXPECT_EQ(Registered(u, -1, 500, 100, 1),
              (Text{"<Ink Supply unit>|Acknowledge timeout|Reset Error bit", 128}));
    // Sub-codes 31, 51 and 60 are registered once per number from 1 to 8, carried in the second
    // sub-code, which is also the value that $2 shows.
    for (int ink = 1; ink <= 8; ++ink) {
      SCOPED_TRACE(ink);
      EXPECT_EQ(Registered(u, -1, 500, 31, ink),
                (Text{"<InkSupply unit>|<Secondary tank> $2|<max level reached>", 32}));
      EXPECT_EQ(Registered(u, -1, 500, 51, ink),
                (Text{"<InkSupply unit>|<Secondary tank> $2|<ink loading failure>", 32}));
      EXPECT_EQ(Registered(u, -1, 500, 60, ink),
                (Text{"<InkSupply unit>|CAN aux error|Board $2 mismatch", 32}));
    }
    // The neighbours 9 and 0 have no entry, which pins the range to 1 to 8.
    EXPECT_FALSE(Registered(u, -1, 500, 31, 9));
    EXPECT_FALSE(Registered(u, -1, 500, 31, 0));
  }
  // Formatted: the ink number stands for "$2".
  const auto record = GetErrorRegistry().FormatError(
      ErrorRegistry::DeviceKey(Plotter().InkSupplyPlcDevice, -1, 500, 51, 6, 0, nullptr), false);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(std::string(record->messageText), "<InkSupply unit>|<Secondary tank> 6|<ink loading failure>");
}

}  // namespace
