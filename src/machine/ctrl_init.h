#pragma once
// The initialisation sequence: homes the head height, parks the wiper, checks the belt,
// calibrates and homes the carriage and closes the capping, then makes the machine operational.
//
// Threads: CTRL_StartInitSequence runs on the start-up page's thread and starts one sequence
// thread; one sequence at a time, and none while the machine control starts, stops or restarts.

#include <cstdint>

// Starts the sequence's thread and returns at once; false (logged) when a sequence runs already
// or the machine control is starting, stopping or restarting.
bool CTRL_StartInitSequence();
// The thread's body: machine state 3 when the sequence succeeds, else 1.
void CTRL_InitThread();
// The sequence itself, on the caller's thread; true when the machine is initialised.
bool CTRL_InitSequence();
// True while a sequence runs.
bool CTRL_InitSequenceRunning();

// The pause start time of local mode (Unix seconds), kept with the modes.
void CTRL_SetPauseStartTime(std::int64_t seconds);
std::int64_t CTRL_PauseStartTime();
