/*
 * Calibrates the vacuum sensor from two readings, one under a vacuum the operator measures and one
 * vented to atmosphere, and turns them into the gain and offset of a straight line.
 * RunPmuCalibration drives the sequence: it sets the manual hold, switches regulator and valves
 * itself, takes both readings, stores the result and then restores the target pressure. Progress
 * reaches the screen through the shared status text, which the blinking helper also writes. The
 * small page at the end holds the warning shown while the pressure is typed.
 */
#include "ui/pmu_calibration.h"

#include <atomic>
#include <cmath>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "machine/pmu.h"
#include "platform/clock.h"
#include "ui/ink_supply_page.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_internal.h"


namespace {

constexpr int kHighPressureValve = 107, kNegativeValve = 123, kAtmosphericValve = 131;
constexpr int kEnteredPressure = 1093;

std::atomic<void (*)(std::int64_t, const char*)> g_observer{nullptr};

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, args...);
}

// Setpoint in hundredths of mbar.
void SetRegulator(double setpoint) {
  ScaledPoint& out = Units().PressureRegulatorOut;
  out.SetRaw(out.OutputRaw(setpoint));
}

// The arguments run atmospheric, high, negative, unlike the constants above. The sequence sets one
// output at a time: (0, 0, 1) for vacuum and (1, 0, 0) for venting.
void SetValves(int atmospheric, int high, int negative) {
  CTRL_SetOutput(kAtmosphericValve, atmospheric);
  CTRL_SetOutput(kHighPressureValve, high);
  CTRL_SetOutput(kNegativeValve, negative);
}

void Status(const char* text) { Pmu().StatusText = text; }

// The point, once the zero reading has been checked against it: into the board, else into the
// two parameters.
void StorePoint(std::int32_t raw, std::int32_t mbar) {
  PmuRecord& p = Pmu();
  // Source 2, the board, is assumed first; without a board, or when SetConfig returns 0, it falls
  // back to 1, the parameters.
  p.CalibrationSource = 2;
  QELdrv* board = Plotter().InkSupplyDevice;
  if (board == nullptr || board->SetConfig("CalibrationData", raw, mbar, {}) == 0) {
    p.CalibrationSource = 1;
    QELparm::Find("InkSupply.PMU.Calib_InputMbarValue")->Set(mbar, true);
    QELparm::Find("InkSupply.PMU.Calib_ReadRawValue")->Set(raw, true);
  }
}

}  // namespace

void SetPmuCalibrationObserver(void (*observer)(std::int64_t, const char*)) {
  g_observer.store(observer);
}

void PmuCalibrationFlash(int duration_ms, const char* text) {
  auto* panel = dynamic_cast<PlxPanel*>(MainPanel());
  // A duration of 5000 gives ten steps, t = 0 to 4500, and ends on a blank one. A duration that is
  // no multiple of 500 is rounded up: 700 takes two steps.
  for (int t = 0; t < duration_ms; t += 500) {
    const char* shown = t % 1000 == 0 ? text : "";
    Status(shown);
    if (auto* observer = g_observer.load()) observer(platform::MonotonicMs(), shown);
    if (panel != nullptr) panel->UpdatePages(false);
    platform::SleepMs(500);
  }
}

void RunPmuCalibration(UI_PAGE_InkSupplyParms3& page) {
  PmuRecord& p = Pmu();
  // Leaves before anything is switched, so there is nothing to restore.
  if (p.FaultLatch != 0) return;
  QELpanel* panel = MainPanel();
  Status("PMU Calibration...");
  CTRL_DisableInkChannels();
  p.ManualHold = 1;

  SetRegulator(7000);
  SetValves(0, 0, 1);
  page.FlashMessage(5000, "PMU Calibration: negative pressure");

  QELparm& entered = QELparm::ById(kEnteredPressure);
  entered.SetPage("PMU_calibration_page");
  if (panel != nullptr && panel->EditParameter("Enter current pressure (mbar)", &entered, false)) {
    const auto mbar = static_cast<std::int32_t>(entered.Value());
    ScaledPoint& sensor = Plotter().InkSupply.meniscus;
    // Taken before the valves switch: the raw value has to belong to the pressure just typed, and
    // venting would lose it.
    const std::int32_t raw = sensor.Raw();
    Status("PMU Calibration: atmospheric pressure");
    SetValves(1, 0, 0);
    page.FlashMessage(10000, "PMU Calibration: atmospheric pressure");
    const std::int32_t zero = sensor.Raw();
    if (!PmuCalibrationSpanValid(raw, zero)) {
      // No line through two readings this close: the calibration in force stays.
      Log("PMU calibration refused: reading %d at %d mbar too close to zero %d", raw, mbar, zero);
      if (auto* plx = dynamic_cast<PlxPanel*>(panel))
        plx->OkBox("Calibration refused: the reading is too close to the zero reading");
    } else {
      StorePoint(raw, mbar);
      p.CalibrationRaw = raw;
      p.CalibrationMbar = mbar;
      p.ZeroRaw = zero;
      // With 70 mbar at raw 1200 and a zero of 200, the gain is 7000 / 1000 = 7 and the offset
      // -1400: raw 1200 maps to 7000 hundredths of mbar and raw 200 to 0.
      const double gain = static_cast<double>(mbar * 100) / static_cast<double>(raw - zero);
      sensor.gain = gain;
      sensor.offset = 0 - gain * zero;
      Log("PMU calibration: DataSource=%s InputMbarValue=%d, ReadRawValue=%d, zero %d",
          p.CalibrationSource == 2 ? "EEPROM" : "PARAMETERS", mbar, raw, zero);
    }
  }

  // Reached after a success, a refusal and a cancelled entry alike, so the target pressure and the
  // ink channels come back in each case.
  Status("PMU Calibration: restoring pressure");
  SetRegulator(QELparm::Find("InkSupply.Color1.TargetMeniscus")->Value() * 100);
  SetValves(0, 0, 1);
  page.FlashMessage(5000, "PMU Calibration: restoring pressure");
  // The hold ends before the second message, while the ink channels are still disabled.
  p.ManualHold = 0;
  page.FlashMessage(5000, "PMU Calibration: restoring pressure");
  Status("");
  CTRL_EnableInkChannels();
}

void UI_PAGE_PMU_calibration_page::Build(QELpage* target) {
  ClearControls();
  if (target == nullptr) target = this;
  target->AddControls(1, 0, 0, 0, 8.5, 8, 0.5, nullptr, 0x118, 1616, "ID_TEXT1",
                      "Warning! If the value on the calibration instrument is less than 60",
                      nullptr);
  target->AddControls(1, 0, 0, 0, 9, 8, 0.5, nullptr, 0x118, 1617, "ID_TEXT2",
                      "or more than 80 it mean that there is an air leakage in the piping system.",
                      nullptr);
}

void UI_PAGE_PMU_calibration_page::OnEnter() {
  // Build must have added both texts, as they are looked up here by the same ids.
  GetWidget(1616)->SetTextColour(255, 0, 0);
  GetWidget(1617)->SetTextColour(255, 0, 0);
}
