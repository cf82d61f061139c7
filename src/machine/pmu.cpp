/*
 * Keeps a vacuum tank and a pressure tank between their limits with one pump and regulates the
 * meniscus pressure of the inks. CTRL_PmuPressureTask is called cyclically and steps two phase
 * machines: the status phases configure the sensor, calibrate its zero, load the tanks and handle
 * faults, then the PID phases correct the regulator output. Both work on one TaskState and one
 * clock reading per call, and publish their phases in the Pmu() record. A fault shuts the outputs
 * and holds until the record's FaultLatch is cleared, after which the unit starts again from its
 * init phase without being configured anew.
 */
#include "machine/pmu.h"

#include <cmath>
#include <cstdio>
#include <span>

#include "app/core/plx_app_core.h"
#include "app/core/plx_counters.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

constexpr int kBoardMs = 5000;
// Time that output 131 stays on before the zero reading is taken.
constexpr int kStepMs = 5000;
constexpr int kStartMs = 200;
// Longest time for loading one tank. The timer restarts when the pump changes over to the other
// tank, so each load has the full 150 s.
constexpr int kCycleMs = 150000;
constexpr int kStallMs = 20000;
constexpr int kAirDelayMs = 2000;
constexpr int kAirMs = 500;
constexpr double kAirMinimum = 4500.0;
constexpr int kPidPeriodMs = 2000;
constexpr int kPidPauseMs = 3000;
// Bound of the integral term, in the unit of the target (sensor value / 100).
constexpr double kIntegralBound = 20.0;
constexpr int kMaxOverflows = 10;

// The loop thread's own state, kept from call to call.
struct TaskState {
  QELphase status;
  QELphase pid;
  bool defined = false;
  int previous_machine_state = 0;
  std::uint8_t previous_trap = 0;
  // Set on the way into idle and cleared once the ink valves have been set, so that idle sets them
  // once per start and not on every call.
  bool first_idle = false;
  // A pressure load was broken off for the vacuum tank and must be resumed, even if the pressure
  // is no longer below its minimum.
  bool pressure_pending = false;
  double stall_reference[2] = {};  // vacuum, pressure
  // Consecutive PID periods in which the integral term passed its bound.
  int overflows = 0;
  double previous_target = 0.0;
  bool air_armed = true;
  std::int64_t cycle_start_ns = 0;
  std::int64_t now = 0;  // the clock at the task's call: one reading for all its timers
  IntervalTimer t_board, t_step, t_cycle, t_stall, t_air_delay, t_air, t_pid;
};
TaskState& S() {
  static TaskState* state = new TaskState;
  return *state;
}

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}
double Parm(const char* name) { return QELparm::Find(name)->Value(); }
// Makes the timer count from the given time. Callers pass S().now, so that timers restarted in the
// same call share one start.
void Restart(IntervalTimer& t, std::int64_t now) {
  t.start = 0;
  t.Elapsed(0, now);
}
// Without an application object the state reads as 0, which holds the status phases in kPmuConfig.
int MachineState() {
  PlxAppCore* app = GetAppCore();
  return app ? app->MachineState() : 0;
}
MachineCounters* Counters() {
  PlxAppCore* app = GetAppCore();
  return app ? &app->MachineData().counters() : nullptr;
}
void Count(std::atomic<std::int32_t> MachineCounters::*counter, std::int32_t n = 1) {
  if (MachineCounters* c = Counters()) (c->*counter).fetch_add(n, std::memory_order_relaxed);
}
double Vacuum() { return Units().NegativeTankIn.Value(); }
double Pressure() { return Units().PositiveTankIn.Value(); }
std::uint8_t Output(int channel) { return IoLoad(Plotter().Io.byte[channel]); }
// The loop reads the first ink's target from the ink side's copy (no parameter lock here).
double TargetMeniscus() { return InkSettings().target_meniscus[0]; }
// The regulator point works in hundredths: at offset 0 and gain 1, 12.5 is written as raw 1250.
// The conversion to the 16-bit raw value drops fractions.
void SetRegulator(double mbar) {
  ScaledPoint& out = Units().PressureRegulatorOut;
  out.SetRaw(out.OutputRaw(mbar * 100));
}
// Drops the controller's history but leaves its gains, limits and enable state, so that a
// correction built up under other conditions is not carried on.
void ClearTerms(ZavPID& pid) {
  pid.error = 0.0;
  pid.previous_error = 0.0;
  pid.i_term = 0.0;
  pid.d_term = 0.0;
  pid.p_term = 0.0;
}
void CloseCarriageValves() {
  for (int i = 0; i < 8; ++i) {
    CTRL_SetOutput(99 + i, 0);
    CTRL_SetOutput(115 + i, 0);
  }
}
// All errors raised here share code 61, and sub1 tells the cause. Raising does not change a phase:
// a caller that wants the unit stopped must also go to kPmuFault.
void Raise(int sub1, int sub2 = 0) { GetErrorRegistry().RaiseError(61, sub1, sub2, 0, nullptr); }
// Whole seconds since StartCycle. A changeover between tanks does not reset this start, so the
// value covers the pump's entire run.
std::int32_t CycleSeconds() {
  return static_cast<std::int32_t>((S().now - S().cycle_start_ns) /
                                   platform::kPerfCounterFrequency);
}

// The calibration point of a version 1 board: the board's "CalibrationData" ("raw mbar"), else
// the parameters.
void ReadCalibration(QELdrv* board) {
  PmuRecord& p = Pmu();
  char text[64] = {};
  int raw = 0;
  int mbar = 0;
  // Both numbers must be read, with at least one blank, comma or semicolon between them:
  // "1400,100" is accepted, while "1400" alone falls back to the parameters, which overwrite
  // whatever was parsed.
  if (board != nullptr && board->GetText("CalibrationData", std::span<char>(text), 0) != 0 &&
      std::sscanf(text, "%d%*[ ,;]%d", &raw, &mbar) == 2) {
    p.CalibrationSource = 2;
  } else {
    raw = static_cast<int>(Parm("InkSupply.PMU.Calib_ReadRawValue"));
    mbar = static_cast<int>(Parm("InkSupply.PMU.Calib_InputMbarValue"));
    // An mbar value of 0 means no calibration: the init phase then skips the zero calibration and
    // the default scaling from Configure stays in force.
    p.CalibrationSource = mbar != 0 ? 1 : 0;
  }
  p.CalibrationRaw = raw;
  p.CalibrationMbar = mbar;
  // Indexed by CalibrationSource, so the order must match the values 0, 1 and 2 set above.
  static const char* const kSources[] = {"NONE", "PARAMETERS", "EEPROM"};
  Log("PMU calibration: DataSource=%s InputMbarValue=%d, ReadRawValue=%d",
      kSources[p.CalibrationSource], mbar, raw);
}

void Configure() {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  PmuRecord& p = Pmu();
  Log("PMU configuration");
  CloseCarriageValves();
  QELdrv* board = m.InkSupplyDevice;
  // The presence of this text on the board selects the sensor type, and with it the analog channel
  // and the scaling. Its content is not read, hence the empty buffer.
  const bool hps =
      board != nullptr && board->GetText("HighPrecisionSensor", std::span<char>(), 0) != 0;
  ScaledPoint& meniscus = m.InkSupply.meniscus;
  if (hps) {
    if (board) {
      board->BindAnalogInput(0, 6, &meniscus.raw);
      board->SetConfig("AI Threshold", 2, 100, {});
    }
    // A line through two points: raw 14745 gives -10000 and raw 2110 gives 9520, so the gain is
    // negative, about -1.545. Users divide the value by 100, which makes these points -100 and
    // 95.2.
    const double gain = (9520.0 - -10000.0) / (2110.0 - 14745.0);
    meniscus.gain = gain;
    meniscus.offset = -10000.0 - gain * 14745.0;
    // Raw 903 reads as 0 and raw 1268 as 304.
    const double g3 = 304.0 / (1268.0 - 903.0);
    u.PmuAnalogIn3.gain = g3;
    u.PmuAnalogIn3.offset = -903.0 * g3;
    Log("PMU version 2 (HPS)");
    p.Version = 2;
    p.CalibrationSource = 0;
  } else {
    if (board) {
      board->BindAnalogInput(0, 2, &meniscus.raw);
      board->SetConfig("AI Threshold", 2, 0, {});
      board->SetConfig("AI Threshold", 6, 100, {});
    }
    // Raw 992 reads as 0 and raw 1400 as 10000, that is 100 after the division by 100. A
    // successful zero calibration replaces this scaling.
    const double gain = 10000.0 / (1400.0 - 992.0);
    meniscus.gain = gain;
    meniscus.offset = -992.0 * gain;
    Log("PMU version 1 (CKD)");
    p.Version = 1;
    ReadCalibration(board);
  }
}

// Faults a tank load that makes no progress. The reading must climb by step within 20 s, which
// moves the reference and restarts the timer: with step 50 and reference 3000, 3050 counts and
// 3040 does not. A falling reading lowers the reference but gives no extra time. next is changed
// only on a stall.
void StallCheck(int tank, double reading, double step, int sub2, int& next) {
  TaskState& s = S();
  if (reading >= s.stall_reference[tank] + step) {
    s.stall_reference[tank] = reading;
    Restart(s.t_stall, s.now);
  } else {
    if (reading < s.stall_reference[tank]) s.stall_reference[tank] = reading;
    if (s.t_stall.Elapsed(kStallMs, s.now)) {
      Raise(1, sub2);
      next = kPmuFault;
    }
  }
}

// Watches the external air supply. While status 1 is non-zero the check is off, and it comes back
// 2 s after the status returns to 0. Pressure must then stay below the minimum for 500 ms before
// the error is raised, so short dips pass. The status phase is not changed.
void AirCheck() {
  TaskState& s = S();
  if (CTRL_GetStatus(1) != 0) {
    Restart(s.t_air_delay, s.now);
    s.air_armed = false;
  } else if (!s.air_armed && s.t_air_delay.Elapsed(kAirDelayMs, s.now)) {
    s.air_armed = true;
  }
  if (!s.air_armed || !Units().ExternalAirSource) return;
  if (Pressure() >= kAirMinimum) {
    Restart(s.t_air, s.now);
  } else if (s.t_air.Elapsed(kAirMs, s.now)) {
    Raise(10);
  }
}

// Switches the pump on and starts the timers and stall references from the present readings. No
// tank is opened yet: kPmuStart does that after 200 ms.
void StartCycle(int& next) {
  TaskState& s = S();
  Count(&MachineCounters::pump_starts);
  Units().PmuPumpOut = 1;
  Restart(s.t_step, s.now);
  Restart(s.t_cycle, s.now);
  Restart(s.t_stall, s.now);
  s.cycle_start_ns = s.now;
  s.stall_reference[0] = Vacuum();
  s.stall_reference[1] = Pressure();
  next = kPmuStart;
}

void PumpOff(std::int32_t seconds) {
  Count(&MachineCounters::pump_seconds, seconds);
  Count(&MachineCounters::pump_starts);
  Units().PmuPumpOut = 0;
}

// Runs one phase per call. A case only chooses next, and the change is made once at the end, so
// the new phase's code first runs on the following call.
void StatusStep(int machine_state) {
  TaskState& s = S();
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  PmuRecord& p = Pmu();
  const AxisSettingsRecord& limits = AxisSettings();
  const int state = s.status.currentState;
  int next = state;
  switch (state) {
    case kPmuConfig:
      if (machine_state == 0) break;
      Configure();
      // The board check counts from here: a restart keeps the machine state at 0 for as long as
      // it takes, and a working board must not fail for that.
      Restart(s.t_board, s.now);
      next = kPmuInit;
      break;
    case kPmuInit:
      p.FaultLatch = 0;
      s.first_idle = false;
      CloseCarriageValves();
      if (machine_state == 0) break;
      // As the board check stands: readings on both tanks count as a failed board.
      if (Vacuum() != 0 && Pressure() != 0 && s.t_board.Elapsed(kBoardMs, s.now)) {
        Raise(8);
        next = kPmuFault;
        break;
      }
      // Only a version 1 board with calibration data needs the zero measurement. Other units go
      // straight to idle, where first_idle has the ink valves set.
      if (p.Version == 1 && p.CalibrationSource != 0) {
        next = kPmuCalibrating;
      } else {
        next = kPmuIdle;
        s.first_idle = true;
      }
      Restart(s.t_step, s.now);
      break;
    case kPmuCalibrating: {
      // Written on every pass while the time runs. With output 123 off, PidMayRun also keeps the
      // PID from regulating during the measurement.
      CTRL_SetOutput(123, 0);
      CTRL_SetOutput(107, 0);
      CTRL_SetOutput(131, 1);
      if (!s.t_step.Elapsed(kStepMs, s.now)) break;
      Log("PMU zero calibration");
      const std::int32_t zero = m.InkSupply.meniscus.Raw();
      p.ZeroRaw = zero;
      // The span is the divisor of the gain below, so a calibration raw value too close to the
      // measured zero is refused before it is used.
      const std::int32_t span = p.CalibrationRaw - zero;
      const bool span_valid = PmuCalibrationSpanValid(p.CalibrationRaw, zero);
      if (zero < 900 || zero > 1100 || !span_valid) {
        if (!span_valid && zero >= 900 && zero <= 1100)
          Log("PMU calibration: raw %d too close to zero %d", static_cast<int>(p.CalibrationRaw),
              zero);
        Raise(7);
        next = kPmuFault;
        break;
      }
      CTRL_SetOutput(131, 0);
      // Maps the measured zero to 0 and the calibration raw value to its mbar x 100. With zero
      // 1000, raw 1400 and 100 mbar the span is 400, the gain 25 and the offset -25000, so raw
      // 1200 reads 5000, or 50 mbar.
      const double gain = p.CalibrationMbar * 100.0 / span;
      m.InkSupply.meniscus.gain = gain;
      m.InkSupply.meniscus.offset = -gain * zero;
      s.first_idle = true;
      next = kPmuIdle;
      break;
    }
    case kPmuIdle: {
      if (p.FaultLatch) break;
      Ctrl().InkSupplyReady = 1;
      AirCheck();
      // Low vacuum always needs the pump, low pressure only when no external air source supplies
      // the tank.
      if (Vacuum() < limits.PmuNegativeMin ||
          (Pressure() < limits.PmuPositiveMin && !u.ExternalAirSource)) {
        StartCycle(next);
        break;
      }
      if (!s.first_idle) break;
      const int colors = InkSettings().colors;
      bool any_on = false;
      // A value of 0 on output 139 + i counts as this ink being on.
      for (int i = 0; i < colors; ++i) any_on = any_on || Output(139 + i) == 0;
      if (any_on) {
        CTRL_SetOutput(123, 1);
        // Leaves first_idle set and tries again on the next call until the meniscus reading is
        // high enough. With a tanks_height of 30 the valves wait for a reading of at least 32.
        if (InkSettings().tanks_height + 2 > m.InkSupply.meniscus.Value() / 100) break;
      }
      for (int i = 0; i < colors; ++i)
        CTRL_SetOutput(115 + i, Output(139 + i) == 0 && !TestPmu ? 1 : 0);
      s.first_idle = false;
      break;
    }
    case kPmuStart:
      if (!s.t_step.Elapsed(kStartMs, s.now)) break;
      // Vacuum goes first when both tanks are low. The pressure tank then follows from
      // kPmuRunNegative without stopping the pump.
      if (Vacuum() < limits.PmuNegativeMin) {
        u.NegativeTankLoad = 1;
        Count(&MachineCounters::vacuum_tank_cycles);
        next = kPmuRunNegative;
      } else if (Pressure() < limits.PmuPositiveMin) {
        u.PositiveTankLoad = 1;
        Count(&MachineCounters::pressure_tank_cycles);
        next = kPmuRunPositive;
      }
      s.stall_reference[0] = Vacuum();
      s.stall_reference[1] = Pressure();
      break;
    case kPmuRunNegative:
      // Loading starts below the minimum and ends at the maximum, and this gap keeps the pump from
      // switching on and off around a single limit. The check comes before the time limit, so a
      // tank that fills on the last pass is not faulted.
      if (Vacuum() >= limits.PmuNegativeMax) {
        u.NegativeTankLoad = 0;
        Count(&MachineCounters::vacuum_tank_cycles);
        const std::int32_t seconds = CycleSeconds();
        p.LastVacuumCycleS = seconds;
        // pressure_pending matters when the interrupted load had already lifted the pressure above
        // its minimum: the tank is still filled to its maximum.
        if (Pressure() < limits.PmuPositiveMin || s.pressure_pending) {
          u.PositiveTankLoad = 1;
          Count(&MachineCounters::pressure_tank_cycles);
          Restart(s.t_cycle, s.now);
          s.pressure_pending = false;
          next = kPmuRunPositive;
        } else {
          PumpOff(seconds);
          next = kPmuIdle;
        }
        break;
      }
      if (s.t_cycle.Elapsed(kCycleMs, s.now)) {
        Raise(4);
        next = kPmuFault;
        break;
      }
      StallCheck(0, Vacuum(), 5, 2, next);
      break;
    case kPmuRunPositive:
      if (u.ExternalAirSource) {
        u.PmuPumpOut = 0;
        next = kPmuIdle;
        break;
      }
      // Vacuum has priority: the pressure load is broken off, remembered in pressure_pending and
      // resumed once the vacuum tank is full.
      if (Vacuum() < limits.PmuNegativeMin) {
        u.NegativeTankLoad = 1;
        Count(&MachineCounters::vacuum_tank_cycles);
        u.PositiveTankLoad = 0;
        Count(&MachineCounters::pressure_tank_cycles);
        Restart(s.t_cycle, s.now);
        s.pressure_pending = true;
        next = kPmuRunNegative;
        break;
      }
      if (Pressure() >= limits.PmuPositiveMax) {
        u.PositiveTankLoad = 0;
        Count(&MachineCounters::pressure_tank_cycles);
        const std::int32_t seconds = CycleSeconds();
        p.LastPressureCycleS = seconds;
        PumpOff(seconds);
        next = kPmuIdle;
        break;
      }
      if (s.t_cycle.Elapsed(kCycleMs, s.now)) {
        Raise(5);
        next = kPmuFault;
        break;
      }
      StallCheck(1, Pressure(), 50, 1, next);
      break;
    case kPmuFault:
      // Runs for one call: it sets the latch, closes the outputs and passes on to the waiting
      // phase. The latch also keeps PidMayRun false.
      p.FaultLatch = 1;
      SetRegulator(0);
      CloseCarriageValves();
      for (int channel : {107, 123, 131}) CTRL_SetOutput(channel, 0);
      u.PmuPumpOut = 0;
      u.NegativeTankLoad = 0;
      u.PositiveTankLoad = 0;
      next = kPmuWaitReset;
      break;
    case kPmuWaitReset:
      // Stays here until the latch is cleared from outside this phase machine. The board check
      // gets its full time again, and the sensor scaling is kept because kPmuConfig is not passed.
      if (p.FaultLatch) break;
      Restart(s.t_board, s.now);
      ClearTerms(m.PmuPid);
      next = kPmuInit;
      break;
    default:
      next = kPmuConfig;
      break;
  }
  if (next != state) s.status.Set(next);
  p.Status = next;
}

// The PID regulates only between jobs, with output 123 on, no fill-up active and no fault latched.
bool PidMayRun() {
  const PmuRecord& p = Pmu();
  return JobState.load() == kJobIdle && Output(123) != 0 && p.FillUpActive == 0 && !p.FaultLatch;
}

// One phase per call, like StatusStep. Only the waiting and running phases write the regulator, so
// it keeps its last value while paused unless the fault phase sets it to 0.
void PidStep() {
  TaskState& s = S();
  PLOTTER& m = Plotter();
  PmuRecord& p = Pmu();
  ZavPID& pid = m.PmuPid;
  const double target = TargetMeniscus();
  const int state = s.pid.currentState;
  int next = state;
  switch (state) {
    case kPidWaiting:
      // The comparison relies on the order of the phase values: config, init and calibrating must
      // stay below idle.
      if (s.status.currentState >= kPmuIdle && Vacuum() >= 100) {
        // Starts the regulator at the target, so that the controller has only the remaining
        // difference to correct.
        SetRegulator(target);
        Restart(s.t_pid, s.now);
        next = kPidInit;
      }
      break;
    case kPidInit:
      pid.kp = 0.0;
      pid.ki = 0.1;
      pid.kff = 1.0;
      pid.SetOutputLimits(0.0, 150.0);
      ClearTerms(pid);
      pid.Enable(true);
      if (s.t_pid.Elapsed(kPidPeriodMs, s.now)) next = kPidRunning;
      break;
    case kPidRunning: {
      if (!PidMayRun() || p.ManualHold) {
        next = kPidPaused;
        break;
      }
      // Checked on every running pass, not just once per period. A jump from 40 to 50 drops the
      // old correction, a step from 40 to 45 keeps it. The previous target survives a pause, so a
      // jump made meanwhile is noticed too.
      if (std::fabs(target - s.previous_target) > 9.0) ClearTerms(pid);
      s.previous_target = target;
      pid.set_point_units = target;
      pid.set_point_percent = target * pid.input_gain + pid.input_offset;
      if (!s.t_pid.Elapsed(kPidPeriodMs, s.now)) break;
      const double pressure = m.InkSupply.meniscus.Value() / 100;
      const double output = pid.Update(pressure, target);
      Units().PressureRegulatorOut.SetRaw(
          Units().PressureRegulatorOut.OutputRaw(std::trunc(output * 100)));
      const double integral = pid.i_term;
      // The term is cut back to the bound and the period counted. Exactly 20 is still within
      // bounds, so the term must pass it again to count again, and one period within bounds clears
      // the count.
      if (integral > kIntegralBound || integral < -kIntegralBound) {
        pid.i_term = integral > 0 ? kIntegralBound : -kIntegralBound;
        ++s.overflows;
      } else {
        s.overflows = 0;
      }
      // The eleventh period in a row is a fault. StatusStep has already run in this call, so the
      // phase is set directly here and the outputs are shut on the next call.
      if (s.overflows > kMaxOverflows) {
        Raise(6);
        s.overflows = 0;
        s.status.Set(kPmuFault);
        p.Status = kPmuFault;
        ClearTerms(pid);
      }
      if (s.overflows != 0)
        Log("Fb: %.2f, Diff: %.2f, Int: %.2f, out: %.2f", pressure, static_cast<double>(pid.error),
            static_cast<double>(pid.i_term), Units().PressureRegulatorOut.Value() / 100);
      break;
    }
    case kPidPaused:
      if (!PidMayRun() || p.ManualHold) break;
      // Regulation resumes only 3 s after the conditions hold again.
      Restart(s.t_pid, s.now);
      next = kPidDisabled;
      break;
    case kPidDisabled:
      // Only output 123 is tested during the wait. The other conditions are tested again in the
      // running phase before anything is written.
      if (Output(123) == 0) {
        next = kPidPaused;
      } else if (s.t_pid.Elapsed(kPidPauseMs, s.now)) {
        next = kPidRunning;
      }
      break;
    default:
      next = kPidWaiting;
      break;
  }
  if (next != state) s.pid.Set(next);
  p.PidState = next;
  p.Overflows = s.overflows;
}

void UpdateStatusText() {
  PmuRecord& p = Pmu();
  // During a manual hold the text is left to whoever set the hold.
  if (p.ManualHold) return;
  if (S().overflows != 0) {
    p.StatusText = "Negative pressure adjustment overflow";
    return;
  }
  switch (S().status.currentState) {
    case kPmuCalibrating:
      p.StatusText = "Zero calibration";
      break;
    case kPmuIdle:
      p.StatusText = "Idle";
      break;
    case kPmuRunNegative:
      p.StatusText = "Negative pressure tank cycle";
      break;
    case kPmuRunPositive:
      p.StatusText = "Positive pressure tank cycle";
      break;
    case kPmuFault:
      p.StatusText = "Fault!";
      break;
    // Config, init, start and wait reset keep the previous text, so "Fault!" stays visible while
    // the unit waits for its reset.
    default:
      break;
  }
}

}  // namespace

PmuRecord& Pmu() {
  static PmuRecord record;
  return record;
}

void CTRL_PmuPressureTask(void*) {
  TaskState& s = S();
  s.now = platform::PerfCounter();
  if (!s.defined) {
    s.status.Init("PMU status", {"CONFIG", "INIT", "CALIBRATING", "IDLE", "START", "RUN NEGATIVE",
                                 "RUN_POSITIVE", "FAULT", "WAIT RESET"});
    s.pid.Init("PID Meniscus", {"WAITING", "INIT", "RUNNING", "PAUSED", "DISABLED"});
    s.defined = true;
  }
  const int machine_state = MachineState();
  // Falling back to 0 from a state above 1 forces a new configuration, whatever the phase. A
  // change from 1 to 0 does not.
  if (machine_state == 0 && s.previous_machine_state > 1) {
    s.status.Set(kPmuConfig);
    Restart(s.t_board, s.now);
  }
  s.previous_machine_state = machine_state;
  const std::uint8_t trap = Units().DegasserTrapAlarm;
  // Raised on the change to 1 only, so a lasting alarm gives one error and not one per call.
  if (trap != s.previous_trap) {
    s.previous_trap = trap;
    if (trap == 1) Raise(9);
  }
  // The status phases run first, so the PID sees this call's phase and latch.
  StatusStep(machine_state);
  PLOTTER& m = Plotter();
  if (m.PmuPid.enabled) {
    PidStep();
  } else {
    // With the controller disabled the regulator follows the target directly, without feedback.
    // PidStep is not reached then, so the Enable call in its init phase cannot switch the
    // controller on by itself.
    if (!Pmu().ManualHold) SetRegulator(TargetMeniscus());
    ClearTerms(m.PmuPid);
  }
  UpdateStatusText();
}

// Returns both phase machines to their start, clears the latch and holds, and disables the PID.
// The outputs and the configured scaling are left as they are. The task state has no lock, so this
// must not run at the same time as the task.
void CTRL_ResetPmuTask() {
  TaskState& s = S();
  s.status.Set(kPmuConfig);
  s.pid.Set(kPidWaiting);
  const bool defined = s.defined;
  s.previous_machine_state = 0;
  s.previous_trap = 0;
  s.first_idle = s.pressure_pending = false;
  s.stall_reference[0] = s.stall_reference[1] = 0;
  s.overflows = 0;
  s.previous_target = 0;
  s.air_armed = true;
  for (IntervalTimer* t :
       {&s.t_board, &s.t_step, &s.t_cycle, &s.t_stall, &s.t_air_delay, &s.t_air, &s.t_pid})
    *t = IntervalTimer{};
  s.defined = defined;
  PmuRecord& p = Pmu();
  p.FaultLatch = 0;
  p.ManualHold = 0;
  p.FillUpActive = 0;
  p.StatusText = "";
  Plotter().PmuPid.Enable(false);
}
