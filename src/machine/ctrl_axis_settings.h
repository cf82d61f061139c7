#pragma once
// The drive settings that the motion parameters give (ramps, limits, jog and homing speeds, belt
// unit settings, the PMU limits) and the two carriage service procedures: the speed calibration
// against the legacy motion unit's measured speed and the dual X-encoder check.
//
// Threads: CTRL_ApplyAxisSettings writes the axis values without a lock (single stores) and the
// rest under the settings mutex; the service procedures run on the page command's thread and
// wait on their commands there. Every member is a relaxed atomic.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "machine/plotter.h"

struct AxisSettingsRecord {
  // Counts a Z move of the legacy motion unit may end off its target.
  Relaxed<std::int32_t> ZPositionTolerance;
  // The PMU pressure limits in mbar.
  Relaxed<std::int32_t> PmuNegativeMin;
  Relaxed<std::int32_t> PmuNegativeMax;
  Relaxed<std::int32_t> PmuPositiveMin;
  Relaxed<std::int32_t> PmuPositiveMax;
  // What the belt tasks read: the IR power output's scale and raw value, the heaters' time-out
  // (one copy for the tasks, one for the legacy unit's parameter page with its page value), the
  // dryer power and temperature, the extraction factor and delay, the pressure-roll time-out.
  ScaledPoint IrPowerOut;
  Relaxed<std::int32_t> IrPowerRaw;
  Relaxed<std::int32_t> HeatersTimeout;
  Relaxed<std::int32_t> HeatersTimeoutPage;
  Relaxed<std::int32_t> HeatersTimeoutPageValue;
  Relaxed<std::int32_t> DryerPower;
  Relaxed<std::int32_t> DryerTemperature;
  Relaxed<float> ExtractionFactor;
  Relaxed<std::int32_t> ExtractionDelay;
  Relaxed<std::int32_t> PressureRollTimeout;
  // The speed calibration's progress per speed step, forward and reverse: 1 running, 3 done.
  Relaxed<std::uint8_t> CalibrationProgress[3][2];
  // Set by the dual-encoder check at its start; the advanced-tests page clears it to stop.
  Relaxed<std::uint8_t> DualEncoderCheckRunning;
};
AxisSettingsRecord& AxisSettings();

// Pushes the motion parameters into the drives and the machine record; push (taken as 0 before
// the machine is ready, under "-no_ctrl" or "-no_motion") asks the legacy motion unit to send its
// parameters. A ramp of 0 or less keeps the acceleration it would give, with a log line.
void CTRL_ApplyAxisSettings(int push, int unused);
// A jog stop to the X, Y and Z axes that exist.
void CTRL_StopAllAxes();
// 1 when the carriage came back and the capping closed at the end, else 0.
int CTRL_CalibrateCarriageSpeed();
// Steps across the printing width writing "dual_x_enc_check.txt"; 1 when the carriage came back
// and the capping closed at the end, else 0.
int CTRL_CheckDualXEncoders();

// The calibration's expected measurement of speed step s (0-2): trunc((s x 10000 + 20000) x
// resolution / divisor); -1 when it does not fit 31 bits or the divisor is not positive.
std::int64_t CTRL_CalibrationTarget(int step, double resolution_cpi, int divisor);
