/*
 * Steps two sets of polled state machines: one per pump, which turns level inputs into a pump
 * request and speed, and one per ink for the fill-up, which repeats load, purge and air discharge
 * until its request is cleared. A task call reads the clock once and gives its machines one step
 * each, so nothing here blocks. The two sets meet in the level inputs of Units() and in output 139
 * + m, which closes an ink. With a common ink supply the fill-ups also wait for each other before
 * pressure is raised and before air is discharged.
 */
#include "machine/ink_pumps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/ink_channels.h"
#include "machine/pmu.h"
#include "platform/clock.h"

namespace {

constexpr int kInks = InkPumpsRecord::kInks;
constexpr int kPumps = InkPumpsRecord::kPumps;
constexpr int kRunLimitMs = 100000;
constexpr int kKickMs = 5000;
constexpr int kKickBoost = 2;
constexpr int kRunOnMs = 1000;
constexpr int kTestRaiseMs = 5000;
constexpr int kAirDischargeMs = 8000;
constexpr int kInkLoadingMs = 500;
constexpr int kEndMs = 3000;
constexpr int kDischargeVacuumMbar = 20;
constexpr double kFillUpRegulatorMbarX100 = 12000.0;

// run serves two limits in turn, the longest run in START and the run-on in STOP, so each of those
// entries must restart it. first_call lets a tank that is already empty be flagged without the
// delay.
struct PumpTaskState {
  QELphase phase[kPumps];
  IntervalTimer run[kPumps];
  IntervalTimer kick[kPumps];
  IntervalTimer ink_end[kInks];
  bool first_call[kInks];
  std::int64_t now = 0;  // the clock at the task's call: one reading for all its timers
  PumpTaskState() { std::fill(std::begin(first_call), std::end(first_call), true); }
};
PumpTaskState& P() {
  static PumpTaskState* state = new PumpTaskState;  // the loop may outlive static destruction
  return *state;
}

struct FillTaskState {
  QELphase phase[kInks];
  IntervalTimer step[kInks];
  // The purge's time counts only while the level-low input is on.
  std::int64_t purge_ns[kInks] = {};
  std::int64_t purge_last_ns[kInks] = {};
  std::uint8_t refused = 0;  // requests refused for inks beyond the colour count (logged once)
  std::int64_t now = 0;      // the clock at the task's call: one reading for all its timers
};
FillTaskState& F() {
  static FillTaskState* state = new FillTaskState;
  return *state;
}

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}
void Restart(IntervalTimer& t, std::int64_t now) {
  t.start = 0;
  t.Elapsed(0, now);
}
std::uint8_t Output(int channel) { return IoLoad(Plotter().Io.byte[channel]); }
void Set(int channel, int value) { CTRL_SetOutput(channel, value != 0); }
bool InkClosed(int m) { return Output(139 + m) != 0; }
std::int64_t FillNowMs() { return F().now / (platform::kPerfCounterFrequency / 1000); }
void SetRegulator(double value_x100) {
  ScaledPoint& out = Units().PressureRegulatorOut;
  out.SetRaw(out.OutputRaw(value_x100));
}

void RaisePumpError(int code, int sub1, int h) {
  GetErrorRegistry().RaiseError(code, sub1, h + 1, 0, nullptr);
}

int PumpCount() { return Units().PumpMode == 2 ? kPumps : kInks; }

void NamePumps() {
  PumpTaskState& s = P();
  const bool two = Units().PumpMode == 2;
  for (int h = 0; h < (two ? kPumps : kInks); ++h) {
    char name[QELphase::kLabelSize];
    if (two) {
      std::snprintf(name, sizeof name, h < kInks ? "Ink %dF Pump" : "Ink %dR Pump", h % kInks + 1);
    } else {
      std::snprintf(name, sizeof name, "Ink %d Pump", h + 1);
    }
    s.phase[h].Init(name, {"IDLE", "START", "STOP", "MAX_LEVEL", "QUICKSTOP"});
  }
}

// Both pumps of an ink share this output, so it goes off only when neither asks: if pump 10 stops
// while pump 2 still runs, output 149 stays on.
void UpdateLoading(int m) {
  UnitsRecord& u = Units();
  Set(147 + m, u.PumpRequest[m] || u.PumpRequest[m + kInks]);
}

void PumpOff(int h) {
  Units().PumpRequest[h] = 0;
  Units().PumpSpeedOut[h] = 0;
}

// Raises the error and picks the state but does not touch the pump; the QUICKSTOP case of PumpStep
// calls PumpOff on the next step. That state holds until the even input clears, so a lasting input
// raises the error once.
void QuickStop(int h, int& next) {
  RaisePumpError(64, 31, h);
  next = kPumpQuickStop;
}

// The ink-end flag of ink m: at once when the tank is empty at the first call, else once the
// input stayed on for the ink-end delay.
void InkEndCheck(int m) {
  PumpTaskState& s = P();
  InkRecord& ink = Ink();
  if (CTRL_GetStatus(163 + m) != 0) {
    if (s.first_call[m] || s.ink_end[m].Elapsed(ink.InkEndTimeMs, s.now)) ink.InkEnd[m] = 1;
  } else {
    ink.InkEnd[m] = 0;
    Restart(s.ink_end[m], s.now);
  }
  s.first_call[m] = false;
}

// Builds the request anew at each step, so a manual request ends once ManualPump is cleared. The
// order of the checks is their priority: stop input, ink end, manual run, closed ink, level low. A
// manual run stays in IDLE, so the START run limit does not apply to it.
void PumpIdle(int h, int m, int& next) {
  PumpTaskState& s = P();
  UnitsRecord& u = Units();
  InkPumpsRecord& r = InkPumps();
  u.PumpRequest[h] = 0;
  UpdateLoading(m);
  if (u.CarriageInputsEven[h]) {
    QuickStop(h, next);
    return;
  }
  InkEndCheck(m);
  if (Ink().InkEnd[m]) return;
  if (r.ManualPump[m]) {
    u.PumpRequest[h] = 1;
    Set(147 + m, 1);
  } else if (InkClosed(m)) {
    u.PumpSpeedOut[h] = 0;
  } else if (u.CarriageInputsOdd[h]) {
    u.PumpRequest[h] = 1;
    UpdateLoading(m);
    Restart(s.run[h], s.now);
    Restart(s.kick[h], s.now);
    next = kPumpStart;
  }
  u.PumpSpeedOut[h] =
      static_cast<std::uint16_t>(u.PumpRequest[h] ? InkSettings().pwm_factor.Load() : 0);
}

void PumpStart(int h, int m, int& next) {
  PumpTaskState& s = P();
  UnitsRecord& u = Units();
  if (u.CarriageInputsEven[h]) {
    QuickStop(h, next);
  } else if (!u.CarriageInputsOdd[h]) {
    // The level is reached: run now times the run-on, during which request and speed stay as they
    // are.
    Restart(s.run[h], s.now);
    next = kPumpStop;
  } else if (InkClosed(m)) {
    PumpOff(h);
    next = kPumpIdle;
  } else if (s.run[h].Elapsed(kRunLimitMs, s.now)) {
    // Still low after 100 s. Closing the ink keeps PumpIdle from starting the pump again while the
    // level input stays on. A second pump of the same ink that is in START with its level low
    // stops too.
    PumpOff(h);
    UpdateLoading(m);
    Set(139 + m, 1);
    next = kPumpIdle;
    RaisePumpError(62, 51, h);
  } else {
    const int pwm = InkSettings().pwm_factor;
    u.PumpSpeedOut[h] =
        static_cast<std::uint16_t>(s.kick[h].Elapsed(kKickMs, s.now) ? pwm + kKickBoost : pwm);
  }
}

void PumpStep(int h) {
  PumpTaskState& s = P();
  UnitsRecord& u = Units();
  const int m = h % kInks;
  const int state = s.phase[h].currentState;
  int next = state;
  switch (state) {
    case kPumpIdle:
      PumpIdle(h, m, next);
      break;
    case kPumpStart:
      PumpStart(h, m, next);
      break;
    // A level-low input that returns during the run-on is not looked at; the pump passes through
    // IDLE and starts with fresh intervals.
    case kPumpStop:
      if (u.CarriageInputsEven[h]) {
        QuickStop(h, next);
      } else if (s.run[h].Elapsed(kRunOnMs, s.now)) {
        PumpOff(h);
        next = kPumpIdle;
      }
      break;
    case kPumpMaxLevel:
      QuickStop(h, next);
      break;
    case kPumpQuickStop:
      PumpOff(h);
      if (!u.CarriageInputsEven[h]) next = kPumpIdle;
      break;
    default:
      next = kPumpIdle;
      break;
  }
  if (next != state) s.phase[h].Set(next);
  InkPumps().pump_state[h] = next;
}

// (a, b, c, d, e, f, g): outputs 115+m, 99+m, 139+m, 45+m, 107+m, 123+m, 131+m; -1 leaves one.
void Valves(int m, std::initializer_list<int> values) {
  // The position in the list picks the base, so a skipped output needs its -1. For m = 2, {0, 0,
  // -1, 0, 0, 1, 0} turns 117, 101, 47, 109 and 133 off and 125 on, and leaves 141.
  static constexpr int kBases[] = {115, 99, 139, 45, 107, 123, 131};
  int i = 0;
  for (int v : values) {
    if (v >= 0) Set(kBases[i] + m, v);
    ++i;
  }
}

int FillState(int k) { return F().phase[k].currentState; }
bool Requested(int k) { return InkPumps().FillUpRequest[k].request != 0; }
bool Active(int k) { return (Pmu().FillUpActive >> k) & 1u; }
bool Common() { return Ctrl().CommonInkSupply != 0; }
bool LevelLow(int m) {
  UnitsRecord& u = Units();
  return u.CarriageInputsOdd[m] || (ModelId == 12 && u.CarriageInputsOdd[m + kInks]);
}
bool SwitchedOff(int m) { return !((Ink().OpenInkMask >> m) & 1u); }

// Clears the request when the step must cancel: waste tank full, ink switched off, and in LOAD
// and PURGE an empty ink. True while the request stands.
bool CancelCheck(int m, bool empty_counts) {
  FillUpRecord& r = InkPumps().FillUpRequest[m];
  // The cleared request is kept, so later steps also take their cancel branches even if the cause
  // has gone, unless the ink is requested again.
  if (CTRL_GetStatus(42) != 0 || SwitchedOff(m) || (empty_counts && CTRL_GetStatus(163 + m) != 0))
    r.request = 0;
  return r.request != 0;
}

void Enter(int k, int state) {
  FillTaskState& s = F();
  Restart(s.step[k], s.now);
  s.phase[k].Set(state);
  InkPumps().fill_state[k] = state;
}

// The fill-ups that run together with ink m: with a common ink supply every requested ink whose
// fill-up runs (an ink still waiting to begin is not one of them), else ink m alone.
bool GroupAt(int m, int state) {
  if (!Common()) return true;
  // Ink 1 in READY_TO_PURGE waits while ink 3 is still in LOAD. An ink whose request was cleared
  // is not waited for, so a cancel does not hold up the rest.
  for (int k = 0; k < kInks; ++k)
    if (k != m && Requested(k) && Active(k) && FillState(k) != state) return false;
  return true;
}
// Moves the group in one call. If each ink moved only itself, the first to leave would no longer
// be in the state GroupAt asks for, and the others would go on waiting. Ink m moves in any case,
// the others only from the state given.
void MoveGroup(int m, int from, int to, bool store_load) {
  for (int k = 0; k < kInks; ++k) {
    if (k != m && !(Common() && Requested(k) && Active(k) && FillState(k) == from)) continue;
    FillUpRecord& r = InkPumps().FillUpRequest[k];
    // The time runs from the start of the load, so waiting for the group is included: begun at
    // 10,000 ms and moved at 47,900 ms gives 37. The clamp keeps it within 16 bits.
    if (store_load)
      r.load_seconds = static_cast<std::uint16_t>(
          std::clamp<std::int64_t>((FillNowMs() - r.step_start_ms) / 1000, 0, 65535));
    Enter(k, to);
  }
}

// Repeated at each call, with status 3, until no other requested ink is past LOAD. An ink can so
// join a common load, but not a purge or discharge under way.
void FillBegin(int m) {
  FillUpRecord& r = InkPumps().FillUpRequest[m];
  r.status = 3;
  if (Common())
    for (int k = 0; k < kInks; ++k)
      if (k != m && Requested(k) && FillState(k) > kFillLoad) return;
  r.status = 1;
  r.step_start_ms = FillNowMs();
  Enter(m, kFillLoad);
  if (Common()) {
    for (int k = 0; k < kInks; ++k) {
      FillUpRecord& other = InkPumps().FillUpRequest[k];
      // Closes the inks that take no part, without a request or still waiting. FillEnd sees to
      // them when the last fill-up is done.
      if (k == m || (other.request && other.status != 3)) continue;
      Set(139 + k, 1);
      Set(115 + k, 0);
      Set(99 + k, 0);
    }
  }
  // Set only now, so that GroupAt does not wait for an ink still in BEGIN.
  Pmu().FillUpActive = static_cast<std::uint16_t>(Pmu().FillUpActive | (1u << m));
  SetRegulator(kFillUpRegulatorMbarX100);
}

void FillPurge(int m) {
  FillTaskState& s = F();
  if (!CancelCheck(m, true)) {
    Enter(m, kFillReadyToDischarge);
    return;
  }
  Valves(m, {1, 1, 1, 1, 1, 0, 0});
  const std::int64_t now = s.now;
  // The last reading moves on even while the level is not low, so that gap is never added. Low for
  // 3 s, off for 4 s and low again for 2 s ends a 5000 ms purge after 9 s.
  if (LevelLow(m)) s.purge_ns[m] += now - s.purge_last_ns[m];
  s.purge_last_ns[m] = now;
  const int limit_ms = TestPmu ? 500 : CTRL_PressureSupplyModel() ? 2000 : 5000;
  if (s.purge_ns[m] / 1'000'000 >= limit_ms) {
    Set(115 + m, 0);
    Set(99 + m, 0);
    Enter(m, kFillReadyToDischarge);
  }
}

// Without a common supply the ink is done in this one step. With one, the regulator goes back to
// the meniscus target and the ink stays in END for 3 s, its valves set again at each step, before
// it leaves the group.
void FillEnd(int m) {
  FillTaskState& s = F();
  FillUpRecord& r = InkPumps().FillUpRequest[m];
  PmuRecord& pmu = Pmu();
  Valves(m, {TestPmu ? 0 : 1, 0, 0, 0, 0, 1, 0});
  if (!Common()) {
    Enter(m, kFillIdle);
    pmu.FillUpActive = static_cast<std::uint16_t>(pmu.FillUpActive & ~(1u << m));
    r.status = 0;
    return;
  }
  SetRegulator(InkSettings().target_meniscus[0] * 100.0);
  if (!s.step[m].Elapsed(kEndMs, s.now)) return;
  Enter(m, kFillIdle);
  // Must come before the test below: while other fill-ups run only this ink's outputs are set, and
  // the last to finish sets those of the other inks as well.
  pmu.FillUpActive = static_cast<std::uint16_t>(pmu.FillUpActive & ~(1u << m));
  if (pmu.FillUpActive != 0) {
    Set(139 + m, 0);
    Set(115 + m, 0);
    Set(99 + m, 0);
  } else {
    // The channels open as CTRL_EnableInkChannels opens them, from the copied settings.
    const InkLoopSettings& settings = InkSettings();
    for (int k = 0; k < kInks; ++k) {
      const bool installed = (settings.installed >> k) & 1u;
      Set(115 + k, !TestPmu && k < settings.colors && installed && !Ink().InkFaultClosed[k]);
      if (k < settings.colors && installed && !SwitchedOff(k)) Set(139 + k, 0);
    }
  }
  r.status = 0;
}

// A fill-up does not end by itself: after the discharge it returns to LOAD while the request
// stands. A cancel in LOAD goes straight to END; one in READY_TO_PURGE or PURGE passes through the
// discharge first, and the cleared request then leads to END.
void FillStep(int m) {
  FillTaskState& s = F();
  InkPumpsRecord& pumps = InkPumps();
  FillUpRecord& r = pumps.FillUpRequest[m];
  const int state = s.phase[m].currentState;
  switch (state) {
    case kFillIdle:
      if (!r.request) break;
      if (m >= InkSettings().colors) {
        r.request = 0;
        if (!((s.refused >> m) & 1u)) Log("Fill-up of ink %d refused: no such colour", m + 1);
        s.refused = static_cast<std::uint8_t>(s.refused | (1u << m));
        break;
      }
      Enter(m, kFillBegin);
      break;
    case kFillBegin:
      FillBegin(m);
      break;
    case kFillLoad:
      if (!CancelCheck(m, true)) {
        Enter(m, kFillEnd);
      } else if (LevelLow(m)) {
        Valves(m, {0, 0, -1, 0, 0, 1, 0});
      } else {
        Enter(m, kFillReadyToPurge);
      }
      break;
    case kFillReadyToPurge:
      if (!CancelCheck(m, false)) {
        Enter(m, kFillReadyToDischarge);
      } else if (GroupAt(m, kFillReadyToPurge)) {
        MoveGroup(m, kFillReadyToPurge, kFillRaisePressure, true);
      }
      break;
    case kFillRaisePressure:
      if (TestPmu) {
        Set(107 + m, 1);
        if (!s.step[m].Elapsed(kTestRaiseMs, s.now)) break;
      }
      s.purge_ns[m] = 0;
      s.purge_last_ns[m] = s.now;
      Enter(m, kFillPurge);
      break;
    case kFillPurge:
      FillPurge(m);
      break;
    case kFillReadyToDischarge:
      if (!CancelCheck(m, false)) {
        Enter(m, kFillAirDischarge);
      } else if (GroupAt(m, kFillReadyToDischarge)) {
        MoveGroup(m, kFillReadyToDischarge, kFillAirDischarge, false);
      }
      break;
    case kFillAirDischarge:
      Valves(m, {0, 0, 1, 1, 0, 0, 1});
      // Type 9 ends the discharge by the measured vacuum, the other types after 8 s. A request
      // cleared meanwhile takes effect only when the discharge is over.
      if (Ctrl().InkSupplyHardwareType == 9) {
        Enter(m, kFillWaitDischarge);
      } else if (s.step[m].Elapsed(kAirDischargeMs, s.now)) {
        Set(139 + m, 0);
        Enter(m, kFillInkLoading);
      }
      break;
    case kFillInkLoading:
      if (s.step[m].Elapsed(kInkLoadingMs, s.now)) {
        r.step_start_ms = FillNowMs();
        Enter(m, r.request ? kFillLoad : kFillEnd);
      }
      break;
    case kFillWaitDischarge: {
      // The value is in hundredths of a mbar: -2150.7 gives 21 mbar of vacuum and the wait goes
      // on, -1999 gives 19 and ends it. A positive value ends it too. This state has no time
      // limit.
      const double meniscus = Plotter().InkSupply.meniscus.Value();
      const long long vacuum_mbar = -(static_cast<long long>(std::trunc(meniscus)) / 100);
      if (vacuum_mbar >= kDischargeVacuumMbar) break;
      Set(139 + m, 0);
      r.step_start_ms = FillNowMs();
      Enter(m, r.request ? kFillLoad : kFillEnd);
      break;
    }
    case kFillEnd:
      FillEnd(m);
      break;
    default:
      Enter(m, kFillIdle);
      break;
  }
}

void NameFillUps() {
  FillTaskState& s = F();
  for (int m = 0; m < kInks; ++m) {
    char name[QELphase::kLabelSize];
    std::snprintf(name, sizeof name, "Ink %d FillUp", m + 1);
    s.phase[m].Init(
        name, {"IDLE", "BEGIN", "LOAD", "READY_TO_PURGE", "RAISE_PRESSURE", "PURGE",
               "READY_TO_DISCHARGE", "AIR_DISCHARGE", "INK_LOADING", "WAIT_DISCHARGE", "END"});
  }
}

}  // namespace

InkPumpsRecord& InkPumps() {
  static InkPumpsRecord* record = new InkPumpsRecord;
  return *record;
}

// The call with a text prepares and steps no pump. In plain calls the colour count picks the
// pumps: with 4 colours and two pumps per ink, 0 to 3 and 8 to 11 are stepped.
void CTRL_InkPumpsTask(void* argument) {
  if (argument != nullptr) {
    NamePumps();
    CTRL_RefreshInkLoopSettings();
    return;
  }
  P().now = platform::PerfCounter();
  const InkLoopSettings& settings = InkSettings();
  UnitsRecord& u = Units();
  // Four tanks: the tanks of inks 8, 7, 6 and 5 also feed inks 1, 2, 3 and 4.
  if (settings.tanks != 0)
    for (int k = 0; k < 4; ++k)
      u.CarriageInputsOdd[k] = u.CarriageInputsOdd[k] | u.CarriageInputsOdd[7 - k];
  const int colors = settings.colors;
  // The ink-end delay counts from when the tank-empty input came on, also when that was while a
  // pump ran (the check itself runs only for an idle pump).
  for (int m = 0; m < colors; ++m)
    if (CTRL_GetStatus(163 + m) == 0) Restart(P().ink_end[m], P().now);
  const int pumps = PumpCount();
  for (int h = 0; h < pumps; ++h)
    if (h % kInks < colors) PumpStep(h);
}

// Steps all eight inks, whatever the colour count, so that a request for an ink beyond it is
// refused and cleared.
void CTRL_FillUpTask(void* argument) {
  if (argument != nullptr) NameFillUps();
  F().now = platform::PerfCounter();
  for (int m = 0; m < kInks; ++m) FillStep(m);
}

// Resets the records only: PumpRequest, PumpSpeedOut and the outputs stay as they were. Nothing is
// locked, so no task may be running meanwhile.
void CTRL_ResetInkPumpTasks() {
  PumpTaskState& p = P();
  for (int h = 0; h < kPumps; ++h) {
    p.phase[h].Set(kPumpIdle);
    p.run[h] = p.kick[h] = IntervalTimer{};
    InkPumps().pump_state[h] = kPumpIdle;
  }
  for (int m = 0; m < kInks; ++m) {
    p.ink_end[m] = IntervalTimer{};
    p.first_call[m] = true;
  }
  FillTaskState& f = F();
  for (int m = 0; m < kInks; ++m) {
    f.phase[m].Set(kFillIdle);
    f.step[m] = IntervalTimer{};
    f.purge_ns[m] = f.purge_last_ns[m] = 0;
    InkPumps().fill_state[m] = kFillIdle;
    InkPumps().FillUpRequest[m].request = 0;
    InkPumps().FillUpRequest[m].status = 0;
    InkPumps().ManualPump[m] = 0;
  }
  f.refused = 0;
  Pmu().FillUpActive = 0;
}
