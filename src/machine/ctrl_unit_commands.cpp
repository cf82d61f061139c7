/*
 * Runs the plotter's belt feed, capping, washer, wiper and media roll commands, each as a sequence
 * of guards, drive moves and waits. CTRL_RunUnitCommand picks the handler by code, and handlers
 * start further commands through CTRL_ExecuteCommand, so a feed may run the washer and the rolls
 * before the belt turns. Completion travels through one event per command: a handler signals it
 * itself or leaves that to whoever finishes the work, and Finish turns it into the result, where 1
 * counts as success. UnitCommandState, PLOTTER and ControlState hold what the handlers share,
 * among them the request flags that other threads serve.
 */
#include "machine/ctrl_unit_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/core/plx_app_core.h"
#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/roll_control.h"
#include "platform/clock.h"
#include "print/print_path.h"

namespace {

// Fills the drive-call arguments for which a command has no value of its own.
constexpr int K = QELdrv::kKeep;
// In seconds; drive calls and PollUntil work in milliseconds and multiply it by 1000.
constexpr int kCommandLimitS = 30;
constexpr int kPollMs = 10;
constexpr std::uint32_t kNearEndBit = 1u << 12;

void Log(const char* format, auto... args) {
  LogPrint(GetLog(), AppLogCategories[kLogControl], format, args...);
}

double Parm(const char* name) { return QELparm::Find(name)->Value(); }
int IParm(const char* name) { return static_cast<int>(Parm(name)); }

// Runs a nested command with the wait flag set, so its result tells whether the work was done;
// callers compare it with 1.
int Exec(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0) {
  return CTRL_ExecuteCommand(code | kCtrlWaitFlag, a1, a2, a3, a4);
}
// Starts a command without the wait flag, so the caller can do something else meanwhile and
// collect the result later with CTRL_WaitPending.
int Start(int code, int a1 = 0, int a2 = 0, int a3 = 0, int a4 = 0) {
  return CTRL_ExecuteCommand(code, a1, a2, a3, a4);
}

void Signal(int code) {
  if (platform::Event* e = CTRL_CommandEvent(code)) e->Set();
}
void ResetEvent(int code) {
  if (platform::Event* e = CTRL_CommandEvent(code)) e->Reset();
}

// The constant false lets a guard raise its error and refuse in a single return statement.
bool RaiseGuard(int code) {
  GetErrorRegistry().RaiseError(code, 0, 0, 0, nullptr);
  return false;
}

// The result of a command after its work: the wait's when asked for, else 0.
int Finish(int code, bool wait) {
  return wait ? CTRL_WaitPending(code, CTRL_WaitLimit(code, 0)) : 0;
}

// A bounded wait that ran out: logged, the event signalled again, like a wait's time-out.
int FailLikeTimeout(int code, const char* what) {
  Log("%s: %s after %d s", CTRL_CommandName(code), what, kCommandLimitS);
  Signal(code);
  return 0;
}

std::int64_t ZCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.CarriageHeight.EncoderResolution"), mm);
}
std::int64_t XCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.Carriage.EncoderResolution"), mm);
}
std::int64_t YCounts(double mm) {
  return CTRL_MmToCounts(Parm("Motion.Belt.EncoderResolution"), mm);
}
// The lower bound is one above INT32_MIN so that a result can be negated without overflow, as
// Washer does with its overrun.
int Clamp32(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN + 1, INT32_MAX));
}
// The parameter is already in encoder counts, so it is not converted; WzPlus converts only the
// millimetres it adds.
std::int64_t Wz() { return static_cast<std::int64_t>(Parm("Motion.Carriage.WipingPositionZ")); }
int WzPlus(double mm) { return Clamp32(Wz() + ZCounts(mm)); }

// A missing device or axis reads as 0, which looks the same as a real position of 0, so a caller
// that must tell them apart checks the device first.
std::int64_t Position(QELdrv* device, int axis) {
  const QELaxis* a = device ? device->Axis(axis) : nullptr;
  return a ? static_cast<std::int64_t>(a->actual_value) : 0;
}
std::int64_t X() { return Position(Plotter().XAxisDevice, Plotter().XAxis); }
std::int64_t Z() { return Position(Plotter().ZAxisDevice, Plotter().ZAxis); }

// The speed parameter is a percentage of the range. Multiplying before dividing keeps the integer
// result from collapsing to 0: 25 percent of 3000 gives 75000 / 100 = 750.
int BeltJogSpeed() {
  return IParm("Motion.Belt.JogSpeed") * IParm("Motion.Belt.MaxSpeedRange") / 100;
}
int BeltSlowSpeed() {
  return IParm("Motion.Belt.SlowSpeed") * IParm("Motion.Belt.MaxSpeedRange") / 100;
}

bool Model(std::initializer_list<int> models) {
  return std::find(models.begin(), models.end(), ModelId) != models.end();
}
bool BuiltinRolls() { return Model({8, 10, 11, 14}); }

// The media preset's winder tension (percent of the dancer's range).
constexpr int kMediaTensionId = 178;

// The built-in winder holds its dancer at the current media's tension, taken whenever the rolls
// enter automatic mode or re-apply it: left at 0 the winder would draw its dancer onto the very
// limit that stops a job.
void LoadWinderTension() {
  if (!Model({10, 11, 14})) return;
  const QELparm& tension = parms[kMediaTensionId];
  // The table is read by index, so the entry's own id is compared first; on a mismatch the
  // setpoint keeps its earlier value.
  if (tension.Id() == kMediaTensionId) RollControl().winder_setpoint = tension.Value();
}
bool WasherModels() { return ModelId <= 6 || ModelId == 12 || ModelId == 13; }
bool ExtUnwinder2() { return Parm("Options.ExternalUnwinderType") == 2; }
bool ExtWinder2() { return Parm("Options.ExternalWinderType") == 2; }
bool MediaPresent() { return Units().StatusImage[92] != 0; }
bool CappingOverride() {
  const QELparm& p = parms[1397];
  return p.Id() == 1397 && p.Value() != 0;
}

// Polls every period (real time: whoever serves the request runs meanwhile) until done() or the
// command's limit on the control's clock; false when the limit ran out.
template <class Done>
bool PollUntil(Done done, int period_ms) {
  // Nothing sets this event, so waiting on it serves as the pause between polls; each thread has
  // its own.
  thread_local platform::Event pace{true, false};
  const std::int64_t start = platform::MonotonicMs();
  // The condition is tested before the clock, so work finished during the last pause still counts
  // as done even if the limit has passed by then.
  while (!done()) {
    if (platform::MonotonicMs() - start >= kCommandLimitS * 1000LL) return false;
    pace.Wait(period_ms);
  }
  return true;
}

// Prints the positions held by the axis objects without refreshing them, so callers run
// UpdateEncoders first.
void LogEncoders() {
  PLOTTER& m = Plotter();
  const QELaxis* s = m.MotionPlcDevice ? m.MotionPlcDevice->Axis(3) : nullptr;
  Log("Encoders: X:%d, Y:%d, Z:%d, S:%d", static_cast<int>(X()),
      static_cast<int>(Position(m.YAxisDevice, m.YAxis)), static_cast<int>(Z()),
      s ? static_cast<int>(s->actual_value) : 0);
}

// Feeds forward for 1, stops for 0 and runs the belt the other way for -1. The order matters on a
// start: washer and pressure roll are settled first, then the outputs and the roll mode, and the
// belt jog comes last.
int MediaFeed(int d, bool wait) {
  PLOTTER& m = Plotter();
  UnitCommandState& s = UnitCommands();
  const int current = m.MediaFeeding.value.load();
  Log("MEDIA_FEED: arg=%d, current=%d", d, current);
  // A repeated request, a running diameter measurement or a missing belt drive changes nothing.
  // The event is still signalled so that a waiting caller is released.
  if (d == current || s.FindDiametersRunning != 0 || m.YAxisDevice == nullptr) {
    Signal(CMD_MEDIA_FEED);
    return Finish(CMD_MEDIA_FEED, wait);
  }
  ResetEvent(CMD_MEDIA_FEED);
  const bool roll_mode = BuiltinRolls() || ExtUnwinder2() || ExtWinder2();
  if (d == 0) {
    // The vacuum setting stays in force while a job is under way and drops to 0 when the control
    // is idle.
    CTRL_SetOutput(69, JobState.load() != kJobIdle ? IParm("Status.Vacuum") : 0);
    // Remembered for the next forward feed, which may have to pause before the belt restarts.
    Ctrl().BeltRestartPause = 1;
    CTRL_SetOutput(79, 0);
    m.MediaFeeding.Set(0);
    m.Jog(0, m.YAxisDevice, m.YAxis, 0, K, K, K, K);
    // Gives back the request for automatic mode made at the start of the feed; SetOpMode counts
    // these requests and brings a negative count back to 0.
    if (roll_mode) Exec(CMD_UW_SETOPMODE, 0);
    Signal(CMD_MEDIA_FEED);
    return Finish(CMD_MEDIA_FEED, wait);
  }
  // A wait on this command's own event would find it reset: stop the feed without waiting on it.
  if (current != 0) {
    // Going from 1 straight to -1 therefore passes through the whole stop branch, with the rolls
    // released before the new direction asks for them again.
    Signal(CMD_MEDIA_FEED);
    Exec(CMD_MEDIA_FEED, 0);
    ResetEvent(CMD_MEDIA_FEED);
  }
  m.MediaFeeding.Set(d);
  if (d == 1 && WasherModels()) {
    // Lets a washer command that is still running finish before a new one is given.
    CTRL_WaitPending(CMD_WASHER, kCommandLimitS);
    if (Parm("Status.Washer") != 0) {
      if (Exec(CMD_WASHER, 1) != 1) return Finish(CMD_MEDIA_FEED, wait);
      // Washer clears this flag itself when it really moves up, so the half second applies when
      // the washer was already up and the belt has stopped since the last start.
      if (Ctrl().BeltRestartPause) {
        Ctrl().BeltRestartPause = 0;
        CTRL_Sleep(500);
      }
    }
  }
  if (d == 1 && parms[50].Id() == 50 && parms[50].Value() != 0) {
    std::atomic<std::uint8_t>& request = CurrentJob().pressure_roll_down_request;
    // A handshake with whoever lowers the roll: 1 asks for it, and the server writes 0 back when
    // it has taken care of it.
    request = 1;
    if (!PollUntil([&] { return request.load() == 0; }, kPollMs)) {
      // Withdraws the request, so that it is not carried out after this command has given up.
      request = 0;
      return FailLikeTimeout(CMD_MEDIA_FEED, "pressure roll down request not served");
    }
    // The roll's down and up sensors.
    const int down = CTRL_GetStatus(96), up = CTRL_GetStatus(95);
    // For diagnosis only: the state is logged and the feed goes on.
    if (down == 0) {
      const std::uint32_t word = Ctrl().StatusWord.load();
      UnitsRecord& u = Units();
      Log("PressureRollDown=%d,PressureRollUp=%d,ProtectionStatus=%d,FoldDetected=%d,"
          "MediaPresent=%d,ExternalStop=%d,FlagPaperOutOfRange=%d,AbortFoldSensor=%d,"
          "PauseFoldSensor=%d,",
          down, up, (word & 2u) != 0,
          static_cast<int>(u.StatusImage[83]), MediaPresent() ? 1 : 0,
          static_cast<int>(u.StatusImage[97]), 0, static_cast<int>(u.StatusImage[84]),
          static_cast<int>(u.StatusImage[86]));
    }
  }
  // Feeding backwards needs the washer down, whatever Status.Washer says, while the forward feed
  // raises it only if that parameter is set.
  if (d == -1 && WasherModels()) {
    CTRL_WaitPending(CMD_WASHER, kCommandLimitS);
    if (Exec(CMD_WASHER, 0) != 1) return Finish(CMD_MEDIA_FEED, wait);
  }
  CTRL_SetOutput(69, IParm("Status.Vacuum"));
  CTRL_SetOutput(79, 1);
  // Built-in rolls are always asked for automatic mode; external ones only while media is present.
  if (BuiltinRolls() || ((ExtUnwinder2() || ExtWinder2()) && MediaPresent()))
    Exec(CMD_UW_SETOPMODE, 1);
  m.Jog(0, m.YAxisDevice, m.YAxis, 1, d == 1 ? 1 : 0, BeltJogSpeed(), K, K);
  Signal(CMD_MEDIA_FEED);
  return Finish(CMD_MEDIA_FEED, wait);
}

// Closes the cap for 1 and opens it for 0. Wiping also passes 2, which skips the position checks
// made for 1: models 1 and 2 then still request closing, while later models go to the open height.
int SetCapping(int c, bool wait) {
  ControlState& ctrl = Ctrl();
  const std::int64_t xcap = static_cast<std::int64_t>(Parm("Motion.Carriage.CappingPosition"));
  const auto fail = [&](int error) {
    Signal(CMD_SET_CAPPING);
    RaiseGuard(error);
    return Finish(CMD_SET_CAPPING, wait);
  };
  if (ModelId <= 2) {
    if (c == 1) {
      // Gives the carriage time to settle. The two readings that follow are 250 ms apart, and a
      // difference above 1 mm means it is still moving, which raises error 51.
      CTRL_Sleep(750);
      UpdateEncoders();
      LogEncoders();
      const std::int64_t x1 = X();
      CTRL_Sleep(250);
      UpdateEncoders();
      LogEncoders();
      const std::int64_t x2 = X();
      if (std::llabs(x2 - x1) > XCounts(1.0)) return fail(51);
      // The second range allowed begins this far plus 50 mm beyond the capping position: 500 mm on
      // model 1 and 700 mm on model 2. Between it and the cap, closing is refused with error 52.
      const double reach = ModelId == 1 ? 450.0 : 650.0;
      // Half a millimetre is still close enough: the panel's move to home caps from there
      // without moving the carriage.
      if (!(std::llabs(x2 - xcap) <= XCounts(0.5) || x1 > xcap + XCounts(reach) + XCounts(50.0)))
        return fail(52);
    }
    if (PlxAppCore* app = GetAppCore()) app->MachineData().counters().capping_motions.fetch_add(1);
    // The pending-commands thread signals the event when the sensor answers.
    ctrl.CappingOpenRequest = CappingOverride() ? 1 : (c == 0 ? 1 : 0);
    ctrl.CappingWatch = 1;
    return Finish(CMD_SET_CAPPING, wait);
  }
  // Turned into opening before the guards run, so the carriage checks below apply only to a real
  // closing.
  if (CappingOverride()) c = 0;
  if (CTRL_GetStatus(11) == 0) return fail(77);
  if (c == 1) {
    UpdateEncoders();
    LogEncoders();
    const std::int64_t x1 = X();
    CTRL_Sleep(250);
    UpdateEncoders();
    LogEncoders();
    const std::int64_t x2 = X();
    if (std::llabs(x2 - x1) > XCounts(1.0)) {
      Log("CMD_SET_CAPPING error %d %d", static_cast<int>(x1), static_cast<int>(x2));
      return fail(51);
    }
    // The tolerance here is 1.2 mm, wider than the half millimetre of the older models, and there
    // is no second range.
    if (std::llabs(x2 - xcap) > XCounts(1.2)) {
      Log("CMD_SET_CAPPING - Encoder X in wrong position: expected=%d, current=%d",
          static_cast<int>(xcap), static_cast<int>(x2));
      return fail(52);
    }
    if (CTRL_GetStatus(30) == 0) return fail(57);
  }
  // The closing height is used as stored, in counts; the open height is 4 mm above the wiping
  // height.
  const int target = c == 1 ? IParm("Motion.Carriage.CappingPositionZ") : WzPlus(4.0);
  Start(CMD_Z_POSITION, target, 0, 0);
  // The Z move is waited for even if the caller did not ask to wait, so the capping event is
  // signalled after the move has ended or its limit has run out.
  const int moved = CTRL_WaitPending(CMD_Z_POSITION, kCommandLimitS);
  Signal(CMD_SET_CAPPING);
  return wait ? moved : 0;
}

int Washer(int w, bool wait) {
  PLOTTER& m = Plotter();
  UnitCommandState& s = UnitCommands();
  Log("Washer cmd (%s)", w != 0 ? "up" : "down");
  if ((s.WasherUp != 0) == (w != 0)) {
    Log("Washer already in requested position");
    Signal(CMD_WASHER);
    return Finish(CMD_WASHER, wait);
  }
  s.WasherBusy = 1;
  const double overrun_mm = Parm("Settings.Belt.WasherOverrun");
  const int overrun = Clamp32(YCounts(overrun_mm));
  // Before the washer rises, the belt backs up by the overrun and waits there. It then runs
  // forward by the same amount at slow speed while the washer comes up, so an overrun of 20 mm
  // gives -20 and +20 and the belt ends where it began.
  if (w != 0 && overrun != 0 && s.WasherUp == 0) {
    if (Exec(CMD_Y_POSITION, -overrun, 1, BeltJogSpeed(), 0) != 1) {
      s.WasherBusy = 0;
      Signal(CMD_WASHER);
      return 0;
    }
  }
  if (w == 0) {
    m.Move(0, m.WasherDevice, 0, 0, 0, K, K, K, K);
  } else {
    // Clearing this tells MediaFeed that the washer has just moved, so it leaves out its pause.
    Ctrl().BeltRestartPause = 0;
    if (overrun != 0) Start(CMD_Y_POSITION, overrun, 1, BeltSlowSpeed(), 0);
    m.Move(0, m.WasherDevice, 0, 0, 1, K, K, K, K);
    if (overrun != 0 && CTRL_WaitPending(CMD_Y_POSITION, kCommandLimitS) != 1) {
      s.WasherBusy = 0;
      return Finish(CMD_WASHER, wait);
    }
  }
  s.WasherBusy = 0;
  return Finish(CMD_WASHER, wait);
}

// The three wiper commands' guard: 56 when Z is below the lowest height.
bool WiperZAllowed(std::int64_t lowest) {
  // Without a Z drive the position would read as 0 and could fail the comparison, so the check is
  // passed over.
  if (Plotter().ZAxisDevice == nullptr) return true;
  if (Z() < lowest) return RaiseGuard(56);
  return true;
}

// Brings the wiper to its sensor by jogging, stops it, and only then homes the axis. From model 3
// on it is refused when Z is less than 1 mm above the wiping height.
int WiperHome(bool wait) {
  PLOTTER& m = Plotter();
  if (ModelId > 2 && !WiperZAllowed(Wz() + ZCounts(1.0))) return Finish(CMD_WIPER_HOME, wait);
  if (m.WiperDevice == nullptr) return Finish(CMD_WIPER_HOME, wait);
  if (CTRL_GetStatus(39) == 0) {
    Start(CMD_WIPER_JOG, 1);
    // Polled every millisecond, since the wiper keeps moving until the jog is stopped.
    if (!PollUntil([] { return CTRL_GetStatus(39) != 0; }, 1)) {
      // The jog has to be stopped on this path too, or the wiper would keep running after the
      // command has failed.
      Start(CMD_WIPER_JOG, 0);
      return FailLikeTimeout(CMD_WIPER_HOME, "wiper not down");
    }
    Exec(CMD_WIPER_JOG, 0);
  }
  if (m.Home(kCommandLimitS * 1000, m.WiperDevice, m.WiperAxis, K, K) == 0)
    return FailLikeTimeout(CMD_WIPER_HOME, "wiper homing not done");
  if (Model({10, 11, 14}) &&
      m.Move(kCommandLimitS * 1000, m.WiperDevice, m.WiperAxis, 0, -1000, K, K, K, K) == 0)
    return FailLikeTimeout(CMD_WIPER_HOME, "wiper move not done");
  return Finish(CMD_WIPER_HOME, wait);
}

int WiperJog(int on, bool wait) {
  PLOTTER& m = Plotter();
  if (ModelId > 2 && !WiperZAllowed(Wz() + ZCounts(1.0))) return Finish(CMD_WIPER_JOG, wait);
  // Models 10 to 14 jog the wiper drive directly; on the others a flag is left for whoever drives
  // the wiper.
  if (ModelId >= 10 && ModelId <= 14) {
    if (m.WiperDevice) m.WiperDevice->Jog(m.WiperAxis, on, 0, Units().WiperSpeed, K, K);
  } else {
    UnitCommands().WiperJogOut = on != 0 ? 1 : 0;
  }
  return Finish(CMD_WIPER_JOG, wait);
}

int WiperMoveTo(int p, bool wait) {
  PLOTTER& m = Plotter();
  // Checked first because the position indexes the tables below.
  if (p < 0 || p > 3) {
    Log("CMD_WIPER_MOVETO: no position %d", p);
    return 0;
  }
  // The least Z height over the wiping position for each target. Position 2 is the end of the
  // wiping stroke, made with the head at wiping height, so its limit lies 0.3 mm below that
  // height; the others need 0.3 mm above it.
  const double lowest_mm[4] = {0.3, 0.3, -0.3, 0.3};
  if (ModelId >= 10 && ModelId <= 14) {
    if (!WiperZAllowed(Wz() + ZCounts(lowest_mm[p]))) return Finish(CMD_WIPER_MOVETO, wait);
    static constexpr const char* kTargets[4][2] = {
        {"Motion.Wiper.DownPos", "Motion.Wiper.ToDownSpeed"},
        {"Motion.Wiper.StartPos", "Motion.Wiper.ToStartSpeed"},
        {"Motion.Wiper.EndPos", "Motion.Wiper.ToEndSpeed"},
        {"Motion.Wiper.DownPos", "Motion.Wiper.ToDownSpeed"}};
    // Position 3 shares the down parameter but doubles it: a stored 500 gives a target of 1000.
    const int target = IParm(kTargets[p][0]) * (p == 3 ? 2 : 1);
    if (m.WiperDevice) m.WiperDevice->Move(m.WiperAxis, 0, target, IParm(kTargets[p][1]), K, K, K);
    return Finish(CMD_WIPER_MOVETO, wait);
  }
  const int down_mode = Model({4, 7, 9}) ? 2 : 0;
  const int modes[4] = {down_mode, 1, 2, down_mode};
  if (ModelId >= 3) {
    UpdateEncoders();
    // Model 8 sends the wiper to position 0 while Z stands at the wiping height itself, so a limit
    // of 0.3 mm above would refuse that step of Wiping.
    const double down_mm = ModelId == 8 ? -1.0 : 0.3;
    const double mm = p == 0 || p == 3 ? down_mm : lowest_mm[p];
    if (!WiperZAllowed(Wz() + ZCounts(mm))) return Finish(CMD_WIPER_MOVETO, wait);
  }
  // Reset before the request is made, so that a wait sees the end of this move and not of an
  // earlier one.
  if (platform::Event* e = m.WiperDoneEvent.load()) e->Reset();
  UnitCommandState& s = UnitCommands();
  s.WiperMoveMode = modes[p];
  // The release store comes after the mode is written, so a thread that reads the request with
  // acquire order also sees the right mode.
  s.WiperMoveRequest.store(1, std::memory_order_release);
  return Finish(CMD_WIPER_MOVETO, wait);
}

// Runs one wiping stroke, with a different sequence for model 8, for models 1 and 2, and for the
// rest. It waits for the result in every case, whether or not the caller asked to.
int Wiping() {
  bool ok = true;
  // After the first failure the remaining steps are skipped, so the carriage and wiper are not
  // moved on from an unexpected position.
  const auto step = [&ok](int code, int a1 = 0) {
    if (ok) ok = Exec(code, a1) == 1;
    return ok;
  };
  if (ModelId == 8) {
    // With sensor 39 at 0, Z first goes 2 mm above the wiping height and the wiper is moved there,
    // before Z comes down.
    if (CTRL_GetStatus(39) == 0) {
      step(CMD_Z_POSITION, WzPlus(2.0));
      step(CMD_WIPER_MOVETO, 0);
    }
    if (ok && step(CMD_Z_POSITION, Clamp32(Wz())) && Exec(CMD_WIPER_MOVETO, 0) != 1) {
      ok = false;
      // Called directly and not through step, which would skip it now that ok is false; Z must
      // leave the wiping height even after a failed stroke.
      Exec(CMD_Z_POSITION, WzPlus(4.0));
    }
  } else if (ModelId <= 2) {
    // Below 2, the whole cycle is handed over as a single request; otherwise it is built here from
    // capping and wiper commands.
    if (Parm("InkSupply.Cleaning.CappingType") < 2) {
      if (platform::Event* e = Plotter().WiperDoneEvent.load()) e->Reset();
      UnitCommands().WiperCycleRequest.store(1, std::memory_order_release);
    } else {
      step(CMD_SET_CAPPING, 0);
      step(CMD_WIPER_MOVETO, 1);
      step(CMD_SET_CAPPING, 2);
      step(CMD_WIPER_MOVETO, 2);
      // Opening is started without waiting: after 800 ms the wiper begins its way back while the
      // cap may still be moving, and both results are collected afterwards.
      Start(CMD_SET_CAPPING, 0);
      CTRL_Sleep(800);
      if (Exec(CMD_WIPER_MOVETO, 1) != 1) ok = false;
      if (CTRL_WaitPending(CMD_SET_CAPPING, kCommandLimitS) != 1) ok = false;
      if (platform::Event* e = Plotter().WiperDoneEvent.load()) e->Set();
    }
  } else if (CTRL_WaitPending(CMD_WIPER_MOVETO, kCommandLimitS) == 1) {
    step(CMD_Z_POSITION, WzPlus(4.0));
    step(CMD_WIPER_MOVETO, 1);
    step(CMD_Z_POSITION, Clamp32(Wz()));
    if (ok) {
      // Both results are stored before they are combined, so Z is raised even if the stroke
      // failed. The wiper goes back to position 0 only if both succeeded.
      const bool r = Exec(CMD_WIPER_MOVETO, 2) == 1;
      const bool up = Exec(CMD_Z_POSITION, WzPlus(4.0)) == 1;
      ok = r && up && Exec(CMD_WIPER_MOVETO, 0) == 1;
    }
  } else {
    ok = false;
  }
  const int result = CTRL_WaitPending(CMD_WIPING, kCommandLimitS);
  return ok ? result : 0;
}

void SetRolls(int value) {
  UnitCommandState& s = UnitCommands();
  if (BuiltinRolls())
    for (int r :
         {UnitCommandState::kWinder, UnitCommandState::kUnwinder, UnitCommandState::kFeeder})
      s.EnableAutoMode[r] = static_cast<std::uint8_t>(value);
  if (ExtWinder2())
    s.EnableAutoMode[UnitCommandState::kExtWinder] = static_cast<std::uint8_t>(value);
  if (ExtUnwinder2())
    s.EnableAutoMode[UnitCommandState::kExtUnwinder] = static_cast<std::uint8_t>(value);
}

// Counts requests for automatic mode, so that several users can share the rolls, and switches them
// only when the need changes. A feed takes the count to 1 and switches them on, and a second
// request makes it 2 with no switch. The first release leaves 1, and the second reaches 0 and
// switches them off.
int SetOpMode(int mode, bool wait) {
  UnitCommandState& s = UnitCommands();
  const int limit = CTRL_WaitLimit(CMD_UW_SETOPMODE, mode);
  const auto done = [&] {
    Signal(CMD_UW_SETOPMODE);
    return wait ? CTRL_WaitPending(CMD_UW_SETOPMODE, limit) : 0;
  };
  if (!BuiltinRolls() && !ExtUnwinder2() && !ExtWinder2()) return done();
  if (mode != 0) LoadWinderTension();
  // Mode 2 sets the built-in rolls directly and leaves the request count alone.
  if (mode == 2) {
    if (Model({10, 11, 14}) && Parm("Motion.Winder.Type") == 0 &&
        Parm("Options.BuiltinWinderUnwinder") != 1) {
      for (int r :
           {UnitCommandState::kWinder, UnitCommandState::kUnwinder, UnitCommandState::kFeeder})
        s.EnableAutoMode[r] = 2;
      return wait ? CTRL_WaitPending(CMD_UW_SETOPMODE, limit) : 0;
    }
    return done();
  }
  bool automatic = false;
  if (BuiltinRolls()) {
    const int w = s.EnableAutoMode[UnitCommandState::kWinder];
    const int u = s.EnableAutoMode[UnitCommandState::kUnwinder];
    const int f = s.EnableAutoMode[UnitCommandState::kFeeder];
    Log("Plotter.Winder.EnableAutoMode=%d,Plotter.Unwinder.EnableAutoMode=%d,"
        "Plotter.Feeder.EnableAutoMode=%d",
        w, u, f);
    // One roll in automatic mode is enough to treat the whole set as automatic.
    automatic = w || u || f;
  }
  if (ExtWinder2()) automatic = automatic || s.EnableAutoMode[UnitCommandState::kExtWinder] != 0;
  if (ExtUnwinder2()) {
    const int direction = s.ExtUnwinderDirection;
    // This return comes before the count is changed, so a request made without media or without a
    // direction is not counted.
    if (!MediaPresent() || direction == 0) {
      Log("CMD_UW_SETOPMODE MediaPresent:%d Direction:%d", MediaPresent() ? 1 : 0, direction);
      return done();
    }
    automatic = automatic || s.EnableAutoMode[UnitCommandState::kExtUnwinder] != 0;
  }
  if (mode == 0) s.UW_OpmodeCounter = s.UW_OpmodeCounter - 1;
  if (mode == 1) s.UW_OpmodeCounter = s.UW_OpmodeCounter + 1;
  const int count = s.UW_OpmodeCounter;
  Log("UW_OpmodeCounter:%d, status:%d, MediaPresent:%d", count, automatic ? 1 : 0,
      MediaPresent() ? 1 : 0);
  // A release with no matching request puts the count back to 0, so the next request starts from 1
  // again.
  if (count < 0) {
    s.UW_OpmodeCounter = 0;
    return done();
  }
  if ((count == 0 && automatic) || (count > 0 && !automatic)) {
    // The roll units signal the event once their mode has changed.
    SetRolls(count == 0 ? 0 : 1);
    return wait ? CTRL_WaitPending(CMD_UW_SETOPMODE, limit) : 0;
  }
  return done();
}

// Up to 5 s, every 5 ms: both roll drives steady for 20 looks in a row.
void SteadyWait(QELdrv* winder, QELdrv* unwinder) {
  // A missing drive or axis counts as not steady, so the wait then runs its full 5 s.
  const auto steady = [](QELdrv* d) {
    const QELaxis* a = d ? d->Axis(0) : nullptr;
    return a != nullptr && a->device_status[1] != 0;
  };
  int steady_counter = 0;
  int reset_counter = 0;
  const std::int64_t start = platform::MonotonicMs();
  // Twenty looks at 5 ms need about 100 ms of unbroken calm, as one unsteady look starts the count
  // again. Running out of time is not an error: the counters are logged and the caller goes on.
  while (steady_counter < 20 && platform::MonotonicMs() - start < 5000) {
    if (steady(winder) && steady(unwinder)) {
      ++steady_counter;
    } else {
      steady_counter = 0;
      ++reset_counter;
    }
    platform::SleepMs(5);
  }
  Log("FIND_DIAMETERS: steady_reset_counter=%d steady_counter=%d", reset_counter, steady_counter);
  Log("FIND_DIAMETERS: w_encoder=%d, u_encoder=%d", static_cast<int>(Position(winder, 0)),
      static_cast<int>(Position(unwinder, 0)));
}

// Measures both roll diameters by moving the belt a known length and reading how far each roll
// turned. The printing flag and the belt drive's power are put back as they were found, and the
// automatic mode requested at the start is released.
int FindDiameters(bool wait) {
  PLOTTER& m = Plotter();
  UnitsRecord& u = Units();
  UnitCommandState& s = UnitCommands();
  const int builtin = IParm("Options.BuiltinWinderUnwinder");
  if (!Model({10, 11, 14}) || builtin == 1 || builtin == 2) {
    Signal(CMD_UW_FIND_DIAMETERS);
    return Finish(CMD_UW_FIND_DIAMETERS, wait);
  }
  // While this is set, MediaFeed leaves the belt alone, so a feed cannot disturb the measurement.
  s.FindDiametersRunning = 1;
  const bool printing = m.PrintingON.value.load();
  m.PrintingON.Set(false);
  QELdrv* winder = m.WinderDevice;
  QELdrv* unwinder = m.UnwinderDevice;
  Log("FIND_DIAMETERS: EnterAutoMode");
  Exec(CMD_UW_SETOPMODE, 1);
  SteadyWait(winder, unwinder);
  Log("FIND_DIAMETERS: EnterAutoMode done");
  // Ten percent of the belt's speed range.
  const int speed = IParm("Motion.Belt.MaxSpeedRange") * 10 / 100;
  // The measurement moves the belt: a drive not powered yet (the first job after a start, before
  // the job's start powers it; the service page) is powered for it and then left as it was
  // found. A move on an unpowered drive is refused as halted and the job never starts.
  const bool belt_unpowered = m.YAxisDevice != nullptr && CTRL_GetStatus(8) == 0;
  if (belt_unpowered) CTRL_SetOutput(8, 1);
  const auto measure = [&](double mm) {
    const std::int64_t w0 = Position(winder, 0);
    const std::int64_t u0 = Position(unwinder, 0);
    Exec(CMD_Y_POSITION, Clamp32(YCounts(mm)), 1, speed, 0);
    // The rolls follow the belt with a delay, so their encoders are read again only once both have
    // settled or the wait has run out.
    SteadyWait(winder, unwinder);
    const auto w_delta = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::llabs(Position(winder, 0) - w0), INT32_MAX));
    const auto u_delta = static_cast<std::int32_t>(
        std::min<std::int64_t>(std::llabs(Position(unwinder, 0) - u0), INT32_MAX));
    Log("FIND_DIAMETERS: winder_delta=%d, unwinder_delta=%d", w_delta, u_delta);
    // The length is given as 50 for both directions, because the encoder differences were made
    // absolute above.
    CTRL_UpdateRollDiameters(50.0, u_delta, w_delta);
  };
  measure(50.0);
  // With an external dryer, the single forward reading stands. Otherwise the belt also goes back
  // 50 mm, which returns it to its start, and the two readings are averaged: 200 and 204 give 202.
  if (Parm("Options.EnableExternalDryer") == 0) {
    const double u1 = u.UnwinderDiameter.Value();
    const double w1 = u.WinderDiameter.Value();
    measure(-50.0);
    const auto store = [](ScaledPoint& p, double mean) {
      if (p.gain == 0.0) return;
      // Turns the mean back into the point's raw scale: with gain 0.5 and offset 10, a mean of 202
      // gives 384. The clamp keeps it within 16 bits, and a gain of 0 leaves the last reading in
      // place to avoid a division by zero.
      const double raw = std::trunc((mean - p.offset) / p.gain);
      p.SetRaw(static_cast<std::int16_t>(std::clamp(raw, -32768.0, 32767.0)));
    };
    store(u.UnwinderDiameter, (u1 + u.UnwinderDiameter.Value()) / 2.0);
    store(u.WinderDiameter, (w1 + u.WinderDiameter.Value()) / 2.0);
  }
  if (belt_unpowered) CTRL_SetOutput(8, 0);
  Log("Avg Diameters: Unwinder=%d Winder=%d", static_cast<int>(u.UnwinderDiameter.Value()),
      static_cast<int>(u.WinderDiameter.Value()));
  Exec(CMD_UW_SETOPMODE, 0);
  const double near_end = Parm("Settings.Unwinder.NearEndDiameter");
  // A limit of 0 turns the warning off and clears the bit. With a limit of 120, a roll of 110 sets
  // it and one of 120 does not.
  if (near_end != 0 && near_end > u.UnwinderDiameter.Value())
    Ctrl().StatusWord.fetch_or(kNearEndBit);
  else
    Ctrl().StatusWord.fetch_and(~kNearEndBit);
  m.PrintingON.Set(printing);
  Signal(CMD_UW_FIND_DIAMETERS);
  s.FindDiametersRunning = 0;
  return Finish(CMD_UW_FIND_DIAMETERS, wait);
}

}  // namespace

UnitCommandState& UnitCommands() {
  // Never deleted, so the state stays valid for threads still running while static objects are
  // destroyed at exit.
  static UnitCommandState* state = new UnitCommandState;
  return *state;
}

bool CTRL_IsUnitCommand(int code) {
  // The range test relies on the order of the codes: whatever lies between these two must be a
  // unit command.
  return code == CMD_MEDIA_FEED || (code >= CMD_SET_CAPPING && code <= CMD_WIPER_MOVETO) ||
         code == CMD_UW_SETOPMODE || code == CMD_UW_FIND_DIAMETERS;
}

bool CTRL_UnitCommandClaims(int code) {
  return code == CMD_SET_CAPPING || code == CMD_WASHER || code == CMD_UW_SETOPMODE ||
         code == CMD_UW_FIND_DIAMETERS;
}

// The argument array is read only for commands that take an argument, and then only its first
// element. An unknown code returns 0, the same as a failure.
int CTRL_RunUnitCommand(int code, bool wait, const int* a) {
  switch (code) {
    case CMD_MEDIA_FEED:
      return MediaFeed(a[0], wait);
    case CMD_SET_CAPPING:
      return SetCapping(a[0], wait);
    case CMD_WASHER:
      return Washer(a[0], wait);
    case CMD_WIPING:
      return Wiping();
    case CMD_WIPER_HOME:
      return WiperHome(wait);
    case CMD_WIPER_JOG:
      return WiperJog(a[0], wait);
    case CMD_WIPER_MOVETO:
      return WiperMoveTo(a[0], wait);
    case CMD_UW_SETOPMODE:
      return SetOpMode(a[0], wait);
    case CMD_UW_FIND_DIAMETERS:
      return FindDiameters(wait);
    default:
      return 0;
  }
}
