/*
 * Holds the table that ties each model number to the parameters the program needs and the function
 * that builds its simulation. A caller picks a row with FindMachineModel or walks them through
 * MachineModels, then calls the row's function pointers. Models 0 to 7 and 9 share one pair of
 * functions, as do 10, 11 and 14, and again 12 and 13; these functions are not given the row, so
 * the MachineChoice passed to them must carry the row's own number.
 */
#include "machine_sim/simulated_machine.h"

#include "machine_sim/legacy_machine.h"
#include "machine_sim/model12_machine.h"
#include "machine_sim/model8_machine.h"
#include "machine_sim/roll_machine.h"

namespace machine_sim {

namespace {

// One row per model the simulator serves.
const MachineModel kModels[] = {
    {0, "-vzk", "older generation: motion unit, ink-supply unit, washer", LegacyMachineParameters,
     MakeLegacyMachine, true, {}},
    {1, "-vz6", "older generation: motion unit, ink-supply unit, washer", LegacyMachineParameters,
     MakeLegacyMachine, true, {}},
    {2, "-vzk2", "older generation: motion unit, ink-supply unit, washer",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {3, "-vzk3",
     "older generation: motion unit with the pressure-roll page (Motion3), ink-supply unit "
     "(InkSupply3), washer",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {4, "-vz5e", "older generation: motion unit, ink-supply unit, washer",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {5, "-vz6e",
     "older generation: motion unit with the pressure-roll page (Motion3), ink-supply unit, washer",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {6, "-vz7",
     "older generation: motion unit with the pressure-roll page (Motion3), ink-supply unit, washer",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {7, "-vz4", "older generation: motion unit, ink-supply unit (no washer)",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {9, "-vz4x", "older generation: motion unit, ink-supply unit (no washer)",
     LegacyMachineParameters, MakeLegacyMachine, true, {}},
    {8, "-vz3",
     "two ATV312 inverters with the rolls, the wiper and the dryer, X and Y drives, carriage board",
     Model8MachineParameters, MakeModel8Machine, true,
     {"DeviceConfigs/VZ3-U-02.ccr", "DeviceConfigs/VZ3-W+Wp-01.ccr"}},
    {10, "-vz4'16", "standard narrow rolls (LXM32i unwinder and winder, dancers on the I/O module)",
     RollMachineParameters, MakeRollMachine, false, {}},
    {11, "-vz4e'17",
     "big rolls, wide (LXM32M unwinder, winder and feeder with dancer and diameter sensors)",
     RollMachineParameters, MakeRollMachine, false, {}},
    {14, "-vz3evo", "dual unwinder (two LXM32M unwinders behind board line 1, LXM32i winder)",
     RollMachineParameters, MakeRollMachine, false, {}},
    {12, "-rezO8",
     "dual carriage and Z, moving roll with E+L, washer, belt heater, safety controller, "
     "external unwinder (LXM32M on board 4) and Zav-Link winder PLC",
     Model12MachineParameters, MakeModel12Machine, false,
     {"DeviceConfigs/REZO8-Wp-01.ccr", "DeviceConfigs/REZO8-SC-03.ccr", "DeviceConfigs/REZO8-BH-01.ccr"}},
    {13, "-vzk4",
     "one carriage, moving roll with E+L, washer, belt heater, safety controller, external "
     "unwinder and winder (LXM32M on boards 4 and 5)",
     Model12MachineParameters, MakeModel12Machine, false,
     {"DeviceConfigs/VUVU4-Wp-01.ccr", "DeviceConfigs/REZO8-SC-03.ccr", "DeviceConfigs/REZO8-BH-01.ccr"}},
};

}  // namespace

std::vector<std::pair<std::string, std::string>> CommissionedSettings() {
  // One entry for the boards' power and two for each of the eight channels make 17. Channel 3, for
  // instance, gives InkSet.Color3.ColorIndex as "3" and InkSet.Color3.InkWaveform as "Test ink";
  // the channel numbers start at 1, not 0.
  std::vector<std::pair<std::string, std::string>> settings{{"Status.BoardsPower", "1"}};
  for (int c = 1; c <= 8; ++c) {
    const std::string colour = "InkSet.Color" + std::to_string(c);
    settings.emplace_back(colour + ".ColorIndex", std::to_string(c));
    settings.emplace_back(colour + ".InkWaveform", "Test ink");
  }
  return settings;
}

// The span points at the static table, so it and its rows stay valid until the program ends. The
// rows hold vectors built at start-up, so static initialisers elsewhere must not call this.
std::span<const MachineModel> MachineModels() { return kModels; }

const MachineModel* FindMachineModel(int model) {
  // The model number is compared because it is not the row's position: the row at index 8 holds
  // model 9, and model 14 stands before 12 and 13. Numbers must stay unique, as the first match is
  // returned.
  for (const MachineModel& m : kModels)
    if (m.model == model) return &m;
  return nullptr;
}

}  // namespace machine_sim
