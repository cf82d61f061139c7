#pragma once
// The unit part of the machine control: the general unit builders, the supervision tasks of the
// automation loop, the roll diameters and fold-sensor thresholds, and the machine record's
// members that they bind and keep (beside PLOTTER's own).
//
// Threads: the builders run while the machine control starts (the loop is not running); the
// tasks run on the loop thread once per cycle. Bound inputs are written by the loop and read by
// other threads, outputs the other way round, each a byte, word, integer or double written
// whole (relaxed atomics). The safety-input table is filled by a builder before the loop runs.

#include <atomic>
#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"
#include "machine/plotter.h"
#include "platform/sync.h"

// The device words and bytes behind a binding: the loop copies plain memory, the program reads
// and writes the same memory as relaxed atomics of the same size.
std::uint8_t* BoundByte(Relaxed<std::uint8_t>& v);
std::uint16_t* BoundWord(Relaxed<std::uint16_t>& v);
std::uint16_t* BoundWord(ScaledPoint& p);
int* BoundInt(Relaxed<std::int32_t>& v);

// One row of the safety-input table; a row with input number 0 ends it.
struct SafetyInput {
  std::uint8_t number = 0;
  std::uint8_t kind = 0;        // 1 cover, 2 external stop
  Relaxed<std::uint8_t> input;  // 1 closed or released
  const char* text = "";
  DelayedFlag delayed;  // the loop's own
  // The delayed input as the loop last read it (0 while the input has dropped), for the other
  // threads.
  Relaxed<std::uint8_t> delayed_output{1};
};

struct UnitsRecord {
  static constexpr int kInks = 8;
  static constexpr int kSafetyInputs = 32;

  // The logical status and output channels as bytes that builders bind to device points: both
  // views are the machine's one I/O image (PLOTTER::Io), entry n being status n and output n, so
  // what a device reports is what CTRL_GetStatus reads and what CTRL_SetOutput writes reaches it.
  struct ChannelBytes {
    Relaxed<std::uint8_t>& operator[](std::size_t channel) const;
  };
  ChannelBytes StatusImage;
  ChannelBytes OutputImage;

  // Wiper board.
  Relaxed<std::int32_t> WiperPosition;
  Relaxed<std::uint8_t> WiperRefDone;
  Relaxed<std::uint8_t> WiperHome;
  Relaxed<std::int32_t> WiperSpeed;
  // The wiper event while no wiper is built (signalled).
  platform::Event OwnWiperDone{true, true};

  // Ink-supply and pressure board.
  Relaxed<std::uint8_t> PumpRequest[16];
  ScaledPoint PressureRegulatorOut;
  ScaledPoint PmuAnalogIn3;
  ScaledPoint PositiveTankIn;
  ScaledPoint NegativeTankIn;
  Relaxed<std::uint8_t> PositiveTankLoad;
  Relaxed<std::uint8_t> NegativeTankLoad;
  Relaxed<std::uint8_t> PmuPumpOut;
  Relaxed<std::uint8_t> DegasserTrapAlarm;
  Relaxed<std::uint16_t> PumpSpeedOut[16];
  Relaxed<std::uint8_t> PumpMode;
  Relaxed<std::uint8_t> ExternalAirSource;

  // Carriage board.
  Relaxed<std::uint8_t> CarriageInputsOdd[16];
  Relaxed<std::uint8_t> CarriageInputsEven[16];

  // Fold and vacuum board.
  Relaxed<std::uint8_t> VacuumFailure;
  ScaledPoint EsbPowerOut;
  Relaxed<std::uint16_t> VacuumPowerOut;
  Relaxed<std::uint8_t> EsbEnable;
  Relaxed<std::uint8_t> EsbDischargeEnable;
  Relaxed<std::uint8_t> VacuumEnable;
  Relaxed<std::uint8_t> FoldReported;

  // Carriage ink heaters (with "-uv").
  ScaledPoint HeaterSetpoint[kInks];
  ScaledPoint HeaterTemperature[kInks];
  ScaledPoint HeaterAux[kInks];

  // Safety and supervision.
  SafetyInput SafetyInputs[kSafetyInputs];
  std::atomic<const char*> CoverText{""};
  std::atomic<const char*> StopText{""};
  Relaxed<std::uint8_t> PreviousPauseRequest;
  Relaxed<std::uint8_t> ServiceModeBlink;
  Relaxed<std::uint8_t> ExternalUnitFailure;
  Relaxed<std::uint8_t> YCoolerOverload;
  Relaxed<std::uint8_t> WasherInstalled;
  Relaxed<std::int32_t> WasherRunTime;
  Relaxed<std::uint8_t> WasherTimedRun;
  // The anti-foam request: milliseconds the washer's anti-foam output stays on, counted down by
  // the washer task; a new request restarts the count.
  Relaxed<std::int32_t> AntifoamCountdownMs;
  Relaxed<std::uint8_t> ZDurabilityRun;
  Relaxed<std::int32_t> ZDurabilityCount;
  Relaxed<std::int32_t> ZDurabilityError;
  Relaxed<std::uint8_t> ZDurabilityFault;
  Relaxed<double> MediaSpeedFactor;
  Relaxed<std::uint8_t> MovingRollEnable;

  // Rolls (set by the model builders) and their diameters.
  Relaxed<std::int32_t> UnwinderCountsPerRev;
  Relaxed<std::int32_t> WinderCountsPerRev;
  Relaxed<double> UnwinderGearRatio;
  Relaxed<double> WinderGearRatio;
  Relaxed<std::int32_t> UnwinderMotorMaxSpeed;
  Relaxed<std::int32_t> WinderMotorMaxSpeed;
  Relaxed<std::int32_t> BeltMotorMaxSpeed;
  Relaxed<double> BeltGearRatio;
  Relaxed<double> BeltRollDiameter;
  ScaledPoint UnwinderDiameter;
  ScaledPoint WinderDiameter;
  Relaxed<double> UnwinderKff;
  Relaxed<double> WinderKff;
  Relaxed<std::int32_t> FoldPauseThreshold;
  Relaxed<std::int32_t> FoldAbortThreshold;
  Relaxed<double> FoldSensibility;
};

UnitsRecord& Units();

// The dryer kind the builders and tasks act on (GetDryerKind; tests put their own).
extern int (*CTRL_DryerKind)();

// ---- general unit builders (the loop is not running) ----
QELdrv* CTRL_AddWiper();
void CTRL_AddInkSupplyPmu(const char* address, bool pmu_flag);
void CTRL_AddCarriage(bool with_z_axis);
void CTRL_AddFoldIo();
// The carriage drive's (X) axis word, power and halt outputs, switch inputs and point names, as
// models 10 to 14 wire it.
void CTRL_BindCarriageDrive(QELdrv& x);
// CTRL_AddCarriageInkHeaters, CTRL_AddDryerLink and CTRL_ReleaseDevices are declared with the
// control (machine/ctrl_control.h).
// The address of CAN node n: "ixxat_can:n" with UseUsbCan, else "vantel_vek:1->can0:n".
const char* CTRL_CanAddress(int node, char* out, int size);

// The loop tasks of the PMU (machine/pmu.h) and the ink pumps (machine/ink_pumps.h) that the
// ink-supply builder registers.
void CTRL_PmuPressureTask(void* argument);
void CTRL_InkPumpsTask(void* argument);

// A halt a task has requested on an axis. The drives stop on the axis's halt byte and nothing
// else clears it, so the task lets go once it no longer asks for it and the axis stands;
// otherwise every later motion of that axis would be stopped.
struct HeldHalt {
  QELdrv* device = nullptr;
  int axis = 0;
};
// The axis's halt request while `request`: the drive's motion state machine halts and ends the
// running request. Released once not requested and the axis stands; a device released by a
// restart since (its slot now holds another or none) is only forgotten. Loop thread.
void CTRL_HoldHalt(HeldHalt& held, QELdrv* device, int axis, bool request);

// ---- supervision tasks (loop thread, once per cycle) ----
void CTRL_DryerLinkTask(void* argument);
void CTRL_CoversTask(void* argument);
void CTRL_WasherTimeoutTask(void* argument);
void CTRL_MediaDetectTask(void* argument);
void CTRL_FoldTask(void* argument);
void CTRL_StaticBarsTask(void* argument);
void CTRL_ZDurabilityTask(void* argument);
void CTRL_MediaMotionTask(void* argument);
// Forgets the tasks' timers and phases (tests; a machine restart keeps them) and copies the
// settings anew.
void CTRL_ResetTaskState();
// Copies the settings the tasks read (machine start, every timed-events tick; never the loop).
void CTRL_RefreshTaskSettings();

// ---- roll diameters and fold thresholds ----
void CTRL_UpdateRollDiameters(double travel_mm, std::int32_t unwinder_counts,
                              std::int32_t winder_counts);
void CTRL_UpdateFoldSensorThresholds();
// Forgets the sample rings (tests).
void CTRL_ResetRollDiameters();
