#pragma once
// The two per-ink state machines that keep the secondary ink tanks on the carriage supplied:
// CTRL_InkPumpsTask runs a tank's pump whenever its level-low input asks for ink, and
// CTRL_FillUpTask runs the fill-up an operator starts per ink (load under vacuum, purge with
// pressure, discharge the air).
//
// Threads: both tasks run on the automation loop thread only and read the settings the ink side
// copied (InkSettings()). The ink-supply page writes ManualPump, the fill-up request byte and
// output 139 + m from its own thread; each is a single byte.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"

enum InkPumpState : int {
  kPumpIdle = 0,
  kPumpStart = 1,
  kPumpStop = 2,
  kPumpMaxLevel = 3,
  kPumpQuickStop = 4,
};

enum FillUpState : int {
  kFillIdle = 0,
  kFillBegin = 1,
  kFillLoad = 2,
  kFillReadyToPurge = 3,
  kFillRaisePressure = 4,
  kFillPurge = 5,
  kFillReadyToDischarge = 6,
  kFillAirDischarge = 7,
  kFillInkLoading = 8,
  kFillWaitDischarge = 9,
  kFillEnd = 10,
};

struct FillUpRecord {
  // Set by the ink-supply page; cleared to cancel (and by the task when it cancels).
  Relaxed<std::uint8_t> request;
  // 1 running, 3 waiting for the other inks, 0 done.
  Relaxed<std::uint8_t> status;
  // Seconds the last load under vacuum took.
  Relaxed<std::uint16_t> load_seconds;
  // Monotonic milliseconds when the current step started.
  Relaxed<std::int64_t> step_start_ms;
};

struct InkPumpsRecord {
  static constexpr int kInks = 8;
  static constexpr int kPumps = 16;  // pump h = ink m + 8 x pump p
  Relaxed<std::uint8_t> ManualPump[kInks];
  FillUpRecord FillUpRequest[kInks];
  // The phases' states, for the pages and the tests.
  Relaxed<std::int32_t> pump_state[kPumps];
  Relaxed<std::int32_t> fill_state[kInks];
};
InkPumpsRecord& InkPumps();

// CTRL_InkPumpsTask (machine/ctrl_units.h) and CTRL_FillUpTask (machine/ctrl_control.h): with a
// text, name the phases (and, for the fill-up, run one step); without, run one step.

// Forgets the phases, timers and first-call flags (tests; a restart keeps them).
void CTRL_ResetInkPumpTasks();
