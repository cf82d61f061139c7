/*
 * Lays out the general settings as one column of labelled inputs, leaving out rows that the model
 * or its options do not need. Build asks Present about each row twice, first to count and then to
 * place, and from the count derives a row distance at which everything ends above the glue key or
 * the screen's lower edge. The two info panes follow the table's rows, then a simulator row and
 * the glue key where they apply.
 */
#include <algorithm>

#include "app/core/plx_startup.h"
#include "frameworklib/ui/ui_style.h"
#include "ui/plx_panel_internal.h"
#include "ui/settings_pages.h"

namespace {

constexpr int kLabel = UI_PLAIN | UI_RIGHT | UI_FONT_MEDIUM;
constexpr int kUnit = UI_PLAIN | UI_LEFT | UI_FONT_MEDIUM;
constexpr int kValue = UI_INPUT | UI_CENTER | UI_FONT_NONE;
constexpr int kWideValue = UI_INPUT | UI_FONT_NONE;
constexpr double kRowStep = 0.7;
constexpr double kFirstRowY = 0.7;
constexpr double kPaneGap = 0.5;
constexpr double kGlueY = 9.25;
// The lowest top of a row that still ends on the screen (ten rows of cells, 0.55 high rows).
constexpr double kLastRowTop = 9.4;

// Each value has its case in Present; a new one without a case there would hide its rows.
enum class When : unsigned char {
  Always, SeveralHeadsPerColour, WasherModels, Dryer, StaticBars, PressureRoll, RollModels,
  InkDustExauster, UnwinderModels,
};

// A row that names no style or width gets a centred input 0.75 wide, which ends at 6.0, where the
// unit label starts. A wider row therefore has to go without a unit, as the exauster row does.
struct Row {
  const char* label;
  short id;
  const char* id_name;
  const char* unit;  // null: none
  When when;
  int style = kValue;
  double width = 0.75;
};

// The rows in their order; the X overrun row has a second input (949) beside the first.
constexpr Row kRows[] = {
    {"<Active heads>", 211, "ID_ACTIVEHEADSROWS", nullptr, When::SeveralHeadsPerColour},
    {"<Limit carriage speed to>", 212, "ID_CARRIAGE_SPEED_LIMIT", "%", When::Always},
    {"<Shaded scan lines>", 956, "ID_SHADED_PASS_SIZE", nullptr, When::Always},
    {"<Head heater enabled for>", 213, "ID_HEAD_HEATER_TIMEOUT", "<minutes>", When::Always},
    {"<End of print feeding>", 974, "ID_END_OF_PRINT_FEEDING", "mm", When::Always},
    {"<SmartBidi feeding lines>", 955, "ID_SMART_BIDIR_SIZE", nullptr, When::Always},
    {"<Washer timeout>", 971, "ID_WASHER_TIMEOUT", "<seconds>", When::WasherModels},
    {"<Heater/Dryer timeout>", 970, "ID_HEATERS_TIMEOUT", "<seconds>", When::Dryer},
    {"<Electrostatic bars timeout>", 214, "ID_STATIC_BARS_TIMEOUT", "<seconds>", When::StaticBars},
    {"<Pressure roll timeout>", 973, "ID_PRESSURE_ROLL_TIMEOUT", "<seconds>", When::PressureRoll},
    {"<X overrun (start/end)>", 948, "ID_X_OVERRUN_MM_START", "mm", When::RollModels},
    {"<Ink dust exauster>", 911, "ID_ENABLE_INK_DUST_EXAUSTER", nullptr, When::InkDustExauster,
     UI_INPUT | UI_LEFT | UI_FONT_NONE, 2.0},
    {"<Roll diameter of media near end warning>", 222, "ID_MEDIA_NEAR_END_DIAMETER", "mm",
     When::UnwinderModels},
};

// Combines the model number with the panel's option parameters. Both passes in Build must get the
// same answer for a row, or the computed distance would not fit the rows placed.
bool Present(When when, int model) {
  switch (when) {
    case When::Always: return true;
    case When::SeveralHeadsPerColour: return PanelParm("HeadsLayout.HeadsPerColor") >= 2;
    case When::WasherModels: return (model >= 0 && model <= 6) || model == 12 || model == 13;
    case When::Dryer: return PanelParm("Options.EnableDryer") != 0;
    case When::StaticBars: return PanelParm("Options.EnableStaticBars") != 0;
    case When::PressureRoll: return PanelParm("Options.PressureRoll") != 0;
    case When::RollModels: return model == 12 || model == 13;
    case When::InkDustExauster: return PanelParm("Options.InkDustExauster") != 0;
    case When::UnwinderModels: return model == 10 || model == 11 || model == 14;
  }
  return false;
}

}  // namespace

void UI_PAGE_GeneralSettings::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuSettings", 210);
  const int model = ModelId.load();
  // Labels are numbered as they are placed, so the id of a label depends on which rows are
  // present.
  short label_id = ID_FIRST_LABEL;
  const auto label = [&](double x, double y, double w, int style, const char* text) {
    AddControls(1, 0, 0, x, y, w, 0.55, nullptr, style, label_id++, "label++", text, nullptr);
  };
  const bool glue_model = model == 0 || model == 1 || model == 2 || model == 4 || model == 5 ||
                          model == 6;
  // The glue key needs both a fitting model and the moving roll option switched off.
  const bool glue = glue_model && PanelParm("Options.EnableMovingRoll") == 0;
  // The lowest row stays a row above the glue key, or on the screen. A machine with every
  // optional row would run past it at the usual step: the rows then stand closer, in their order.
  const double last_top = glue ? kGlueY - kRowStep : kLastRowTop;
  int rows = 0;
  for (const Row& row : kRows) rows += Present(row.when, model) ? 1 : 0;
  // Counts the distances from the first row to the lowest one: the table's rows, one between the
  // panes, the gap as a part of a row, and one for the simulator row.
  const double steps = rows + 1 + kPaneGap / kRowStep + (SimulatorMode ? 1 : 0);
  // Example with the glue key, 11 rows and no simulator: last_top is 8.55 and steps about 12.71,
  // so the step becomes 7.85 / 12.71, about 0.62, and the right pane lands at 8.55. With 9 rows
  // the usual 0.7 fits.
  const double step = std::min(kRowStep, (last_top - kFirstRowY) / steps);
  double y = kFirstRowY;
  for (const Row& row : kRows) {
    if (!Present(row.when, model)) continue;
    label(1.25, y, 3.95, kLabel, row.label);
    // The second input takes the place where the unit usually stands, so the unit moves on to
    // 6.85.
    if (row.id == 948) {
      AddControls(1, 0, 0, 5.25, y, 0.75, 0.55, nullptr, kValue, 948, "ID_X_OVERRUN_MM_START",
                  "<X start overrun>", nullptr);
      AddControls(1, 0, 0, 6.05, y, 0.75, 0.55, nullptr, kValue, 949, "ID_X_OVERRUN_MM_END",
                  "<X end overrun>", nullptr);
      label(6.85, y, 1.0, kUnit, row.unit);
    } else {
      AddControls(1, 0, 0, 5.25, y, row.width, 0.55, nullptr, row.style, row.id, row.id_name,
                  row.label, nullptr);
      if (row.unit != nullptr) label(6.0, y, 1.0, kUnit, row.unit);
    }
    y += step;
  }
  // The panes sit half a row apart from the settings above them.
  y += kPaneGap * step / kRowStep;
  label(1.25, y, 3.95, kLabel, "<Left info pane>");
  AddControls(1, 0, 0, 5.25, y, 2.0, 0.55, nullptr, kWideValue, 217, "ID_LEFT_INFO_PANE", "",
              nullptr);
  y += step;
  label(1.25, y, 3.95, kLabel, "<Right info pane>");
  AddControls(1, 0, 0, 5.25, y, 2.0, 0.55, nullptr, kWideValue, 218, "ID_RIGHT_INFO_PANE", "",
              nullptr);
  // With the glue key and 7 rows the right pane is at 6.8: 2.7 further would be 9.5, so the row is
  // pulled up to 8.55. It stays at least one step below the pane in any case.
  if (SimulatorMode) {
    // 2.7 rows below the panes, unless that lies under the glue key or below the screen.
    y = std::max(y + step, std::min(y + 2.7, last_top));
    label(1.25, y, 3.95, kLabel, "Ink consumption computation");
    AddControls(1, 0, 0, 5.25, y, 2.0, 0.55, nullptr, kWideValue, 216,
                "ID_ENABLE_INK_COMPUTATION", "", nullptr);
  }
  if (glue) {
    AddControls(1, 0, 0, 5.0, kGlueY, 3.0, 0.75, nullptr,
                UI_BUTTON | UI_CENTER | UI_FONT_MEDIUM | 1, ID_GLUE_APPLICATION_MODE,
                "ID_GLUE_APPLICATION_MODE", "<Glue application mode>", nullptr);
  }
}
