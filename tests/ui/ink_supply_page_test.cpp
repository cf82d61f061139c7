// The ink supply parameters page: its layout over model classes, groupings and options, the live
// values, the valve and loading toggles with the tank pairing, the fill-up, force loading, the
// temperature group copy, the sensor offset calibration (held to the offset's range), the tabs
// and the PMU test mode; and the pressure unit's calibration on a stand-in ink-supply board.

#include "support/set_parm.h"
#include "ui/ink_supply_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/ink_pumps.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "machine_sim/tank_model.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "ui/plx_error_dialog.h"
#include "ui/pmu_calibration.h"
#include "ui/service_stand_ins.h"
#include "ui/value_keyboards.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::SetParm;
using P = UI_PAGE_InkSupplyParms3;

// The pointer goes into `layout`, so it lasts only as long as that vector. The calls below that
// pass a temporary layout must read the member in the same full expression. An id that is not laid
// out gives null, and of two equal ids the first in layout order wins.
const StatusControl* Find(const std::vector<StatusControl>& layout, int id) {
  const auto it = std::find_if(layout.begin(), layout.end(),
                               [&](const StatusControl& c) { return c.id == id; });
  return it == layout.end() ? nullptr : &*it;
}

// `change` runs last, on the finished struct, so a case can override what was derived from the
// arguments, including `rows`, which otherwise follows `colours`.
InkSupplyLayoutInput Input(int model, int colours, int grouping, auto change) {
  InkSupplyLayoutInput in;
  in.model = model;
  in.colours = colours;
  in.rows = colours;
  in.grouping = grouping;
  change(in);
  return in;
}

// Each row builds one layout and checks ids that must and must not be there. The setpoint width
// shows the sharing at 0.75 per colour: 1.5 for a pair under grouping 1, 3.75 for five colours
// under grouping 2, 6 for eight. The rows for models 8, 10, 12 and 13 expect 0.75 although they
// also pass grouping 2.
TEST(InkSupplyLayoutTest, OneTableOverModelClassesAndGroupings) {
  const auto none = [](InkSupplyLayoutInput&) {};
  const struct {
    const char* what;
    InkSupplyLayoutInput in;
    std::vector<int> present, absent;
    int setpoint;  // the first setpoint's id and its width
    double width, inlet_y;
  } cases[] = {
      {"PMU model 12 with pigments", Input(12, 8, 2, [](auto& i) { i.pigments = true; }),
       {1162, 1186, 1130, 1247, 1269, 1277, 1278, 1279, 1293, 1210, 1218, 1244, 1245, 1242, 1243,
        1154},
       {1163, 1187, 1131, 1246, 1096, 1097, 1271}, 1162, 0.75, 1.8},
      {"PMU model 13", Input(13, 4, 2, none), {1244, 1242}, {1245, 1243, 1210, 1279}, 1162, 0.75,
       1.8},
      {"PMU model 10, eight colours", Input(10, 8, 2, none), {1097}, {1096, 1246}, 1162, 0.75, 1.8},
      {"-test_pump", Input(8, 4, 2, [](auto& i) { i.test_pump = true; }), {1271}, {}, 1162, 0.75,
       1.8},
      {"older model, grouping 0", Input(0, 4, 0, none),
       {1162, 1165, 1186, 1189, 1130, 1133, 1138, 1146, 1246, 1096}, {1166, 1247, 1277, 1097},
       1162, 0.75, 4.8},
      {"grouping 1, five colours", Input(1, 5, 1, none), {1162, 1164, 1166, 1186, 1188, 1190},
       {1163, 1165, 1187}, 1162, 1.5, 4.8},
      {"grouping 2, five colours", Input(4, 5, 2, none), {1162, 1186}, {1163, 1164}, 1162, 3.75,
       4.8},
      {"model 7 with eight colours: the tanks", Input(7, 8, 2, none), {1097}, {1096}, 1162, 6,
       4.8},
      {"capping type 2", Input(0, 4, 0, [](auto& i) { i.capping_type = 2; }), {1098}, {1154},
       1162, 0.75, 4.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = InkSupplyLayout(c.in);
    for (int id : c.present) EXPECT_NE(Find(layout, id), nullptr) << id;
    for (int id : c.absent) EXPECT_EQ(Find(layout, id), nullptr) << id;
    // An assertion, because the next line dereferences the result; a missing setpoint would
    // otherwise crash the test instead of failing it.
    ASSERT_NE(Find(layout, c.setpoint), nullptr);
    EXPECT_DOUBLE_EQ(Find(layout, c.setpoint)->w, c.width);
    EXPECT_DOUBLE_EQ(Find(layout, 1114)->y, c.inlet_y);
  }
  // With grouping 1 and five colours the last colour stands alone.
  EXPECT_DOUBLE_EQ(Find(InkSupplyLayout(Input(1, 5, 1, none)), 1166)->w, 0.75);
  // Without capping pumps the PMU area moves up by a row.
  const double with = Find(InkSupplyLayout(Input(12, 4, 2, none)), 1162)->y;
  // The two inputs differ in `capping_type` alone, so the difference in height is the capping row
  // and nothing else. It is compared with a tolerance because both heights are sums of fractions.
  const double without =
      Find(InkSupplyLayout(Input(12, 4, 2, [](auto& i) { i.capping_type = 2; })), 1162)->y;
  EXPECT_NEAR(with - without, 0.65, 1e-9);
  // Temperature setpoints per group of head rows.
  const auto eight = InkSupplyLayout(Input(8, 8, 2, [](auto& i) { i.group = 4; }));
  // With groups of four, eight colours give two setpoints, at 1178 + 0 and 1178 + 4. Each spans
  // four columns, 4 * 0.75 = 3, and the ids in between stay unused.
  EXPECT_NE(Find(eight, 1178), nullptr);
  EXPECT_NE(Find(eight, 1182), nullptr);
  EXPECT_EQ(Find(eight, 1179), nullptr);
  EXPECT_DOUBLE_EQ(Find(eight, 1178)->w, 3);
  // The carriage-tank captions follow the sensor.
  EXPECT_EQ(Find(InkSupplyLayout(Input(12, 4, 2, none)), 1259)->caption, "CKD fb");
  EXPECT_EQ(Find(InkSupplyLayout(Input(12, 4, 2, [](auto& i) { i.hps = true; })), 1260)->caption,
            "SMC2 fb");
  // Row labels take ids from 1616 in order.
  const auto older = InkSupplyLayout(Input(0, 4, 0, none));
  // The label ids are handed out by position, so a label inserted ahead of these two shifts the
  // numbers expected here.
  EXPECT_EQ(Find(older, 1616)->caption, "Temperature\nsetpoint");
  EXPECT_EQ(Find(older, 1617)->caption, "Avg. Temp.");
}

// The slot is the first colour of the group that shares an offset. Ungrouped, colour 3 keeps slot
// 3; in pairs, colour 3 goes to slot 2 while colour 4 starts its own pair; with one common group
// every colour uses slot 0.
TEST(InkSupplyLayoutTest, OffsetSlotsAndTheHeldOffset) {
  const struct {
    int grouping, colour, slot;
  } slots[] = {{0, 3, 3}, {1, 3, 2}, {1, 4, 4}, {2, 3, 0}, {2, 7, 0}};
  for (const auto& s : slots) {
    SCOPED_TRACE(testing::Message() << s.grouping << "/" << s.colour);
    EXPECT_EQ(OffsetSlot(s.grouping, s.colour), s.slot);
  }
  // The offset is pressure minus entered value minus height, held to -120 .. 120: -5 + 40 - 10 =
  // 25, and -5 + 200 = 195 becomes 120 and is reported as clamped. The last row reaches exactly
  // 120 by itself, so it must not be reported. The third row's 34.5 comes out as 34.
  const struct {
    double pressure, entered, height;
    int offset;
    bool clamped;
  } offsets[] = {
      {-5, -40, 0, 35, false},   {-5, -40, 10, 25, false}, {-5.5, -40, 0, 34, false},
      {-5, -200, 0, 120, true},  {150, -40, 0, 120, true}, {-150, 40, 0, -120, true},
      {-5, -125, 0, 120, false},
  };
  for (const auto& o : offsets) {
    SCOPED_TRACE(testing::Message() << o.pressure << " " << o.entered);
    const OffsetResult r = PressureOffset(o.pressure, o.entered, o.height);
    EXPECT_EQ(r.offset, o.offset);
    EXPECT_EQ(r.clamped, o.clamped);
  }
}

// A stand-in for the ink-supply board: the sensor's answer and the calibration store.
class PmuBoard final : public QELdrv {
 public:
  PmuBoard() : QELdrv("PMU+ISS", 9) {}
  // A store is counted and its values kept before the answer is chosen, so a test can tell a board
  // that was asked and declined from one that was never asked. Other keys get 0 and leave no
  // trace.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) override {
    if (std::string(key) != "CalibrationData") return 0;
    ++stores;
    stored = {static_cast<int>(first.Int()), static_cast<int>(second.Int())};
    return stores_ok ? 1 : 0;
  }
  // The answer lies in the return value alone; the text buffer is left untouched.
  int GetText(const char* key, std::span<char>, int) override {
    return std::string(key) == "HighPrecisionSensor" && hps ? 1 : 0;
  }
  bool hps = false;
  bool stores_ok = true;
  int stores = 0;
  // Raw reading first, then the pressure in mbar, as in the pair 1400 and 70 expected below.
  std::pair<int, int> stored{0, 0};
};

// The machine state used here is reached through global accessors and outlives a test, so the
// constructor sets a known start and the destructor puts it back. Derived fixtures run their
// constructor bodies afterwards and may override these values; their destructors run first and
// must undo whatever this one does not cover.
class InkSupplyPageTest : public ::testing::Test {
 protected:
  // `d` is built before this body runs, so the values below are set after the panel exists but
  // before a page is shown. The defaults are model 0 at access level 5.
  explicit InkSupplyPageTest(int model = 0, int level = 5) : d(Options(model, level)) {
    Ctrl().InkSupplyReady = 1;
    Ctrl().InkChannelMode = 0;
    Ctrl().CommonInkSupply = 0;
    Ctrl().InkSupplyHardwareType = 0;
    Heads().ink_rows = 4;
    SetParm("HeadsLayout.NumberOfColors", 4);
    SetParm("Motion.Carriage.InkTanksHeight", 0);
    for (int k = 0; k < 8; ++k) {
      Ink().InkLevelState[k] = 2;
      Ink().NegativePressure[k] = -5;
    }
  }
  ~InkSupplyPageTest() override {
    Ctrl().InkSupplyReady = 0;
    Ctrl().InkChannelMode = 0;
    Ctrl().CommonInkSupply = 0;
    Heads().ink_rows = 0;
    TestPmu = false;
    Plotter().InkSupplyDevice = nullptr;
    for (int k = 0; k < 8; ++k) {
      InkPumps().ManualPump[k] = 0;
      InkPumps().FillUpRequest[k].request = 0;
      Ink().NegativePressure[k] = 0;
      Ink().InkLevelState[k] = 0;
    }
    // Valves switched by a test would otherwise still be on in the next one, where a tap would
    // then switch them off.
    for (int c = 1; c <= 161; ++c) CTRL_SetOutput(c, 0);
    Pmu().FaultLatch = 0;
    Pmu().ManualHold = 0;
    Pmu().StatusText = "";
    SetPmuCalibrationObserver(nullptr);
  }
  static PanelDriverOptions Options(int model, int level) {
    PanelDriverOptions o;
    o.model = model;
    o.access_level = level;
    return o;
  }
  // There is no null check, so the name must be that of an existing parameter.
  static double Get(const char* name) { return QELparm::Find(name)->Value(); }
  // A failed assertion here leaves only this helper; the calling test carries on with whatever
  // page is shown.
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("InkSupplyParms3"));
    d.Pump();
  }
  // False also when the page has no such control, so EXPECT_FALSE on this cannot tell a locked
  // control from a missing one. The tests therefore also check the enabled state of the same or a
  // neighbouring id.
  bool Enabled(int id) { return d.Widget(id) && d.Widget(id)->enabled; }
  bool Shown(int id) { return d.Widget(id) && d.Widget(id)->shown; }
  PanelDriver d;
};

// The ids and the output channels both run per colour from a base, with the colour counted from 0:
// outlet valves at 1122 over channel 99, inlet valves at 1114 over channel 115. Changes made
// behind the page's back appear with the next tick, while a tap must show its result without one.
TEST_F(InkSupplyPageTest, LiveValuesAndValveToggles) {
  Show();
  EXPECT_TRUE(InkSupplyPageShown.load());
  Ink().InkPressure[1] = -7.25f;
  CTRL_SetOutput(99 + 2, 1);
  d.Tick();
  EXPECT_EQ(d.Widget(1186 + 1)->text, "-7.2");
  EXPECT_EQ(d.Widget(1122 + 2)->value, 1) << "the outlet valve's state";
  EXPECT_EQ(d.Widget(1114 + 2)->value, 0);
  ASSERT_TRUE(d.Tap(1114 + 2));
  EXPECT_EQ(CTRL_GetStatus(115 + 2), 1) << "the inlet valve switched";
  EXPECT_EQ(d.Widget(1114 + 2)->value, 1) << "shown at once";
  ASSERT_TRUE(d.Tap(1146 + 3));
  EXPECT_EQ(CTRL_GetStatus(131 + 3), 1);
  ASSERT_TRUE(d.Tap(1146 + 3));
  EXPECT_EQ(CTRL_GetStatus(131 + 3), 0);

  // A filling colour locks its own valves (individual valves).
  InkPumps().FillUpRequest[1].status = 1;
  // It is `status` that locks the valves, not `request`, which is what the fill-up button sets.
  // The test writes it directly, so no fill-up has to run.
  d.Tick();
  EXPECT_FALSE(Enabled(1114 + 1));
  EXPECT_TRUE(Enabled(1114 + 2));
  // Shared valves: any filling colour locks every colour.
  Ctrl().CommonInkSupply = 1;
  d.Tick();
  EXPECT_FALSE(Enabled(1114 + 2));
  EXPECT_FALSE(Enabled(1098 + 0));
  // The fixture's destructor clears `request` but not `status`, so the test has to put this back
  // itself.
  InkPumps().FillUpRequest[1].status = 0;
  Ctrl().CommonInkSupply = 0;

  ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
  EXPECT_FALSE(InkSupplyPageShown.load());
}

TEST_F(InkSupplyPageTest, TheOffsetCalibrationTakesThePressureNegativeAndHoldsItsRange) {
  Ctrl().InkChannelMode = 1;  // per pair of colours
  Show();
  // The answer is queued before the hold, because the keyboard opens and closes while the hold is
  // being carried out. The operator types 40 without a sign and the page takes it as -40.
  d.AnswerKeyboard("40");
  ASSERT_TRUE(d.Hold(1186 + 2, 3100));
  EXPECT_TRUE(d.ScriptDone());
  // The pair of colours 3 and 4 shares slot 2: -5 - (-40) = 35.
  EXPECT_EQ(Get("InkSupply.Color3.NegPressFeedbackOffset"), 35);
  EXPECT_FLOAT_EQ(Ink().InkPressure[2], -40.0f) << "the slot now shows the entered pressure";

  // 150 mbar: the offset would be 145, past the signed byte's -120 .. 120.
  d.ClearPopups();
  // The popups were cleared first, so the keyboard is entry 0 and the notice about the limit is
  // entry 1. The box answer queued next closes that notice.
  d.AnswerKeyboard("150");
  d.AnswerBox(0);
  ASSERT_TRUE(d.Hold(1186 + 2, 3100));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Get("InkSupply.Color3.NegPressFeedbackOffset"), 120) << "held, not wrapped";
  ASSERT_EQ(d.popups().size(), 2u);
  EXPECT_NE(d.popups()[1].text.find("120"), std::string::npos) << d.popups()[1].text;

  // Cancelled: nothing changes.
  d.AnswerKeyboard("10", false);
  // The second argument of AnswerKeyboard cancels the entry. Slot 0 is used because its offset has
  // not been touched yet, so a value stored by mistake would show.
  ASSERT_TRUE(d.Hold(1186 + 0, 3100));
  EXPECT_EQ(Get("InkSupply.Color1.NegPressFeedbackOffset"), 0);
}

// With channel 34 set the request follows the tap directly, and no machine is needed to move
// anything. A second tap on the same button withdraws the request.
TEST_F(InkSupplyPageTest, FillUpWithTheHeadsRaisedTogglesTheRequest) {
  std::uint8_t* raised = CTRL_ChannelByte(34);
  ASSERT_NE(raised, nullptr);
  IoStore(*raised, std::uint8_t{1});
  SetParm("InkSupply.Color2.DisableInkLoading", 0);
  Show();
  d.Tick();
  ASSERT_TRUE(Enabled(P::ID_INK1_FILL_UP + 1));
  ASSERT_TRUE(d.Tap(P::ID_INK1_FILL_UP + 1));
  EXPECT_EQ(InkPumps().FillUpRequest[1].request.Load(), 1);
  ASSERT_TRUE(d.Tap(P::ID_INK1_FILL_UP + 1));
  EXPECT_EQ(InkPumps().FillUpRequest[1].request.Load(), 0);
  SetParm("InkSupply.Color2.DisableInkLoading", 1);
  d.Tick();
  EXPECT_FALSE(Enabled(P::ID_INK1_FILL_UP + 1)) << "loading disabled";
  IoStore(*raised, std::uint8_t{0});
}

// Channel 34 is not set here, so the fill-up has to move the capping and the carriage first.
// Nothing is installed to carry that out, and as the request comes only after the moves, it stays
// 0.
TEST_F(InkSupplyPageTest, FillUpWhoseCarriageMoveFailsLeavesTheRequest) {
  SetParm("InkSupply.Color1.DisableInkLoading", 0);
  Show();
  d.Tick();
  ASSERT_TRUE(d.Tap(P::ID_INK1_FILL_UP));
  EXPECT_EQ(InkPumps().FillUpRequest[0].request.Load(), 0) << "no machine: the capping stays shut";
}

// Model 0 at level 3, one below the level from which the icons react.
class InkSupplyLevel3Test : public InkSupplyPageTest {
 protected:
  InkSupplyLevel3Test() : InkSupplyPageTest(0, 3) {}
};

// Loading lasts exactly as long as the press: the press sets the pump flag and the release clears
// it. Each change must be logged once, so repeated handling of one press would fail the counts.
TEST_F(InkSupplyPageTest, HoldingAColourIconForcesItsLoadingAtLevelFour) {
  Show();
  automation_test::LogCapture log;
  ASSERT_TRUE(d.Press(P::ID_COLOR1 + 2));
  EXPECT_EQ(InkPumps().ManualPump[2].Load(), 1);
  ASSERT_TRUE(d.Release(P::ID_COLOR1 + 2));
  EXPECT_EQ(InkPumps().ManualPump[2].Load(), 0);
  EXPECT_EQ(log.Count("Plotter.InkSupply.ForceLoading[2]=1"), 1);
  EXPECT_EQ(log.Count("Plotter.InkSupply.ForceLoading[2]=0"), 1);
}

TEST_F(InkSupplyLevel3Test, BelowLevelFourTheIconsDoNothing) {
  Show();
  automation_test::LogCapture log;
  ASSERT_TRUE(d.Press(P::ID_COLOR1 + 2));
  EXPECT_EQ(InkPumps().ManualPump[2].Load(), 0);
  ASSERT_TRUE(d.Release(P::ID_COLOR1 + 2));
  EXPECT_EQ(log.Count("Plotter.InkSupply.ForceLoading"), 0);
}

// Eight colours on a shared supply with the tank setting on. The two halves of the colours are
// partnered from the outside in: index 1 with 6 and index 2 with 5, so the two indexes add up to
// 7. The tank setting is reset here because the base fixture does not know it.
class InkSupplyModel10Test : public InkSupplyPageTest {
 protected:
  InkSupplyModel10Test() : InkSupplyPageTest(10) {
    Ctrl().CommonInkSupply = 1;
    Ctrl().InkChannelMode = 2;
    Heads().ink_rows = 8;
    SetParm("HeadsLayout.NumberOfColors", 8);
    SetParm("InkSupply.NumberOftanks", 1);
  }
  ~InkSupplyModel10Test() override { SetParm("InkSupply.NumberOftanks", 0); }
};

// Two different pairings meet here. Loading is shared by tank partners, so colour 3 switches
// colour 6 and their outputs 141 and 144 together, while a target temperature is shared by
// neighbours, colours 3 and 4. Only the first half's loading button can be tapped. An entry of
// 41.7 is kept as 41.
TEST_F(InkSupplyModel10Test, FourTanksSwitchThePartnersLoadingAndTemperaturesGoInPairs) {
  SetParm("InkSupply.Color3.DisableInkLoading", 1);
  SetParm("InkSupply.Color6.DisableInkLoading", 1);
  Show();
  d.Tick();
  EXPECT_FALSE(Enabled(1098 + 5)) << "the second half follows the first";
  ASSERT_TRUE(d.Tap(1098 + 2));
  EXPECT_EQ(Get("InkSupply.Color3.DisableInkLoading"), 0);
  EXPECT_EQ(Get("InkSupply.Color6.DisableInkLoading"), 0);
  EXPECT_EQ(CTRL_GetStatus(141), 0);
  EXPECT_EQ(CTRL_GetStatus(144), 0);
  ASSERT_TRUE(d.Tap(1098 + 2));
  EXPECT_EQ(Get("InkSupply.Color6.DisableInkLoading"), 1);
  EXPECT_EQ(CTRL_GetStatus(141), 1);
  EXPECT_EQ(CTRL_GetStatus(144), 1);

  d.AnswerKeyboard("41.7");
  ASSERT_TRUE(d.Tap(P::ID_TARGET_TEMP1 + 2));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Get("InkSupply.Color3.TargetTemperature"), 41);
  EXPECT_EQ(Get("InkSupply.Color4.TargetTemperature"), 41) << "its pair";
  EXPECT_NE(Get("InkSupply.Color2.TargetTemperature"), 41);
}

// A fill-up from the heads' printing height: the capping opens, the carriage goes over it at the
// jog speed, and only then is the request set, for the colour and its tank partner. Either move
// failing leaves the requests as they were; stopping a fill-up moves nothing.
TEST_F(InkSupplyModel10Test, FillUpOpensTheCappingAndMovesXFirstThenRequestsThePair) {
  testing_support::ServiceRecorder recorder;
  SetServiceMachine(&recorder);
  // The destructor takes the recorder out again even if an assertion ends the test early. It is
  // declared after `recorder`, so it is destroyed before it and the installed pointer does not
  // outlive its target.
  struct Uninstall {
    ~Uninstall() { SetServiceMachine(nullptr); }
  } uninstall;
  SetParm("Motion.Carriage.CappingPosition", 4321);
  SetParm("Motion.Carriage.JogSpeed", 30);
  SetParm("Motion.Carriage.MaxSpeedRange", 2999);
  SetParm("InkSupply.Color2.DisableInkLoading", 0);
  Show();
  d.Tick();
  // The jog speed is a percentage of the maximum, worked out in whole numbers: 30 * 2999 / 100 is
  // 899, not 899.7.
  const std::string x = "CMD_X_POSITION+wait(4321,0," + std::to_string(30 * 2999 / 100) + ",0,0,0)";
  // The rows run in this order on one page and build on each other. The first two leave the
  // request at 0, the third sets it, and only because of that does the same tap in the fourth row
  // mean stop. A row moved or inserted changes what the later ones test.
  const struct {
    const char* what;
    std::vector<int> refuse;
    std::vector<std::string> sent;
    int request;
  } cases[] = {
      {"the capping does not open", {CMD_SET_CAPPING}, {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)"}, 0},
      {"the carriage does not arrive", {CMD_X_POSITION},
       {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", x}, 0},
      {"both moves done", {}, {"CMD_SET_CAPPING+wait(0,0,0,0,0,0)", x}, 1},
      {"stopped", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder.sent.clear();
    recorder.refuse = c.refuse;
    ASSERT_TRUE(d.Tap(P::ID_INK1_FILL_UP + 1));
    EXPECT_EQ(recorder.sent, c.sent);
    EXPECT_EQ(InkPumps().FillUpRequest[1].request.Load(), c.request);
    EXPECT_EQ(InkPumps().FillUpRequest[6].request.Load(), c.request) << "its tank partner";
  }
  SetParm("InkSupply.Color2.DisableInkLoading", 1);
}

// The sensor line starts at gain 25 and offset -25000, which puts zero at a raw reading of 1000. A
// calibration that is refused or cancelled must leave exactly these two numbers. The calibration
// parameters and the source start at 0, so a test can see which of them a run has written.
class InkSupplyModel12Test : public InkSupplyPageTest {
 protected:
  InkSupplyModel12Test() : InkSupplyPageTest(12) {
    Ctrl().CommonInkSupply = 1;
    Ctrl().InkChannelMode = 2;
    Ctrl().InkSupplyHardwareType = 9;
    Plotter().InkSupplyDevice = &board;
    SetParm("InkSupply.Pigments.Enable", 1);
    SetParm("InkSupply.Cleaning.CappingType", 2);  // as the machine's start sets it here
    SetParm("InkSupply.Color1.TargetMeniscus", 30);
    SetParm("InkSupply.PMU.Calib_InputMbarValue", 0);
    SetParm("InkSupply.PMU.Calib_ReadRawValue", 0);
    ScaledPoint& sensor = Plotter().InkSupply.meniscus;
    sensor.gain = 25.0;
    sensor.offset = -25000.0;
    Pmu().CalibrationSource = 0;
  }
  ~InkSupplyModel12Test() override {
    SetParm("InkSupply.Pigments.Enable", 0);
    SetParm("InkSupply.Cleaning.CappingType", 0);
  }
  // The word is kept as a signed 16-bit value, so 65535 goes in as -1.
  static void Raw(int v) { Plotter().InkSupply.meniscus.SetRaw(static_cast<std::int16_t>(v)); }
  PmuBoard board;
};

// TestPmu is set before the page is shown, and the way out of the page stays disabled. The tank
// reading is shown negated: raw 812 at gain 1 and offset 0 appears as -812. The two tabs share one
// area, so showing the controls of one hides those of the other.
TEST_F(InkSupplyModel12Test, PmuPanelTabsAndTheTestMode) {
  TestPmu = true;
  Units().NegativeTankIn.SetRaw(812);
  Units().NegativeTankIn.gain = 1.0;
  Units().NegativeTankIn.offset = 0.0;
  Pmu().StatusText = "Idle";
  Show();
  d.Tick();
  EXPECT_EQ(d.Widget(1248)->value_text, "-812");
  EXPECT_EQ(d.Widget(P::ID_PMU_STATUS)->text, "Idle");
  EXPECT_FALSE(Enabled(1339)) << "the test mode keeps the operator here";
  EXPECT_FALSE(Enabled(909));
  EXPECT_EQ(d.Widget(P::ID_PMU_TAB)->value, 1);
  EXPECT_FALSE(Shown(1279));
  EXPECT_TRUE(Shown(1247));
  ASSERT_TRUE(d.Tap(P::ID_PIGMENTS_TAB));
  EXPECT_TRUE(Shown(1279));
  EXPECT_FALSE(Shown(1247));
  EXPECT_EQ(d.Widget(P::ID_PMU_TAB)->value, 0);
  d.Tick();
  EXPECT_FALSE(Enabled(1280)) << "spitting on idle is off";
  ASSERT_TRUE(d.Tap(P::ID_PMU_TAB));
  EXPECT_TRUE(Shown(1247));
  EXPECT_EQ(d.Widget(1259)->text.empty(), false);

  // Calibration: enabled without the high-precision sensor, lit by the data source.
  EXPECT_TRUE(Enabled(P::ID_PMU_CALIBRATION));
  board.hps = true;
  d.Tick();
  EXPECT_FALSE(Enabled(P::ID_PMU_CALIBRATION));
  EXPECT_EQ(d.Widget(P::ID_PMU_CALIBRATION)->value, 1);
  EXPECT_FALSE(Enabled(1267)) << "no fault to reset";
  // The reset button is enabled only while the latch is set, so the page needs a tick before the
  // tap.
  Pmu().FaultLatch = 1;
  d.Tick();
  ASSERT_TRUE(d.Tap(1267));
  EXPECT_EQ(Pmu().FaultLatch.Load(), 0);
}

// The PMU panel's readouts from the tank model, with and without the high-precision sensor: the
// pressure unit starts on the model's board (which sets the sensor's line), then the vacuum and
// pressure tanks leak and the meniscus moves, and the page shows the new readings.
TEST_F(InkSupplyModel12Test, PmuReadoutsFollowTheTankModel) {
  CTRL_RefreshInkLoopSettings();
  d.app().SetMachineState(3);
  // Both board versions go through the same steps with a fresh tank model. The pressure task is
  // reset for each, so that it starts up again and reads the version of the new board.
  for (int version : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "board version " << version);
    machine_sim::TankModel tanks;
    tanks.board.version = version;
    tanks.zero_raw = 992;  // the sensor's nominal zero
    tanks.simulate_meniscus = true;
    tanks.vacuum = 800;
    tanks.pressure = 5500;
    Plotter().InkSupplyDevice = &tanks.board;
    tanks.Install();
    CTRL_ResetPmuTask();
    // Time moves first, then the model, then the task, so the task works on the readings of the
    // current millisecond. The start has at most 100 ms; the assertion after the loop catches one
    // that never becomes idle.
    for (int ms = 0; ms < 100; ++ms) {
      d.clock().AdvanceMs(1);
      tanks.Step(1);
      CTRL_PmuPressureTask(nullptr);
      if (Pmu().Status == kPmuIdle) break;
    }
    ASSERT_EQ(Pmu().Status, kPmuIdle);
    ASSERT_EQ(Pmu().Version, version);
    Show();
    const auto shown = [&](int id) { return d.Widget(id)->value_text; };
    const auto check = [&](const char* vacuum, const char* pressure, double meniscus) {
      d.Tick();
      EXPECT_EQ(shown(1248), vacuum);
      EXPECT_EQ(shown(1251), pressure);
      EXPECT_NEAR(std::strtod(shown(1259).c_str(), nullptr), -meniscus, 0.2) << shown(1259);
      EXPECT_EQ(shown(1261), std::to_string(tanks.MeniscusRaw(meniscus)));
    };
    tanks.meniscus_mbar = 25;
    tanks.Step(1);
    check("-800", "5500", 25);
    tanks.vacuum_leak = 10;
    tanks.pressure_leak = 50;
    tanks.meniscus_mbar = 40;
    // Two seconds of leakage: the vacuum loses 10 a second, from 800 to 780, and the pressure 50 a
    // second, from 5500 to 5400. The meniscus does not leak, it takes the value set above.
    tanks.Step(2000);
    check("-780", "5400", 40);
    // The model ends with this pass of the loop, so the device pointer is dropped before it.
    Plotter().InkSupplyDevice = nullptr;
  }
  CTRL_ResetPmuTask();
  Pmu().Version = 0;
  Pmu().StatusText = "";
}

struct Step {
  std::int64_t ms;
  std::string text;
};
// The calibration observer is a plain function without a context argument, so it reaches the
// running fixture's list through this pointer. Null means that nothing is recorded.
std::vector<Step>* g_steps = nullptr;
int g_zero_raw = 0;

void Record(std::int64_t ms, const char* text) {
  if (g_steps == nullptr) return;
  // The atmospheric step's first flash: the sensor now reads the atmosphere.
  if (std::string(text) == "PMU Calibration: atmospheric pressure" &&
      std::none_of(g_steps->begin(), g_steps->end(),
                   [](const Step& s) { return s.text == "PMU Calibration: atmospheric pressure"; }))
    Plotter().InkSupply.meniscus.SetRaw(static_cast<std::int16_t>(g_zero_raw));
  // Added only after the search above; the other way round the list would already contain the text
  // and the sensor would never switch to the atmosphere reading.
  g_steps->push_back({ms, text});
}

// The observer stays installed until the base destructor removes it. The pointer to `steps` is
// cleared before that, so a late call finds null and returns instead of writing to a list that is
// gone.
class PmuCalibrationTest : public InkSupplyModel12Test {
 protected:
  PmuCalibrationTest() {
    g_steps = &steps;
    SetPmuCalibrationObserver(Record);
  }
  ~PmuCalibrationTest() override { g_steps = nullptr; }
  // Runs the calibration with the sensor at `raw` under the vacuum and `zero` in the atmosphere.
  void Calibrate(int raw, int zero, const std::string& typed, bool accept, bool refused = false) {
    // The vacuum reading is in place before the hold starts; the atmosphere reading only waits in
    // the global until Record sees the atmospheric step. `refused` queues an answer for the extra
    // message box, so it must match the outcome expected, or the script is not used up.
    Raw(raw);
    g_zero_raw = zero;
    Show();
    d.AnswerKeyboard(typed, accept);
    if (refused) d.AnswerBox(0);
    ASSERT_TRUE(d.Hold(P::ID_PMU_CALIBRATION, 3100));
  }
  // Direct repeats of a text are merged and empty texts are all kept. Flashes separated by a blank
  // therefore stay separate entries.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Step& s : steps)
      if (out.empty() || out.back() != s.text || s.text.empty()) out.push_back(s.text);
    return out;
  }
  std::vector<Step> steps;
};

TEST_F(PmuCalibrationTest, ABoardThatStoresThePointSetsTheLineAndRestores) {
  Calibrate(1400, 1000, "70", true);
  EXPECT_TRUE(d.ScriptDone());
  ASSERT_FALSE(d.popups().empty());
  EXPECT_EQ(d.popups()[0].text, "Enter current pressure (mbar)");
  EXPECT_EQ(QELparm::ById(P::ID_ENTERED_PRESSURE).Page(), QELpage::Find("PMU_calibration_page"));
  EXPECT_EQ(board.stores, 1);
  EXPECT_EQ(board.stored, std::make_pair(1400, 70));
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 2);
  EXPECT_EQ(Get("InkSupply.PMU.Calib_InputMbarValue"), 0) << "the parameters stay untouched";
  EXPECT_EQ(Pmu().ZeroRaw.Load(), 1000);
  // The line works in hundredths of a mbar: 70 mbar is 7000 over 1400 - 1000 = 400 counts, a gain
  // of 17.5. The offset of -17500 makes the atmosphere reading of 1000 come out as 0.
  EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain.Load(), 7000.0 / 400.0);
  EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.offset.Load(), -7000.0 / 400.0 * 1000);
  // Restored: Vn open, the regulator at colour 1's meniscus, the PMU regulating again.
  EXPECT_EQ(CTRL_GetStatus(123), 1);
  EXPECT_EQ(CTRL_GetStatus(131), 0);
  EXPECT_EQ(CTRL_GetStatus(107), 0);
  // Colour 1's target meniscus of 30, in the same hundredths.
  EXPECT_EQ(Units().PressureRegulatorOut.Raw(), Units().PressureRegulatorOut.OutputRaw(3000));
  EXPECT_EQ(Pmu().ManualHold.Load(), 0);
  EXPECT_STREQ(Pmu().StatusText.load(), "");

  // The texts blink half a second in every second: 5 s, the keyboard, 10 s, 10 s.
  const auto count = [&](const char* text) {
    return std::count_if(steps.begin(), steps.end(), [&](const Step& s) { return s.text == text; });
  };
  EXPECT_EQ(count("PMU Calibration: negative pressure"), 5);
  EXPECT_EQ(count("PMU Calibration: atmospheric pressure"), 10);
  EXPECT_EQ(count("PMU Calibration: restoring pressure"), 10);
  // Each flash is recorded twice, as the text and as the blank after it, so 5, 10 and 10 flashes
  // give 50 steps. Every phase has an even number of steps, which keeps texts at even and blanks
  // at odd indexes throughout.
  EXPECT_EQ(steps.size(), 10u + 20u + 20u);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    // Steps 0 to 9 belong to the negative pressure phase; step 10 is the first after the entry,
    // and its distance depends on the keyboard, not on the blinking.
    if (i == 10) continue;  // the keyboard lies between
    EXPECT_EQ(steps[i].ms - steps[i - 1].ms, 500) << i;
    EXPECT_EQ(steps[i].text.empty(), i % 2 == 1) << i;
  }
}

TEST_F(PmuCalibrationTest, AnOldBoardLeavesThePointInTheParameters) {
  // The board is asked but answers 0, so the point goes into the two parameters instead and the
  // source becomes 1 rather than 2.
  board.stores_ok = false;
  Calibrate(9000, 1000, "150", true);
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 1);
  EXPECT_EQ(Get("InkSupply.PMU.Calib_InputMbarValue"), 150) << "beyond its range, as stored";
  EXPECT_EQ(Get("InkSupply.PMU.Calib_ReadRawValue"), 9000);
}

TEST_F(PmuCalibrationTest, AReadingAtTheZeroIsRefusedAndTheLineKept) {
  // Equal readings leave a span of 0 counts, through which no line can be drawn. The check comes
  // before the board is asked, so the store count stays 0, and the valves are still put back.
  Calibrate(1000, 1000, "70", true, true);
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(Pmu().CalibrationSource.Load(), 0);
  EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain.Load(), 25.0);
  EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.offset.Load(), -25000.0);
  EXPECT_EQ(board.stores, 0) << "nothing stored";
  ASSERT_GE(d.popups().size(), 2u);
  EXPECT_NE(d.popups()[1].text.find("refused"), std::string::npos);
  EXPECT_EQ(CTRL_GetStatus(123), 1) << "restored all the same";

  // A reading of 9 counts above the zero, and one below it, are no line either.
  for (int raw : {1009, 0}) {
    SCOPED_TRACE(raw);
    d.ClearPopups();
    steps.clear();
    Raw(raw);
    g_zero_raw = 1000;
    d.AnswerKeyboard("70");
    d.AnswerBox(0);
    ASSERT_TRUE(d.Hold(P::ID_PMU_CALIBRATION, 3100));
    EXPECT_TRUE(d.ScriptDone());
    EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain.Load(), 25.0);
  }
  // Ten counts is the smallest span accepted. The second call has a large reading but a zero 1000
  // counts above it, so size alone does not make a reading valid.
  EXPECT_TRUE(PmuCalibrationSpanValid(1010, 1000));
  EXPECT_FALSE(PmuCalibrationSpanValid(65535, 1000 + 65535));
}

// The sensor's word at its ends: 0, and 65535, which the signed reading takes as -1. A line
// needs the vacuum reading 10 counts above the zero; otherwise it is refused and the old kept.
TEST_F(PmuCalibrationTest, ReadingsAtTheEndsOfTheWord) {
  // With 65535 read as -1, a vacuum reading of 0 lies only one count above that zero and is
  // refused. 1400 lies 1401 counts above it and is taken; the offset is minus the gain times -1,
  // which is the gain itself.
  const struct {
    int raw, zero;
    bool taken;
    double gain, offset;
  } cases[] = {
      {0, 1000, false, 25.0, -25000.0},
      {65535, 1000, false, 25.0, -25000.0},
      {65535, 65535, false, 25.0, -25000.0},
      {0, 65535, false, 25.0, -25000.0},
      {1400, 0, true, 7000.0 / 1400, 0.0},
      {1400, 65535, true, 7000.0 / 1401, 7000.0 / 1401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.raw << " over " << c.zero);
    // The accepted rows replace the line, so every row starts again from the fixture's values;
    // otherwise a refused row after an accepted one would compare with the wrong line.
    Plotter().InkSupply.meniscus.gain = 25.0;
    Plotter().InkSupply.meniscus.offset = -25000.0;
    d.ClearPopups();
    steps.clear();
    Calibrate(c.raw, c.zero, "70", true, !c.taken);
    EXPECT_TRUE(d.ScriptDone());
    EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain.Load(), c.gain);
    EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.offset.Load(), c.offset);
    EXPECT_EQ(CTRL_GetStatus(123), 1) << "restored either way";
  }
}

// Cancelling skips the atmospheric step, so no such text may appear and the sensor keeps its
// vacuum reading. The restoring still runs and leaves the same valves and regulator value as a
// completed calibration.
TEST_F(PmuCalibrationTest, CancelRestoresValvesRegulatorAndChannels) {
  Calibrate(1400, 1000, "70", false);
  EXPECT_EQ(board.stores, 0);
  EXPECT_DOUBLE_EQ(Plotter().InkSupply.meniscus.gain.Load(), 25.0);
  EXPECT_EQ(CTRL_GetStatus(123), 1);
  EXPECT_EQ(CTRL_GetStatus(131), 0);
  EXPECT_EQ(Units().PressureRegulatorOut.Raw(), Units().PressureRegulatorOut.OutputRaw(3000));
  EXPECT_EQ(Pmu().ManualHold.Load(), 0);
  const auto texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "PMU Calibration: atmospheric pressure"), 0);
}

TEST_F(PmuCalibrationTest, NothingWithTheFaultLatchSet) {
  Pmu().FaultLatch = 1;
  Pmu().StatusText = "Fault!";
  // Every restore switches this output on, so finding it still off at the end shows that not even
  // the restoring part ran. The status text serves the same purpose, as a run would have replaced
  // it.
  CTRL_SetOutput(123, 0);
  Show();
  d.Tick();
  ASSERT_TRUE(d.Hold(P::ID_PMU_CALIBRATION, 3100));
  EXPECT_TRUE(steps.empty());
  EXPECT_STREQ(Pmu().StatusText.load(), "Fault!");
  EXPECT_EQ(CTRL_GetStatus(123), 0);
  EXPECT_TRUE(d.popups().empty());
}

TEST_F(PmuCalibrationTest, TheKeyboardsPageWarnsInRed) {
  QELpage* page = QELpage::Find("PMU_calibration_page");
  ASSERT_NE(page, nullptr);
  // Built directly, without being shown on a panel. The controls are checked by position: the
  // warning first, then the entry below it.
  page->Build(nullptr);
  ASSERT_EQ(page->controls().size(), 2u);
  EXPECT_EQ(page->controls()[0].caption,
            "Warning! If the value on the calibration instrument is less than 60");
  EXPECT_DOUBLE_EQ(page->controls()[1].y, 9);
}

}  // namespace
