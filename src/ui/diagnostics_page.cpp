/*
 * Shows the state of the machine's axes, sensors and outputs on one service page and lets an
 * operator drive them by hand. ReadInput takes a snapshot of options and axis states,
 * DiagnosticsLayout turns it into a list of controls without touching the machine, and Build
 * creates the widgets and records which status channel feeds which lamp. Update rebuilds the page
 * when a readiness bit changes and otherwise has Refresh write live values. OnCommand handles
 * quick outputs directly and passes commands that wait for motion to the panel's worker, where
 * RunAsync carries them out.
 */
#include "ui/diagnostics_page.h"

#include <cmath>
#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "machine/units/ext_rolls.h"
#include "machine/units/legacy_builder.h"
#include "machine/units/washer_unit.h"
#include "platform/clock.h"
#include "print/zavhc_commands.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"

namespace {

constexpr int kLampGreen = 0x3149, kLampRed = 0x314A, kLampYellow = 0x314B;
// Three slots take 3 * 14 / 60 = 0.7 of a grid row, so a stack of three lamps fits the 0.75 height
// of a row's frame.
constexpr double kLampSlotCells = 14.0 / 60.0;  // 14 px at 60 px per grid row
constexpr const char* kLampImage = "[17,17]";
constexpr int kFirstInputLamp = 1477;
// The travel time that counts as ratio 1.0 in WiperSpeedResult.
constexpr int kWiperCheckMs = 1750;

// Both ends belong to the range: In(m, 3, 7) holds for 3 and for 7.
bool In(int m, int lo, int hi) { return m >= lo && m <= hi; }
bool OneOf(int m, std::initializer_list<int> list) {
  for (int v : list)
    if (v == m) return true;
  return false;
}
int IntParm(const char* name) { return static_cast<int>(PanelParm(name)); }
double ParmById(int id) { return QELparm::ById(id).Value(); }
// Passes exactly two integers on, so a format may use at most two %d and no other conversion.
void Log(const char* format, int a = 0, int b = 0) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, a, b);
}

// Lays out the rows one slot after another.
class Builder {
 public:
  // Keeps a reference to the result, which therefore has to outlive the builder.
  explicit Builder(DiagnosticsLayoutResult& out) : out_(out) {}

  // A new row's frame in the next slot; status: the row's state, null for a plain frame.
  void Row(const char* name, double width, double lamp_n, const DiagnosticsRowState* status) {
    // Slots count the rows actually added, so a row left out for a model leaves no gap: the first
    // three rows stand at y = 0.5, 1.7 and 2.9.
    y_ = 0.5 + 1.2 * slot_++;
    x_ = 1.5;
    // lamp_n is the row's width counted in buttons of 0.75, which puts the lamps 0.13 inside the
    // frame's right edge. A row of width 4.5 passes 6: the frame ends at 1.5 + 4.5 = 6.0 and the
    // lamps stand at 5.87. Change width and lamp_n together.
    lamp_x_ = 1.5 + 0.75 * lamp_n - 0.13;
    std::string caption = name;
    int style = 0x1400;
    if (status != nullptr) {
      caption += " - " + status->text;
      style = 0x10001400 | StatusFrameColour(status->code);
    }
    Add(0, "", caption.c_str(), 1.5, y_, width, 0.75, style, -1, nullptr);
  }
  // A button or field following the previous one along the row.
  void Button(int id, const char* name, const char* caption, int style, int channel = -1,
              double width = 0.75) {
    Add(id, name, caption, x_, y_, width, 0.75, style, channel, nullptr);
    // The cursor moves only when a button is added, so the call order is the order on the screen
    // and a skipped button closes up. A wider button, such as the 1.125 of "Check speed", pushes
    // the next one by its own width.
    x_ += width;
  }
  // A lamp at the row's right end in slot 0 to 2; shift moves it left (the first of a pair,
  // whose caption then ends before the second lamp rather than under it).
  void Lamp(int id, const char* name, const char* caption, int style, int slot, int channel,
            double shift = 0) {
    // Lamps are placed from the row's right end and leave the button cursor alone, so they may be
    // added before or after the buttons. The caller has to keep two lamps out of the same slot
    // unless one is shifted.
    Add(id, name, caption, lamp_x_ - shift, y_ + kLampSlotCells * slot, 0, 0, style, channel,
        kLampImage);
  }
  void Text(int id, const char* name, double x, int slot) {
    Add(id, name, "", x, y_ + kLampSlotCells * slot, 0.75, kLampSlotCells, 0x148, -1, nullptr);
  }
  // Every control of the layout ends up here, frames and lamps included. The position is absolute
  // and the row cursor stays where it is. A null caption or image becomes an empty string, and
  // channel -1 means that no status channel feeds the control.
  void Add(int id, const char* name, const char* caption, double x, double y, double w, double h,
           int style, int channel, const char* image) {
    DiagnosticsControl c;
    c.id = id;
    c.name = name;
    c.caption = caption != nullptr ? caption : "";
    c.image = image != nullptr ? image : "";
    c.x = x;
    c.y = y;
    c.w = w;
    c.h = h;
    c.style = style;
    c.channel = channel;
    out_.controls.push_back(std::move(c));
  }

 private:
  DiagnosticsLayoutResult& out_;
  int slot_ = 0;
  double x_ = 1.5, y_ = 0.5, lamp_x_ = 0;
};

// One candidate lamp of the input column; shown decides from the layout input whether this machine
// has it. A row with a caption_slot is one whose widget id the page must find again later to print
// a live reading into its text.
struct InputLampRow {
  const char* caption;
  int channel;
  int style_colour;
  int caption_slot;  // DiagnosticsCaption, -1 none
  bool (*shown)(const DiagnosticsInput&);
};

// The order here is the order in the column. Two rows may share a channel and a caption slot as
// long as their conditions exclude each other: channel 86 has a plain caption for models 0 to 2
// and one with a number for 3 to 6, 12 and 13. If both were shown, the later one would take over
// the caption slot.
const InputLampRow kInputLamps[] = {
    {"Unwinder up limit", 172, 2, -1, [](const DiagnosticsInput& in) { return in.model == 8; }},
    {"Winder up limit", 171, 2, -1, [](const DiagnosticsInput& in) { return in.model == 8; }},
    {"Unwinder sensor  [000.0]", 174, 2, kCapUnwinderSensor,
     [](const DiagnosticsInput& in) { return OneOf(in.model, {10, 11, 14}); }},
    {"Unwinder diameter  [000.0]", 176, 3, kCapUnwinderDiameter,
     [](const DiagnosticsInput& in) { return in.builtin_winder == 1; }},
    {"Winder sensor  [000.0]", 173, 2, kCapWinderSensor,
     [](const DiagnosticsInput& in) { return OneOf(in.model, {10, 11, 14}); }},
    {"Winder diameter  [000.0]", 175, 3, kCapWinderDiameter,
     [](const DiagnosticsInput& in) { return in.builtin_winder == 1; }},
    {"Feeder sensor  [000.0]", 177, 2, kCapFeederSensor,
     [](const DiagnosticsInput& in) { return in.builtin_winder == 1; }},
    {"Unwinder 500 diam. [000.0]", 182, 3, kCapUnwinder500,
     [](const DiagnosticsInput& in) { return in.builtin_winder == 2; }},
    {"Unwinder 1000 diam. [000.0]", 183, 3, kCapUnwinder1000,
     [](const DiagnosticsInput& in) { return in.builtin_winder == 2; }},
    {"Unwinder sensor  [000.0]", 178, 2, kCapExtUnwinderSensor,
     [](const DiagnosticsInput& in) { return in.ext_unwinder == 2; }},
    {"Unwinder diameter  [000.0]", 179, 3, kCapExtUnwinderDiameter,
     [](const DiagnosticsInput& in) { return in.ext_unwinder == 2; }},
    {"Winder sensor  [000.0]", 180, 2, kCapExtWinderSensor,
     [](const DiagnosticsInput& in) { return in.ext_winder == 2; }},
    {"Winder diameter  [000.0]", 181, 3, kCapExtWinderDiameter,
     [](const DiagnosticsInput& in) { return in.ext_winder == 2; }},
    {"Intr. media present", 92, 1, -1,
     [](const DiagnosticsInput& in) { return In(in.model, 0, 7) || In(in.model, 12, 13); }},
    {"Pause fold sensor", 86, 3, kCapPauseFold,
     [](const DiagnosticsInput& in) { return In(in.model, 0, 2); }},
    {"Abort fold sensor", 84, 2, kCapAbortFold,
     [](const DiagnosticsInput& in) { return In(in.model, 0, 2); }},
    {"Pause fold sensor [00000]", 86, 3, kCapPauseFold,
     [](const DiagnosticsInput& in) { return In(in.model, 3, 6) || In(in.model, 12, 13); }},
    {"Abort fold sensor [00000]", 84, 2, kCapAbortFold,
     [](const DiagnosticsInput& in) { return In(in.model, 3, 6) || In(in.model, 12, 13); }},
    {"Extraction sensor", 93, 1, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 6); }},
    {"Extraction stop", 94, 2, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 6); }},
    {"Covers", 61, 3, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 8); }},
    {"Rear roll cover", 97, 3, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 6); }},
    {"External stop", 62, 2, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 7); }},
    {"Thermal switch", 63, 2, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 8); }},
    {"Dryer Fan", 64, 2, -1,
     [](const DiagnosticsInput& in) { return OneOf(in.model, {10, 11, 14}); }},
    {"Dryer Heater", 65, 2, -1,
     [](const DiagnosticsInput& in) { return OneOf(in.model, {10, 11, 14}); }},
    {"IR Lamps ready", 75, 1, -1,
     [](const DiagnosticsInput& in) { return OneOf(in.model, {10, 11, 14}); }},
    {"Pressure roll", 184, 4, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 6); }},
    {"Belt run", 185, 4, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 7); }},
    {"Belt speed less", 186, 4, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 6); }},
    {"Belt speed more", 187, 4, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 6); }},
    {"Pause button", 188, 4, -1, [](const DiagnosticsInput& in) { return In(in.model, 0, 7); }},
};

// The roll rows share their shape: enable, two jogs, reset.
struct RollIds {
  // Filled by position in the order enable, reverse, forward, reset, which is not the numeric
  // order: the unwinder passes 1375, 1377, 1376, 1374. Swapping two of them would make a jog
  // button run the other way.
  int enable, jog_rev, jog_fwd, reset;
  const char *enable_name, *rev_name, *fwd_name, *reset_name;
};

void RollRow(Builder& b, const char* name, const DiagnosticsRowState& s, const RollIds& ids,
             int jog_style) {
  b.Row(name, 3.75, 5, &s);
  // A drive that is not ready offers its reset alone; enable and the jogs return when the page is
  // rebuilt after the readiness bit changes.
  if (s.ready) {
    b.Button(ids.enable, ids.enable_name, "Enable", 0x400501);
    b.Button(ids.jog_rev, ids.rev_name, "Jog rev", jog_style);
    b.Button(ids.jog_fwd, ids.fwd_name, "Jog fwd", jog_style);
  } else {
    b.Button(ids.reset, ids.reset_name, "Reset", 0x400400);
  }
}

// Gives the device and axis whose state heads a row. Rows with a dedicated drive use axis 0. The
// row names can mislead: kDiagPressureRoll looks at MovingRollDevice, while kDiagMovingRoll looks
// at the motion PLC with the pressure roll's axis. A null result makes ReadInput report the row as
// not ready.
QELdrv* RowDevice(int row, int* axis) {
  PLOTTER& m = Plotter();
  *axis = 0;
  switch (row) {
    case kDiagY: *axis = m.YAxis; return m.YAxisDevice;
    case kDiagX: *axis = m.XAxis; return m.XAxisDevice;
    case kDiagZ: *axis = m.ZAxis; return m.ZAxisDevice;
    case kDiagWiper: return m.WiperDevice;
    case kDiagWasher: return m.WasherDevice;
    case kDiagPressureRoll: return m.MovingRollDevice;
    case kDiagMovingRoll:
      *axis = LegacyMachine().pressure_roll_axis;
      return m.MotionPlcDevice;
    case kDiagUnwinder: return m.UnwinderDevice;
    case kDiagWinder: return m.WinderDevice;
    case kDiagFeeder: return m.FeederDevice;
    case kDiagFrontWinder: return m.FrontWinderDevice;
    default: return nullptr;
  }
}

bool ShowAll() {
  const WidgetEditor* editor = QELwidget::Editor();
  return editor != nullptr && editor->ShowAllWidgets();
}

// Three-step enable: drive on, then operation enabled, then both off.
void ThreeStepEnable(int on_channel, int op_channel) {
  // The step follows from the channels as read back, so nothing is remembered between presses. For
  // the carriage (27, 28) the first press sets 27, the second sets 28 and the third clears both.
  // If 27 drops out by itself, the next press starts from the first step again.
  if (CTRL_GetStatus(on_channel) == 0) {
    CTRL_SetOutput(4, 1);
    CTRL_SetOutput(on_channel, 1);
  } else if (CTRL_GetStatus(op_channel) == 0) {
    CTRL_SetOutput(op_channel, 1);
  } else {
    CTRL_SetOutput(on_channel, 0);
    CTRL_SetOutput(op_channel, 0);
  }
}

// Tells a press from a release for buttons that act while held: their handlers send this as 1 or
// 0, so the release is what ends the jog or the beep. Without a panel the button counts as
// released.
bool Pressed(int id) {
  QELpanel* panel = MainPanel();
  return panel != nullptr && panel->widget_table()[id].pressed();
}

void Reshow() {
  if (QELpanel* panel = MainPanel()) panel->ShowPage(nullptr);
}

// Any value other than 0 counts as on and becomes 0; 0 becomes 1.
void Toggle(std::uint8_t& output) { IoStore(output, static_cast<std::uint8_t>(IoLoad(output) == 0)); }

}  // namespace

// Works from its input alone, so the same input gives the same controls. The rows appear in the
// order of the code below, and each block chooses its buttons by model and by the state of its
// drive.
DiagnosticsLayoutResult DiagnosticsLayout(const DiagnosticsInput& in) {
  DiagnosticsLayoutResult out;
  Builder b(out);
  const int m = in.model;
  const DiagnosticsRowState* s = in.rows;

  // Feeding (Y).
  b.Row("Feeding (Y)", 4.5, 6, &s[kDiagY]);
  b.Button(1364, "ID_DEBUG_Y_ENCODER", "Position", 0x402840);
  // Reset and Enable normally replace each other as the drive's readiness changes; with show_all
  // both are added, so that the widget editor can reach them.
  if (!s[kDiagY].ready || in.show_all) b.Button(1365, "ID_DEBUG_Y_DRIVE_RESET", "Reset", 0x400400);
  if (s[kDiagY].ready || in.show_all) b.Button(1366, "ID_DEBUG_Y_ENABLE", "Enable", 0x400501);
  if (OneOf(m, {7, 8, 9, 10, 11, 14})) b.Button(1367, "ID_DEBUG_VACUUM_PLATE", "Vacuum", 0x401, 69);

  // Carriage (X).
  b.Row("Carriage (X)", 4.5, 6, &s[kDiagX]);
  b.Button(1341, "ID_DEBUG_X_ENCODER", "Position", 0x402840);
  if (s[kDiagX].ready) {
    b.Button(1347, "ID_DEBUG_X_HOME", "Home", 0x400504, 25);
    b.Button(1346, "ID_DEBUG_X_ENABLE", "Enable", 0x400501);
    b.Button(1348, "ID_DEBUG_X_MOVETO", "Move To", 0x400400);
  } else {
    b.Button(1345, "ID_DEBUG_X_DRIVE_RESET", "Reset", 0x400400);
  }
  b.Lamp(1342, "ID_LED_X_HOME", "Home", kLampYellow, 0, 22);
  if (!OneOf(m, {8, 12, 13})) {
    b.Lamp(1343, "ID_LED_X_MAX_LIMIT", "Left sw ok", kLampGreen, 1, 24);
    b.Lamp(1344, "ID_LED_X_MIN_LIMIT", "Right sw ok", kLampGreen, 2, 23);
  }

  // Carriage height (Z).
  const DiagnosticsRowState& z = s[kDiagZ];
  b.Row("Carriage Height (Z)", 4.5, 6, &z);
  b.Button(1349, "ID_DEBUG_Z_ENCODER", "Position", 0x402840);
  // This row goes by the status code rather than by ready. Model 12 differs from the others: its
  // Home appears only at code 1, it has no Enable button, and three position texts stand where the
  // other models have their lamps.
  if (z.code != 1) b.Button(1353, "ID_DEBUG_Z_DRIVE_RESET", "Reset", 0x400400);
  if (m != 12 || z.code == 1) b.Button(1355, "ID_DEBUG_Z_HOME", "Home", 0x400504, 15);
  if (m == 12 && z.code != -1) b.Button(1362, "ID_DEBUG_Z_ADV_DIAG", "More...", 0x800400);
  if (m == 12) {
    b.Text(1359, "ID_DEBUG_Z_ENCODER2", 5.25, 0);
    b.Text(1360, "ID_DEBUG_Z_ENCODER3", 5.25, 1);
    b.Text(1361, "ID_DEBUG_Z_ENCODER4", 5.25, 2);
  } else {
    b.Button(1354, "ID_DEBUG_Z_ENABLE", "Enable", 0x400501);
  }
  if (OneOf(m, {8, 10, 11, 14})) {
    b.Button(1356, "ID_DEBUG_Z_UNLOCK", "Unlock", 0x400502, 18);
    if (z.code == 1) b.Button(1357, "ID_DEBUG_Z_DURABILITY", "Durability", 0x400501);
  }
  if (m != 12) b.Lamp(1350, "ID_LED_Z_HOME", "Home", kLampYellow, 0, 12);
  if (OneOf(m, {0, 1, 2, 3, 5, 6})) {
    b.Lamp(1351, "ID_LED_Z_MAX_LIMIT", "Up sw", kLampGreen, 1, 14);
    b.Lamp(1352, "ID_LED_Z_MIN_LIMIT", "Down sw", kLampGreen, 2, 13);
  }

  // Wiper.
  const bool new_wiper = In(m, 10, 14);
  b.Row("Wiper", 4.5, 6, new_wiper ? &s[kDiagWiper] : nullptr);
  if (new_wiper) {
    b.Button(1401, "ID_DEBUG_WIPER_ENCODER", "Position", 0x402840);
    b.Button(1409, "ID_DEBUG_WIPER_HOME", "Home", 0x400504, 32);
  }
  if (m == 8) b.Button(1411, "ID_DEBUG_WIPER_DOWN", "Down", 0x400400);
  if (In(m, 3, 7) || In(m, 9, 14)) b.Button(1410, "ID_DEBUG_WIPER_MOVETO", "Move To", 0x400400);
  if (In(m, 3, 14)) b.Button(1412, "ID_DEBUG_WIPER_JOG", "Jog", 0x500400);
  b.Button(1413, "ID_DEBUG_WIPING", "Cycle", 0x400400);
  if (OneOf(m, {3, 5, 6}))
    b.Button(1414, "ID_DEBUG_CHECK_WIPER_SPEED", "Check speed", 0x400501, -1, 1.125);
  // The conditions keep every model to one lamp per slot. Model 8, for example, gets "Down" in
  // slot 0, "Water low" in slot 1 and "Waste full" in slot 2, while model 3 gets "Down", "Start"
  // and "End".
  if (In(m, 0, 2)) b.Lamp(1406, "ID_LED_WIPER_UP", "Up", kLampRed, 0, 40);
  if (In(m, 3, 14)) b.Lamp(1405, "ID_LED_WIPER_DOWN", "Down", kLampGreen, 0, 39);
  if (In(m, 3, 7) || m == 9) b.Lamp(1403, "ID_LED_WIPER_START", "Start", kLampYellow, 1, 37);
  if (OneOf(m, {3, 5, 6})) b.Lamp(1404, "ID_LED_WIPER_END", "End", kLampYellow, 2, 38);
  if (m == 8 || In(m, 10, 14))
    b.Lamp(1407, "ID_LED_WATER_TANK_LOW", "Water low", kLampYellow, 1, 41);
  if (OneOf(m, {8, 10, 11, 14}))
    b.Lamp(1408, "ID_LED_WASTE_TANK_FULL", "Waste full", kLampRed, 2, 42);

  // Washer.
  const bool new_washer = m == 12 || m == 13;
  if (new_washer || In(m, 0, 6)) {
    const DiagnosticsRowState& w = s[kDiagWasher];
    b.Row("Washer", 6.3375, 8.45, new_washer ? &w : nullptr);
    if (new_washer) {
      if (w.ready || in.show_all) b.Button(1421, "ID_DEBUG_WASHER_TOGGLE", "Raise", 0x800504);
      if (!w.ready || in.show_all)
        b.Button(1418, "ID_DEBUG_WASHER_DRIVE_RESET", "Reset", 0x400400);
      b.Button(1420, "ID_DEBUG_WASHER_BRUSHES", "Brushes", 0x200401);
    }
    if (m == 12) {
      b.Button(1422, "ID_DEBUG_WASHER_BLADE_RAISE", "BladeUP", 0x800504);
      b.Button(1423, "ID_DEBUG_WASHER_BLADE_ROTATE", "BladeRT", 0x800504);
    }
    b.Button(1416, "ID_DEBUG_WASHER_WATER1", "Water1", 0x400501);
    b.Button(1417, "ID_DEBUG_WASHER_WATER2", "Water2", 0x400501);
    b.Button(1427, "ID_WASHER_DEBUG_ANTIFOAM", "Pump", 0x400501);
    if (m == 12) {
      // These lamps have no status channel, so the indicator table leaves them out and Refresh
      // sets them from the washer's own bytes.
      b.Lamp(1424, "ID_DEBUG_WASHER_BLADE_UP", "Blade up", kLampGreen, 0, -1);
      b.Lamp(1425, "ID_DEBUG_WASHER_BLADE_ROT_UP", "Rot. up/down", kLampGreen, 1, -1, 0.15);
      b.Lamp(1426, "ID_DEBUG_WASHER_BLADE_ROT_DOWN", "", kLampGreen, 1, -1);
    }
    if (new_washer) {
      b.Lamp(1428, "ID_DEBUG_WASHER_IN", "Washer in/up", kLampGreen, 2, -1, 0.15);
      b.Lamp(1429, "ID_DEBUG_WASHER_UP", "", kLampGreen, 2, -1);
    }
  }

  // Capping.
  b.Row("Capping", 3.75, 5, nullptr);
  if (In(m, 3, 14)) b.Button(1398, "ID_DEBUG_CAPPING_WATER", "Water", 0x400501);
  b.Button(1396, "ID_DEBUG_CAPPING_DOWN", "Open", 0x400501, 35);
  b.Button(1395, "ID_DEBUG_CAPPING_UP", "Close", 0x400501, 36);
  b.Button(1397, "ID_KEEPCAPPINGOPEN", "Disable", 0x400502);
  if (In(m, 0, 2)) {
    b.Button(1394, "ID_DEBUG_CAPPING_LOCK", "Unlock", 0x400502, 44);
    b.Lamp(1399, "ID_LED_CAPPING_UP", "up", kLampYellow, 0, 33);
    b.Lamp(1400, "ID_LED_CAPPING_DOWN", "Down", kLampGreen, 2, 34);
  }

  // Pressure roll.
  if (new_washer) {
    // Models 12 and 13 have a pressure roll with its own drive, home and limit lamps. The branch
    // after this one serves models 0 to 6 with the moving roll option; both use id 1388 for the
    // position, which Refresh fills from the same channel.
    const DiagnosticsRowState& p = s[kDiagPressureRoll];
    b.Row("Pressure roll", 3.75, 5, &p);
    b.Button(1388, "ID_DEBUG_S_ENCODER", "Position", 0x402840);
    if (p.code == 1) {
      b.Button(1390, "ID_DEBUG_S_HOME", "Home", 0x400504, 89);
      b.Button(15, "ID_KEYPAD_MOVING_ROLL_JOG_REV", "Jog rev", 0x500400);
      b.Button(14, "ID_KEYPAD_MOVING_ROLL_JOG_FWD", "Jog fwd", 0x500400);
    }
    b.Lamp(1389, "ID_LED_S_HOME", "Home", kLampYellow, 0, 91);
    b.Lamp(1392, "ID_LED_PRESSURE_ROLL_UP", "Up sw", kLampGreen, 1, 95);
    b.Lamp(1393, "ID_LED_PRESSURE_ROLL_DOWN", "Down sw", kLampGreen, 2, 96);
  } else if (In(m, 0, 6) && in.moving_roll) {
    b.Row("Pressure roll", 3.75, 5, &s[kDiagMovingRoll]);
    if (OneOf(m, {3, 5, 6})) b.Button(1388, "ID_DEBUG_S_ENCODER", "", 0x402840);
    b.Button(1391, "ID_DEBUG_RESET_MOVING_PRESSURE_ROLL", "Home", 0x400400);
  }

  // Rolls.
  if (In(m, 10, 14))
    RollRow(b, "Unwinder", s[kDiagUnwinder],
            {1375, 1377, 1376, 1374, "ID_DEBUG_UNWINDER_ENABLE", "ID_DEBUG_UNWINDER_JOG_REV",
             "ID_DEBUG_UNWINDER_JOG_FWD", "ID_DEBUG_UNWINDER_DRIVE_RESET"},
            0x500400);
  // Narrower than the unwinder's condition: models 12 and 13 have an unwinder row but no winder,
  // feeder or front winder.
  const bool roll_model = OneOf(m, {10, 11, 14});
  if (roll_model)
    RollRow(b, "Winder", s[kDiagWinder],
            {1370, 1372, 1371, 1369, "ID_DEBUG_WINDER_ENABLE", "ID_DEBUG_WINDER_JOG_REV",
             "ID_DEBUG_WINDER_JOG_FWD", "ID_DEBUG_WINDER_DRIVE_RESET"},
            0x500400);
  if (roll_model && in.builtin_winder == 1)
    RollRow(b, "Media feeder", s[kDiagFeeder],
            {1380, 1382, 1381, 1379, "ID_DEBUG_FEEDER_ENABLE", "ID_DEBUG_FEEDER_JOG_REV",
             "ID_DEBUG_FEEDER_JOG_FWD", "ID_DEBUG_FEEDER_DRIVE_RESET"},
            0x900400);
  if (roll_model && in.front_winder)
    RollRow(b, "Front winder", s[kDiagFrontWinder],
            {1385, 1387, 1386, 1384, "ID_DEBUG_FRONTWINDER_ENABLE", "ID_DEBUG_FRONTWINDER_JOG_REV",
             "ID_DEBUG_FRONTWINDER_JOG_FWD", "ID_DEBUG_FRONTWINDER_DRIVE_RESET"},
            0x500400);

  // Signals.
  if (In(m, 0, 6)) {
    b.Row("Signals", 2.25, 3, nullptr);
    b.Button(1430, "ID_BEEP", "Beep", 0x500400);
    b.Button(1431, "ID_REDFLAG", "Red", 0x400502);
    b.Button(1432, "ID_YELLOWFLAG", "Yellow", 0x400503);
  }

  // Heads buttons and the way out (the keypad is the panel's own, added by Build).
  b.Add(183, "ID_HEADS_UP", "", 5.5, 6.75, 0.75, 0.75, 0x100400, -1, "Icon_Heads_up");
  if (In(m, 0, 2) || in.level > 2)
    b.Add(184, "ID_HEADS_DOWN", "", 5.5, 9.0, 0.75, 0.75, 0x100400, -1, "Icon_Heads_down");

  // The input-lamp column, numbered without gaps.
  b.Add(0, "", "Inputs", 6.35, 0.5, 1.5, 4.35, 0x1400, -1, nullptr);
  // Counts the lamps shown, not the table rows, so ids, names and positions stay without gaps. The
  // third lamp shown has n = 2: id 1479, name "ID_LED1+2" and a y of 4096 + 30 + 34 = 4160.
  int n = 0;
  for (const InputLampRow& row : kInputLamps) {
    if (!row.shown(in)) continue;
    const int id = kFirstInputLamp + n;
    char name[24];
    std::snprintf(name, sizeof name, "ID_LED1+%d", n);
    b.Add(id, name, row.caption, 4096.0 + in.screen_width - 35, 4096.0 + 30 + 17 * n, 0, 0,
          0x1148 | row.style_colour, row.channel, kLampImage);
    // The id depends on how many lamps came before it on this model, so it is handed back for
    // Refresh. A slot left at 0 means the lamp is not on the page.
    if (row.caption_slot >= 0) out.captions[row.caption_slot] = id;
    ++n;
  }
  b.Add(1444, "ID_EXIT_TO_SHELL", "Exit", 7.25, 9.25, 0.75, 0.75, 0x4400400, -1, nullptr);
  return out;
}

// The result is combined by OR into the frame's style in Builder::Row. Codes without a case of
// their own, -1 among them, give colour 0.
int StatusFrameColour(int code) {
  switch (code) {
    case -3: return 2;
    case -2: return 3;
    case 1: return 1;
    default: return 0;
  }
}

bool DiagnosticsIndicators::Add(int id, int channel) {
  if (count_ >= kMax) {
    Log("Diagnostics: indicator table full, id %d (channel %d) refused", id, channel);
    return false;
  }
  // Ids run from 1 to 2047 and channels from 0 to kCtrlStatus - 1. A refused entry is logged and
  // its lamp simply gets no live value; the rest of the page still works.
  if (id <= 0 || id > 2047 || channel < 0 || channel >= kCtrlStatus) {
    Log("Diagnostics: indicator id %d channel %d refused", id, channel);
    return false;
  }
  entries_[count_++] = {static_cast<std::int16_t>(id), static_cast<std::int16_t>(channel)};
  // An empty entry follows the last used one. When the table becomes full this writes
  // entries_[kMax], so the array needs room for kMax + 1 entries.
  entries_[count_] = {};
  return true;
}

WiperSpeedCheck WiperSpeedResult(std::int64_t elapsed_ms) {
  WiperSpeedCheck r;
  // The ratio is time over expected time, so a larger figure means a slower wiper: 2100 ms gives
  // 1.2 and colour 4. With the integer comparison below, 1575 ms (0.9) and 1925 ms (1.1) still
  // give colour 1, while 1574 ms gives 2 and 1926 ms gives 4.
  r.ratio = static_cast<double>(elapsed_ms) / kWiperCheckMs;
  // Compared in whole milliseconds, so that exactly 0.9 and 1.1 light green.
  if (elapsed_ms * 10 < 9LL * kWiperCheckMs)
    r.colour = 2;
  else if (elapsed_ms * 10 > 11LL * kWiperCheckMs)
    r.colour = 4;
  else
    r.colour = 1;
  return r;
}

// Turns the chosen "Move To" entry into a carriage position. Entries 0 to 2 are fixed positions
// from the parameters; from entry 3 on the target is the wiping position of colour entry - 2.
int DiagnosticsXMoveTarget(int entry) {
  switch (entry) {
    case 0: return IntParm("Motion.Carriage.MaintenancePosition");
    case 1: return IntParm("Motion.Carriage.PrintingPosition");
    case 2: return IntParm("Motion.Carriage.CappingPosition");
    default: break;
  }
  const double r = PanelParm("Motion.Carriage.EncoderResolution");
  const auto offset = [](int colour) {
    char name[48];
    std::snprintf(name, sizeof name, "HeadsLayout.Color%dRow%d.Offset", colour, 1);
    return PanelParm(name);
  };
  // The wiping position belongs to colour 1, so its offset is taken out and the chosen colour's
  // put in; for entry 3 the two cancel. Division by 25.4 turns millimetres into inches. With a
  // resolution of 600 and offsets of 0 and 50.8, entry 4 lies 1200 beyond the wiping position.
  // Both terms are truncated separately.
  return IntParm("Motion.Carriage.WipingPosition") - static_cast<int>(offset(1) * r / 25.4) +
         static_cast<int>(offset(entry - 2) * r / 25.4);
}

UI_PAGE_Diagnostics::UI_PAGE_Diagnostics() { watch_.Clear(); }

// Collects in one place what the layout depends on, so that DiagnosticsLayout needs no access to
// parameters or devices. Without an application object the level is 0, which hides what needs a
// higher level.
DiagnosticsInput UI_PAGE_Diagnostics::ReadInput() {
  DiagnosticsInput in;
  in.model = ModelId.load();
  in.builtin_winder = IntParm("Options.BuiltinWinderUnwinder");
  in.ext_unwinder = IntParm("Options.ExternalUnwinderType");
  in.ext_winder = IntParm("Options.ExternalWinderType");
  in.front_winder = IntParm("Devices.Enable.FrontWinder") != 0;
  in.moving_roll = IntParm("Options.EnableMovingRoll") != 0;
  in.level = GetApp() != nullptr ? GetApp()->CurrentLevel() : 0;
  in.show_all = ShowAll();
  in.screen_width = QELpanel::GetScreenWidth();
  PLOTTER& m = Plotter();
  for (int row = 0; row < kDiagRows; ++row) {
    DiagnosticsRowState& s = in.rows[row];
    // In simulation the devices are not asked at all: each row reports code 1 and ready, so the
    // page shows the buttons of a working machine.
    if (CtrlSimulation) {
      s = {1, true, "Ready"};
      continue;
    }
    int axis = 0;
    QELdrv* device = RowDevice(row, &axis);
    int code = -1;
    const char* text = m.GetAxisStatusText(device, axis, &code);
    s.code = code;
    s.text = text != nullptr ? text : "";
    // The mask is asked for a single device and axis, so the answer is in bit 0. A missing device
    // is tested first and is not ready.
    s.ready = device != nullptr && (m.GetReadyMask({{device, axis}}) & 1u) != 0;
  }
  return in;
}

// The result is meant only for comparison with an earlier one: any difference makes Update rebuild
// the page. A drive whose readiness changes the layout needs its channel here or a reader in
// watch_, or its row keeps outdated buttons.
std::uint32_t UI_PAGE_Diagnostics::ReadinessBits() {
  return CTRL_GetStatusBits({20, 6, 11, 54, 56, 31, 58, 60, 90});
}

void UI_PAGE_Diagnostics::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  target->IncludePage("MenuParms", 1339);
  // Build runs again on every rebuild, so entries of the previous layout must go first; otherwise
  // the tables would fill up with duplicates and refuse new ones.
  watch_.Clear();
  indicators_.Clear();
  const DiagnosticsInput in = ReadInput();
  // Models 3 to 7 and 9 trim the wiper's move-to list to the positions they have.
  if (In(in.model, 3, 7) || in.model == 9) {
    QELparm& list = QELparm::ById(1410);
    if (list.Id() == 1410) {
      // The position in the list is the target sent to the wiper: "Down" is 0, "Start" is 1 and
      // "End" is 2, as RunAsync uses them. Models 7 and 9 stop at "Start". Keep the order when
      // changing the names.
      if (OneOf(in.model, {3, 5, 6}))
        list.SetOptions({"Down", "Start", "End"});
      else
        list.SetOptions({"Down", "Start"});
    }
  }
  const DiagnosticsLayoutResult layout = DiagnosticsLayout(in);
  for (const DiagnosticsControl& c : layout.controls) {
    AddStatusControl(target, c);
    if (c.channel >= 0) indicators_.Add(c.id, c.channel);
    if (c.id == 183) PlxPanel::AddKeypad(target, 5.5, 6.75, 0.75, false);
  }
  for (int k = 0; k < kDiagCaptions; ++k) captions_[k] = layout.captions[k];
  if (in.model == 12 || in.model == 13) {
    // The washer's readiness and its position are not among the readiness channels, yet a change
    // of either has to rebuild the page, so these models watch them through readers.
    watch_.Add([] {
      QELdrv* washer = Plotter().WasherDevice;
      return washer != nullptr && (Plotter().GetReadyMask({{washer, 0}}) & 1u) != 0;
    });
    watch_.Add([] { return IoLoad(WasherIo().in_position) != 0; });
    // Takes the present state as the starting point, so the first Update does not rebuild the page
    // for something that was so already.
    watch_.Changed();
  }
  readiness_ = ReadinessBits();
}

// Rebuild or refresh, not both: after Reshow the method returns, because the widgets and caption
// ids it would write to belong to the layout being replaced. The new bits are stored before
// Reshow, so one change leads to one rebuild.
void UI_PAGE_Diagnostics::Update(bool) {
  const std::uint32_t bits = ReadinessBits();
  if (bits != readiness_) {
    readiness_ = bits;
    Reshow();
    return;
  }
  if (watch_.Changed()) {
    Reshow();
    return;
  }
  Refresh();
}

void UI_PAGE_Diagnostics::Refresh() {
  const int m = ModelId.load();
  for (int i = 0; i < indicators_.count(); ++i)
    GetWidget(indicators_[i].id)->SetValue(CTRL_GetStatus(indicators_[i].channel));
  if (m == 12 || m == 13) {
    const WasherBytes& w = WasherIo();
    // Read once so that the button 1421 and the lamp 1429 show the same state within one pass.
    const int up = IoLoad(w.washer_up);
    GetWidget(1421)->SetValue(up);
    GetWidget(1429)->SetValue(up);
    GetWidget(1428)->SetValue(IoLoad(w.in_position));
    GetWidget(1424)->SetValue(IoLoad(w.blade_up_in));
    GetWidget(1425)->SetValue(IoLoad(w.blade_rot_up));
    GetWidget(1426)->SetValue(IoLoad(w.blade_rot_down));
    // The blade buttons show the bytes their own commands toggle, while lamps 1424 to 1426 show
    // separate bytes, so a request and what the blade reports can be told apart.
    GetWidget(1422)->SetValue(IoLoad(w.blade_up_out));
    GetWidget(1423)->SetValue(IoLoad(w.blade_rot));
  }
  // Gives null for a lamp the layout left out, which lets the code below try every caption without
  // repeating the layout's conditions.
  const auto caption = [&](int slot) { return captions_[slot] != 0 ? GetWidget(captions_[slot]) : nullptr; };
  if (In(m, 3, 6) || m == 12 || m == 13) {
    if (QELwidget* w = caption(kCapPauseFold)) w->Printf("Pause fold sensor [%05d]", CTRL_GetStatus(87));
    if (QELwidget* w = caption(kCapAbortFold)) w->Printf("Abort fold sensor [%05d]", CTRL_GetStatus(85));
  }
  // The lamp is lit in colour 2 below a diameter of 50. This runs after the loop over the
  // indicators, so its SetLed is the later write to these lamps.
  const auto diameter = [&](int slot, const char* format, double value) {
    if (QELwidget* w = caption(slot)) {
      w->Printf(format, value);
      w->SetLed(value < 50 ? 1 : 0, 2, false);
    }
  };
  // Adding 0.5 before the cast rounds a positive reading to the nearest whole number: 41.6 prints
  // as 42.
  const auto sensor = [&](int slot, const char* format, double value) {
    if (QELwidget* w = caption(slot)) w->Printf(format, static_cast<int>(value + 0.5));
  };
  PLOTTER& plotter = Plotter();
  if (OneOf(m, {10, 11, 14})) {
    const RollControlRecord& r = RollControl();
    sensor(kCapUnwinderSensor, "Unwinder sensor [%d]", r.unwinder_dancer.Value());
    sensor(kCapFeederSensor, "Feeder sensor [%d]", r.feeder_dancer.Value());
    sensor(kCapWinderSensor, "Winder sensor [%d]", r.winder_dancer.Value());
    diameter(kCapUnwinderDiameter, "Unwinder diameter [%.1lf]", Units().UnwinderDiameter.Value());
    diameter(kCapWinderDiameter, "Winder diameter [%.1lf]", Units().WinderDiameter.Value());
    // The indexes run against the order on the page: dual_diameter[1] is the 500 unwinder and [0]
    // the 1000 one.
    if (QELwidget* w = caption(kCapUnwinder500))
      w->Printf("Unwinder 500 diam. [%.1lf]", r.dual_diameter[1].Value());
    if (QELwidget* w = caption(kCapUnwinder1000))
      w->Printf("Unwinder 1000 diam. [%.1lf]", r.dual_diameter[0].Value());
  }
  // Index 0 is the winder and 1 the unwinder. These rows depend on the external roll options and
  // not on the model, so they stand outside the model test above.
  const ExtRollData& ext_winder = ExtRolls().data[0];
  const ExtRollData& ext_unwinder = ExtRolls().data[1];
  sensor(kCapExtUnwinderSensor, "Unwinder sensor [%d%%]", ext_unwinder.dancer.Value());
  diameter(kCapExtUnwinderDiameter, "Unwinder diameter [%.1lf]", ext_unwinder.diameter.Value());
  sensor(kCapExtWinderSensor, "Winder sensor [%d%%]", ext_winder.dancer.Value());
  diameter(kCapExtWinderDiameter, "Winder diameter [%.1lf]", ext_winder.diameter.Value());

  // Shows the steps of ThreeStepEnable: dark when the drive is off, colour 3 when it is on but not
  // yet enabled for operation, colour 1 when both channels are set.
  const auto enable_lamp = [&](int id, int on, int op) {
    const bool lit = CTRL_GetStatus(on) != 0;
    GetWidget(id)->SetLed(lit ? 1 : 0, CTRL_GetStatus(op) != 0 ? 1 : 3, false);
  };
  enable_lamp(1346, 27, 28);
  enable_lamp(1366, 8, 9);
  GetWidget(1354)->SetLed(CTRL_GetStatus(17) != 0 ? 1 : 0, 1, false);

  GetWidget(1341)->Printf("%d", CTRL_GetStatus(19));
  GetWidget(1364)->Printf("%d", CTRL_GetStatus(5));
  GetWidget(1349)->Printf("%d", CTRL_GetStatus(10));
  GetWidget(1401)->Printf("%d", static_cast<int>(Units().WiperPosition));
  if (m == 12) {
    if (QELdrv* zdev = plotter.ZAxisDevice) {
      // Widgets 1359 to 1361 are named after encoders 2 to 4, and k + 2 picks the axis with the
      // same number; an axis the device lacks is skipped.
      for (int k = 0; k < 3; ++k)
        if (const QELaxis* a = zdev->Axis(k + 2))
          GetWidget(1359 + k)->Printf("%d", static_cast<int>(a->actual_value));
    }
  }
  if (IntParm("Options.EnableMovingRoll") != 0) GetWidget(1388)->Printf("%d", CTRL_GetStatus(88));
  if (QELpanel* panel = MainPanel())
    panel->widget_table()[1421].Enable(IoLoad(WasherIo().in_position) != 0);
  // While the durability run is on, the button's text becomes a counter with the signed error, and
  // a fault turns the lamp to colour 2. Once it ends, the caption has to be written back, as the
  // counter has replaced it.
  QELwidget* durability = GetWidget(1357);
  UnitsRecord& u = Units();
  if (u.ZDurabilityRun != 0) {
    durability->Printf("%04d %+3d", static_cast<int>(u.ZDurabilityCount),
                       static_cast<int>(u.ZDurabilityError));
    durability->SetLed(1, u.ZDurabilityFault != 0 ? 2 : 1, false);
  } else {
    durability->Printf("%s", "Durability");
    durability->SetValue(0);
  }
}

bool UI_PAGE_Diagnostics::OnCommand(int id, bool async) {
  PLOTTER& m = Plotter();
  // Commands that wait for the machine pass through here twice. The first call, with async false,
  // only hands the id to the panel; the call with async true then does the work in RunAsync. This
  // keeps the user interface responsive during a long move. A new waiting command needs its id in
  // the case list and in RunAsync.
  const auto asynchronous = [&](int command) {
    if (!async) {
      if (QELpanel* panel = MainPanel()) panel->ExecuteAsync(command, true);
    } else {
      RunAsync(command);
    }
    return true;
  };
  switch (id) {
    case 1364: case 1341: case 1347: case 1348: case 1349: case 1355: case 1409: case 1411:
    case 1410: case 1413: case 1414: case 1396: case 1395: case 1388: case 1390:
      return asynchronous(id);
    case 1365: CTRL_SetOutput(4, 1); CTRL_SetOutput(7, 1); return true;
    case 1366: ThreeStepEnable(8, 9); return true;
    case 1367: CTRL_SetOutput(69, CTRL_GetStatus(69) == 0); return true;
    case 1345: CTRL_SetOutput(4, 1); CTRL_SetOutput(26, 1); return true;
    case 1346: ThreeStepEnable(27, 28); return true;
    case 1353: CTRL_SetOutput(4, 1); CTRL_SetOutput(16, 1); return true;
    case 1354: {
      // Two states only, unlike the feeding and carriage drives: one press turns output 17 on,
      // with output 4 set first, and the next turns it off.
      const bool on = CTRL_GetStatus(17) != 0;
      if (!on) CTRL_SetOutput(4, 1);
      CTRL_SetOutput(17, !on);
      return true;
    }
    case 1356: CTRL_SetOutput(18, CTRL_GetStatus(18) == 0); return true;
    case 1357: {
      UnitsRecord& u = Units();
      // Starts or stops the run. The fault is cleared on either press, so a new run does not begin
      // with the previous one's red lamp.
      const std::uint8_t run = u.ZDurabilityRun == 0 ? 1 : 0;
      u.ZDurabilityRun = run;
      GetWidget(1357)->SetValue(run);
      u.ZDurabilityFault = 0;
      return true;
    }
    case 1362:
      if (ModelId.load() == 12)
        if (QELpanel* panel = MainPanel()) panel->ShowPage("AdvancedZdiag");
      return true;
    case 1412: CTRL_ExecuteCommand(CMD_WIPER_JOG, Pressed(id) ? 1 : 0); return true;
    case 1421:
      // The washer may be raised or lowered only while it is in position. Refresh disables the
      // button on the same condition, and the test here holds even if the state changed since the
      // last refresh.
      if (IoLoad(WasherIo().in_position) != 0) Toggle(WasherIo().move_up);
      return true;
    case 1422: Toggle(WasherIo().blade_up_out); return true;
    case 1423:
      // The unlock byte is set before the rotation byte changes and on every press, whichever way
      // the blade is to turn.
      IoStore(WasherIo().blade_unlock, std::uint8_t{1});
      Toggle(WasherIo().blade_rot);
      return true;
    case 1418:
      // Like the other rows' Reset: the washer's drive fault.
      if (m.WasherDevice != nullptr) m.WasherDevice->ResetFault();
      return true;
    case 14:
    case 15:
      // Held like the feeder's jog buttons: the pressure-roll axis runs while pressed.
      if (m.MovingRollDevice != nullptr)
        m.MovingRollDevice->Jog(0, Pressed(id) ? 1 : 0, id == 14 ? 1 : 0, QELdrv::kKeep,
                                QELdrv::kKeep, QELdrv::kKeep);
      return true;
    case 1427:
      // "Pump" is the washer's "Antifoam" output: its parameter alone reaches no machine byte.
      IoStore(WasherIo().antifoam, static_cast<std::uint8_t>(ParmById(1427) != 0 ? 1 : 0));
      return true;
    // The output takes 0 or 2 rather than 0 or 1, hence the doubling of the button's value.
    case 1398: CTRL_SetOutput(43, 2 * static_cast<int>(ParmById(1398))); return true;
    case 1394: CTRL_SetOutput(44, CTRL_GetStatus(44) == 0); return true;
    case 1391:
      // The older motion unit serves the pressure roll's home request; without it nothing.
      Log("Diagnostics: moving pressure roll home requested");
      return true;
    case 1374: case 1369: case 1379: case 1384: {
      QELdrv* d = id == 1374 ? m.UnwinderDevice : id == 1369 ? m.WinderDevice
                  : id == 1379 ? m.FeederDevice : m.FrontWinderDevice;
      if (d != nullptr) d->ResetFault();
      return true;
    }
    case 1375: case 1370: case 1380: case 1385: {
      // The id picks the drive, with the front winder as the remaining case. A machine without
      // that drive ignores the command but still counts it as handled.
      QELdrv* d = id == 1375 ? m.UnwinderDevice : id == 1370 ? m.WinderDevice
                  : id == 1380 ? m.FeederDevice : m.FrontWinderDevice;
      if (d != nullptr)
        d->Jog(0, static_cast<int>(ParmById(id)), 1, 0, QELdrv::kKeep, QELdrv::kKeep);
      return true;
    }
    case 1376: case 1377: case 1371: case 1372: case 1386: case 1387: {
      using T = RollControlRecord;
      const int touch = id == 1376 ? T::kTouchUnwinderFwd : id == 1377 ? T::kTouchUnwinderRev
                        : id == 1371 ? T::kTouchWinderFwd : id == 1372 ? T::kTouchWinderRev
                        : id == 1386 ? T::kTouchFrontWinderFwd : T::kTouchFrontWinderRev;
      // These rolls are jogged through the roll control's touch flags instead of a direct drive
      // command: 1 while the button is held, 0 on release. The feeder below has no such flag here
      // and is jogged on its device.
      RollControl().touch[touch] = Pressed(id) ? 1 : 0;
      return true;
    }
    case 1381: case 1382:
      if (m.FeederDevice != nullptr)
        m.FeederDevice->Jog(0, Pressed(id) ? 1 : 0, id == 1381 ? 1 : 0, QELdrv::kKeep,
                            QELdrv::kKeep, QELdrv::kKeep);
      return true;
    case 1430:
      // The two settings are written before output 80 switches the beep, so it starts with them in
      // place.
      CTRL_SetOutput(81, 10000);
      CTRL_SetOutput(82, 0);
      CTRL_SetOutput(80, Pressed(id) ? 1 : 0);
      return true;
    case 1431: case 1432:
      // Both flags are written whichever button was pressed, so the outputs match both parameters
      // even when pressing one has changed the other.
      CTRL_SetOutput(76, static_cast<int>(ParmById(1431)));
      CTRL_SetOutput(77, static_cast<int>(ParmById(1432)));
      return true;
    case 1444:
      if (QELpanel* panel = MainPanel()) panel->EndLoop(QELpanel::kLoopCodeEscape);
      return true;
    default:
      return QELpage::OnCommand(id, async);
  }
}

// Runs the waiting half of the commands. Most carry the wait flag and return when the machine is
// done, so a line after such a command may count on its having ended. Ids without a case do
// nothing.
void UI_PAGE_Diagnostics::RunAsync(int id) {
  PLOTTER& m = Plotter();
  const int wait = kCtrlWaitFlag;
  switch (id) {
    case 1364:
      CTRL_ExecuteCommand(CMD_Y_POSITION | wait, static_cast<int>(ParmById(1364)), 1,
                          PanelBeltJogSpeed(), 0);
      break;
    case 1341:
      CTRL_ExecuteCommand(CMD_X_POSITION | wait, static_cast<int>(ParmById(1341)), 0,
                          PanelCarriageJogSpeed());
      break;
    case 1347:
      // The encoder is reset only after a successful homing. The pause of half a second comes
      // first, then the encoders are read, so that channel 19 holds the carriage's resting
      // position when it is passed on.
      if (CTRL_ExecuteCommand(CMD_X_HOME | wait, 1) != 0) {
        CTRL_Sleep(500);
        UpdateEncoders();
        ResetEncoder(CTRL_GetStatus(19));
      }
      break;
    case 1348:
      CTRL_ExecuteCommand(CMD_X_POSITION | wait, DiagnosticsXMoveTarget(static_cast<int>(ParmById(1348))),
                          0, PanelCarriageJogSpeed());
      Reshow();
      break;
    case 1349: CTRL_ExecuteCommand(CMD_Z_POSITION | wait, static_cast<int>(ParmById(1349)), 0, 0); break;
    case 1355: CTRL_ExecuteCommand(CMD_Z_HOME | wait, 1); break;
    case 1409: CTRL_ExecuteCommand(CMD_WIPER_HOME | wait); break;
    case 1411: CTRL_ExecuteCommand(CMD_WIPER_MOVETO | wait, 0); break;
    case 1410: {
      const int target = static_cast<int>(ParmById(1410));
      // The parameter can hold a value outside the list, so anything but the three known targets
      // is ignored rather than sent to the wiper.
      if (target >= 0 && target <= 2) CTRL_ExecuteCommand(CMD_WIPER_MOVETO | wait, target);
      break;
    }
    case 1413:
      // The wiping command takes the carriage position from channel 19, so the encoders are
      // updated first to make that value current.
      UpdateEncoders();
      CTRL_ExecuteCommand(CMD_WIPING | wait, CTRL_GetStatus(19));
      break;
    case 1414: {
      // Only the way from position 1 to position 2 is timed. The first move brings the wiper to
      // the start, and the wait flag is essential, since without it the clock would measure the
      // sending and not the travel. The result is taken before the wiper goes back down, so that
      // move does not count.
      CTRL_ExecuteCommand(CMD_WIPER_MOVETO | wait, 1);
      const std::int64_t start = platform::MonotonicMs();
      CTRL_ExecuteCommand(CMD_WIPER_MOVETO | wait, 2);
      const WiperSpeedCheck r = WiperSpeedResult(platform::MonotonicMs() - start);
      CTRL_ExecuteCommand(CMD_WIPER_MOVETO | wait, 0);
      QELwidget* w = GetWidget(1414);
      w->Printf("Speed: %.3f", r.ratio);
      w->SetLed(1, r.colour, false);
      break;
    }
    case 1396:
      CTRL_ExecuteCommand(CMD_SET_CAPPING | wait, 0);
      Reshow();
      break;
    case 1395:
      // Models 0 to 2 close their capping unit without the carriage checks. The others close
      // by lowering the heads onto the caps, where 2 would raise them instead: those close with
      // the checks (carriage still at the capping, wiper parked).
      CTRL_ExecuteCommand(CMD_SET_CAPPING | wait, ModelId.load() <= 2 ? 2 : 1);
      Reshow();
      break;
    case 1388:
    case 1390: {
      // Bounded like every machine command, so that a stuck roll frees the worker: the request
      // is sent without waiting and its end is polled on the platform clock. The moving roll
      // hands the request to its motor and never resets its own axis's done event, but it
      // answers busy for its motor.
      QELdrv* roll = m.MovingRollDevice;
      // Leaves at once when the roll or its first axis is missing, since the polling below needs
      // both.
      if (roll == nullptr || roll->Axis(0) == nullptr) break;
      if (id == 1388)
        m.Move(0, roll, 0, 0, static_cast<int>(ParmById(1388)), QELdrv::kKeep, QELdrv::kKeep,
               QELdrv::kKeep, QELdrv::kKeep);
      else
        m.Home(0, roll, 0, QELdrv::kKeep, QELdrv::kKeep);
      // The limit counts from the moment the request has been sent. Polling every 100 ms means the
      // end is noticed up to about that much late. Running out of time is logged and ends the
      // wait, but sends the roll no stop.
      const std::int64_t start = platform::MonotonicMs();
      while (roll->IsBusy(0)) {
        if (platform::MonotonicMs() - start >= kPressureRollWaitMs) {
          Log(id == 1388 ? "Pressure roll move not done within %d s"
                         : "Pressure roll home not done within %d s",
              kPressureRollWaitMs / 1000);
          break;
        }
        platform::SleepMs(100);
      }
      break;
    }
    default: break;
  }
}
