#pragma once
// The builder of the older machine generation (every model without a builder of its own, in
// practice 0 to 7 and 9): a motion unit on CAN node 103, an ink-supply unit on node 104 and, on
// models 0 to 6, a washer unit without a bus of its own; and the error texts of the two units.
//
// Threads: the builder runs while the machine control starts (the loop is not running).

#include <cstdint>

#include "frameworklib/automation/relaxed.h"

class PLOTTER;
class QELdrv;

// What this machine keeps beside the machine record.
struct LegacyMachineRecord {
  // No safety controller on this generation: both stay 1 once built.
  Relaxed<std::uint8_t> safety_line_status;
  Relaxed<std::uint8_t> safety_operational;
  // The motion unit's axis that stands for the pressure roll (its device slot stays empty).
  Relaxed<std::int32_t> pressure_roll_axis;
  // The ink-supply unit: the encoder reset it passes on; its secondary tanks per ink (low, full)
  // as it reports them.
  Relaxed<std::uint8_t> reset_encoder;
  Relaxed<std::uint8_t> secondary_low[8];
  Relaxed<std::uint8_t> secondary_full[8];
};
LegacyMachineRecord& LegacyMachine();

// The device models the builder asks the factory for: the motion and ink-supply units by their
// variant names, the washer by its class.
inline constexpr const char* kLegacyMotionModel = "Motion";
inline constexpr const char* kLegacyMotion3Model = "Motion3";
inline constexpr const char* kLegacyInkSupplyModel = "InkSupply";
inline constexpr const char* kLegacyInkSupply3Model = "InkSupply3";
inline constexpr const char* kLegacyWasherModel = "Legacy_WasherUnit";

// The builder of group kBuilderLegacy (always true: a unit the factory cannot make leaves its
// slots empty). The release function gives back nothing of its own: CTRL_ReleaseDevices releases
// the slots, the motion unit once per slot (four users).
bool CTRL_BuildLegacyMachine(PLOTTER& machine);
void CTRL_ReleaseLegacyMachine(PLOTTER& machine);

// The error texts of the units, keyed on the given unit (the ink-supply unit's depend on ModelId).
void RegisterMotionUnitErrors(const QELdrv* unit);
void RegisterInkSupplyUnitErrors(const QELdrv* unit);
