/*
 * Takes a started machine control to the operational state. A caller claims the busy flag and gets
 * a detached thread, which runs the sequence, reports machine state 3 or 1 and gives the flag back
 * last. The motion part is skipped when the axes already stand homed at the capping height;
 * otherwise height comes first, then wiper, belt, carriage and capping, and a step that returns
 * false ends the sequence. Movements go through the command executor and block this thread until
 * they are done.
 */
#include "machine/ctrl_init.h"
#include "machine/meter_counter.h"

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

constexpr int K = QELdrv::kKeep;
constexpr int kWakeAndShakeAttempts = 5;
constexpr int kFaultClearSeconds = 30;
constexpr int kMovingRollHomingMs = 45000;

// Claimed in CTRL_StartInitSequence and cleared at the end of CTRL_InitThread. CTRL_InitSequence
// itself never touches it, so a direct call is not protected against a second sequence.
std::atomic<bool>& Busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }
int IParm(const char* name) { return static_cast<int>(Parm(name)); }

// Blocks until the command ends; only the result 1 counts as done, so an error and a time-out both
// read false.
bool Exec(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0, int a5 = 0, int a6 = 0) {
  return CTRL_ExecuteCommand(code | kCtrlWaitFlag, a1, a2, a3, a4, a5, a6) == 1;
}

void Status(const char* text) { CTRL_SetStatusLine(text, true, -1); }

bool Fail(int error) {
  GetErrorRegistry().RaiseError(error, 0, 0, 0, nullptr);
  return false;
}

bool Model(std::initializer_list<int> models) {
  return std::find(models.begin(), models.end(), ModelId) != models.end();
}

// A machine without the roll counts as homed, which lets callers test this without a device check.
bool MovingRollHomed() {
  QELdrv* roll = Plotter().MovingRollDevice;
  return roll == nullptr || roll->Axis(0)->ref_done != 0;
}

bool AlreadyInitialised() {
  // Models below 3 never pass here, so they go through the motion steps on each initialisation.
  // Status 33 demands that the head stands at the capping height; homed axes alone are not enough.
  if (!(CTRL_GetStatus(15) && ModelId >= 3 && CTRL_GetStatus(33) && CTRL_GetStatus(25)))
    return false;
  if ((ModelId == 12 || ModelId == 13) && !MovingRollHomed()) return false;
  return CTRL_GetStatus(11) != 0;
}

// The pause that ends with this initialisation began at the last power-off when the operator is
// asked for its reason; a power-off time not known (no counters file) counts from now.
void SetPauseStart() {
  std::int64_t start = platform::Clock().Now().seconds;
  PlxAppCore* app = GetAppCore();
  if (app != nullptr && Parm("Settings.EventLog.RequestPowerOffReason") != 0) {
    const std::int64_t off = app->MachineData().power_off_time();
    if (off != 0) start = off;
  }
  CTRL_SetPauseStartTime(start);
}

// The media meter counts on from the counters' metres at the belt's current position.
void RestartMeterCounter() {
  PlxAppCore* app = GetAppCore();
  if (app == nullptr) return;
  static_assert(std::is_standard_layout_v<std::atomic<float>> &&
                sizeof(std::atomic<float>) == sizeof(float) &&
                std::atomic<float>::is_always_lock_free);
  // The counter writes the metres through an atomic reference to the atomic's one member.
  auto* metres = reinterpret_cast<float*>(&app->MachineData().counters().meter_counter_m);
  const PLOTTER& m = Plotter();
  const QELaxis* y = m.YAxisDevice != nullptr ? m.YAxisDevice->Axis(m.YAxis) : nullptr;
  // The counter gets a pointer into the application's counters, not a copy. Without a Y axis it
  // starts from position 0.
  MediaMeterCounter().Start(metres, y != nullptr ? static_cast<std::int32_t>(y->actual_value) : 0);
}

// Fractions of a count are dropped: at 1000 counts per inch, 4.0 mm is 157.48 and gives 157.
int ZCounts(double mm) {
  return static_cast<int>(CTRL_MmToCounts(Parm("Motion.CarriageHeight.EncoderResolution"), mm));
}

// Power the X motor for its commutation; true when it reports no fault afterwards.
bool WakeAndShake() {
  Status("<Calibrating X motor>");
  Log("Wake and Shake...");
  for (int attempt = 1; attempt <= kWakeAndShakeAttempts; ++attempt) {
    // Output 27 switches the X axis power. The fault is read one second after power is taken off
    // again, so each attempt lasts at least 6.5 s.
    CTRL_SetOutput(27, 1);
    CTRL_Sleep(5500);
    CTRL_SetOutput(27, 0);
    CTRL_Sleep(1000);
    if (CTRL_GetStatus(21) == 0) {
      if (ModelId >= 10 && ModelId <= 14) {
        CTRL_SetOutput(27, 1);
        CTRL_Sleep(2000);
        CTRL_SetOutput(27, 0);
        CTRL_Sleep(1000);
      }
      return true;
    }
    CTRL_SetOutput(26, 1);  // the X drive's fault reset
    // Pulses the legacy motion unit's reset for half a second; without that unit it does nothing.
    CTRL_SetOutput(4, 1);
    bool cleared = false;
    for (int s = 0; s < kFaultClearSeconds && !cleared; ++s) {
      CTRL_Sleep(1000);
      cleared = CTRL_GetStatus(21) == 0;
    }
    // A fault that outlasts the 30 s ends the calibration at once, whatever attempts remain; one
    // that clears leads to the next attempt.
    if (!cleared) break;
    Log("Wake and Shake failed (%d)", attempt);
  }
  return false;
}

bool MotionSteps() {
  PLOTTER& m = Plotter();
  // Homing is started here and awaited in the last step, so the roll can home while the other axes
  // work.
  if (m.MovingRollDevice != nullptr && !MovingRollHomed()) m.Home(0, m.MovingRollDevice, 0, K, K);
  CTRL_UpdateFoldSensorThresholds();

  if (m.ZAxisDevice != nullptr && (!CTRL_GetStatus(15) || !CTRL_GetStatus(11))) {
    Status("<Homing Z axis>");
    if (Model({8, 10, 11, 14})) {
      // Output 18 sets the Z axis's brake release; it is held for 1.5 s and withdrawn before the
      // homing command.
      CTRL_SetOutput(18, 1);
      CTRL_Sleep(1500);
      CTRL_SetOutput(18, 0);
    }
    if (!Exec(CMD_Z_HOME, 0)) return false;
    // A homing command that reports done does not prove the axis ready, so readiness is read again
    // before anything relies on the height.
    if (!CTRL_GetStatus(11)) {
      Status("<Z not ready! Init fail>");
      Log("Z not ready! Init fail");
      return Fail(76);
    }
  }

  const std::int64_t wz = static_cast<std::int64_t>(Parm("Motion.Carriage.WipingPositionZ"));
  if (ModelId >= 3 && m.ZAxisDevice != nullptr && m.XAxisDevice != nullptr) {
    // Aims 4 mm above the wiping position, beyond the 1.5 mm that status 34 asks for before the
    // carriage may move. The sum is kept within 0 and INT32_MAX because the command takes an int:
    // a wiping position of -500 plus 157 counts gives -343 and becomes 0.
    const std::int64_t up = std::max<std::int64_t>(0, wz + ZCounts(4.0));
    if (!Exec(CMD_Z_POSITION, static_cast<int>(std::min<std::int64_t>(up, INT32_MAX)), 0, 0))
      return false;
    if (Model({5, 6})) {
      Status("<Checking wiper>");
      if (!Exec(CMD_WIPER_MOVETO, 1) || !Exec(CMD_WIPER_MOVETO, 2)) return false;
      // Reset only after both moves succeeded; CTRL_HandleUnitError sets this flag on certain
      // wiper errors.
      Ctrl().WiperPositionUnknown = 0;
    }
    if (ModelId >= 10 && ModelId <= 14) {
      Status("<Homing wiper>");
      Exec(CMD_WIPER_HOME);
    } else if (CTRL_GetStatus(39) == 0) {
      Status("<Moving down wiper>");
      if (!Exec(CMD_WIPER_MOVETO, 0)) return false;
    }
  }

  UnitsRecord& u = Units();
  if (u.StatusImage[83] != 0 && u.StatusImage[83] != 0) return Fail(54);

  if (ModelId <= 6 && m.YAxisDevice != nullptr) {
    Status("<Check belt motion>");
    // The jog speed is a percentage of the range; multiplying first keeps precision, so 15 of 250
    // gives 37.
    const int speed = IParm("Motion.Belt.JogSpeed") * IParm("Motion.Belt.MaxSpeedRange") / 100;
    CTRL_SetOutput(9, 1);
    if (!Exec(CMD_Y_POSITION, 1000, 1, speed, 0)) return false;
    CTRL_Sleep(200);
    if (!Exec(CMD_Y_POSITION, -1000, 1, speed, 0)) return false;
    CTRL_SetOutput(9, 0);
    CTRL_Sleep(1000);
  }
  if (m.YAxisDevice != nullptr) m.YAxisDevice->SetConfig("HomePosition", 0, {}, {});
  u.MovingRollEnable = Parm("Options.EnableMovingRoll") != 0 ? 1 : 0;

  const bool x_and_z = m.XAxisDevice != nullptr && m.ZAxisDevice != nullptr;
  if (ModelId <= 2 && x_and_z) {
    Status("<Opening capping>");
    if (!Exec(CMD_SET_CAPPING, 0)) return false;
    if (Parm("InkSupply.Cleaning.CappingType") == 2) Exec(CMD_WIPER_MOVETO, 1);
  }

  if (m.XAxisDevice != nullptr && !CTRL_GetStatus(25)) {
    if (ModelId != 0 && ModelId != 8 && !WakeAndShake()) return Fail(53);
    // The calibration leaves output 27 off, so the X power must return and settle before homing.
    CTRL_SetOutput(27, 1);
    CTRL_Sleep(500);
    Status("<Homing X axis>");
    // Status 34 says that the capping is clear of the carriage; if it is not, the capping is
    // opened before X moves sideways.
    if (!CTRL_GetStatus(34) && !Exec(CMD_SET_CAPPING, 0)) return false;
    if (!Exec(CMD_X_HOME)) return false;
  } else if (m.XAxisDevice != nullptr) {
    m.XAxisDevice->Axis(m.XAxis)->error_code = 0;
  }

  if (m.XAxisDevice != nullptr) {
    // Output 28 carries the X enable with it, so clearing it after the capping has closed also
    // takes the X power off.
    CTRL_SetOutput(28, 1);
    Status("<Move to capping position>");
    // The jog speed is halved in whole numbers before scaling: 25 becomes 12, and with a range of
    // 2000 the speed is 240.
    const int speed =
        (IParm("Motion.Carriage.JogSpeed") / 2) * IParm("Motion.Carriage.MaxSpeedRange") / 100;
    if (!Exec(CMD_X_POSITION, IParm("Motion.Carriage.CappingPosition"), 0, speed, 0, 0, 0))
      return false;
    Status("<Closing capping>");
    if (!Exec(CMD_SET_CAPPING, 1)) return false;
    CTRL_SetOutput(28, 0);
  }

  if (ModelId <= 2 && x_and_z) {
    Status("<Setting head height>");
    // The slot is used only if it really holds parameter 181; otherwise the height counts as 0 and
    // the target is the bare offset.
    const double h = parms[181].Id() == 181 ? parms[181].Value() : 0.0;
    const int target = IParm("Motion.CarriageHeight.Offset") + ZCounts(h);
    if (!Exec(CMD_Z_POSITION, target, 0, 0)) return false;
  }

  if (m.MovingRollDevice != nullptr && !MovingRollHomed()) {
    // Bounded: a roll that never ends its homing fails the step instead of holding the thread.
    if (m.WaitAny(kMovingRollHomingMs, {m.MovingRollDevice}) != 1 || !MovingRollHomed()) {
      Log("Moving roll homing not done after %d s", kMovingRollHomingMs / 1000);
      return false;
    }
  }
  return true;
}

}  // namespace

bool CTRL_InitSequenceRunning() { return Busy().load(); }

bool CTRL_InitSequence() {
  if (framework_link::DebugAutomation()) return true;
  // The name is compared so that the write cannot land on another parameter when the lookup does
  // not yield this one.
  if (QELparm* retry = QELparm::Find("Status.StartupRetryCount");
      retry->Name() == "Status.StartupRetryCount")
    retry->Set(0, true);
  if (CtrlSimulation) {
    SetPauseStart();
    return true;
  }
  if (!AlreadyInitialised() && !MotionSteps()) return false;
  CTRL_UpdateInkStatus();
  CTRL_UpdateInkAlarms();
  // Runs after the belt check, so the start position already includes those test moves.
  RestartMeterCounter();
  SetPauseStart();
  CTRL_SetStatusLine("", false, 0);
  return true;
}

void CTRL_InitThread() {
  PLOTTER& m = Plotter();
  m.StatusLine.MachineBusyFlag = 1;
  const bool ok = CTRL_InitSequence();
  if (PlxAppCore* app = GetAppCore()) app->SetMachineState(ok ? 3 : 1);
  CTRL_SetStatusLine("", false, -1);
  m.StatusLine.MachineBusyFlag = 0;
  // Must stay last: once it is cleared another sequence may start, and later writes here would mix
  // with it.
  Busy() = false;
}

bool CTRL_StartInitSequence() {
  bool expected = false;
  // The exchange lets one of several simultaneous callers win, and the flag is already set before
  // the thread exists, so no second start slips in between.
  if (CTRL_Busy() || !Busy().compare_exchange_strong(expected, true)) {
    Log("Initialisation refused: a sequence runs or the machine control is restarting");
    return false;
  }
  platform::StartDetached("CTRL init", platform::ThreadPriority::Normal, CTRL_InitThread);
  return true;
}
