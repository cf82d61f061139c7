/*
 * Watches the vacuum traps and the supply alarms, drives the built-in unwinder and gates the belt
 * heater, cycle by cycle. Inputs come from the shared records of the machine; results leave as
 * status flags, raised errors and calls on the axis devices. Timers, phases and marks live in one
 * heap-allocated TaskState that the refresh creates off the loop and publishes through an atomic
 * pointer. Until it exists, the alarm, unwinder and heater tasks return at once. Settings holds
 * the parameter copies, so the refresh has to run before the tasks do useful work.
 */
#include "machine/units/model12_tasks.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/model12_record.h"
#include "machine/parm_mirror.h"
#include "machine/plotter.h"
#include "print/print_path.h"

namespace {

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

constexpr std::int32_t K = QELdrv::kKeep;

struct Settings {
  ParmMirror trap_check{"InkSupply.EnableWacuumTrapCheck"};
  ParmMirror belt_heater{"Status.BeltHeater"};
  std::atomic<double> belt_encoder_resolution{0.0};
  std::atomic<double> heads_per_color{0.0};
};
Settings& Copies() {
  static Settings* s = new Settings;  // the loop may outlive static destruction
  return *s;
}

// The initial values below are the reset state: forgetting everything means deleting the object
// and making a new one.
struct TaskState {
  // Alarms.
  IntervalTimer phases_timer, heads_timer;
  // Marks that keep an error from being raised again each cycle. heads_raised and fold_mark are
  // cleared when their condition ends; phases_raised stays set for the life of the object.
  bool phases_raised = false, heads_raised = false, fold_mark = false;
  // Unwinder.
  QELphase dir_phase;
  // stop is this cycle's stop and previous_stop the last one's, compared to find the edge.
  // hold_off outlasts the stop by 1.5 s.
  bool stop = false, previous_stop = false, hold_off = false;
  // settled is the direction (1 or -1) whose search has ended, 0 for none. previous_feed is -1
  // after the direction keys were released, which differs from both key states.
  int settled = 0, previous_feed = -1, feed_speed = 0;
  bool log_once = true, key_latch = false;
  // Counter readings at the start of the current diameter measurement; 0 means not taken yet.
  std::int32_t belt_ref = 0, unwinder_ref = 0;
  IntervalTimer feed_timer, search_timer, hold_timer;
  bool diameter_refused_logged = false;
  // Belt heater.
  IntervalTimer idle_timer, thermal_timer[3];
  bool heater_allowed = true;
};
// Release on store and acquire on load let the loop see a fully built TaskState, with dir_phase
// already defined.
std::atomic<TaskState*>& StatePtr() {
  static std::atomic<TaskState*> state{nullptr};
  return state;
}
// Made off the loop (refresh); the loop only finds it.
TaskState* State() { return StatePtr().load(std::memory_order_acquire); }
// Checks and stores without a lock, so two refreshes must not run at the same time.
TaskState& MakeState() {
  TaskState* s = State();
  if (s != nullptr) return *s;
  s = new TaskState;
  s->dir_phase.Define("Unwinder Dir", {"IDLE", "OPEN", "CLOSE", "DONE", "ERROR"});
  StatePtr().store(s, std::memory_order_release);
  return *s;
}

enum DirState { kIdle = 0, kOpen = 1, kClose = 2, kDone = 3, kError = 4 };

bool Bit(const Relaxed<std::uint8_t>& b) { return b != 0; }
void Reset(IntervalTimer& t) { t.start = 0; }

void RaiseApp(int code, int sub) {
  if (QELapp* app = GetApp()) app->RaiseError(code, sub, 0, 0, nullptr);
}

// Ends a jog or a run of axis 0 and switches the drive's power off.
void StopUnwinder(QELdrv* d) {
  if (d == nullptr) return;
  if (d->IsJogging(0)) d->Jog(0, 0, K, K, K, K);
  if (d->IsRunning(0)) d->RunVelocity(0, 0, K, K, K);
  d->Axis(0)->power = 0;
}

void EndJog(QELdrv* d) {
  if (d != nullptr) d->Jog(0, 0, K, K, K, K);
}

}  // namespace

// Never deleted, so a reference held by another thread stays valid through static destruction.
UnwinderMeasure& Model12Unwinder() {
  static UnwinderMeasure* m = new UnwinderMeasure;
  return *m;
}

// Travel per revolution is the circumference, and dividing it by pi gives the diameter. Example:
// 1000 mm over 20000 counts at 10000 per revolution is 2 revolutions, 500 mm each, so 159.15 and a
// result of 159.
int CTRL_UnwinderDiameter(double travel_mm, std::int64_t unwinder_counts,
                          std::int32_t counts_per_rev) {
  // The negated comparison also refuses a travel that is not a number.
  if (counts_per_rev <= 0 || unwinder_counts <= 0 || !(travel_mm > 0.0)) return 0;
  const double revolutions = static_cast<double>(unwinder_counts) / counts_per_rev;
  const double diameter = travel_mm / revolutions / std::numbers::pi;
  // Exactly 74 mm is refused and 1098 mm accepted, so an accepted diameter never truncates to the
  // 0 that means "none".
  if (!std::isfinite(diameter) || diameter <= kUnwinderCoreMm || diameter > kUnwinderMaxDiameterMm)
    return 0;
  return static_cast<int>(std::trunc(diameter));
}

void CTRL_RefreshModel12Tasks() {
  MakeState();
  Settings& c = Copies();
  c.trap_check.Refresh();
  c.belt_heater.Refresh();
  // The tasks only read these two, so plain atomics do; the two mirrors above also carry values
  // the tasks set.
  c.belt_encoder_resolution = QELparm::Find("Motion.Belt.EncoderResolution")->Value();
  c.heads_per_color = QELparm::Find("HeadsLayout.HeadsPerColor")->Value();
}

// Deletes the state that the tasks use through a plain pointer, so the loop must not be running
// them during this call.
void CTRL_ResetModel12Tasks() {
  delete StatePtr().exchange(nullptr);
  Settings& c = Copies();
  c.trap_check.Reload();
  c.belt_heater.Reload();
  UnwinderMeasure& u = Model12Unwinder();
  u.torque = 5;
  u.start_diameter = 0;
  u.diameter = 0;
  CTRL_RefreshModel12Tasks();
}

void CTRL_VacuumTrapTask(void* argument) {
  // The count travels in the pointer value itself. A null argument counts as 1 and larger numbers
  // as 2, which bounds the loops below.
  const int n = std::clamp(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)), 1, 2);
  Model12Record& r = Model12();
  Settings& c = Copies();
  bool all_free = true;
  for (int i = 0; i < n; ++i) all_free = all_free && Bit(r.VacuumTrapOk[i]) && Bit(r.DegasserTrapOk[i]);
  // A switched-off check comes back by itself: the first cycle with all traps free sets it to 1
  // again.
  if (c.trap_check.Get() == 0) {
    if (all_free) c.trap_check.Set(1);
    return;
  }
  const bool vacuum = CTRL_StatusFlag(kStatusCarriageVacuumTrap);
  const bool degasser = CTRL_StatusFlag(kStatusDegasserVacuumTrap);
  // A raised flag silences further trap errors until all traps are free; then both flags drop
  // together and the next cycle watches again.
  if (vacuum || degasser) {
    if (all_free) {
      CTRL_SetStatusFlag(kStatusDegasserVacuumTrap, false);
      CTRL_SetStatusFlag(kStatusCarriageVacuumTrap, false);
    }
    return;
  }
  PLOTTER& m = Plotter();
  for (int i = 0; i < n; ++i) {
    if (!Bit(r.DegasserTrapOk[i])) {
      m.RaiseError(64, 32, 0, 0, nullptr);
      CTRL_SetStatusFlag(kStatusDegasserVacuumTrap, true);
    }
    if (!Bit(r.VacuumTrapOk[i])) {
      m.RaiseError(64, 33, 0, 0, nullptr);
      CTRL_SetStatusFlag(kStatusCarriageVacuumTrap, true);
    }
  }
}

void CTRL_Model12AlarmsTask(void*) {
  TaskState* s = State();
  if (s == nullptr) return;
  Model12Record& r = Model12();
  UnitsRecord& u = Units();
  PLOTTER& m = Plotter();
  // PhasesOk must stay away from 1 for 2 s without a break, since a good cycle restarts the timer.
  // Once raised, the mark keeps this branch taken.
  if (MachineTasks().PhasesOk == 1 || s->phases_raised) {
    Reset(s->phases_timer);
  } else if (s->phases_timer.Elapsed(2000)) {
    s->phases_raised = true;
    RaiseApp(65, 0);
  }

  // HeadsEdm is judged only while output 68 is on. After the error, switching that output off is
  // what arms the alarm again; a returning HeadsEdm merely restarts the timer.
  if (Bit(u.OutputImage[68])) {
    if (!Bit(r.HeadsEdm) && !s->heads_raised) {
      if (s->heads_timer.Elapsed(2000)) {
        s->heads_raised = true;
        RaiseApp(70, 0);
      }
    } else {
      Reset(s->heads_timer);
    }
  } else {
    s->heads_raised = false;
    Reset(s->heads_timer);
  }

  // No delay here: the carriage is aborted in the cycle that sees the fold. When the axis is no
  // longer busy the mark clears, so a new move with the switch still on is aborted and reported
  // again.
  QELdrv* x = m.XAxisDevice;
  if (x != nullptr && x->IsBusy(0) && Bit(r.FoldSwitch)) {
    if (!s->fold_mark) {
      x->Abort(0);
      s->fold_mark = true;
      m.RaiseError(PLOTTER::kFoldDetectedError, 1, 0, 0, nullptr);
    }
  } else {
    s->fold_mark = false;
  }
}

// The direction keys pick the side and the feed key picks fold mode (5) or torque mode (6). Stops
// are handled first, so that the later steps can see hold_off before they start a feed or a torque
// run.
void CTRL_UnwinderTask(void*) {
  TaskState* state = State();
  if (state == nullptr) return;
  TaskState& s = *state;
  PLOTTER& m = Plotter();
  Model12Record& r = Model12();
  UnitsRecord& u = Units();
  UnwinderMeasure& measure = Model12Unwinder();
  QELdrv* d = m.UnwinderDevice;
  if (d == nullptr) return;
  QELaxis& a = *d->Axis(0);

  // 1.
  if (Bit(u.StatusImage[1])) {
    a.power = 0;
    return;
  }
  // 2.
  s.stop = Bit(u.StatusImage[61]) || Bit(u.StatusImage[97]) || Bit(u.StatusImage[1]);
  // Only the rising edge starts the hold-off, so a lasting stop does not restart it.
  if (s.stop && !s.previous_stop) {
    Reset(s.hold_timer);
    s.hold_off = true;
  }
  if (s.hold_off) {
    // The timer is not asked while the stop lasts, so the 1.5 s count from its release.
    if (!s.stop && s.hold_timer.Elapsed(1500)) s.hold_off = false;
    StopUnwinder(d);
  }
  s.previous_stop = s.stop;

  // 3.
  const int direction = static_cast<int>(r.UnwinderFwdKey) - static_cast<int>(r.UnwinderRevKey);
  if (a.error_code != 0) d->ResetFault();
  const int feed_key = Bit(r.UnwinderFeedKey) ? 1 : 0;

  // 4.
  if (direction == 0) {
    // Without a direction the jog keys move the roll at speed 100. The busy check keeps a held key
    // from sending the jog again.
    if (Bit(r.UnwinderJogFwdKey)) {
      if (!d->IsBusy(0)) d->Jog(0, 1, 1, 100, 1600, 3100);
    } else if (Bit(r.UnwinderJogRevKey)) {
      if (!d->IsBusy(0)) d->Jog(0, 1, 0, 100, 1600, 3100);
    } else {
      StopUnwinder(d);
    }
    // The next direction key therefore starts with a fresh search, 5 % torque and a new start
    // diameter.
    s.settled = 0;
    s.previous_feed = -1;
    CTRL_SetStatusFlag(kStatusBuiltInUnwinderNotReady, false);
    measure.torque = 5;
    measure.start_diameter = 0;
    return;
  }

  if (feed_key != 0) {
    // 5. Fold mode.
    if (s.previous_feed != 1) {
      Log("Unwinder disable torque mode to enter in fold mode");
      // Ends the torque run, since fold mode moves the same axis by jogs.
      d->RunVelocity(0, 0, K, K, K);
    }
    const bool lower = Bit(r.UnwinderLowerSensor);
    // Search for the edge of the lower sensor, once per selected direction. If the sensor is on,
    // the roll first turns against the selected direction until it clears, then back until it is
    // on again; if it is off, the roll turns in the selected direction until it comes on.
    if (s.settled != direction) {
      CTRL_SetStatusFlag(kStatusBuiltInUnwinderNotReady, true);
      switch (s.dir_phase.currentState.load()) {
        case kIdle:
          if (lower) {
            s.dir_phase.Set(kOpen);
            d->Jog(0, 1, direction == -1 ? 1 : 0, 50, 1600, 3100);
          } else {
            s.dir_phase.Set(kClose);
            d->Jog(0, 1, direction == 1 ? 1 : 0, 50, 1600, 3100);
          }
          Reset(s.search_timer);
          break;
        case kOpen:
          if (s.search_timer.Elapsed(3000)) {
            s.dir_phase.Set(kError);
          } else if (!lower) {
            s.dir_phase.Set(kClose);
            // Gives the closing phase its own 3 s.
            Reset(s.search_timer);
            // Turns the running jog around by its sign, without a new jog call: 50 becomes -50.
            a.jog_speed = -a.jog_speed;
          }
          break;
        case kClose:
          if (s.search_timer.Elapsed(3000)) {
            s.dir_phase.Set(kError);
          } else if (lower) {
            EndJog(d);
            s.dir_phase.Set(kDone);
          }
          break;
        case kDone:
          EndJog(d);
          CTRL_SetStatusFlag(kStatusBuiltInUnwinderNotReady, false);
          s.settled = direction;
          s.dir_phase.Set(kIdle);
          break;
        default:
          // A timed-out search also counts as settled, so it is not repeated. The not-ready flag
          // stays set and keeps the feeding below switched off until the direction keys are
          // released.
          EndJog(d);
          CTRL_SetStatusFlag(kStatusBuiltInUnwinderNotReady, true);
          s.settled = direction;
          s.dir_phase.Set(kIdle);
          break;
      }
    } else {
      QELdrv* y = m.YAxisDevice;
      if (y == nullptr || CTRL_StatusFlag(kStatusBuiltInUnwinderNotReady) || a.ready == 0) {
        a.power = 0;
        s.previous_feed = feed_key;
        return;
      }
      if (lower) {
        const double resolution = Copies().belt_encoder_resolution;
        const double advance =
            resolution > 0 ? CurrentJob().y_advance[0].load() * 25.4 / resolution : 0.0;
        const double heads = Copies().heads_per_color;
        // An advance of 108 mm with 2 heads per colour gives 1100 * 108 / 216 = 550. Results under
        // 300, including the 0 from a missing resolution or head count, become 300.
        const double speed = heads > 0 ? 1100.0 * advance / (heads * 108.0) : 0.0;
        s.feed_speed = static_cast<int>(std::trunc(std::max(300.0, speed)));
        if (s.log_once) {
          s.log_once = false;
          Log("Initial unwinder speed=%d, y_advance_mm=%.2f", s.feed_speed, advance);
        }
      } else {
        const int y_state = y->GetAxisState(0);
        const bool y_motion = (y_state == 3 && y->IsJogging(0)) || (y_state == 4 && y->IsMoving(0));
        // While the belt moves and the sensor stays off, the feed is too slow, so it gains 50 per
        // elapsed 500 ms until the jog speed has reached 2600.
        if (y_motion && s.feed_timer.Elapsed(500) && a.jog_speed < 2600) s.feed_speed += 50;
        s.log_once = true;
      }
      // Without this check the axis would be powered again right after StopUnwinder switched it
      // off.
      if (!s.hold_off) {
        a.power = 1;
        d->Jog(0, 1, Bit(r.UnwinderFwdKey) ? 1 : 0, lower ? 0 : s.feed_speed, 1600, 3100);
      }
    }
  } else {
    // 6. Torque mode.
    if (!d->IsRunning(0)) {
      // The speed argument carries the torque percentage in this mode, as do the later writes to
      // run_speed.
      if (!s.hold_off) d->RunVelocity(0, 1, direction > 0 ? 1 : 0, measure.torque, 10000);
    } else {
      // One press is one step of 1 %: both keys must be released before the next. The new torque
      // applies unscaled until the next diameter is measured.
      if (!s.key_latch) {
        if (Bit(r.UnwinderJogFwdKey)) {
          measure.torque = std::min(100, measure.torque.load() + 1);
          a.run_speed = measure.torque.load();
          s.key_latch = true;
        } else if (Bit(r.UnwinderJogRevKey)) {
          measure.torque = std::max(2, measure.torque.load() - 1);
          a.run_speed = measure.torque.load();
          s.key_latch = true;
        }
      } else if (!Bit(r.UnwinderJogFwdKey) && !Bit(r.UnwinderJogRevKey)) {
        s.key_latch = false;
      }
      QELdrv* y = m.YAxisDevice;
      if (y != nullptr && JobState.load() != 0 && y->Axis(0)->device_status[0] != 0 &&
          a.actual_velocity < 2) {
        const std::int32_t belt = y->Axis(0)->actual_value;
        const std::int32_t unwinder = a.actual_value;
        if (s.belt_ref == 0) s.belt_ref = belt;
        if (s.unwinder_ref == 0) s.unwinder_ref = unwinder;
        // Widened to 64 bits so that the difference of two 32-bit counters cannot overflow.
        const std::int64_t db = std::int64_t{belt} - s.belt_ref;
        const std::int64_t du = std::int64_t{unwinder} - s.unwinder_ref;
        // Smaller movements leave the references alone and so add up over the cycles. Once both
        // exceed 100 counts the references move on, even if the diameter is then refused.
        if (db > 100 && du > 100) {
          s.belt_ref = belt;
          s.unwinder_ref = unwinder;
          const double resolution = Copies().belt_encoder_resolution;
          const double dmm = resolution > 0 ? static_cast<double>(db) * 25.4 / resolution : 0.0;
          Log("delta_mm=%.2lf, delta_b=%d", dmm, static_cast<int>(db));
          // In double, plausible diameters only: an integer quotient of 0 or a start diameter
          // of 0 would divide by zero in the loop.
          const int diameter = CTRL_UnwinderDiameter(dmm, du, u.UnwinderCountsPerRev);
          if (diameter == 0) {
            if (!s.diameter_refused_logged) {
              s.diameter_refused_logged = true;
              Log("Unwinder diameter out of range (delta_mm=%.2lf, delta_u=%lld): not used", dmm,
                  static_cast<long long>(du));
            }
          } else {
            measure.diameter = diameter;
            if (measure.start_diameter == 0) {
              measure.start_diameter = diameter;
              Log("Unwinder StartDiameter=%d", diameter);
            } else {
              Log("Unwinder diameter=%d", diameter);
            }
            const std::int32_t start = measure.start_diameter;
            // Torque in proportion to the diameter keeps the pull at the rim constant. Example:
            // torque 20, start 400 mm, now 300 mm gives 20 * 300 / 400 = 15.
            if (start > 0) a.run_speed = measure.torque.load() * diameter / start;
          }
        }
      }
    }
  }
  // 7.
  s.previous_feed = feed_key;
}

void CTRL_BeltHeaterTask(void*) {
  TaskState* state = State();
  if (state == nullptr) return;
  TaskState& s = *state;
  PLOTTER& m = Plotter();
  Model12Record& r = Model12();
  Settings& c = Copies();
  if (QELdrv* y = m.YAxisDevice) {
    if (y->IsJogging(0) || y->IsMoving(0)) {
      Reset(s.idle_timer);
      // Belt motion allows the heater again at once; 30 s of standstill withdraw it.
      s.heater_allowed = true;
    } else if (s.idle_timer.Elapsed(30000)) {
      s.heater_allowed = false;
    }
  }
  const bool run = c.belt_heater.Get() != 0 && s.heater_allowed;
  if (m.BeltHeaterDevice != nullptr) m.BeltHeaterDevice->SetConfig("Run", run ? 1 : 0, {}, {});
  r.BeltHeaterFans = run ? 1 : 0;
  if (!run) {
    // Gives the thermal contacts a full second again after the next switch-on.
    for (IntervalTimer& t : s.thermal_timer) Reset(t);
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (Bit(r.BeltHeaterThermal[i])) {
      Reset(s.thermal_timer[i]);
    } else if (s.thermal_timer[i].Elapsed(1000)) {
      RaiseApp(73, i + 1);
      // run was computed before this, so the heater and fans go off in the next cycle. The setting
      // stays 0 until someone switches it on again.
      c.belt_heater.Set(0);
    }
  }
}
