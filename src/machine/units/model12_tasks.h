#pragma once
// The cycle callbacks of models 12 and 13: the carriages' vacuum traps, three debounced alarms
// (mains phases, heads power, fold on the carriage), the built-in unwinder (keys, direction
// search and feeding in fold mode, torque mode with the roll-diameter measurement) and the belt
// heater.
//
// Threads: the tasks run on the automation loop; their state is their own. The parameters they
// read and write are mirrored (CTRL_RefreshModel12Tasks, off the loop), so the cycle never takes
// a parameter's lock. UnwinderTorque and UnwinderStartDiameter are read by other threads.

#include <atomic>
#include <cstdint>

void CTRL_VacuumTrapTask(void* carriages);  // the argument is the number of carriages, 1 or 2
void CTRL_Model12AlarmsTask(void* argument);
void CTRL_UnwinderTask(void* argument);
void CTRL_BeltHeaterTask(void* argument);

// Copies the settings the tasks read and writes back what they changed (machine start, every
// timed-events tick; never the loop).
void CTRL_RefreshModel12Tasks();
// Forgets the tasks' timers, phases and marks and takes the parameters anew (tests).
void CTRL_ResetModel12Tasks();

// The built-in unwinder's torque in percent and the first diameter measured (mm) since the
// direction keys were last released.
struct UnwinderMeasure {
  std::atomic<std::int32_t> torque{5};
  std::atomic<std::int32_t> start_diameter{0};
  std::atomic<std::int32_t> diameter{0};  // the last plausible diameter, mm
};
UnwinderMeasure& Model12Unwinder();

// The plausible range of a roll diameter: the 74 mm core up to the largest roll.
constexpr double kUnwinderCoreMm = 74.0;
constexpr double kUnwinderMaxDiameterMm = 1098.0;
// The diameter from belt travel and unwinder counts, or 0 when the figures give none in the
// plausible range (no travel, no counts, beyond the roll).
int CTRL_UnwinderDiameter(double travel_mm, std::int64_t unwinder_counts, std::int32_t counts_per_rev);
