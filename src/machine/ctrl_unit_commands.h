#pragma once
// The unit commands of the executor: media feed, capping, belt washer, wiping and wiper, roll
// mode and roll diameters. CTRL_ExecuteCommand refuses a command in progress, logs it and hands
// it here on the caller's thread.
//
// Whoever serves a wiper request (the wiper cycle task, the legacy motion unit, a stand-in)
// raises its error before it sets WiperDoneEvent, so that a failed stroke fails the wait through
// the command-error event.

#include <atomic>
#include <cstdint>

#include "frameworklib/automation/relaxed.h"

// Codes 1, 10 to 15, 20 and 21.
bool CTRL_IsUnitCommand(int code);
// The commands whose completion event the executor resets when it accepts them (those that
// never run a command on their own event): 10, 11, 20 and 21.
bool CTRL_UnitCommandClaims(int code);
// Carries the command out; a: the six arguments. With wait the result of the wait, else 0.
int CTRL_RunUnitCommand(int code, bool wait, const int* a);

// The executor's unit state and the requests it hands to the units.
struct UnitCommandState {
  Relaxed<std::uint8_t> FindDiametersRunning;
  Relaxed<std::uint8_t> WasherBusy;
  Relaxed<std::int32_t> UW_OpmodeCounter;
  // Automatic-mode requests: built-in winder, unwinder and feeder, external winder, external
  // unwinder (0 off, 1 automatic, 2 the built-in rolls' mode 2).
  enum Roll : int { kWinder = 0, kUnwinder, kFeeder, kExtWinder, kExtUnwinder, kRolls };
  Relaxed<std::uint8_t> EnableAutoMode[kRolls];
  Relaxed<std::int32_t> ExtUnwinderDirection;
  // The washer unit's up input.
  Relaxed<std::uint8_t> WasherUp;
  // The wiper cycle task's jog output and move request (mode, then the request published by a
  // release store); the legacy unit's wiper-cycle request.
  Relaxed<std::uint8_t> WiperJogOut;
  Relaxed<std::int32_t> WiperMoveMode;
  std::atomic<std::uint8_t> WiperMoveRequest{0};
  std::atomic<std::uint8_t> WiperCycleRequest{0};
};
UnitCommandState& UnitCommands();
