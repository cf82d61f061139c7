#pragma once
// The ink side of the machine control: which of the eight ink channels are open, the per-ink
// values handed to the ink supply (target meniscus, heater setpoints), the ink levels with their
// operator events, the per-ink pressure shown to the operator, the head temperatures, the
// environment sample, and the lamp and beeper outputs that summarise the ink state.
//
// Threads: CTRL_ApplyInkSettings holds the settings mutex (shared with the axis settings) and
// runs on the boot, start, user-interface or cleaning thread; CTRL_UpdateInkStatus and
// CTRL_UpdateInkAlarms run on the timed-events, initialisation or user-interface thread without
// a lock. Every member of InkRecord is a single relaxed store. The loop tasks (PMU, pumps,
// fill-up) never read a parameter: they read InkLoopSettings, which the calls above refresh.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "machine/ctrl_control.h"
#include "machine/plotter.h"

struct InkRecord {
  static constexpr int kInks = 8;
  static constexpr int kHeadsPerRow = 8;

  // Set when a unit error closed the ink; cleared by the ink-supply page.
  Relaxed<std::uint8_t> InkFaultClosed[kInks];
  // The byte handed to the legacy ink-supply unit: the target's low byte, 0 for an unused ink.
  Relaxed<std::uint8_t> InkTargetByte[kInks];
  // 0 ink end, 1 ink low, 2 ink present.
  Relaxed<std::uint8_t> InkLevelState[kInks];
  Relaxed<float> InkPressure[kInks];  // mbar
  // Bit 0 pressure below -30, 1 above 10, 2 level low or end, 3 temperature low, 4 a head above
  // the warning temperature, 7 a used head still warming up.
  Relaxed<std::uint32_t> InkAlarmBits[kInks];
  Relaxed<float> HeadTemperature[kInks][kHeadsPerRow];  // degrees, per (ink row, head)
  // How long the tank-empty input may stay on before the ink is at its end; 0 until applied.
  Relaxed<std::int32_t> InkEndTimeMs;
  // Ink at its end: its tank-empty input stayed on for InkEndTimeMs (set by the pumps task or the
  // legacy ink-supply unit).
  Relaxed<std::uint8_t> InkEnd[kInks];
  // The range the legacy ink-supply unit scales its temperature byte with.
  Relaxed<std::int32_t> TempSensorRangeMax;
  // The legacy ink-supply unit's negative-pressure reading per ink (mbar, signed byte).
  Relaxed<std::int8_t> NegativePressure[kInks];
  // The room's temperature and humidity inputs (scaled; the legacy ink-supply unit writes them).
  ScaledPoint EnvTemperatureIn;
  ScaledPoint EnvHumidityIn;
  Relaxed<std::int32_t> EnvTemperature;
  Relaxed<std::int32_t> EnvHumidity;
  Relaxed<std::uint8_t> EnvValid;
  // Seconds of the platform clock; the next quarter hour to sample.
  Relaxed<std::int64_t> NextEnvSample;
  // The open-ink mask the last CTRL_ApplyInkSettings worked out (bit i: ink i takes part).
  Relaxed<std::uint8_t> OpenInkMask;
};
InkRecord& Ink();

// The settings the loop tasks read, copied off the loop.
struct InkLoopSettings {
  Relaxed<std::int32_t> colors;  // "HeadsLayout.NumberOfColors", held within 0..8
  Relaxed<std::int32_t> tanks;   // "InkSupply.NumberOftanks"
  Relaxed<std::int32_t> pwm_factor;
  Relaxed<std::int32_t> target_meniscus[InkRecord::kInks];  // the 16-bit parameters, mbar
  Relaxed<double> tanks_height;                             // "Motion.Carriage.InkTanksHeight"
  Relaxed<std::uint8_t> installed;                          // bit i: ink i installed
};
InkLoopSettings& InkSettings();
// "HeadsLayout.NumberOfColors" held within 0..8 (reads the parameter: never on the loop thread).
int CTRL_NumberOfColors();
// Copies the settings above (never on the loop thread: parameters take their own locks).
void CTRL_RefreshInkLoopSettings();

// CTRL_ApplyInkSettings (apply to the running machine, switch the ink channels) and
// CTRL_UpdateInkStatus are declared with the control (machine/ctrl_control.h). Under
// CtrlSimulation apply is taken as 0; the legacy ink-supply unit is asked for its parameters only
// when the machine is ready. CTRL_UpdateInkStatus refreshes the head temperatures, the levels
// with events 38 and 39, status bits 20 and 21, the pressures and the environment sample.
// Output 115 + i on for each installed ink below the colour count not closed by a fault (none
// with "-test_pmu"); off for every other of the eight.
void CTRL_EnableInkChannels();
// Whether CTRL_EnableInkChannels opens ink i's channel.
bool CTRL_InkChannelOpens(int ink);
// Outputs 115 to 122 off, then one second of CTRL_Sleep.
void CTRL_DisableInkChannels();
// The per-ink alarm bits, the lamps (76, 77) and the beeper (80, 81, 82).
void CTRL_UpdateInkAlarms();

// Records ink operator events (38 ink low, 39 ink end) with the ink index; the panel's by default
// (tests put their own).
extern bool (*CTRL_RecordInkEvent)(int kind, int ink);
// The installed inks (bit i: ink i), from the application's ink set by default (tests put their
// own).
extern std::uint8_t (*CTRL_InstalledInks)();
// Forgets the seen levels and the next sample time (tests; a restart keeps them).
void CTRL_ResetInkStatus();
