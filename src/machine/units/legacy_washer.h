#pragma once
// The belt washer of the older machine generation (models 0 to 6): raised and lowered by one
// output of the motion unit ("Washer"), presented as a device with one axis so that the machine
// commands move it with an ordinary move request (target not 0 raise, 0 lower) and wait on the
// axis's done event. The washer reports no position: it counts as raised 3.5 s after the raise
// command, lowered 5.5 s after the lower command, or at once when it already stands there.
//
// Threads: requests come from the machine commands (QELdrv::Move); Execute runs on the loop. The
// raise command and the machine's washer state are relaxed atomics the motion unit and the
// machine commands read.

#include <cstdint>

#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"

class Legacy_WasherUnit final : public QELdrv {
 public:
  // Registers the washer time-out task as a cycle callback of the machine.
  Legacy_WasherUnit(const char* name, int unit_id);
  ~Legacy_WasherUnit() override;

  void Execute() override;

  enum State : int { kIdle = 0, kWait = 1, kDone = 2, kError = 3 };
  int PhaseState() const { return phase_.currentState.load(); }

 private:
  QELphase phase_;
  IntervalTimer timer_;
  int wait_ms_ = 0;
};

// The value the motion unit sends as its "Washer" output (1 raise, 0 lower).
Relaxed<std::uint8_t>& LegacyWasherRaiseCommand();
