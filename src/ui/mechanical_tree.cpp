/*
 * Builds a foldable tree of machine parameters with a column of device keys, and runs the service
 * routines started from it. AddTree calls AddNode for each group and adds the rows only if that
 * node is open; a press on a node changes t_open and reshows the page, which builds everything
 * again. The row builders share the counters t_count and l_count, so the order of calls fixes node
 * numbers and screen positions. Long machine work, such as the wiper search, is queued and runs
 * when the command returns with async true. The speed calibration page and the roll test buttons
 * work on the same machine state.
 */
#include "ui/mechanical_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "platform/clock.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"
#include "ui/value_keyboards.h"

namespace {

// The tree's build state: nodes and rows counted so far, the first shown row (never moved: the
// page does not scroll) and the open node, which outlives the page.
std::int16_t t_count = 0;
std::int16_t l_count = 0;
std::int16_t l_start = 0;
// Holds a node's place in the build order, counted from 1; 0 means that all nodes are closed.
std::int16_t t_open = 0;

int Category() { return AppLogCategories[kLogMainApp]; }

constexpr int Level(int level) { return level << UI_LEVEL_SHIFT; }
constexpr int kLabelStyle = UI_PLAIN | UI_RIGHT | UI_FONT_SMALL;    // 0x150
constexpr int kUnitStyle = UI_PLAIN | UI_LEFT | UI_FONT_SMALL;      // 0xD0
constexpr int kTitleStyle = UI_PLAIN | UI_LEFT | UI_FONT_MEDIUM;    // 0xD8
constexpr int kSwitchStyle = UI_INPUT | UI_SMALL | UI_ALTERNATE_SKIN | Level(4);  // 0x80A800
constexpr int kInputBits = UI_INPUT | UI_SMALL | UI_ALTERNATE_SKIN | UI_RIGHT | UI_FONT_NONE;
constexpr int kButtonBits = UI_BUTTON | UI_ALTERNATE_SKIN;  // 0x8400
// Every button of the tree acts only after a 3-s hold.
constexpr int kTreeButton =
    UI_BUTTON | UI_LEFT | UI_FONT_TINY | Level(3) | UI_LONG_ON | UI_LONG_OFF;
constexpr int kDeviceStyle = UI_BUTTON | UI_FONT_TINY | UI_BOTTOMRIGHT | UI_ALTERNATE_SKIN | 1 |
                             Level(4) | static_cast<int>(UI_VERTICAL_BARS);
constexpr int kReconnectStyle = 0x8500;
// Added to a position or size, it makes the value count in pixels instead of grid cells: 4096 +
// 300 is pixel 300.
constexpr double kPixels = 4096;

// Wait limits of "Find it": each sensor wait and each axis wait.
constexpr std::int64_t kSensorWaitLimitMs = kAxisWaitLimitMs;
constexpr int kWiperDownStatus = 39;

// Legacy and Newer split models 0 to 14 between them without overlap. Rolls and Belt are subsets
// of Newer, and model 8 is in neither. A new model number must be placed in these groups, or its
// nodes and devices stay hidden.
bool Legacy(int m) { return (m >= 0 && m <= 7) || m == 9; }
bool Rolls(int m) { return m == 10 || m == 11 || m == 14; }
bool Belt(int m) { return m == 12 || m == 13; }
bool Newer(int m) { return m == 8 || (m >= 10 && m <= 14); }

int Model() { return ModelId.load(); }
int AccessLevel() {
  const QELapp* app = GetApp();
  return app != nullptr ? app->CurrentLevel() : 0;
}

// The fallback sizes keep the pixel arithmetic usable when there is no panel yet.
int CellHeight() {
  const QELpanel* panel = MainPanel();
  return panel != nullptr ? panel->cell_height() : 59;
}
int GridTop() {
  const QELpanel* panel = MainPanel();
  return panel != nullptr ? panel->y_margin() : 5;
}

// Showing the current page again runs its Build, which is how a changed open node or a changed
// type reaches the screen.
void Reshow() {
  if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
}

// Full speed for the first search; the slow search uses a twentieth of it, so 2000 becomes 100 and
// 1000 becomes 50. Models outside these groups get 0.
int WiperJogSpeed(int model) {
  if (model == 12 || model == 13) return 2000;
  if (Rolls(model)) return 1000;
  return 0;
}

void SetEncoderRoundUp(QELdrv& wiper, int value) { wiper.SetConfig("EncoderRoundUp", value, 0, 0); }

// Waits while the wiper-down sensor reads `on`, at most the limit on the platform clock; false
// on a time-out or an axis fault.
bool WaitSensor(QELdrv& wiper, bool on, const char* step) {
  const std::int64_t start = platform::MonotonicMs();
  // The sensor is read before the fault and time checks, so a switch seen at the last moment still
  // counts as success.
  while ((CTRL_GetStatus(kWiperDownStatus) != 0) == on) {
    if (wiper.GetAxisState(0) == -1) {
      LogPrint(GetLog(), Category(), "Find wiper down position: axis fault during %s", step);
      return false;
    }
    if (platform::MonotonicMs() - start >= kSensorWaitLimitMs) {
      LogPrint(GetLog(), Category(),
               "Find wiper down position: the sensor did not switch within %lld s (%s)",
               static_cast<long long>(kSensorWaitLimitMs / 1000), step);
      return false;
    }
    platform::SleepMs(1);
  }
  return true;
}

// One search pass: jog, wait for the sensor to go off and come on again, stop the jog.
bool SearchPass(QELdrv& wiper, int speed, const char* step) {
  wiper.Jog(0, 1, 0, speed, QELdrv::kKeep, QELdrv::kKeep);
  // The first wait lasts while the sensor is on and ends at once if it is already off; the second
  // ends when it comes on. If the first fails, the second is skipped.
  const bool found = WaitSensor(wiper, true, step) && WaitSensor(wiper, false, step);
  // The stop is sent after a failed wait too, so a time-out or fault does not leave the jog
  // command standing.
  wiper.Jog(0, 0, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  return found;
}

// Pairs each "Set" button with the live sensor scaling and the name of the parameter that stores
// its distance. For an unknown id it returns null and leaves `parm` untouched.
ScaledPoint* DiameterSensor(int id, const char** parm) {
  switch (id) {
    case 1049:
      *parm = "Motion.WinderBigRoll.DiamSensDistance";
      return &Units().WinderDiameter;
    case 1066:
      *parm = "Motion.UnwinderBigRoll.DiamSensDistance";
      return &Units().UnwinderDiameter;
    case 1069:
      *parm = "Motion.Unwinder1000.DiamSensDistance";
      return &RollControl().dual_diameter[0];
    case 1070:
      *parm = "Motion.Unwinder500.DiamSensDistance";
      return &RollControl().dual_diameter[1];
    default:
      return nullptr;
  }
}

// Parameters that share an editor page. Unused places in `ids` are zero, and Build skips them.
struct EditorPages {
  const char* page;
  int ids[6];
};
constexpr EditorPages kEditorPages[] = {
    {"X_Encoder_Keyboard", {942, 943, 934, 939, 937, 941}},
    {"S_Encoder_Keyboard", {1004, 1005, 1003, 1002}},
    {"Z_Encoder_Keyboard", {918, 940, 938, 950, 951}},
    {"Wiper_Encoder_Keyboard", {1024, 1025, 1026}},
    {"FoldSensor_Abort_Keyboard", {990}},
    {"FoldSensor_Pause_Keyboard", {991}},
};

// One key of the device column. `present` decides whether the model or its options include the
// device; a null caption is filled in by AddDevices according to the model.
struct Device {
  short id;
  const char* id_name;
  const char* caption;
  bool (*present)(int model);
};
// The device column from the bottom up, after "Reconnect".
const Device kDevices[] = {
    {1458, "ID_DEV_MEDIA_FEEDER", "Feeder:16",
     [](int) { return PanelParm("Options.BuiltinWinderUnwinder") == 1; }},
    {1459, "ID_DEV_FRONT_WINDER", "Front Winder:16",
     [](int m) { return Rolls(m) && PanelParm("Motion.Carriage.PrintingWidth") > 2300; }},
    {1457, "ID_DEV_WINDER", "Winder:15", [](int m) { return m == 8 || Rolls(m); }},
    {1456, "ID_DEV_UNWINDER", "Unwinder:14", [](int m) { return Newer(m); }},
    {1461, "ID_DEV_MOVING_ROLL", "Moving roll", [](int m) { return Belt(m); }},
    {1455, "ID_DEV_ZAXIS", nullptr, [](int m) { return Belt(m); }},
    {1454, "ID_DEV_YAXIS", "Yaxis:12", [](int m) { return Newer(m); }},
    {1453, "ID_DEV_XAXIS", "Xaxis:11", [](int m) { return Newer(m); }},
    {1449, "ID_DEV_VEK183", "Carriage:10", [](int m) { return Newer(m); }},
    {1450, "ID_DEV_VEK184", "PMU + ISS:9", [](int m) { return Newer(m); }},
    {1451, "ID_DEV_VEK196", "Wiper:8", [](int m) { return m >= 10 && m <= 14; }},
    {1460, "ID_DEV_WASHER", "Washer:6,7", [](int m) { return Belt(m); }},
    {1452, "ID_DEV_VEK112", "IOmodule:1", [](int m) { return Rolls(m); }},
    {1467, "ID_DEV_FOLD_SENSORS", "FoldSensors:4", [](int m) { return Belt(m); }},
    {1462, "ID_DEV_KEYPAD", "Keypad:2", [](int m) { return Belt(m); }},
    {1468, "ID_DEV_SAFETY_PLC", "SafetyPLC:16", [](int m) { return Belt(m); }},
    {1466, "ID_DEV_CARRIAGE_TANK5678_HEATER", "Ink Heater(5-8):5", [](int) { return UvOption; }},
    {1465, "ID_DEV_CARRIAGE_TANK1234_HEATER", "Ink Heater(1-4):4", [](int) { return UvOption; }},
};

}  // namespace

// Finds a falling line through two points: 2v + 74 at a reading of 0, and 74 at the reading that
// belongs to distance v. For v = 100, a is 1000000, the divisor 1538, b is 274 and the slope -200
// / 1538, about -0.13.
DiameterSensorSet DiameterSensorFromDistance(double v) {
  DiameterSensorSet out;
  out.distance = v;
  const auto a = static_cast<std::int64_t>(std::trunc(10000.0 * v));
  const auto b = static_cast<std::int64_t>(std::trunc(2.0 * v)) + 74;
  // Turns the distance back into a raw reading, the reverse of raw * 650 / 10000 in
  // SetDiameterSensor. The division is in whole numbers: v = 0.06 gives 600 / 650 = 0, which
  // cannot serve as a divisor, so the function returns before it sets `ok`.
  const std::int64_t divisor = a / 650;
  if (divisor == 0) return out;
  out.ok = true;
  out.slope = static_cast<double>(74 - b) / static_cast<double>(divisor);
  out.offset = static_cast<double>(b);
  return out;
}

int UI_PAGE_MechanicalParametersTree::OpenNode() { return t_open; }
void UI_PAGE_MechanicalParametersTree::SetOpenNode(int node) {
  t_open = static_cast<std::int16_t>(node);
}

// ---- row builders ----

bool UI_PAGE_MechanicalParametersTree::AddNode(bool with_expander, const char* text,
                                               int switch_id, const char* switch_caption) {
  // A node is counted whether or not it is drawn, so its number depends only on the calls made
  // before it. That number is compared with t_open and gives the control ids. The return value
  // tells the caller whether to add the rows beneath.
  ++t_count;
  const int n = t_count;
  const int r = l_count - l_start;
  if (r < 0 || r >= kWindowRows) {
    // Outside the window a node counts as closed, even the open one.
    ++l_count;
    return false;
  }
  const double y = 0.5 * r;
  if (with_expander) {
    const char* image = n == t_open ? "Tree_Open" : "Tree_Closed";
    double w = 0.25, h = 0.35;
    if (QELpanel* panel = MainPanel()) {
      // A loaded arrow is shown at its own pixel size; without the image the control falls back to
      // a fraction of a cell.
      if (const ui::Bitmap* b = panel->LoadImage(image, true)) {
        w = kPixels + b->width();
        h = kPixels + b->height();
      }
    }
    // Node n gets arrow id 1509 + n and title id 1542 + n. OnControl subtracts the same numbers to
    // find the node, so both places must change together.
    AddControls(1, 0, 0, 1.75, y + 0.1, w, h, image, UI_PLAIN, static_cast<short>(1509 + n),
                "ID_TREE1+t_count-1", "", nullptr);
  }
  // With a switch the title is two cells wide and ends at 4.0, short of the switch at 4.5; without
  // one it may use four cells.
  AddControls(1, 0, 0, 2.0, y, switch_id != 0 ? 2 : 4, 0.55, nullptr, kTitleStyle,
              static_cast<short>(1542 + n), "ID_TITLE1+t_count-1", text, nullptr);
  if (switch_id != 0) {
    AddControls(1, 0, 0, 4.5, y, 1.5, 0.5, nullptr, kSwitchStyle, static_cast<short>(switch_id),
                "id", switch_caption != nullptr ? switch_caption : "", nullptr);
  }
  ++l_count;
  return n == t_open;
}

namespace {

// A row's label at the left of its values and its unit at their right.
void AddRowLabel(QELpage& page, int r, const char* label) {
  // Text and unit ids follow the row's place in the window, not the parameter, so they are unique
  // within one build.
  page.AddControls(1, 0, 0, 2.0, 0.5 * r, 2.48, 0.55, nullptr, kLabelStyle,
                   static_cast<short>(UI_PAGE_MechanicalParametersTree::ID_TEXT1 + r),
                   "ID_TEXT1+(l_count-l_start)", label, nullptr);
}
void AddRowUnit(QELpage& page, int r, const char* unit) {
  page.AddControls(1, 0, 0, 6.0, 0.5 * r, 0.75, 0.55, nullptr, kUnitStyle,
                   static_cast<short>(UI_PAGE_MechanicalParametersTree::ID_UNIT1 + r),
                   "ID_UNIT1+(l_count-l_start)", unit != nullptr ? unit : "", nullptr);
}

// One value of a row: an input bound to its parameter, or a button placed in pixels.
void AddValue(QELpage& page, int r, double x, double w, int id, const char* id_name,
              const char* caption, int style, bool first_of_two) {
  // Anything that is not a button becomes an input field, whatever other style bits the caller
  // gave.
  if ((style & static_cast<int>(UI_KIND_MASK)) != static_cast<int>(UI_BUTTON)) {
    page.AddControls(1, 0, 0, x, 0.5 * r, w, 0.5, nullptr, style | kInputBits,
                     static_cast<short>(id), id_name, caption != nullptr ? caption : "",
                     nullptr);
    return;
  }
  // Buttons are placed in pixels, 7 below the top of the row. For row 3 with 59-pixel cells and a
  // margin of 5, 0.5 * 3 * 59 = 88.5 is cut to 88, and 88 + 5 + 7 gives 100.
  const int y = static_cast<int>(std::floor(0.5 * r * CellHeight())) + GridTop() + 7;
  page.AddControls(1, 0, 0, x, kPixels + y, w, kPixels + (first_of_two ? 23 : 22), nullptr,
                   style | kButtonBits, static_cast<short>(id), id_name,
                   caption != nullptr ? caption : "", nullptr);
}

}  // namespace

int UI_PAGE_MechanicalParametersTree::AddParameter(const char* label, int id1,
                                                   const char* caption1, int style1, int id2,
                                                   const char* caption2, int style2,
                                                   const char* unit) {
  const int r = l_count - l_start;
  if (r >= 0 && r < kWindowRows) {
    AddRowLabel(*this, r, label);
    // The values share the space from 4.5 to 6.0: one takes 1.5 cells, two take 0.75 each. An id2
    // of 0 means there is no second value.
    AddValue(*this, r, 4.5, id2 != 0 ? 0.75 : 1.5, id1, "id1", caption1, style1, id2 != 0);
    if (id2 != 0) AddValue(*this, r, 5.25, 0.75, id2, "id2", caption2, style2, false);
    AddRowUnit(*this, r, unit);
  }
  // The row is counted even when it lies outside the window, so that the rows after it keep their
  // places.
  return ++l_count;
}

void UI_PAGE_MechanicalParametersTree::AddTripleRow(const char* label, int id1,
                                                    const char* caption1, int style1, int id2,
                                                    const char* caption2, int /*style2*/,
                                                    int id3, const char* caption3,
                                                    int /*style3*/, const char* unit) {
  // Works like AddParameter, but three fields of half a cell fill the same 1.5 cells.
  const int r = l_count - l_start;
  if (r >= 0 && r < kWindowRows) {
    AddRowLabel(*this, r, label);
    // All three take the first value's style.
    const int style = style1 | kInputBits;
    AddControls(1, 0, 0, 4.5, 0.5 * r, 0.5, 0.5, nullptr, style, static_cast<short>(id1), "id1",
                caption1, nullptr);
    AddControls(1, 0, 0, 5.0, 0.5 * r, 0.5, 0.5, nullptr, style, static_cast<short>(id2), "id2",
                caption2, nullptr);
    AddControls(1, 0, 0, 5.5, 0.5 * r, 0.5, 0.5, nullptr, style, static_cast<short>(id3), "id3",
                caption3, nullptr);
    AddRowUnit(*this, r, unit);
  }
  ++l_count;
}

void UI_PAGE_MechanicalParametersTree::AddParameterShort(const char* label, int id, int style,
                                                         const char* unit) {
  // The label also serves as the caption of the value.
  AddParameter(label, id, label, style, 0, nullptr, 0, unit);
}

// ---- build ----

void UI_PAGE_MechanicalParametersTree::Build(QELpage* target) {
  ClearControls();
  // The tree is built only into its own page. For another target nothing is added, though this
  // page's controls have already been cleared.
  if (target != nullptr && target != this) return;
  // Counting starts afresh on each build, while t_open is left alone so that the same node opens
  // again.
  t_count = l_count = l_start = 0;
  IncludePage("MenuParms", 909);
  for (const EditorPages& e : kEditorPages) {
    for (int id : e.ids) {
      // Runs on every build, so these parameters lead to their shared editor pages before the rows
      // that show them are added.
      if (id != 0) QELparm::ById(id).SetPage(e.page);
    }
  }
  AddDevices();
  AddTree();
}

void UI_PAGE_MechanicalParametersTree::AddDevices() {
  const int model = Model();
  const int h = CellHeight();
  // The column is stacked upward from the tenth cell. With 59-pixel cells and a margin of 5 the
  // reconnect key starts at 590 + 5 - 44 = 551, and the first device 32 pixels higher at 519.
  int y = 10 * h + GridTop() - static_cast<int>(std::floor(0.75 * h));
  AddControls(1, 0, 0, 6.75, kPixels + y, 1.25, 0.75, nullptr, kReconnectStyle, ID_RECONNECT,
              "ID_DEV_RECONNECT", "Reconnect", nullptr);
  for (const Device& d : kDevices) {
    // The skip comes before y is moved, so an absent device leaves no gap in the column.
    if (!d.present(model)) continue;
    y -= static_cast<int>(std::floor(0.55 * h));
    const char* caption = d.caption != nullptr ? d.caption : model == 12 ? "Zaxis:5,1" : "Zaxis:13";
    AddControls(1, 0, 0, 6.75, kPixels + y, 1.25, 0.55, nullptr, kDeviceStyle, d.id, d.id_name,
                caption, nullptr);
  }
}

// Nodes are numbered in the order of these calls. A model test stands before AddNode in the same
// condition, so a node the model lacks is not called and takes no number. Those tests use the
// model alone, which keeps t_open pointing at the same node while parameters and access level
// change. Adding or moving a node shifts the numbers of those after it.
void UI_PAGE_MechanicalParametersTree::AddTree() {
  const int m = Model();
  const int level = AccessLevel();
  const auto parm = [](const char* name) { return PanelParm(name); };
  const int l3 = Level(3);
  const auto both = [&](const char* label, int id1, const char* c1, int id2, const char* c2,
                        const char* unit, int lv = 3) {
    AddParameter(label, id1, c1, Level(lv), id2, c2, Level(lv), unit);
  };
  const auto one = [&](const char* label, int id, const char* unit, int lv = 3) {
    AddParameterShort(label, id, Level(lv), unit);
  };
  // A held button on the left and the value it works with on the right, which share one row.
  const auto button_then = [&](const char* label, int button, const char* caption, int id,
                               const char* value_caption, const char* unit) {
    AddParameter(label, button, caption, kTreeButton, id, value_caption, l3, unit);
  };

  // The block runs only if this node is open and inside the window; otherwise just its title line
  // is added. The other nodes with rows follow the same pattern.
  if (AddNode(true, "Carriage motion parameters (X axis)", 0, nullptr)) {
    one("Printing width", 935, "mm");
    if (level == 5) one("Encoder resolution", 915, "dpi", 4);
    both("Jog/Return speed", 922, "Jog speed", 923, "Return speed", "%");
    // These models have calibrated printing speeds, ramps and thresholds to set; on the others the
    // rows are left out and the position limits move up.
    if (Legacy(m)) {
      AddParameter("Printing speeds", ID_START_CALIBRATION, "Start calibration", kTreeButton | 1,
                   0, nullptr, 0, nullptr);
      both("Forward/Reverse zero-search speed", 925, "Forward zero-search speed", 926,
           "Reverse zero-search speed", "levels");
      both("Approach/Minimum threshold", 932, "Approach", 933, "Minimum threshold", "levels");
      both("Acceleration/Deceleration ramps", 927, "Acceleration ramp", 928, "Deceleration ramp",
           nullptr);
    }
    both("Software min/max position limit", 942, "Software min position limit", 943,
         "Software max position limit", "pulses");
    one("Print start position", 934, "pulses");
    one("Capping station position", 939, "pulses");
    one("Wiping station position", 937, "pulses");
    one("Maintenance position", 941, "pulses");
    one("Anticipation", 929, "mm");
  }
  if (AddNode(true, "Carriage vertical parameters (Z axis)", 0, nullptr)) {
    one("Encoder resolution", 917, "dpi", 4);
    button_then("Carriage height zero offset", 919, "MoveTo", 918, "Carriage height zero offset",
                "pulses");
    one("Effective head gap", 182, "mm");
    button_then("Capping station height", 920, "MoveTo", 940, "Capping station height", "pulses");
    button_then("Wiper blade height", 921, "MoveTo", 938, "Wiper blade height", "pulses");
    if (Newer(m)) {
      both("Software min/max position limit", 950, "Software min position limit", 951,
           "Software max position limit", "pulses");
    }
  }
  if (AddNode(true, "Feeding parameters (Y axis)", 0, nullptr)) {
    if (m == 8) one("Motor location", 996, nullptr, 4);
    one("Encoder resolution", 953, "dpi", 4);
    both("Jog/Slow speed", 957, "Jog speed", 959, "Slow speed", "%");
    if (Belt(m)) {
      both("Feeding speed/acceleration", 958, "Feeding speed", 960, "Feeding acceleration", "%");
    } else {
      one("Feeding speed", 958, "%");
    }
    if (Legacy(m)) {
      both("Acceleration/Deceleration ramps", 961, "Acceleration ramp", 962, "Deceleration ramp",
           nullptr);
      both("Approach/Minimum threshold", 965, "Approach", 966, "Minimum threshold", "levels");
      both("Slow/Fast torque", 967, "Slow torque", 968, "Fast torque", "levels");
      one("Reference analog out multiplier", 969, nullptr);
    }
    if (!(m >= 10 && m <= 14)) one("Anticipation", 963, "mm");
    // Level 0 here, where the other rows of this node ask for 3 or 4.
    one("Move back button offset", 964, "mm", 0);
  }
  if (m >= 0 && m <= 6 && AddNode(true, "Extraction cylinder", 985, "")) {
    one("Timeout", 995, nullptr);
  }
  // A node built without an expander has a title and a switch but no rows, so its return value is
  // not used. It still takes a number and a line.
  if (m == 1 || m == 4 || m == 5 || m == 6 || m == 12) AddNode(false, "Belt heater", 986, "");
  if (Belt(m)) AddNode(false, "Belt air blade", 78, "");
  if (((m >= 0 && m <= 6) || Belt(m)) && AddNode(true, "Washer", 0, nullptr)) {
    one("Washer activation overrun", 972, "mm");
    one("Washer moving blade", 74, nullptr, 4);
  }
  AddNode(false, "Dryer", 984, "");
  if (AddNode(true, "Capping, wiper and cleaning cycles", 0, nullptr)) {
    if (m >= 0 && m <= 2) one("Capping type", 1086, nullptr, 4);
    // The capping type decides between the shaking row and the pump delay row. A change of type
    // comes through OnCommand as 1086, which reshows the page.
    if (parm("InkSupply.Cleaning.CappingType") == 2) {
      one("Carriage shaking", 1087, nullptr, 2);
    } else {
      one("Capping pump switch off delay", 1081, "s", 2);
    }
    if (m >= 10 && m <= 14) {
      both("Wiper start/stop", 1024, "Wiper start", 1025, "Wiper end", "pulses");
      button_then("Wiper down position", ID_FIND_WIPER_DOWN, "Find it", 1026, "Wiper down",
                  "pulses");
    }
    one("Pre cleaning or recirculation delay", 1076, "s", 2);
    one("Recirculation time", 1078, "s", 2);
    // The level of the first value is the one that counts: AddTripleRow ignores the styles given
    // for the second and third.
    AddTripleRow("Cleaning time (soft/std/strong)", 1080, "Soft cleaning time", Level(2), 1077,
                 "Std cleaning time", Level(2), 1079, "Strong cleaning time", Level(2), "s");
    one("Open capping, wiping delay", 1082, "s", 2);
    AddTripleRow("Estimated ink usage (soft/std/strong)", 1083, "Estimated soft clean ink usage",
                 Level(2), 1084, "Estimated std clean ink usage", Level(2), 1085,
                 "Estimated strong clean ink usage", Level(2), "ml");
    one("Loading second tank during purge", 1088, nullptr, 2);
    one("Restore negative pres. before wiping", 1089, nullptr, 2);
    one("Open all v.inlet only after all wipings", 1090, nullptr, 2);
  }
  if (Rolls(m)) AddNode(false, "IR Lamps", 988, "");
  if ((m == 3 || m == 5 || m == 6) && AddNode(true, "Winder and Unwinder", 0, nullptr)) {
    one("Winder speed", 978, "%");
    one("Unwinder speed", 979, "%");
  }
  if (Rolls(m) && AddNode(true, "Winder and Unwinder", 1035, "")) {
    // The test buttons take no rows; the menu's entry stays marked.
    if (level == 4 || level == 5) IncludePage("UnWinderTestPage", 909);
    const int builtin = static_cast<int>(parm("Options.BuiltinWinderUnwinder"));
    // The built-in option comes before the type parameters. Value 1 has rows of its own for both
    // rolls and the feeder. Value 2 fixes the unwinder's gain rows but still picks the winder's by
    // type. With other values both follow their type parameters.
    if (builtin == 1) {
      both("Unwinder Kp/Ki", 1062, "Kp", 1063, "Ki", nullptr);
      both("Winder Kp/Ki", 1045, "Kp", 1046, "Ki", nullptr);
      button_then("Unwinder diam. sensor distance", 1066, "Set", 1065,
                  "Unwinder diameter sensor distance", "mm");
      button_then("Winder diameter sensor distance", 1049, "Set", 1048,
                  "Winder diameter sensor distance", "mm");
      both("Media Feeder Kp/Ki", 1073, "Kp", 1074, "Ki", nullptr);
    } else {
      one("Unwinder type", 1053, nullptr, 4);
      if (builtin == 2) {
        both("Unwinder Kp/Ki", 1062, "Kp", 1063, "Ki", nullptr);
        one("Unwinder K feed/fwd", 1064, nullptr);
      } else if (parm("Motion.Unwinder.Type") != 0) {
        // Each unwinder variant has its own gain parameters, so a change of type shows other ids
        // and leaves the values of the former type as they were.
        both("Unwinder Kp/Ki", 1059, "Kp", 1060, "Ki", nullptr);
        one("Unwinder K feed/fwd", 1061, nullptr);
        one("Unwinder standstill", 1052, nullptr);
      } else {
        both("Unwinder Kp/Ki", 1054, "Kp", 1055, "Ki", nullptr);
        one("Unwinder K feed/fwd", 1056, nullptr);
        both("Unwinder Range", 1057, "Min", 1058, "Max", "mm");
        one("Unwinder standstill", 1052, nullptr);
      }
      one("Winder type", 1036, nullptr, 4);
      if (parm("Motion.Winder.Type") != 0) {
        both("Winder Kp/Ki", 1042, "Kp", 1043, "Ki", nullptr);
        one("Winder K feed/fwd", 1044, nullptr);
      } else {
        both("Winder Kp/Ki", 1037, "Kp", 1038, "Ki", nullptr);
        one("Winder K feed/fwd", 1039, nullptr);
        both("Winder Range", 1040, "Min", 1041, "Max", "mm");
      }
      one("Winder standstill", 1051, nullptr);
      one("External feeder", 1050, nullptr, 4);
      // Two unwinder diameters are set separately here: button 1069 works on the first entry of
      // dual_diameter and 1070 on the second.
      if (builtin == 2) {
        button_then("1000mm Unwinder diam. sensor dist.", 1069, "Set", 1067,
                    "1000mm Unwinder diam. sensor dist.", "mm");
        button_then("500mm Unwinder diam. sensor dist.", 1070, "Set", 1068,
                    "500mm Unwinder diam. sensor dist.", "mm");
      }
    }
  }
  if (Belt(m) && AddNode(true, "Pressure roll", 0, nullptr)) {
    both("Slow/Return speed", 1008, "Slow speed", 1007, "Return speed", "rpm");
    both("Return speed increment/decrement", 1009, "Return speed increment", 1010,
         "Return speed decrement", "rpm", 1);
    both("Margin start/stop", 1004, "Margin start", 1005, "Margin stop", "pulses", 1);
    both("Range start/stop", 1003, "Range start", 1002, "Range stop", "pulses", 1);
    one("Feeding speed multiplier", 1006, nullptr, 4);
    one("Speed balance", 1011, nullptr, 4);
    one("Selvedges", 49, nullptr, 4);
    if (parm("Options.EnableWidener") == 2) {
      both("Kp/Ki E+L", 1014, "Kp E+L", 1015, "Ki E+L", nullptr, 1);
    }
  }
  // Has the same title as the node above but serves other models, so the two do not appear
  // together. Here the speeds are in levels instead of rpm, and the rows for a moving roll need
  // the option to be on.
  if (m >= 0 && m <= 6 && AddNode(true, "Pressure roll", 982, "")) {
    one("Pressure roll type", 981, nullptr, 4);
    if (parm("Options.EnableMovingRoll") != 0) {
      one("Heater", 1001, nullptr, 4);
      both("Slow/Return speed", 1008, "Slow speed", 1007, "Return speed", "levels");
      one("Feeding speed multiplier", 1006, nullptr, 1);
      both("Return speed increment/decrement", 1009, "Return speed increment", 1010,
           "Return speed decrement", "levels", 1);
      both("Margin start/stop", 1004, "Margin start", 1005, "Margin stop", "pulses", 1);
      both("Range start/stop", 1003, "Range start", 1002, "Range stop", "pulses", 1);
    }
  }
  if (((m >= 3 && m <= 6) || Belt(m)) && AddNode(true, "Fold sensors", 0, nullptr)) {
    one("Resolution", 989, "ppm", 1);
    one("Front sensor (Abort) offset", 990, "pulses", 1);
    one("Rear sensor (Pause) offset", 991, "pulses", 1);
  }
  if (((m >= 0 && m <= 6) || Belt(m)) && AddNode(true, "Electrostatic bars", 987, "")) {
    one("Discharge bar", 994, nullptr, 4);
  }
  if ((m >= 0 && m <= 6) || Belt(m)) AddNode(false, "Widener", 983, "");
  if (Legacy(m)) AddNode(false, "External unit", 980, "");
  if (Belt(m)) {
    AddNode(false, "External unwinder", 998, "");
    AddNode(false, "External winder", 999, "");
    AddNode(false, "Ink dust exauster", 910, "");
  }
}

void UI_PAGE_MechanicalParametersTree::OnEnter() {
  const int m = Model();
  // The winder type is locked on wide roll models, by the same width test that adds the front
  // winder to the device column.
  GetWidget(1036)->Enable(!(Rolls(m) && PanelParm("Motion.Carriage.PrintingWidth") > 2300));
  GetWidget(1053)->Enable(false);
  GetWidget(995)->Enable(false);
  // The button shows as set only when all three forward speeds are non-zero; one missing value
  // marks the calibration as not done.
  const bool calibrated = PanelParm("Motion.Carriage.CalibratedSpeed1Forward") != 0 &&
                          PanelParm("Motion.Carriage.CalibratedSpeed2Forward") != 0 &&
                          PanelParm("Motion.Carriage.CalibratedSpeed3Forward") != 0;
  GetWidget(ID_START_CALIBRATION)->SetValue(calibrated ? 1 : 0);
}

bool UI_PAGE_MechanicalParametersTree::OnControl(int id, bool) {
  // Both ranges cover nodes 1 to 32: arrows from 1510 and titles from 1543. Id 1512 and id 1545
  // both mean node 3.
  if (id >= 1510 && id <= 1541) {
    // Pressing the open node closes it by storing 0; pressing another opens that one and so closes
    // the former, since only one number is kept.
    t_open = static_cast<std::int16_t>(id == t_open + 1509 ? 0 : id - 1509);
  } else if (id >= 1543 && id <= 1574) {
    t_open = static_cast<std::int16_t>(id == t_open + 1542 ? 0 : id - 1542);
  } else {
    return false;
  }
  Reshow();
  return true;
}

// ---- commands ----

bool UI_PAGE_MechanicalParametersTree::OnCommand(int id, bool async) {
  // The stored position is cut to whole counts and the command waits for the axis, so the call
  // returns only after the wait ends.
  const auto move_z = [](const char* name) {
    ServiceCommand(CMD_Z_POSITION | kCtrlWaitFlag, static_cast<int>(PanelParm(name)), 0, 0);
  };
  switch (id) {
    case 919:
      move_z("Motion.CarriageHeight.Offset");
      return true;
    case 920:
      move_z("Motion.Carriage.CappingPositionZ");
      return true;
    case 921:
      move_z("Motion.Carriage.WipingPositionZ");
      return true;
    case 182:
      // The media's head gap is shown as the effective gap.
      QELparm::ById(181).SetOffset(PanelParm("Motion.CarriageHeight.OffsetMM"));
      return true;
    case ID_START_CALIBRATION:
      CalibrateCarriageSpeed();
      return true;
    case 981:
    case 1035:
    case 1036:
    case 1053:
    case 1086:
      // The winder, unwinder and capping types decide which rows AddTree adds, so the page is
      // built again. The false result reports the command as not handled here.
      Reshow();
      return false;
    case 983:
      Reshow();
      platform::SleepMs(500);
      GetServiceMachine().Control(2);
      return true;
    case ID_RECONNECT:
      GetServiceMachine().Control(2);
      return true;
    case ID_FIND_WIPER_DOWN:
      // With no wiper drive the command is taken as handled and nothing is queued.
      if (Plotter().WiperDevice == nullptr) return true;
      // The search sleeps and waits on sensors and axes, so the first pass only queues it and the
      // async pass runs it.
      if (!async) {
        if (QELwnd* w = window()) w->ExecuteAsync(ID_FIND_WIPER_DOWN, true);
        return true;
      }
      FindWiperDownPosition();
      return true;
    case 1049:
    case 1066:
    case 1069:
    case 1070:
      SetDiameterSensor(id);
      return true;
    default:
      return OnControl(id, async);
  }
}

void UI_PAGE_MechanicalParametersTree::CalibrateCarriageSpeed() {
  // Clears the old progress before the page opens, so that its Update does not report steps of an
  // earlier run.
  for (auto& level : AxisSettings().CalibrationProgress) {
    for (auto& entry : level) entry = 0;
  }
  QELpanel* panel = MainPanel();
  // The progress page is shown before the calibration is started, and its back key, hidden on
  // entry, is released only after the call returns.
  if (panel != nullptr) panel->ShowPage("SpeedCalibration");
  GetServiceMachine().CalibrateCarriageSpeed();
  if (panel != nullptr) panel->widget_table()[UI_PAGE_SpeedCalibration::ID_DONE].Show(true);
}

// Searches twice: a fast pass finds the sensor roughly, then a pass at a twentieth of the speed
// starts near that point and gives the stored position. The parameter is written only after both
// passes succeed, so an early end leaves the former value in place.
void UI_PAGE_MechanicalParametersTree::FindWiperDownPosition() {
  QELdrv* wiper = Plotter().WiperDevice;
  if (wiper == nullptr) return;
  const int model = Model();
  const int step = WiperStepCounts(model);
  const int jog_speed = WiperJogSpeed(model);
  QELparm& down = QELparm::ById(1026);
  // Whatever ends the search early, the drive's round-up goes back to the stored position.
  const auto give_up = [&](const char* why) {
    LogPrint(GetLog(), Category(), "Find wiper down position: %s; the position stays %d", why,
             static_cast<int>(down.Value()));
    SetEncoderRoundUp(*wiper, static_cast<int>(down.Value()));
  };
  // The round-up is 0 for the whole search. At the end it gets the new position, or the stored one
  // again through give_up.
  SetEncoderRoundUp(*wiper, 0);
  if (ServiceCommand(CMD_WIPER_HOME | kCtrlWaitFlag) == 0) return give_up("homing failed");
  if (!SearchPass(*wiper, jog_speed, "the first search")) return give_up("the first search failed");
  // The position is read half a second after the stop command rather than while the axis may still
  // be slowing down.
  platform::SleepMs(500);
  const int p = Units().WiperPosition;
  ServiceCommand(CMD_WIPER_HOME | kCtrlWaitFlag);
  // Goes to a point 20 wiper steps from the first find, so the slow search has only a short way to
  // cover.
  wiper->Move(0, 0, p + 20 * step, static_cast<int>(PanelParm("Motion.Wiper.ToStartSpeed")),
              QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  if (!WaitAxisBounded(*wiper, 0, "Find wiper down position")) {
    return give_up("the move to the start failed");
  }
  if (!SearchPass(*wiper, jog_speed / 20, "the slow search")) {
    return give_up("the slow search failed");
  }
  platform::SleepMs(500);
  down.Set(static_cast<int>(Units().WiperPosition), false);
  LogPrint(GetLog(), Category(), "Find wiper down position: %d", static_cast<int>(down.Value()));
  // The wiper is homed before the round-up takes the new value, and the page is reshown last so
  // that the field displays it.
  ServiceCommand(CMD_WIPER_HOME | kCtrlWaitFlag);
  SetEncoderRoundUp(*wiper, static_cast<int>(down.Value()));
  Reshow();
}

void UI_PAGE_MechanicalParametersTree::SetDiameterSensor(int id) {
  const char* name = nullptr;
  ScaledPoint* sensor = DiameterSensor(id, &name);
  QELparm* parm = QELparm::FindExisting(name);
  if (sensor == nullptr || parm == nullptr) return;
  // The reading is taken once, so the distance and the logged value come from the same sample.
  // 10000 counts stand for 650 mm; a reading of 2000 gives 130 mm.
  const auto raw = IoLoad(sensor->raw);
  const double d = raw * 650.0 / 10000;
  const double before = parm->Value();
  parm->Set(d, true);
  // Calculates from what the parameter holds after Set, not from `d`, so the scaling agrees with
  // the stored distance.
  const DiameterSensorSet set = DiameterSensorFromDistance(parm->Value());
  if (!set.ok) {
    // A distance below 0.065 mm gives no slope: the sensor keeps its calibration.
    parm->Set(before, true);
    LogPrint(GetLog(), Category(), "%s: reading %u gives no calibration, set refused", name,
             static_cast<unsigned>(raw));
    // The message box is opened only on the user-interface thread; from another thread the refusal
    // is just logged.
    if (PlxPanel* panel = MainPlxPanel(); panel != nullptr && !panel->OffUiThread()) {
      panel->OkBox("<Sensor reading too small: calibration not changed>");
    }
    return;
  }
  // Reached only with a valid slope, so the live scaling changes along with the stored distance or
  // not at all.
  sensor->gain = set.slope;
  sensor->offset = set.offset;
  Reshow();
}

// ---- speed calibration page ----

namespace {

constexpr const char* kCalibrationLines[6] = {
    "Std. Speed Fwd. Calibration: ",  "Std. Speed Rev. Calibration: ",
    "High Speed Fwd. Calibration: ", "High Speed Rev. Calibration: ",
    "Max. Speed Fwd. Calibration: ", "Max. Speed Rev. Calibration: ",
};

Relaxed<std::uint8_t>& Progress(int i) { return AxisSettings().CalibrationProgress[i / 2][i % 2]; }

}  // namespace

void UI_PAGE_SpeedCalibration::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  for (int k = 0; k < 6; ++k) {
    AddControls(1, 0, 0, 1.0, k + 1, 4.5, 1, nullptr, UI_SHADOW | UI_RIGHT | UI_FONT_BIG,
                static_cast<short>(ID_TEXT1 + k), "ID_TEXT1", kCalibrationLines[k], nullptr);
    AddControls(1, 0, 0, 5.5, k + 1, 1.5, 1, nullptr, UI_SHADOW | UI_LEFT | UI_FONT_BIG,
                static_cast<short>(ID_RESULT1 + k), "ID_TEXT11+i", "", nullptr);
  }
  AddControls(1, 0, 0, 0, 9.0, 1, 1, "Icon_Back", UI_BUTTON, ID_DONE,
              "ID_CARRIAGE_SPEED_CALIBRATION_DONE", "", nullptr);
}

// There is no way back from here until CalibrateCarriageSpeed shows the key again after the run.
void UI_PAGE_SpeedCalibration::OnEnter() { GetWidget(ID_DONE)->Show(false); }

void UI_PAGE_SpeedCalibration::Update(bool) {
  for (int i = 0; i < 6; ++i) {
    Relaxed<std::uint8_t>& entry = Progress(i);
    // The calibration reports a started step as 1 and a finished one as 3. The page answers with 2
    // and 4, so each text is written once and not on every update. A step that reaches 3 between
    // two updates goes straight to "done!".
    if (entry == 1) {
      entry = 2;
      GetWidget(ID_RESULT1 + i)->Printf("...");
    } else if (entry == 3) {
      entry = 4;
      GetWidget(ID_RESULT1 + i)->Printf("done!");
    }
  }
}

bool UI_PAGE_SpeedCalibration::OnCommand(int id, bool async) {
  if (id != ID_DONE) return OnControl(id, async);
  // The tree opens at the node it was left at, since t_open outlives the page.
  if (QELpanel* panel = MainPanel()) panel->ShowPage("MechanicalParametersTree");
  return true;
}

// ---- winder and unwinder test buttons ----

namespace {

// One roll in automatic mode is enough. The key's state and the mode it asks for both rest on this
// test, so they cannot disagree about a mixed state.
bool RollsInAutoMode() {
  UnitCommandState& u = UnitCommands();
  return u.EnableAutoMode[UnitCommandState::kWinder] != 0 ||
         u.EnableAutoMode[UnitCommandState::kUnwinder] != 0;
}

}  // namespace

void UI_PAGE_UnWinderTestPage::Build(QELpage* target) {
  ClearControls();
  // The tree includes this page in itself and passes itself as the target; the buttons then go
  // there instead of into this page.
  QELpage& to = target != nullptr ? *target : *this;
  const int lit = UI_BUTTON | 1;
  const int momentary = UI_BUTTON | static_cast<int>(UI_MOMENTARY);
  to.AddControls(1, 0, 0, 7.0, 0, 1, 0.75, "Arrow_up_small", lit, ID_MEDIA_FEED_REV,
                 "ID_MEDIA_FEED_REV", "", nullptr);
  to.AddControls(1, 0, 0, 7.0, 0.75, 1, 0.75, "Arrow_up[30,30]", momentary, ID_UP, "ID_UP", "",
                 nullptr);
  to.AddControls(1, 0, 0, 7.0, 1.5, 1, 0.75, "Arrow_down[30,30]", momentary, ID_DOWN, "ID_DOWN",
                 "", nullptr);
  to.AddControls(1, 0, 0, 7.0, 2.25, 1, 0.75, "Arrow_down_small", lit, ID_MEDIA_FEED_FWD,
                 "ID_MEDIA_FEED_FWD", "", nullptr);
  to.AddControls(1, 0, 0, 7.0, 3.0, 1, 0.75, nullptr, lit, ID_AUTO_MODE, "ID_XXX1", "Auto mode",
                 nullptr);
  to.AddControls(1, 0, 0, 7.0, 3.75, 1, 0.75, nullptr, UI_BUTTON, ID_FIND_DIAMETERS, "ID_XXX4",
                 "Find\ndiameters", nullptr);
}

void UI_PAGE_UnWinderTestPage::Update(bool) {
  // Taken from the machine on each update, so the key also follows mode changes made elsewhere,
  // such as by the belt's move back.
  GetWidget(ID_AUTO_MODE)->SetValue(RollsInAutoMode() ? 1 : 0);
}

bool UI_PAGE_UnWinderTestPage::OnCommand(int id, bool async) {
  if (id == ID_AUTO_MODE) {
    // Automatic mode when both rolls are manual, manual when either is automatic.
    ServiceCommand(CMD_UW_SETOPMODE, RollsInAutoMode() ? 0 : 1);
    return true;
  }
  if (id == ID_FIND_DIAMETERS) {
    // This command carries the wait flag, so it is queued first and sent in the async pass. The
    // mode change above is sent without the flag and directly.
    if (!async) {
      if (QELwnd* w = window()) w->ExecuteAsync(ID_FIND_DIAMETERS, true);
    } else {
      ServiceCommand(CMD_UW_FIND_DIAMETERS | kCtrlWaitFlag);
    }
    return true;
  }
  // The feed and arrow keys have no case of their own here and go to the common control handling.
  return OnControl(id, async);
}
