#pragma once
// The ink supply parameters page ("InkSupplyParms3"): per colour the temperature and meniscus
// setpoints, the measured pressure, the valves, the fill-up, the loading lock and the capping
// pumps, with the head temperatures and the level sensors; on the pressure-unit models the PMU
// panel (tank pressures, pump statistics, carriage-tank sensors, status, fault reset, PID switch,
// calibration) and, with pigment inks, the pigments panel behind a second tab.
//
// Threads: user-interface thread only (the calibration too: it keeps the thread busy and redraws
// the pages itself). The machine control and the loop write the values shown; the page writes
// single bytes (requests, flags, outputs) that they read.

#include <string>
#include <vector>

#include "frameworklib/ui/page.h"
#include "ui/status_controls_page.h"

struct InkSupplyLayoutInput {
  int model = 0;
  int colours = 0;         // "HeadsLayout.NumberOfColors"
  int rows = 0;            // head rows, 0 before the head link starts
  int group = 1;           // head rows per temperature setpoint
  int grouping = 0;        // meniscus grouping: 0 per colour, 1 per pair, 2 one for all
  int capping_type = 0;    // "InkSupply.Cleaning.CappingType": 2 has no capping pumps
  bool pigments = false;   // "InkSupply.Pigments.Enable"
  bool test_pump = false;  // "-test_pump" on the command line
  bool hps = false;        // the PMU board carries the high-precision sensor
};
// The page's controls in the order they are added, without the menu.
std::vector<StatusControl> InkSupplyLayout(const InkSupplyLayoutInput& in);
// Models 8 and 10 to 14: the ink supply is a pressure management unit.
bool PmuModel(int model);
// The offset slot of colour k by meniscus grouping.
int OffsetSlot(int grouping, int colour);

// The sensor offset the calibration stores, held to the parameter's range: the raw difference
// and whether it had to be clamped.
struct OffsetResult {
  int offset = 0;
  bool clamped = false;
};
OffsetResult PressureOffset(double pressure, double entered, double tanks_height);

class UI_PAGE_InkSupplyParms3 final : public QELpage {
 public:
  static constexpr int ID_COLOR1 = 119;
  static constexpr int ID_INK1_FILL_UP = 1106;
  static constexpr int ID_TARGET_TEMP1 = 1178;
  static constexpr int ID_MENISCUS1 = 1186;
  static constexpr int ID_PMU_STATUS = 1268;
  static constexpr int ID_PMU_CALIBRATION = 1269;
  static constexpr int ID_PMU_TAB = 1277;
  static constexpr int ID_PIGMENTS_TAB = 1278;
  static constexpr int ID_ENTERED_PRESSURE = 1093;

  void Build(QELpage* target) override;
  void OnEnter() override;
  void OnLeave() override;
  void Update(bool tick) override;
  bool OnCommand(int id, bool async) override;

  // The progress text of the calibration, blinking for durationMs on the status field.
  void FlashMessage(int duration_ms, const char* text);
  int tab() const { return tab_; }

 private:
  void FillUp(int k);
  void CopyTemperature(int r);
  void CalibrateOffset(int k);
  void ShowTab(int tab);

  int tab_ = 0;
  int refreshes_ = 0;
};
