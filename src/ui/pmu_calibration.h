#pragma once
// The pressure unit's calibration, started from the ink supply page: the vacuum sensor's line
// through the reading at a pressure the operator reads on an external instrument and the reading
// at atmospheric pressure, the point stored in the ink-supply board (or, when the board cannot
// store it, in two parameters), and the page "PMU_calibration_page" that the keyboard shows
// beside its keys while the operator types the pressure.
//
// Threads: the user-interface thread, busy for the whole sequence; the PMU control on the loop
// reads the calibration-active flag, the valves, the regulator and the conversion (atomics).

#include <cstdint>

#include "frameworklib/ui/page.h"

class UI_PAGE_InkSupplyParms3;

// The whole sequence; nothing while the PMU's fault latch is set.
void RunPmuCalibration(UI_PAGE_InkSupplyParms3& page);
// The blinking progress text: shown for the first 500 ms of every second of durationMs, the pages
// redrawn and 500 ms slept per step.
void PmuCalibrationFlash(int duration_ms, const char* text);
// Tests: each flash step's text with the monotonic milliseconds it was shown at; null: none.
void SetPmuCalibrationObserver(void (*observer)(std::int64_t ms, const char* text));

class UI_PAGE_PMU_calibration_page final : public QELpage {
 public:
  void Build(QELpage* target) override;
  void OnEnter() override;
};
