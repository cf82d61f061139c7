#pragma once
// The simulated machine of the older generation (models 0 to 7 and 9): the motion unit (node
// 103) and the ink-supply unit (node 104) on the interface card's bus at 125 kbit/s, as those
// models address them ("ixxat_can:N") with or without "-usb2can". The washer (models 0 to 6)
// hangs on a motion-unit output and needs no node of its own.
//
// Threads: see simulated_machine.h and canopen_sim/legacy_units.h.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "canopen_sim/legacy_units.h"
#include "canopen_sim/sim_network.h"
#include "machine_sim/simulated_machine.h"

namespace machine_sim {

// The units' bit rate on these machines.
inline constexpr std::uint32_t kLegacyBitrateKbit = 125;
// The firmware the simulated units report (V2.16).
inline constexpr int kLegacyFirmwareVersion = 216;

class LegacyMachine final : public SimulatedMachine {
 public:
  LegacyMachine(const MachineChoice& choice, const MachineWiring& wiring);
  ~LegacyMachine() override;

  vek_sim::BoardSim* Board(int) override { return nullptr; }
  std::vector<std::string> Describe() const override;
  std::uint64_t Progress() const override { return network_->Ticks(); }

  canopen_sim::LegacyUnits& Units() { return *units_; }

 private:
  int model_;
  std::unique_ptr<platform::CanBus> owned_bus_;
  std::unique_ptr<canopen_sim::SimNetwork> network_;
  std::unique_ptr<canopen_sim::LegacyUnits> units_;
};

std::unique_ptr<SimulatedMachine> MakeLegacyMachine(const MachineChoice& choice,
                                                    const MachineWiring& wiring);
std::vector<std::pair<std::string, double>> LegacyMachineParameters(const MachineChoice& choice);

}  // namespace machine_sim
