// The three roll managers of the machines with built-in servo rolls: manual key jogs that learn
// a roll's winding direction, and the automatic mode that searches the dancer's setpoint and
// then holds it with the roll's controller, the belt speed as its feed-forward.

#include <cmath>
#include <cstdlib>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/roll_control.h"

namespace {

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

void PostPanel(int command, int parameter) {
  if (PlxAppCore* app = GetAppCore()) app->PostPanelCommand(command, parameter);
}

constexpr int kKeep = QELdrv::kKeep;

// Loads the slot once, so a manager works with one drive through its whole cycle even if the slot
// is changed meanwhile.
QELdrv* LoadSlot(QELdrv* const& slot) {
  return std::atomic_ref<QELdrv* const>(slot).load(std::memory_order_acquire);
}

// Drops the integral and the last error, so that new gains do not start from what the old ones
// built up. Gains and setpoint stay.
void ResetTerms(ZavPID& pid) {
  pid.p_term = 0.0;
  pid.i_term = 0.0;
  pid.d_term = 0.0;
  pid.ff_term = 0.0;
  pid.error = 0.0;
  pid.previous_error = 0.0;
}

// A gain that is NaN or infinite becomes 0, which keeps it out of the controller's sum.
void SetGains(ZavPID& pid, double kp, double ki) {
  pid.kp = std::isfinite(kp) ? kp : 0.0;
  pid.ki = std::isfinite(ki) ? ki : 0.0;
}

bool Emergency() { return IoLoad(Plotter().Io.byte[1]) != 0; }
bool Printing() { return Plotter().PrintingON.value.load(); }

// What the managers read of the belt (the Y drive).
struct Belt {
  bool present = false;
  bool busy = false;
  bool motion_end = false;
  int position = 0;
  int velocity = 0;
};
// Without a belt axis all values stay 0 or false, so the managers control without feed-forward and
// see no end of motion.
Belt ReadBelt() {
  PLOTTER& m = Plotter();
  Belt b;
  QELdrv* y = m.YAxisDevice;
  const QELaxis* a = y ? y->Axis(m.YAxis) : nullptr;
  if (a == nullptr) return b;
  b.present = true;
  b.busy = y->IsBusy(m.YAxis);
  b.motion_end = a->device_status[0] != 0;
  b.position = a->actual_value;
  b.velocity = a->actual_velocity;
  return b;
}

// The Y travel in millimetres since a position; 0 without a resolution.
double TravelMm(int from, int to) {
  const double resolution = RollControl().settings.belt_resolution;
  if (!(resolution > 0.0)) return 0.0;
  return (static_cast<double>(to) - from) * 25.4 / resolution;
}

// Changes the speed of a jog that is already on; the jog itself is started in ENTER AUTO.
void WriteSpeed(QELdrv* d, int speed) {
  if (QELaxis* a = d->Axis(0)) a->jog_speed = speed;
}

// One control step: the controller's output for the dancer, times the direction.
int ControlSpeed(RollUnit& unit, const DancerInput& dancer, double feed_forward, int direction) {
  return CTRL_RollSpeed(unit.pid.Update(dancer.Percent(), feed_forward) * direction);
}

// Returns 0 for a zero or non-finite denominator, so a missing motor speed or gear ratio switches
// the feed-forward off.
double Ratio(double numerator, double denominator) {
  return denominator != 0.0 && std::isfinite(denominator) ? numerator / denominator : 0.0;
}

// The manual path (IDLE, RUN, WAIT RELEASE, WAIT END, WAIT END 2) that both rolls share.
struct ManualRoll {
  RollUnit& unit;
  QELdrv* drive;
  const DancerInput& dancer;
  ParmMirror& direction;
  bool fwd, rev;
  double stop_limit;
  bool standstill;
  double learn_threshold;
  const char* direction_log;
};

}  // namespace

// Turns a surface speed of 100 mm per second into motor turns per minute. For 200 mm and a gear
// ratio of 10 that is 100 / 628 x 60 x 10, about 95. Below 50 mm, or for a NaN, a fixed 300 is
// used.
int CTRL_UnwinderJogSpeed(double d) {
  if (!(d >= 50.0)) return 300;
  return CTRL_RollSpeed(100.0 / (d * 3.14) * 60.0 * Units().UnwinderGearRatio);
}

// Larger rolls brake more gently: 550 mm gives 0.5 x 0.5 x 3000 = 750. At 900 mm the formula gives
// about 99, which is raised to the minimum of 200.
int CTRL_UnwinderJogDeceleration(double d) {
  if (!(d >= 50.0)) return 3000;
  const double f = (1100.0 - d) / 1100.0;
  const int dec = CTRL_RollSpeed(f * f * 3000.0);
  return dec < 200 ? 200 : dec;
}

// The same ratio of belt to roll as the measured feed-forward in CTRL_UpdateRollDiameters, scaled
// by the configured factor. It falls as the diameter grows.
double CTRL_UnwinderBigRollKff(double d) {
  UnitsRecord& u = Units();
  const double kff = RollControl().settings.unwinder_big_kff;
  const double v = kff * Ratio(u.BeltMotorMaxSpeed, u.UnwinderMotorMaxSpeed) *
                   Ratio(u.UnwinderGearRatio * u.BeltRollDiameter, u.BeltGearRatio * d);
  return std::isfinite(v) ? v : 0.0;
}

// The base runs in a straight line from the winder's gain at the 74 mm core to the unwinder's gain
// at 1000 mm, and is then raised to the power 1.5. With gains 1 and 4, a roll of 537 mm has base
// 2.5 and a result of about 3.95.
double CTRL_UnwinderBigRollKp(double d) {
  const RollSettings& s = RollControl().settings;
  const double base =
      (s.unwinder_big_kp - s.winder_big_kp) / 926.0 * (d - kRollCoreMm) + s.winder_big_kp;
  // A negative base has no power 1.5: no gain rather than a NaN.
  if (!(base > 0.0)) return 0.0;
  const double v = std::pow(base, 1.5);
  return std::isfinite(v) ? v : 0.0;
}

// Mirrors CTRL_UnwinderBigRollKff with a negative sign, as the winder's measured feed-forward is
// negative too.
double CTRL_WinderBigRollKff(double d) {
  UnitsRecord& u = Units();
  const double kff = RollControl().settings.winder_big_kff;
  const double v = -kff * Ratio(u.BeltMotorMaxSpeed, u.WinderMotorMaxSpeed) *
                   Ratio(u.WinderGearRatio * u.BeltRollDiameter, u.BeltGearRatio * d);
  return std::isfinite(v) ? v : 0.0;
}

// Uses the same straight line as the unwinder but without the power: with gains 1 and 4, 537 mm
// gives 2.5.
double CTRL_WinderBigRollKp(double d) {
  const RollSettings& s = RollControl().settings;
  const double v =
      (s.unwinder_big_kp - s.winder_big_kp) / 926.0 * (d - kRollCoreMm) + s.winder_big_kp;
  return std::isfinite(v) ? v : 0.0;
}

namespace {

// One cycle of the manual path.
void ManualStep(ManualRoll& r, bool winder) {
  RollUnit& u = r.unit;
  QELdrv* d = r.drive;
  const int state = u.State();
  const double value = r.dancer.Value();
  const int dir = static_cast<int>(r.direction.Get());
  switch (state) {
    case RollUnit::kIdle:
      if (r.fwd || r.rev) {
        if (QELaxis* a = d->Axis(0)) {
          a->jog_direction = r.fwd ? 1 : 0;
          if (winder) a->jog_speed = 300;
        }
        u.stop_limit = static_cast<std::int32_t>(std::trunc(r.stop_limit));
        u.jog_sign = (static_cast<int>(r.fwd) - static_cast<int>(r.rev)) * dir;
        // A jog that would lower a dancer already below the limit is not started. With an unknown
        // direction the product is 0 and the jog is allowed, since it is needed for learning.
        if (!(u.jog_sign < 0 && u.stop_limit > value)) u.phase.Set(RollUnit::kRun);
      } else if (Emergency()) {
        d->Jog(0, 0, kKeep, kKeep, kKeep, kKeep);
      } else if (r.standstill) {
        // Keeps the drive on at speed 0, so that the roll is held between jogs.
        d->Jog(0, 1, kKeep, 0, kKeep, kKeep);
      }
      break;
    case RollUnit::kRun:
      // The dancer value at the start of the jog is the reference for learning in WAIT RELEASE.
      u.start_dancer = value;
      if (r.fwd || r.rev) {
        if (winder) {
          d->Jog(0, 1, kKeep, 300, 2500, 3000);
        } else {
          // The unwinder's speed and deceleration depend on the measured diameter, while the
          // winder uses fixed values.
          const double diameter = CTRL_SensorDiameter(Units().UnwinderDiameter);
          d->Jog(0, 1, kKeep, CTRL_UnwinderJogSpeed(diameter), 500,
                 CTRL_UnwinderJogDeceleration(diameter));
        }
        u.phase.Set(RollUnit::kWaitRelease);
      } else {
        // The key was let go in the cycle between IDLE and RUN, so no motion is started.
        d->Jog(0, 0, kKeep, kKeep, kKeep, kKeep);
        u.phase.Set(RollUnit::kIdle);
      }
      break;
    case RollUnit::kWaitRelease: {
      int learned = dir;
      // Example with the unwinder's threshold of 10 and the forward key: the dancer goes from 50
      // to 61, change is -11 and direction 1 is learned; falling to 39 gives -1. Both keys
      // together give 0, and nothing is learned.
      if (learned == 0) {
        const double change = u.start_dancer - value;
        const int keys = static_cast<int>(r.fwd) - static_cast<int>(r.rev);
        if (change < -r.learn_threshold)
          learned = keys;
        else if (change > r.learn_threshold)
          learned = -keys;
        if (learned != 0) r.direction.Set(learned);
      }
      // Uses the direction just learned, so the stop limit applies from this very cycle.
      u.jog_sign = (static_cast<int>(r.fwd) - static_cast<int>(r.rev)) * learned;
      if (!r.fwd && !r.rev) {
        d->Jog(0, 0, kKeep, kKeep, kKeep, kKeep);
        u.phase.Set(RollUnit::kWaitEnd);
      } else if (u.jog_sign < 0 && u.stop_limit > value) {
        d->Jog(0, 0, kKeep, kKeep, kKeep, kKeep);
        u.phase.Set(RollUnit::kWaitEnd);
      }
      break;
    }
    case RollUnit::kWaitEnd:
      if (!d->IsBusy(0)) {
        // The winder waits for the keys to be let go as well. The unwinder returns to IDLE at
        // once, where a key still held can start again if the limit test allows it.
        u.phase.Set(winder ? RollUnit::kWaitEnd2 : RollUnit::kIdle);
        Log(r.direction_log, dir);
      }
      break;
    case RollUnit::kWaitEnd2:
      if (!r.fwd && !r.rev) u.phase.Set(RollUnit::kIdle);
      break;
    default:
      break;
  }
}

}  // namespace

void CTRL_UnwinderManager() {
  PLOTTER& m = Plotter();
  UnitsRecord& units = Units();
  RollControlRecord& rc = RollControl();
  const RollSettings& s = rc.settings;
  RollUnit& u = rc.unwinder;
  QELdrv* d = LoadSlot(m.UnwinderDevice);
  if (d == nullptr) return;
  // A reference, not a copy: the manager also writes it, clearing it when the search fails and
  // turning a 2 into 1.
  Relaxed<std::uint8_t>& automatic = UnitCommands().EnableAutoMode[UnitCommandState::kUnwinder];
  const int variant = s.variant;
  const bool big = variant == 1 || variant == 2;
  const int dir = static_cast<int>(rc.unwinder_direction.Get());
  const DancerInput& dancer = rc.unwinder_dancer;
  const double setpoint = u.pid.set_point_percent;
  const int state = u.State();

  // Automatic mode starts from IDLE alone, so a key jog is finished first.
  if (state == RollUnit::kIdle && automatic != 0) {
    u.phase.Set(RollUnit::kEnterAuto);
    return;
  }
  // Relies on the numbering of RollUnit::State, where the manual phases come before the automatic
  // ones.
  if (state <= RollUnit::kWaitEnd2) {
    // Standard rolls turn the percent setpoint into dancer units: a range of 100 to 300 and a
    // setpoint of 20 give a limit of 140. The others take the setpoint itself as the limit.
    const bool range_limit = !(big || s.unwinder_type == 1);
    const double min = s.unwinder_range_min;
    const double max = s.unwinder_range_max;
    ManualRoll r{u,
                 d,
                 dancer,
                 rc.unwinder_direction,
                 rc.unwinder_fwd != 0,
                 rc.unwinder_rev != 0,
                 range_limit ? std::trunc(min + setpoint * (max - min) / 100.0) : setpoint,
                 s.unwinder_standstill != 0,
                 10.0,
                 "UnwinderRollDirection=%d"};
    ManualStep(r, false);
    return;
  }
  switch (state) {
    case RollUnit::kEnterAuto: {
      // The search works with the integral part alone, so the roll creeps towards the setpoint
      // instead of jumping.
      SetGains(u.pid, 0.0, 0.005);
      ResetTerms(u.pid);
      u.pid.Enable(true);
      u.in_window = 0;
      const bool printing = Printing();
      // While printing, the dancer must stay within 2 % for a full second; otherwise 10 % for a
      // moment is enough.
      u.window = printing ? 2.0 : 10.0;
      u.window_time_ms = printing ? 1000 : 1;
      u.window_timer.start = 0;
      u.search_timer.start = 0;
      // The jog starts at speed 0 and gets its speed from the control steps.
      d->Jog(0, 1, 1, 0, 65000, 65000);
      u.phase.Set(RollUnit::kWaitAuto);
      break;
    }
    case RollUnit::kWaitAuto: {
      if (u.control_timer.Elapsed(10)) WriteSpeed(d, ControlSpeed(u, dancer, 0.0, dir));
      const double deviation = std::fabs(dancer.Percent() - setpoint);
      // With direction 0 the roll cannot be moved to the setpoint, so the search counts as
      // finished; AUTO then keeps the speed at 0.
      if (deviation >= u.window && dir != 0) {
        if (u.in_window) {
          u.in_window = 0;
          Log("Unwinder OUT OF THE WINDOW (delta=%d)", static_cast<int>(u.window));
        }
        // Leaving the window restarts the dwell time, but not the 10 s allowed for the whole
        // search.
        u.window_timer.start = 0;
        if (!u.search_timer.Elapsed(10000) && automatic != 0) break;
        // Set on failure as well as on success, so it says that the search has ended. A failed
        // search shows in automatic going back to 0.
        u.done = 1;
        automatic = 0;
        d->Jog(0, 0, 0, 300, 500, 3000);
        m.RaiseError(66, 2, 0, 0, nullptr);
        PostPanel(105, 0);
        u.phase.Set(RollUnit::kIdle);
        break;
      }
      // The working gains are loaded once on entering the window. Falling out of it does not bring
      // the search gains back, but a new entry resets the terms again.
      if (!u.in_window) {
        u.in_window = 1;
        ResetTerms(u.pid);
        if (big)
          SetGains(u.pid, s.unwinder_big_kp, s.unwinder_big_ki);
        else if (s.unwinder_type == 1)
          SetGains(u.pid, s.unwinder_wide_kp, s.unwinder_wide_ki);
        else
          SetGains(u.pid, s.unwinder_kp3, s.unwinder_ki3);
      }
      if (u.window_timer.Elapsed(u.window_time_ms)) {
        u.done = 1;
        ResetTerms(u.pid);
        u.phase.Set(RollUnit::kAuto);
      }
      break;
    }
    case RollUnit::kAuto: {
      const int a = automatic;
      if (a == 0) {
        d->Jog(0, 0, 0, 300, 500, 3000);
        u.done = 1;
        u.phase.Set(RollUnit::kIdle);
        break;
      }
      // A 2 asks for a new search without leaving automatic mode. It is changed to 1 first, or
      // AUTO would start the search over and over.
      if (a == 2) {
        automatic = 1;
        u.phase.Set(RollUnit::kEnterAuto);
        break;
      }
      if (dir == 0) {
        WriteSpeed(d, 0);
        break;
      }
      if (!u.control_timer.Elapsed(5)) break;
      const double diameter = CTRL_SensorDiameter(units.UnwinderDiameter);
      if (big) {
        // Big rolls get both gains from the diameter in each control step. It is limited first
        // because the feed-forward divides by it.
        const double usable = CTRL_UsableDiameter(diameter, units.UnwinderDiameter);
        u.pid.kff = CTRL_UnwinderBigRollKff(usable);
        u.pid.kp = CTRL_UnwinderBigRollKp(usable);
      } else if (diameter != 0) {
        // Set by CTRL_UpdateRollDiameters. Until a diameter has been measured, the configured
        // factor below is used.
        u.pid.kff = static_cast<double>(units.UnwinderKff);
      } else {
        u.pid.kff = s.unwinder_type == 1 ? s.unwinder_wide_kff.Load() : s.unwinder_kff3.Load();
      }
      const Belt belt = ReadBelt();
      const QELaxis* ua = d->Axis(0);
      const int position = ua ? static_cast<int>(ua->actual_value) : 0;
      if (variant == 0 && Printing()) {
        // The belt stands between two print steps, so the roll is stopped and its turn since the
        // last stop can be compared with the belt's travel.
        if (belt.motion_end) {
          WriteSpeed(d, 0);
          // Measures once per stop, and not before the roll's own status reports the end of its
          // motion, because counts taken earlier would be too few for the travel.
          if (!u.measured && ua != nullptr && ua->device_status[1] != 0) {
            u.measured = 1;
            CTRL_UpdateRollDiameters(TravelMm(u.last_y, belt.position),
                                     std::abs(position - u.last_roll), 0);
            u.last_y = belt.position;
            u.last_roll = position;
          }
        } else {
          // A belt that is not busy gives a feed-forward of 0, whatever velocity it still reports.
          WriteSpeed(d, ControlSpeed(u, dancer, belt.busy ? belt.velocity : 0, dir));
          u.measured = 0;
        }
      } else {
        // Outside the measured print, the start points follow along. The flag stays set, so the
        // first stop of a print measures nothing until the belt has moved under control.
        u.last_y = belt.position;
        u.last_roll = position;
        u.measured = 1;
        WriteSpeed(d, ControlSpeed(u, dancer, belt.busy ? belt.velocity : 0, dir));
      }
      break;
    }
    default:
      u.phase.Set(RollUnit::kIdle);
      break;
  }
}

void CTRL_WinderManager() {
  PLOTTER& m = Plotter();
  UnitsRecord& units = Units();
  RollControlRecord& rc = RollControl();
  const RollSettings& s = rc.settings;
  RollUnit& u = rc.winder;
  // Read anew in each cycle, so a change of the active winder takes effect here while the phase in
  // rc.winder carries on.
  QELdrv* d = LoadSlot(m.ActiveWinderDevice);
  if (d == nullptr) return;
  Relaxed<std::uint8_t>& automatic = UnitCommands().EnableAutoMode[UnitCommandState::kWinder];
  const int variant = s.variant;
  // Variant 2 counts as big for the unwinder but not here, so the winder uses standard gains and
  // measures its diameter in that variant.
  const bool big = variant == 1;
  const int dir = static_cast<int>(rc.winder_direction.Get());
  const DancerInput& dancer = rc.winder_dancer;
  const double setpoint = rc.winder_setpoint;
  // The setpoint is copied into the controller in every cycle with a drive, so a change of
  // winder_setpoint takes effect at the next control step.
  u.pid.set_point_percent = setpoint;
  u.pid.set_point_units = setpoint;
  const int state = u.State();

  if (state == RollUnit::kIdle && automatic != 0) {
    u.phase.Set(RollUnit::kEnterAuto);
    return;
  }
  if (state <= RollUnit::kWaitEnd2) {
    const bool range_limit = !(big || s.winder_type == 1);
    const double min = s.winder_range_min;
    const double max = s.winder_range_max;
    ManualRoll r{u,
                 d,
                 dancer,
                 rc.winder_direction,
                 rc.winder_fwd != 0,
                 rc.winder_rev != 0,
                 range_limit ? std::trunc(min + setpoint * (max - min) / 100.0) : setpoint,
                 s.winder_standstill != 0,
                 3.0,
                 "WinderRollDirection=%d"};
    ManualStep(r, true);
    return;
  }
  switch (state) {
    case RollUnit::kEnterAuto:
      SetGains(u.pid, 0.2, 0.001);
      ResetTerms(u.pid);
      u.pid.Enable(true);
      u.window = big ? 10.0 : 2.0;
      u.search_timer.start = 0;
      d->Jog(0, 1, 1, 0, 40000, 40000);
      u.phase.Set(RollUnit::kWaitAuto);
      break;
    // Unlike the unwinder, the winder has no dwell time: the first cycle inside the window, or a
    // direction of 0, ends the search.
    case RollUnit::kWaitAuto: {
      if (u.control_timer.Elapsed(10)) WriteSpeed(d, ControlSpeed(u, dancer, 0.0, dir));
      const double deviation = std::fabs(dancer.Percent() - setpoint);
      if (deviation >= u.window && dir != 0) {
        u.window_timer.start = 0;
        if (!u.search_timer.Elapsed(10000)) break;
        u.done = 1;
        automatic = 0;
        d->Jog(0, 0, 0, 300, 2500, 3000);
        m.RaiseError(67, 2, 0, 0, nullptr);
        PostPanel(105, 0);
        // A failed winder search also switches the feeder vacuum request off.
        rc.feeder_vacuum.Set(0);
        u.phase.Set(RollUnit::kIdle);
        break;
      }
      u.done = 1;
      ResetTerms(u.pid);
      // For the big roll the proportional gain loaded here is replaced in AUTO by the one for the
      // diameter; the integral gain stays.
      if (big)
        SetGains(u.pid, s.winder_big_kp, s.winder_big_ki);
      else if (s.winder_type == 1)
        SetGains(u.pid, s.winder_wide_kp, s.winder_wide_ki);
      else
        SetGains(u.pid, s.winder_kp, s.winder_ki);
      u.phase.Set(RollUnit::kAuto);
      break;
    }
    case RollUnit::kAuto: {
      const int a = automatic;
      if (a == 0) {
        d->Jog(0, 0, 0, 300, 2500, 3000);
        u.done = 1;
        u.phase.Set(RollUnit::kIdle);
        break;
      }
      if (a == 2) {
        automatic = 1;
        u.phase.Set(RollUnit::kEnterAuto);
        break;
      }
      if (dir == 0) {
        WriteSpeed(d, 0);
        break;
      }
      if (!u.control_timer.Elapsed(5)) break;
      const double diameter = CTRL_SensorDiameter(units.WinderDiameter);
      if (big) {
        const double usable = CTRL_UsableDiameter(diameter, units.WinderDiameter);
        u.pid.kff = CTRL_WinderBigRollKff(usable);
        u.pid.kp = CTRL_WinderBigRollKp(usable);
      } else if (diameter != 0) {
        u.pid.kff = static_cast<double>(units.WinderKff);
      } else {
        u.pid.kff = s.winder_type == 1 ? s.winder_wide_kff.Load() : s.winder_kff.Load();
      }
      const Belt belt = ReadBelt();
      const QELaxis* wa = d->Axis(0);
      const int position = wa ? static_cast<int>(wa->actual_value) : 0;
      if (!big && Printing()) {
        if (belt.motion_end) {
          WriteSpeed(d, 0);
          // Same measurement as in the unwinder's AUTO phase, with the counts passed in the
          // winder's place and 0 for the unwinder.
          if (!u.measured && wa != nullptr && wa->device_status[1] != 0) {
            u.measured = 1;
            CTRL_UpdateRollDiameters(TravelMm(u.last_y, belt.position), 0,
                                     std::abs(position - u.last_roll));
            u.last_y = belt.position;
            u.last_roll = position;
          }
        } else {
          WriteSpeed(d, ControlSpeed(u, dancer, belt.busy ? belt.velocity : 0, dir));
          u.measured = 0;
        }
      } else {
        u.last_y = belt.position;
        u.last_roll = position;
        u.measured = 1;
        WriteSpeed(d, ControlSpeed(u, dancer, belt.busy ? belt.velocity : 0, dir));
      }
      break;
    }
    default:
      u.phase.Set(RollUnit::kIdle);
      break;
  }
}

// Follows the phases of the rolls without the manual path: there are no key jogs and nothing to
// learn, so the direction is fixed at 1.
void CTRL_FeederManager() {
  PLOTTER& m = Plotter();
  RollControlRecord& rc = RollControl();
  const RollSettings& s = rc.settings;
  RollUnit& u = rc.feeder;
  QELdrv* d = m.FeederDevice;
  if (d == nullptr) return;
  Relaxed<std::uint8_t>& automatic = UnitCommands().EnableAutoMode[UnitCommandState::kFeeder];
  const DancerInput& dancer = rc.feeder_dancer;
  const double setpoint = u.pid.set_point_percent;
  switch (u.State()) {
    case RollUnit::kIdle:
      if (automatic != 0) u.phase.Set(RollUnit::kEnterAuto);
      break;
    case RollUnit::kEnterAuto:
      SetGains(u.pid, s.feeder_kp, s.feeder_ki);
      // Gives the belt speed a reversed sign in the controller, with no dependence on a diameter.
      u.pid.kff = -1.0;
      ResetTerms(u.pid);
      u.pid.Enable(true);
      u.window = 2.0;
      u.window_timer.start = 0;
      u.search_timer.start = 0;
      d->Jog(0, 1, 1, 0, 40000, 40000);
      u.phase.Set(RollUnit::kWaitAuto);
      break;
    case RollUnit::kWaitAuto: {
      if (u.control_timer.Elapsed(10)) WriteSpeed(d, ControlSpeed(u, dancer, 0.0, 1));
      const double deviation = std::fabs(dancer.Percent() - setpoint);
      // With the winder's direction unknown the feeder does not wait for its dancer and goes
      // straight to AUTO.
      if (deviation < u.window || static_cast<int>(rc.winder_direction.Get()) == 0) {
        u.done = 1;
        ResetTerms(u.pid);
        u.phase.Set(RollUnit::kAuto);
        break;
      }
      u.window_timer.start = 0;
      if (!u.search_timer.Elapsed(10000)) break;
      u.done = 1;
      // Clearing the request before the return to IDLE keeps the next cycle from starting another
      // search.
      automatic = 0;
      d->Jog(0, 0, 0, 300, 2500, 3000);
      m.RaiseError(69, 2, 1, 0, nullptr);
      PostPanel(105, 0);
      u.phase.Set(RollUnit::kIdle);
      break;
    }
    case RollUnit::kAuto: {
      if (automatic == 0) {
        d->Jog(0, 0, 0, 300, 2500, 3000);
        u.done = 1;
        u.phase.Set(RollUnit::kIdle);
        break;
      }
      if (!u.control_timer.Elapsed(5)) break;
      u.pid.kff = -1.0;
      const Belt belt = ReadBelt();
      // The feeder merely stands while the belt stands; no diameter is measured for it.
      if (Printing() && belt.motion_end) {
        WriteSpeed(d, 0);
      } else {
        WriteSpeed(d, ControlSpeed(u, dancer, belt.busy ? belt.velocity : 0, 1));
        u.measured = 0;
      }
      break;
    }
    default:
      u.phase.Set(RollUnit::kIdle);
      break;
  }
}
