#pragma once
// Model 8 ("-vz3"): its machine builder, its front buttons and its roll control. The builder
// creates the X and Y servo drives and the two frequency inverters of the rolls (the winder's
// also moves the wiper), binds them to the machine record and registers the model's cycle
// callbacks: wiper cycle, dryer, roll operation, in this order after the unit builders' own.
//
// Threads: the builder runs on the thread that starts the machine control, before the loop;
// the roll task and the front buttons run on the loop. The automatic-mode requests, the job
// state and the learned directions are shared with other threads as relaxed atomics; the
// direction parameters are written off the loop (CTRL_RefreshModel8Rolls).

#include <cstdint>

#include "frameworklib/automation/relaxed.h"

class PLOTTER;

// The rolls' jog buttons as the inverters report them (digital inputs 2 and 3 of each); the roll
// task also drives the unwinder's while it brings the dancer back after automatic mode. The
// dancer switches are status 172 (unwinder) and the winder's upper-limit input behind status 171.
struct Model8RollRecord {
  Relaxed<std::uint8_t> UnwinderForward;
  Relaxed<std::uint8_t> UnwinderReverse;
  Relaxed<std::uint8_t> WinderForward;
  Relaxed<std::uint8_t> WinderReverse;
};
Model8RollRecord& Model8Rolls();

// The builder of group kBuilderModel8 (always true: a device that cannot be made leaves its slot
// empty and the fieldbus reports it when the loop starts). The release function gives nothing
// back of its own: CTRL_ReleaseDevices releases the slots, the shared winder and wiper inverter
// once per slot.
bool CTRL_BuildModel8Machine(PLOTTER& machine);
void CTRL_ReleaseModel8Machine(PLOTTER& machine);

// Posts panel commands for the media-forward and pause buttons on their pressed edges (loop).
void CTRL_HandleFrontButtons();

// The roll operation of model 8 (cycle callback, null argument).
void CTRL_Model8RollTask(void* argument);
// Copies the learned roll directions between their parameters and the task (off the loop).
void CTRL_RefreshModel8Rolls();
// Forgets the task's phases, timers and remembered values (tests).
void CTRL_ResetModel8Rolls();
// The phases' states: "UnWinder CCS", "Winder Keyb", "Unwinder Keyb".
int CTRL_Model8RollMode();
int CTRL_Model8WinderKeys();
int CTRL_Model8UnwinderKeys();
