#pragma once
// The pressure management unit on the ink-supply board: the tank cycles that keep the vacuum and
// pressure tanks charged, the meniscus sensor's calibration, the faults, and the meniscus
// controller that drives the pressure regulator.
//
// Threads: CTRL_PmuPressureTask runs on the loop thread only; the ink-supply page writes the
// fault latch, the manual hold and the calibration values from the user-interface thread. Every
// shared member is a relaxed atomic.

#include <atomic>
#include <cstdint>

#include "frameworklib/automation/relaxed.h"

enum PmuStatus : int {
  kPmuConfig = 0,
  kPmuInit = 1,
  kPmuCalibrating = 2,
  kPmuIdle = 3,
  kPmuStart = 4,
  kPmuRunNegative = 5,
  kPmuRunPositive = 6,
  kPmuFault = 7,
  kPmuWaitReset = 8,
};
enum PmuPidState : int {
  kPidWaiting = 0,
  kPidInit = 1,
  kPidRunning = 2,
  kPidPaused = 3,
  kPidDisabled = 4,
};

struct PmuRecord {
  Relaxed<std::uint8_t> FaultLatch;
  Relaxed<std::uint8_t> ManualHold;
  Relaxed<std::uint16_t> FillUpActive;
  // 1 CKD regulator and sensor, 2 high-precision sensor; 0 until configured.
  Relaxed<std::int32_t> Version;
  Relaxed<std::int32_t> CalibrationRaw;
  Relaxed<std::int32_t> CalibrationMbar;
  Relaxed<std::int32_t> ZeroRaw;
  // 0 "NONE", 1 "PARAMETERS", 2 "EEPROM".
  Relaxed<std::int32_t> CalibrationSource;
  Relaxed<std::int32_t> LastVacuumCycleS;
  Relaxed<std::int32_t> LastPressureCycleS;
  Relaxed<std::int32_t> Status;
  Relaxed<std::int32_t> PidState;
  Relaxed<std::int32_t> Overflows;
  // A constant text for the ink-supply page.
  std::atomic<const char*> StatusText{""};
};
PmuRecord& Pmu();

// A calibration point the zero reading can be taken against: at least 10 counts above it (a
// closer point would divide by almost nothing or flip the sign). The zero calibration at the
// PMU's start and the operator's calibration both apply it.
constexpr std::int32_t kPmuMinCalibrationSpan = 10;
inline bool PmuCalibrationSpanValid(std::int32_t calibration_raw, std::int32_t zero_raw) {
  return static_cast<std::int64_t>(calibration_raw) - zero_raw >= kPmuMinCalibrationSpan;
}

// One step of the status machine and the meniscus controller (a cycle callback).
void CTRL_PmuPressureTask(void* argument);
// Forgets the task's phases, timers and task-local values (tests; a restart keeps them).
void CTRL_ResetPmuTask();
