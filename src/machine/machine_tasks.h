#pragma once
// The smaller cycle callbacks of models 8, 10, 11 and 14: the dryer of model 8, the dryer and IR
// lamps of the newer models, the vacuum zones, the mains phases, the media-forward and pause keys
// with the belt's jog-speed adjustment, and the feeder vacuum; with the machine-record variables
// the builders bind for them.
//
// Threads: the tasks run on the automation loop once per cycle and never wait. The record's
// members are written whole (relaxed atomics): inputs by the loop's binding copies, outputs by
// the tasks. The parameters the tasks read are copied off the loop by CTRL_RefreshMachineTasks
// (machine start, every timed-events tick); what a task must write to a parameter it hands to the
// next refresh.
//
// Channels of the I/O image the tasks use directly (the builders bind the points to them): output
// 72 dryer request, output 74 IR request, output and status 69 vacuum plate, status 63 model 8's
// dryer thermal switch, status 64 and 65 the dryer fan and heater thermal switches, status 75
// "IR lamps OK", status 185 and 188 the combined media-forward and pause buttons (written by the
// media-move task), status 67 the media feed state.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "machine/plotter.h"

struct MachineTasksRecord {
  static constexpr int kVacuumZones = 5;
  static constexpr int kRollKeys = 4;

  // Dryer.
  Relaxed<std::uint8_t> DryerHeater;    // relay or I/O output "Dryer heater"
  Relaxed<std::uint8_t> DryerFan;       // "Dryer fan" (models 10, 11, 14)
  Relaxed<std::uint8_t> ExternalDryer;  // the external dryer's output (models 10, 11, 14)
  ScaledPoint DryerAnalogOut;           // model 8 with a sensor: 0 or 10000 (factor 10000)
  ScaledPoint DryerTemperature;         // model 8: degrees = raw x 0.01
  // IR lamps.
  ScaledPoint IrPower;  // the task writes the raw word: trunc(percent x 655.35)
  Relaxed<std::uint8_t> IrEnable;
  // Vacuum zones, zone 1 first; the builder stores how many the machine has (3 up to 2300 mm,
  // else 5).
  Relaxed<std::uint8_t> VacuumZone[kVacuumZones];
  Relaxed<std::uint8_t> VacuumZoneCount;
  // Keys.
  Relaxed<std::uint8_t> FrontMediaForwardKey;
  Relaxed<std::uint8_t> RearMediaForwardKey;
  Relaxed<std::uint8_t> FrontPauseKey;
  Relaxed<std::uint8_t> RearPauseKey;
  // The roll keys that adjust the belt's jog speed: front "Unwinder Fwd", the unwinder drive's
  // jog forward, front "Winder Fwd", the big-roll winder's jog forward; the reverse ones the
  // same order. A key the machine lacks stays 0.
  Relaxed<std::uint8_t> RollKeyForward[kRollKeys];
  Relaxed<std::uint8_t> RollKeyReverse[kRollKeys];
  // Others.
  Relaxed<std::uint8_t> PhasesOk;
  Relaxed<std::uint8_t> FeederNotReady;
  // The feeder's winder reverse request that the feeder vacuum raises while the winder's
  // direction is learned (the roll control jogs the winder back while it is set).
  Relaxed<std::uint8_t> FeederWinderReverseRequest;
};
MachineTasksRecord& MachineTasks();

// ---- cycle callbacks (loop thread, null argument) ----
void CTRL_Model8DryerTask(void* argument);
void CTRL_DryerAndIRTask(void* argument);
void CTRL_DryerTask(void* argument);
void CTRL_IRLampTask(void* argument);
void CTRL_VacuumZonesTask(void* argument);
void CTRL_PhaseCheckTask(void* argument);
void CTRL_MediaMoveTask(void* argument);
void CTRL_FeederVacuumTask(void* argument);

// ---- off the loop ----
// Copies the parameters the tasks read and carries out the parameter writes they handed over.
void CTRL_RefreshMachineTasks();
// Forgets the tasks' remembered values, timers, phases and flags, then refreshes (tests; a
// machine restart keeps them).
void CTRL_ResetMachineTasks();
// The phase "Media move": 0 IDLE, 1 PRESSED, 2 WAIT RELEASE, 3 MOVING, 4 STOP.
int CTRL_MediaMoveState();
