#include "machine/pressure_restore.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/heads_cleaning.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "platform/clock.h"

namespace {

constexpr int kPressureStepMs = 250;
constexpr int kInletPauseMs = 1000;
constexpr int kWakeSliceMs = 50;
constexpr int kExitCode = 4;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

double Parm(const char* name) {
  const QELparm* p = QELparm::FindExisting(name);
  return p ? p->Value() : 0.0;
}

bool Load2Tank() { return Parm("InkSupply.Cleaning.Load2TankDuringPurge") != 0; }

// The meniscus pressure as the PMU measures it, in hundredths of mbar and in mbar.
double MeniscusRaw() { return Plotter().InkSupply.meniscus.Value(); }
double TargetMeniscus() {
  return static_cast<std::int16_t>(Parm("InkSupply.Color1.TargetMeniscus"));
}

void Valves(HeadsCleaning& c, std::int8_t inlet, std::int8_t b99, std::int8_t b107,
            std::int8_t b123, std::int8_t b131) {
  const std::int8_t values[7] = {inlet, b99, b107, b123, b131, -1, 0};
  std::uint8_t inks[HeadsCleaning::kInks];
  for (int i = 0; i < HeadsCleaning::kInks; ++i) inks[i] = c.selected[i].load();
  CTRL_SetCleaningValves(values, inks);
}

bool Aborted(const HeadsCleaning& c) { return c.abort_restore.load() != 0; }

// Waits in 250-ms steps until reached() or the bound; false only when aborted (out of time, the
// warning is logged and the restore goes on).
template <class Reached>
bool WaitPressure(HeadsCleaning& c, Reached reached, const char* what) {
  const std::int64_t start = platform::MonotonicMs();
  while (!reached()) {
    if (Aborted(c)) return false;
    if (platform::MonotonicMs() - start >= kPressureWaitLimitMs) {
      Log("WARNING: Timeout in %s, TankPress:%.2f", what, MeniscusRaw() / 100);
      return true;
    }
    platform::SleepMs(kPressureStepMs);
  }
  return !Aborted(c);
}

// A fixed wait in 250-ms steps; false when aborted.
bool WaitFixed(HeadsCleaning& c, int ms) {
  for (int waited = 0; waited < ms; waited += kPressureStepMs) {
    if (Aborted(c)) return false;
    platform::SleepMs(std::min(kPressureStepMs, ms - waited));
  }
  return !Aborted(c);
}

// Up to ms on the clock, cut short by a change the cycle signals (an ink done, the abort). It
// also ends after as many real slices, so that a clock that stands still cannot hold it.
void PauseUntilWoken(HeadsCleaning& c, int ms) {
  const std::int64_t start = platform::MonotonicMs();
  for (int slice = 0; slice < ms / kWakeSliceMs; ++slice) {
    if (platform::MonotonicMs() - start >= ms) return;
    if (c.restore_wake.Wait(kWakeSliceMs)) return;
  }
}

bool Atmospheric(HeadsCleaning& c) {
  Valves(c, 0, 0, 0, 0, 1);
  if (Load2Tank()) Log("RESTORE_PRESSURE_ATMOSPHERIC: load_2tank_during_purge enabled");
  const bool ok =
      CTRL_PressureSupplyModel()
          ? WaitPressure(
                c, [] { return static_cast<std::int64_t>(std::trunc(MeniscusRaw())) / 100 >= -20; },
                "RESTORE_PRESSURE_ATMOSPHERIC")
          : WaitFixed(c, Ctrl().CommonInkSupply ? 15000 : 3000);
  if (!ok) return false;
  c.restore_phase.Set(HeadsCleaning::kRestoreNegative);
  Log("RESTORE_PRESSURE_ATMOSPHERIC: OK");
  return true;
}

bool Negative(HeadsCleaning& c) {
  Valves(c, 0, 0, 0, 1, 0);
  if (Load2Tank()) Log("RESTORE_PRESSURE_NEGATIVE: load_2tank_during_purge enabled");
  const bool ok = CTRL_PressureSupplyModel()
                      ? WaitPressure(
                            c, [] { return !(TargetMeniscus() - 1 > MeniscusRaw() / 100); },
                            "RESTORE_PRESSURE_NEGATIVE")
                      : WaitFixed(c, Ctrl().CommonInkSupply ? 7000 : 2000);
  if (!ok) return false;
  c.restore_phase.Set(HeadsCleaning::kRestoreOpenInlet);
  Log("RESTORE_PRESSURE_NEGATIVE: OK");
  return true;
}

// Opens each ink's channel once its heads are wiped, one ink a second. An ink that is never
// marked done (a purged ink that mirrored wiping skips) holds the step at most the bound; the
// cycle opens the channels itself at its end.
void OpenInlet(HeadsCleaning& c) {
  const bool open_all_later = Parm("InkSupply.Cleaning.OpenAllVIAfterWiping") != 0;
  const int colours = CTRL_NumberOfColors();
  PlxAppCore* app = GetAppCore();
  const InkSetState inks = app ? app->InkSet() : InkSetState{};
  std::int64_t waiting_since = platform::MonotonicMs();
  for (int i = 0; i < colours && !Aborted(c);) {
    if (c.ink_done[i].load() != 0) {
      if (!open_all_later) CTRL_CleaningOutput(115 + i, inks.installed[i] != 0 ? 1 : 0);
      ++i;
      platform::SleepMs(kInletPauseMs);
      waiting_since = platform::MonotonicMs();
      continue;
    }
    if (platform::MonotonicMs() - waiting_since >= kPressureWaitLimitMs) {
      Log("WARNING: Timeout in RESTORE_PRESSURE_OPEN_INLET: ink %d not wiped", i + 1);
      return;
    }
    PauseUntilWoken(c, kInletPauseMs);
  }
}

void Run(HeadsCleaning* c) {
  switch (c->restore_phase.currentState.load()) {
    case HeadsCleaning::kRestoreAtmospheric:
      if (Atmospheric(*c) && Negative(*c)) OpenInlet(*c);
      break;
    case HeadsCleaning::kRestoreNegative:
      if (Negative(*c)) OpenInlet(*c);
      break;
    case HeadsCleaning::kRestoreOpenInlet:
      OpenInlet(*c);
      break;
    default:
      break;
  }
  c->restore_phase.Set(HeadsCleaning::kRestoreDone);
}

}  // namespace

bool CTRL_StartPressureRestore(HeadsCleaning& c, int start_state) {
  if (c.restore_thread.joinable()) CTRL_JoinPressureRestore(c, true);
  c.abort_restore.store(0);
  c.restore_wake.Reset();
  c.restore_phase.Set(start_state);
  try {
    c.restore_thread = std::thread(Run, &c);
  } catch (const std::system_error& e) {
    Log("Pressure restore: thread not started (%s)", e.what());
    c.restore_phase.Set(HeadsCleaning::kRestoreDone);
    return false;
  }
  return true;
}

int CTRL_JoinPressureRestore(HeadsCleaning& c, bool abort) {
  c.SetAbort(abort);
  if (!c.restore_thread.joinable()) return 0;
  c.restore_thread.join();
  return kExitCode;
}
