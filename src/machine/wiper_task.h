#pragma once
// The wiper cycle of model 8: the wiper has no position drive, a relay of the winder and wiper
// inverter moves it and the "Wiper down" switch of the same inverter reports it home. The task
// runs one stroke per move request (relay on until the wiper has left the switch and come back)
// and notices the end of a manual jog of the relay.
//
// Threads: the task runs on the automation loop only. The move request (UnitCommands()
// .WiperMoveRequest) and the jog relay (UnitCommands().WiperJogOut) come from the command
// executor, which resets WiperDoneEvent before it publishes the request.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"

// The wiper's switch, bound by the model-8 builder to digital input 4 of the winder and wiper
// inverter (1: the wiper is down).
struct WiperCycleRecord {
  Relaxed<std::uint8_t> WiperDown;
};
WiperCycleRecord& WiperCycle();

// The error raised before WiperDoneEvent is set when a stroke ends away from the switch, so that
// the waiting command fails: code 55, sub-code 1, "<Wiper out of position!>".
constexpr int kWiperOutOfPositionError = 55;
constexpr int kWiperOutOfPositionSub = 1;
// Registers the error's text (machine start, before the loop runs).
void CTRL_RegisterWiperErrors();

// The cycle callback (null argument).
void CTRL_WiperCycleTask(void* argument);
// The task's state: 0 IDLE, 1 WAIT HOME OUT, 2 WAIT HOME IN, 3 MOVE END, 4 JOG END.
int CTRL_WiperCycleState();
// Forgets the task's phase, timers and remembered relay (tests; a machine restart keeps them).
void CTRL_ResetWiperCycle();
