/*
 * Runs the small control tasks of the automation loop: dryer, IR lamps, vacuum zones, mains
 * phases, media keys and feeder vacuum. Parameters reach them through Settings(), which
 * CTRL_RefreshMachineTasks fills off the loop, while inputs and outputs pass through the machine
 * record and the I/O images. What a task remembers between cycles lies in one TasksState, which
 * the refresh creates, so a refresh has to come before the first cycle. The dryer tasks work out a
 * wish first and apply the idle time-out and thermal locks last, so that a lock wins.
 */
#include "machine/machine_tasks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/parm_mirror.h"

namespace {

constexpr int kDutyPeriodMs = 30000;
// One percent of kDutyPeriodMs: 100 x 300 = 30000. The two must change together, or the off time,
// period less on time, no longer fits.
constexpr int kDutyStepMs = 300;  // per percent
constexpr int kFanRunOnMs = 30000;
constexpr int kIrCheckMs = 1000;
constexpr int kIrRunOnMs = 15000;
constexpr int kHoldForReverseMs = 2000;
constexpr int kFeederWaitMs = 15000;
constexpr double kIrFactor = 655.35;
constexpr double kHysteresis = 0.2;
constexpr double kBand = 0.4;
constexpr double kSensorFloor = 2.0;

// The values index the names given to media_move.Define in TasksState, so both lists need the same
// order.
enum MediaMove : int { kMoveIdle = 0, kPressed, kWaitRelease, kMoving, kStop };

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

// Without an application core the command is dropped.
void PostPanel(int command, int parameter) {
  if (PlxAppCore* app = GetAppCore()) app->PostPanelCommand(command, parameter);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }

// The settings the tasks read, copied off the loop.
struct Copies {
  Relaxed<int> enable_dryer;
  Relaxed<int> enable_ir;
  Relaxed<double> dryer_duty;
  Relaxed<double> dryer_setpoint;
  Relaxed<double> heaters_timeout_s;
  Relaxed<double> ir_power;
  Relaxed<int> vacuum_power;
  Relaxed<int> external_feeder;
  ParmMirror feeder_vacuum{"Status.FeederVacuum"};
};
Copies& Settings() {
  static Copies* copies = new Copies;
  return *copies;
}

struct DryerState {
  int thermal_seen = 0;
  int fan_thermal_seen = 0;
  int heater_thermal_seen = 0;
  // Zero holds the heater off after an idle time-out or a thermal fault. It returns to 1 when the
  // request drops or the Y axis moves.
  int allowed = 0;
  int external_allowed = 0;
  int request_seen = 0;
  double setpoint_seen = 0.0;
  // The two extremes start at the far ends, so the first reading replaces both: 60 degrees makes
  // maximum and minimum 60.
  double maximum = 0.0;
  double minimum = 100.0;
  bool sensor_failed = false;
  IntervalTimer duty;
  IntervalTimer idle;
  IntervalTimer fan_run_on;
};

struct TasksState {
  TasksState() {
    media_move.Define("Media move", {"IDLE", "PRESSED", "WAIT RELEASE", "MOVING", "STOP"});
  }
  DryerState dryer;
  IntervalTimer ir_check;
  IntervalTimer ir_run_on;
  int vacuum_index = 0;
  bool phases_reported = false;
  QELphase media_move;
  IntervalTimer hold;
  int adjust_seen = 0;
  int pause_seen = 0;
  bool feeder_waiting = false;
  IntervalTimer feeder_wait;
};

std::atomic<TasksState*>& StatePtr() {
  static std::atomic<TasksState*> state{nullptr};
  return state;
}
// The test and the store are separate steps, so the first call must come from one thread before
// the loop runs.
TasksState& State() {
  TasksState* s = StatePtr().load(std::memory_order_acquire);
  if (s == nullptr) {
    s = new TasksState;
    StatePtr().store(s, std::memory_order_release);
  }
  return *s;
}

bool Bit(const Relaxed<std::uint8_t>& v) { return v != 0; }

// A rising edge of a thermal switch raises the dryer error once.
void WatchSwitch(int now, int& seen, int sub) {
  if (now == seen) return;
  // Stored on the falling edge too, so that the next rise raises the error again. The dryer tasks
  // also read it as the present state of the switch.
  seen = now;
  if (now != 0) Plotter().RaiseError(63, sub, 0, 0, nullptr);
}

// The 30-s duty cycle: on for duty x 300 ms, off for the rest; what the heater becomes when an
// off time ends is the caller's.
bool DutyOffEnds(DryerState& d, bool heater_on, double duty) {
  // At a duty of 40 the heater is on for 12000 ms and off for 18000 ms. The heater's present state
  // selects which of the two is being timed.
  const int on_ms = static_cast<int>(std::clamp(duty, 0.0, 100.0) * kDutyStepMs);
  return d.duty.Elapsed(heater_on ? on_ms : kDutyPeriodMs - on_ms);
}

// The Y drive stands with its operation ended: the idle timer runs; otherwise it restarts and the
// dryer is allowed again. True when the heaters' time-out has run out.
bool IdleTimedOut(DryerState& d, double timeout_s) {
  PLOTTER& m = Plotter();
  // A missing device or axis counts as moving: the locks are released and the time-out never
  // trips.
  const QELaxis* y = m.YAxisDevice != nullptr ? m.YAxisDevice->Axis(m.YAxis) : nullptr;
  if (y != nullptr && y->device_status[0] != 0) {
    // A time-out of zero or less switches the function off. The bound of 2.0e9 ms keeps the
    // conversion within an int.
    return timeout_s > 0.0 && d.idle.Elapsed(static_cast<int>(std::min(timeout_s * 1000.0, 2.0e9)));
  }
  d.idle.start = 0;
  d.allowed = 1;
  d.external_allowed = 1;
  return false;
}

void Model8SensorDryer(DryerState& d, bool request, int& heater) {
  MachineTasksRecord& r = MachineTasks();
  const double setpoint = Settings().dryer_setpoint;
  // request_seen still holds the previous cycle's request here, because the calling task updates
  // it only afterwards. A new request or setpoint drives the heater at once, without waiting for a
  // turn in temperature.
  if ((request ? 1 : 0) != d.request_seen || setpoint != d.setpoint_seen) {
    heater = request ? 1 : 0;
    d.maximum = 0.0;
    d.minimum = 100.0;
    d.setpoint_seen = setpoint;
  }
  const double t = r.DryerTemperature.Value();
  if (t < kSensorFloor) {
    // Raised once per failure; a reading of 2.0 or more arms it again.
    if (!d.sensor_failed) Plotter().RaiseError(63, 4, 0, 0, nullptr);
    d.sensor_failed = true;
  } else {
    d.sensor_failed = false;
  }
  if (!request) d.allowed = 1;
  if (!request || d.sensor_failed) {
    heater = 0;
  } else {
    d.maximum = std::max(d.maximum, t);
    d.minimum = std::min(d.minimum, t);
    // Switching follows the direction of the temperature, not just its value. With a setpoint of
    // 50, heating from 20 stops at the first reading above 49.6. If the temperature then
    // overshoots to 52, the heater returns at the first reading below 50.4, since by then it has
    // fallen more than 0.2 from the peak. Each switch resets the extremes, so the next turn is
    // measured afresh.
    if (d.maximum - t > kHysteresis) {
      // Falling from its peak. An idle switch-off or a thermal fault holds it off.
      if (heater == 0 && t < setpoint + kBand && d.allowed != 0) {
        heater = 1;
        Log("Dryer ON %.2f\xB0)", t);
        d.maximum = 0.0;
        d.minimum = 100.0;
      }
    } else if (t - d.minimum > kHysteresis && heater != 0 && t > setpoint - kBand) {
      heater = 0;
      Log("Dryer OFF %.2f\xB0)", t);
      d.maximum = 0.0;
      d.minimum = 100.0;
    }
  }
}

// Media-forward keys in local mode, by the phase "Media move".
void StepMediaMove(TasksState& s, bool pressed, bool pause, bool fed) {
  const bool released = !pressed;
  switch (s.media_move.currentState.load(std::memory_order_relaxed)) {
    case kMoveIdle: {
      const PlxAppCore* app = GetAppCore();
      if (pressed && app != nullptr && app->MachineState() >= 1) {
        Log("START");
        // Media already moving needs no start command. If the key is still down in the next cycle,
        // kMoving takes it as a stop.
        if (fed) {
          s.media_move.Set(kMoving);
        } else {
          s.hold.start = 0;
          s.media_move.Set(kPressed);
        }
      }
      break;
    }
    case kPressed:
      // Command 103 has to wait for the release, because only then is it known that the key was
      // not held for the 2 s that post 104 instead.
      if (released) {
        PostPanel(103, 1);
        s.media_move.Set(kMoving);
      } else if (s.hold.Elapsed(kHoldForReverseMs)) {
        PostPanel(104, 1);
        s.media_move.Set(kWaitRelease);
      }
      break;
    case kWaitRelease:
      // Without this phase the key still held from the long press would count as a stop in
      // kMoving.
      if (released) s.media_move.Set(kMoving);
      break;
    case kMoving:
      if (pressed || pause) {
        PostPanel(105, 0);
        s.media_move.Set(kStop);
      } else if (!fed) {
        s.media_move.Set(kMoveIdle);
      }
      break;
    case kStop:
      // Waits for both keys to be up, so the press that stopped the media cannot start it again.
      if (released && !pause) s.media_move.Set(kMoveIdle);
      break;
    default:
      s.media_move.Set(kMoveIdle);
      break;
  }
}

}  // namespace

MachineTasksRecord& MachineTasks() {
  static MachineTasksRecord* record = new MachineTasksRecord;  // the loop may outlive statics
  return *record;
}

void CTRL_RefreshMachineTasks() {
  State();  // made here, never on the loop
  Copies& c = Settings();
  c.enable_dryer = static_cast<int>(Parm("Options.EnableDryer"));
  c.enable_ir = static_cast<int>(Parm("Options.EnableIRlamps"));
  c.dryer_duty = Parm("Settings.Belt.DryerPower");
  c.dryer_setpoint = Parm("Settings.Belt.DryerTemperature");
  c.heaters_timeout_s = Parm("Settings.Belt.HeatersTimeout");
  c.ir_power = Parm("Settings.Belt.IRpower");
  c.external_feeder = Parm("Options.ExternalFeeder") != 0 ? 1 : 0;
  c.feeder_vacuum.Refresh();
  // The power has no range of its own: the task bounds its index by the machine's table.
  const double power = Parm("Settings.VacuumPlate.Power");
  const int count = MachineTasks().VacuumZoneCount;
  // Any count other than 3, including 0 before the builder has stored one, allows up to 4. The
  // vacuum task bounds the index again for that reason.
  const int top = count == 3 ? 2 : 4;
  // The fraction is cut off and a value that is not finite becomes 0. A power of 4 on three zones
  // gives 2.
  const int bounded = static_cast<int>(
      std::clamp(std::isfinite(power) ? power : 0.0, 0.0, static_cast<double>(top)));
  static std::atomic<bool> reported{false};
  // The exchange stands last, so the single report is used up only when the other conditions hold.
  if (bounded != power && (count == 3 || count == 5) && !reported.exchange(true))
    Log("Settings.VacuumPlate.Power %g beyond the %d-zone table: %d used", power, count, bounded);
  c.vacuum_power = bounded;
}

void CTRL_ResetMachineTasks() {
  // Frees the state the tasks hold references to, so no task may be running. The refresh below
  // makes a new one.
  delete StatePtr().exchange(nullptr);
  Settings().feeder_vacuum.Reload();
  CTRL_RefreshMachineTasks();
}

int CTRL_MediaMoveState() {
  const TasksState* s = StatePtr().load(std::memory_order_acquire);
  // Reads without creating the state, so asking before the first refresh gives kMoveIdle.
  return s != nullptr ? s->media_move.currentState.load() : kMoveIdle;
}

void CTRL_Model8DryerTask(void*) {
  TasksState& s = State();
  DryerState& d = s.dryer;
  MachineTasksRecord& r = MachineTasks();
  UnitsRecord& u = Units();
  const Copies& c = Settings();
  int heater = r.DryerHeater;
  const bool request = Bit(u.OutputImage[72]);

  WatchSwitch(u.StatusImage[63], d.thermal_seen, 1);
  if (c.enable_dryer == 2) {
    Model8SensorDryer(d, request, heater);
  } else if (!request) {
    heater = 0;
    d.allowed = 1;
  } else if (DutyOffEnds(d, heater != 0, c.dryer_duty)) {
    // The end of an on time switches off; the end of an off time switches on only if no lock is
    // set.
    heater = heater != 0 ? 0 : d.allowed;
  }
  d.request_seen = request ? 1 : 0;
  // Comes after the wish, since it may release the lock, and before the thermal test, which must
  // be able to set it again.
  if (IdleTimedOut(d, c.heaters_timeout_s)) {
    d.allowed = 0;
    heater = 0;
  }
  if (d.thermal_seen != 0) {
    d.allowed = 0;
    heater = 0;
  }
  // The heater is worked out in a local and stored once, so other readers never see a value that a
  // later lock overrules.
  r.DryerHeater = static_cast<std::uint8_t>(heater);
  if (c.enable_dryer == 2)
    r.DryerAnalogOut.SetRaw(static_cast<std::int16_t>(heater != 0 ? 10000 : 0));
}

void CTRL_DryerAndIRTask(void*) {
  const Copies& c = Settings();
  if (c.enable_dryer != 0) CTRL_DryerTask(nullptr);
  if (c.enable_ir != 0) CTRL_IRLampTask(nullptr);
}

void CTRL_DryerTask(void*) {
  DryerState& d = State().dryer;
  MachineTasksRecord& r = MachineTasks();
  const Copies& c = Settings();
  int heater = r.DryerHeater;
  int fan = r.DryerFan;
  int external = r.ExternalDryer;
  const bool request = Bit(Units().OutputImage[72]);

  WatchSwitch(Units().StatusImage[64], d.fan_thermal_seen, 2);
  WatchSwitch(Units().StatusImage[65], d.heater_thermal_seen, 3);
  if (request) {
    if (DutyOffEnds(d, heater != 0, c.dryer_duty)) {
      if (heater != 0) {
        heater = 0;
      } else if (d.allowed != 0) {
        heater = 1;
        fan = 1;
      }
    }
    external = d.external_allowed;
  } else {
    d.allowed = 1;
    d.external_allowed = 1;
    heater = 0;
    external = 0;
  }
  if (IdleTimedOut(d, c.heaters_timeout_s)) {
    d.allowed = 0;
    d.external_allowed = 0;
    heater = 0;
    external = 0;
  }
  // A thermal fault locks the heater but leaves the external dryer alone, unlike the idle
  // time-out, which stops both.
  if (d.fan_thermal_seen != 0 || d.heater_thermal_seen != 0) {
    d.allowed = 0;
    heater = 0;
  }
  // The fan runs on for 30 s after the heater stops. At a duty of 40 the off time is 18 s, so the
  // fan does not stop between two heating periods.
  if (heater != 0) {
    fan = 1;
    d.fan_run_on.start = 0;
  } else if (d.fan_run_on.Elapsed(kFanRunOnMs)) {
    fan = 0;
  }
  r.DryerHeater = static_cast<std::uint8_t>(heater);
  r.DryerFan = static_cast<std::uint8_t>(fan);
  r.ExternalDryer = static_cast<std::uint8_t>(external);
}

void CTRL_IRLampTask(void*) {
  TasksState& s = State();
  MachineTasksRecord& r = MachineTasks();
  if (Bit(r.IrEnable)) {
    // The lamps have 1 s from being enabled to report OK. The check goes on during the run-on,
    // while IrEnable is still 1.
    if (Bit(Units().StatusImage[75])) {
      s.ir_check.start = 0;
    } else if (s.ir_check.Elapsed(kIrCheckMs)) {
      Plotter().RaiseError(68, 1, 0, 0, nullptr);
    }
  } else {
    s.ir_check.start = 0;
  }
  if (Plotter().PrintingON.value.load() && Bit(Units().OutputImage[74])) {
    // 50 percent gives 32767, the fraction of 32767.5 being cut; the clamp keeps the result within
    // 16 bits.
    const double raw =
        std::trunc(std::clamp(static_cast<double>(Settings().ir_power), 0.0, 100.0) * kIrFactor);
    IoStore(r.IrPower.raw, static_cast<std::uint16_t>(raw));
    r.IrEnable = 1;
    s.ir_run_on.start = 0;
    // Starts the 15 s again in each printing cycle, so they count from the last one. Afterwards
    // the power drops to 0 at once and only the enable stays on.
    s.ir_run_on.Elapsed(kIrRunOnMs);
  } else {
    IoStore(r.IrPower.raw, std::uint16_t{0});
    if (s.ir_run_on.Elapsed(kIrRunOnMs)) r.IrEnable = 0;
  }
}

void CTRL_VacuumZonesTask(void*) {
  static constexpr std::uint8_t kThreeZones[4][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}};
  // The row number is the count of open zones. They are not added in sequence: the second row with
  // vacuum opens zones 1 and 3, and zone 2 follows in the next.
  static constexpr std::uint8_t kFiveZones[6][5] = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0},
                                                    {1, 0, 1, 0, 0}, {1, 1, 1, 0, 0},
                                                    {1, 1, 1, 1, 0}, {1, 1, 1, 1, 1}};
  TasksState& s = State();
  MachineTasksRecord& r = MachineTasks();
  const bool five = r.VacuumZoneCount >= 5;
  const int plate = Bit(Units().OutputImage[69]) ? 1 : 0;
  // Row 0 closes all zones when the plate is off. A power of 2 with the plate on gives row 3,
  // which is every zone of a three-zone machine.
  const int index = std::min((Settings().vacuum_power + 1) * plate, five ? 5 : 3);
  if (index == s.vacuum_index) return;
  for (int zone = 0; zone < (five ? 5 : 3); ++zone)
    r.VacuumZone[zone] = five ? kFiveZones[index][zone] : kThreeZones[index][zone];
  s.vacuum_index = index;
}

void CTRL_PhaseCheckTask(void*) {
  TasksState& s = State();
  // One report lasts until CTRL_ResetMachineTasks, even if the phases recover and fail again.
  if (s.phases_reported || Bit(MachineTasks().PhasesOk)) return;
  s.phases_reported = true;
  Plotter().RaiseError(65, 0, 0, 0, nullptr);
}

void CTRL_MediaMoveTask(void*) {
  TasksState& s = State();
  MachineTasksRecord& r = MachineTasks();
  UnitsRecord& u = Units();
  PLOTTER& m = Plotter();
  const bool fed = m.MediaFeeding.value.load() != 0;
  if (fed && m.YAxisDevice != nullptr) {
    bool forward = false;
    bool reverse = false;
    for (int k = 0; k < MachineTasksRecord::kRollKeys; ++k) {
      forward = forward || Bit(r.RollKeyForward[k]);
      reverse = reverse || Bit(r.RollKeyReverse[k]);
    }
    // Keys pressed in both directions cancel out to no adjustment.
    const int adjust = forward == reverse ? 0 : (forward ? 1 : -1);
    if (adjust != s.adjust_seen) {
      m.YAxisDevice->SetConfig("AdjustJogSpeed", m.YAxis, adjust, {});
      s.adjust_seen = adjust;
    }
  } else if (!fed) {
    // Forgotten when the feed ends, so a key still held at the next feed is sent to the drive
    // again.
    s.adjust_seen = 0;
  }
  const bool pause = Bit(r.FrontPauseKey) || Bit(r.RearPauseKey);
  u.StatusImage[188] = pause ? 1 : 0;
  if (CTRL_IsRemoteMode() == 0) {
    const bool pressed = Bit(r.FrontMediaForwardKey) || Bit(r.RearMediaForwardKey);
    u.StatusImage[185] = pressed ? 1 : 0;
    StepMediaMove(s, pressed, pause, fed);
  }
  // Runs after the phase step and in remote mode too. A pause while moving locally therefore posts
  // 105 and then 9, and leaves the phase at kMoveIdle.
  if ((pause ? 1 : 0) != s.pause_seen) {
    s.pause_seen = pause ? 1 : 0;
    if (pause) {
      PostPanel(9, 1);
      s.media_move.Set(kMoveIdle);
    }
  }
}

void CTRL_FeederVacuumTask(void*) {
  Copies& c = Settings();
  if (c.external_feeder == 0) return;
  TasksState& s = State();
  MachineTasksRecord& r = MachineTasks();
  const bool vacuum = c.feeder_vacuum.Get() != 0;
  // DryerFan still holds the last cycle's output, which makes this a test for the vacuum being
  // switched on. It has to stand before the outputs are written below.
  if (vacuum && !Bit(r.DryerFan) && CTRL_StatusFlag(kStatusWinderNotReady)) {
    s.feeder_waiting = true;
    r.FeederWinderReverseRequest = 1;
    s.feeder_wait.start = 0;
  }
  // The two dryer outputs of the I/O module carry the feeder vacuum on these machines.
  r.DryerHeater = vacuum ? 1 : 0;
  r.DryerFan = vacuum ? 1 : 0;
  if (s.feeder_waiting) {
    if (!CTRL_StatusFlag(kStatusWinderNotReady)) {
      s.feeder_waiting = false;
      r.FeederWinderReverseRequest = 0;
    } else if (s.feeder_wait.Elapsed(kFeederWaitMs)) {
      s.feeder_waiting = false;
      r.FeederWinderReverseRequest = 0;
      // The winder did not become ready within 15 s, so the vacuum request is withdrawn through
      // the mirror, which carries the write to the next refresh.
      c.feeder_vacuum.Set(0);
      PostPanel(105, 0);
    }
  }
  CTRL_SetStatusFlag(kStatusFeederNotReady, Bit(r.FeederNotReady));
}
