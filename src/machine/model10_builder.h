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

struct Model10Record {
  // I/O module points.
  std::uint8_t power_off = 0;
  std::uint8_t phases_ok = 0;
  std::uint8_t ir_lamps_ok = 0;
  std::uint8_t ir_enable = 0;
  std::uint8_t dryer_fan_thermal = 0;
  std::uint8_t dryer_heater_thermal = 0;
  std::uint8_t dryer_fan = 0;
  std::uint8_t dryer_heater = 0;
  std::uint8_t external_dryer = 0;
  std::uint8_t vacuum[5] = {};
  // The wiper's pitch for its calibration and moves.
  Relaxed<std::int32_t> wiper_pitch;
  // 3 narrow, 5 wide.
  Relaxed<std::uint8_t> vacuum_zones;
  // No safety controller on these models: both stay 1.
  Relaxed<std::uint8_t> safety_line_status;
  Relaxed<std::uint8_t> safety_operational;
};
Model10Record& Model10();

// Builds the machine (always true: a device the factory could not make leaves its slot empty).
bool CTRL_BuildModel10Machine(PLOTTER& machine);

// The cycle callbacks of this generation that other units provide; the builder registers a
// task that is not there under its name only (the recording factory still sees it).
struct Model10Tasks {
  void (*dryer_and_ir)(void*) = nullptr;
  void (*media_move)(void*) = nullptr;
  void (*vacuum_zones)(void*) = nullptr;
  void (*phase_check)(void*) = nullptr;
  void (*feeder_vacuum)(void*) = nullptr;
};
Model10Tasks& CTRL_Model10Tasks();
