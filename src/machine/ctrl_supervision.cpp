/*
 * Holds the bodies of the periodic machine tasks: dryer link, covers, washer, media end, fold,
 * static bars, Z endurance run and media motion. None of them waits; each call looks at inputs,
 * timers and phases and takes at most the next step. Settings reach the tasks as relaxed copies
 * made by CTRL_RefreshTaskSettings, which must run before the first task because it also creates
 * the shared timers and phases. Results go out through the unit records, the status word and the
 * plotter's outputs. Where a condition must stop the job, a task enters local mode without waiting
 * or holds an axis halted.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "app/core/plx_app_core.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "fieldbus/devices/dual_zaxis.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/model8_machine.h"
#include "machine/roll_control.h"
#include "machine/units/ext_rolls.h"
#include "machine/units/model12_tasks.h"
#include "machine/units/moving_roll.h"
#include "machine/units/washer_unit.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

constexpr std::uint32_t kCoversOpenBit = 1u << 0;
constexpr std::uint32_t kExternalStopBit = 1u << 1;
constexpr std::uint32_t kDryerMaxDiameterBit = 1u << 11;
constexpr std::uint32_t kDryerFaultBit = 1u << 14;
constexpr std::uint32_t kDryerNotReadyBit = 1u << 15;
constexpr std::uint8_t kUnitReadyBit = 1u << 5;
constexpr std::uint8_t kUnitFailureBit = 1u << 6;
constexpr int kDryerUnit = 2;

void LogMain(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogMainApp], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

// The settings the tasks read, copied off the loop thread (a parameter's value is read under its
// lock, which the cycle never takes).
struct TaskSettings {
  Relaxed<double> washer_timeout_s;
  Relaxed<double> static_bars_timeout_s;
  Relaxed<double> bars_enable;
  Relaxed<double> bars_power;
  Relaxed<double> bars_discharge;
  Relaxed<double> capping_z;
  Relaxed<double> belt_speed_range;
  Relaxed<int> dryer_kind;
};
TaskSettings& Settings() {
  // Allocated once and never freed, so a task still running while the process exits does not read
  // a destroyed object.
  static TaskSettings* settings = new TaskSettings;
  return *settings;
}

// The tasks' timers and phases: kept for the life of the process (a restart keeps them).
struct TaskState {
  HeldHalt cooler_halt;
  HeldHalt fold_halt;
  IntervalTimer blink;
  IntervalTimer washer_idle;
  IntervalTimer washer_run;
  IntervalTimer media_detect;
  IntervalTimer static_bars;
  IntervalTimer z_motion;
  IntervalTimer z_pause;
  IntervalTimer media_motion;
  QELphase media_phase;
  QELphase z_phase;
  bool washer_run_started = false;
  bool antifoam_on = false;
  std::int64_t antifoam_at_ms = 0;
  bool phases_defined = false;
};

// Returned by reference so that CTRL_ResetTaskState can replace the object behind it.
TaskState*& StatePtr() {
  static TaskState* state = nullptr;
  return state;
}

TaskState& State() {
  TaskState*& s = StatePtr();
  if (s == nullptr) s = new TaskState;
  if (!s->phases_defined) {
    // The order of the names must match the enums in the tasks, which set phases by number: 2 is
    // CHECK here and kCheck there.
    s->media_phase.Define("Media detect", {"INIT", "DISABLED", "CHECK", "CHECK COUNT"});
    s->z_phase.Define("ZDurability", {"Z_IDLE", "Z_POS1", "Z_PAUSE", "Z_POS2", "Z_END"});
    s->phases_defined = true;
  }
  return *s;
}

// Changes one bit atomically, since other threads change other bits of the same word. Relaxed
// order is enough because no other data is published through it.
void SetStatusBit(std::uint32_t bit, bool on) {
  if (on)
    Ctrl().StatusWord.fetch_or(bit, std::memory_order_relaxed);
  else
    Ctrl().StatusWord.fetch_and(~bit, std::memory_order_relaxed);
}
bool StatusBit(std::uint32_t bit) { return (Ctrl().StatusWord.load() & bit) != 0; }

void PostPanel(int command, int parameter) {
  if (PlxAppCore* app = GetAppCore()) app->PostPanelCommand(command, parameter);
}

// A missing device or axis reads as velocity 0, that is, as standing still.
int AxisVelocity(QELdrv* device, int axis) {
  const QELaxis* a = device ? device->Axis(axis) : nullptr;
  return a ? static_cast<int>(a->actual_velocity) : 0;
}
int AxisPosition(QELdrv* device, int axis) {
  const QELaxis* a = device ? device->Axis(axis) : nullptr;
  return a ? static_cast<int>(a->actual_value) : 0;
}

// A raw 16-bit output value from an engineering value, saturated rather than wrapped.
std::int16_t RawOut(const ScaledPoint& p, double value) {
  const double raw = std::trunc(value * p.gain + p.offset);
  // NaN is the one value unequal to itself. It passes both range tests below, and converting it to
  // an integer is undefined, so it becomes 0.
  if (!(raw == raw)) return 0;
  // With gain 100 and offset 0, a value of 400 gives 40000 and is held at 32767 instead of
  // wrapping to a negative output.
  if (raw > 32767.0) return 32767;
  if (raw < -32768.0) return -32768;
  return static_cast<std::int16_t>(raw);
}

void MoveZ(PLOTTER& m, int target) {
  constexpr int K = QELdrv::kKeep;
  m.ZAxisDevice->Move(m.ZAxis, 0, target, K, K, K, K);
}

// The anti-foam output follows the countdown: on while it runs, off once it reaches 0. Only the
// edges are written, so the diagnostics page's own switching of the output stays in force.
void AntifoamCountdown(UnitsRecord& u, TaskState& s) {
  std::atomic<std::int32_t>& left = u.AntifoamCountdownMs.Atomic();
  std::int32_t seen = left.load(std::memory_order_relaxed);
  const std::int64_t now = platform::MonotonicMs();
  if (seen <= 0) {
    if (s.antifoam_on) IoStore(WasherIo().antifoam, std::uint8_t{0});
    s.antifoam_on = false;
    return;
  }
  // The first call of a countdown only switches the output on and notes the time; deduction starts
  // with the next call.
  if (!s.antifoam_on) {
    s.antifoam_on = true;
    s.antifoam_at_ms = now;
    IoStore(WasherIo().antifoam, std::uint8_t{1});
    return;
  }
  // The measured time is deducted, not a fixed period, so an irregular task cycle does not stretch
  // the countdown.
  const std::int64_t step = now - s.antifoam_at_ms;
  if (step <= 0) return;
  s.antifoam_at_ms = now;
  // With 1000 ms left and 40 ms passed, 960 is stored. With 30 ms left the result is clamped to 0
  // and the output goes off in this same call.
  const auto next = static_cast<std::int32_t>(std::max<std::int64_t>(0, seen - step));
  // A request written meanwhile wins over this step.
  if (left.compare_exchange_strong(seen, next, std::memory_order_relaxed) && next == 0) {
    IoStore(WasherIo().antifoam, std::uint8_t{0});
    s.antifoam_on = false;
  }
}

}  // namespace

// Halts an axis while the request lasts and remembers which one, so that only a halt set through
// this record is released here. It has to be called on every cycle, also without a request,
// because the release happens in a later call.
void CTRL_HoldHalt(HeldHalt& held, QELdrv* device, int axis, bool request) {
  if (request && device != nullptr) {
    if (QELaxis* a = device->Axis(axis)) a->halt = 1;
    held = {device, axis};
    return;
  }
  if (held.device == nullptr) return;
  // The device was replaced or removed since the halt was set. The record is dropped without
  // touching the old pointer, which may no longer be valid.
  if (held.device != device) {
    held.device = nullptr;
    return;
  }
  // The halt outlasts the request until the axis is no longer busy, so the halted move is over
  // before the flag clears.
  if (device->IsBusy(held.axis)) return;
  if (QELaxis* a = device->Axis(held.axis)) a->halt = 0;
  held.device = nullptr;
}

// Starts all timers and phases afresh. No task may be running meanwhile, because the tasks keep a
// reference to the deleted object for the length of a call.
void CTRL_ResetTaskState() {
  TaskState*& s = StatePtr();
  delete s;
  s = nullptr;
  CTRL_RefreshTaskSettings();
}

void CTRL_RefreshTaskSettings() {
  State();  // the timers and phases are made here, never on the loop
  TaskSettings& t = Settings();
  t.washer_timeout_s = Parm("Settings.Belt.WasherTimeout");
  t.static_bars_timeout_s = Parm("Settings.Belt.StaticBarsTimeout");
  t.bars_enable = Parm("Status.ElectrostaticBars.Enable");
  t.bars_power = Parm("Status.ElectrostaticBars.Power");
  t.bars_discharge = Parm("Status.ElectrostaticBars.Discharge");
  t.capping_z = Parm("Motion.Carriage.CappingPositionZ");
  t.belt_speed_range = Parm("Motion.Belt.MaxSpeedRange");
  t.dryer_kind = CTRL_DryerKind();
  // The cast gives null for another kind of drive as well as for no drive, and both are skipped.
  if (auto* z = dynamic_cast<DualZaxis*>(Plotter().ZAxisDevice)) z->RefreshSettings();
  if (auto* roll = dynamic_cast<MovingRoll*>(Plotter().MovingRollDevice)) roll->RefreshSettings();
  CTRL_RefreshMachineTasks();
  CTRL_RefreshModel8Rolls();
  CTRL_RefreshRollSettings();
  CTRL_RefreshExtRolls();
  CTRL_RefreshWasherSettings();
  CTRL_RefreshModel12Tasks();
}

// Handles dryer kinds 6 and 7; for other kinds it leaves status bits and outputs as they are.
void CTRL_DryerLinkTask(void*) {
  PLOTTER& m = Plotter();
  const int kind = Settings().dryer_kind;
  if (kind == 6) {
    const PlxAppCore* app = GetAppCore();
    const bool connected = app != nullptr && app->dryerLink.IsConnected();
    // Not ready counts only with fabric present and the link up, so a lost connection does not
    // stop the feed through this condition.
    const bool not_ready =
        !m.DryerReady.value.load() && m.DryerFabricPresent.value.load() && connected;
    SetStatusBit(kDryerNotReadyBit, not_ready);
    SetStatusBit(kDryerMaxDiameterBit, m.DryerMaxDiamReached.value.load());
    const bool fault = m.DryerFault.value.load();
    // The fault acts on its rising edge: the status bit still holds the previous call's value here
    // and is updated only afterwards. The not-ready condition has no such memory and acts on each
    // call while media is feeding.
    if ((fault && !StatusBit(kDryerFaultBit)) || (m.MediaFeeding.value.load() != 0 && not_ready)) {
      CTRL_EnterLocalMode(0);
      PostPanel(105, 0);
    }
    SetStatusBit(kDryerFaultBit, fault);
  } else if (kind == 7) {
    const PlxAppCore* app = GetAppCore();
    const double feeding = app ? app->mediaFeedingSpeed.value.load() : 0.0;
    const double average = app ? app->averageProductionSpeed.value.load() : 0.0;
    // A feeding speed of 0.5 becomes 0.5 * 60 * 1000 / 50 = 600 before the point's gain and offset
    // are applied.
    m.PlcOutputs.analog[0].raw = RawOut(m.PlcOutputs.analog[0], feeding * 60.0 * 1000.0 / 50.0);
    m.PlcOutputs.analog[1].raw = RawOut(m.PlcOutputs.analog[1], average * 60.0 * 1000.0 / 50.0);
    const std::uint8_t status = m.ExternalUnitRecords[kDryerUnit].status;
    SetStatusBit(kDryerFaultBit, (status & kUnitFailureBit) != 0);
    // Not ready while the unit does not report ready.
    SetStatusBit(kDryerNotReadyBit, (status & kUnitReadyBit) == 0);
    const int speed = AxisVelocity(m.YAxisDevice, m.YAxis);
    // Speeds from -10 to 10 set neither direction bit, so small fluctuations at standstill do not
    // report motion.
    m.PlcOutputs.bits[0] = speed > 10 ? 1 : 0;
    m.PlcOutputs.bits[1] = speed < -10 ? 1 : 0;
    m.PlcOutputs.bits[2] = JobState.load() == kJobPrinting ? 1 : 0;
  }
}

void CTRL_CoversTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  TaskState& s = State();
  const std::uint8_t pause = m.Safety.pause_request;
  // Only the change from no request to a request is posted; the previous value is stored on the
  // next line.
  if (pause != 0 && u.PreviousPauseRequest == 0) PostPanel(9, 1);
  u.PreviousPauseRequest = pause;

  bool covers_open = false;
  bool external_stop = false;
  for (SafetyInput& row : u.SafetyInputs) {
    // A row numbered 0 ends the table.
    if (row.number == 0) break;
    const std::uint8_t input = row.input;
    row.delayed.Set(input);
    row.delayed_output = row.delayed.Get() ? 1 : 0;
    // An input of 0 is the active state. The first active row ends the scan, so row order is
    // priority: covers and external stop are not reported together, and the delayed outputs of
    // later rows are not updated in this pass.
    if (input != 0) continue;
    if (row.kind == 1) {
      covers_open = true;
      u.CoverText = row.text;
    } else if (row.kind == 2) {
      external_stop = true;
      u.StopText = row.text;
    }
    break;
  }
  bool failure = false;
  for (int unit = 0; unit <= 5; ++unit)
    failure = failure || (m.ExternalUnitRecords[unit].status & kUnitFailureBit) != 0;
  u.ExternalUnitFailure = failure ? 1 : 0;
  // Debug automation suppresses both conditions before the images and the status bits are derived
  // from them.
  if (framework_link::DebugAutomation()) covers_open = external_stop = false;
  u.StatusImage[61] = covers_open ? 1 : 0;
  u.StatusImage[97] = external_stop ? 1 : 0;

  if (u.ServiceModeBlink != 0) {
    m.Safety.service_mode_lamp = 0;
    if (s.blink.Elapsed(500)) u.ServiceModeBlink = 0;
  } else {
    // Clearing the start while no blink is requested gives the next one its full 500 ms.
    s.blink.start = 0;
    const PlxAppCore* app = GetAppCore();
    m.Safety.service_mode_lamp = app != nullptr && app->CurrentLevel() >= 4 ? 1 : 0;
  }

  // The status bits hold the previous state, so both directions count as a change: closing a cover
  // leaves remote mode just as opening it does. The bits must be updated here, or each call would
  // see the same change again.
  if (covers_open != StatusBit(kCoversOpenBit) || external_stop != StatusBit(kExternalStopBit)) {
    SetStatusBit(kCoversOpenBit, covers_open);
    SetStatusBit(kExternalStopBit, external_stop);
    CTRL_EnterLocalMode(0);
    PostPanel(105, 0);
    u.MovingRollEnable = 0;
    if (JobState.load() != kJobIdle)
      LogMain("EnterLocalMode due to covers status changed");
    else
      LogMain("MediaFeedStop due to covers status changed");
  }
}

void CTRL_WasherTimeoutTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  TaskState& s = State();
  AntifoamCountdown(u, s);
  // Overload counts only while the axis is busy. Once the halt has stopped it the request ends,
  // and CTRL_HoldHalt can release the axis. This comes before the washer check, so it also works
  // without a washer.
  const bool overload =
      m.YAxisDevice != nullptr && m.YAxisDevice->IsBusy(0) && u.YCoolerOverload != 0;
  if (overload) m.RaiseError(74, 0, 0, 0, nullptr);
  CTRL_HoldHalt(s.cooler_halt, m.YAxisDevice, 0, overload);
  if (u.WasherInstalled == 0) return;
  const double timeout_s = Settings().washer_timeout_s;
  if (timeout_s > 0) {
    if (JobState.load() == kJobIdle && m.MediaFeeding.value.load() == 0) {
      // Capped below the int limit of 2147483647, since a larger conversion is undefined: 3000000
      // s would be 3.0e9 ms and is held at 2.0e9.
      const double ms = std::fmin(timeout_s * 1000.0, 2.0e9);
      if (s.washer_idle.Elapsed(static_cast<int>(ms)) && m.WasherDevice != nullptr) {
        constexpr int K = QELdrv::kKeep;
        m.WasherDevice->Move(0, 0, 0, K, K, K, K);
      }
    } else {
      s.washer_idle.start = 0;
    }
  }
  const std::int32_t run_ms = u.WasherRunTime;
  if (run_ms != 0) {
    // The first call with a run time arms the timer and raises WasherTimedRun; a later call past
    // the time clears both the flag and the request.
    if (!s.washer_run_started) {
      s.washer_run.start = 0;
      s.washer_run.Elapsed(run_ms);
      s.washer_run_started = true;
      u.WasherTimedRun = 1;
    } else if (s.washer_run.Elapsed(run_ms)) {
      u.WasherTimedRun = 0;
      u.WasherRunTime = 0;
      s.washer_run_started = false;
    }
  } else {
    s.washer_run_started = false;
  }
}

void CTRL_MediaDetectTask(void*) {
  UnitsRecord& u = Units();
  TaskState& s = State();
  enum { kInit, kDisabled, kCheck, kCheckCount };
  QELphase& phase = s.media_phase;
  // Idle returns the phase to INIT, so every job decides anew whether media is watched.
  if (JobState.load() == kJobIdle) {
    phase.Set(kInit);
    return;
  }
  const bool present = u.StatusImage[92] != 0;
  switch (phase.currentState.load()) {
    case kInit:
      // A job that starts without media goes to DISABLED and stays there until the machine is idle
      // again, so it is not ended for missing media.
      phase.Set(present ? kCheck : kDisabled);
      break;
    case kCheck:
      // Media has to be missing for 2000 ms: a gap of 1500 ms leads back to CHECK, a longer one
      // ends remote mode. In local mode the phase stays here.
      if (!present) {
        s.media_detect.start = 0;
        s.media_detect.Elapsed(2000);
        phase.Set(kCheckCount);
      }
      break;
    case kCheckCount:
      if (present) {
        phase.Set(kCheck);
      } else if (s.media_detect.Elapsed(2000) && Ctrl().RemoteMode != 0) {
        LogMain("EnterLocalMode due to media end");
        CurrentJob().media_end = 1;
        CTRL_EnterLocalMode(0);
        phase.Set(kDisabled);
      }
      break;
    default:
      break;
  }
}

void CTRL_FoldTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  TaskState& s = State();
  if (m.FoldAbortInput.raw == 0) {
    // Called without a request so that a halt set earlier is still released once the axis has
    // stopped.
    CTRL_HoldHalt(s.fold_halt, m.XAxisDevice, m.XAxis, false);
    return;
  }
  const bool abort_latch = u.StatusImage[84] != 0;
  // Image 83 is what the timed-events tick reads as the fold signal. Image 86 can raise it too,
  // but the error and the axis halt below follow the latch alone.
  u.StatusImage[83] = abort_latch || u.StatusImage[86] != 0 ? 1 : 0;
  if (abort_latch && m.XAxisDevice != nullptr) {
    // FoldReported limits the error to one for each latch; it is cleared when the latch drops.
    if (m.XAxisDevice->IsBusy(m.XAxis) && u.FoldReported == 0) {
      u.FoldReported = 1;
      m.RaiseError(PLOTTER::kFoldDetectedError, 2, 0, 0, nullptr);
    }
  } else if (!abort_latch) {
    u.FoldReported = 0;
  }
  CTRL_HoldHalt(s.fold_halt, m.XAxisDevice, m.XAxis, abort_latch);
}

void CTRL_StaticBarsTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  TaskState& s = State();
  const double timeout_s = Settings().static_bars_timeout_s;
  const bool enable = Settings().bars_enable != 0;
  // A timeout of 0 or less turns the idle switch-off off, and the bars simply follow their
  // setting.
  if (timeout_s <= 0) {
    u.EsbEnable = enable ? 1 : 0;
  } else if (JobState.load() != kJobIdle || m.MediaFeeding.value.load() != 0) {
    s.static_bars.start = 0;
    u.EsbEnable = enable ? 1 : 0;
  } else {
    const double ms = std::fmin(timeout_s * 1000.0, 2.0e9);
    // While idle the bars keep their state until the timeout passes or the setting is cleared.
    // They are not switched on here; that waits for a job or media feed.
    if (s.static_bars.Elapsed(static_cast<int>(ms)) || !enable) {
      u.EsbEnable = 0;
      s.static_bars.start = 0;
    }
  }
  u.EsbPowerOut.raw = RawOut(u.EsbPowerOut, Settings().bars_power);
  // Depends on EsbEnable as just decided, so it has to come after the branches above.
  u.EsbDischargeEnable = Settings().bars_discharge != 0 && u.EsbEnable != 0;
}

void CTRL_ZDurabilityTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  TaskState& s = State();
  if (m.ZAxisDevice == nullptr) return;
  enum { kIdle, kPos1, kPause, kPos2, kEnd };
  constexpr int kMotionMs = 30000;
  constexpr int kPauseMs = 300;
  constexpr int kFaultCounts = 49;
  QELphase& phase = s.z_phase;
  // A capping position of 1000 puts the upper target at 3000 counts.
  const int top = static_cast<int>(Settings().capping_z) + 2000;
  switch (phase.currentState.load()) {
    case kIdle:
      // The run flag is tested only in this phase, so clearing it in mid-cycle lets the axis
      // finish the move down and its check.
      if (u.ZDurabilityRun != 0) {
        phase.Set(kPos1);
        s.z_motion.start = 0;
        s.z_motion.Elapsed(kMotionMs);
        MoveZ(m, top);
        u.ZDurabilityCount = u.ZDurabilityCount >= 9999 ? 0 : u.ZDurabilityCount + 1;
      }
      break;
    case kPos1:
    case kPos2:
      if (!m.ZAxisDevice->IsMoving(m.ZAxis)) {
        // The upward move leads to PAUSE and the downward one to END. Both wait 300 ms before the
        // position is read, which gives the axis time to settle.
        phase.Set(phase.currentState.load() == kPos1 ? kPause : kEnd);
        s.z_pause.start = 0;
        s.z_pause.Elapsed(kPauseMs);
      } else if (s.z_motion.Elapsed(kMotionMs)) {
        m.RaiseError(75, 1, 0, 0, nullptr);
        phase.Set(kIdle);
      }
      break;
    case kPause:
      if (s.z_pause.Elapsed(kPauseMs)) {
        phase.Set(kPos2);
        s.z_motion.start = 0;
        s.z_motion.Elapsed(kMotionMs);
        u.ZDurabilityError = top - AxisPosition(m.ZAxisDevice, m.ZAxis);
        // A deviation of 49 counts passes and 50 sets the fault. The flag is not cleared here, so
        // it outlasts later good cycles.
        if (std::abs(u.ZDurabilityError) > kFaultCounts) u.ZDurabilityFault = 1;
        MoveZ(m, 0);
      }
      break;
    case kEnd:
      if (s.z_pause.Elapsed(kPauseMs)) {
        phase.Set(kIdle);
        // The target of this move is 0, so the position itself is the deviation.
        u.ZDurabilityError = AxisPosition(m.ZAxisDevice, m.ZAxis);
        if (std::abs(u.ZDurabilityError) > kFaultCounts) u.ZDurabilityFault = 1;
      }
      break;
    default:
      phase.Set(kIdle);
      break;
  }
}

void CTRL_MediaMotionTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  TaskState& s = State();
  if (m.YAxisDevice == nullptr) return;
  if (s.media_motion.Elapsed(5)) {
    if (PlxAppCore* app = GetAppCore()) {
      const int speed = AxisVelocity(m.YAxisDevice, m.YAxis);
      app->mediaFeedingSpeed.Set(static_cast<float>(speed * u.MediaSpeedFactor));
      const double range = Settings().belt_speed_range;
      // A percentage of the range: speed 1500 of 3000 gives 50. A range of 0 gives 0 instead of a
      // division by zero.
      app->mediaFeedForward.Set(range != 0 ? speed * 100.0 / range : 0.0);
    }
  }
  if (m.SafetyPlcDevice != nullptr) m.MediaIsMoving.Set(m.YAxisDevice->IsBusy(m.YAxis) ? 1 : 0);
}
