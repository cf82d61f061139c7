#pragma once
// The members of the machine record that only models 12 and 13 have: the carriages' trap
// inputs, the operator keypad's key states and lamps, and the other inputs that act as keypad
// keys (the belt washer's buttons, the main panel's moving-roll widgets).
//
// Threads: bound bytes, written whole by the automation loop (inputs) or by other threads
// (lamps, extra inputs) and read without a lock, as every bound member of the machine record.

#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"

class QELdrv;

struct Model12Record {
  // One byte per carriage, 1 = trap free.
  Relaxed<std::uint8_t> VacuumTrapOk[2];
  Relaxed<std::uint8_t> DegasserTrapOk[2];

  // Keypad keys copied for the cycle callbacks and the moving roll.
  Relaxed<std::uint8_t> MovingRollRevKey;
  Relaxed<std::uint8_t> MovingRollFwdKey;
  Relaxed<std::uint8_t> MovingRollPendulumKey;
  Relaxed<std::uint8_t> MovingRollAutoKey;
  Relaxed<std::uint8_t> UnwinderRevKey;
  Relaxed<std::uint8_t> UnwinderFwdKey;
  Relaxed<std::uint8_t> UnwinderJogRevKey;
  Relaxed<std::uint8_t> UnwinderJogFwdKey;
  Relaxed<std::uint8_t> UnwinderFeedKey;
  Relaxed<std::uint8_t> EdgeJogRevKey;
  Relaxed<std::uint8_t> EdgeJogFwdKey;
  Relaxed<std::uint8_t> EdgeCenteringAutoKey;

  // Inputs that press keypad keys beside the belt washer's buttons (WasherIo): the main panel's
  // moving-roll widgets 14 (forward) and 15 (reverse) while pressed.
  Relaxed<std::uint8_t> PanelMovingRollFwd;
  Relaxed<std::uint8_t> PanelMovingRollRev;

  // Keypad lamps (0 off, 1 to 3 the board's lamp modes).
  Relaxed<std::uint8_t> MovingRollModeLamp;
  Relaxed<std::uint8_t> PressureRollLamp;

  // Safety controller: status bytes for the safety page, command and output bytes, inputs.
  Relaxed<std::uint8_t> SafetyVersion;
  Relaxed<std::uint8_t> EmergencyCopy;
  Relaxed<std::uint8_t> RestartEnabled;
  Relaxed<std::uint8_t> FlexiLineStatus;
  Relaxed<std::uint8_t> FlexiLineTeachRequired;
  Relaxed<std::uint8_t> Operational;
  // The controller's "Machine is Wide" command: nothing sets it, so it stays 0.
  Relaxed<std::uint8_t> MachineIsWide;
  Relaxed<std::uint8_t> AirBlade;
  Relaxed<std::uint8_t> VacuumBelt;
  Relaxed<std::uint8_t> FoldSwitch;
  Relaxed<std::uint8_t> AirBladeEdm;
  Relaxed<std::uint8_t> ExausterEdm;
  Relaxed<std::uint8_t> VacuumPlateEdm;
  Relaxed<std::uint8_t> HeadsEdm;
  Relaxed<std::uint8_t> ServiceButton;

  // One emergency input of the safety controller; the message is the controller's.
  struct EmergencyInput {
    std::uint8_t number = 0;
    std::uint8_t kind = 0;
    Relaxed<std::uint8_t> input;
    const char* text = "";
  };
  static constexpr int kEmergencyInputs = 6;
  EmergencyInput EmergencyInputEntries[kEmergencyInputs];
  // Per external unit: up to three emergency texts and the delay of its status (loop's own).
  const char* ExternalUnitTexts[8][3] = {};
  DelayedFlag ExternalUnitDelay[8];

  // Built-in unwinder, belt heater, belt washer.
  Relaxed<std::uint8_t> UnwinderLowerSensor;
  Relaxed<std::uint16_t> BeltHeaterTemperature;  // tenths of a degree, signed
  // The moving roll's control board: the pressure roll's temperature, tenths of a degree, signed.
  Relaxed<std::uint16_t> PressureRollTemperature;
  Relaxed<std::uint8_t> BeltHeaterFans;
  Relaxed<std::uint8_t> BeltHeaterThermal[3];  // heater, pad, fans; 1 closed
  // m/s of the belt at BeltMotorMaxSpeed.
  Relaxed<double> MaxMediaSpeed;

  // The dual carriage board, null unless model 12 built it (a second reference beside
  // CarriageDevice, never released on its own).
  QELdrv* DualCarriageDevice = nullptr;
};

Model12Record& Model12();
