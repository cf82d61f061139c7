// The motion machines of the Lexium 32: homing, jog in profile velocity, positioning (also jogs
// toward a software limit) and torque. Every cycle Execute logs status changes, adapts the
// position refresh, keeps the power stage on or switches it off, and advances the running
// machine by at most one step. All of it runs on the automation loop's thread.

#include <algorithm>
#include <cstdlib>

#include "fieldbus/devices/lxm32.h"
#include "fieldbus/devices/lxm32_bytes.h"
#include "fieldbus/devices/lxm32_tables.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

namespace cia402 = fieldbus::cia402;

constexpr std::uint16_t kEnableOperation = cia402::kCommandEnableOperation;
constexpr std::uint16_t kQuickStopOff = cia402::kControlQuickStop;   // cleared: quick stop
constexpr std::uint16_t kNewSetpoint = cia402::kControlNewSetpoint;  // also the homing start
constexpr std::uint16_t kChangeImmediately = cia402::kControlChangeImmediately;
constexpr std::uint16_t kRelative = cia402::kControlRelative;
constexpr std::uint16_t kHaltBit = cia402::kControlHalt;
constexpr std::uint16_t kChangeOnSetpoint = cia402::kControlChangeOnSetpoint;

// How long a move waits for a powered axis's stage to leave "switch on disabled".
constexpr int kStageUpMs = 1000;

constexpr int kProfilePosition = cia402::kModeProfilePosition;
constexpr int kProfileVelocity = cia402::kModeProfileVelocity;
constexpr int kProfileTorque = cia402::kModeProfileTorque;
constexpr int kHoming = cia402::kModeHoming;

constexpr int kDefaultMotionTimeoutMs = 90000;
// Whole ticks in a millisecond, so StateMs divides by an integer and drops any part of a
// millisecond.
constexpr std::int64_t kTicksPerMs = platform::kPerfCounterFrequency / 1000;

const char* Direction(bool positive) { return positive ? "Positive" : "Negative"; }

// Position and speed sums are formed in 64 bits and end here, so a result beyond the 32-bit range
// stops at its limit. A target near INT32_MAX plus a distance thus stays a large positive number
// instead of wrapping to a negative one.
std::int32_t Saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

using lxm32::Get16;
using lxm32::Get32;
using lxm32::Put16;
using lxm32::Put32;

// A start of 0 marks a stopped timer, so time counts from the first reading after a restart and
// not from the restart itself. Conditions such as "error bit and StateMs() >= 250" depend on this:
// the bit is tested first, so the 250 ms begin when the error bit is first seen.
std::int64_t LXM32::StateMs() {
  const std::int64_t now = platform::PerfCounter();
  if (state_timer_.start == 0) {
    state_timer_.start = now;
    return 0;
  }
  state_timer_.now = now;
  return (now - state_timer_.start) / kTicksPerMs;
}

// A time-out of zero or below counts as not set and gives the default of 90 s, so a waiting
// machine stays bounded.
int LXM32::MotionTimeoutMs() const {
  const int timeout = Axis(0)->settings[QELaxis::kMotionTimeoutMs];
  return timeout > 0 ? timeout : kDefaultMotionTimeoutMs;
}

// A fault reset asked for during a motion acts as a halt. IdleStep discards the request once
// nothing runs, so it does not reach the next motion.
bool LXM32::HaltRequested() const {
  const QELaxis& a = *Axis(0);
  return a.halt != 0 || a.fault_reset_request != 0;
}

// The acquire order keeps FinishRequest's later read of abort_error_code from moving ahead of this
// load.
int LXM32::AbortKind() const { return Axis(0)->abort_kind.Load(std::memory_order_acquire); }

// Called by the machines when a request starts, so a limit changed during a motion takes effect
// with the next one. The shadow starts at 0: a setting of 0 writes nothing until another setting
// has been written, and then brings back the drive's own limit.
void LXM32::ApplyCurrentLimit() {
  const int setting = Axis(0)->settings[QELaxis::kCurrentLimit] & 0xFFFF;
  if (setting == current_limit_written_) return;
  current_limit_written_ = setting;
  // The object takes a unit ten times as coarse as the setting, so 2500 is written as 250.
  QueueWrite(0x3011, 12, 2,
             static_cast<std::uint32_t>(setting != 0 ? setting / 10 : drive_current_limit_));
}

// The ramps have two ways to the drive. In the process image they are stored on each call, which
// costs no transfer; by SDO they are queued only when they differ from the last value queued,
// because the jog calls this every cycle and each transfer holds the machine up.
void LXM32::SetRamps(std::int32_t acc, std::int32_t dec, RampLog log) {
  if (ramps_in_pdo_) {
    Put32(Tx(2), 0, acc);
    Put32(Tx(2), 4, dec);
    return;
  }
  // With anticipation transmit PDO 3 carries the position registers: ramps go by SDO.
  const int debug = DebugLevel();
  // INT32_MIN in a shadow means that nothing has been written yet; the log shows 0 for it.
  const auto shown = [](std::int32_t v) { return v == INT32_MIN ? 0 : v; };
  if (acc != acc_written_) {
    if (log == RampLog::Move && debug > 1)
      LogPrint(GetLog(), LogCategory(), "Acceleration changed %d -> %d", shown(acc_written_), acc);
    if (log == RampLog::Jog && debug > 3)
      LogPrint(GetLog(), LogCategory(), "Jog acceleration changed from %d to %d",
               shown(acc_written_), acc);
    QueueWrite(cia402::k6083ProfileAcceleration, 0, 4, static_cast<std::uint32_t>(acc));
    acc_written_ = acc;
  }
  if (dec != dec_written_) {
    if (log == RampLog::Move && debug > 1)
      LogPrint(GetLog(), LogCategory(), "Deceleration changed %d -> %d", shown(dec_written_), dec);
    if (log == RampLog::Jog && debug > 3)
      LogPrint(GetLog(), LogCategory(), "Jog deceleration changed from %d to %d",
               shown(dec_written_), dec);
    QueueWrite(cia402::k6084ProfileDeceleration, 0, 4, static_cast<std::uint32_t>(dec));
    dec_written_ = dec;
  }
}

// A maximum of 0 means no maximum was set.
int LXM32::ClampJogSpeed(std::int64_t speed) const {
  const QELaxis& a = *Axis(0);
  const int minimum = a.settings[QELaxis::kJogSpeedMin];
  const int maximum = a.settings[QELaxis::kJogSpeedMax];
  if (maximum != 0 && speed > maximum) speed = maximum;
  // The minimum is applied last and wins over a smaller maximum: with a maximum of 1000 and a
  // minimum of 1200 a speed of 500 becomes 1200.
  if (speed < minimum) speed = minimum;
  return Saturate(speed);
}

int LXM32::JogEndTimeoutMs() const {
  const std::int64_t dec = Axis(0)->jog_dec;
  // Without a deceleration the drive's own ramp stops the motor: the motion time-out bounds it.
  if (dec <= 0) return MotionTimeoutMs();
  // The time to brake from stop_speed_ to zero plus 250 ms, and at least one second. A speed of
  // 3000 with a deceleration of 600 gives 5000 + 250 = 5250 ms; a speed of 300 gives 750 ms,
  // raised to 1000. The product is formed in 64 bits because the factor of 1000 can exceed an int.
  const std::int64_t t = std::int64_t{stop_speed_} * 1000 / dec + 250;
  return static_cast<int>(std::clamp<std::int64_t>(t, 1000, INT32_MAX));
}

// The slot selects the shadow and the sub-index selects the drive's object; callers must keep the
// pairs 0/18, 1/19, 2/20 and 3/21. The shadows start at 0, so a first value of 0 is not sent.
void LXM32::WriteRegister(int slot, std::uint8_t sub, std::int32_t value) {
  if (value == register_written_[slot]) return;
  QueueWrite(0x300B, sub, 4, static_cast<std::uint32_t>(value));
  register_written_[slot] = value;
}

// This only asks for the mode. The caller must go to a state that waits for the mode display
// before it starts a motion, since an answered write does not show that the drive has changed
// over.
void LXM32::SetOperationMode(int mode) {
  if (ModeDisplay() != mode)
    QueueWrite(cia402::k6060ModesOfOperation, 0, 1, static_cast<std::uint32_t>(mode));
}

// The job's use stays None, so its answer does no more than free the queue for the next transfer.
void LXM32::QueueWrite(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value) {
  SdoJob job;
  job.index = index;
  job.sub = sub;
  job.length = static_cast<std::uint8_t>(length);
  job.write = true;
  job.value = value;
  QueueJob(job);
}

// The answer arrives in a later cycle and goes to UseAnswer, which chooses by the use given here.
// The context is kept as a bare pointer until then, so it must outlive the transfer; the callers
// here pass string literals.
void LXM32::QueueRead(std::uint16_t index, std::uint8_t sub, int length, SdoUse use,
                      const char* context, bool mark_fault) {
  SdoJob job;
  job.index = index;
  job.sub = sub;
  job.length = static_cast<std::uint8_t>(length);
  job.use = use;
  job.context = context;
  job.mark_fault = mark_fault;
  QueueJob(job);
}

// The queue is a ring that keeps the order of the calls. Machines rely on that order, for instance
// to read an object before they overwrite it.
void LXM32::QueueJob(const SdoJob& job) {
  if (sdo_count_ == kSdoQueue) {
    // Never expected: the machines wait for their transfers before they ask for more.
    LogPrint(GetLog(), LogCategory(), "SDO queue full: %04X:%d not transferred", job.index,
             job.sub);
    return;
  }
  // The free place behind the last job, wrapped at the end of the array: with the head at 14 and 5
  // jobs queued, the new one goes to (14 + 5) % 16 = 3.
  sdo_jobs_[(sdo_head_ + sdo_count_) % kSdoQueue] = job;
  ++sdo_count_;
  // With nothing in flight the oldest job goes out in this same cycle; otherwise PumpSdo posts it
  // when its turn comes.
  if (!sdo_posted_) PostHead();
}

// The job stays at the head of the queue while it is in flight. When the accessor does not take
// it, sdo_posted_ stays false and PumpSdo offers the same job again in the next cycle, so the
// order holds.
void LXM32::PostHead() {
  const SdoJob& job = sdo_jobs_[sdo_head_];
  ACC_DEV* acc = accessor();
  sdo_posted_ = job.write ? acc->PostSdoWrite(job.index, job.sub, job.length, job.value)
                          : acc->PostSdoRead(job.index, job.sub, job.length);
}

// Handles at most one answer per cycle. A result of true tells Execute to leave the machine where
// it is, so a state can queue several transfers, move on at once, and still find all of them done
// when the next state runs.
bool LXM32::PumpSdo() {
  ACC_DEV* acc = accessor();
  if (sdo_posted_) {
    SdoResult result;
    if (acc->TakeSdoResult(&result) != ACC_DEV::SdoState::Done) return true;
    // Copied because the place becomes free below: a job queued while the answer is used could
    // overwrite it. The head, count and posted flag are also settled before UseAnswer, so such a
    // job finds a consistent queue.
    const SdoJob job = sdo_jobs_[sdo_head_];
    sdo_head_ = (sdo_head_ + 1) % kSdoQueue;
    --sdo_count_;
    sdo_posted_ = false;
    UseAnswer(job, result);
  }
  if (sdo_count_ > 0) {
    // Posts the next job, or one the accessor did not take before; a job queued by the answer may
    // already be on its way.
    if (!sdo_posted_) PostHead();
    return true;
  }
  if (after_sdo_ != nullptr) {
    const EndStep end = after_sdo_;
    // Cleared before the call because an end step may set a new one. After a homing error EndHome
    // runs here, queues its writes and leaves FinishHome waiting; clearing afterwards would lose
    // FinishHome and the request would not end.
    after_sdo_ = nullptr;
    (this->*end)();
    // The end step used up this cycle. The idle step or the next request follows in the next one.
    return true;
  }
  return false;
}

void LXM32::UseAnswer(const SdoJob& job, const SdoResult& result) {
  // A failed read reads as 0, as the blocking helpers do.
  const std::uint64_t value = result.ok ? result.Value() : 0;
  switch (job.use) {
    case SdoUse::HomingMethod:
      kept_homing_method_ = static_cast<std::uint8_t>(value);
      break;
    case SdoUse::DriveError:
      UseDriveErrorCode(job, static_cast<std::uint16_t>(value));
      break;
    case SdoUse::SignalsLatched:
      // Logged and otherwise unused; the value has no influence on the machines.
      if (DebugLevel() != 0)
        LogPrint(GetLog(), LogCategory(), "EMCY _SigLatched: %X",
                 static_cast<unsigned>(value & 0xFFFFFFFFu));
      break;
    case SdoUse::None:
      break;
  }
}

// There is one place for a waiting end step, so a second call before the first has run replaces
// it. With an empty queue the step runs inside this call and the request may be over on return, so
// callers must leave the state step right after it.
void LXM32::AfterTransfers(EndStep end) {
  if (sdo_count_ == 0)
    (this->*end)();
  else
    after_sdo_ = end;
}

// Each value is compared with what was last logged, so a steady state writes nothing although this
// runs every cycle at the higher debug levels.
void LXM32::LogChanges() {
  const int debug = DebugLevel();
  const std::uint16_t status = Status();
  const int mode = ModeDisplay();
  char names[160];
  if (status != logged_status_) {
    lxm32::StatusBitNames(status, mode, names, sizeof names);
    LogPrint(GetLog(), LogCategory(), "STATUS: %sENC:%d", names, Rx1Position());
    logged_status_ = status;
  }
  if (mode != logged_mode_) {
    LogPrint(GetLog(), LogCategory(), "OPMODE: %s", lxm32::OperatingModeName(mode));
    logged_mode_ = mode;
  }
  const std::uint16_t registers = RegisterStatus();
  if (anticipation_ && debug > 4 && registers != logged_register_status_) {
    LogPrint(GetLog(), LogCategory(), "POSREG: %d < %d < %d - Status %d", Get32(Tx(2), 0),
             Get32(Rx(2), 0), Get32(Tx(2), 4), registers);
  }
  // Kept up to date even when nothing is printed, so raising the debug level later does not report
  // an old change as new. The current limit below is treated alike.
  logged_register_status_ = registers;
  const std::uint16_t control = Control();
  if (control != logged_control_) {
    lxm32::ControlBitNames(control, mode, names, sizeof names);
    LogPrint(GetLog(), LogCategory(), "CONTROL: %s", names);
    logged_control_ = control;
  }
  if (debug > 4 && current_limit_written_ != logged_current_limit_)
    LogPrint(GetLog(), LogCategory(), "I_MAX %d", current_limit_written_);
  logged_current_limit_ = current_limit_written_;
}

void LXM32::ApplyEncoderRefresh() {
  const int setting = Axis(0)->settings[QELaxis::kPositionRefreshMs];
  // The shadow starts at 0, so a setting of 0 is not written until another one has been. The
  // object takes ten times the setting: 4 is sent as 40.
  if (setting == encoder_refresh_written_) return;
  encoder_refresh_written_ = setting;
  QueueWrite(0x1802, 5, 2, static_cast<std::uint32_t>(setting * 10));
  if (DebugLevel() > 1)
    LogPrint(GetLog(), LogCategory(), "encoder refresh changed to %d ms", setting);
}

// The exchange takes the request and clears it in one step, so each request acts once; several
// made between two cycles count as one.
void LXM32::ApplyJogAdjustRequest() {
  if (!jog_adjust_pending_.exchange(false, std::memory_order_acquire)) return;
  // StepJogRelease repeats the same adjustment on this timer; restarting it spaces the next step
  // from this one.
  jog_adjust_timer_.start = 0;
  const QELaxis& a = *Axis(0);
  // The step is a multiple of 5/512 of the maximum jog speed in integer arithmetic. With a maximum
  // of 3000 and a jog_step_ of 2 it is 15000 / 512 = 29, times 2 = 58. A maximum below 103 gives a
  // step of 0.
  const std::int64_t step = std::int64_t{jog_step_} * (a.settings[QELaxis::kJogSpeedMax] * 5 / 512);
  const std::int32_t velocity = TargetVelocity();
  // The step acts on the magnitude and the sign is put back afterwards, so a positive step speeds
  // up a jog in either direction: -500 with a step of 58 becomes -558, within the limits.
  const int speed = ClampJogSpeed(std::llabs(std::int64_t{velocity}) + step);
  SetTargetVelocity(velocity < 0 ? -speed : speed);
}

// Runs in cycles with no request and no machine. It alone decides here whether the stage stays on
// between motions, from the axis's power setting and the power-off delay.
void LXM32::IdleStep() {
  QELaxis& a = *Axis(0);
  // A reset request left standing would make HaltRequested stop the next motion as soon as it
  // began.
  a.fault_reset_request = 0;
  // An abort that found nothing running must not stop the next request.
  if (a.abort_kind != 0) a.abort_kind = 0;
  if (a.power == 0) {
    // The stage stays on for this delay after a motion, so moves in quick succession do not switch
    // it off and on. The machines restart the timer when they end.
    if (power_off_timer_.Elapsed(power_timeout_ms_)) {
      if (DebugLevel() != 0 && Control() != 0) LogPrint(GetLog(), LogCategory(), "disable power");
      SetControl(0);
      // From now on Execute starts nothing until the status word shows the stage off; a request
      // made meanwhile stays pending.
      power_off_latch_ = true;
    }
  } else {
    // A fault or a halt takes the control word to 0. Otherwise the enable bits are added to the
    // word as it stands, which brings the stage up ready for the next request.
    SetControl(Faulted() || a.halt != 0 ? 0 : Control() | kEnableOperation);
  }
}

// The order matters. Settings and jog adjustments are taken up even while a machine waits for a
// transfer, and anything they queue holds the machine too. Then come the transfers, the wait for
// the stage to switch off, the running machine, and last a new request.
void LXM32::Execute() {
  if (accessor() == nullptr) return;
  if (DebugLevel() > 3) LogChanges();
  ApplyEncoderRefresh();
  ApplyJogAdjustRequest();
  // A machine steps only once the answers its last step asked for have arrived.
  if (PumpSdo()) return;
  if (power_off_latch_) {
    // Wait for the stage to be off: neither switched on nor operation enabled.
    if ((Status() & (cia402::kStatusSwitchedOn | cia402::kStatusOperationEnabled)) == 0)
      power_off_latch_ = false;
    return;
  }
  // The running machine keeps the drive until it has ended; a new request waits for it.
  switch (running_) {
    case Machine::Home:
      RunHome();
      return;
    case Machine::Jog:
      RunJog();
      return;
    case Machine::Move:
      RunMove(0);
      return;
    case Machine::JogMove:
      RunMove(1);
      return;
    case Machine::Torque:
      RunTorque();
      return;
    case Machine::None:
      break;
  }
  const QELaxis& a = *Axis(0);
  // The order of these tests is the priority of requests pending together: homing, move, torque
  // run, jog. The others stay pending and follow when the first has ended.
  if (RequestPending(0, kHomeRequest)) {
    RunHome();
  } else if (RequestPending(0, kMoveRequest)) {
    RunMove(0);
  } else if (RequestPending(0, kRunRequest)) {
    RunTorque();
  } else if (RequestPending(0, kJogRequest)) {
    // Equal limits mean that none are set. A jog with limits becomes a positioning toward the
    // limit, so the drive itself stops there; that needs a referenced axis, as the limits are
    // positions.
    const bool limits = a.settings[QELaxis::kSoftLimitMin] != a.settings[QELaxis::kSoftLimitMax];
    if (limits && Bit(kStatusReferenced))
      RunMove(1);
    else
      RunJog();
  } else {
    IdleStep();
  }
}

// Clears what the previous request left behind. A halt counts as commanded until an abort says
// otherwise, and -1 differs from every possible deviation, so the first one outside the window is
// logged.
void LXM32::BeginRequest(Machine machine) {
  running_ = machine;
  ended_by_fault_ = false;
  halt_cause_ = HaltCause::Command;
  last_warned_diff_ = -1;
}

// The common end of all four machines. Errors are raised first, and an error already on the axis
// is kept: a move that timed out with 506 does not get 511 or the abort's code on top.
void LXM32::FinishRequest(RequestKind kind, bool reports_outcome) {
  QELaxis& a = *Axis(0);
  // A request whose outcome the caller waits for never ends as done when the drive failed it.
  if (reports_outcome && ended_by_fault_ && a.error_code == 0) RaiseError(511, 0, 0, 0);
  const int abort = AbortKind();
  // Kind 2 lets the aborting side name the error to raise; other kinds end the request without
  // one.
  if (abort == 2 && a.error_code == 0 && a.abort_error_code != 0)
    RaiseError(a.abort_error_code, 0, 0, 0);
  if (abort != 0) a.abort_kind = 0;
  SetState(kIdle);
  running_ = Machine::None;
  // The request is cleared before the done event wakes the caller, so a request the caller
  // makes at once is not lost.
  ClearRequest(0, kind);
  SignalDone(0);
}

// Queues the read of the error code and returns; the end step runs once the answer is in. Until
// then PumpSdo keeps the machine from stepping, so the state that called this is not entered
// again. Passing true makes a missing code count as a failure, which FinishRequest turns into 511
// for homing and moves.
void LXM32::DriveErrorEnd(const char* context, EndStep end) {
  ReportDriveError(context, end, true);
}

// The state given must be directly followed in the enumeration by its wait state, because
// StepHaltAck moves on by adding one.
void LXM32::StartHalt(State ack_state, HaltCause cause) {
  SetControl(Control() | kHaltBit);
  halt_cause_ = cause;
  SetState(ack_state);
}

void LXM32::CommandHalt(State ack_state, bool show_fault_reset) {
  StartHalt(ack_state, HaltCause::Command);
  if (DebugLevel() == 0) return;
  if (show_fault_reset)
    LogPrint(GetLog(), LogCategory(), "Halt raised! (%d)",
             static_cast<int>(Axis(0)->fault_reset_request));
  else
    LogPrint(GetLog(), LogCategory(), "Halt raised!");
}

// Relies on the numbering of the states: below first_motion_state nothing has been started, and
// from last_state on the request is ending by itself. For a move the bounds are kMoveStartAck and
// kMoveEnd, so an abort in kMoveStart ends it at once and one in kMoveWait goes through a halt.
bool LXM32::TakeAbort(int first_motion_state, int last_state, State halt_ack,
                      void (LXM32::*end)()) {
  if (AbortKind() == 0) return false;
  const int state = CurrentState();
  // Tested before the bound below because the halt states are numbered above last_state and would
  // otherwise count as finishing. Homing borrows the move's halt states, which also lie above its
  // own.
  if (state == halt_ack || state == halt_ack + 1) {
    halt_cause_ = HaltCause::Abort;  // the halt under way ends the request with the abort
    return false;
  }
  if (state >= last_state) return false;  // finishing anyway
  if (DebugLevel() != 0) LogPrint(GetLog(), LogCategory(), "Abort requested");
  if (state < first_motion_state) {
    (this->*end)();  // nothing moves yet
  } else {
    StartHalt(halt_ack, HaltCause::Abort);
  }
  return true;
}

// Waits for the drive to report the halt before the end of motion is looked at, so a motion-end
// bit from before the halt is not taken for its result.
void LXM32::StepHaltAck() {
  if (!Bit(kStatusHalt)) return;
  if (DebugLevel() > 1) LogPrint(GetLog(), LogCategory(), "Halt ackowledged!");
  NextState();
}

// The control word goes to 0 once the motor stands, which takes back the halt bit and the enable
// bits together. An abort raises nothing here; FinishRequest raises the error it carries.
bool LXM32::StepHaltWait() {
  if (!Bit(kStatusMotionEnd)) return false;
  SetControl(0);
  if (DebugLevel() > 1) LogPrint(GetLog(), LogCategory(), "Halt done!");
  if (halt_cause_ == HaltCause::Command) RaiseError(510, 0, 0, 0);
  return true;
}

// Steps through setup, stage on, mode taken, start seen and end seen. Each path out, including
// faults and aborts, leads to EndHome, which undoes changes made to the drive's homing method.
void LXM32::RunHome() {
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  if (CurrentState() != kIdle) {
    if (Faulted()) {
      // Lets FinishRequest report 511 when no other error was raised, so a homing cut short by a
      // fault does not look done.
      ended_by_fault_ = true;
      SetState(kHomeEnd);
    } else if (TakeAbort(kHomeWaitStart, kHomeEnd, kMoveHaltAck, &LXM32::EndHome)) {
      return;
    }
  }
  switch (CurrentState()) {
    case kIdle:
      BeginRequest(Machine::Home);
      SetState(kHomeInit);
      [[fallthrough]];
    case kHomeInit: {
      // Queued first: transfers keep their order, so the old method is read before the write below
      // replaces it. A homing setup queues at most eight transfers, and a machine steps only with
      // an empty queue, so they fit its 16 places.
      QueueRead(cia402::k6098HomingMethod, 0, 1, SdoUse::HomingMethod);  // kept for the end
      if (home_position_set_) {
        QueueWrite(cia402::k6098HomingMethod, 0, 1, cia402::kHomingOnCurrentPosition);
        QueueWrite(0x3028, 11, 4, static_cast<std::uint32_t>(home_position_.Load()));
      }
      ApplyCurrentLimit();
      // A speed of 0 is not sent and leaves the drive's own value in force.
      const std::int32_t speed_low = a.home_params[0];
      const std::int32_t speed_high = a.home_params[1];
      if (speed_high != 0)
        QueueWrite(cia402::k6099HomingSpeeds, 1, 4, static_cast<std::uint32_t>(speed_high));
      if (speed_low != 0)
        QueueWrite(cia402::k6099HomingSpeeds, 2, 4, static_cast<std::uint32_t>(speed_low));
      SetRamps(a.homing_acc, a.homing_dec, RampLog::None);
      // The start bit stays low here; kHomeWaitOpmode raises it later, and the drive starts homing
      // on that change.
      SetControl(kEnableOperation);
      NextState();
      RestartStateTimer();
      if (debug > 1)
        LogPrint(GetLog(), LogCategory(), "Home search started SpeedH=%d, SpeedL=%d Acc,Dec=%d,%d",
                 speed_high, speed_low, static_cast<int>(a.homing_acc),
                 static_cast<int>(a.homing_dec));
      break;
    }
    case kHomeWaitPower:
      if (Ready()) {
        SetOperationMode(kHoming);
        NextState();
        if (debug > 2) LogPrint(GetLog(), LogCategory(), "Home Driver Power");
      } else if (Bit(kStatusModeError) && StateMs() >= 250) {
        DriveErrorEnd("Home", &LXM32::EndHome);
      }
      break;
    case kHomeWaitOpmode:
      // The start bit is given only in homing mode; in another mode the same bit means a new
      // set-point.
      if (ModeDisplay() == kHoming) {
        if (debug > 2) LogPrint(GetLog(), LogCategory(), "Home OpMode ok");
        SetControl(kEnableOperation | kNewSetpoint);
        NextState();
        RestartStateTimer();
      } else if (Bit(kStatusModeError)) {
        DriveErrorEnd("Home", &LXM32::EndHome);
      }
      break;
    case kHomeWaitStart:
      // The error bit is tested first because a failed homing can also show target reached.
      if (Bit(kStatusModeError)) {
        if (debug != 0) LogPrint(GetLog(), LogCategory(), "Homing Error");
        RaiseError(502, 0, 0, 0);
        EndHome();
      } else if (!Bit(kStatusTargetReached)) {
        // The state timer is not restarted, so any time already counted while waiting for the
        // start is part of the motion time-out.
        NextState();  // homing runs
      } else if (Bit(kStatusModeBit12)) {
        // Target reached together with homing attained: there is no running phase left to wait
        // for, as with a homing on the current position.
        SetState(kHomeEnd);  // already homed
      } else if (StateMs() >= 1600) {
        LogPrint(GetLog(), LogCategory(), "Home Execution Begin Timeout");
        RaiseError(502, 0, 0, 0);
        EndHome();
      }
      break;
    case kHomeWaitEnd:
      if (Bit(kStatusTargetReached)) {
        // A homing that stops with the homing-error bit has not set the reference.
        if (Bit(kStatusModeError))
          DriveErrorEnd("Home", &LXM32::EndHome);
        else
          NextState();
      } else if (StateMs() >= MotionTimeoutMs()) {
        LogPrint(GetLog(), LogCategory(), "Home Execution Timeout");
        RaiseError(505, 0, 0, 0);
        EndHome();
      }
      break;
    case kHomeEnd:
      if (debug > 1) LogPrint(GetLog(), LogCategory(), "Home Execution Ended");
      EndHome();
      break;
    // Homing has no halt states of its own; an abort halts through the positioning's.
    case kMoveHaltAck:
      StepHaltAck();
      break;
    case kMoveHaltWait:
      if (StepHaltWait()) EndHome();
      break;
    // A state of another machine cannot be continued here; ending the request keeps the axis from
    // staying busy.
    default:
      EndHome();
      break;
  }
}

// The temporary method and position serve one homing. Their flag is cleared here, so the next
// homing uses the drive's own method unless a position is set again.
void LXM32::EndHome() {
  if (home_position_set_) {
    QueueWrite(0x3028, 11, 4, 0);
    QueueWrite(cia402::k6098HomingMethod, 0, 1, kept_homing_method_);
    home_position_set_ = false;
  }
  // The request is done only once the drive has its homing method back.
  AfterTransfers(&LXM32::FinishHome);
}

// Control word 0 ends the homing start and the enable; IdleStep brings the stage up again if the
// axis is to stay powered.
void LXM32::FinishHome() {
  SetControl(0);
  FinishRequest(kHomeRequest, true);
}

// A velocity motion that lasts as long as its request. The request is cleared by its owner to stop
// the jog, and done is signalled at the start, so later failures show as raised errors and not
// through the done event.
void LXM32::RunJog() {
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  const bool positive = a.jog_direction != 0;
  // The fault is not marked with ended_by_fault_, since EndJog does not report an outcome.
  if (CurrentState() != kIdle && Faulted()) SetState(kJogEnd);
  switch (CurrentState()) {
    case kIdle:
      BeginRequest(Machine::Jog);
      SetState(kJogInit);
      [[fallthrough]];
    case kJogInit: {
      current_jog_speed_ = a.jog_speed;
      ApplyCurrentLimit();
      const int maximum = a.settings[QELaxis::kJogSpeedMax];
      // With a request of 5000 and a maximum of 3000 the jog starts at 3000. StepJogRelease then
      // sees the two speeds differ and, without a jog step, stores the clamped 3000 back as the
      // jog speed.
      if (maximum != 0 && maximum < current_jog_speed_) current_jog_speed_ = maximum;
      SetRamps(a.jog_acc, a.jog_dec, RampLog::None);
      if (debug > 1)
        LogPrint(GetLog(), LogCategory(), "%s Jog Request Speed=%d MaxCurrent=%d, Acc,Dec=%d,%d",
                 Direction(positive), static_cast<int>(a.jog_speed), current_limit_written_,
                 static_cast<int>(a.jog_acc), static_cast<int>(a.jog_dec));
      // Cleared before the stage comes on, so a velocity left in the process image cannot move the
      // motor when the drive enters velocity mode.
      SetTargetVelocity(0);
      SetControl(kEnableOperation);
      NextState();
      RestartStateTimer();
      SignalDone(0);  // a jog counts as done when it starts
      break;
    }
    case kJogWaitPower:
      if (Ready()) {
        SetOperationMode(kProfileVelocity);
        NextState();
        if (debug > 2) LogPrint(GetLog(), LogCategory(), "Jog Driver Power");
      } else if (StateMs() >= 2500) {
        ReportDriveError("Jog wait power", &LXM32::EndJog);
      }
      break;
    case kJogWaitOpmode:
      if (HaltRequested()) {
        CommandHalt(kJogHaltAck, false);
      } else if (ModeDisplay() == kProfileVelocity) {
        if (debug > 2) LogPrint(GetLog(), LogCategory(), "Jog OpMode");
        // This starts the motion: in velocity mode the drive follows the target as soon as it is
        // enabled, without a start bit.
        SetTargetVelocity(positive ? current_jog_speed_ : -current_jog_speed_);
        NextState();
        RestartStateTimer();
      } else if (Bit(kStatusModeError)) {
        ReportDriveError("Jog wait opmode", &LXM32::EndJog);
      } else if (!RequestPending(0, kJogRequest)) {
        EndJog();  // released before the drive took the mode: nothing to stop
      }
      break;
    case kJogWaitStart:
      if (HaltRequested()) {
        CommandHalt(kJogHaltAck, false);
      } else if (ModeDisplay() == kProfileVelocity) {
        NextState();
        RestartStateTimer();
      } else if (Bit(kStatusModeError)) {
        ReportDriveError("Jog wait exec", &LXM32::EndJog);
      } else if (StateMs() >= 500) {
        LogPrint(GetLog(), LogCategory(), "Jog Execution Begin Timeout!");
        RaiseError(501, 0, 0, 0);
        EndJog();
      }
      break;
    case kJogWaitRelease:
      StepJogRelease();
      break;
    case kJogWaitEnd:
      if (RequestPending(0, kJogRequest)) {
        // A request made again while the motor still brakes takes the jog up from its present
        // speed instead of waiting for standstill.
        current_jog_speed_ = a.jog_speed;
        SetTargetVelocity(positive ? current_jog_speed_ : -current_jog_speed_);
        SetState(kJogWaitRelease);
      } else if (Bit(kStatusModeBit12)) {
        NextState();  // speed zero
        // The power-off delay counts from standstill, not from the release.
        RestartPowerOffTimer();
      } else if (Bit(kStatusModeError)) {
        ReportDriveError("Jog wait end", &LXM32::EndJog);
      } else if (StateMs() >= JogEndTimeoutMs()) {
        LogPrint(GetLog(), LogCategory(), "Jog Execution End Timeout! (speed=%d, acc=%d)",
                 stop_speed_, static_cast<int>(a.jog_dec));
        RaiseError(504, 0, 0, 0);
        EndJog();
      }
      break;
    case kJogEnd:
      if (debug > 1) LogPrint(GetLog(), LogCategory(), "Jog Execution Ended");
      EndJog();
      break;
    case kJogHaltAck:
      StepHaltAck();
      break;
    case kJogHaltWait:
      if (StepHaltWait()) EndJog();
      break;
    default:
      EndJog();
      break;
  }
}

// The jog's steady state. It watches for release, halt and error, and otherwise follows either the
// requested speed or, with a jog step set, a speed that climbs or falls in steps.
void LXM32::StepJogRelease() {
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  const bool positive = a.jog_direction != 0;
  if (HaltRequested()) {
    CommandHalt(kJogHaltAck, false);
    return;
  }
  if (!RequestPending(0, kJogRequest)) {
    SetTargetVelocity(0);
    // JogEndTimeoutMs derives the permitted braking time from this speed, so it must be kept
    // before a new jog changes current_jog_speed_.
    stop_speed_ = std::abs(current_jog_speed_);
    if (debug > 3) LogPrint(GetLog(), LogCategory(), "Jog stop");
    NextState();
    RestartStateTimer();
  } else if (Bit(kStatusModeError)) {
    ReportDriveError("Jog wait release", &LXM32::EndJog);
    return;
  } else if (jog_step_ == 0) {
    if (a.jog_speed != current_jog_speed_) {
      const int speed = ClampJogSpeed(a.jog_speed);
      a.jog_speed = speed;
      current_jog_speed_ = speed;
      SetTargetVelocity(positive ? speed : -speed);
      if (debug > 3) LogPrint(GetLog(), LogCategory(), "Jog speed changed (%d)", speed);
    }
  } else if (jog_adjust_timer_.Elapsed(50)) {
    // Starts from the velocity last commanded, so a single adjustment made by
    // ApplyJogAdjustRequest is carried on and not undone.
    const std::int32_t velocity = TargetVelocity();
    const std::int64_t step =
        std::int64_t{jog_step_} * (a.settings[QELaxis::kJogSpeedMax] * 5 / 512);
    const int speed = ClampJogSpeed(std::llabs(std::int64_t{velocity}) + step);
    // The speeds keep their magnitude; the direction stays in the target velocity.
    a.jog_speed = speed;
    // Both speeds are kept equal, so setting the jog step back to 0 holds the speed reached
    // instead of jumping to the one first requested.
    current_jog_speed_ = speed;
    SetTargetVelocity(velocity < 0 ? -speed : speed);
    if (debug > 3) LogPrint(GetLog(), LogCategory(), "Jog speed adjusted %d", speed);
  }
  // Also reached in the cycle of the release, so the latest deceleration applies to the stop.
  SetRamps(a.jog_acc, a.jog_dec, RampLog::Jog);
}

void LXM32::EndJog() {
  // A jog that ends on an error must not start again when the stage is enabled next.
  SetTargetVelocity(0);
  last_end_position_ = Rx1Position();
  // The jog has moved the axis away, so the last requested position no longer tells where it
  // should stand.
  last_requested_valid_ = false;
  FinishRequest(kJogRequest, false);
}

// Serves move requests and, with the flag set, jogs toward a software limit. The flag must stay
// the same for the whole run; Execute ensures that through running_. An abort is taken up for
// moves only; a jog ends by its release or a halt.
void LXM32::RunMove(int jog_flag) {
  const bool jog = jog_flag != 0;
  if (CurrentState() != kIdle) {
    if (Faulted()) {
      ended_by_fault_ = true;
      SetState(kMoveEnd);
    } else if (!jog && TakeAbort(kMoveStartAck, kMoveEnd, kMoveHaltAck, &LXM32::EndMove)) {
      return;
    }
  }
  switch (CurrentState()) {
    case kIdle:
      BeginRequest(jog ? Machine::JogMove : Machine::Move);
      SetState(kMoveInit);
      // StepMoveInit may stay in its state for several cycles and measures its wait for the stage
      // from here, so the restart belongs to the entry and not to the step.
      RestartStateTimer();
      [[fallthrough]];
    case kMoveInit:
      StepMoveInit(jog);
      break;
    case kMoveWaitPower:
      if (Ready()) {
        SetOperationMode(kProfilePosition);
        NextState();
        RestartStateTimer();
        if (DebugLevel() > 2) LogPrint(GetLog(), LogCategory(), "Move Driver Power");
      } else if (Bit(kStatusModeError) && StateMs() >= 500) {
        DriveErrorEnd("Move (MOVE_WAIT_POWER)", &LXM32::EndMove);
      }
      break;
    case kMoveStart:
      if (!jog) {
        const QELaxis& a = *Axis(0);
        // Written again here, so a speed or target changed while the stage or the mode was awaited
        // is part of the first set-point.
        SetProfileVelocity(a.move_speed);
        SetTargetPosition(a.move_target);
      }
      if (ModeDisplay() == kProfilePosition) {
        if (DebugLevel() > 2) LogPrint(GetLog(), LogCategory(), "Move Start");
        // StepMoveInit left this bit low; the drive takes the set-point over when it rises.
        SetControl(Control() | kNewSetpoint);
        NextState();
        RestartStateTimer();
      } else if (StateMs() >= 1600) {
        LogPrint(GetLog(), LogCategory(), "Move Execution OpMode Not Set!");
        RaiseError(503, 0, 0, 0);
        EndMove();
      }
      break;
    case kMoveStartAck:
      StepMoveStartAck(jog);
      break;
    case kMoveWait:
      StepMoveWait(jog);
      break;
    case kMoveEnd:
      if (ACC_DEV* acc = accessor()) acc->EnableRxPDO(1);
      EndMove();
      break;
    case kMoveHaltAck:
      StepHaltAck();
      break;
    case kMoveHaltWait:
      if (StepHaltWait()) EndMove();
      break;
    case kMoveQuickstopAck:
      // Second half of a jog stop: StepMoveWait has reduced the speed to 1, and the quick stop
      // follows once the motor is nearly still, so the quick stop does not have to brake it from
      // full speed.
      if (std::abs(std::int64_t{Rx3Velocity()}) < 10) {
        if (DebugLevel() > 3) LogPrint(GetLog(), LogCategory(), "JogStop ackowledged!");
        SetControl(Control() & ~(kQuickStopOff | kNewSetpoint | kChangeImmediately));
        RestartStateTimer();
        NextState();
      }
      break;
    case kMoveQuickstopWait:
      // This status bit is low while a quick stop is active. Once it is seen, the control bit is
      // raised again so that it does not hold the next motion.
      if (!Bit(kStatusQuickStop)) {
        SetControl(Control() | kQuickStopOff);
        EndMove();
      }
      break;
    default:
      EndMove();
      break;
  }
}

// Checks the request, fills the process image and chooses where to go on. It stays in kMoveInit
// while the stage comes up, so everything before that return must bear being repeated each cycle.
void LXM32::StepMoveInit(bool jog) {
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  if (Bit(kStatusSwitchOnDisabled) || Bit(kStatusHalt)) {
    // The caller may power the axis and ask for the move in one breath: a stage that dropped
    // after its idle time-out is then still off. It is brought up again, for a bounded time,
    // instead of refusing a move the caller has every right to.
    if (!Bit(kStatusHalt) && a.power != 0 && a.halt == 0 && !Faulted() &&
        StateMs() < kStageUpMs) {
      SetControl(Control() | kEnableOperation);
      return;
    }
    if (debug > 1) LogPrint(GetLog(), LogCategory(), "Drive Halted");
    // The error must be raised before EndMove, which wakes the caller through the done event.
    RaiseError(510, 0, 0, 0);
    EndMove();
    return;
  }
  ApplyCurrentLimit();
  // Read once, so the value checked against the limits is the value sent even if the request
  // changes in between.
  const std::int32_t target = a.move_target;
  move_relative_ = !jog && a.move_type != 0;
  if (!jog) {
    if (debug > 1)
      LogPrint(GetLog(), LogCategory(), "%s Move to Pos=%d Speed=%d Enc=%d Acc,Dec=%d,%d",
               move_relative_ ? "Rel" : "Abs", target, static_cast<int>(a.move_speed),
               static_cast<int>(a.actual_value), static_cast<int>(a.move_acc),
               static_cast<int>(a.move_dec));
    // A distance of 0 gives the drive nothing to do, so the request ends as done without a
    // set-point.
    if (move_relative_ && target == 0) {
      SetState(kMoveEnd);  // the next cycle ends the request
      if (debug > 4) LogPrint(GetLog(), LogCategory(), "Move RELATIVE on same position");
      return;
    }
    if (!move_relative_ && !allow_absolute_without_home_) {
      if (!Bit(kStatusReferenced)) {
        RaiseError(508, 0, 0, 0);
        EndMove();
        return;
      }
      const int lower = a.settings[QELaxis::kSoftLimitMin];
      const int upper = a.settings[QELaxis::kSoftLimitMax];
      // Equal limits mean no limits. A target exactly on a limit is accepted.
      if (lower != upper && (target < lower || target > upper)) {
        RaiseError(509, 0, 0, 0);
        EndMove();
        return;
      }
    }
    if (!iom_analog_out_) {
      // Both channel words go to 2 before at most one of them is set to 1 for this move's
      // direction; EndMove sets them back to 2.
      SetChannelWords(2, 2);
      if (Rx1Position() < target && forward_register_[0] != 0) {
        WriteRegister(0, 18, forward_register_[1]);
        WriteRegister(1, 19, forward_register_[2]);
        Put16(Tx(0), 0, 1);
      } else if (Rx1Position() >= target && reverse_register_[0] != 0) {
        WriteRegister(2, 20, reverse_register_[1]);
        WriteRegister(3, 21, reverse_register_[2]);
        Put16(Tx(0), 2, 1);
      }
    }
    SetProfileVelocity(a.move_speed);
    SetTargetPosition(target);
    register_mask_ = 0;
    SetRamps(a.move_acc, a.move_dec, RampLog::Move);
    const std::int64_t d = a.move_extra;
    // Anticipation places a position register a distance d before the target; register_mask_ names
    // the status bit to watch. A mask of 0 means the done event comes with the end of the move.
    if (d != 0 && anticipation_) {
      const std::int64_t p = Rx1Position();
      const std::int64_t t = target;
      if (!move_relative_) {
        if (p < t) {
          // Moving up from 1000 to 5000 with d = 300, the first register gets 4700. Moving down
          // from 5000 to 1000, the second one gets 1300.
          Put32(Tx(2), 0, Saturate(t - d));
          register_mask_ = 1;
          if (debug > 4) LogPrint(GetLog(), LogCategory(), "Position register");
        } else {
          Put32(Tx(2), 4, Saturate(t + d));
          register_mask_ = 2;
        }
      } else if (t < 1) {
        // A relative target is a distance, so the present position is added: from 5000 by -4000
        // with d = 300 the register gets 1300. By -200 it would be 5100, behind the start, and the
        // register is not watched.
        const std::int64_t value = d + t + p;
        Put32(Tx(2), 4, Saturate(value));
        if (value < p) register_mask_ = 2;
      } else {
        // The mirror case: from 5000 by 4000 the register gets 8700; by 200 it would be 4900,
        // which the move does not pass.
        const std::int64_t value = t - d + p;
        Put32(Tx(2), 0, Saturate(value));
        if (value > p)
          register_mask_ = 1;
        else if (debug > 1)
          LogPrint(GetLog(), LogCategory(), "Anticipation aborted for pos<ant");
      }
    }
  } else {
    SignalDone(0);  // a jog counts as done when it starts
    if (!iom_analog_out_) SetChannelWords(2, 2);
    SetProfileVelocity(a.jog_speed);
    const bool positive = a.jog_direction != 0;
    // The limit in the jog's direction is the target, so an operator who holds the button too long
    // is stopped there by the drive.
    SetTargetPosition(positive ? a.settings[QELaxis::kSoftLimitMax]
                               : a.settings[QELaxis::kSoftLimitMin]);
    register_mask_ = 0;
    SetRamps(a.jog_acc, a.jog_dec, RampLog::None);
    if (debug > 1)
      LogPrint(GetLog(), LogCategory(), "%s JogPos Request Speed=%d Acc,Dec=%d,%d Target=%d",
               Direction(positive), static_cast<int>(a.jog_speed), static_cast<int>(a.jog_acc),
               static_cast<int>(a.jog_dec), sent_target_);
  }
  RestartStateTimer();
  std::uint16_t control = kEnableOperation | kChangeImmediately | (move_relative_ ? kRelative : 0);
  // With the stage on and the mode already set, the move starts in this cycle and skips the two
  // waiting states, which shortens a series of moves.
  if (Ready() && ModeDisplay() == kProfilePosition) {
    SetControl(control | kNewSetpoint);
    SetState(kMoveStartAck);
  } else {
    SetControl(control);
    NextState();
  }
}

void LXM32::StepMoveStartAck(bool jog) {
  const QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  if (!jog) {
    SetProfileVelocity(a.move_speed);
    // A target changed before the acknowledge is sent as a new set-point, and the acknowledge is
    // looked for from the next cycle on.
    if (a.move_target != sent_target_) {
      if (debug > 2)
        LogPrint(GetLog(), LogCategory(), "Move Target Updated: %d",
                 static_cast<int>(a.move_target));
      SetControl(Control() | kNewSetpoint | kChangeImmediately);
      SetTargetPosition(a.move_target);
      return;
    }
  }
  if (RegisterStatus() & register_mask_) {
    // A position register still active from before would trip at once.
    if (StateMs() >= 3000) {
      LogPrint(GetLog(), LogCategory(), "Move reg_mask Timeout!");
      RaiseError(503, 0, 0, 0);
      EndMove();
    }
    return;
  }
  if (Bit(kStatusModeBit12)) {
    const std::int32_t position = Rx1Position();
    if (debug > 2) LogPrint(GetLog(), LogCategory(), "Move Target Ack %d", position);
    if (!jog) {
      // For a relative move the position at the acknowledge is added to the distance: 5000 and 300
      // give 5300. The sum can exceed 32 bits and is limited.
      last_requested_position_ =
          Saturate(std::int64_t{sent_target_} + (move_relative_ ? position : 0));
      last_requested_valid_ = true;
    }
    // The drive takes a set-point on the rising edge of the bit, so it must go low before another
    // target can be sent. The restart below makes the motion time-out count from the acknowledge.
    SetControl(Control() & ~(kNewSetpoint | kChangeImmediately));
    SetState(kMoveWait);
    RestartStateTimer();
    return;
  }
  // Read before the error test, so the time runs whether the error bit is set or not: an error may
  // stand for 500 ms, a missing acknowledge for 1600 ms.
  const std::int64_t waited = StateMs();
  if (Bit(kStatusModeError)) {
    if (waited >= 500) DriveErrorEnd("Move (MOVE_START_ACK)", &LXM32::EndMove);
  } else if (waited >= 1600) {
    LogPrint(GetLog(), LogCategory(), "Move Begin Timeout!");
    RaiseError(503, 0, 0, 0);
    EndMove();
  }
}

void LXM32::StepMoveWait(bool jog) {
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  if (!jog) {
    SetProfileVelocity(a.move_speed);
    if (a.move_target != sent_target_) {
      if (debug > 2)
        LogPrint(GetLog(), LogCategory(), "Move Target Updated: %d",
                 static_cast<int>(a.move_target));
      SetTargetPosition(a.move_target);
      // The new target replaces the one under way at once. Going back to kMoveStartAck repeats the
      // handshake and restarts the time-out for the new target.
      SetControl((Control() & ~kChangeOnSetpoint) | kNewSetpoint | kChangeImmediately);
      RestartStateTimer();
      SetState(kMoveStartAck);
      return;
    }
  }
  if (HaltRequested()) {
    CommandHalt(kMoveHaltAck, true);
  } else if (Bit(kStatusHalt)) {
    LogPrint(GetLog(), LogCategory(), "Halt status!");
    // halt_cause_ still holds its value from BeginRequest, so StepHaltWait raises 510 as for a
    // commanded halt.
    SetState(kMoveHaltWait);  // the drive halted by itself
  } else if (jog && !RequestPending(0, kJogRequest)) {
    if (debug > 3) LogPrint(GetLog(), LogCategory(), "JogStop!");
    // Sent as an immediate set-point, the speed of 1 makes the drive brake on its deceleration
    // ramp; kMoveQuickstopAck then finishes the stop.
    SetProfileVelocity(1);
    SetControl((Control() & ~kChangeOnSetpoint) | kNewSetpoint | kChangeImmediately);
    SetState(kMoveQuickstopAck);
    RestartStateTimer();
  } else if (Bit(kStatusModeError)) {
    DriveErrorEnd("Move (MOVE_WAIT)", &LXM32::EndMove);
    return;
  } else {
    // A jog that has reached its limit does not end here; it holds the position until the button
    // is released or the motion time-out expires.
    if (!jog && Bit(kStatusTargetReached)) {
      // For a relative move sent_target_ is a distance and cannot be compared with a position, so
      // the drive's target bit is enough.
      if (move_relative_) {
        if (debug > 1)
          LogPrint(GetLog(), LogCategory(), "Move Target Reached POS:%d ENC:%d RT_ENC:%d",
                   sent_target_, Rx1Position(), Get32(Rx(2), 0));
        EndMove();
        return;
      }
      const std::int64_t diff = std::llabs(std::int64_t{sent_target_} - a.actual_value);
      // The drive's bit alone does not end an absolute move. With a window of 10, a target of 5000
      // and an actual value of 5012 the difference is 12 and the move waits until the value comes
      // closer or the time-out expires.
      if (diff <= standstill_window_) {
        if (debug > 1)
          LogPrint(GetLog(), LogCategory(), "Move Target Reached POS:%d ENC:%d RT_ENC:%d DIFF:%d",
                   sent_target_, Rx1Position(), Get32(Rx(2), 0), static_cast<int>(diff));
        EndMove();
        return;
      }
      // Logged again only when the difference changes, so a steady deviation does not fill the log
      // each cycle.
      if (diff != last_warned_diff_) {
        LogPrint(GetLog(), LogCategory(), "Warning: Move TARGET but position out of window DIFF:%d",
                 static_cast<int>(diff));
        last_warned_diff_ = diff;
      }
    }
    if (StateMs() >= MotionTimeoutMs()) {
      LogPrint(GetLog(), LogCategory(), "Move Timeout!");
      RaiseError(506, 0, 0, 0);
      EndMove();
      return;
    }
  }
  CheckAnticipation();
}

// Sets the done event early, when the drive reports that the watched register tripped. The request
// stays pending and the machine keeps running, so a following request waits in Execute until this
// move has ended.
void LXM32::CheckAnticipation() {
  if (!anticipation_ || register_mask_ == 0 || !(RegisterStatus() & register_mask_)) return;
  // The caller may go on while the drive finishes the move; the machine still ends on target.
  if (DebugLevel() != 0)
    LogPrint(GetLog(), LogCategory(), "Move Anticipation reg_mask=%d, pos_reg_1=%d, pos_reg_2=%d",
             register_mask_, Get32(Tx(2), 0), Get32(Tx(2), 4));
  // Clearing the mask limits the early event to one per move; FinishRequest signals once more at
  // the end.
  register_mask_ = 0;
  SignalDone(0);
}

void LXM32::EndMove() {
  // Taken from running_ because an end step has no parameters, and read before FinishRequest sets
  // it to None.
  const bool jog = running_ == Machine::JogMove;
  if (!iom_analog_out_) SetChannelWords(2, 2);
  last_end_position_ = Rx1Position();
  if (jog) last_requested_valid_ = false;
  RestartPowerOffTimer();
  if (DebugLevel() != 0) LogPrint(GetLog(), LogCategory(), "Move End");
  // A jog was signalled done at its start and reports no outcome; a move lost to a drive fault
  // raises 511 when nothing else was raised.
  FinishRequest(jog ? kJogRequest : kMoveRequest, !jog);
}

// Works like the jog: done is signalled at the start, and the torque is held until the request is
// cleared. Aborts halt through the torque's own halt states.
void LXM32::RunTorque() {
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();
  const bool positive = a.run_direction != 0;
  if (CurrentState() != kIdle) {
    if (Faulted()) {
      SetState(kTorqueEnd);
    } else if (TakeAbort(kTorqueWaitStart, kTorqueWaitEnd, kTorqueHaltAck, &LXM32::EndTorque)) {
      return;
    }
  }
  switch (CurrentState()) {
    case kIdle:
      BeginRequest(Machine::Torque);
      SetState(kTorqueInit);
      [[fallthrough]];
    case kTorqueInit:
      if (a.run_acc != torque_ramp_written_) {
        QueueWrite(cia402::k6087TorqueSlope, 0, 4, static_cast<std::uint32_t>(a.run_acc.Load()));
        torque_ramp_written_ = a.run_acc;
      }
      if (debug > 1)
        LogPrint(GetLog(), LogCategory(), "%s Torque Percent=%d Acc,Dec=%d", Direction(positive),
                 static_cast<int>(a.run_speed), static_cast<int>(a.run_acc));
      SetControl(kEnableOperation);
      // The targets are zero before the stage comes on; the real torque follows only after the
      // drive shows torque mode.
      SetTargetTorque(0, true);
      SetTargetVelocity(0);
      NextState();
      RestartStateTimer();
      SignalDone(0);  // a run counts as done when it starts
      break;
    case kTorqueWaitPower:
      if (Ready()) {
        SetOperationMode(kProfileTorque);
        NextState();
        if (debug > 2) LogPrint(GetLog(), LogCategory(), "Torque Driver Power");
      } else if (Bit(kStatusModeError) && StateMs() >= 250) {
        ReportDriveError("Torque wait power", &LXM32::EndTorque);
      } else if (!RequestPending(0, kRunRequest)) {
        EndTorque();  // withdrawn before any torque was asked for
      }
      break;
    case kTorqueWaitOpmode:
      if (HaltRequested()) {
        CommandHalt(kTorqueHaltAck, false);
      } else if (ModeDisplay() == kProfileTorque) {
        if (debug > 2) LogPrint(GetLog(), LogCategory(), "Torque OpMode");
        // Remembered so that kTorqueWaitRelease can tell when the requested percentage changes
        // during the run.
        torque_percent_ = a.run_speed;
        SetTargetTorque(torque_percent_, positive);
        NextState();
        RestartStateTimer();
      } else if (Bit(kStatusModeError)) {
        ReportDriveError("Torque wait opmode", &LXM32::EndTorque);
      } else if (!RequestPending(0, kRunRequest)) {
        EndTorque();
      }
      break;
    case kTorqueWaitStart:
      if (HaltRequested()) {
        CommandHalt(kTorqueHaltAck, false);
      } else if (ModeDisplay() == kProfileTorque) {
        NextState();
      } else if (Bit(kStatusModeError)) {
        ReportDriveError("Jog wait exec", &LXM32::EndTorque);
      } else if (StateMs() >= 500) {
        LogPrint(GetLog(), LogCategory(), "Jog Execution Begin Timeout!");
        RaiseError(501, 0, 0, 0);
        EndTorque();
      }
      break;
    case kTorqueWaitRelease:
      if (HaltRequested()) {
        CommandHalt(kTorqueHaltAck, false);
      } else if (!RequestPending(0, kRunRequest)) {
        SetTargetTorque(0, true);
        if (debug > 3) LogPrint(GetLog(), LogCategory(), "Torque stop");
        NextState();
        RestartStateTimer();
      } else if (Bit(kStatusModeError)) {
        ReportDriveError("Torque wait release", &LXM32::EndTorque);
      } else if (a.run_speed != torque_percent_) {
        torque_percent_ = a.run_speed;
        SetTargetTorque(torque_percent_, positive);
        if (debug > 3) LogPrint(GetLog(), LogCategory(), "Torque changed (%d)", torque_percent_);
      }
      break;
    case kTorqueWaitEnd:
      // Nothing is measured here: the zero torque set at the release gets one cycle in the process
      // image, and the run ends without waiting for standstill.
      NextState();
      RestartPowerOffTimer();
      break;
    case kTorqueEnd:
      if (debug > 1) LogPrint(GetLog(), LogCategory(), "Torque Execution done");
      EndTorque();
      break;
    case kTorqueHaltAck:
      StepHaltAck();
      break;
    case kTorqueHaltWait:
      if (StepHaltWait()) EndTorque();
      break;
    default:
      EndTorque();
      break;
  }
}

void LXM32::EndTorque() {
  // No torque stays asked for once the run has ended, whatever ended it.
  SetTargetTorque(0, true);
  last_end_position_ = Rx1Position();
  // Without an outcome to report, a fault adds no 511 here; an abort's own error is still raised.
  FinishRequest(kRunRequest, false);
}
