#include "machine/units/legacy_washer.h"

#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/device_factory.h"

namespace {

constexpr int kRaiseMs = 3500;
constexpr int kLowerMs = 5500;

}  // namespace

Relaxed<std::uint8_t>& LegacyWasherRaiseCommand() {
  static Relaxed<std::uint8_t> command;
  return command;
}

Legacy_WasherUnit::Legacy_WasherUnit(const char* name, int unit_id) : QELdrv(name, unit_id) {
  LegacyWasherRaiseCommand() = 0;
  UnitCommands().WasherUp = 0;
  phase_.Init("Washer raise", {"IDLE", "WAIT", "DONE", "ERROR"});
  CTRL_AddCycleTask(CTRL_WasherTimeoutTask, "CTRL_WasherTimeoutTask");
}

Legacy_WasherUnit::~Legacy_WasherUnit() = default;

void Legacy_WasherUnit::Execute() {
  if (!RequestPending(0, kMoveRequest)) return;
  Relaxed<std::uint8_t>& raise = LegacyWasherRaiseCommand();
  Relaxed<std::uint8_t>& raised = UnitCommands().WasherUp;
  switch (phase_.currentState.load(std::memory_order_relaxed)) {
    case kIdle: {
      // Any target but 0 raises.
      const bool up = Axis(0)->move_target != 0;
      raise = up ? 1 : 0;
      wait_ms_ = up ? kRaiseMs : kLowerMs;
      timer_.start = 0;
      phase_.Set(kWait);
      return;
    }
    case kWait:
      // The first call starts the timer; a washer already there is done at once.
      if (!timer_.Elapsed(wait_ms_) && raised != raise) return;
      phase_.Set(kDone);
      [[fallthrough]];
    case kDone:
      raised = raise.Load();
      phase_.Set(kIdle);
      // Cleared before the done event wakes a waiter, whose next request must not be lost.
      ClearRequest(0, kMoveRequest);
      SignalDone(0);
      return;
    default:
      return;
  }
}
