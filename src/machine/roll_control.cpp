/*
 * Steps the unwinder, winder and feeder rolls of the media path, one pass per call of
 * CTRL_RollControlTask. A pass turns selector, touch and key inputs into jog requests, checks the
 * dancers and diameters against their limits, sets the status bits, and then calls the enabled
 * roll managers and collects their done flags. The task reads its configuration from the copy that
 * CTRL_RefreshRollSettings fills, so that function has to run before the first pass. State kept
 * between passes lives in TaskState and in the shared RollControl record, and
 * CTRL_ResetRollControl puts both back to a fresh start. The conversions between raw sensor words
 * and diameters or percentages are small functions without input or output of their own, apart
 * from the once-only logging in CTRL_UsableDiameter.
 */
#include "machine/roll_control.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "print/print_path.h"

namespace {

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

// The task's own state, kept over machine restarts.
struct TaskState {
  // False until the first pass has done the one-time setup; a reset makes the next pass do it
  // again.
  bool started = false;
  // The selector as 0 or 1, as last acted on; a difference from the live key starts a drive
  // switch.
  std::uint8_t last_selector = 0;
  // Stays set over as many passes as it takes the drives to stop, then the slot is swapped.
  bool switch_pending = false;
  // The previous pass's result, kept so that the panel command goes out on the change only.
  bool near_end = false;
  bool winder_max = false;
  // Each warning is logged once until the next reset; the atomic exchange lets just one caller see
  // the 0.
  std::atomic<std::uint8_t> low_diameter_logged{0};
  std::atomic<std::uint8_t> high_diameter_logged{0};
};
TaskState& S() {
  static TaskState* state = new TaskState;  // the loop may outlive static destruction
  return *state;
}

void SetBit(int bit, bool on) { CTRL_SetStatusFlag(bit, on); }

void PostPanel(int command, int parameter) {
  if (PlxAppCore* app = GetAppCore()) app->PostPanelCommand(command, parameter);
}

// The acquire load pairs with the release store in StoreSlot, so a reader that sees a new drive
// pointer also sees what was written before it was stored.
QELdrv* LoadSlot(QELdrv* const& slot) {
  return std::atomic_ref<QELdrv* const>(slot).load(std::memory_order_acquire);
}
// The roll task changes these slots while the machine runs; every other writer is the build.
void StoreSlot(QELdrv*& slot, QELdrv* device) {
  std::atomic_ref<QELdrv*>(slot).store(device, std::memory_order_release);
}

// Does nothing for a missing drive or a drive without axis 0, so callers can pass optional devices
// unchecked.
void SetCurrentLimit(QELdrv* device, int value) {
  if (QELaxis* a = device ? device->Axis(0) : nullptr) a->settings[QELaxis::kCurrentLimit] = value;
}

// The Y drive's limit stop: the jog and the media feed.
void StopFeed(QELdrv* y, int y_axis) {
  // A jog value of 0 with the other arguments kept; the panel command below is posted even when
  // there is no Y drive.
  if (y != nullptr) y->Jog(y_axis, 0, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep, QELdrv::kKeep);
  PostPanel(105, 0);
}

// The raw word of a diameter of 0 ((0 - offset) / gain): 0 for a point never scaled.
std::uint16_t RawOfZero(const ScaledPoint& p) {
  // With offset 600 and gain -0.5 the result is 1200, which CTRL_SensorDiameter turns back into 0.
  // With offset 100 and gain 0.5 the quotient is -200 and is held at 0.
  const double gain = p.gain;
  if (gain == 0.0) return 0;
  const double r = std::trunc((0.0 - p.offset) / gain);
  return static_cast<std::uint16_t>(std::isfinite(r) ? std::fmax(0.0, std::fmin(65535.0, r)) : 0.0);
}

}  // namespace

// Position of the raw word within the raw range, mirrored when the factor is not positive. With
// minimum 10000, span 40000 and raw 20000 it gives 25, or 75 for a negative factor. An empty span
// gives the middle, 50, instead of a division by zero. The result is not clamped: a word outside
// the range gives less than 0 or more than 100.
double DancerInput::Percent() const {
  const int span = raw_span;
  if (span == 0) return 50.0;
  const double p =
      (static_cast<double>(Raw()) - static_cast<double>(raw_min.Load())) * 100.0 / span;
  return factor > 0.0 ? p : 100.0 - p;
}

// Converts both ends from units to raw words and stores them through SetRawRange. With offset 0
// and factor 0.5, a range of 10 to 90 becomes 20 to 180. A factor of 0 stores an empty range, for
// which Percent answers 50.
void DancerInput::SetRange(double minimum, double maximum) {
  const double f = factor;
  std::uint16_t lo = 0;
  std::uint16_t hi = 0;
  if (f != 0.0) {
    // Kept within the 16-bit word: a range beyond the sensor's gives its end, never a wrapped one.
    const auto raw = [&](double units) {
      const double r = std::trunc((units - offset) / f);
      return static_cast<std::uint16_t>(std::isfinite(r) ? std::fmax(0.0, std::fmin(65535.0, r))
                                                         : 0.0);
    };
    lo = raw(minimum);
    hi = raw(maximum);
  }
  SetRawRange(lo, hi);
}

void DancerInput::SetRawRange(std::uint16_t minimum, std::uint16_t maximum) {
  raw_min = minimum;
  raw_max = maximum;
  // The span is stored beside the ends because Percent divides by it; it has to be rewritten
  // whenever an end changes.
  raw_span = static_cast<std::uint16_t>(maximum - minimum);
}

// Inverse of the scale, cut towards zero and held within 0 to 65535: with offset 10 and factor
// 0.5, 60 gives 100, while 0 would give -20 and is returned as 0. A factor of 0 has no inverse and
// gives 0.
std::uint16_t DancerInput::RawOf(double value) const {
  const double f = factor;
  if (f == 0.0) return 0;
  const double r = std::trunc((value - offset) / f);
  return static_cast<std::uint16_t>(std::isfinite(r) ? std::fmax(0.0, std::fmin(65535.0, r)) : 0.0);
}

RollControlRecord& RollControl() {
  static RollControlRecord* record = new RollControlRecord;  // the loop may outlive statics
  return *record;
}

// Linear scale of the raw word: offset 600, gain -0.5 and raw 400 give 400.
double CTRL_SensorDiameter(const ScaledPoint& sensor) {
  return sensor.offset + sensor.gain * static_cast<double>(IoLoad(sensor.raw));
}

// Bounds a measured diameter from below by the core and, for a sensor with a falling scale, from
// above by its reading at raw 0. With a gain of 0 or more no upper bound applies.
double CTRL_UsableDiameter(double diameter, const ScaledPoint& sensor) {
  TaskState& s = S();
  // The sensor's top: its reading at raw 0 when the scale falls towards the core.
  const double top = sensor.gain < 0.0 ? static_cast<double>(sensor.offset) : 0.0;
  // Written as a negated comparison so that a NaN, which fails every ordering test, also ends up
  // as the core diameter. The log shows -1.0 for a value that is not finite.
  if (!(diameter >= kRollCoreMm)) {
    if (s.low_diameter_logged.exchange(1) == 0)
      Log("Roll diameter %.1f below the core: %.0f used", std::isfinite(diameter) ? diameter : -1.0,
          kRollCoreMm);
    return kRollCoreMm;
  }
  // A top at or below the core is ignored, since capping to it would undo the lower bound.
  if (top > kRollCoreMm && diameter > top) {
    if (s.high_diameter_logged.exchange(1) == 0)
      Log("Roll diameter %.1f above the sensor's top: %.1f used", diameter, top);
    return top;
  }
  return diameter;
}

// Converting a double outside the range of int is undefined, so the value is clamped first. The
// lower end is -2147483647, so the result can be negated without overflow. NaN and both infinities
// give 0, not an end of the range.
int CTRL_RollSpeed(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int>(std::fmax(-2147483647.0, std::fmin(2147483647.0, value)));
}

// Copies the parameters into the record so that a pass needs no lookup by name. A changed
// parameter reaches the task's settings when this runs again.
void CTRL_RefreshRollSettings() {
  RollControlRecord& r = RollControl();
  RollSettings& s = r.settings;
  const auto parm = [](const char* name) { return QELparm::Find(name)->Value(); };
  // The task tests this for 0 (standard rolls), 1 (big roll) and 2 (dual unwinder).
  s.variant = static_cast<int>(parm("Options.BuiltinWinderUnwinder"));
  s.unwinder_type = static_cast<int>(parm("Motion.Unwinder.Type"));
  s.winder_type = static_cast<int>(parm("Motion.Winder.Type"));
  s.unwinder_range_min = parm("Motion.Unwinder.RangeMin");
  s.unwinder_range_max = parm("Motion.Unwinder.RangeMax");
  s.winder_range_min = parm("Motion.Winder.RangeMin");
  s.winder_range_max = parm("Motion.Winder.RangeMax");
  s.unwinder_standstill = parm("Motion.Unwinder.Standstill") != 0;
  s.winder_standstill = parm("Motion.Winder.Standstill") != 0;
  s.unwinder_kp3 = parm("Motion.Unwinder.Kp3");
  s.unwinder_ki3 = parm("Motion.Unwinder.Ki3");
  s.unwinder_kff3 = parm("Motion.Unwinder.Kff3");
  s.unwinder_wide_kp = parm("Motion.UnwinderWide.Kp");
  s.unwinder_wide_ki = parm("Motion.UnwinderWide.Ki");
  s.unwinder_wide_kff = parm("Motion.UnwinderWide.Kff");
  s.unwinder_big_kp = parm("Motion.UnwinderBigRoll.Kp");
  s.unwinder_big_ki = parm("Motion.UnwinderBigRoll.Ki");
  s.unwinder_big_kff = parm("Motion.UnwinderBigRoll.Kff");
  s.winder_kp = parm("Motion.Winder.Kp");
  s.winder_ki = parm("Motion.Winder.Ki");
  s.winder_kff = parm("Motion.Winder.Kff");
  s.winder_wide_kp = parm("Motion.WinderWide.Kp");
  s.winder_wide_ki = parm("Motion.WinderWide.Ki");
  s.winder_wide_kff = parm("Motion.WinderWide.Kff");
  s.winder_big_kp = parm("Motion.WinderBigRoll.Kp");
  s.winder_big_ki = parm("Motion.WinderBigRoll.Ki");
  s.winder_big_kff = parm("Motion.WinderBigRoll.Kff");
  s.feeder_kp = parm("Motion.Feeder.Kp");
  s.feeder_ki = parm("Motion.Feeder.Ki");
  s.belt_resolution = parm("Motion.Belt.EncoderResolution");
  s.near_end_diameter = parm("Settings.Unwinder.NearEndDiameter");
  s.printing_width = parm("Motion.Carriage.PrintingWidth");
  s.io_module = parm("Devices.Enable.IOmodule") != 0;
  s.enable_unwinder = parm("Devices.Enable.Unwinder") != 0;
  s.enable_winder = parm("Devices.Enable.Winder") != 0;
  s.enable_feeder = parm("Devices.Enable.Feeder") != 0;
  for (ParmMirror* p :
       {&r.unwinder_direction, &r.winder_direction, &r.winder_active_motor, &r.feeder_vacuum})
    p->Refresh();
}

// Clears the task's memory and the three units' phases, timers and flags. Settings, directions and
// dancer limits are left as they are; the task sets the dancer limits again on each pass.
void CTRL_ResetRollControl() {
  TaskState& s = S();
  s.started = false;
  s.last_selector = 0;
  s.switch_pending = false;
  s.near_end = false;
  s.winder_max = false;
  s.low_diameter_logged = 0;
  s.high_diameter_logged = 0;
  RollControlRecord& r = RollControl();
  for (RollUnit* u : {&r.unwinder, &r.winder, &r.feeder}) {
    u->phase.Set(RollUnit::kIdle);
    u->control_timer = {};
    u->window_timer = {};
    u->search_timer = {};
    u->done = 0;
    u->measured = 0;
    u->in_window = 0;
    u->jog_sign = 0;
    u->stop_limit = 0;
  }
}

void CTRL_RollControlTask(void*) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  RollControlRecord& r = RollControl();
  const RollSettings& cfg = r.settings;
  UnitCommandState& cmd = UnitCommands();
  TaskState& s = S();
  const int variant = cfg.variant;
  const bool big_roll = variant == 1;
  const bool dual = variant == 2;
  QELdrv* const y = m.YAxisDevice;
  const int y_axis = m.YAxis;

  // First call: the winder's gear ratio from its motor, the dual unwinder's drive.
  if (!s.started) {
    s.started = true;
    if (m.WinderDevice != nullptr) {
      char type[40] = {};
      // One byte less than the buffer is offered, so the zeroed last byte always ends the text for
      // strcmp.
      m.WinderDevice->GetText("MotorType", std::span<char>(type, sizeof type - 1), 0);
      // A motor type not listed below keeps the ratio already in the record.
      double ratio = u.WinderGearRatio;
      if (std::strcmp(type, "BMI0703P16A") == 0) {
        ratio = 30;
      } else if (std::strcmp(type, "BMI1002P16A") == 0 || std::strcmp(type, "BMI1002P32A") == 0) {
        // A width of exactly 2300 still gets 30; only a wider one gets 45.
        ratio = cfg.printing_width > 2300 ? 45 : 30;
        // With variant 0 and no I/O module, the 1000 written further down replaces this limit in
        // the same pass.
        SetCurrentLimit(m.WinderDevice, 4300);
      }
      u.WinderGearRatio = ratio;
      // Has to follow the ratio: 30 gives 983040 counts and 45 gives 1474560.
      u.WinderCountsPerRev = static_cast<std::int32_t>(32768 * ratio);
      Log("Plotter.Winder.GearRatio=%d", static_cast<int>(ratio));
    }
    // Taken over without a switch, so the position found at start does not count as a change.
    s.last_selector = r.Key(RollControlRecord::kDualSelector) != 0;
    if (dual) {
      // A set selector means device 0 and a cleared one device 1; the diameter sensor and the
      // later switch use the same order.
      StoreSlot(m.UnwinderDevice, m.DualUnwinderDevices[s.last_selector ? 0 : 1]);
      r.winder_direction.Set(0);
      r.feeder_vacuum.Set(0);
    }
  }

  // The dual unwinder: the selected drive's diameter, and a switch of drives at standstill.
  if (dual) {
    const std::uint8_t selector = r.Key(RollControlRecord::kDualSelector) != 0;
    const ScaledPoint& sensor = r.dual_diameter[selector ? 0 : 1];
    // The selected sensor's scale and word are copied on each pass, so the diameter code below
    // needs no case for the dual unwinder. The diameter follows the selector at once, while the
    // drive slot waits for standstill.
    u.UnwinderDiameter.offset = static_cast<double>(sensor.offset);
    u.UnwinderDiameter.gain = static_cast<double>(sensor.gain);
    IoStore(u.UnwinderDiameter.raw, IoLoad(sensor.raw));
    if (selector != s.last_selector) {
      // Local mode, direction 0 and automatic mode off come first; the drive itself is exchanged
      // only once motion has ended.
      CTRL_EnterLocalMode(0);
      r.unwinder_direction.Set(0);
      cmd.EnableAutoMode[UnitCommandState::kUnwinder] = 0;
      s.last_selector = selector;
      s.switch_pending = true;
    }
    QELdrv* current = LoadSlot(m.UnwinderDevice);
    const bool unwinder_jogs = current != nullptr && current->IsJogging(0);
    const bool y_runs = y != nullptr && (y->IsJogging(y_axis) || y->IsMoving(y_axis));
    // Both the unwinder in the slot and the Y axis must be at rest. If the selector moves again
    // while waiting, the swap uses its position at that moment.
    if (s.switch_pending && !unwinder_jogs && !y_runs) {
      // Issued before the store, while the slot still holds the previous drive.
      CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0);
      StoreSlot(m.UnwinderDevice, m.DualUnwinderDevices[selector ? 0 : 1]);
      s.switch_pending = false;
      Log("Dual unwinder switch to %d ", selector ? 0 : 1);
    }
  }

  // Unwinder requests.
  using K = RollControlRecord;
  MachineTasksRecord& keys = MachineTasks();
  const auto key = [](const Relaxed<std::uint8_t>& b) { return b != 0; };
  bool u_fwd = r.touch[K::kTouchUnwinderFwd] || key(keys.RollKeyForward[kFrontUnwinderKey]) ||
               key(keys.RollKeyForward[kUnwinderDriveKey]);
  bool u_rev = r.touch[K::kTouchUnwinderRev] || key(keys.RollKeyReverse[kFrontUnwinderKey]) ||
               key(keys.RollKeyReverse[kUnwinderDriveKey]);
  // Opposite requests cancel each other instead of one winning.
  if (u_fwd && u_rev) u_fwd = u_rev = false;
  r.unwinder_fwd = u_fwd;
  r.unwinder_rev = u_rev;

  // Winder keys: the rear or the front winder, never both.
  bool rear_fwd = r.touch[K::kTouchWinderFwd] || key(keys.RollKeyForward[kFrontWinderKey]) ||
                  key(keys.RollKeyForward[kWinderDriveKey]);
  bool rear_rev = r.touch[K::kTouchWinderRev] || key(keys.RollKeyReverse[kFrontWinderKey]) ||
                  key(keys.RollKeyReverse[kWinderDriveKey]) || keys.FeederWinderReverseRequest != 0;
  bool front_fwd = r.touch[K::kTouchFrontWinderFwd] || r.Key(K::kFrontWinderJogFwd);
  bool front_rev = r.touch[K::kTouchFrontWinderRev] || r.Key(K::kFrontWinderJogRev);
  // Counts the requests as 0 or 1 each. Forward together with reverse, or rear together with
  // front, gives 2 and drops them all, as does automatic mode on the winder or the unwinder.
  const int asked = rear_fwd + rear_rev + front_fwd + front_rev;
  if (asked > 1 || cmd.EnableAutoMode[UnitCommandState::kWinder] != 0 ||
      cmd.EnableAutoMode[UnitCommandState::kUnwinder] != 0)
    rear_fwd = rear_rev = front_fwd = front_rev = false;
  const bool winder_known = static_cast<int>(r.winder_direction.Get()) != 0;
  if (rear_fwd || rear_rev) {
    // While the winder has no direction, the key pressed decides which winder becomes active. Once
    // a direction is set, that choice holds and keys of the other winder are ignored.
    if (!winder_known) {
      StoreSlot(m.ActiveWinderDevice, m.WinderDevice);
      r.winder_active_motor.Set(1);
    } else if (LoadSlot(m.ActiveWinderDevice) == m.FrontWinderDevice &&
               m.FrontWinderDevice != nullptr) {
      // Reached only if a front winder exists; without that test, an empty slot would equal the
      // absent device and block the rear keys.
      rear_fwd = rear_rev = false;
    }
  }
  if (front_fwd || front_rev) {
    if (!winder_known) {
      StoreSlot(m.ActiveWinderDevice, m.FrontWinderDevice);
      r.winder_active_motor.Set(2);
    } else if (LoadSlot(m.ActiveWinderDevice) == m.WinderDevice && m.WinderDevice != nullptr) {
      front_fwd = front_rev = false;
    }
  }
  // The merged flags no longer tell rear from front; the active winder slot carries that.
  r.winder_fwd = rear_fwd || front_fwd;
  r.winder_rev = rear_rev || front_rev;

  // A moving media clears the media end.
  const bool y_jogs = y != nullptr && y->IsJogging(y_axis);
  // Comes before the media-end check, which may set the bit again later in this pass.
  if (y_jogs || r.unwinder_fwd || r.unwinder_rev || r.winder_fwd || r.winder_rev)
    SetBit(kStatusEndOfMedia, false);

  // Without the I/O module the standard rolls run on a low current.
  if (variant == 0 && !cfg.io_module)
    for (QELdrv* d : {m.WinderDevice, m.FrontWinderDevice, LoadSlot(m.UnwinderDevice)})
      SetCurrentLimit(d, 1000);

  // Dancer limits.
  if (big_roll || dual || cfg.unwinder_type == 1) {
    // The limits are settled before the checks below and before the managers run, so both work
    // with this pass's values.
    r.unwinder.lower_limit = 10;
    r.unwinder.upper_limit = 90;
  } else {
    r.unwinder.lower_limit = cfg.unwinder_range_min;
    r.unwinder.upper_limit = cfg.unwinder_range_max;
  }
  if (big_roll || cfg.winder_type == 1) {
    r.winder.lower_limit = 10;
    r.winder.upper_limit = 90;
  } else {
    r.winder.lower_limit = cfg.winder_range_min;
    r.winder.upper_limit = cfg.winder_range_max;
  }
  // Read after the selector handling, so a switch that has just cleared the unwinder direction
  // raises no unwinder error in this pass.
  const int u_dir = static_cast<int>(r.unwinder_direction.Get());
  const int w_dir = static_cast<int>(r.winder_direction.Get());
  const double u_dancer = r.unwinder_dancer.Value();
  const double w_dancer = r.winder_dancer.Value();
  const double f_dancer = r.feeder_dancer.Value();

  // Limits while the media is jogged.
  if (y_jogs) {
    const QELaxis* ya = y->Axis(y_axis);
    // A missing axis counts as backward. Forward travel is checked against the unwinder's dancer
    // and backward travel against the winder's.
    const bool forward = ya != nullptr && ya->jog_direction != 0;
    if (forward && u_dancer <= r.unwinder.lower_limit) {
      Log("Unwinder limit reached!");
      // The feed stops whether or not the roll has a direction; the error is raised only when it
      // has one.
      StopFeed(y, y_axis);
      if (u_dir != 0) m.RaiseError(66, 1, 0, 0, nullptr);
    }
    if (!forward && w_dancer <= r.winder.lower_limit) {
      Log("Winder limit reached!");
      StopFeed(y, y_axis);
      if (w_dir != 0) m.RaiseError(67, 1, 0, 0, nullptr);
    }
    // Checked for both jog directions, unlike the two rolls above.
    if (big_roll && f_dancer <= 10) {
      Log("Feeder limit reached!");
      StopFeed(y, y_axis);
      m.RaiseError(69, 1, 0, 0, nullptr);
    }
  } else if (m.PrintingON.value.load()) {
    // Limits while printing.
    if (u_dancer <= r.unwinder.lower_limit && u_dir != 0) m.RaiseError(66, 1, 0, 0, nullptr);
    // While printing, these checks raise errors but do not call StopFeed.
    if (w_dancer <= r.winder.lower_limit && w_dir != 0) m.RaiseError(67, 1, 0, 0, nullptr);
    if (big_roll) {
      if (f_dancer <= 10) m.RaiseError(69, 1, 0, 0, nullptr);
      // The second argument tells the feeder's ends apart: 1 at 10 or less, 3 at 90 or more.
      if (f_dancer >= 90 && w_dir != 0) m.RaiseError(69, 3, 0, 0, nullptr);
    }
  }

  // Near the end of the unwinder's roll.
  const double near_end = cfg.near_end_diameter;
  const double u_diameter = CTRL_SensorDiameter(u.UnwinderDiameter);
  // A setting of 0 turns the check off, and a diameter of 0 counts as no roll. With a setting of
  // 150, a diameter of 140 is near the end.
  const bool near = near_end != 0 && u_diameter != 0 && u_diameter <= near_end;
  if (near && !s.near_end && JobState.load() == kJobPrinting) PostPanel(32, 0);
  s.near_end = near;
  SetBit(kStatusMediaNearEnd, near);

  // Media end: a dancer beyond its upper limit.
  if (u_dir != 0 && u_dancer > r.unwinder.upper_limit) {
    if (JobState.load() != kJobIdle && CTRL_IsRemoteMode()) {
      Log("EnterLocalMode due to media end");
      for (int roll :
           {UnitCommandState::kWinder, UnitCommandState::kUnwinder, UnitCommandState::kFeeder})
        cmd.EnableAutoMode[roll] = 0;
      // Set only when a job was active in remote mode; the job state is moved to aborting last,
      // after automatic mode is off and local mode entered.
      SetBit(kStatusEndOfMedia, true);
      CTRL_EnterLocalMode(0);
      JobState.store(kJobAborting);
    }
    // Done with or without a job. With the direction at 0 this branch is not entered again until a
    // direction is set.
    r.unwinder_direction.Set(0);
    IoStore(u.UnwinderDiameter.raw, RawOfZero(u.UnwinderDiameter));
  }
  if (w_dir != 0 && w_dancer > r.winder.upper_limit) {
    // The winder's side clears its direction and diameter but leaves the job and the mode alone.
    r.winder_direction.Set(0);
    IoStore(u.WinderDiameter.raw, RawOfZero(u.WinderDiameter));
  }

  // Status bits.
  SetBit(kStatusUnwinderNotReady, static_cast<int>(r.unwinder_direction.Get()) == 0);
  // A machine without a winder never reports it as not ready.
  SetBit(kStatusWinderNotReady,
         m.WinderDevice != nullptr && static_cast<int>(r.winder_direction.Get()) == 0);
  const double w_diameter = CTRL_SensorDiameter(u.WinderDiameter);
  // The 50 below the maximum is a hysteresis: with a maximum of 500 the bit sets above 500 and
  // clears below 450, and in between it keeps its state, so a noisy reading does not toggle it.
  const double w_max = r.winder_max_diameter;
  if (w_diameter > w_max)
    s.winder_max = true;
  else if (w_diameter < w_max - 50)
    s.winder_max = false;
  SetBit(kStatusWinderMaxDiameter, s.winder_max);

  // The managers.
  if (cfg.enable_unwinder) CTRL_UnwinderManager();
  // Runs after the requests, limits and directions of this pass are in the record.
  if (cfg.enable_winder) CTRL_WinderManager();
  if (cfg.enable_feeder) CTRL_FeederManager();

  // Done flags: a missing drive counts as done.
  const bool w_done = r.winder.done || m.WinderDevice == nullptr;
  const bool u_done = r.unwinder.done || LoadSlot(m.UnwinderDevice) == nullptr;
  // The feeder is waited for only in the big-roll variant with a feeder drive present.
  const bool f_done = r.feeder.done || !(big_roll && m.FeederDevice != nullptr);
  if (w_done && u_done && f_done) {
    // Signalled once every present drive is done. The flags are then cleared, even without an
    // event, so that an old completion does not count for the next command.
    if (platform::Event* e = CTRL_CommandEvent(CMD_UW_SETOPMODE)) e->Set();
    r.winder.done = 0;
    r.unwinder.done = 0;
    r.feeder.done = 0;
  }
}
