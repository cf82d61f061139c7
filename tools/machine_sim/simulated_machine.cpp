#include "machine_sim/simulated_machine.h"

#include "machine_sim/roll_machine.h"

namespace machine_sim {

namespace {

// One row per model the simulator serves. The legacy models and models 12 and 13 plug in here
// with their own parameter and make functions.
const MachineModel kModels[] = {
    {10, "-vz4'16", "standard narrow rolls (LXM32i unwinder and winder, dancers on the I/O module)",
     RollMachineParameters, MakeRollMachine},
    {11, "-vz4e'17",
     "big rolls, wide (LXM32M unwinder, winder and feeder with dancer and diameter sensors)",
     RollMachineParameters, MakeRollMachine},
    {14, "-vz3evo", "dual unwinder (two LXM32M unwinders behind board line 1, LXM32i winder)",
     RollMachineParameters, MakeRollMachine},
};

}  // namespace

std::span<const MachineModel> MachineModels() { return kModels; }

const MachineModel* FindMachineModel(int model) {
  for (const MachineModel& m : kModels)
    if (m.model == model) return &m;
  return nullptr;
}

}  // namespace machine_sim
