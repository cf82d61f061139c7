#pragma once
// The simulated machine of model 8: every node on the interface card's bus ("ixxat_can:N"), as
// model 8 addresses them with or without "-usb2can": the two Altivar 312 inverters with the
// rolls, wiper and dryer behind them (Model8Sim, nodes 14 and 15), the carriage and belt drives
// (LXM32 nodes 11 and 12) and the carriage board (VEK183 node 10). The belt feeds the media as
// far as the Y drive has turned.
//
// Threads: see simulated_machine.h and model8_sim.h.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "machine_sim/model8_sim.h"
#include "machine_sim/simulated_machine.h"

namespace machine_sim {

class Model8Machine final : public SimulatedMachine {
 public:
  Model8Machine(const MachineChoice& choice, const MachineWiring& wiring);
  ~Model8Machine() override;

  vek_sim::BoardSim* Board(int) override { return nullptr; }
  std::vector<std::string> Describe() const override;

  Model8Sim& Physics() { return *sim_; }
  // The carriage's and the belt's drive by the name the builder gives them ("Xaxis", "Yaxis").
  cia402_sim::Cia402Drive* Drive(const char* name);

 private:
  std::unique_ptr<platform::CanBus> owned_bus_;
  std::unique_ptr<canopen_sim::SimNetwork> network_;
  std::unique_ptr<cia402_sim::Cia402Drive> x_, y_;
  std::unique_ptr<canopen_sim::AxisBoardNode> carriage_;
  std::unique_ptr<Model8Sim> sim_;
};

std::unique_ptr<SimulatedMachine> MakeModel8Machine(const MachineChoice& choice,
                                                    const MachineWiring& wiring);
std::vector<std::pair<std::string, double>> Model8MachineParameters(const MachineChoice& choice);

}  // namespace machine_sim
