// The mechanical parameters tree: its rows over model, options, access level and open node,
// the 20-row window, node toggling, the editor pages it attaches, the device column and
// OnEnter; its commands (moves, the head-gap offset, restarts, "Find it", the diameter sensors);
// the speed calibration page and the winder test buttons.

#include "ui/mechanical_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/panel.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "support/panel_driver.h"
#include "ui/service_stand_ins.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::ServiceRecorder;
using testing_support::WiperStandIn;
using Tree = UI_PAGE_MechanicalParametersTree;

// Drives the tree through a panel as an operator would, by taps, holds and typed keys, and checks
// widgets, parameters and the commands that reach a recorder standing in for the machine. A test
// starts a panel for a model and access level, sets parameters, then shows the tree with one node
// open; parameters come before the showing because rows and enabling are checked as the page was
// entered. Parameters, the open node and the machine's state are global and outlive the panel, so
// the fixture or the test resets what it changed. Dialogs are answered by a script queued before
// the tap or hold that opens them.
constexpr const char* kTree = "MechanicalParametersTree";
constexpr int kHoldMs = 3500;  // the tree's buttons act after a 3-s hold

PanelDriverOptions Options(int model, int level) {
  PanelDriverOptions o;
  o.model = model;
  o.access_level = level;
  return o;
}

class TreeTest : public ::testing::Test {
 protected:
  // May be called repeatedly within one test: each call replaces the panel and connects the same
  // recorder again, so what the recorder has gathered carries over from one call to the next.
  void Start(int model, int level = 5) {
    d_.reset();  // one panel at a time
    d_ = std::make_unique<PanelDriver>(Options(model, level));
    SetServiceMachine(&recorder);
  }
  // Disconnects the recorder first, since it is a member and dies right after this body. The rest
  // are globals that would otherwise change the rows, the device column or the buttons in the next
  // test.
  ~TreeTest() override {
    SetServiceMachine(nullptr);
    d_.reset();
    Tree::SetOpenNode(0);
    Plotter().WiperDevice = nullptr;
    Units().WiperPosition = 0;
    UvOption = false;
    for (auto& roll : UnitCommands().EnableAutoMode) roll = 0;
  }
  PanelDriver& d() { return *d_; }
  // The assertion leaves only this helper when the name is unknown; the calling test is marked
  // failed but runs on.
  void Set(const char* name, double v) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  }
  // The name must exist: the result of the lookup is used without a check.
  double Value(const char* name) { return QELparm::FindExisting(name)->Value(); }
  // The open node is static and is read while the page builds its rows, so it is set before the
  // page is shown.
  void Show(int open) {
    Tree::SetOpenNode(open);
    ASSERT_TRUE(d().panel().ShowPage(kTree));
    d().Pump();
  }
  // False both for a widget the page does not have and for one it hides, so the absent lists
  // accept either.
  bool Shown(int id) {
    const auto w = d().Widget(id);
    return w && w->shown;
  }
  std::unique_ptr<PanelDriver> d_;
  ServiceRecorder recorder;
};

TEST_F(TreeTest, RowsFollowModelOptionsLevelAndOpenNode) {
  const struct {
    const char* what;
    int model, level;
    std::vector<std::pair<const char*, double>> parms;
    int open;
    std::vector<int> present, absent;
  } cases[] = {
      {"legacy X, developer", 1, 5, {}, 1, {915, 922, 923, 944, 925, 932, 927, 942, 934, 929},
       {950}},
      {"model 12 X, level 4", 12, 4, {}, 1, {922, 942, 943, 934, 939, 937, 941}, {915, 944, 925}},
      {"model 12 Z", 12, 4, {}, 2, {919, 918, 182, 920, 940, 921, 938, 950, 951}, {922}},
      {"model 12 Y", 12, 4, {}, 3, {953, 957, 959, 958, 960, 964}, {963, 961, 996}},
      {"model 8 Y", 8, 4, {}, 3, {996, 958, 963}, {960}},
      {"model 1 capping type 2", 1, 4, {{"InkSupply.Cleaning.CappingType", 2}}, 8, {1086, 1087},
       {1081, 1024, 1030}},
      {"model 12 cleaning", 12, 4, {{"InkSupply.Cleaning.CappingType", 0}}, 8,
       {1081, 1024, 1025, 1030, 1026, 1080, 1077, 1079, 1083, 1090}, {1086, 1087}},
      {"model 10 rolls, level 4, built-in 1", 10, 4, {{"Options.BuiltinWinderUnwinder", 1}}, 7,
       {1035, 1680, 1683, 104, 1062, 1045, 1066, 1065, 1049, 1048, 1073}, {1053, 1036, 1052}},
      {"model 10 rolls, level 3", 10, 3, {{"Options.BuiltinWinderUnwinder", 1}}, 7, {1062},
       {1680, 1683}},
      {"model 11 built-in 2", 11, 5, {{"Options.BuiltinWinderUnwinder", 2}}, 7,
       {1053, 1062, 1064, 1036, 1051, 1050, 1069, 1067, 1070, 1068}, {1052, 1059, 1054}},
      {"model 14 built-in 0, wide unwinder, standard winder", 14, 5,
       {{"Options.BuiltinWinderUnwinder", 0}, {"Motion.Unwinder.Type", 1}, {"Motion.Winder.Type", 0}},
       7, {1059, 1060, 1061, 1052, 1037, 1039, 1040, 1041, 1051}, {1054, 1042, 1069}},
      {"model 12 pressure roll with E+L", 12, 4, {{"Options.EnableWidener", 2}}, 9,
       {1008, 1009, 1004, 1003, 1006, 1011, 49, 1014, 1015}, {981}},
      {"model 5 moving roll", 5, 4, {{"Options.EnableMovingRoll", 1}}, 10, {982, 981, 1001, 1008},
       {1011}},
      {"model 12 fold sensors", 12, 4, {}, 10, {989, 990, 991}, {}},
      {"nothing open", 12, 4, {}, 0, {1543, 1544, 78, 984, 910}, {922, 1081}},
  };
  // The lists are samples of the rows, not the full set: an id in neither list is not checked.
  // Neighbouring cases isolate one condition, such as model 10 with the built-in option at 1,
  // where level 4 shows 1680 and 1683 and level 3 hides them while 1062 stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.model, c.level);
    for (const auto& [name, v] : c.parms) Set(name, v);
    Show(c.open);
    for (int id : c.present) EXPECT_TRUE(Shown(id)) << id;
    for (int id : c.absent) EXPECT_FALSE(Shown(id)) << id;
  }
}

// Rows r sit at y 0.5 r; only 20 rows are shown and a node counted after them stays closed.
TEST_F(TreeTest, OnlyTwentyRowsAreShown) {
  Start(12, 4);
  Set("InkSupply.Cleaning.CappingType", 0);
  Show(8);  // the cleaning node: rows 8 to 18, "Pressure roll" at 19, "Fold sensors" at 20
  const int h = d().panel().cell_height(), top = d().panel().y_margin();
  EXPECT_EQ(d().Widget(Tree::ID_TEXT1 + 18)->text, "Open all v.inlet only after all wipings");
  // Row 18 lies at 0.5 x 18 = 9 cell heights below the top margin.
  EXPECT_EQ(d().Widget(Tree::ID_TEXT1 + 18)->top, static_cast<int>(h * 9.0) + top);
  // Node k has its title at id 1542 + k. Row 19 is the twentieth, so node 9 is the last that fits
  // and node 10 falls outside.
  EXPECT_TRUE(Shown(1542 + 9));    // "Pressure roll"
  EXPECT_FALSE(Shown(1542 + 10));  // "Fold sensors", row 20
  auto* tree = static_cast<Tree*>(QELpage::Find(kTree));
  Tree::SetOpenNode(16);
  // The window's 20 rows are used up by now, so a further node is reported closed whatever the
  // open node says, and its caller has no reason to add rows.
  EXPECT_FALSE(tree->AddNode(true, "past the window", 0, nullptr));
  // A node title is 4 cells, 2 with a switch field beside it at x 4.5.
  EXPECT_EQ(d().Widget(1542 + 1)->width, 4 * d().panel().cell_width());
  EXPECT_EQ(d().Widget(1542 + 4)->width, 2 * d().panel().cell_width());
  EXPECT_TRUE(Shown(986));
}

TEST_F(TreeTest, TitlesAndExpandersToggleOneOpenNode) {
  Start(12, 4);
  Show(0);
  // Titles and expanders act on a plain tap, unlike the command buttons, which need the hold.
  ASSERT_TRUE(d().Tap(1543));
  EXPECT_EQ(Tree::OpenNode(), 1);
  EXPECT_TRUE(Shown(922));
  ASSERT_TRUE(d().Tap(1544));  // another node's title: that one opens
  EXPECT_EQ(Tree::OpenNode(), 2);
  EXPECT_FALSE(Shown(922));
  // Id 1511 is the expander of node 2, whose title is 1544; its picture must follow the node
  // whether the title or the expander was tapped.
  EXPECT_EQ(d().Widget(1511)->image, "Tree_Open");
  ASSERT_TRUE(d().Tap(1511));  // the open node's expander closes it
  EXPECT_EQ(Tree::OpenNode(), 0);
  EXPECT_EQ(d().Widget(1511)->image, "Tree_Closed");
  Show(1);
  ASSERT_TRUE(d().Tap(1542 + 4));  // a node without rows: the open one closes
  // A node without rows still becomes the open one, which is what closes node 1.
  EXPECT_EQ(Tree::OpenNode(), 4);
  EXPECT_FALSE(Shown(922));
}

TEST_F(TreeTest, EditorPagesStayAttached) {
  Start(12, 4);
  Show(0);
  const struct {
    int id;
    const char* page;
  } cases[] = {{934, "X_Encoder_Keyboard"},     {943, "X_Encoder_Keyboard"},
               {1002, "S_Encoder_Keyboard"},    {918, "Z_Encoder_Keyboard"},
               {951, "Z_Encoder_Keyboard"},     {1026, "Wiper_Encoder_Keyboard"},
               {990, "FoldSensor_Abort_Keyboard"}, {991, "FoldSensor_Pause_Keyboard"}};
  // Going to another page shows that the editor pages belong to the parameters and do not come off
  // when the tree is left.
  ASSERT_TRUE(d().panel().ShowPage("LocalModePage"));
  d().Pump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(QELparm::ById(c.id).Page(), QELpage::Find(c.page));
  }
  // The counterpart: a plain numeric parameter has no page of its own.
  EXPECT_EQ(QELparm::ById(935).Page(), nullptr);
}

// The device column stacks upward from "Reconnect" without gaps for absent devices.
TEST_F(TreeTest, DeviceColumnHasNoGaps) {
  const struct {
    const char* what;
    int model;
    double width, builtin;
    bool uv;
    std::vector<int> order;
  } cases[] = {
      {"model 12", 12, 3200, 0, false,
       {1447, 1456, 1461, 1455, 1454, 1453, 1449, 1450, 1451, 1460, 1467, 1462, 1468}},
      {"model 10 at 2301 with the feeder", 10, 2301, 1, false,
       {1447, 1458, 1459, 1457, 1456, 1454, 1453, 1449, 1450, 1451, 1452}},
      {"model 10 at 2300", 10, 2300, 0, false,
       {1447, 1457, 1456, 1454, 1453, 1449, 1450, 1451, 1452}},
      {"legacy with -uv", 3, 1600, 0, true, {1447, 1466, 1465}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.model, 4);
    // The two model 10 cases differ in both width and built-in option, so together they cover the
    // column with and without 1458 and 1459, not the effect of either setting alone.
    Set("Motion.Carriage.PrintingWidth", c.width);
    Set("Options.BuiltinWinderUnwinder", c.builtin);
    // Assigned in each case, so the option does not linger from one case to the next.
    UvOption = c.uv;
    Show(0);
    const int h = d().panel().cell_height();
    // The column's lowest button, from which the others go up. With a cell height of 50 and no
    // margin the first top is 500 - 37 = 463, then 436 and 409. The step is rounded down before it
    // is subtracted, so two steps make 54 and not 55; computing each place from the bottom in one
    // go would differ by pixels.
    int y = 10 * h + d().panel().y_margin() - static_cast<int>(std::floor(0.75 * h));
    for (int id : c.order) {
      SCOPED_TRACE(id);
      const auto w = d().Widget(id);
      ASSERT_TRUE(w && w->shown);
      EXPECT_EQ(w->top, y);
      y -= static_cast<int>(std::floor(0.55 * h));
    }
    // Ids of the column that the case does not list must be hidden, or a device could appear
    // outside the stack unnoticed. 1447 is left out because it heads each list.
    for (int id = 1448; id <= 1468; ++id) {
      const bool listed = std::find(c.order.begin(), c.order.end(), id) != c.order.end();
      if (!listed) {
        EXPECT_FALSE(Shown(id)) << id;
      }
    }
    if (c.model == 12) {
      EXPECT_EQ(d().Widget(1455)->text, "Zaxis:5,1");
    }
  }
}

TEST_F(TreeTest, OnEnterEnablesAndShowsTheCalibration) {
  Start(10, 4);
  Set("Options.BuiltinWinderUnwinder", 0);
  Set("Motion.Carriage.PrintingWidth", 2301);
  Show(7);
  // With the built-in option at 0, width 2301 disables the field and 2300 enables it, so 2300 is
  // still within the limit. The page is shown again after the change because enabling is decided
  // on entry.
  EXPECT_FALSE(d().Widget(1036)->enabled);
  EXPECT_FALSE(d().Widget(1053)->enabled);
  Set("Motion.Carriage.PrintingWidth", 2300);
  Show(7);
  EXPECT_TRUE(d().Widget(1036)->enabled);

  Start(1, 5);
  Show(4);
  EXPECT_FALSE(d().Widget(995)->enabled);
  // The first two speeds are set in both passes, so only the third decides: 0 leaves the button's
  // value at 0, and 7 makes it 1.
  for (const double third : {0.0, 7.0}) {
    Set("Motion.Carriage.CalibratedSpeed1Forward", 5);
    Set("Motion.Carriage.CalibratedSpeed2Forward", 6);
    Set("Motion.Carriage.CalibratedSpeed3Forward", third);
    Show(1);
    EXPECT_EQ(d().Widget(Tree::ID_START_CALIBRATION)->value, third != 0 ? 1 : 0);
  }
}

TEST_F(TreeTest, MoveButtonsOffsetsAndRestarts) {
  Start(12, 4);
  // Three different heights, so the recorded argument tells which parameter each button sent.
  Set("Motion.CarriageHeight.Offset", 1200);
  Set("Motion.Carriage.CappingPositionZ", 3400);
  Set("Motion.Carriage.WipingPositionZ", 5600);
  Show(2);
  ASSERT_TRUE(d().Tap(919));
  EXPECT_TRUE(recorder.sent.empty()) << "a tap is not the 3-s hold";
  for (int id : {919, 920, 921}) ASSERT_TRUE(d().Hold(id, kHoldMs));
  EXPECT_EQ(recorder.sent, (std::vector<std::string>{"CMD_Z_POSITION+wait(1200,0,0,0,0,0)",
                                                     "CMD_Z_POSITION+wait(3400,0,0,0,0,0)",
                                                     "CMD_Z_POSITION+wait(5600,0,0,0,0,0)"}));
  Set("Motion.CarriageHeight.OffsetMM", 1.25);
  auto* tree = QELpage::Find(kTree);
  EXPECT_TRUE(tree->OnCommand(182, false));
  // The command copies the millimetre value into the offset of parameter 181 and leaves that
  // parameter's own value alone.
  EXPECT_DOUBLE_EQ(QELparm::ById(181).Offset(), 1.25);
  EXPECT_FALSE(tree->OnCommand(1035, false)) << "passed on to the main panel";
  EXPECT_TRUE(recorder.controls.empty());
  // The command handler itself waits, so the time is taken around the call.
  const std::int64_t before = platform::MonotonicMs();
  EXPECT_TRUE(tree->OnCommand(983, false));
  EXPECT_GE(platform::MonotonicMs() - before, 500) << "the restart 500 ms after the re-show";
  EXPECT_TRUE(tree->OnCommand(Tree::ID_RECONNECT, false));
  // Both 983 and the reconnect button end in the same control code, 2.
  EXPECT_EQ(recorder.controls, (std::vector<int>{2, 2}));
}

// The effective head gap's change makes the local-mode page show the media's gap plus it.
TEST_F(TreeTest, TheEffectiveGapOffsetsTheShownHeadGap) {
  Start(12, 4);
  Show(2);
  QELparm& gap = QELparm::ById(181);
  gap.Set(2.0, false);
  Set("Motion.CarriageHeight.OffsetMM", 1.25);
  EXPECT_TRUE(QELpage::Find(kTree)->OnCommand(182, false));
  ASSERT_TRUE(d().panel().ShowPage("LocalModePage"));
  d().Pump();
  // 2.0 stored plus the offset of 1.25 is shown as 3.25.
  EXPECT_EQ(d().Widget(181)->value_text, "3.25");
  EXPECT_DOUBLE_EQ(gap.Value(), 2.0) << "the stored gap is the media's";
  // The offset sits on the global parameter and the fixture does not clear it, so a later test
  // would see a shifted gap.
  gap.SetOffset(0);
}

// Each kind of row typed at its parameter's limits through the page's keyboard: the limits are
// taken, one past either is refused (Enter does nothing, Esc leaves the value); where the
// minimum is 0 the keyboard takes no sign, so the typed "-" is dropped and the digits remain.
TEST_F(TreeTest, ParametersAtTheirLimitsTypedOnTheKeyboard) {
  const struct {
    const char* what;
    int model, open, id;
    const char *min, *max, *below, *above;
    double below_taken;  // NaN: refused
  } cases[] = {
      {"one value", 12, 1, 935, "100", "3250", "99", "3251", NAN},
      {"first of two", 12, 1, 922, "1", "100", "0", "101", NAN},
      {"second of two", 12, 1, 923, "1", "100", "0", "101", NAN},
      {"position with its keyboard page", 12, 1, 934, "-500000", "1000000", "-500001", "1000001",
       NAN},
      {"millimetres with decimals", 12, 2, 182, "0", "5", "-0.1", "5.1", 0.1},
      {"height after its MoveTo button", 12, 2, 918, "-4000000", "4000000", "-4000001",
       "4000001", NAN},
      {"first of three", 12, 8, 1080, "3", "30", "2", "31", NAN},
      {"last of three", 12, 8, 1079, "0", "30", "-1", "31", 1},
      {"level 1 row", 12, 10, 989, "20", "60000", "19", "60001", NAN},
      {"gain", 10, 7, 1062, "0", "5", "-0.01", "5.01", 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.model, 5);
    // The gain row is among the rolls rows that this model shows with the built-in option at 1.
    if (c.model == 10) Set("Options.BuiltinWinderUnwinder", 1);
    Show(c.open);
    ASSERT_TRUE(Shown(c.id)) << c.id;
    QELparm& p = QELparm::ById(c.id);
    const double min = std::stod(c.min), max = std::stod(c.max);
    // NaN compares unequal even to itself, so the refused cases must be told apart with isnan.
    const bool below_taken = !std::isnan(c.below_taken);
    const struct {
      const char* typed;
      bool taken;
      double value;
    } steps[] = {{c.min, true, min},
                 {c.below, below_taken, below_taken ? c.below_taken : min},
                 {c.max, true, max},
                 {c.above, false, max}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.typed);
      // A refused value: Enter typed (it does nothing), then Esc.
      d().AnswerKeyboard(step.taken ? std::string(step.typed) : std::string(step.typed) + "\r",
                         step.taken);
      ASSERT_TRUE(d().Tap(c.id));
      EXPECT_NEAR(p.Value(), step.value, 1e-6);
      EXPECT_FALSE(p.IsEditing());
      EXPECT_EQ(d().Page(), kTree);
    }
    // Proves that the queued answers were used; otherwise a keyboard that did not open could look
    // like a refused value.
    EXPECT_TRUE(d().ScriptDone());
  }
}

TEST(DiameterSensorTest, SetFromTheReading) {
  const struct {
    int raw;
    double d, slope, offset;
    bool ok;
  } cases[] = {
      // d = raw x 0.065; A = trunc(10000 d); B = trunc(2 d) + 74; slope = (74 - B) / trunc(A / 650)
      {10000, 650, (74.0 - 1374) / 10000, 1374, true},
      {2000, 130, (74.0 - 334) / 2000, 334, true},
      {1, 0.065, (74.0 - 74) / 1, 74, true},
      {0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // For a raw reading of 2000 the distance is 130, A is 1300000, B is 260 + 74 = 334 and the
    // slope is -260 / 2000 = -0.13. The line then gives 2000 x -0.13 + 334 = 74 at the present
    // reading. A raw 0 makes the divisor 0, so there is no line and ok is false.
    const DiameterSensorSet set = DiameterSensorFromDistance(c.raw * 650.0 / 10000);
    EXPECT_EQ(set.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_DOUBLE_EQ(set.slope, c.slope);
    EXPECT_DOUBLE_EQ(set.offset, c.offset);
  }
}

// Each sensor's "Set" button: the distance from the present reading and the sensor's line from
// it; a reading too small for a line is refused, told and logged, and the sensor keeps its line.
TEST_F(TreeTest, DiameterSetStoresOrRefuses) {
  const struct {
    int builtin, id;
    const char* parm;
    ScaledPoint& sensor;
  } cases[] = {
      {1, 1049, "Motion.WinderBigRoll.DiamSensDistance", Units().WinderDiameter},
      {1, 1066, "Motion.UnwinderBigRoll.DiamSensDistance", Units().UnwinderDiameter},
      {2, 1069, "Motion.Unwinder1000.DiamSensDistance", RollControl().dual_diameter[0]},
      {2, 1070, "Motion.Unwinder500.DiamSensDistance", RollControl().dual_diameter[1]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parm);
    Start(11, 4);
    Set("Options.BuiltinWinderUnwinder", c.builtin);
    Show(7);
    ScaledPoint& sensor = c.sensor;
    // An old line that does not fit the reading: scaled by it, 2000 would become 1010. The
    // expected distance of 130 is 2000 x 0.065, so the button must work from the raw reading and
    // not from the scaled one.
    sensor.offset = 10;
    sensor.gain = 0.5;
    sensor.SetRaw(2000);
    ASSERT_TRUE(d().Hold(c.id, kHoldMs));
    EXPECT_DOUBLE_EQ(Value(c.parm), 130);
    EXPECT_DOUBLE_EQ(sensor.gain, (74.0 - 334) / 2000);
    EXPECT_DOUBLE_EQ(sensor.offset, 334);

    // Opened after the successful set, so the count covers the refusal alone.
    automation_test::LogCapture log;
    sensor.SetRaw(0);
    // Queued first, because the message box appears while the hold is being handled.
    d().AnswerBox(0);
    ASSERT_TRUE(d().Hold(c.id, kHoldMs));
    EXPECT_TRUE(d().ScriptDone()) << "the operator is told";
    EXPECT_DOUBLE_EQ(Value(c.parm), 130) << "kept";
    EXPECT_DOUBLE_EQ(sensor.gain, (74.0 - 334) / 2000);
    EXPECT_DOUBLE_EQ(sensor.offset, 334);
    EXPECT_EQ(log.Count(std::string(c.parm) + ": reading 0"), 1);
    // The sensors are global machine state that the fixture does not restore, so the plain 1:1
    // line is put back here.
    sensor.SetRaw(0);
    sensor.offset = 0;
    sensor.gain = 1;
  }
}

// "Find it": home, fast search, back past the edge, slow search; the position 500 ms after the
// slow search stops is stored and becomes the drive's round-up.
TEST_F(TreeTest, FindItStoresTheWiperDownPosition) {
  Start(12, 4);
  Set("Motion.Wiper.DownPos", 777);
  Set("Motion.Wiper.ToStartSpeed", 300);
  WiperStandIn wiper;
  recorder.on_command = [&](int code) {
    if (code == CMD_WIPER_HOME) wiper.Place(0);
  };
  Plotter().WiperDevice = &wiper;
  Show(8);
  ASSERT_TRUE(d().Hold(Tree::ID_FIND_WIPER_DOWN, kHoldMs));
  d().Pump();
  // The one positioned move is the step back past the edge; the rest of the search is done by
  // jogging.
  ASSERT_EQ(wiper.targets.size(), 1u);
  // Fast jog, stop, slow jog, stop. Each jog needs its own stop at the edge, or the axis would run
  // on.
  EXPECT_EQ(wiper.jogs, (std::vector<int>{-2000, 0, -100, 0}));
  const int down = static_cast<int>(Value("Motion.Wiper.DownPos"));
  // The value is a whole number, so these two bounds together admit only -50000.
  EXPECT_LE(down, -50000);
  EXPECT_GT(down, -50000 - 1) << "the slow pass stops within a step of the edge";
  // The round-up is cleared to 0 before the search and set to the found position after it.
  EXPECT_EQ(wiper.round_up, (std::vector<int>{0, down}));
  EXPECT_EQ(recorder.sent.size(), 3u);
}

TEST_F(TreeTest, FindItGivesUpAfterThirtySecondsOrOnAFault) {
  for (const bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "axis fault" : "the sensor never comes back");
    Start(12, 4);
    Set("Motion.Wiper.DownPos", 777);
    WiperStandIn wiper;
    // An edge so far away that the search cannot reach it, which leaves the time limit to end the
    // run. In the fault case the axis ends it instead, so no least duration is asked of that case.
    wiper.edge = -2000000000;
    wiper.fault = fault;
    recorder.on_command = [&](int code) {
      if (code == CMD_WIPER_HOME) wiper.Place(0);
    };
    Plotter().WiperDevice = &wiper;
    Show(8);
    automation_test::LogCapture log;
    const std::int64_t start = platform::MonotonicMs();
    ASSERT_TRUE(d().Hold(Tree::ID_FIND_WIPER_DOWN, kHoldMs));
    d().Pump();
    if (!fault) {
      EXPECT_GE(platform::MonotonicMs() - start, 30000);
    }
    EXPECT_EQ(Value("Motion.Wiper.DownPos"), 777);
    // The search had cleared the round-up to 0; giving up must restore the stored 777, or the
    // drive would be left without its limit position.
    EXPECT_EQ(wiper.round_up, (std::vector<int>{0, 777})) << "put back";
    // Taking the last element of an empty vector is undefined, so this must stop the test first.
    ASSERT_FALSE(wiper.jogs.empty());
    EXPECT_EQ(wiper.jogs.back(), 0) << "the jog is stopped";
    EXPECT_EQ(log.Count("Find wiper down position: the first search failed"), 1);
    Plotter().WiperDevice = nullptr;
  }
}

TEST_F(TreeTest, FindItWithoutAWiperDoesNothing) {
  Start(12, 4);
  Show(8);
  ASSERT_TRUE(d().Hold(Tree::ID_FIND_WIPER_DOWN, kHoldMs));
  // Without a wiper device not even the homing command may go out.
  EXPECT_TRUE(recorder.sent.empty());
}

// The speed calibration: "..." while a level runs, "done!" for each stored result, the back
// button once it returned, also after an abort; back leads to the tree.
TEST_F(TreeTest, SpeedCalibrationShowsProgressAndBack) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "complete");
    Start(1, 5);
    std::vector<std::vector<std::string>> seen;
    // Called while the hold is still being handled, so it can look at the page in mid-run. The
    // pages are updated before the texts are read because the page shows a changed progress entry
    // only then.
    recorder.calibrate = [&] {
      auto& p = AxisSettings().CalibrationProgress;
      const auto lines = [&] {
        CTRL_Host().UpdatePages(false);
        std::vector<std::string> now;
        // The six texts run level by level with two entries each: entry e of level l is at 2 x l +
        // e.
        for (int i = 0; i < 6; ++i) now.push_back(d().Widget(1626 + i)->text);
        seen.push_back(now);
      };
      // While the calibration runs there must be no way back to the tree.
      EXPECT_FALSE(d().Widget(UI_PAGE_SpeedCalibration::ID_DONE)->shown);
      for (int level = 0; level < 3; ++level) {
        p[level][0] = 1;
        p[level][1] = 1;
        lines();
        // Stops with both entries of the second level still at 1, which is why the last texts read
        // done, done, running, running, empty, empty. A complete run takes nine snapshots, an
        // aborted one four.
        if (abort && level == 1) return 0;
        p[level][0] = 3;
        lines();
        p[level][1] = 3;
        lines();
      }
      return 1;
    };
    Show(1);
    ASSERT_TRUE(d().Hold(Tree::ID_START_CALIBRATION, kHoldMs));
    EXPECT_EQ(d().Page(), "SpeedCalibration");
    ASSERT_FALSE(seen.empty());
    // The aborted pass follows a complete one that left its entries at 3, so the four empty texts
    // also show that old results are gone before a new run begins.
    EXPECT_EQ(seen.front(), (std::vector<std::string>{"...", "...", "", "", "", ""}));
    EXPECT_EQ(seen.back(), abort ? (std::vector<std::string>{"done!", "done!", "...", "...", "", ""})
                                 : (std::vector<std::string>{"done!", "done!", "done!", "done!",
                                                             "done!", "done!"}));
    EXPECT_TRUE(d().Widget(UI_PAGE_SpeedCalibration::ID_DONE)->shown);
    ASSERT_TRUE(d().Tap(UI_PAGE_SpeedCalibration::ID_DONE));
    EXPECT_EQ(d().Page(), kTree);
    // Entered directly, without the tree's button, so no calibration runs and nothing may remain
    // of the last one.
    ASSERT_TRUE(d().panel().ShowPage("SpeedCalibration"));
    d().Pump();
    EXPECT_EQ(d().Widget(1626)->text, "") << "re-entered: the column empty";
    EXPECT_FALSE(d().Widget(UI_PAGE_SpeedCalibration::ID_DONE)->shown);
  }
}

// The unwinder test column inside the tree's "Winder and Unwinder" node, on each model that has
// it and at both levels that see it.
TEST_F(TreeTest, UnwinderAutoModeAndFindDiameters) {
  const struct {
    std::uint8_t winder, unwinder;
    // The button shows 1 when either roll is in automatic mode and a tap sends the opposite. With
    // only the unwinder on it shows 1 and sends 0; a tap sends 1 only when both are off.
    int shown, sent;
  } cases[] = {{0, 0, 0, 1}, {1, 0, 1, 0}, {0, 1, 1, 0}, {1, 1, 1, 0}};
  for (const int model : {10, 11, 14}) {
    for (const int level : {4, 5}) {
      SCOPED_TRACE(testing::Message() << "model " << model << ", level " << level);
      Start(model, level);
      Set("Options.BuiltinWinderUnwinder", 1);
      Show(7);
      ASSERT_TRUE(Shown(UI_PAGE_UnWinderTestPage::ID_AUTO_MODE));
      for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int{c.winder} << int{c.unwinder});
        UnitCommands().EnableAutoMode[UnitCommandState::kWinder] = c.winder;
        UnitCommands().EnableAutoMode[UnitCommandState::kUnwinder] = c.unwinder;
        // The flags are changed behind the page's back, so a tick is needed before the button
        // shows them.
        d().Tick();
        EXPECT_EQ(d().Widget(UI_PAGE_UnWinderTestPage::ID_AUTO_MODE)->value, c.shown);
        recorder.sent.clear();
        ASSERT_TRUE(d().Tap(UI_PAGE_UnWinderTestPage::ID_AUTO_MODE));
        EXPECT_EQ(recorder.sent, (std::vector<std::string>{"CMD_UW_SETOPMODE(" +
                                                           std::to_string(c.sent) + ",0,0,0,0,0)"}));
      }
      recorder.sent.clear();
      ASSERT_TRUE(d().Tap(UI_PAGE_UnWinderTestPage::ID_FIND_DIAMETERS));
      d().Pump();
      EXPECT_EQ(recorder.sent,
                (std::vector<std::string>{"CMD_UW_FIND_DIAMETERS+wait(0,0,0,0,0,0)"}));
      // The last case leaves both rolls on, so they are cleared before the next model or level
      // starts.
      for (auto& roll : UnitCommands().EnableAutoMode) roll = 0;
    }
  }
}

}  // namespace
