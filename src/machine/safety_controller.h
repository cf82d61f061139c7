#pragma once
// What the pages read of the safety controller of the machines that have one: the bytes bound
// to its inputs "Restart Enabled", "FlexiLine Status", "FlexiLine Teach Required" and
// "Operational" ("Global EMCY" is status channel 1), and the texts of its external units (their
// status bytes are PLOTTER::ExternalUnitRecords, their failure texts PLOTTER::Safety). The
// machine's builder binds the inputs and sets the texts; the device is PLOTTER::SafetyPlcDevice.
//
// Threads: the inputs are written by the loop and read by any thread (relaxed bytes); the texts
// are set while the machine control starts and read by the user-interface thread.

#include <atomic>
#include <cstdint>

#include "frameworklib/automation/relaxed.h"

struct SafetyControllerInputs {
  static constexpr int kUnits = 6;
  static constexpr int kUnitTexts = 5;  // the unit's emergency text, then causes 1 to 4
  Relaxed<std::uint8_t> RestartEnabled;
  Relaxed<std::uint8_t> FlexiLineStatus;
  Relaxed<std::uint8_t> TeachRequired;
  Relaxed<std::uint8_t> Operational;
  // Null: none.
  std::atomic<const char*> UnitTexts[kUnits][kUnitTexts] = {};
};
SafetyControllerInputs& SafetyController();
