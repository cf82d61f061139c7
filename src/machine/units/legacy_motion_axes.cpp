// The motion unit's handshakes: per motion a command bit, up to 1.6 s for the unit's busy bit
// to rise and up to 90 s for it to fall; the X, Y and Z moves, the X and Z homes, the jogs, the
// two wiper sequences and the encoder fetch. Loop thread only.

#include "fieldbus/acc_dev.h"
#include "frameworklib/log.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/plotter.h"
#include "machine/units/legacy_motion_unit.h"
#include "platform/clock.h"

namespace {

// Runs each motion as a state machine that is polled: a call looks at the current state, acts on
// the unit's receive bits and returns, so a motion spans many calls and nothing here blocks. A
// request flag starts a machine from idle, a command bit goes up, and the unit's busy bit rising
// and then falling carries it through to the end. Motion values travel either in a parameter page,
// whose request flag must read false again before the move goes on, or in the two halves of one
// transmit word that X and Y share. Finishing, failing or timing out clears the request and wakes
// the waiter, so the next request starts from idle again. A completed X move also asks for an
// encoder fetch, which a machine of its own carries out.
constexpr int kStartMs = 1600;
constexpr int kEndMs = 90000;
// kX, kY and kZ index the axes, their requests and the jog table. kWiperAxis serves here only as
// the axis number in the errors the two wiper sequences raise.
constexpr int kX = 0, kY = 1, kZ = 2, kWiperAxis = 4;

// Receive bits.
constexpr int kErrorFlag = 30, kXMoving = 29, kYMoving = 28, kExecuting = 27, kZMoving = 20,
              kZHoming = 18, kCappingDown = 21, kDrivesFault = 2, kEncoderReady = 14;
// Transmit bits.
constexpr int kXAbs = 27, kXRel = 26, kYAbs = 25, kYRel = 24, kZAbs = 63, kXHome = 29, kZHome = 0,
              kXHighSpeed = 6, kEncoderRequest = 23, kWiperCycle = 61, kWiperHome = 39,
              kWiperEnd = 38, kWiperDown = 37;
// Timers.
constexpr int kTXMove = 2, kTXHome = 3, kTYMove = 5, kTEncoder = 7, kTZHome = 8, kTZMove = 10,
              kTWiperCycle = 23, kTWiperMove = 31;

// Per jog axis X, Y, Z: forward bit, reverse bit, busy bit, timer, the error of a jog that did
// not start.
struct JogBits {
  int forward, reverse, busy, timer, no_start;
};
// RunJog picks its row by axis number, so the rows must stay in the order X, Y, Z. For axis 2 it
// drives bits 2 and 1, watches busy bit 19 and uses timer 9. A Z jog reports 504 both when it does
// not start and when it does not stop in time.
constexpr JogBits kJogs[3] = {{15, 14, 24, 4, 501}, {31, 30, 23, 6, 501}, {2, 1, 19, 9, 504}};

// X has two start states: kStart checks the interlocks and writes the target, and kStart2 raises
// the command bit on the following call, so the target is in the transmit word before the command
// appears.
enum MoveState { kIdle, kInit, kSetParms, kStart, kStart2, kWaitBegin, kWaitEnd, kEnd, kError };
// Y and Z share these states but leave kYSetParms differently: Y goes back to kYInit to compare
// its values again, while Z goes straight on to kYStart.
enum YZState { kYIdle, kYInit, kYSetParms, kYStart, kYWaitBegin, kYWaitEnd, kYEnd, kYError };
enum HomeState { kHIdle, kHStart, kHWaitBegin, kHWaitEnd, kHEnd, kHError };
enum JogState { kJIdle, kJStart, kJWaitBegin, kJWaitRelease, kJWaitEnd, kJEnd };
enum EncoderState { kEIdle, kEWaitReadyOff, kESendCmd, kEWait, kEEnd };

// The pointer is loaded once into a local, so the null test and the Set work on the same event.
// With no event registered, the call does nothing.
void WiperDone() {
  if (platform::Event* e = Plotter().WiperDoneEvent.load()) e->Set();
}

}  // namespace

void Legacy_Motion_PLC::EndRequest(int axis, RequestKind kind) {
  // Cleared before the done event wakes a waiter, whose next request must not be lost.
  ClearRequest(axis, kind);
  SignalDone(axis);
}

// Takes an X move from request to done: parameters to the page, interlocks, target, command bit,
// then the moving bit up and down. Each early exit sets the state to idle before EndRequest, so a
// request made by the woken waiter finds the machine ready to start.
void Legacy_Motion_PLC::RunXMove() {
  QELaxis* x = Axis(kX);
  const auto stop_bits = [this] {
    SetBit(kXAbs, false);
    SetBit(kXRel, false);
  };
  // Relaxed order is enough for the state, since the loop thread steps it and no other data is
  // handed over through it. The page and encoder flags, which do hand data over, use release
  // stores and acquire loads.
  switch (x_move_.currentState.load(std::memory_order_relaxed)) {
    case kIdle:
      if (!RequestPending(kX, kMoveRequest)) return;
      x_move_.Set(kInit);
      [[fallthrough]];
    case kInit: {
      const std::int32_t speed = x->move_speed;
      // A speed of zero is refused before anything is written to the page or the transmit bits.
      // The request is still ended, so the waiter wakes and finds error 514.
      if (speed == 0) {
        RaiseAxisError(kX, 514, 1, 0, 0);
        x_move_.Set(kIdle);
        return EndRequest(kX, kMoveRequest);
      }
      // The direction is decided once and kept in a member, because later calls need it again.
      // With a target of 1000 and an actual value of 5000 it is true: the speed goes to page
      // offset 68 instead of 48, and kStart sets the high-speed bit. Working it out again in
      // kStart could disagree with the offset already used, as the actual value may have changed.
      x_backward_ = x->move_target < x->actual_value;
      bool changed = false;
      PutPage16(x_backward_ ? 68 : 48, speed, changed);
      PutPage16(60, PerRamp(x->move_acc), changed);
      PutPage16(44, PerRamp(x->move_dec), changed);
      PutPage32(24, x->move_extra, changed);
      if (changed) {
        if (DebugLevel() > 2)
          LogPrint(GetLog(), LogCategory(), "XPos speed=%d,index=%d,ramps=%d;%d,ant=%d", speed,
                   x_backward_ ? 1 : 0, PerRamp(x->move_acc), PerRamp(x->move_dec),
                   static_cast<int>(x->move_extra));
        // Set after the page values are written, and with release order, so whoever sees the flag
        // also sees the values. kSetParms holds the move until the flag reads false.
        page_request_[0].store(true, std::memory_order_release);
        x_move_.Set(kSetParms);
        return;
      }
      x_move_.Set(kStart);
      // With the page unchanged there is nothing to wait for, so the call re-enters itself to run
      // kStart at once. The recursion is one level deep, since kStart returns on each of its
      // paths.
      return RunXMove();
    }
    case kSetParms:
      if (!page_request_[0].load(std::memory_order_acquire)) x_move_.Set(kStart);
      return;
    case kStart:
      // The drives' fault bit counts only while the check is switched on for this axis. Both this
      // test and the capping test come before the target is written, so a refused move leaves the
      // transmit word and command bits untouched.
      if (Bit(kDrivesFault) && check_driver_fault_[0].load(std::memory_order_relaxed) != 0) {
        RaiseAxisError(kX, 511, 0, 0, 0);
        x_move_.Set(kIdle);
        return EndRequest(kX, kMoveRequest);
      }
      // X may move only while the unit reports the capping down. The refusal goes out as general
      // error 24 rather than as an axis error.
      if (!Bit(kCappingDown)) {
        if (DebugLevel() > 0)
          LogText(GetLog(), LogCategory(), "X Move rejected due to capping in wrong position");
        RaiseError(24, 0, 0, 0);
        x_move_.Set(kIdle);
        return EndRequest(kX, kMoveRequest);
      }
      if (DebugLevel() > 2)
        LogPrint(GetLog(), LogCategory(), "XPos pos=%d,speed=%d,index=%d",
                 static_cast<int>(x->move_target), static_cast<int>(x->move_speed),
                 x_backward_ ? 1 : 0);
      {
        // X owns the low 32 bits of this word and Y the high 32, so the mask keeps Y's target. The
        // unsigned cast stops a negative target from spreading upwards: -1 becomes 0xFFFFFFFF in
        // the low half, where a sign-extended value would overwrite Y's half with ones.
        std::uint64_t& word = acc_->Tx(1).own_value;
        word = (word & 0xFFFFFFFF00000000u) | static_cast<std::uint32_t>(x->move_target.Load());
      }
      SetBit(kXHighSpeed, x_backward_);
      x_move_.Set(kStart2);
      return;
    case kStart2:
      // Type 0 raises the absolute bit and type 1 the relative one. Both bits are written each
      // time, so one left over from an earlier move cannot stand beside the new one.
      SetBit(kXAbs, x->move_type == 0);
      SetBit(kXRel, x->move_type == 1);
      ResetTimer(kTXMove);
      x_move_.Set(kWaitBegin);
      return;
    case kWaitBegin:
      if (UnitError()) return x_move_.Set(kError);
      // The rise of the moving bit shows that the command was taken, so the command bits can drop
      // while the axis is still travelling. The timer restarts here: a move that begins after 1 s
      // still has the full 90 s to finish.
      if (Bit(kXMoving)) {
        stop_bits();
        ResetTimer(kTXMove);
        return x_move_.Set(kWaitEnd);
      }
      // The command is withdrawn before the error is raised, so the unit cannot start late on a
      // move that has already been reported as failed.
      if (TimerExpired(kStartMs, kTXMove)) {
        stop_bits();
        if (DebugLevel() > 2)
          LogPrint(GetLog(), LogCategory(), "XPos Execution pos=%d,cur=%d",
                   static_cast<int>(x->move_target), static_cast<int>(x->actual_value));
        RaiseAxisError(kX, 503, 0, 0, 0);
        x_move_.Set(kIdle);
        EndRequest(kX, kMoveRequest);
      }
      return;
    case kWaitEnd:
      if (UnitError()) {
        if (DebugLevel() > 2) LogText(GetLog(), LogCategory(), "XPos Execution unit error");
        return x_move_.Set(kError);
      }
      if (!Bit(kXMoving)) {
        ResetTimer(kTXMove);
        return x_move_.Set(kEnd);
      }
      if (TimerExpired(kEndMs, kTXMove)) {
        RaiseAxisError(kX, 506, 0, 0, 0);
        x_move_.Set(kIdle);
        EndRequest(kX, kMoveRequest);
      }
      return;
    case kEnd:
      if (DebugLevel() > 2) LogText(GetLog(), LogCategory(), "XPos done");
      stop_bits();
      x_move_.Set(kIdle);
      EndRequest(kX, kMoveRequest);
      // The positions after the move.
      encoder_request_.store(true, std::memory_order_release);
      return;
    // The request stays pending while the unit's error flag stands and is ended only once the flag
    // has dropped, so the next move is not taken up under the old error.
    case kError:
      if (Bit(kErrorFlag)) return;
      stop_bits();
      x_move_.Set(kIdle);
      return EndRequest(kX, kMoveRequest);
    default:
      return;
  }
}

// Follows the X move's pattern without its interlocks or its separate target step. The target is
// written in kYInit, but only on a pass that finds the page already up to date.
void Legacy_Motion_PLC::RunYMove() {
  QELaxis* y = Axis(kY);
  const auto stop_bits = [this] {
    SetBit(kYAbs, false);
    SetBit(kYRel, false);
  };
  switch (y_move_.currentState.load(std::memory_order_relaxed)) {
    case kYIdle:
      if (!RequestPending(kY, kMoveRequest)) return;
      y_move_.Set(kYInit);
      [[fallthrough]];
    case kYInit: {
      bool changed = false;
      PutPage16(50, y->move_speed, changed);
      PutPage32(20, y->move_extra, changed);
      // A changed page sends the machine through kYSetParms and back to kYInit, where the values
      // are put again. If they now match, the move goes on; if the speed was altered meanwhile,
      // the page is sent once more.
      if (changed) {
        page_request_[0].store(true, std::memory_order_release);
        return y_move_.Set(kYSetParms);
      }
      std::uint64_t& word = acc_->Tx(1).own_value;
      // Replaces only the high half and leaves X's target in the low half alone. A target of 5
      // adds 0x0000000500000000 to the word.
      word = (word & 0xFFFFFFFFu) |
             static_cast<std::uint64_t>(static_cast<std::uint32_t>(y->move_target.Load())) << 32;
      // Read once, so that the logged delta and the stored position agree. The delta is the travel
      // since the previous Y move was prepared: 1500 now after 1200 then logs 300.
      const std::int32_t position = y->actual_value;
      if (DebugLevel() > 2)
        LogPrint(GetLog(), LogCategory(), "YPos delta=%d,pos=%d,speed=%d,ant=%d",
                 position - last_y_position_, static_cast<int>(y->move_target),
                 static_cast<int>(y->move_speed), static_cast<int>(y->move_extra));
      last_y_position_ = position;
      return y_move_.Set(kYStart);
    }
    case kYSetParms:
      if (!page_request_[0].load(std::memory_order_acquire)) y_move_.Set(kYInit);
      return;
    case kYStart:
      SetBit(kYAbs, y->move_type == 0);
      SetBit(kYRel, y->move_type == 1);
      ResetTimer(kTYMove);
      return y_move_.Set(kYWaitBegin);
    case kYWaitBegin:
      if (UnitError()) return y_move_.Set(kYError);
      if (Bit(kYMoving)) {
        stop_bits();
        ResetTimer(kTYMove);
        return y_move_.Set(kYWaitEnd);
      }
      if (TimerExpired(kStartMs, kTYMove)) {
        stop_bits();
        if (DebugLevel() > 2)
          LogPrint(GetLog(), LogCategory(), " YPos Execution pos=%d,cur=%d",
                   static_cast<int>(y->move_target), static_cast<int>(y->actual_value));
        RaiseAxisError(kY, 503, 0, 0, 0);
        y_move_.Set(kYIdle);
        EndRequest(kY, kMoveRequest);
      }
      return;
    case kYWaitEnd:
      if (UnitError()) return y_move_.Set(kYError);
      if (!Bit(kYMoving)) {
        ResetTimer(kTYMove);
        return y_move_.Set(kYEnd);
      }
      if (TimerExpired(kEndMs, kTYMove)) {
        RaiseAxisError(kY, 506, 0, 0, 0);
        y_move_.Set(kYIdle);
        EndRequest(kY, kMoveRequest);
      }
      return;
    case kYEnd:
      stop_bits();
      y_move_.Set(kYIdle);
      return EndRequest(kY, kMoveRequest);
    case kYError:
      if (Bit(kErrorFlag)) return;
      stop_bits();
      ResetTimer(kTYMove);
      y_move_.Set(kYIdle);
      // Its waiters fail at once on the raised error rather than on their own time-out.
      return EndRequest(kY, kMoveRequest);
    default:
      return;
  }
}

// The Z target travels in the parameter page, not in the transmit word that X and Y share. The
// error test reads the unit's flag directly, where the X and Y moves call UnitError.
void Legacy_Motion_PLC::RunZMove() {
  QELaxis* z = Axis(kZ);
  switch (z_move_.currentState.load(std::memory_order_relaxed)) {
    case kYIdle:
      if (!RequestPending(kZ, kMoveRequest)) return;
      z_move_.Set(kYInit);
      [[fallthrough]];
    case kYInit: {
      SetBit(kZAbs, z->move_type == 0);
      bool changed = false;
      PutPage32(16, z->move_target, changed);
      if (DebugLevel() > 2)
        LogPrint(GetLog(), LogCategory(), " ZPosition Execution Posx:%d",
                 static_cast<int>(z->move_target));
      // The page is requested whether or not the target changed, so a repeated move to the same
      // height also passes through kYSetParms.
      page_request_[0].store(true, std::memory_order_release);
      return z_move_.Set(kYSetParms);
    }
    case kYSetParms:
      if (!page_request_[0].load(std::memory_order_acquire)) z_move_.Set(kYStart);
      return;
    case kYStart:
      // The timer starts only after the page request has cleared, so the time the page takes is
      // not charged to the 1.6 s allowed for the unit to begin moving.
      ResetTimer(kTZMove);
      return z_move_.Set(kYWaitBegin);
    case kYWaitBegin:
      if (Bit(kErrorFlag)) return z_move_.Set(kYError);
      if (Bit(kZMoving)) {
        SetBit(kZAbs, false);
        ResetTimer(kTZMove);
        return z_move_.Set(kYWaitEnd);
      }
      if (TimerExpired(kStartMs, kTZMove)) {
        SetBit(kZAbs, false);
        RaiseAxisError(kZ, 503, 0, 0, 0);
        z_move_.Set(kYIdle);
        EndRequest(kZ, kMoveRequest);
      }
      return;
    case kYWaitEnd:
      if (Bit(kErrorFlag)) return z_move_.Set(kYError);
      if (!Bit(kZMoving)) {
        ResetTimer(kTZMove);
        return z_move_.Set(kYEnd);
      }
      if (TimerExpired(kEndMs, kTZMove)) {
        SetBit(kZAbs, false);
        RaiseAxisError(kZ, 506, 0, 0, 0);
        z_move_.Set(kYIdle);
        EndRequest(kZ, kMoveRequest);
      }
      return;
    case kYEnd:
      SetBit(kZAbs, false);
      z_move_.Set(kYIdle);
      EndRequest(kZ, kMoveRequest);
      if (DebugLevel() > 0) LogText(GetLog(), LogCategory(), " ZPosition Execution done");
      return;
    case kYError:
      if (Bit(kErrorFlag)) return;
      SetBit(kZAbs, false);
      ResetTimer(kTZMove);
      z_move_.Set(kYIdle);
      return EndRequest(kZ, kMoveRequest);
    default:
      return;
  }
}

// Holds the home bit up until the unit reports kExecuting, the same busy bit the two wiper
// sequences wait on. An error flag is looked at only after that rise; before it, a home that does
// not begin ends in error 502 after 1.6 s.
void Legacy_Motion_PLC::RunXHome() {
  const auto log0 = [this](const char* text) {
    if (DebugLevel() > 0) LogText(GetLog(), LogCategory(), text);
  };
  switch (x_home_.currentState.load(std::memory_order_relaxed)) {
    case kHIdle:
      if (!RequestPending(kX, kHomeRequest)) return;
      x_home_.Set(kHStart);
      [[fallthrough]];
    case kHStart:
      SetBit(kXHome, true);
      x_home_.Set(kHWaitBegin);
      ResetTimer(kTXHome);
      return log0("XReset Execution Start");
    case kHWaitBegin:
      if (Bit(kExecuting)) {
        SetBit(kXHome, false);
        x_home_.Set(kHWaitEnd);
        ResetTimer(kTXHome);
        return log0("XReset Execution Start raised");
      }
      if (TimerExpired(kStartMs, kTXHome)) {
        SetBit(kXHome, false);
        RaiseAxisError(kX, 502, 0, 0, 0);
        x_home_.Set(kHIdle);
        EndRequest(kX, kHomeRequest);
      }
      return;
    case kHWaitEnd:
      if (Bit(kErrorFlag)) return x_home_.Set(kHError);
      if (!Bit(kExecuting)) {
        x_home_.Set(kHEnd);
        return log0("XReset Execution END raised");
      }
      if (TimerExpired(kEndMs, kTXHome)) {
        RaiseAxisError(kX, 505, 0, 0, 0);
        x_home_.Set(kHIdle);
        EndRequest(kX, kHomeRequest);
      }
      return;
    case kHEnd:
      SetBit(kXHome, false);
      x_home_.Set(kHIdle);
      EndRequest(kX, kHomeRequest);
      return log0("XReset Execution END");
    // Waits for the error flag to fall before the home request is ended, so a new home starts with
    // the flag down.
    case kHError:
      if (Bit(kErrorFlag)) return;
      SetBit(kXHome, false);
      x_home_.Set(kHIdle);
      EndRequest(kX, kHomeRequest);
      if (DebugLevel() > 2) LogText(GetLog(), LogCategory(), " XReset Execution ERROR End");
      return;
    default:
      return;
  }
}

// Same handshake as the X home but with a busy bit of its own, kZHoming. The sequence ends when
// that bit falls or when one of the two time limits passes: 502 for a home that did not begin, 505
// for one that did not end.
void Legacy_Motion_PLC::RunZHome() {
  switch (z_home_.currentState.load(std::memory_order_relaxed)) {
    case kHIdle:
      if (!RequestPending(kZ, kHomeRequest)) return;
      z_home_.Set(kHStart);
      [[fallthrough]];
    case kHStart:
      SetBit(kZHome, true);
      ResetTimer(kTZHome);
      return z_home_.Set(kHWaitBegin);
    case kHWaitBegin:
      if (Bit(kZHoming)) {
        SetBit(kZHome, false);
        ResetTimer(kTZHome);
        return z_home_.Set(kHWaitEnd);
      }
      if (TimerExpired(kStartMs, kTZHome)) {
        SetBit(kZHome, false);
        RaiseAxisError(kZ, 502, 0, 0, 0);
        z_home_.Set(kHIdle);
        EndRequest(kZ, kHomeRequest);
      }
      return;
    case kHWaitEnd:
      if (Bit(kZHoming)) {
        if (TimerExpired(kEndMs, kTZHome)) {
          RaiseAxisError(kZ, 505, 0, 0, 0);
          z_home_.Set(kHIdle);
          EndRequest(kZ, kHomeRequest);
        }
        return;
      }
      ResetTimer(kTZHome);
      return z_home_.Set(kHEnd);
    case kHEnd:
      SetBit(kZHome, false);
      z_home_.Set(kHIdle);
      return EndRequest(kZ, kHomeRequest);
    default:
      return;
  }
}

// A jog lasts as long as its request stands: the caller starts it by setting the request and stops
// it by withdrawing it. One machine serves the three axes, with the bits, timer and start error
// taken from the table.
void Legacy_Motion_PLC::RunJog(int axis) {
  const JogBits& b = kJogs[axis];
  QELphase& phase = jog_[axis];
  // X and Y also react to a request withdrawn before the busy bit rises, and to the error flag
  // while jogging. Z looks at neither of these.
  const bool xy = axis != kZ;
  const auto stop_bits = [this, &b] {
    SetBit(b.forward, false);
    SetBit(b.reverse, false);
  };
  switch (phase.currentState.load(std::memory_order_relaxed)) {
    case kJIdle:
      if (!RequestPending(axis, kJogRequest)) return;
      phase.Set(kJStart);
      [[fallthrough]];
    case kJStart: {
      // A jog returns to its caller at once.
      SignalDone(axis);
      // Any non-zero direction means forward. The two bits are written as opposites, so exactly
      // one of them is up.
      const bool forward = Axis(axis)->jog_direction != 0;
      SetBit(b.forward, forward);
      SetBit(b.reverse, !forward);
      ResetTimer(b.timer);
      phase.Set(kJWaitBegin);
      if (DebugLevel() > 2) {
        if (axis == kX) LogText(GetLog(), LogCategory(), " Xjog Execution");
        if (axis == kZ)
          LogPrint(GetLog(), LogCategory(), " ZJog Execution Direction:%d", forward ? 1 : 0);
      }
      return;
    }
    case kJWaitBegin:
      // A short tap on X or Y can end before the unit reports busy. kJEnd then drops the bits on
      // the next call, without waiting for a rise that may not come.
      if (xy && !RequestPending(axis, kJogRequest)) return phase.Set(kJEnd);
      if (Bit(b.busy)) {
        ResetTimer(b.timer);
        return phase.Set(kJWaitRelease);
      }
      if (TimerExpired(kStartMs, b.timer)) {
        stop_bits();
        RaiseAxisError(axis, b.no_start, 0, 0, 0);
        phase.Set(kJIdle);
        // The request must be cleared here. Left standing, it would make the idle state start the
        // same failed jog again on the next call.
        EndRequest(axis, kJogRequest);
      }
      return;
    case kJWaitRelease:
      // The jog runs on only while the caller still asks for it and the unit is still busy. A busy
      // bit that falls by itself ends the jog just as a release does.
      if (RequestPending(axis, kJogRequest) && Bit(b.busy) && (!xy || !Bit(kErrorFlag))) return;
      stop_bits();
      // Cleared at the moment of release and not at the end, so a request that shows up during the
      // stop can only be a new one, which kJEnd leaves standing.
      ClearRequest(axis, kJogRequest);
      return phase.Set(kJWaitEnd);
    case kJWaitEnd:
      if (Bit(b.busy)) {
        if (TimerExpired(kEndMs, b.timer)) {
          RaiseAxisError(axis, 504, 0, 0, 0);
          phase.Set(kJIdle);
          EndRequest(axis, kJogRequest);
        }
        return;
      }
      ResetTimer(b.timer);
      return phase.Set(kJEnd);
    case kJEnd:
      // The jog's request was withdrawn before it got here; one standing now is the caller's
      // next jog, made while the unit was still stopping, and is left for the idle state.
      stop_bits();
      phase.Set(kJIdle);
      return SignalDone(axis);
    default:
      return;
  }
}

// Steps 10, 20, 30 and 40 are: raise the command, wait for busy, wait for its fall, finish. The
// request is tested on each call, so the sequence advances only while it stands, and finish clears
// it before waking the waiter.
void Legacy_Motion_PLC::RunWiperCycle() {
  UnitCommandState& c = UnitCommands();
  if (c.WiperCycleRequest.load(std::memory_order_acquire) == 0) return;
  const auto finish = [&c] {
    c.WiperCycleRequest.store(0, std::memory_order_release);
    WiperDone();
  };
  switch (wiper_cycle_state_) {
    case 10:
      SetBit(kWiperCycle, true);
      ResetTimer(kTWiperCycle);
      wiper_cycle_state_ = 20;
      return;
    case 20:
      if (Bit(kExecuting)) {
        SetBit(kWiperCycle, false);
        wiper_cycle_state_ = 30;
        return ResetTimer(kTWiperCycle);
      }
      if (TimerExpired(kStartMs, kTWiperCycle)) {
        SetBit(kWiperCycle, false);
        RaiseAxisError(kWiperAxis, 503, 0, 0, 0);
        // Going back to step 10 before finishing makes the next request begin with a fresh command
        // rather than in the middle of the wait.
        wiper_cycle_state_ = 10;
        finish();
      }
      return;
    case 30:
      if (!Bit(kExecuting)) {
        wiper_cycle_state_ = 40;
        return ResetTimer(kTWiperCycle);
      }
      if (TimerExpired(kEndMs, kTWiperCycle)) {
        SetBit(kWiperCycle, false);
        RaiseAxisError(kWiperAxis, 506, 0, 0, 0);
        wiper_cycle_state_ = 10;
        finish();
      }
      return;
    default:  // 40
      SetBit(kWiperCycle, false);
      wiper_cycle_state_ = 10;
      return finish();
  }
}

// Works like the wiper cycle, but raises one of three position bits according to the mode. It has
// its own step variable and timer, so its progress is kept apart from the cycle's.
void Legacy_Motion_PLC::RunWiperMove() {
  UnitCommandState& c = UnitCommands();
  if (c.WiperMoveRequest.load(std::memory_order_acquire) == 0) return;
  const auto stop_bits = [this] {
    SetBit(kWiperHome, false);
    SetBit(kWiperEnd, false);
    SetBit(kWiperDown, false);
  };
  // Its time-outs wake the waiter too, which then fails on the raised error.
  const auto finish = [&c] {
    c.WiperMoveRequest.store(0, std::memory_order_release);
    WiperDone();
  };
  switch (wiper_move_state_) {
    case 10: {
      // The mode is read once, so the three bits and the log line agree. Mode 1 raises the home
      // bit, 2 the end bit and 0 the down bit; with 2, only kWiperEnd goes up.
      const int position = c.WiperMoveMode;
      if (position > 3) RaiseAxisError(kWiperAxis, 514, 0, 0, 0);
      SetBit(kWiperHome, position == 1);
      SetBit(kWiperEnd, position == 2);
      SetBit(kWiperDown, position == 0);
      wiper_move_state_ = 15;
      ResetTimer(kTWiperMove);
      if (DebugLevel() > 0)
        LogPrint(GetLog(), LogCategory(), "Move Wiper to %s",
                 position == 1 ? "Start" : position == 2 ? "End" : "Down");
      return;
    }
    case 15:
      if (Bit(kExecuting)) {
        wiper_move_state_ = 20;
        // The position bit drops as soon as the unit reports busy, and the timer restarts so that
        // the 90 s cover the movement alone.
        stop_bits();
        ResetTimer(kTWiperMove);
        if (DebugLevel() > 0) LogText(GetLog(), LogCategory(), "Move Wiper Begin");
        return;
      }
      if (TimerExpired(kStartMs, kTWiperMove)) {
        stop_bits();
        wiper_move_state_ = 10;
        RaiseAxisError(kWiperAxis, 503, 0, 0, 0);
        finish();
      }
      return;
    case 20:
      if (!Bit(kExecuting)) {
        wiper_move_state_ = 30;
        return ResetTimer(kTWiperMove);
      }
      if (TimerExpired(kEndMs, kTWiperMove)) {
        wiper_move_state_ = 10;
        RaiseAxisError(kWiperAxis, 506, 0, 0, 0);
        finish();
      }
      return;
    default:  // 30
      wiper_move_state_ = 10;
      if (DebugLevel() > 0) LogText(GetLog(), LogCategory(), "Move Wiper done");
      return finish();
  }
}

// While idle it copies the encoder values on each call. A fetch makes the unit supply them anew
// through a request bit and a ready bit, and copying pauses until the ready bit answers.
void Legacy_Motion_PLC::RunEncoders() {
  const auto end = [this] {
    encoder_request_.store(false, std::memory_order_release);
    SetBit(kEncoderRequest, false);
  };
  switch (encoder_phase_.currentState.load(std::memory_order_relaxed)) {
    case kEIdle:
      CopyEncoders();
      if (!encoder_request_.load(std::memory_order_acquire)) return;
      encoder_phase_.Set(kEWaitReadyOff);
      [[fallthrough]];
    case kEWaitReadyOff:
      // The ready bit must be down before the request goes up, otherwise a ready left from the
      // previous fetch would pass for the new answer. A time-out here carries 3 as its third
      // argument and the one in kEWait carries 2, which tells the two apart.
      if (!Bit(kEncoderReady)) return encoder_phase_.Set(kESendCmd);
      if (TimerExpired(kStartMs, kTEncoder)) {
        RaiseError(500, 100, 3, 0);
        encoder_phase_.Set(kEIdle);
        end();
      }
      return;
    case kESendCmd:
      SetBit(kEncoderRequest, true);
      ResetTimer(kTEncoder);
      return encoder_phase_.Set(kEWait);
    case kEWait:
      if (Bit(kEncoderReady)) {
        encoder_phase_.Set(kEEnd);
        // The values are taken in the call that sees the ready bit, before the request bit that
        // asked for them is dropped.
        CopyEncoders();
        SetBit(kEncoderRequest, false);
        return ResetTimer(kTEncoder);
      }
      if (TimerExpired(kStartMs, kTEncoder)) {
        RaiseError(500, 100, 2, 0);
        encoder_phase_.Set(kEEnd);
        end();
      }
      return;
    default:  // END
      encoder_phase_.Set(kEIdle);
      return end();
  }
}
