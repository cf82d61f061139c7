// The MKT's cyclic motion control: power handling and the home, jog and move
// machines, one step per cycle. Object transfers go through the device's
// asynchronous SDO queue.

#include <algorithm>
#include <cstdlib>

#include "fieldbus/acc_dev.h"
#include "fieldbus/cia402.h"
#include "fieldbus/devices/mkt.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace cia402 = fieldbus::cia402;

namespace {
// Steps the axis through homing, jogging and positioning without blocking: Execute picks one
// machine per cycle by pending request and current phase, and that machine reads the statusword,
// sets the controlword and moves the shared phase on by at most one step. The machines share one
// phase variable and one state timer, so a change of phase normally goes together with a timer
// restart. Homing, jog and move each leave through their own End method, which returns to idle and
// clears the request. With nothing to do, Execute keeps power on or takes it away, and a latch
// then holds back new requests until the drive is really off.
constexpr std::uint16_t kMarker = 0x30B1;
// Modes of operation as numbered by CiA 402: profile position, profile velocity and homing.
constexpr std::uint8_t kModePosition = 1;
constexpr std::uint8_t kModeVelocity = 3;
constexpr std::uint8_t kModeHoming = 6;
// The CiA 402 method that takes the present position as home, so the axis does not travel.
constexpr std::uint8_t kHomeOnCurrentPosition = 35;
// Added to the power timeout before the latch gives up: with the default of 500 ms, that is 2000
// ms.
constexpr int kLatchExtraMs = 1500;
constexpr std::uint16_t kOn =
    0x07; // bits 0-2 of the statusword: ready, switched on, enabled
} // namespace

// The arguments are evaluated only when the debug level is high enough, so they must have no side
// effects. The do-while makes a call one statement, usable in an if without braces.
#define MKT_LOG(level, ...)                                                    \
  do {                                                                         \
    if (DebugLevel() >= (level))                                               \
      LogPrint(GetLog(), LogCategory(), __VA_ARGS__);                          \
  } while (0)

void MKT::SetTargetVelocity(std::int32_t v) {
  platform::StoreLe32(Tx(2), static_cast<std::uint32_t>(v));
}
std::int32_t MKT::TargetVelocity() const {
  return static_cast<std::int32_t>(platform::LoadLe32(Tx(2)));
}
void MKT::SetTargetPosition(std::int32_t v) {
  platform::StoreLe32(Tx(0), static_cast<std::uint32_t>(v));
}
std::int32_t MKT::TargetPosition() const {
  return static_cast<std::int32_t>(platform::LoadLe32(Tx(0)));
}
void MKT::SetProfileVelocity(std::int32_t v) {
  platform::StoreLe32(Tx(0) + 4, static_cast<std::uint32_t>(v));
}
// Takes rpm/s and converts here, unlike the velocity setters, which expect drive units already.
void MKT::SetRamps(std::int32_t acc, std::int32_t dec) {
  platform::StoreLe32(Tx(1), static_cast<std::uint32_t>(ToDrive(acc)));
  platform::StoreLe32(Tx(1) + 4, static_cast<std::uint32_t>(ToDrive(dec)));
}

void MKT::Execute() {
  QELaxis &a = *Axis(0);
  // Comes before the latch check, so queued transfers go on while the drive is switching off.
  PumpSdo();

  const std::int32_t refresh = a.settings[QELaxis::kPositionRefreshMs];
  // The new value is noted at once, so a change is queued a single time and not again in each
  // cycle.
  if (refresh != applied_refresh_) {
    applied_refresh_ = refresh;
    QueueSdo({0x1801, 5, 2, true, static_cast<std::uint16_t>(refresh * 10)});
    MKT_LOG(2, "encoder refresh changed to %d ms", refresh);
  }

  // Taking the flag also clears it, so one request gives one adjustment. Acquire pairs with the
  // release in SetConfig and makes the step stored before it visible.
  if (jog_adjust_pending_.exchange(false, std::memory_order_acquire)) {
    const std::int32_t step = jog_step_;
    const std::int64_t min = a.settings[QELaxis::kJogSpeedMin];
    const std::int64_t max = a.settings[QELaxis::kJogSpeedMax];
    const std::int64_t v = TargetVelocity();
    const std::int64_t magnitude = std::max<std::int64_t>(
        min, std::min<std::int64_t>(max, std::llabs(v) + std::int64_t{step} *
                                                             (5 * max / 512)));
    SetTargetVelocity(
        static_cast<std::int32_t>(v < 0 ? -magnitude : magnitude));
  }

  const std::uint16_t status = StatusWord();
  // After a power-off nothing below runs until the drive reports both switched-on and
  // operation-enabled as clear, or the timeout passes. Without this, a new request could enable
  // the drive again while it was still switching off.
  if (power_off_latch_) {
    const bool off = (status & (cia402::kStatusSwitchedOn |
                                cia402::kStatusOperationEnabled)) == 0;
    if (off) {
      power_off_latch_ = false;
    } else if (platform::MonotonicMs() - latch_start_ms_ >=
               power_timeout_ms_ + kLatchExtraMs) {
      power_off_latch_ = false;
      MKT_LOG(1, "---------------------> disable power timeout");
    } else {
      return;
    }
  }

  const int state = PhaseState();
  // Homing goes before a move and a move before a jog. A request of higher rank takes over a
  // machine that is already running, because RunHome and RunMove restart from their first state
  // when the phase is not one of theirs.
  if (RequestPending(0, kHomeRequest)) {
    RunHome();
  } else if (RequestPending(0, kMoveRequest)) {
    jog_mode_move_ = false;
    RunMove(false);
  } else if (RequestPending(0, kJogRequest) || state != kIdle) {
    // Equal limits mean that no software limits are set.
    const bool limits = a.settings[QELaxis::kSoftLimitMin] !=
                        a.settings[QELaxis::kSoftLimitMax];
    // A jog on a referenced axis with limits runs as a move to the limit in its direction, so the
    // drive itself brakes in time. The kind is chosen at idle; later cycles follow the phase, so a
    // changed limit or reference does not switch machines half-way.
    if (state >= kMoveInit || (state == kIdle && limits && a.ref_done != 0)) {
      if (state == kIdle)
        jog_mode_move_ = true;
      RunMove(jog_mode_move_);
    } else if (state >= kHomeInit) {
      RunHome(); // a home request withdrawn mid-way still ends its machine
    } else {
      RunJog();
    }
  } else {
    a.fault_reset_request = 0;
    // Power goes off after the axis has been unpowered and without a request for the power
    // timeout, not at once.
    if (a.power == 0) {
      if (power_off_timer_.Elapsed(power_timeout_ms_)) {
        // Logs only if a bit besides 1 and 2 was set, so an axis merely held at 6 goes to 0
        // without a message.
        if (ControlWord() & ~0x06)
          MKT_LOG(1, "disable power");
        SetControlWord(0);
        power_off_latch_ = true;
        latch_start_ms_ = platform::MonotonicMs();
      }
    } else {
      power_off_timer_.start = 0;
      if (a.fault != 0)
        SetControlWord(0);
      else if (a.halt != 0)
        SetControlWord(6);
      else
        SetControlWord(ControlWord() | 0x0F);
    }
  }
}

// A fault reset request stops the axis just like a halt. When this returns true the phase has
// already changed, so the caller must leave its state without doing more.
bool MKT::HaltCheck(State ack) {
  QELaxis &a = *Axis(0);
  if (a.halt == 0 && a.fault_reset_request == 0)
    return false;
  SetControlWord(ControlWord() | cia402::kControlHalt);
  MKT_LOG(1, "Halt raised!");
  Go(ack);
  return true;
}

void MKT::HaltAck(bool jog_mode) {
  // With the halt bit set, a CiA 402 drive uses target reached to say that it has come to a
  // standstill.
  if ((StatusWord() & cia402::kStatusTargetReached) == 0)
    return;
  SetControlWord(6);
  MKT_LOG(2, "Halt done!");
  RaiseError(510, 0, 0, 0);
  // The phase tells which machine was halted; jog_mode matters just for the move, where it selects
  // the request to clear.
  if (PhaseState() == kJogHaltAck)
    EndJog();
  else
    EndMove(jog_mode);
}

// The exit for success and for failure alike; errors have been raised before. The axis is left in
// position mode and ready, but not enabled.
void MKT::EndHome() {
  MKT_LOG(2, "Home Execution Done");
  // Homing on the present position changed the offset and the method in the drive. Both are put
  // back here, otherwise the next normal homing would use them too.
  if (home_position_pending_.exchange(false)) {
    QueueSdo({0x607C, 0, 4, true, 0});
    QueueSdo({cia402::k6098HomingMethod, 0, 1, true, saved_method_});
  }
  SetMode(kModePosition);
  SetControlWord(6);
  Go(kIdle);
  ClearRequest(0, kHomeRequest);
  SignalDone(0);
  home_retries_ = 0;
}

void MKT::RunHome() {
  QELaxis &a = *Axis(0);
  const std::uint16_t status = StatusWord();
  int state = PhaseState();
  // A fault ends homing once it is under way. From idle the first step is still made, and the
  // fault is looked at again in the next cycle.
  if (a.fault != 0 && state != kIdle)
    return EndHome();
  if (state == kIdle || state < kHomeInit || state > kHomeEnd) {
    Go(kHomeInit);
    state = kHomeInit;
  }
  switch (state) {
  case kHomeInit: {
    // The read has to be queued before the write: the queue keeps its order, so saved_method_ gets
    // the drive's method before 35 replaces it.
    QueueSdo({cia402::k6098HomingMethod, 0, 1, false, 0});
    if (home_position_pending_) {
      QueueSdo({cia402::k6098HomingMethod, 0, 1, true, kHomeOnCurrentPosition});
      QueueSdo({0x607C, 0, 4, true,
                static_cast<std::uint32_t>(home_position_.load())});
    }
    // The names are crossed on purpose: sub 1 of 6099h is the faster search for the switch and
    // takes home_params[1], sub 2 the slower search for zero and takes home_params[0].
    const std::int32_t low = a.home_params[0], high = a.home_params[1];
    QueueSdo({cia402::k6099HomingSpeeds, 1, 4, true,
              static_cast<std::uint32_t>(ToDrive(high))});
    QueueSdo({cia402::k6099HomingSpeeds, 2, 4, true,
              static_cast<std::uint32_t>(ToDrive(low))});
    SetMode(0);
    SetRamps(a.homing_acc, a.homing_dec);
    SetControlWord(6);
    Go(kHomeWaitPower1);
    RestartTimer();
    MKT_LOG(2, "Home search started SpeedH=%d, SpeedL=%d, Acc=%d, Dec=%d", high,
            low, static_cast<int>(a.homing_acc),
            static_cast<int>(a.homing_dec));
    break;
  }
  case kHomeWaitPower1:
    if (status & cia402::kStatusReadyToSwitchOn) {
      // The reference is given up only now that the drive is ready, both here and in the drive's
      // marker. A restart during the search therefore does not find the axis marked as homed.
      a.ref_done = 0;
      QueueSdo({kMarker, 0, 2, true, 0});
      SetMode(kModeHoming);
      SetControlWord(0x0F);
      Go(kHomeWaitPower2);
      RestartTimer();
      MKT_LOG(3, "Home Driver Power");
    } else if (TimerElapsed(1000)) {
      // Three timeouts lead to a retry and raise the counter to 3; the fourth raises error 502.
      // With one second each, a dead drive is reported after about four seconds.
      if (home_retries_ > 2) {
        RaiseError(502, 0, 0, 0);
        return EndHome();
      }
      ++home_retries_;
      SetControlWord(4);
      Go(kHomeInit);
      MKT_LOG(2, "Home wait power1 retry: %d", home_retries_);
    }
    break;
  case kHomeWaitPower2:
    // All three bits must be set: 0237h passes, 0233h, still without operation enabled, does not.
    if ((status & kOn) == kOn) {
      SetMode(kModeHoming);
      Go(kHomeWaitOpmode);
      RestartTimer();
      MKT_LOG(3, "Home Driver Enabled");
    } else if (TimerElapsed(250)) {
      ReportDriveAlarm("Home wait power (2)", 0);
      return EndHome();
    }
    break;
  case kHomeWaitOpmode:
    // The homing method and home offset go by SDO: started before it holds them, the drive
    // would search by its previous method.
    if (ModeDisplay() == kModeHoming && queue_count_ == 0 && !sdo_busy_) {
      MKT_LOG(3, "Home OpMode ok");
      // 0Fh plus bit 4, which starts the search in homing mode.
      SetControlWord(0x1F);
      Go(kHomeWaitExec);
      RestartTimer();
    } else if (status & cia402::kStatusModeBit13) {
      ReportDriveAlarm("Home OpMode failed", 0);
      return EndHome();
    }
    break;
  case kHomeWaitExec:
    if (status & cia402::kStatusModeBit13) {
      MKT_LOG(1, "Homing Error");
      RaiseError(502, 0, 0, 0);
      return EndHome();
    }
    // Target reached going away is the sign that the search has begun. Only then does its return,
    // awaited in the next state, mean the end and not a leftover from before.
    if ((status & cia402::kStatusTargetReached) == 0) {
      Go(kHomeWaitEnd);
      RestartTimer();
    } else if (TimerElapsed(1600)) {
      MKT_LOG(1, "Home Execution Begin Timeout");
      RaiseError(502, 0, 0, 0);
      return EndHome();
    }
    break;
  case kHomeWaitEnd:
    if (status & cia402::kStatusTargetReached) {
      Go(kHomeEnd);
    } else if (TimerElapsed(a.settings[QELaxis::kMotionTimeoutMs])) {
      MKT_LOG(1, "Home Execution Timeout");
      RaiseError(505, 0, 0, 0);
      return EndHome();
    }
    break;
  case kHomeEnd:
  default:
    // Startup reads this marker and sets ref_done from it, so the axis need not search again after
    // a restart.
    QueueSdo({kMarker, 0, 2, true, kMarkerHomed});
    a.ref_done = 1;
    return EndHome();
  }
}

// Does not touch the controlword; with no other request waiting, the idle part of Execute takes it
// over from the next cycle.
void MKT::EndJog() {
  Go(kIdle);
  ClearRequest(0, kJogRequest);
  SignalDone(0);
}

void MKT::RunJog() {
  QELaxis &a = *Axis(0);
  const std::uint16_t status = StatusWord();
  const bool positive = a.jog_direction != 0;
  // The direction is applied after the conversion: 100 rpm at 4096 counts gives 6826, or -6826 in
  // the negative direction.
  const auto signed_speed = [&](std::int32_t v) {
    return positive ? ToDrive(v) : -ToDrive(v);
  };
  int state = PhaseState();
  // Changes the local state only; EndJog then sets the phase back to idle in the same cycle.
  if (a.fault != 0 && state != kIdle)
    state = kJogEnd;
  if (state == kIdle) {
    Go(kJogInit);
    state = kJogInit;
  }
  switch (state) {
  case kJogInit: {
    std::int32_t speed = a.jog_speed;
    const std::int32_t max = a.settings[QELaxis::kJogSpeedMax];
    // Here a maximum of 0 means no upper limit.
    if (max != 0 && max < speed)
      speed = max;
    current_jog_speed_ = speed;
    MKT_LOG(2, "%s Jog Request Speed=%d MaxCurrent=%d, Acc=%d, Dec=%d",
            positive ? "Positive" : "Negative", speed,
            static_cast<int>(a.settings[QELaxis::kCurrentLimit] & 0xFFFF),
            static_cast<int>(a.jog_acc), static_cast<int>(a.jog_dec));
    // The speed stays 0 until the drive shows velocity mode, so that enabling it does not start a
    // movement with an old value.
    SetTargetVelocity(0);
    SetMode(0);
    SetRamps(a.jog_acc, a.jog_dec);
    SetControlWord(6);
    Go(kJogWaitPower1);
    RestartTimer();
    // The requester is told as soon as the jog starts, since a jog lasts as long as its request;
    // EndJog signals again at the end.
    SignalDone(0);
    break;
  }
  case kJogWaitPower1:
    if (status & cia402::kStatusReadyToSwitchOn) {
      SetMode(kModeVelocity);
      SetControlWord(0x0F);
      Go(kJogWaitPower2);
      RestartTimer();
      MKT_LOG(3, "Jog Driver Power");
    } else if (TimerElapsed(250)) {
      ReportDriveAlarm("Jog wait power (1)", 0);
      EndJog();
    }
    break;
  case kJogWaitPower2:
    if ((status & kOn) == kOn) {
      SetMode(kModeVelocity);
      Go(kJogWaitOpmode);
      RestartTimer();
      MKT_LOG(3, "Jog Driver Enabled");
    } else if (TimerElapsed(250)) {
      ReportDriveAlarm("Jog wait power (2)", 0);
      EndJog();
    }
    break;
  case kJogWaitOpmode:
    if (HaltCheck(kJogHaltAck))
      break;
    // The mode is taken from the drive's answer, not from what was commanded, because the drive
    // may still be in its previous mode.
    if (ModeDisplay() == kModeVelocity) {
      MKT_LOG(3, "Jog OpMode");
      SetTargetVelocity(signed_speed(current_jog_speed_));
      Go(kJogWaitExec);
      RestartTimer();
    } else if (status & cia402::kStatusModeBit13) {
      ReportDriveAlarm("Jog wait opmode", 0);
      EndJog();
    }
    break;
  case kJogWaitExec:
    if (HaltCheck(kJogHaltAck))
      break;
    if (ModeDisplay() == kModeVelocity) {
      Go(kJogWaitRelease);
      RestartTimer();
    } else if (status & cia402::kStatusModeBit13) {
      ReportDriveAlarm("Jog wait exec", 0);
      EndJog();
    } else if (TimerElapsed(500)) {
      MKT_LOG(1, "Jog Execution Begin Timeout!");
      RaiseError(501, 0, 0, 0);
      EndJog();
    }
    break;
  case kJogWaitRelease:
    if (HaltCheck(kJogHaltAck))
      break;
    // Releasing the request brakes to 0 with the drive still enabled; the next state waits for
    // standstill.
    if (!RequestPending(0, kJogRequest)) {
      SetTargetVelocity(0);
      MKT_LOG(4, "Jog stop");
      Go(kJogWaitEnd);
      RestartTimer();
    } else if (status & cia402::kStatusModeBit13) {
      ReportDriveAlarm("Jog wait release", 0);
      EndJog();
    } else if (jog_step_ == 0 && a.jog_speed != current_jog_speed_) {
      std::int32_t speed = std::min<std::int32_t>(
          a.jog_speed, a.settings[QELaxis::kJogSpeedMax]);
      speed = std::max<std::int32_t>(speed, a.settings[QELaxis::kJogSpeedMin]);
      // The limited value is written back, otherwise the comparison above would differ in each
      // cycle. Example: 1500 with a maximum of 1000 becomes 1000 in both places.
      a.jog_speed = speed;
      current_jog_speed_ = speed;
      SetTargetVelocity(signed_speed(speed));
      MKT_LOG(4, "Jog speed changed (%d)", speed);
    }
    break;
  case kJogWaitEnd:
    // A request that returns while braking speeds up again directly, without going through the
    // power steps.
    if (RequestPending(0, kJogRequest)) {
      current_jog_speed_ = a.jog_speed;
      SetTargetVelocity(signed_speed(current_jog_speed_));
      Go(kJogWaitRelease);
    } else if (status & cia402::kStatusModeBit12) {
      Go(kJogEnd);
      power_off_timer_.start = 0;
    } else if (status & cia402::kStatusModeBit13) {
      ReportDriveAlarm("Jog wait end", 0);
      EndJog();
    } else if (TimerElapsed(5000)) {
      MKT_LOG(1, "Jog Execution End Timeout!");
      RaiseError(504, 0, 0, 0);
      EndJog();
    }
    break;
  case kJogHaltAck:
    HaltAck(false);
    break;
  case kJogEnd:
  default:
    MKT_LOG(2, "Jog Execution done");
    EndJog();
    break;
  }
}

// The flag decides which request is cleared; with the wrong one the request would stay pending and
// the machine would start over.
void MKT::EndMove(bool jog_mode) {
  Go(kIdle);
  SignalDone(0);
  if (jog_mode) {
    SetProfileVelocity(0);
    ClearRequest(0, kJogRequest);
    MKT_LOG(1, "exec->jog=false");
  } else {
    ClearRequest(0, kMoveRequest);
    MKT_LOG(1, "exec->move=false");
  }
  // Otherwise an abort meant for this move would also hit the next one.
  Axis(0)->abort_kind = 0;
  power_off_timer_.start = 0;
  MKT_LOG(1, "Move End");
}

void MKT::RunMove(bool jog_mode) {
  QELaxis &a = *Axis(0);
  const std::uint16_t status = StatusWord();
  const bool relative = !jog_mode && a.move_type != 0;
  int state = PhaseState();
  if (a.fault != 0 && state != kIdle)
    state = kMoveEnd;
  if (state == kIdle || state < kMoveInit) {
    Go(kMoveInit);
    state = kMoveInit;
  }
  // Bit 4 announces a new setpoint, bit 5 asks for it to be taken immediately, and bit 6 (40h)
  // marks the target as relative.
  const std::uint16_t setpoint_bits = relative ? 0x70 : 0x30;
  switch (state) {
  case kMoveInit:
    if (jog_mode) {
      SignalDone(0);
      const std::int32_t target = a.jog_direction != 0
                                      ? a.settings[QELaxis::kSoftLimitMax]
                                      : a.settings[QELaxis::kSoftLimitMin];
      a.move_target = target;
      SetTargetPosition(target);
      SetTargetVelocity(ToDrive(a.jog_speed));
      SetProfileVelocity(ToDrive(a.jog_speed));
      SetRamps(a.jog_acc, a.jog_dec);
      MKT_LOG(2, "%s JogPos Request Speed=%d, Acc=%d, Dec=%d, Target=%d",
              a.jog_direction != 0 ? "Positive" : "Negative",
              static_cast<int>(a.jog_speed), static_cast<int>(a.jog_acc),
              static_cast<int>(a.jog_dec), target);
    } else {
      const std::int32_t target = a.move_target;
      MKT_LOG(2, "%s Move to Pos=%d Speed=%d, Enc=%d, Acc=%d, Dec=%d",
              relative ? "Rel" : "Abs", target, static_cast<int>(a.move_speed),
              static_cast<int>(a.actual_value), static_cast<int>(a.move_acc),
              static_cast<int>(a.move_dec));
      const std::int32_t min = a.settings[QELaxis::kSoftLimitMin];
      const std::int32_t max = a.settings[QELaxis::kSoftLimitMax];
      // An absolute target makes sense only on a referenced axis. The limits, too, are checked for
      // absolute moves only, as a relative target is a distance; equal limits switch the check
      // off.
      if (!relative && a.ref_done == 0) {
        RaiseError(508, 0, 0, 0);
        return EndMove(false);
      }
      if (!relative && min != max && (target < min || target > max)) {
        RaiseError(509, 0, 0, 0);
        return EndMove(false);
      }
      if (relative && target == 0) {
        MKT_LOG(2, "Move RELATIVE on same position");
        Go(kMoveEnd);
        break;
      }
      SetTargetVelocity(ToDrive(a.move_speed));
      SetProfileVelocity(ToDrive(a.move_speed));
      SetRamps(a.move_acc, a.move_dec);
      SetTargetPosition(target);
    }
    RestartTimer();
    // A drive already enabled in position mode skips the power steps: 38h is the enable bit plus
    // both setpoint bits, 78h adds relative. The target has been written before, so it goes out no
    // later than the start bit.
    if ((status & kOn) == kOn && ModeDisplay() == kModePosition) {
      SetControlWord(ControlWord() | (relative ? 0x78 : 0x38));
      Go(kMoveStartAck);
    } else {
      SetMode(kModePosition);
      Go(kMoveWaitOpmode);
    }
    break;
  case kMoveWaitOpmode:
    if (ModeDisplay() == kModePosition) {
      // The power-up runs through 26h, 27h and, with bit 3 added, 2Fh; kMoveStart makes it 3Fh, or
      // 7Fh for a relative move. Bit 4 stays low until then, so the drive sees the rising edge
      // that starts the move.
      SetControlWord(0x26);
      RestartTimer();
      Go(kMoveWaitPower1);
    }
    break;
  case kMoveWaitPower1:
    if (status & cia402::kStatusReadyToSwitchOn) {
      SetMode(kModePosition);
      SetControlWord(0x27);
      RestartTimer();
      Go(kMoveWaitPower2);
    } else if (TimerElapsed(500)) {
      MKT_LOG(1, "---------------------> MOVE_WAIT_POWER_1 timeout");
      ReportDriveAlarm("Move wait power (1)", 0);
      EndMove(jog_mode);
    }
    break;
  case kMoveWaitPower2:
    // Operation enabled cannot be expected here yet, because its control bit is set just below;
    // kMoveStart waits for it.
    if ((status & 0x03) == 0x03) {
      SetMode(kModePosition);
      Go(kMoveStart);
      SetControlWord(ControlWord() | 8);
      RestartTimer();
    } else if (TimerElapsed(500)) {
      ReportDriveAlarm("Move wait power (2)", 0);
      EndMove(jog_mode);
    }
    break;
  case kMoveStart:
    if (ModeDisplay() == kModePosition &&
        (status & cia402::kStatusOperationEnabled)) {
      SetControlWord(ControlWord() | setpoint_bits);
      Go(kMoveStartAck);
      RestartTimer();
    } else if (TimerElapsed(4800)) {
      MKT_LOG(1, "Move Execution OpMode Not Set!");
      RaiseError(503, 0, 0, 0);
      EndMove(jog_mode);
    }
    break;
  case kMoveStartAck:
    // A target changed before the drive has acknowledged the old one is sent at once, and the wait
    // begins again. A jog is left out, since its target is a fixed limit.
    if (!jog_mode && a.move_target != TargetPosition()) {
      RestartTimer();
      SetTargetPosition(a.move_target);
      MKT_LOG(1, "MOVE_START_ACK: postion updated %d",
              static_cast<int>(a.move_target));
      SetControlWord(ControlWord() | (immediate_setpoint_ ? 0x30 : 0x10));
    } else if (status & cia402::kStatusModeBit12) {
      // Bit 12 acknowledges the setpoint. Dropping bit 4 lets the next target produce a new edge.
      SetControlWord(0x0F);
      Go(kMoveWait);
      RestartTimer();
    } else if (TimerElapsed(1600)) {
      MKT_LOG(1, "Move Begin Timeout!");
      RaiseError(503, 0, 0, 0);
      EndMove(jog_mode);
    } else if ((status & cia402::kStatusModeBit13) && TimerElapsed(500)) {
      MKT_LOG(1, "Error flag AND 500ms timer expired on MOVE_START_ACK");
      ReportDriveAlarm("Error flag AND 500ms timer expired on MOVE_START_ACK",
                       0);
      EndMove(jog_mode);
    }
    break;
  case kMoveWait: {
    const int abort = a.abort_kind;
    if (abort == 1) {
      // The quick stop bit works inverted: clearing it triggers the stop.
      SetControlWord(ControlWord() &
                     static_cast<std::uint16_t>(~cia402::kControlQuickStop));
      Go(kMoveQstopAck);
      RestartTimer();
      MKT_LOG(2, "MOVE_WAIT: QuickStop raised");
      break;
    }
    if (abort == 2 || (!jog_mode && abort == 0)) {
      // For abort kind 2 the field abort_error_code carries a position, and it becomes the new
      // target. The axis then stops there and not as fast as it can.
      if (abort == 2 && a.abort_error_code != a.move_target) {
        a.move_target = static_cast<std::int32_t>(a.abort_error_code);
        MKT_LOG(2, "MOVE_WAIT: QuickStop on position %d",
                static_cast<int>(a.move_target));
      }
      SetTargetVelocity(ToDrive(a.move_speed));
      SetProfileVelocity(ToDrive(a.move_speed));
      if (a.move_target != TargetPosition()) {
        SetTargetPosition(a.move_target);
        MKT_LOG(3, "MOVE_WAIT: Move Target Updated: %d",
                static_cast<int>(a.move_target));
        // Without immediate_setpoint_ bit 5 stays low, and the drive finishes the running move
        // before it takes the new target.
        SetControlWord(ControlWord() | (immediate_setpoint_ ? 0x30 : 0x10));
        Go(kMoveStartAck);
        RestartTimer();
        break;
      }
    }
    if (HaltCheck(kMoveHaltAck))
      break;
    if (status & cia402::kStatusModeBit13) {
      ReportDriveAlarm("Move (MOVE_WAIT)", 0);
      EndMove(jog_mode);
      break;
    }
    if (status & cia402::kStatusTargetReached) {
      if (jog_mode) {
        // A jog that has reached the limit stays in this state until the request is released.
        if (!RequestPending(0, kJogRequest))
          EndMove(true);
        break;
      }
      const std::int64_t target = a.move_target;
      const std::int64_t p1 =
          static_cast<std::int32_t>(platform::LoadLe32(Rx(0)));
      const std::int64_t p2 =
          static_cast<std::int32_t>(platform::LoadLe32(Rx(1)));
      const std::int64_t window = std::int64_t{drive_position_window_} + 1;
      // Compares the positions from both PDOs, which may differ in age, and logs only if both are
      // outside. With a window of 10, a difference of 11 still passes and 12 does not. The move
      // ends either way.
      if (std::llabs(p1 - target) > window &&
          std::llabs(p2 - target) > window) {
        MKT_LOG(2,
                ".Warning: Move TARGET but position out of window DIFF1:%d, "
                "diff2:%d",
                static_cast<int>(p1 - target), static_cast<int>(p2 - target));
      }
      MKT_LOG(2, "Move Target Reached POS:%d RT_ENC:%d DIFF:%d",
              static_cast<int>(target), static_cast<int>(p2),
              static_cast<int>(std::llabs(p2 - target)));
      EndMove(false);
      break;
    }
    // Releasing a jog stops it, except when abort kind 2 has already given it a position to stop
    // at.
    if (jog_mode && !RequestPending(0, kJogRequest) && abort != 2) {
      MKT_LOG(4, "Jog Stop (QuickStop)");
      SetControlWord(0);
      Go(kMoveQstopAck);
      RestartTimer();
    } else if (const std::int32_t limit = a.settings[QELaxis::kMotionTimeoutMs];
               limit > 0 && TimerElapsed(limit)) {
      // A limit of 0 or less switches this timeout off.
      MKT_LOG(1, "Move Timeout!");
      RaiseError(506, 0, 0, 0);
      EndMove(jog_mode);
    }
    break;
  }
  case kMoveHaltAck:
    HaltAck(jog_mode);
    break;
  case kMoveQstopAck:
    // The bit is inverted here too: 0 means that quick stop is active. Without an answer the move
    // ends after one second all the same.
    if ((status & cia402::kStatusQuickStop) == 0) {
      MKT_LOG(2, "QuickStop ackowledged!");
      RestartTimer();
      EndMove(jog_mode);
    } else if (TimerElapsed(1000)) {
      MKT_LOG(2, "QuickStop ackowledged TIMEOUT!");
      EndMove(jog_mode);
    }
    break;
  // Reached on a fault or for a relative move of distance 0; the other ways out call EndMove
  // directly.
  case kMoveEnd:
  default:
    if (ACC_DEV *acc = accessor())
      acc->EnableRxPDO(1);
    EndMove(jog_mode);
    break;
  }
}

// One start time serves all machines, so a state that waits with TimerElapsed depends on the
// restart made on the way into it. The monotonic clock keeps a change of the system time from
// shortening or stretching a wait.
void MKT::RestartTimer() { state_start_ms_ = platform::MonotonicMs(); }
bool MKT::TimerElapsed(int ms) const {
  return platform::MonotonicMs() - state_start_ms_ >= ms;
}
