/*
 * Runs two servo rolls from switch inputs: one cycle callback steps a mode sequence, watches a job
 * for the end of the media, and turns roll requests into jogs that also learn which way the media
 * is wound. A learned direction is 1 or -1, with 0 for unknown, and is shared through the copies;
 * phases, timers and last seen inputs live in one state object. The mode step must come before the
 * key steps, because it moves the unwinder by writing the request fields they read. The refresh
 * call belongs before the first cycle, so that the state is created off the loop.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/log.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/model8_machine.h"
#include "machine/parm_mirror.h"
#include "machine/plotter.h"
#include "print/print_path.h"

namespace {

// IDLE leads either through the two AUTO phases or through the two MANUAL phases and MOVING; both
// ways meet in OPMODE CHANGED, which signals the end and returns to IDLE. The names given to
// Define in RollState follow this order.
enum Mode : int {
  kModeIdle = 0,
  kEnterAuto,
  kWaitAuto,
  kEnterManual,
  kWaitManual,
  kMoving,
  kOpmodeChanged,
  kModeError
};
// Phases of a held key, used for both rolls. WAIT RELEASE ignores a key that is still held after a
// stop, and END waits for the drive to finish before a new press counts.
enum Keys : int { kKeysIdle = 0, kSlow, kRun, kWaitRelease, kEnd };

constexpr int kAutoSpeed = 2000;
constexpr int kFastJog = 2000;
constexpr int kMediumJog = 1000;
constexpr int kSlowJog = 200;
constexpr int kManualTimeoutMs = 2000;
constexpr int kManualSettleMs = 200;
constexpr int kWinderWatchdogMs = 15000;
constexpr int kUnwinderWatchdogMs = 3000;
constexpr int kSlowLimitMs = 1000;
constexpr int kFastLimitMs = 800;
constexpr double kMediaEndMm = 80.0;
constexpr std::int32_t K = QELdrv::kKeep;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogAutomat], format, args...);
}

void PostPanel(int command, int parameter) {
  if (PlxAppCore* app = GetAppCore()) app->PostPanelCommand(command, parameter);
}

// The learned directions and the belt's resolution, as the loop sees them.
struct Copies {
  ParmMirror unwinder_direction{"NVram.UnwinderRollDirection"};
  ParmMirror winder_direction{"NVram.WinderRollDirection"};
  Relaxed<double> encoder_resolution;
};
Copies& Settings() {
  static Copies* copies = new Copies;
  return *copies;
}

struct RollState {
  RollState() {
    mode.Define("UnWinder CCS", {"IDLE", "ENTER AUTO", "WAIT AUTO", "ENTER MANUAL", "WAIT MANUAL",
                                 "MOVING", "OPMODE CHANGED", "ERROR"});
    winder_keys.Define("Winder Keyb", {"IDLE", "SLOW", "RUN", "WAIT RELEASE", "END"});
    unwinder_keys.Define("Unwinder Keyb", {"IDLE", "SLOW", "RUN", "WAIT RELEASE", "END"});
  }
  bool first_call = true;
  QELphase mode;
  QELphase winder_keys;
  QELphase unwinder_keys;
  int winder_auto_seen = 0;
  // 255 matches neither switch state, so the first watchdog pass takes the input as a change.
  int winder_dancer_seen = 255;
  int unwinder_dancer_seen = 255;
  bool job_watched = false;
  std::int64_t lowest_y = 0;
  // True while an opening dancer switch may end the winder jog and teach the direction. False for
  // a jog against the known direction, or one begun with the switch open and the direction
  // unknown.
  bool winder_confirm = false;
  // Whether the unwinder's switch was closed when the jog began; it decides if a closed switch in
  // RUN teaches the direction or merely limits the jog.
  bool unwinder_started_on_dancer = false;
  bool belt_stop_posted = false;
  IntervalTimer mode_timer;
  IntervalTimer winder_watchdog;
  IntervalTimer unwinder_watchdog;
  IntervalTimer key_timer;
};

struct ButtonState {
  int media_forward = 0;
  int pause = 0;
};

std::atomic<RollState*>& StatePtr() {
  static std::atomic<RollState*> state{nullptr};
  return state;
}
// The release store pairs with the acquire loads here and in the phase getters, so a thread that
// sees the pointer also sees a finished object.
RollState& State() {
  RollState* s = StatePtr().load(std::memory_order_acquire);
  if (s == nullptr) {
    s = new RollState;
    StatePtr().store(s, std::memory_order_release);
  }
  return *s;
}
ButtonState& Buttons() {
  static ButtonState* buttons = new ButtonState;
  return *buttons;
}

// Reduces the stored number to its sign, so 2.5 gives 1 and the steps can compare with exact
// values.
int Direction(const ParmMirror& p) {
  const double v = p.Get();
  return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

bool UnwinderDancer() { return Units().StatusImage[172] != 0; }
bool WinderDancer() { return IoLoad(Plotter().Io.winder_upper_limit_input) != 0; }

QELaxis& AxisOf(QELdrv* device) { return *device->Axis(0); }

// Direction and speed come from the axis fields jog_direction and jog_speed, which the key steps
// write; the kept arguments leave them as they are.
void StartJog(QELdrv* device) { device->Jog(0, 1, K, K, K, K); }
void StopJog(QELdrv* device) { device->Jog(0, 0, K, K, K, K); }

// The sign of the speed carries the direction. An unknown direction gives speed 0, and the speed
// is in place before the drive's configuration is switched.
void EnterAuto(QELdrv* device, int direction) {
  AxisOf(device).jog_speed = direction == 0 ? 0 : (direction < 0 ? -kAutoSpeed : kAutoSpeed);
  device->SetConfig("Terminal Control", 1, {}, {});
}

bool BothStand(PLOTTER& m) {
  return AxisOf(m.WinderDevice).actual_velocity == 0 &&
         AxisOf(m.UnwinderDevice).actual_velocity == 0;
}

void StepMode(RollState& s, PLOTTER& m, Copies& c) {
  UnitCommandState& cmd = UnitCommands();
  Model8RollRecord& r = Model8Rolls();
  switch (s.mode.currentState.load(std::memory_order_relaxed)) {
    case kModeIdle: {
      // The request is reduced to 0 or 1, so a change from 1 to 2 starts nothing. A change made
      // during another phase is noticed on the return to IDLE, and one taken back by then has no
      // effect.
      const int requested = cmd.EnableAutoMode[UnitCommandState::kWinder] != 0 ? 1 : 0;
      if (requested != s.winder_auto_seen) {
        s.winder_auto_seen = requested;
        s.mode_timer.start = 0;
        s.mode.Set(requested != 0 ? kEnterAuto : kEnterManual);
      }
      break;
    }
    case kEnterAuto:
      EnterAuto(m.WinderDevice, Direction(c.winder_direction));
      EnterAuto(m.UnwinderDevice, Direction(c.unwinder_direction));
      s.mode.Set(kWaitAuto);
      break;
    case kWaitAuto:
      if (BothStand(m)) s.mode.Set(kOpmodeChanged);
      break;
    case kEnterManual:
      // Rolls that still turn get up to 2 s to stop; after that the switch is made anyway, so a
      // moving roll cannot hold up the change to manual.
      if (s.mode_timer.Elapsed(kManualTimeoutMs) || BothStand(m)) {
        m.WinderDevice->SetConfig("Terminal Control", 0, {}, {});
        m.UnwinderDevice->SetConfig("Terminal Control", 0, {}, {});
        s.mode_timer.start = 0;
        s.mode.Set(kWaitManual);
      }
      break;
    case kWaitManual:
      if (s.mode_timer.Elapsed(kManualSettleMs)) s.mode.Set(kMoving);
      break;
    case kMoving: {
      // Direction 1 pays out on a forward jog, so taking media back needs the reverse request; -1
      // is the mirror case.
      const int direction = Direction(c.unwinder_direction);
      // Without a direction, winding back could not be told from paying out. Both requests are
      // cleared in the step that leaves the phase, otherwise UnwinderKeys would go on jogging.
      if (UnwinderDancer() || direction == 0) {
        r.UnwinderForward = 0;
        r.UnwinderReverse = 0;
        s.mode.Set(kOpmodeChanged);
      } else {
        // The unwinder is jogged back until its dancer switch closes.
        r.UnwinderForward = direction < 0 ? 1 : 0;
        r.UnwinderReverse = direction > 0 ? 1 : 0;
      }
      break;
    }
    case kOpmodeChanged:
      if (platform::Event* e = CTRL_CommandEvent(CMD_UW_SETOPMODE)) e->Set();
      s.mode.Set(kModeIdle);
      break;
    default:
      break;
  }
}

bool JobActive() { return JobState.load() != kJobIdle && CurrentJob().flags.load() == 0; }

// Outside a job, forgets a learned direction when a dancer switch stays closed (winder, 15 s) or
// open (unwinder, 3 s). The opposite change is accepted at once. Direction 0 makes the next key
// jog learn again.
void Watchdogs(RollState& s, Copies& c) {
  if (UnitCommands().EnableAutoMode[UnitCommandState::kWinder] != 0) {
    s.winder_watchdog.start = 0;
    s.unwinder_watchdog.start = 0;
    return;
  }
  const int winder = WinderDancer() ? 1 : 0;
  if (winder != s.winder_dancer_seen) {
    if (winder == 0) {
      s.winder_dancer_seen = winder;
      s.winder_watchdog.start = 0;
    } else if (s.winder_watchdog.Elapsed(kWinderWatchdogMs)) {
      c.winder_direction.Set(0);
      // Taking over the switch state makes this happen once per closing, not again in the cycles
      // that follow.
      s.winder_dancer_seen = winder;
    }
  }
  const int unwinder = UnwinderDancer() ? 1 : 0;
  // A switch back in its last accepted state restarts the time, so repeated openings of 2 s do not
  // add up to the 3 s limit.
  if (unwinder == s.unwinder_dancer_seen) {
    s.unwinder_watchdog.start = 0;
  } else if (unwinder != 0) {
    s.unwinder_dancer_seen = unwinder;
    s.unwinder_watchdog.start = 0;
  } else if (s.unwinder_watchdog.Elapsed(kUnwinderWatchdogMs)) {
    c.unwinder_direction.Set(0);
    s.unwinder_dancer_seen = unwinder;
  }
}

std::int64_t YPosition(PLOTTER& m) {
  if (m.YAxisDevice != nullptr) return AxisOf(m.YAxisDevice).actual_value;
  return IoLoad(m.Io.position[0]);
}

// Detects the end of the roll from belt travel while the unwinder switch is open. lowest_y follows
// the belt while the switch is closed and on backward moves. In millimetres: the switch opens at
// 500, the belt backs up to 480 and then reaches 561; 81 exceeds 80 and the job is aborted.
void MediaEnd(RollState& s, PLOTTER& m, Copies& c) {
  const std::int64_t y = YPosition(m);
  // A job starts measuring from where the belt stands.
  if (!s.job_watched || UnwinderDancer()) {
    s.lowest_y = y;
  } else {
    s.lowest_y = std::min(s.lowest_y, y);
  }
  s.job_watched = true;
  const std::int64_t limit = CTRL_MmToCounts(c.encoder_resolution, kMediaEndMm);
  // The remote-mode test keeps the abort from repeating once local mode holds. Dropping the
  // direction makes the next roll learn its own.
  if (y - s.lowest_y > limit && CTRL_IsRemoteMode() != 0) {
    Log("EnterLocalMode due to media end");
    CTRL_SetStatusFlag(kStatusEndOfMedia, true);
    CTRL_EnterLocalMode(0);
    c.unwinder_direction.Set(0);
    JobState.store(kJobAborting);
  }
}

// Ends a belt jog that runs forward with the unwinder switch closed and its direction unknown, or
// backward with the winder switch open.
void BeltJogStop(RollState& s, PLOTTER& m, Copies& c) {
  if (m.YAxisDevice == nullptr || !m.YAxisDevice->IsJogging(m.YAxis)) {
    s.belt_stop_posted = false;
    return;
  }
  const bool forward = m.YAxisDevice->Axis(m.YAxis)->jog_direction != 0;
  const bool against =
      forward ? (UnwinderDancer() && Direction(c.unwinder_direction) == 0) : !WinderDancer();
  if (!against || s.belt_stop_posted) return;
  // Posted once per jog: the drive reports jogging until it has ramped down.
  s.belt_stop_posted = true;
  m.YAxisDevice->Jog(m.YAxis, 0, K, K, K, K);
  PostPanel(105, 0);
}

// Each stop's line is logged before the state that ends the key's phase is published, so
// whoever sees the phase also finds the line.
void WinderKeys(RollState& s, PLOTTER& m, Copies& c) {
  Model8RollRecord& r = Model8Rolls();
  QELdrv* w = m.WinderDevice;
  QELaxis& a = AxisOf(w);
  const bool forward = r.WinderForward != 0;
  const bool request = forward || r.WinderReverse != 0;
  const bool dancer = WinderDancer();
  switch (s.winder_keys.currentState.load(std::memory_order_relaxed)) {
    case kKeysIdle: {
      // Automatic mode blocks new jogs only here in IDLE; a key jog already running is carried to
      // its end by the other phases.
      if (UnitCommands().EnableAutoMode[UnitCommandState::kWinder] != 0 || !request) break;
      a.jog_direction = forward ? 1 : 0;
      s.winder_confirm = true;
      // A key against the known direction runs until it is let go. A key along it keeps
      // winder_confirm true, so RUN stops when the switch opens and stores the same direction
      // again.
      const int direction = Direction(c.winder_direction);
      if (direction != 0) {
        if ((direction == -1 && forward) || (direction == 1 && !forward)) s.winder_confirm = false;
        a.jog_speed = kFastJog;
        s.winder_keys.Set(kRun);
      } else if (dancer) {
        // Direction unknown, switch closed: the roll turns until the switch opens, and that tells
        // RUN the direction.
        a.jog_speed = kMediumJog;
        s.winder_keys.Set(kRun);
      } else {
        // Direction unknown, switch open: the jog is slow and limited to 1 s. It teaches nothing,
        // even if the switch closes and RUN goes on at full speed.
        a.jog_speed = kSlowJog;
        s.winder_confirm = false;
        s.winder_keys.Set(kSlow);
      }
      StartJog(w);
      s.key_timer.start = 0;
      break;
    }
    case kSlow:
      if (dancer) {
        a.jog_speed = kFastJog;
        s.winder_keys.Set(kRun);
      } else if (!request) {
        StopJog(w);
        s.winder_keys.Set(kEnd);
      } else if (s.key_timer.Elapsed(kSlowLimitMs)) {
        StopJog(w);
        Log("=== WINDER CRITICAL STOP!!");
        s.winder_keys.Set(kWaitRelease);
      }
      break;
    case kRun:
      // Learning is tested before the release, so a switch that opens in the cycle in which the
      // key is let go still counts.
      if (dancer || !s.winder_confirm) {
        if (!request) {
          StopJog(w);
          s.winder_keys.Set(kEnd);
        }
      } else {
        StopJog(w);
        const int learned = a.jog_direction != 0 ? 1 : -1;
        c.winder_direction.Set(learned);
        Log("=== WINDER DIRECTION CONFIRMED = %d", learned);
        s.winder_keys.Set(kWaitRelease);
      }
      break;
    case kWaitRelease:
      if (!request) s.winder_keys.Set(kEnd);
      break;
    case kEnd:
      if (!w->IsBusy(0)) s.winder_keys.Set(kKeysIdle);
      break;
    default:
      break;
  }
}

// Counterpart of WinderKeys with the switch sense turned round: a closing switch ends the jog and
// teaches the direction. A forward jog that closes it gives -1, a reverse one 1.
void UnwinderKeys(RollState& s, PLOTTER& m, Copies& c) {
  Model8RollRecord& r = Model8Rolls();
  QELdrv* u = m.UnwinderDevice;
  QELaxis& a = AxisOf(u);
  const bool forward = r.UnwinderForward != 0;
  const bool request = forward || r.UnwinderReverse != 0;
  const bool dancer = UnwinderDancer();
  switch (s.unwinder_keys.currentState.load(std::memory_order_relaxed)) {
    case kKeysIdle: {
      if (UnitCommands().EnableAutoMode[UnitCommandState::kUnwinder] != 0 || !request) break;
      a.jog_direction = forward ? 1 : 0;
      s.unwinder_keys.Set(kRun);
      // With a known direction, a key that would wind back while the switch is already closed
      // starts no jog. The phase is RUN all the same and ends on release or at the 800 ms limit.
      const int direction = Direction(c.unwinder_direction);
      if (direction == 0) {
        StartJog(u);
        if (dancer) {
          s.unwinder_keys.Set(kSlow);
          a.jog_speed = kSlowJog;
        } else {
          a.jog_speed = kMediumJog;
        }
      } else if (!dancer || (direction > 0 && forward) || (direction < 0 && !forward)) {
        a.jog_speed = kFastJog;
        StartJog(u);
      }
      s.unwinder_started_on_dancer = dancer;
      s.key_timer.start = 0;
      break;
    }
    case kSlow:
      // An opened switch shows that the jog pays out media, so it may speed up; one that stays
      // closed for 1 s ends the jog.
      if (!dancer) {
        a.jog_speed = kFastJog;
        s.unwinder_keys.Set(kRun);
      } else if (!request) {
        StopJog(u);
        s.unwinder_keys.Set(kEnd);
      } else if (s.key_timer.Elapsed(kSlowLimitMs)) {
        StopJog(u);
        Log("=== UNWINDER CRITICAL STOP!!");
        s.unwinder_keys.Set(kWaitRelease);
      }
      break;
    case kRun:
      // In MOVING, StepMode clears the request when it sees the switch closed, so such a jog
      // usually ends here and not in the learning branch.
      if (!request) {
        StopJog(u);
        s.unwinder_keys.Set(kEnd);
      } else if (!s.unwinder_started_on_dancer && dancer) {
        StopJog(u);
        const int learned = a.jog_direction != 0 ? -1 : 1;
        c.unwinder_direction.Set(learned);
        Log("=== UnwinderRollDirection=%d", learned);
        s.unwinder_keys.Set(kWaitRelease);
      } else if (s.unwinder_started_on_dancer && dancer && s.key_timer.Elapsed(kFastLimitMs)) {
        // Reached when the switch was closed at the start and is closed now: it closed again after
        // SLOW, or did not open although the direction was known. Nothing is learned from this
        // stop.
        StopJog(u);
        Log("=== UNWINDER FAST CRITICAL STOP!!");
        s.unwinder_keys.Set(kWaitRelease);
      }
      break;
    case kWaitRelease:
      if (!request) s.unwinder_keys.Set(kEnd);
      break;
    case kEnd:
      if (!u->IsBusy(0)) s.unwinder_keys.Set(kKeysIdle);
      break;
    default:
      break;
  }
}

}  // namespace

Model8RollRecord& Model8Rolls() {
  static Model8RollRecord* record = new Model8RollRecord;  // the loop may outlive statics
  return *record;
}

// Posts a command on the press of a button, not while it is held or on its release. The
// media-forward state is frozen in remote mode, so a button first pressed there and still held on
// the return to local mode counts as a new press.
void CTRL_HandleFrontButtons() {
  const PlxAppCore* app = GetAppCore();
  if (app == nullptr || app->MachineState() < 1) return;
  ButtonState& b = Buttons();
  UnitsRecord& u = Units();
  if (CTRL_IsRemoteMode() == 0) {
    const int pressed = u.StatusImage[185] != 0 ? 1 : 0;
    if (pressed != b.media_forward) {
      b.media_forward = pressed;
      if (pressed != 0) PostPanel(103, 1);
    }
  }
  const int pause = u.StatusImage[188] != 0 ? 1 : 0;
  if (pause != b.pause) {
    b.pause = pause;
    if (pause != 0) PostPanel(9, 1);
  }
}

void CTRL_Model8RollTask(void*) {
  PLOTTER& m = Plotter();
  if (m.WinderDevice == nullptr || m.UnwinderDevice == nullptr) return;
  RollState& s = State();
  Copies& c = Settings();
  // A stored direction is dropped at the start unless the switch agrees with it: closed for the
  // unwinder, open for the winder.
  if (s.first_call) {
    s.first_call = false;
    if (!UnwinderDancer()) c.unwinder_direction.Set(0);
    if (WinderDancer()) c.winder_direction.Set(0);
  }
  StepMode(s, m, c);
  CTRL_HandleFrontButtons();
  if (JobActive()) {
    MediaEnd(s, m, c);
  } else {
    s.job_watched = false;
    Watchdogs(s, c);
  }
  // The flags include a direction dropped above in this cycle; one learned by the key steps below
  // shows in the next cycle.
  CTRL_SetStatusFlag(kStatusUnwinderNotReady, Direction(c.unwinder_direction) == 0);
  CTRL_SetStatusFlag(kStatusWinderNotReady, Direction(c.winder_direction) == 0);
  BeltJogStop(s, m, c);
  WinderKeys(s, m, c);
  UnwinderKeys(s, m, c);
}

void CTRL_RefreshModel8Rolls() {
  State();  // made here, never on the loop
  Copies& c = Settings();
  c.unwinder_direction.Refresh();
  c.winder_direction.Refresh();
  c.encoder_resolution = QELparm::Find("Motion.Belt.EncoderResolution")->Value();
}

// Must not run during a cycle, because the task holds a reference to the state deleted here. The
// refresh at the end makes a new state, so the first-call checks run again.
void CTRL_ResetModel8Rolls() {
  delete StatePtr().exchange(nullptr);
  Buttons() = ButtonState{};
  Copies& c = Settings();
  c.unwinder_direction.Reload();
  c.winder_direction.Reload();
  CTRL_RefreshModel8Rolls();
}

// Reads without creating the state, so a call before the first refresh reports IDLE; the two key
// getters do the same.
int CTRL_Model8RollMode() {
  const RollState* s = StatePtr().load(std::memory_order_acquire);
  return s != nullptr ? s->mode.currentState.load() : kModeIdle;
}
int CTRL_Model8WinderKeys() {
  const RollState* s = StatePtr().load(std::memory_order_acquire);
  return s != nullptr ? s->winder_keys.currentState.load() : kKeysIdle;
}
int CTRL_Model8UnwinderKeys() {
  const RollState* s = StatePtr().load(std::memory_order_acquire);
  return s != nullptr ? s->unwinder_keys.currentState.load() : kKeysIdle;
}
