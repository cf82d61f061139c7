#pragma once
// The machine builder of models 10, 11 and 14: the I/O module carrier, the carriage (X) and media
// (Y) drives and the roll drives of one of three roll variants, bound to the machine record, with
// the roll units and this generation's cycle callbacks.
//
// Threads: the builder runs while the machine control starts (the loop is not running). The I/O
// module's bound bytes are written by the loop's binding copies and read or written elsewhere
// through IoLoad/IoStore; the other members are relaxed atomics.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "machine/plotter.h"

// What these machines keep beside the machine tasks' record (machine/machine_tasks.h), which
// holds the keys, dryer, IR lamp and vacuum points the builder binds.
struct Model10Record {
  // The I/O module's "Power off" output.
  Relaxed<std::uint8_t> power_off;
  // The wiper's pitch for its calibration and moves.
  Relaxed<std::int32_t> wiper_pitch;
  // No safety controller on these models nor on model 8, whose builder sets them too: both 1.
  Relaxed<std::uint8_t> safety_line_status;
  Relaxed<std::uint8_t> safety_operational;
};
Model10Record& Model10();

// Builds the machine (always true: a device the factory could not make leaves its slot empty).
bool CTRL_BuildModel10Machine(PLOTTER& machine);
