/*
 * Steps a relay-driven wiper stroke as a state machine that advances at most one state per call of
 * the task. A move request switches the relay on; the home switch has to open and close again
 * within time limits, the relay goes off, and after a settling pause the switch decides whether
 * the error is raised before the done event is set. Phase, timers and the last relay value sit in
 * one heap object that State makes on demand.
 */
#include "machine/wiper_task.h"

#include <atomic>

#include "app/core/plx_startup.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/timing.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/plotter.h"

namespace {

// The order matches the names given to Define, and CTRL_WiperCycleState hands these numbers out,
// so a change here has to be made there too.
enum WiperState : int { kIdle = 0, kWaitHomeOut, kWaitHomeIn, kMoveEnd, kJogEnd };

constexpr int kLeaveLimitMs = 2000;
constexpr int kReturnLimitMs = 10000;
constexpr int kSettleMs = 100;
constexpr int kJogEndMs = 250;

struct CycleState {
  CycleState() {
    phase.Define("Wiper cycle", {"IDLE", "WAIT HOME OUT", "WAIT HOME IN", "MOVE END", "JOG END"});
  }
  QELphase phase;
  IntervalTimer end_timer;
  IntervalTimer stroke_timer;
  // Updated in IDLE alone, so the relay going on and off within a stroke is not taken for a jog by
  // hand.
  int relay_seen = 0;
};

std::atomic<CycleState*>& StatePtr() {
  static std::atomic<CycleState*> state{nullptr};
  return state;
}

// Made off the loop where possible (registration, reset); the first call makes it otherwise.
CycleState& State() {
  CycleState* s = StatePtr().load(std::memory_order_acquire);
  if (s == nullptr) {
    s = new CycleState;
    StatePtr().store(s, std::memory_order_release);
  }
  return *s;
}

void Enter(CycleState& s, int state) { s.phase.Set(state); }

// The end timer is cleared together with the relay, so that MOVE END counts its 100 ms from the
// relay's release.
void RelayOff(IntervalTimer& end_timer) {
  UnitCommands().WiperJogOut = 0;
  end_timer.start = 0;
}

}  // namespace

WiperCycleRecord& WiperCycle() {
  static WiperCycleRecord* record =
      new WiperCycleRecord;  // the loop may outlive static destruction
  return *record;
}

void CTRL_RegisterWiperErrors() {
  RegisterError(kWiperOutOfPositionError, kWiperOutOfPositionSub, "<Wiper out of position!>", 32);
  State();
}

int CTRL_WiperCycleState() {
  // Makes no state object: until one exists the answer is IDLE.
  const CycleState* s = StatePtr().load(std::memory_order_acquire);
  return s != nullptr ? s->phase.currentState.load() : kIdle;
}

// The task must not be running meanwhile: it works on a reference to the object deleted here.
void CTRL_ResetWiperCycle() {
  delete StatePtr().exchange(nullptr);
  State();
}

void CTRL_WiperCycleTask(void*) {
  CycleState& s = State();
  UnitCommandState& c = UnitCommands();
  const bool down = WiperCycle().WiperDown != 0;
  switch (s.phase.currentState.load(std::memory_order_relaxed)) {
    case kIdle:
      if (c.WiperMoveRequest.load(std::memory_order_acquire) != 0) {
        c.WiperJogOut = 1;
        Enter(s, kWaitHomeOut);
        s.stroke_timer.start = 0;
      } else if (const int relay = c.WiperJogOut != 0 ? 1 : 0; relay != s.relay_seen) {
        // A jog by hand: its off edge ends in JOG END.
        s.relay_seen = relay;
        if (relay == 0) {
          s.end_timer.start = 0;
          Enter(s, kJogEnd);
        }
      }
      break;
    case kWaitHomeOut:
      if (!down) {
        Enter(s, kWaitHomeIn);
        s.stroke_timer.start = 0;
      } else if (s.stroke_timer.Elapsed(kLeaveLimitMs)) {
        RelayOff(s.end_timer);
        Enter(s, kMoveEnd);
      }
      break;
    case kWaitHomeIn:
      // Home or overdue, the relay goes off the same way. MOVE END reads the switch again, so a
      // wiper that coasts off it while settling is still reported.
      if (down || s.stroke_timer.Elapsed(kReturnLimitMs)) {
        RelayOff(s.end_timer);
        Enter(s, kMoveEnd);
      }
      break;
    case kMoveEnd:
      if (s.end_timer.Elapsed(kSettleMs)) {
        if (!down) {
          LogPrint(GetLog(), AppLogCategories[kLogAutomat], "Wiper out of position!");
          // Raised before the event, so the command waiting for the stroke fails.
          Plotter().RaiseError(kWiperOutOfPositionError, kWiperOutOfPositionSub, 0, 0, nullptr);
        }
        Enter(s, kIdle);
        // Cleared before the event is set: a request published right after the event is not lost.
        c.WiperMoveRequest.store(0, std::memory_order_release);
        if (platform::Event* e = Plotter().WiperDoneEvent.load()) e->Set();
      }
      break;
    case kJogEnd:
      if (s.end_timer.Elapsed(kJogEndMs)) Enter(s, kIdle);
      break;
    default:
      Enter(s, kIdle);
      break;
  }
}
