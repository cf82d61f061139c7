/*
 * Lays out, refreshes and operates the ink supply page: temperatures, pressures, valves, fill-up
 * and, on PMU models, a pressure unit panel that shares its area with the pigment settings. Build
 * gathers the machine's facts into InkSupplyLayoutInput, and InkSupplyLayout turns them into a
 * plain list of controls without touching a widget. Update writes live status into those controls
 * by number, and OnCommand turns a clicked number back into a channel or action. Per-colour
 * controls use a first id plus the colour, so the bases in these three places must change
 * together.
 */
#include "ui/ink_supply_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <string>

#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/ink_pumps.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "print/print_path.h"
#include "ui/cleaning_page.h"
#include "ui/plx_error_dialog.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"
#include "ui/pmu_calibration.h"
#include "ui/value_keyboards.h"

namespace {

constexpr int kInks = 8;
constexpr int kLabelStyle = 0x108;           // tiny, centred
constexpr int kValveStyle = 0x11000541;      // round LED, icon left, tiny, right, green
constexpr int kLevel2 = 2 << 21, kLevel3 = 3 << 21, kLevel4 = 4 << 21;
constexpr int kHold = 0x4000000;
constexpr int kSetpointStyle = 0x900 | kLevel2;
constexpr int kMeasuredStyle = 0x2008 | kLevel3 | kHold;
constexpr int kPmuFieldStyle = 0x2948;  // small, tiny, right, value field
constexpr int kWasteTankStatus = 42, kHeadsRaisedStatus = 34, kCappingStatus = 36;

int Category() { return AppLogCategories[kLogMainApp]; }

// Without an app the level is 0, so the level checks in Update and OnCommand fail.
int Level() {
  QELapp* app = GetApp();
  return app != nullptr ? app->CurrentLevel() : 0;
}

std::string Numbered(const char* name, int k) {
  return k == 0 ? std::string(name) : std::string(name) + "+" + std::to_string(k);
}

// k counts from 0 and the parameter names from 1. The returned pointer is the caller's own buffer,
// so the key lasts as long as that buffer.
char* Key(char (&buf)[64], const char* format, int k) {
  std::snprintf(buf, sizeof buf, format, k + 1);
  return buf;
}

double ColourParm(const char* format, int k) {
  char buf[64];
  return PanelParm(Key(buf, format, k));
}

// When true, FillUp and OnCommand apply a fill or loading change on colour k to colour 7 - k as
// well.
bool Pairing(int model) {
  return CleaningTankPairing(model, static_cast<int>(PanelParm("InkSupply.NumberOftanks")));
}

bool HighPrecisionSensor() {
  // The empty span asks for no text; only whether GetText returns non-zero matters. A missing
  // board counts as no sensor.
  QELdrv* board = Plotter().InkSupplyDevice;
  if (board == nullptr) return false;
  return board->GetText("HighPrecisionSensor", std::span<char>(), 0) != 0;
}

// The menu entries the PMU test mode takes away.
constexpr int kMenuEntries[] = {1339, 1334, 290, 432, 585, 909, 1296, 1437, 1469};
// The panels behind the two tabs.
constexpr int kPigmentIds[] = {1280, 1281, 1282, 1285, 1286, 1287, 1288, 1290,
                               1292, 1293, 1279, 1284, 1289, 1291};
// The labels and fields inside the PMU frame. The pressure column left of it and the PWM factor,
// 1271, are not listed and so stay visible under both tabs, as does the frame itself, which has id
// 0.
constexpr int kPmuIds[] = {1247, 1248, 1249, 1256, 1250, 1251, 1252, 1257, 1253, 1254, 1255,
                           1258, 1259, 1260, 1261, 1262, 1272, 1273, 1274, 1275, 1276, 1268,
                           1270, 1267, 1269, 1266};

}  // namespace

bool PmuModel(int model) { return model == 8 || (model >= 10 && model <= 14); }

// Names the stored offset a colour uses: with grouping 1 colour 5 uses slot 4, with grouping 2
// every colour uses slot 0. The slots match the pressure fields that InkSupplyLayout places.
int OffsetSlot(int grouping, int colour) {
  switch (grouping) {
    case 1: return colour & ~1;
    case 2: return 0;
    default: return colour;
  }
}

// The offset is what the reading exceeds the entered pressure plus the tank height by, cut toward
// zero and held to 120 either way. A reading of -30.5 with -50 entered and a height of 10 gives
// 9.5, returned as 9; a difference of 200 gives 120 with the flag set.
OffsetResult PressureOffset(double pressure, double entered, double tanks_height) {
  const double raw = std::trunc(pressure - (entered + tanks_height));
  // NaN alone differs from itself. It must be caught before the cast, as converting it to int is
  // undefined.
  if (!(raw == raw)) return {0, true};
  const double held = std::clamp(raw, -120.0, 120.0);
  return {static_cast<int>(held), held != raw};
}

// Works from its input alone, so the same input gives the same list. Counts are clamped to eight
// because the id runs are eight long.
std::vector<StatusControl> InkSupplyLayout(const InkSupplyLayoutInput& in) {
  std::vector<StatusControl> out;
  const int n = std::clamp(in.colours, 0, kInks);
  const int rows = std::clamp(in.rows, 0, kInks);
  // The group loops step by g, so a group of 0 would never end.
  const int g = std::max(1, in.group);
  const bool pmu = PmuModel(in.model);
  // Label ids are handed out in call order from 1616; inserting a label shifts those after it.
  int label_id = 1616;
  const auto add = [&](int id, std::string name, const char* image, std::string caption, double x,
                       double y, double w, double h, int style) {
    out.push_back({id, std::move(name), image ? image : "", std::move(caption), x, y, w, h, style});
  };
  const auto label = [&](const char* caption, double y, double h) {
    add(label_id++, "label++", nullptr, caption, 1.0, y, 0.8, h, kLabelStyle);
  };
  const auto x_of = [](int k) { return 1.8 + 0.75 * k; };
  const auto px = [](int pixels) { return 4096.0 + pixels; };

  // Colour header.
  const double shift = in.model == 12 ? 0.02 : 0.0;
  // The drop icon and the low-ink icon share one place, and Update shows at most one of them.
  for (int r = 0; r < rows; ++r) {
    add(119 + r, Numbered("ID_COLOR1", r), nullptr, "", x_of(r) - shift, 0, px(40), px(35),
        0x100000);
    add(1226 + r, Numbered("ID_INK1_LOW_LEVEL", r), "Icon_LowInk[40,35]", "", x_of(r) - shift, 0,
        0, 0, 0);
  }
  for (int k = 0; k < n; ++k) {
    const double x = x_of(k);
    // Model 12 has two lamp columns per colour, so the first moves left from 0.42 to 0.37 and the
    // second stands at 0.54.
    const double first = in.model == 12 ? 0.37 : 0.42;
    add(1194 + k, Numbered("ID_INK1_L2MAX", k), nullptr, "", x + first, 0.01, px(17), px(17), 0x1002);
    add(1202 + k, Numbered("ID_INK1_L2MIN", k), nullptr, "", x + first, 0.32, px(17), px(17), 0x1003);
    if (in.model == 12) {
      add(1210 + k, Numbered("ID_INK1_L2MAX2", k), nullptr, "", x + 0.54, 0.01, px(17), px(17),
          0x1002);
      add(1218 + k, Numbered("ID_INK1_L2MIN2", k), nullptr, "", x + 0.54, 0.32, px(17), px(17),
          0x1003);
    }
  }
  label("Temperature\nsetpoint", 0.7, 0.55);
  // One setpoint covers a group: with g = 2 the ids are 1178, 1180 and so on, each 1.5 cells wide.
  for (int r = 0; r < rows; r += g)
    add(1178 + r, Numbered("ID_TARGET_TEMP1", r), nullptr, "", x_of(r), 0.7, 0.75 * g, 0.55,
        kSetpointStyle);
  label("Avg. Temp.", 1.25, 0.4);
  for (int r = 0; r < rows; r += g)
    add(1234 + r, Numbered("ID_INK1_TEMPERATURE", r), nullptr, "", x_of(r), 1.25, 0.75 * g, 0.4,
        0x2008);

  const auto valve_row = [&](const char* caption, int first, const char* name, const char* text,
                             double y, int style) {
    label(caption, y, 0.55);
    for (int k = 0; k < n; ++k)
      add(first + k, Numbered(name, k), nullptr, text, x_of(k), y, 0.75, 0.55, style);
  };
  double y = 1.8;
  if (!pmu) {
    label("Pressure\nvalue", y, 0.55);
    label("Current P.", y + 0.55, 0.45);
    const auto pair = [&](int k, double x, double w) {
      add(1162 + k, Numbered("ID_TARGET_MENISCUS1", k), nullptr, "", x, y, w, 0.55, kSetpointStyle);
      add(1186 + k, Numbered("ID_MENISCUS1", k), nullptr, "", x, y + 0.55, w, 0.45, kMeasuredStyle);
    };
    // One control spans all columns. The check keeps a machine without colours from getting a
    // field of zero width.
    if (in.grouping == 2) {
      if (n > 0) pair(0, 1.8, 0.75 * n);
    } else if (in.grouping == 1) {
      // A pair takes the even colour's ids, as OffsetSlot does; with five colours the last stands
      // alone at 0.75.
      for (int k = 0; k < n; k += 2) pair(k, x_of(k), k == n - 1 ? 0.75 : 1.5);
    } else {
      for (int k = 0; k < n; ++k) pair(k, x_of(k), 0.75);
    }
    valve_row("High\npressure", 1130, "ID_INK1_HIPRESS_VALVE", "Vp", y + 1.2, kValveStyle | kLevel2);
    valve_row("Negative\npressure", 1138, "ID_INK1_NEGPRESS_VALVE", "Vn", y + 1.75,
              kValveStyle | kLevel2);
    valve_row("Atmospheric\npressure", 1146, "ID_INK1_AIR_VALVE", "Vd", y + 2.3,
              kValveStyle | kLevel2);
    y += 3.0;
  }
  valve_row("Ink\ninlet", 1114, "ID_INK1_INTERC_VALVE", "Vi", y, kValveStyle | kLevel2);
  y += 0.55;
  valve_row("Ink\noutlet", 1122, "ID_INK1_RECYCLE_VALVE", "Vr", y, kValveStyle | kLevel2);
  y += 0.7;
  // Keeps the valve style but replaces its low three bits: 0x11000541 becomes 0x11000545.
  valve_row("Ink fill up", 1106, "ID_INK1_FILL_UP", "F", y, (kValveStyle & ~7) | 5);
  y += 0.65;
  valve_row("Disable\nink loading", 1098, "ID_INK1_DISABLE_LOADING", "D", y, (kValveStyle & ~7) | 2);
  y += 0.65;
  if (in.capping_type != 2) {
    valve_row("Capping\npump", 1154, "ID_INK1_CAPPING_PUMP", "Cp", y, (kValveStyle & ~7) | 4);
    y += 0.65;
  }

  // The tabs stand below the last valve row: with the capping pumps' row that row reaches
  // where the tabs would be.
  const double tab_y = std::max(4.5, y);
  if (pmu) {
    const double p = y + 0.5;
    // The left column is as wide as a colour's: at 0.7 cells "Pressure value" over its field
    // is cut even in the tiny font.
    const double column = 0.75;
    label("Pressure\nvalue", p, 0.55);
    // A PMU machine gets one pressure field and one set of pressure valves, under the ids of the
    // first colour.
    add(1162, "ID_TARGET_MENISCUS1", nullptr, "Pressure value", 1.8, p, column, 0.55,
        kSetpointStyle);
    label("Current P.", p + 0.55, 0.45);
    add(1186, "ID_MENISCUS1", nullptr, "", 1.8, p + 0.55, column, 0.45, kMeasuredStyle);
    const auto single = [&](const char* caption, int id, const char* name, const char* text,
                            double at) {
      label(caption, at, 0.55);
      add(id, name, nullptr, text, 1.8, at, column, 0.55, kValveStyle | kLevel2);
    };
    single("High\npressure", 1130, "ID_INK1_HIPRESS_VALVE", "Vp", p + 1.2);
    single("Negative\npressure", 1138, "ID_INK1_NEGPRESS_VALVE", "Vn", p + 1.75);
    single("Atmospheric\npressure", 1146, "ID_INK1_AIR_VALVE", "Vd", p + 2.3);
    if (in.test_pump)
      add(1271, "ID_PMU_PWM_FACTOR", nullptr, "PWM Factor", 1.8, p + 2.85, column, 0.75,
          0x900 | kLevel4);

    // The fields share the frame's width: at 0.75 cells their captions ("Current (mbar)",
    // "Max (mbar)") ran into each other.
    constexpr double kPmuField = 0.8;
    // With the capping row y is 5.0, so the tabs span 5.0 to 5.6 and the frame starts at 5.8.
    // Without it y is 4.35, the tabs span 4.5 to 5.1 and the frame starts at 5.15.
    const double q = p + 0.3;
    add(0, "", nullptr, "", 3, q, 4.35, 4, 0x1400);
    struct Row {
      double dy, h;
      int label;
      const char* caption;
      int ids[4];
      const char* names[4];
      const char* captions[4];
      int style;
    };
    // Indexed by in.hps, so the second row of captions is used when the high precision sensor is
    // present.
    const char* const tank_captions[2][4] = {{"CKD fb", "SMC fb", "CKD analog", "SMC analog"},
                                             {"HPS fb", "SMC2 fb", "HPS analog", "SMC2 analog"}};
    const Row panel_rows[] = {
        {0, 0.75, 1272, "Vacuum tank", {1247, 1248, 1249, 1256},
         {"ID_PMU_NEG_PRESS_MIN", "ID_PMU_NEG_PRESS_CURRENT", "ID_PMU_NEG_PRESS_MAX",
          "ID_PMU_NEG_VALVE_SWITCH"},
         {"Min (mbar)", "Current (mbar)", "Max (mbar)", "Switch"}, kPmuFieldStyle | kLevel4},
        {0.75, 0.5, 1273, "Pressure tank", {1250, 1251, 1252, 1257},
         {"ID_PMU_POS_PRESS_MIN", "ID_PMU_POS_PRESS_CURRENT", "ID_PMU_POS_PRESS_MAX",
          "ID_PMU_POS_VALVE_SWITCH"},
         {"Min (mbar)", "Current (mbar)", "Max (mbar)", "Switch"}, kPmuFieldStyle | kLevel4},
        {1.25, 0.75, 1274, "Pump cycles", {1253, 1254, 1255, 1258},
         {"ID_PMU_PUMP_NEG_CYCLE", "ID_PMU_PUMP_POS_CYCLE", "ID_PMU_PUMP_RUNNING_TIME",
          "ID_PMU_PUMP_SWITCH"},
         {"Last neg. time", "Last pos. time", "Total time", "Switch"}, kPmuFieldStyle | kLevel4},
        {2.0, 0.75, 1275, "Carriage tanks", {1259, 1260, 1261, 1262},
         {"ID_PMU_CKD_FB", "ID_PMU_SMC_FB", "ID_PMU_CKD_A", "ID_PMU_SMC_A"},
         {tank_captions[in.hps][0], tank_captions[in.hps][1], tank_captions[in.hps][2],
          tank_captions[in.hps][3]},
         kPmuFieldStyle},
    };
    for (const Row& row : panel_rows) {
      const double ry = q + row.dy;
      add(row.label, "", nullptr, row.caption, 3, ry + 0.35, 0.9, 0.4, 0x148);
      for (int i = 0; i < 4; ++i)
        add(row.ids[i], row.names[i], nullptr, row.captions[i], 4 + kPmuField * i, ry, kPmuField,
            row.h, row.style);
    }
    add(1276, "", nullptr, "Status", 3, q + 2.85, 0.9, 0.4, 0x148);
    add(1268, "ID_PMU_STATUS", nullptr, "", 4, q + 2.85, 3, 0.4, 0xC0);
    const double b = q + 3.35;
    // Its caption stands left of the lamp, in the frame's free corner: to the right it would
    // lie under "Reset fault".
    add(1270, "ID_PMU_DEGASSER_TRAP", nullptr, "Degasser trap", 3.8, b, 0, 0,
        0x1002 | UI_RIGHT | UI_FONT_TINY);
    add(1267, "ID_PMU_RESET_FAULT", nullptr, "Reset fault", 4, b, 1, 0.6, 0x400);
    add(1269, "ID_PMU_CALIBRATION", nullptr, "Calibration", 5, b, 1, 0.6,
        0x403 | kLevel4 | kHold);
    add(1266, "ID_PMU_PID_ENABLED", nullptr, "PID enabled", 6, b, 1, 0.6, 0x401 | kLevel4);
    add(1277, "ID_PMU_TAB", nullptr, "PMU", 3, tab_y, 0.8, 0.6, 0x401 | kLevel3);
    add(1278, "ID_PIGMENTS_TAB", nullptr, "Pigments", 3.8, tab_y, 0.8, 0.6, 0x401 | kLevel3);
  }

  add(28, "ID_CAPPING", nullptr, "Capping", 1.8, 9.25, 0.75, 0.75, 0x401);
  if (!pmu) add(1246, "ID_DEBUG_DEGASSER_POWER", nullptr, "Degasser", 2.55, 9.25, 0.75, 0.75,
                0x401 | kLevel2);
  const bool tanks_model =
      in.model == 7 || in.model == 9 || in.model == 10 || in.model == 11 || in.model == 14;
  // The tank count needs all eight colours. At most one of the two controls is built, and a PMU
  // model that fails this test gets neither.
  if (tanks_model && n == 8)
    // Beside the pressure unit's last buttons, which reach down to this row.
    add(1097, "ID_NUMBER_OF_TANKS", nullptr, "Number of tanks", pmu ? 7.0 : 6.25, 9.25, 1, 0.75,
        0x900 | kLevel3);
  else if (!pmu)
    add(1096, "ID_VACUUM_TYPE", nullptr, "Vacuum type", 3.5, 9.25, 1, 0.75, 0x900 | kLevel3);

  if (in.model == 12 || in.model == 13) {
    const double b = in.model == 12 ? 0.15 : 0.0;
    add(1244, "ID_INKSUPPLY_AIR_TRAP", nullptr, "Air trap", 7.8 - b, 9.35, 2, 0.3, 0x1001);
    add(1242, "ID_INKSUPPLY_DEGASSER_TRAP", nullptr, "Degasser trap", 7.8 - b, 9.65, 2, 0.3,
        0x1001);
    if (in.model == 12) {
      add(1245, "ID_INKSUPPLY_AIR_TRAP2", nullptr, "", 7.8, 9.35, 2, 0.3, 0x1001);
      add(1243, "ID_INKSUPPLY_DEGASSER_TRAP2", nullptr, "", 7.8, 9.65, 2, 0.3, 0x1001);
    }
  }

  if (in.pigments) {
    // Under the tabs on a pressure-unit machine.
    const double x0 = pmu ? 3 : 1, y0 = pmu ? std::max(5.5, tab_y + 0.8) : 7.8;
    constexpr int kEnable = 0x401 | kLevel3 | kHold;
    constexpr int kField = 0x2948 | kLevel3;
    // pdx and pdy place a control under the tabs on a PMU model, odx and ody in the bottom strip
    // otherwise, both from x0, y0. Control 1290 lands at x 4.8 in the first case and at 5.3, 8.1
    // in the second.
    struct P {
      int id;
      const char* name;
      const char* caption;
      double pdx, pdy, odx, ody, w, h;
      bool enable;
    };
    const P rows_p[] = {
        {1279, "ID_SPIT_ONIDLE_ENABLE", "SpittingOnIdle", 0.3, -0.1, 0.5, -0.2, 1, 0.52, true},
        {1280, "ID_SPIT_ONIDLE_FREQ", "Freq[sec]", 1.8, -0.2, 1.6, -0.3, 0.6, 0.6, false},
        {1281, "ID_SPIT_ONIDLE_COUNT", "Count[n]", 2.4, -0.2, 2.2, -0.3, 0.6, 0.6, false},
        {1282, "ID_SPIT_ONIDLE_DOT", "Dot[1-4]", 3.0, -0.2, 2.8, -0.3, 0.6, 0.6, false},
        {1284, "ID_SPIT_ONPRINT_ENABLE", "SpittingOnPrint", 0.3, 0.6, 0.5, 0.5, 1, 0.52, true},
        {1285, "ID_SPIT_ONPRINT_SPACE", "Space[mt]", 1.8, 0.5, 1.6, 0.4, 0.6, 0.6, false},
        {1286, "ID_SPIT_ONPRINT_COUNT", "Count[n]", 2.4, 0.5, 2.2, 0.4, 0.6, 0.6, false},
        {1287, "ID_SPIT_ONPRINT_DOT", "Dot[1-4]", 3.0, 0.5, 2.8, 0.4, 0.6, 0.6, false},
        {1288, "ID_SPIT_ONPRINT_POWERCOUNT", "PowerCnt[n]", 2.35, 1.2, 3.4, 0.4, 0.7, 0.6, false},
        {1289, "ID_ONIDLE_CLEAN_ENABLE", "CleaningOnIdle", 0.3, 2.0, 4.3, -0.2, 1, 0.52, true},
        {1290, "ID_ONIDLE_CLEAN_FREQ", "Freq[min]", 1.8, 1.8, 4.3, 0.3, 0.9, 0.7, false},
        {1291, "ID_RECIRC_ENABLE", "Recirculation", 0.3, 2.7, 5.5, -0.2, 1, 0.52, true},
        {1292, "ID_RECIRC_ONIDLE_FREQ", "Freq[min]", 1.8, 2.5, 5.5, 0.3, 0.9, 0.7, false},
        {1293, "ID_RECIRC_ONIDLE_DURATION", "Duration[sec]", 2.7, 2.5, 5.5, 1.0, 0.9, 0.7, false},
    };
    for (const P& r : rows_p)
      add(r.id, r.name, nullptr, r.caption, x0 + (pmu ? r.pdx : r.odx), y0 + (pmu ? r.pdy : r.ody),
          r.w, r.h, r.enable ? kEnable : kField);
  }
  return out;
}

// A given target receives the controls and the included menu, so another page can host this one;
// the clearing is done on this page.
void UI_PAGE_InkSupplyParms3::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  target->IncludePage("MenuParms", 1091);
  InkSupplyLayoutInput in;
  in.model = ModelId.load();
  in.colours = PanelColourCount();
  in.rows = Heads().ink_rows.load();
  in.group = WipingGroupSize(in.model);
  in.grouping = Ctrl().InkChannelMode.load();
  in.capping_type = static_cast<int>(PanelParm("InkSupply.Cleaning.CappingType"));
  in.pigments = PanelParm("InkSupply.Pigments.Enable") != 0;
  QELapp* app = GetApp();
  in.test_pump = app != nullptr && app->CommandLine().find("-test_pump") != std::string::npos;
  in.hps = PmuModel(in.model) && HighPrecisionSensor();
  // Empty strings in the layout mean no image or caption and are passed on as null.
  for (const StatusControl& c : InkSupplyLayout(in))
    target->AddControlsCopy(1, 0, 0, c.x, c.y, c.w, c.h, c.image.empty() ? nullptr : c.image.c_str(),
                            c.style, static_cast<short>(c.id), c.name.c_str(),
                            c.caption.empty() ? nullptr : c.caption.c_str(), nullptr);
}

void UI_PAGE_InkSupplyParms3::OnEnter() {
  InkSupplyPageShown = true;
  if (const auto* panel = dynamic_cast<const PlxPanel*>(MainPanel())) {
    for (int k = 0; k < kInks; ++k)
      GetWidget(ID_COLOR1 + k)
          ->SetImage(panel->InkDropIconName(static_cast<int>(ColourParm("InkSet.Color%d.ColorIndex", k)), 1),
                     false);
  }
  if (TestPmu)
    for (int id : kMenuEntries) GetWidget(id)->Enable(false);
  if (PmuModel(ModelId.load())) {
    // The pigment controls cover the same area as the PMU frame, so they start hidden behind the
    // lit PMU tab.
    GetWidget(ID_PMU_TAB)->SetLed(1, 1, false);
    for (int id : kPigmentIds) GetWidget(id)->Show(false);
  }
}

void UI_PAGE_InkSupplyParms3::OnLeave() { InkSupplyPageShown = false; }

void UI_PAGE_InkSupplyParms3::Update(bool tick) {
  // Only timer ticks advance the count, so the Update(false) calls made after a command do not
  // disturb the blinking below.
  refreshes_ += tick ? 1 : 0;
  const int model = ModelId.load();
  const bool pmu = PmuModel(model);
  const auto led = [&](int id, int value) { GetWidget(id)->SetValue(value != 0 ? 1 : 0); };
  GetWidget(28)->SetLed(CTRL_GetStatus(35) == 0 ? 1 : 0, CTRL_GetStatus(kCappingStatus) ? 1 : 3,
                        false);
  UnitsRecord& u = Units();
  if (pmu) {
    const PmuRecord& p = Pmu();
    const bool hps = HighPrecisionSensor();
    GetWidget(1267)->Enable(p.FaultLatch != 0);
    // With the high precision sensor the calibration button is disabled and its LED fixed.
    GetWidget(ID_PMU_CALIBRATION)->Enable(Level() >= 3 && !hps);
    const int source = p.CalibrationSource;
    if (hps)
      GetWidget(ID_PMU_CALIBRATION)->SetLed(1, 1, false);
    else
      GetWidget(ID_PMU_CALIBRATION)->SetLed(source != 0 ? 1 : 0, source == 1 ? 4 : 1, false);
    led(1130, CTRL_GetStatus(107));
    led(1138, CTRL_GetStatus(123));
    led(1146, CTRL_GetStatus(131));
    // Lets the counter fields print when there is no app core.
    static const MachineCounters none;
    PlxAppCore* app = GetAppCore();
    const MachineCounters& counters = app != nullptr ? app->MachineData().counters() : none;
    // The sign is turned for display: a tank value of -350 shows as 350.
    GetWidget(1248)->Printf("%d", static_cast<int>(-u.NegativeTankIn.Value()));
    GetWidget(1256)->Printf("%d", counters.vacuum_tank_cycles.load());
    GetWidget(1251)->Printf("%d", static_cast<int>(u.PositiveTankIn.Value()));
    GetWidget(1257)->Printf("%d", counters.pressure_tank_cycles.load());
    GetWidget(1253)->Printf("%d", static_cast<int>(p.LastVacuumCycleS));
    GetWidget(1254)->Printf("%d", static_cast<int>(p.LastPressureCycleS));
    const int seconds = counters.pump_seconds.load();
    // Days, hours, minutes and seconds: 100000 prints as 1:03:46:40.
    GetWidget(1255)->Printf("%d:%02d:%02d:%02d", seconds / 86400, seconds / 3600 % 24,
                            seconds / 60 % 60, seconds % 60);
    GetWidget(1258)->Printf("%d", counters.pump_starts.load());
    const ScaledPoint& tank = Plotter().InkSupply.meniscus;
    // The two tanks are scaled differently: 5000 here shows as -50.0, while the next field divides
    // by -10. The raw readings follow in the two fields after that.
    GetWidget(1259)->Printf("%.1f", tank.Value() / -100);
    GetWidget(1260)->Printf("%.1f", u.PmuAnalogIn3.Value() / -10);
    GetWidget(1261)->Printf("%d", static_cast<int>(tank.Raw()));
    GetWidget(1262)->Printf("%d", static_cast<int>(u.PmuAnalogIn3.Raw()));
    // Loaded once, so the null test and the print use the same pointer.
    const char* status = p.StatusText.load();
    GetWidget(ID_PMU_STATUS)->Printf("%s", status != nullptr ? status : "");
    led(1266, Plotter().PmuPid.enabled.Load());
    led(1270, u.DegasserTrapAlarm);
    // The board reports one degasser trap and no air trap: the second instances stay dark.
    led(1242, u.DegasserTrapAlarm);
    for (int id : {1243, 1244, 1245}) led(id, 0);
  }
  const int rows = std::clamp(Heads().ink_rows.load(), 0, kInks);
  // At least one head, since the sum is divided by it, and no more than HeadTemperature holds per
  // row.
  const int heads = std::clamp(static_cast<int>(PanelParm("HeadsLayout.HeadsPerColor")), 1,
                               InkRecord::kHeadsPerRow);
  for (int r = 0; r < rows; ++r) {
    double sum = 0;
    for (int h = 0; h < heads; ++h) sum += Ink().HeadTemperature[r][h];
    GetWidget(1234 + r)->Printf("%.1f", sum / heads);
  }
  const int n = PanelColourCount();
  const bool shared = Ctrl().CommonInkSupply.load() != 0;
  const bool pairing = Pairing(model);
  const bool ready = Ctrl().InkSupplyReady.load() != 0;
  // Bit k is set while colour k is filling. The mask is complete before the colour loop because on
  // a shared supply one filling colour locks every colour's valves.
  unsigned filling = 0;
  for (int k = 0; k < kInks; ++k)
    if (InkPumps().FillUpRequest[k].status == 1) filling |= 1u << k;
  for (int k = 0; k < n; ++k) {
    GetWidget(ID_MENISCUS1 + k)->Printf("%.1f", static_cast<double>(Ink().InkPressure[k]));
    led(1122 + k, CTRL_GetStatus(99 + k));
    led(1114 + k, CTRL_GetStatus(115 + k));
    if (!pmu) {
      led(1130 + k, CTRL_GetStatus(107 + k));
      led(1138 + k, CTRL_GetStatus(123 + k));
      led(1146 + k, CTRL_GetStatus(131 + k));
    }
    led(1154 + k, CTRL_GetStatus(45 + k));
    // Status 163 + k swaps the drop for the low-ink icon. Otherwise status 147 + k makes the drop
    // blink, shown on odd tick counts and hidden on even ones.
    if (CTRL_GetStatus(163 + k) != 0) {
      GetWidget(ID_COLOR1 + k)->Show(false);
      GetWidget(1226 + k)->Show(true);
    } else {
      GetWidget(1226 + k)->Show(false);
      GetWidget(ID_COLOR1 + k)->Show(CTRL_GetStatus(147 + k) == 0 || (refreshes_ & 1) != 0);
    }
    const bool loading_disabled = ColourParm("InkSupply.Color%d.DisableInkLoading", k) != 0;
    const FillUpRecord& fill = InkPumps().FillUpRequest[k];
    // The button needs loading enabled, level state 2, a clear waste tank status and a ready
    // supply. Within that, a pending request can be cancelled in any status, while a new one needs
    // status 0.
    GetWidget(ID_INK1_FILL_UP + k)
        ->Enable(!loading_disabled && Ink().InkLevelState[k] == 2 &&
                 (fill.request != 0 || fill.status == 0) &&
                 CTRL_GetStatus(kWasteTankStatus) == 0 && ready);
    bool valves;
    if (shared)
      valves = filling == 0 && ready;
    else
      valves = (filling & (1u << k)) == 0 && ready;
    for (int base : {1130, 1122, 1114, 1138, 1146, 1154}) GetWidget(base + k)->Enable(valves);
    // With a shared supply and pairing, colours 4 to 7 follow colours 3 to 0 through OnCommand, so
    // their own buttons stay disabled.
    GetWidget(1098 + k)->Enable(valves && !(shared && pairing && k >= 4));
    if (Level() >= 4) {
      GetWidget(ID_INK1_FILL_UP + k)->Printf("F [%d]", static_cast<int>(fill.load_seconds));
    }
    const int state = fill.status;
    QELwidget* f = GetWidget(ID_INK1_FILL_UP + k);
    if (state == 3 || state == 1)
      f->SetLed(fill.request != 0 ? 1 : 0, state == 3 ? 3 : 1, false);
    else
      f->SetValue(fill.request != 0 ? 1 : 0);
    GetWidget(1098 + k)->SetLed(loading_disabled ? 1 : 0, 2, false);
    led(1194 + k, u.CarriageInputsEven[k]);
    led(1202 + k, u.CarriageInputsOdd[k]);
    if (model == 12) {
      led(1210 + k, u.CarriageInputsEven[k + 8]);
      led(1218 + k, u.CarriageInputsOdd[k + 8]);
    }
  }
  for (int k = n; k < kInks; ++k) GetWidget(1226 + k)->Show(false);
  led(1246, CTRL_GetStatus(98));
  const bool pigments = PanelParm("InkSupply.Pigments.Enable") != 0;
  if (!pigments) GetWidget(ID_PIGMENTS_TAB)->Enable(false);
  if (!pmu) GetWidget(ID_PMU_TAB)->Enable(false);
  // Skipped on a PMU machine while the PMU tab is shown, as these controls are then hidden. The
  // number fields follow their enable switches.
  if (pigments && (!pmu || tab_ == 1)) {
    const auto on = [](const char* name) { return PanelParm(name) != 0; };
    for (int id : {1280, 1281, 1282}) GetWidget(id)->Enable(on("InkSupply.Spitting.OnIdleEnable"));
    for (int id : {1285, 1286, 1287, 1288})
      GetWidget(id)->Enable(on("InkSupply.Spitting.OnPrintEnable"));
    GetWidget(1290)->Enable(on("InkSupply.OnIdleCleaning.Enable"));
    for (int id : {1292, 1293}) GetWidget(id)->Enable(on("InkSupply.Recirculation.Enable"));
  }
}

// Tab 0 is the PMU panel, tab 1 the pigments. Both lists must be switched together because they
// occupy the same area, and tab_ tells Update which one is shown.
void UI_PAGE_InkSupplyParms3::ShowTab(int tab) {
  tab_ = tab;
  for (int id : kPigmentIds) GetWidget(id)->Show(tab == 1);
  for (int id : kPmuIds) GetWidget(id)->Show(tab == 0);
  GetWidget(ID_PMU_TAB)->SetLed(tab == 0 ? 1 : 0, 1, false);
  GetWidget(ID_PIGMENTS_TAB)->SetLed(tab == 1 ? 1 : 0, 1, false);
}

void UI_PAGE_InkSupplyParms3::FillUp(int k) {
  FillUpRecord& record = InkPumps().FillUpRequest[k];
  // No move is made to cancel, when status 34 is set, or in the PMU test mode. A command that
  // returns 0 ends the method before the request changes, so nothing starts filling.
  if (record.request == 0 && CTRL_GetStatus(kHeadsRaisedStatus) == 0 && !TestPmu) {
    // The carriage first stands over the capping with the capping open.
    if (ServiceCommand(CMD_SET_CAPPING | kCtrlWaitFlag, 0) == 0) return;
    // JogSpeed acts as a percentage of the range. Multiplying first keeps the fraction: 30 of 50
    // gives 15, where 30 / 100 alone would be 0.
    const int speed = static_cast<int>(PanelParm("Motion.Carriage.JogSpeed")) *
                      static_cast<int>(PanelParm("Motion.Carriage.MaxSpeedRange")) / 100;
    if (ServiceCommand(CMD_X_POSITION | kCtrlWaitFlag,
                       static_cast<int>(PanelParm("Motion.Carriage.CappingPosition")), 0, speed, 0,
                       0, 0) == 0)
      return;
  }
  const std::uint8_t request = record.request != 0 ? 0 : 1;
  record.request = request;
  // The partner takes the same value instead of toggling its own, so the two requests agree
  // afterwards: k = 2 also sets 5.
  if (Pairing(ModelId.load())) InkPumps().FillUpRequest[kInks - 1 - k].request = request;
  Update(false);
}

// Copies an edited setpoint to its neighbours: on models 4, 7, 10 and 14 an edit of index 5 sets 4
// and 5, on model 8 it sets 4 to 7. On other models nothing is copied. The value is cut to a whole
// number first.
void UI_PAGE_InkSupplyParms3::CopyTemperature(int r) {
  const int model = ModelId.load();
  const int v = static_cast<int>(QELparm::ById(ID_TARGET_TEMP1 + r).Value());
  int first = r, count = 1;
  if (model == 4 || model == 7 || model == 10 || model == 14) {
    first = r & ~1;
    count = 2;
  } else if (model == 8) {
    first = r < 4 ? 0 : 4;
    count = 4;
  } else {
    return;
  }
  for (int i = first; i < first + count && i < kInks; ++i) {
    QELparm::ById(ID_TARGET_TEMP1 + i).Set(v, true);
    GetWidget(ID_TARGET_TEMP1 + i)->RefreshValue();
  }
}

// Works out the offset that brings the reading into line with a pressure typed by the operator.
// The stored offset is left alone on PMU models and when EditParameter returns false.
void UI_PAGE_InkSupplyParms3::CalibrateOffset(int k) {
  QELparm& entered = QELparm::ById(ID_ENTERED_PRESSURE);
  entered.Set(0, false);
  if (PmuModel(ModelId.load())) return;
  QELpanel* panel = MainPanel();
  if (panel == nullptr || !panel->EditParameter("Enter current pressure (mbar)", &entered, false))
    return;
  double p = entered.Value();
  // The pressure is taken as negative whichever sign is typed: 50 becomes -50.
  if (p > 0) p = -p;
  const int slot = OffsetSlot(Ctrl().InkChannelMode.load(), k);
  char name[64];
  Key(name, "InkSupply.Color%d.NegPressFeedbackOffset", slot);
  QELparm* offset = QELparm::Find(name);
  // The old offset is cleared and the status updated before the reading is used, or the new offset
  // would be worked out from a value that still contains the old one.
  offset->Set(0, true);
  CTRL_UpdateInkStatus();
  const OffsetResult r =
      PressureOffset(Ink().InkPressure[slot], p, PanelParm("Motion.Carriage.InkTanksHeight"));
  if (r.clamped) {
    // Past the signed byte the stored offset would wrap round to the other sign.
    LogPrint(GetLog(), Category(), "Pressure offset of colour %d held at %d (reading %.1f, entered %.0f)",
             slot + 1, r.offset, static_cast<double>(Ink().InkPressure[slot]), p);
    if (auto* plx = dynamic_cast<PlxPanel*>(panel)) {
      char text[128];
      std::snprintf(text, sizeof text, "Pressure offset out of range: held at %d mbar", r.offset);
      plx->OkBox(text);
    }
  }
  offset->Set(r.offset, true);
  CTRL_UpdateInkStatus();
}

bool UI_PAGE_InkSupplyParms3::OnCommand(int id, bool async) {
  // The actions below belong to the first, synchronous call; an async one goes to OnControl.
  if (async) return OnControl(id, async);
  const int model = ModelId.load();
  // Reads the channel's status and sets the opposite, then has the pages updated so the lamp can
  // follow without waiting for a tick.
  const auto toggle = [](int channel) {
    CTRL_SetOutput(channel, CTRL_GetStatus(channel) == 0 ? 1 : 0);
    if (auto* panel = dynamic_cast<PlxPanel*>(MainPanel())) panel->UpdatePages(false);
  };
  if (id >= ID_COLOR1 && id < ID_COLOR1 + kInks) {
    // Below level 4 the click is swallowed: true reports it handled with nothing changed.
    if (Level() < 4) return true;
    const int k = id - ID_COLOR1;
    const int value = GetWidget(id)->pressed() ? 1 : 0;
    InkPumps().ManualPump[k] = static_cast<std::uint8_t>(value);
    LogPrint(GetLog(), Category(), "Plotter.InkSupply.ForceLoading[%d]=%d", k, value);
    return true;
  }
  if (id == 1096) {
    CTRL_SetOutput(98, static_cast<int>(PanelParm("InkSupply.VacuumType")));
    return true;
  }
  if (id >= 1098 && id < 1098 + kInks) {
    const int k = id - 1098;
    const int value = static_cast<int>(QELparm::ById(id).Value());
    CTRL_SetOutput(139 + k, value);
    if (Pairing(model)) {
      // Colour k mirrors to 7 - k: for k = 2 that is parameter 1103 and channel 139 + 5 = 144.
      QELparm::ById(1098 + kInks - 1 - k).Set(value, true);
      CTRL_SetOutput(146 - k, value);
      Update(false);
    }
    return true;
  }
  if (id >= ID_INK1_FILL_UP && id < ID_INK1_FILL_UP + kInks) {
    FillUp(id - ID_INK1_FILL_UP);
    return true;
  }
  // First control id and first channel of each run; Update reads the same pairs. Id 1116 is offset
  // 2 from 1114 and toggles channel 117.
  const struct {
    int first, channel;
  } valves[] = {{1114, 115}, {1122, 99}, {1130, 107}, {1138, 123}, {1146, 131}, {1154, 45}};
  for (const auto& v : valves) {
    if (id >= v.first && id < v.first + kInks) {
      toggle(v.channel + id - v.first);
      return true;
    }
  }
  if (id >= ID_TARGET_TEMP1 && id < ID_TARGET_TEMP1 + kInks) {
    CopyTemperature(id - ID_TARGET_TEMP1);
    return true;
  }
  if (id >= ID_MENISCUS1 && id < ID_MENISCUS1 + kInks) {
    CalibrateOffset(id - ID_MENISCUS1);
    return true;
  }
  switch (id) {
    case 1246:
      toggle(98);
      return true;
    case 1266:
      Plotter().PmuPid.Enable(!Plotter().PmuPid.enabled.Load());
      return true;
    case 1267:
      Pmu().FaultLatch = 0;
      return true;
    case ID_PMU_CALIBRATION:
      RunPmuCalibration(*this);
      return true;
    case ID_PMU_TAB:
      ShowTab(0);
      return true;
    case ID_PIGMENTS_TAB:
      ShowTab(1);
      return true;
    default:
      return OnControl(id, async);
  }
}

void UI_PAGE_InkSupplyParms3::FlashMessage(int duration_ms, const char* text) {
  PmuCalibrationFlash(duration_ms, text);
}
