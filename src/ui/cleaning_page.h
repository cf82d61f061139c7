#pragma once
// The cleaning page ("Cleaning"): the colours to clean and the three cleaning intensities, the
// internal test print and its start, the capping pumps, the maintenance position, the belt washer
// and its anti-foam dose, the automatic cleaning during printing and the direction keypad. The
// cleaning, washer, capping and test-print commands themselves are the main panel's.
//
// Threads: user-interface thread. While a cleaning runs on the panel's worker the page leaves
// its enable states as they are (it reads the cleaning's flag, an atomic).

#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

struct CleaningLayoutInput {
  int model = 0;
  int colours = 0;       // "HeadsLayout.NumberOfColors"
  int capping_type = 0;  // "InkSupply.Cleaning.CappingType": 2 has no capping pumps
};
// The page's controls in the order they are added, without the keypad.
std::vector<StatusControl> CleaningLayout(const CleaningLayoutInput& in);

struct CleanableInput {
  int colour = 0;
  int colours = 0;
  bool installed = false;
  bool loading_disabled = false;
  bool low = false;         // status channel 163 + colour
  bool waste_full = false;  // status channel 42
};
// A colour the operator may select for a manual cleaning.
bool ColourCleanable(const CleanableInput& in);
// Colour k and colour 7 - k share one tank: models 10, 11 and 14 with "4 tanks" (1).
bool CleaningTankPairing(int model, int tanks);

class UI_PAGE_Cleaning final : public QELpage {
 public:
  static constexpr int ID_CLEANCOLOR1 = 131;
  static constexpr int ID_AUTOCLEANTYPE = 139;
  static constexpr int ID_AUTOCLEANFREQUENCY = 140;
  static constexpr int ID_AUTOCLEANCOLOR1 = 141;
  static constexpr int ID_BACK_FROM_CLEANING = 151;

  void Build(QELpage* target) override;
  void OnEnter() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;
};
