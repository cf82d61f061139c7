// The service page for manual motion and I/O: its layout over model, options and each row's
// status, the indicator table, and its commands on stand-in devices.

#include "ui/diagnostics_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "machine/units/washer_unit.h"
#include "print/head_control.h"
#include "print/head_test_support.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/plx_panel_internal.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

const DiagnosticsControl* Find(const DiagnosticsLayoutResult& l, int id) {
  const auto it = std::find_if(l.controls.begin(), l.controls.end(),
                               [&](const DiagnosticsControl& c) { return c.id == id; });
  return it == l.controls.end() ? nullptr : &*it;
}

std::vector<std::string> Frames(const DiagnosticsLayoutResult& l) {
  std::vector<std::string> out;
  for (const auto& c : l.controls)
    if ((c.style & 0x1C00) == 0x1400 && c.caption != "Inputs") out.push_back(c.caption);
  return out;
}

DiagnosticsInput AllReady(int model) {
  DiagnosticsInput in;
  in.model = model;
  in.level = 5;
  for (auto& r : in.rows) r = {1, true, "Ready"};
  return in;
}

// Rows, slots and the buttons each row offers by model, options and status.
TEST(DiagnosticsLayoutTest, RowsFollowModelOptionsAndStatus) {
  DiagnosticsInput m8 = AllReady(8);
  m8.rows[kDiagY] = {0, false, "Not ready!"};
  DiagnosticsInput z_error = AllReady(12);
  z_error.rows[kDiagZ] = {-3, false, "Error: drive"};
  DiagnosticsInput z_offline = AllReady(12);
  z_offline.rows[kDiagZ] = {-1, false, "Offline"};
  DiagnosticsInput m10 = AllReady(10);
  m10.builtin_winder = 1;
  m10.front_winder = true;
  m10.rows[kDiagWinder] = {0, false, "Not ready!"};
  DiagnosticsInput m3 = AllReady(3);
  m3.moving_roll = true;
  m3.level = 2;
  DiagnosticsInput m13 = AllReady(13);
  m13.rows[kDiagWasher] = {0, false, "Not ready!"};
  const struct {
    const char* what;
    DiagnosticsInput in;
    std::vector<std::string> frames;
    std::vector<int> present, absent;
  } cases[] = {
      {"model 1 ready", AllReady(1),
       {"Feeding (Y) - Ready", "Carriage (X) - Ready", "Carriage Height (Z) - Ready", "Wiper",
        "Washer", "Capping", "Signals"},
       {1366, 1347, 1346, 1348, 1343, 1344, 1351, 1352, 1354, 1406, 1394, 1399, 1400, 1416, 1427,
        1430, 1431, 1432, 183, 184},
       {1365, 1345, 1367, 1362, 1398, 1412, 1410, 1421, 1388}},
      {"model 8, Y not ready", m8,
       {"Feeding (Y) - Not ready!", "Carriage (X) - Ready", "Carriage Height (Z) - Ready",
        "Wiper", "Capping"},
       {1365, 1367, 1411, 1412, 1405, 1407, 1408, 1356, 1357, 1398},
       {1366, 1343, 1410, 1403, 1416, 1430, 1394}},
      {"model 12, Z in error", z_error,
       {"Feeding (Y) - Ready", "Carriage (X) - Ready", "Carriage Height (Z) - Error: drive",
        "Wiper - Ready", "Washer - Ready", "Capping", "Pressure roll - Ready", "Unwinder - Ready"},
       {1349, 1353, 1362, 1359, 1360, 1361, 1401, 1409, 1421, 1422, 1423, 1424, 1428, 1390, 15,
        14, 1375},
       {1355, 1354, 1350, 1356, 1418, 1370}},
      {"model 12, Z offline", z_offline, {}, {1353}, {1362, 1355}},
      {"model 13, washer not ready", m13,
       {"Feeding (Y) - Ready", "Carriage (X) - Ready", "Carriage Height (Z) - Ready",
        "Wiper - Ready", "Washer - Not ready!", "Capping", "Pressure roll - Ready",
        "Unwinder - Ready"},
       {1355, 1354, 1350, 1401, 1409, 1410, 1412, 1405, 1407, 1418, 1420, 1416, 1417, 1427, 1428,
        1429, 1398, 1388, 1390, 1375, 184},
       {1362, 1359, 1356, 1343, 1344, 1351, 1408, 1403, 1421, 1422, 1423, 1424, 1425, 1394,
        1370, 1380, 1430}},
      {"model 10 with built-in rolls and front winder", m10,
       {"Feeding (Y) - Ready", "Carriage (X) - Ready", "Carriage Height (Z) - Ready",
        "Wiper - Ready", "Capping", "Unwinder - Ready", "Winder - Not ready!",
        "Media feeder - Ready", "Front winder - Ready"},
       {1375, 1376, 1377, 1369, 1380, 1381, 1382, 1385, 1386, 1387, 1367},
       {1370, 1371, 1372, 1374, 1416, 1388}},
      {"model 3, moving roll, level 2", m3,
       {"Feeding (Y) - Ready", "Carriage (X) - Ready", "Carriage Height (Z) - Ready", "Wiper",
        "Washer", "Capping", "Pressure roll - Ready", "Signals"},
       {1388, 1391, 1410, 1414, 1404, 1403, 1398},
       {184, 1390, 1394, 1406}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DiagnosticsLayoutResult l = DiagnosticsLayout(c.in);
    if (!c.frames.empty()) {
      EXPECT_EQ(Frames(l), c.frames);
    }
    for (int id : c.present) EXPECT_NE(Find(l, id), nullptr) << id;
    for (int id : c.absent) EXPECT_EQ(Find(l, id), nullptr) << id;
    // Slot k stands at 0.5 + 1.2 k; the frame lamp's colour follows the status code.
    int k = 0;
    for (const auto& f : l.controls) {
      if ((f.style & 0x1C00) != 0x1400 || f.caption == "Inputs") continue;
      EXPECT_DOUBLE_EQ(f.y, 0.5 + 1.2 * k) << f.caption;
      EXPECT_DOUBLE_EQ(f.x, 1.5);
      ++k;
    }
  }
  // Colours and shapes: a red frame for an error, the feeder's jogs at level 4, the buttons
  // following one another from the frame's start, lamps at the row's right end.
  const DiagnosticsLayoutResult z = DiagnosticsLayout(z_error);
  for (const auto& f : z.controls)
    if (f.caption == "Carriage Height (Z) - Error: drive") {
      EXPECT_EQ(f.style, 0x10001402);
    }
  EXPECT_DOUBLE_EQ(Find(z, 1349)->x, 1.5);
  EXPECT_DOUBLE_EQ(Find(z, 1353)->x, 2.25);
  EXPECT_DOUBLE_EQ(Find(z, 1362)->x, 3.0);
  EXPECT_EQ(Find(z, 1362)->style, 0x800400);
  const DiagnosticsLayoutResult ten = DiagnosticsLayout(m10);
  EXPECT_EQ(Find(ten, 1381)->style, 0x900400);
  EXPECT_EQ(Find(ten, 1376)->style, 0x500400);
  const DiagnosticsLayoutResult one = DiagnosticsLayout(AllReady(1));
  const DiagnosticsControl* x_home = Find(one, 1342);
  EXPECT_DOUBLE_EQ(x_home->x, 1.5 + 0.75 * 6 - 0.13);
  EXPECT_DOUBLE_EQ(x_home->y, 0.5 + 1.2);
  EXPECT_EQ(x_home->style, 0x314B);
  EXPECT_EQ(x_home->channel, 22);
  EXPECT_EQ(x_home->image, "[17,17]");
  EXPECT_GT(Find(one, 1344)->y, Find(one, 1343)->y);
}

// The input-lamp column holds only the rows that apply, numbered from 1477 without gaps.
TEST(DiagnosticsLayoutTest, TheInputLampColumnHasNoGaps) {
  DiagnosticsInput m8 = AllReady(8);
  m8.builtin_winder = 1;
  DiagnosticsInput m3 = AllReady(3);
  m3.screen_width = 1024;
  const struct {
    const char* what;
    DiagnosticsInput in;
    std::vector<std::string> first;
    int count;
  } cases[] = {
      {"model 8, built-in rolls", m8,
       {"Unwinder up limit", "Winder up limit", "Unwinder diameter  [000.0]",
        "Winder diameter  [000.0]", "Feeder sensor  [000.0]", "Covers", "Thermal switch"},
       7},
      {"model 3", m3,
       {"Intr. media present", "Pause fold sensor [00000]", "Abort fold sensor [00000]",
        "Extraction sensor"},
       14},
      {"model 12", AllReady(12), {"Intr. media present", "Pause fold sensor [00000]"}, 3},
      {"model 13", AllReady(13),
       {"Intr. media present", "Pause fold sensor [00000]", "Abort fold sensor [00000]"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DiagnosticsLayoutResult l = DiagnosticsLayout(c.in);
    int n = 0;
    while (Find(l, 1477 + n) != nullptr) {
      const DiagnosticsControl* lamp = Find(l, 1477 + n);
      if (n < static_cast<int>(c.first.size())) {
        EXPECT_EQ(lamp->caption, c.first[n]);
      }
      EXPECT_EQ(lamp->x, 4096.0 + c.in.screen_width - 35);
      EXPECT_EQ(lamp->y, 4096.0 + 30 + 17 * n);
      EXPECT_GE(lamp->channel, 0);
      ++n;
    }
    EXPECT_EQ(n, c.count);
  }
  const DiagnosticsLayoutResult l = DiagnosticsLayout(m8);
  EXPECT_EQ(l.captions[kCapUnwinderDiameter], 1479);
  EXPECT_EQ(l.captions[kCapFeederSensor], 1481);
  EXPECT_EQ(l.captions[kCapPauseFold], 0);
}

// The table holds 64 entries; a 65th is refused and logged, as is an entry outside the ids or
// channels.
TEST(DiagnosticsLayoutTest, TheIndicatorTableRefusesA65thEntry) {
  automation_test::LogCapture log;
  DiagnosticsIndicators table;
  for (int i = 0; i < DiagnosticsIndicators::kMax; ++i) ASSERT_TRUE(table.Add(1000 + i, i));
  EXPECT_FALSE(table.Add(1500, 3));
  EXPECT_EQ(table.count(), 64);
  EXPECT_EQ(table[63].id, 1063);
  EXPECT_EQ(log.Count("Diagnostics: indicator table full"), 1);
  table.Clear();
  EXPECT_FALSE(table.Add(0, 3));
  EXPECT_FALSE(table.Add(1400, 189));
  EXPECT_FALSE(table.Add(1400, -1));
  EXPECT_EQ(table.count(), 0);
}

// A row's status code colours its frame: error red, warning yellow, ready green; any other code,
// in range or not, leaves it uncoloured.
TEST(DiagnosticsLayoutTest, StatusCodesColourTheFrames) {
  const struct {
    int code, colour;
  } cases[] = {{-3, 2}, {-2, 3}, {-1, 0},      {0, 0},      {1, 1},
               {-4, 0}, {2, 0},  {INT_MIN, 0}, {INT_MAX, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StatusFrameColour(c.code), c.colour);
    DiagnosticsInput in = AllReady(12);
    in.rows[kDiagX] = {c.code, false, "Odd"};
    int framed = 0;
    for (const auto& f : DiagnosticsLayout(in).controls) {
      if (f.caption != "Carriage (X) - Odd") continue;
      EXPECT_EQ(f.style, 0x10001400u | static_cast<unsigned>(c.colour));
      ++framed;
    }
    EXPECT_EQ(framed, 1);
  }
}

// The wiper's check speed: 1750 ms is the reference; exactly 0.9 and 1.1 light green.
TEST(DiagnosticsLayoutTest, CheckSpeedColours) {
  const struct {
    std::int64_t ms;
    int colour;
  } cases[] = {{1574, 2}, {1575, 1}, {1750, 1}, {1925, 1}, {1926, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(WiperSpeedResult(c.ms).colour, c.colour);
    EXPECT_DOUBLE_EQ(WiperSpeedResult(c.ms).ratio, c.ms / 1750.0);
  }
}

// Models 3 to 7 and 9 trim the wiper's move-to list to the positions they have; the others keep
// the whole list.
TEST(DiagnosticsWiperListTest, TrimmedToTheModelsPositions) {
  const struct {
    int model;
    std::vector<std::string> options;  // empty: left as it was
  } cases[] = {{3, {"Down", "Start", "End"}},
               {6, {"Down", "Start", "End"}},
               {4, {"Down", "Start"}},
               {9, {"Down", "Start"}},
               {12, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    PanelDriverOptions o;
    o.model = c.model;
    PanelDriver d(o);
    QELparm& list = QELparm::ById(1410);
    const std::vector<std::string> before = list.Options();
    ASSERT_TRUE(d.panel().ShowPage("Diagnostics"));
    d.Pump();
    EXPECT_EQ(list.Options(), c.options.empty() ? before : c.options);
    list.SetOptions(before);
  }
}

// A drive on one axis of the stand-in machine: its calls counted, its ready flag set by the test.
class StandInDrive final : public QELdrv {
 public:
  explicit StandInDrive(const char* name) : QELdrv(name, 120) {}
  bool ResetFault() override {
    ++resets;
    return true;
  }
  void Jog(int axis, int on, int direction, int speed, int acc, int dec) override {
    jogs.push_back({axis, on, direction});
    QELdrv::Jog(axis, on, direction, speed, acc, dec);
  }
  void Home(int axis, int p1, int p2) override {
    ++homes;
    QELdrv::Home(axis, p1, p2);
  }
  void SetReady(bool on) { Axis(0)->ready = on ? 1 : 0; }
  std::atomic<int> resets{0}, homes{0};
  struct JogCall {
    int axis, on, direction;
    bool operator==(const JogCall&) const = default;
  };
  std::vector<JogCall> jogs;
};

class DiagnosticsPageTest : public ::testing::Test {
 protected:
  explicit DiagnosticsPageTest(int model = 12) : d(Options(model)) {}
  ~DiagnosticsPageTest() override {
    PLOTTER& m = Plotter();
    m.XAxisDevice = m.WasherDevice = m.MovingRollDevice = nullptr;
    CtrlSimulation = false;
  }
  static PanelDriverOptions Options(int model) {
    PanelDriverOptions o;
    o.model = model;
    return o;
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("Diagnostics"));
    d.Pump();
  }
  PanelDriver d;
};

class DiagnosticsSimulatedTest : public DiagnosticsPageTest {
 protected:
  DiagnosticsSimulatedTest() : DiagnosticsPageTest(1) { CtrlSimulation = true; }
};

// With the machine control simulated every row is ready: its ready-state buttons and a green
// frame lamp. Beep and the signal lamps reach their outputs; Exit needs the 3-s hold and ends the
// panel's loop with the Esc code.
TEST_F(DiagnosticsSimulatedTest, EveryRowIsReadyAndExitNeedsTheHold) {
  Show();
  EXPECT_EQ(d.Page(), "Diagnostics");
  for (int id : {1366, 1347, 1346, 1348, 1355, 1354, 1413, 1430}) EXPECT_TRUE(d.Widget(id)) << id;
  for (int id : {1365, 1345}) EXPECT_FALSE(d.Widget(id)) << id;
  int frames = 0;
  for (const QELcontrol& c : QELpage::Find("Diagnostics")->controls())
    if ((c.style & 0x1C00) == 0x1400 && c.caption.find(" - ") != std::string::npos) {
      EXPECT_EQ(c.style, 0x10001401) << c.caption;
      ++frames;
    }
  EXPECT_EQ(frames, 3);

  // The beeper sounds while Beep is held; the signal lamps follow their toggles.
  ChannelImage& io = Plotter().Io;
  ASSERT_TRUE(d.Press(1430));
  EXPECT_EQ(IoLoad(io.byte[80]), 1);
  EXPECT_EQ(IoLoad(io.beeper_ms[0]), 10000);
  ASSERT_TRUE(d.Release(1430));
  EXPECT_EQ(IoLoad(io.byte[80]), 0);
  ASSERT_TRUE(d.Tap(1432));
  EXPECT_EQ(IoLoad(io.byte[77]), 1);
  EXPECT_EQ(IoLoad(io.byte[76]), 0);
  ASSERT_TRUE(d.Tap(1432));
  EXPECT_EQ(IoLoad(io.byte[77]), 0);

  ASSERT_TRUE(d.Tap(1444));
  EXPECT_FALSE(d.panel().ended_loop_code()) << "a tap is not a hold";
  ASSERT_TRUE(d.Hold(1444, 3200));
  EXPECT_EQ(d.panel().ended_loop_code(), QELpanel::kLoopCodeEscape);
}

// Exit ends the program only from level 2 up (below, the panel asks for a password first).
TEST(DiagnosticsExitTest, HeldFromLevelTwo) {
  CtrlSimulation = true;
  for (int level : {1, 2}) {
    SCOPED_TRACE(level);
    PanelDriverOptions o;
    o.model = 1;
    o.access_level = level;
    PanelDriver d(o);
    ASSERT_TRUE(d.panel().ShowPage("Diagnostics"));
    d.Pump();
    if (level < 2) d.AnswerKeyboard("", false);  // asked for a password, left unanswered
    d.Hold(1444, 3200);
    EXPECT_EQ(d.panel().ended_loop_code().has_value(), level >= 2);
    EXPECT_TRUE(d.ScriptDone());
  }
  CtrlSimulation = false;
}

// X home on the worker, then the carriage encoder's reading sent to every head controller (command
// 7), as the stand-in controller sees it.
TEST_F(DiagnosticsSimulatedTest, XHomeThenTheEncoderResetReachesTheControllers) {
  struct HeadsDown {
    ~HeadsDown() {
      HEAD_Control(6);
      Heads().state.store(-1);
      Heads().ink_rows.store(0);
      IoStore(Plotter().Io.position[2], std::int32_t{0});
    }
  } heads_down;
  head_test::HeadRig rig(1);
  ASSERT_TRUE(rig.BringUp());
  IoStore(Plotter().Io.position[2], std::int32_t{12345});
  Show();
  ASSERT_TRUE(d.Tap(1347));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return rig.Sim(1).BlocksOf(7).size() == 1; }));
  EXPECT_EQ(rig.Sim(1).BlocksOf(7)[0].Word(1), 12345);
  d.Pump();
}

// The X move-to list: the three named positions, then each wiper position shifted by the
// colour's head offset against colour 1's.
TEST_F(DiagnosticsSimulatedTest, MoveToTargetsByTheList) {
  const auto set = [](const char* name, double v) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  };
  set("Motion.Carriage.MaintenancePosition", 1000);
  set("Motion.Carriage.PrintingPosition", 2000);
  set("Motion.Carriage.CappingPosition", 3000);
  set("Motion.Carriage.WipingPosition", 50000);
  set("Motion.Carriage.EncoderResolution", 3600);
  set("HeadsLayout.Color1Row1.Offset", 10);
  set("HeadsLayout.Color3Row1.Offset", 137);
  const struct {
    int entry, target;
  } cases[] = {{0, 1000},
               {1, 2000},
               {2, 3000},
               {3, 50000},
               {5, 50000 - static_cast<int>(10 * 3600 / 25.4) + static_cast<int>(137 * 3600 / 25.4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(DiagnosticsXMoveTarget(c.entry), c.target);
  }
}

// The belt's and the carriage's jog speeds the moves use: the jog speed in percent of the
// speed range, the fraction dropped.
TEST_F(DiagnosticsSimulatedTest, JogSpeedsArePercentOfTheSpeedRange) {
  const auto set = [](const char* name, double v) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  };
  const struct {
    double jog, range;
    int speed;
  } cases[] = {{15, 3333, 499}, {100, 2000, 2000}, {0, 5000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed);
    set("Motion.Belt.JogSpeed", c.jog);
    set("Motion.Belt.MaxSpeedRange", c.range);
    set("Motion.Carriage.JogSpeed", c.jog);
    set("Motion.Carriage.MaxSpeedRange", c.range);
    EXPECT_EQ(PanelBeltJogSpeed(), c.speed);
    EXPECT_EQ(PanelCarriageJogSpeed(), c.speed);
  }
}

// The belt washer on a ready stand-in drive, its I/O bytes cleared before and after the test.
struct StandInWasher {
  StandInWasher() {
    drive.SetReady(true);
    Plotter().WasherDevice = &drive;
    io = WasherBytes{};
  }
  ~StandInWasher() {
    Plotter().WasherDevice = nullptr;
    io = WasherBytes{};
  }
  StandInDrive drive{"Washer"};
  WasherBytes& io = WasherIo();
};

// The belt washer's points: its inputs on their lamps, its outputs toggled by their keys; the
// washer moves up only while its drawer is in position.
TEST_F(DiagnosticsPageTest, WasherPointsShownAndDriven) {
  StandInWasher washer;
  WasherBytes& w = washer.io;
  Show();
  for (int id : {1421, 1422, 1423, 1424, 1425, 1426, 1428, 1429}) ASSERT_TRUE(d.Widget(id)) << id;
  const struct {
    std::uint8_t* input;
    int lamp;
  } inputs[] = {{&w.washer_up, 1429},
                {&w.in_position, 1428},
                {&w.blade_up_in, 1424},
                {&w.blade_rot_up, 1425},
                {&w.blade_rot_down, 1426}};
  for (const auto& c : inputs) {
    SCOPED_TRACE(c.lamp);
    IoStore(*c.input, std::uint8_t{1});
    d.Tick();
    EXPECT_EQ(d.Widget(c.lamp)->value, 1);
    IoStore(*c.input, std::uint8_t{0});
    d.Tick();
    EXPECT_EQ(d.Widget(c.lamp)->value, 0);
  }

  EXPECT_FALSE(d.Widget(1421)->enabled) << "drawer out";
  QELpage::Find("Diagnostics")->OnCommand(1421, false);
  EXPECT_EQ(IoLoad(w.move_up), 0);
  IoStore(w.in_position, std::uint8_t{1});
  d.Tick();
  ASSERT_TRUE(d.Widget(1421)->enabled);
  ASSERT_TRUE(d.Tap(1421));
  EXPECT_EQ(IoLoad(w.move_up), 1);
  ASSERT_TRUE(d.Tap(1421));
  EXPECT_EQ(IoLoad(w.move_up), 0);
  ASSERT_TRUE(d.Tap(1422));
  EXPECT_EQ(IoLoad(w.blade_up_out), 1);
  ASSERT_TRUE(d.Tap(1423));
  EXPECT_EQ(IoLoad(w.blade_unlock), 1);
  EXPECT_EQ(IoLoad(w.blade_rot), 1);
  ASSERT_TRUE(d.Tap(1423));
  EXPECT_EQ(IoLoad(w.blade_rot), 0);
}

class DiagnosticsModel13Test : public DiagnosticsPageTest {
 protected:
  DiagnosticsModel13Test() : DiagnosticsPageTest(13) {}
};

// Model 13's washer has no blade: its drawer's two inputs on their lamps, and Raise moving it up
// only while the drawer is in position.
TEST_F(DiagnosticsModel13Test, WasherPointsWithoutTheBlade) {
  StandInWasher washer;
  WasherBytes& w = washer.io;
  Show();
  for (int id : {1422, 1423, 1424, 1425, 1426}) EXPECT_FALSE(d.Widget(id)) << id;
  IoStore(w.washer_up, std::uint8_t{1});
  d.Tick();
  EXPECT_EQ(d.Widget(1429)->value, 1);
  EXPECT_EQ(d.Widget(1421)->value, 1) << "Raise lit while the washer is up";
  EXPECT_EQ(d.Widget(1428)->value, 0);
  EXPECT_FALSE(d.Widget(1421)->enabled);
  IoStore(w.washer_up, std::uint8_t{0});
  IoStore(w.in_position, std::uint8_t{1});
  d.Tick();
  EXPECT_EQ(d.Widget(1428)->value, 1);
  EXPECT_EQ(d.Widget(1429)->value, 0);
  ASSERT_TRUE(d.Widget(1421)->enabled);
  ASSERT_TRUE(d.Tap(1421));
  EXPECT_EQ(IoLoad(w.move_up), 1);
  EXPECT_EQ(IoLoad(w.blade_rot), 0);
  EXPECT_EQ(IoLoad(w.blade_up_out), 0);
}

// The input lamps' captions carry their readings: the fold sensors as five digits.
TEST_F(DiagnosticsPageTest, FoldReadingsInTheirCaptions) {
  PLOTTER& m = Plotter();
  m.FoldPauseInput.SetRaw(42);
  m.FoldAbortInput.SetRaw(7);
  Show();
  d.Tick();
  const auto shown = [&](const std::string& text) {
    for (const auto& w : d.Widgets())
      if (w.shown && w.text == text) return true;
    return false;
  };
  EXPECT_TRUE(shown("Pause fold sensor [00042]"));
  EXPECT_TRUE(shown("Abort fold sensor [00007]"));
  m.FoldPauseInput.SetRaw(0);
  m.FoldAbortInput.SetRaw(0);
}

class DiagnosticsModel10Test : public DiagnosticsPageTest {
 protected:
  DiagnosticsModel10Test() : DiagnosticsPageTest(10) {}
};

// The built-in rolls' diameters in their captions, the lamp lit red below 50 mm.
TEST_F(DiagnosticsModel10Test, DiametersRedBelowFifty) {
  QELparm* builtin = QELparm::FindExisting("Options.BuiltinWinderUnwinder");
  ASSERT_NE(builtin, nullptr);
  const double was = builtin->Value();
  builtin->Set(1, false);
  ScaledPoint& diameter = Units().UnwinderDiameter;
  const double gain = diameter.gain, offset = diameter.offset;
  diameter.gain = 1.0;
  diameter.offset = 0.0;
  diameter.SetRaw(49);
  Show();
  d.Tick();
  const auto lamp = [&]() -> std::optional<testing_support::WidgetState> {
    for (const auto& w : d.Widgets())
      if (w.shown && w.text.rfind("Unwinder diameter [", 0) == 0) return w;
    return std::nullopt;
  };
  ASSERT_TRUE(lamp());
  EXPECT_EQ(lamp()->text, "Unwinder diameter [49.0]");
  EXPECT_EQ(lamp()->value, 1);
  EXPECT_EQ(lamp()->led_colour, 2);
  diameter.SetRaw(50);
  d.Tick();
  EXPECT_EQ(lamp()->text, "Unwinder diameter [50.0]");
  EXPECT_EQ(lamp()->value, 0);
  diameter.SetRaw(0);
  diameter.gain = gain;
  diameter.offset = offset;
  builtin->Set(was, false);
}

// The four roll rows of model 10 on stand-in drives: Enable jogs the drive with its toggle's
// value, the jog keys raise the roll control's touch flags while held (the feeder's jog its
// drive), and once the drive drops its Ready flag the row offers Reset, which resets its fault.
TEST_F(DiagnosticsModel10Test, RollRowsDriveTheirDevices) {
  struct Restore {
    std::vector<std::pair<QELparm*, double>> parms;
    ~Restore() {
      for (auto& [p, v] : parms) p->Set(v, false);
      PLOTTER& m = Plotter();
      m.UnwinderDevice = m.WinderDevice = m.FeederDevice = m.FrontWinderDevice = nullptr;
      for (auto& t : RollControl().touch) t = 0;
    }
  } restore;
  for (const char* name : {"Options.BuiltinWinderUnwinder", "Devices.Enable.FrontWinder"}) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    restore.parms.emplace_back(p, p->Value());
    p->Set(1, false);
  }
  StandInDrive unwinder("Unwinder"), winder("Winder"), feeder("Feeder"), front("FrontWinder");
  PLOTTER& m = Plotter();
  m.UnwinderDevice = &unwinder;
  m.WinderDevice = &winder;
  m.FeederDevice = &feeder;
  m.FrontWinderDevice = &front;
  using T = RollControlRecord;
  const struct {
    const char* row;
    StandInDrive* drive;
    int enable, fwd, rev, reset;
    int touch_fwd, touch_rev;  // -1: the feeder jogs its drive itself
  } rows[] = {
      {"unwinder", &unwinder, 1375, 1376, 1377, 1374, T::kTouchUnwinderFwd, T::kTouchUnwinderRev},
      {"winder", &winder, 1370, 1371, 1372, 1369, T::kTouchWinderFwd, T::kTouchWinderRev},
      {"feeder", &feeder, 1380, 1381, 1382, 1379, -1, -1},
      {"front winder", &front, 1385, 1386, 1387, 1384, T::kTouchFrontWinderFwd,
       T::kTouchFrontWinderRev},
  };
  for (const auto& r : rows) r.drive->SetReady(true);
  Show();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    for (int id : {r.enable, r.fwd, r.rev}) ASSERT_TRUE(d.Widget(id)) << id;
    EXPECT_FALSE(d.Widget(r.reset));
    ASSERT_TRUE(d.Tap(r.enable));
    ASSERT_TRUE(d.Tap(r.enable));
    std::vector<StandInDrive::JogCall> jogs = {{0, 1, 1}, {0, 0, 1}};
    EXPECT_EQ(r.drive->jogs, jogs) << "enabled, then disabled";
    for (const auto& [key, touch, direction] : {std::tuple{r.fwd, r.touch_fwd, 1},
                                                std::tuple{r.rev, r.touch_rev, 0}}) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(d.Press(key));
      if (touch >= 0) {
        EXPECT_EQ(RollControl().touch[touch], 1);
      } else {
        jogs.push_back({0, 1, direction});
      }
      ASSERT_TRUE(d.Release(key));
      if (touch >= 0) {
        EXPECT_EQ(RollControl().touch[touch], 0);
      } else {
        jogs.push_back({0, 0, direction});
      }
    }
    EXPECT_EQ(r.drive->jogs, jogs);
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    r.drive->SetReady(false);
    d.Tick();
    EXPECT_FALSE(d.Widget(r.enable));
    ASSERT_TRUE(d.Widget(r.reset));
    ASSERT_TRUE(d.Tap(r.reset));
    EXPECT_EQ(r.drive->resets, 1);
  }
}

// Model 12 on stand-in drives: the X row flips within one tick of the drive becoming ready;
// the washer's Reset resets its drive; the pressure roll's jogs run while held; its home gives
// up after 30 s on the platform clock and says so.
TEST_F(DiagnosticsPageTest, RowsFollowTheDrivesAndTheRollWaitIsBounded) {
  StandInDrive x("Xaxis"), washer("Washer"), roll("PressureRoll");
  PLOTTER& m = Plotter();
  m.XAxisDevice = &x;
  m.WasherDevice = &washer;
  m.MovingRollDevice = &roll;
  roll.SetReady(true);
  Show();
  EXPECT_TRUE(d.Widget(1345)) << "X not ready: Reset";
  EXPECT_FALSE(d.Widget(1347));
  x.SetReady(true);
  d.Tick();
  EXPECT_FALSE(d.Widget(1345));
  for (int id : {1347, 1346, 1348}) EXPECT_TRUE(d.Widget(id)) << id;

  ASSERT_TRUE(d.Tap(1418));
  EXPECT_EQ(washer.resets, 1);
  ASSERT_TRUE(d.Press(14));
  ASSERT_TRUE(d.Release(14));
  ASSERT_TRUE(d.Press(15));
  ASSERT_TRUE(d.Release(15));
  const std::vector<StandInDrive::JogCall> jogs = {{0, 1, 1}, {0, 0, 1}, {0, 1, 0}, {0, 0, 0}};
  EXPECT_EQ(roll.jogs, jogs);

  automation_test::LogCapture log;
  const std::int64_t before = platform::MonotonicMs();
  ASSERT_TRUE(d.Tap(1390));
  EXPECT_EQ(roll.homes, 1);
  EXPECT_EQ(log.Count("Pressure roll home not done within 30 s"), 1);
  EXPECT_GE(platform::MonotonicMs() - before, UI_PAGE_Diagnostics::kPressureRollWaitMs);
}

}  // namespace
