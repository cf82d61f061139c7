/*
 * Holds the three menu bars as one table and filters it into the buttons of a single bar. A page's
 * Build reads the current model and options, has MenuButtons pick the matching entries and number
 * their rows, and adds the result to whichever page is being built.
 */
#include "ui/menu_pages.h"

#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/ui_style.h"
#include "machine/ink_channels.h"

namespace {

enum class Shown { Always, PrintedJobsList, EnvironmentSensor, HeadVoltages };

// One row of a bar; row -1 takes the row after the previous button shown.
struct Entry {
  PlxMenu menu;
  int row;
  int id;
  const char* id_name;
  const char* caption;
  const char* image;
  Shown shown;
};

constexpr int kNext = -1;
constexpr int kBackRow = 9;

// Table order is display order, as rows are counted off while walking it. The full Parms bar
// already uses rows 0 to 8, so another kNext entry there would land on the back button in row 9.
constexpr Entry kEntries[] = {
    {PlxMenu::Info, kNext, 155, "ID_PRINTEDJOBS", "<Printed jobs>", nullptr, Shown::PrintedJobsList},
    {PlxMenu::Info, kNext, 154, "ID_ENVHISTORY", "<Environment>", nullptr,
     Shown::EnvironmentSensor},
    {PlxMenu::Info, kNext, 157, "ID_FIRMWARE", "Firmware", nullptr, Shown::Always},
    {PlxMenu::Info, kNext, 170, "ID_INSTALLED_HEADS", "Heads", nullptr, Shown::Always},
    {PlxMenu::Info, kBackRow, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back", Shown::Always},

    {PlxMenu::Parms, kNext, 1339, "ID_DEBUG", "Motion\nDiagnostics", nullptr, Shown::Always},
    {PlxMenu::Parms, kNext, 1334, "ID_HEADS_DIAGNOSTICS", "Heads\nDiagnostics", nullptr,
     Shown::Always},
    {PlxMenu::Parms, kNext, 1091, "ID_INKSUPPLYPARMS", "Ink supply", nullptr, Shown::Always},
    {PlxMenu::Parms, kNext, 290, "ID_HEADS_LAYOUT", "Heads\nlayout", nullptr, Shown::Always},
    {PlxMenu::Parms, kNext, 432, "ID_HEADS_ALIGNMENT_PAGE", "Heads\nalignment", nullptr,
     Shown::Always},
    {PlxMenu::Parms, kNext, 585, "ID_HEADS_VOLTAGES", "Heads\nvoltages", nullptr,
     Shown::HeadVoltages},
    {PlxMenu::Parms, kNext, 909, "ID_MECHPARMS", "Mechanical\nparameters", nullptr, Shown::Always},
    {PlxMenu::Parms, kNext, 1296, "ID_ADVANCEDTEST", "Test", nullptr, Shown::Always},
    {PlxMenu::Parms, kNext, 1437, "ID_DEBUG_VIEWLOG_FROM_PARMS", "Logs", nullptr, Shown::Always},
    {PlxMenu::Parms, kBackRow, 1469, "ID_SAVEPARMS", nullptr, "Icon_Back", Shown::Always},

    {PlxMenu::Settings, kNext, 210, "ID_SETTINGS", nullptr, "Icon_Settings", Shown::Always},
    {PlxMenu::Settings, kNext, 236, "ID_INKSET", nullptr, "Icon_Inkset", Shown::Always},
    {PlxMenu::Settings, kNext, 270, "ID_PASSWORDS", nullptr, "Icon_Key", Shown::Always},
    {PlxMenu::Settings, kNext, 224, "ID_SYSTEM_SETTINGS", nullptr, "Icon_Parameters",
     Shown::Always},
    {PlxMenu::Settings, kBackRow, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back", Shown::Always},
};

// The models without head-voltage trims.
bool HasHeadVoltages(int model) {
  // True for models other than 4, 7, 8, 10 and 14; those five lose the voltages button.
  return model != 4 && model != 7 && model != 8 && model != 10 && model != 14;
}

bool IsShown(Shown shown, const PlxMenuOptions& o) {
  switch (shown) {
    case Shown::Always:
      return true;
    case Shown::PrintedJobsList:
      return o.printed_jobs_list;
    case Shown::EnvironmentSensor:
      return o.environment_sensor;
    case Shown::HeadVoltages:
      return HasHeadVoltages(o.model);
  }
  return false;
}

}  // namespace

std::vector<PlxMenuButton> MenuButtons(PlxMenu menu, const PlxMenuOptions& options) {
  std::vector<PlxMenuButton> out;
  int next = 0;
  for (const Entry& e : kEntries) {
    if (e.menu != menu || !IsShown(e.shown, options)) continue;
    // Only shown entries use up a number, so a hidden one leaves no gap: on model 8 the voltages
    // button drops out and id 909 moves from row 6 to row 5. A fixed row does not advance the
    // count.
    const int row = e.row == kNext ? next++ : e.row;
    // The text pointers lead to string literals, so a button may be kept after this call returns.
    out.push_back({row, e.id, e.id_name, e.caption, e.image});
  }
  return out;
}

PlxMenuOptions CurrentMenuOptions() {
  PlxMenuOptions o;
  o.model = ModelId.load();
  const QELparm* list_off = QELparm::FindExisting("Settings.DisablePrintjobList");
  // The parameter switches the list off, so a missing parameter or a value of 0 shows it.
  o.printed_jobs_list = list_off == nullptr || list_off->Value() == 0;
  o.environment_sensor = Ink().EnvValid != 0;
  return o;
}

void PlxMenuPage::Build(QELpage* target) {
  // This empties the menu page itself, while the buttons go to target, which is another page when
  // a screen includes the bar.
  ClearControls();
  if (target == nullptr) target = this;
  for (const PlxMenuButton& b : MenuButtons(menu_, CurrentMenuOptions())) {
    target->AddControls(1, 0, 0, 0, b.row, 1, 1, b.image, UI_BUTTON, static_cast<short>(b.id),
                        b.id_name, b.caption, nullptr);
  }
}
