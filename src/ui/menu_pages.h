#pragma once
// The three menu bars of the information, parameter and settings screens: pages of their own
// ("MenuInfo", "MenuParms", "MenuSettings") that the screens include with their own entry
// marked. Every button is one grid cell in column 0, one per row from the top, with the back
// button in row 9. Which buttons a bar holds depends on the model and the machine's options;
// MenuButtons gives them as one table.
//
// Threads: Build on the user-interface thread; MenuButtons is pure.

#include <vector>

#include "frameworklib/ui/page.h"

enum class PlxMenu { Info, Parms, Settings };

// What a bar's buttons depend on.
struct PlxMenuOptions {
  int model = 0;
  bool printed_jobs_list = true;     // "Settings.DisablePrintjobList" off
  bool environment_sensor = false;   // the machine reports its room sensor
};

struct PlxMenuButton {
  int row = 0;
  int id = 0;
  const char* id_name = nullptr;
  const char* caption = nullptr;  // null: none
  const char* image = nullptr;    // null: none
};

// The buttons of a bar, in row order.
std::vector<PlxMenuButton> MenuButtons(PlxMenu menu, const PlxMenuOptions& options);
// The options of the running program: the model, the parameter and the machine's sensor.
PlxMenuOptions CurrentMenuOptions();

// A menu page: its Build adds its buttons into the page being built (itself when shown alone).
class PlxMenuPage : public QELpage {
 public:
  explicit PlxMenuPage(PlxMenu menu) : menu_(menu) {}
  void Build(QELpage* target) override;

 private:
  PlxMenu menu_;
};

class UI_PAGE_MenuInfo final : public PlxMenuPage {
 public:
  UI_PAGE_MenuInfo() : PlxMenuPage(PlxMenu::Info) {}
};
class UI_PAGE_MenuParms final : public PlxMenuPage {
 public:
  UI_PAGE_MenuParms() : PlxMenuPage(PlxMenu::Parms) {}
};
class UI_PAGE_MenuSettings final : public PlxMenuPage {
 public:
  UI_PAGE_MenuSettings() : PlxMenuPage(PlxMenu::Settings) {}
};
