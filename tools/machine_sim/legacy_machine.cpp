#include "machine_sim/legacy_machine.h"

namespace machine_sim {

LegacyMachine::LegacyMachine(const MachineChoice& choice, const MachineWiring& wiring)
    : model_(choice.model) {
  platform::CanBus* bus = wiring.card_bus;
  if (bus == nullptr) {
    owned_bus_ = std::make_unique<platform::CanBus>();
    bus = owned_bus_.get();
  }
  network_ = std::make_unique<canopen_sim::SimNetwork>(*bus, kLegacyBitrateKbit);
  units_ = std::make_unique<canopen_sim::LegacyUnits>(*network_);
  units_->motion.SetFirmwareVersion(kLegacyFirmwareVersion);
  units_->ink_supply.SetFirmwareVersion(kLegacyFirmwareVersion);
  // The program sends a Z move's target page after its command bit and waits for the busy bit
  // once the page is written: the move lasts long enough to be seen however slow the transfer.
  units_->motion.SetTiming(canopen_sim::LegacyMotionNode::kZMove, {10, 400});
  units_->motion.SetWiperEndsDown(model_ == 4 || model_ == 7 || model_ == 9);
  network_->StartTicking(wiring.tick_priority);
}

LegacyMachine::~LegacyMachine() {
  units_.reset();  // the units leave their nodes before the network goes
  network_.reset();
}

std::vector<std::string> LegacyMachine::Describe() const {
  const bool motion3 = model_ == 3 || model_ == 5 || model_ == 6;
  std::vector<std::string> lines = {
      "model " + std::to_string(model_) + ": every node on the CAN card's bus at " +
          std::to_string(kLegacyBitrateKbit) + " kbit/s",
      std::string("  node 103 motion unit \"Motion\" (") +
          (motion3 ? "Motion3, parameter pages 0 and 1" : "Motion, parameter page 0") +
          "), node 104 ink-supply unit \"InkSupply\" (" +
          (model_ == 3 ? "InkSupply3" : "InkSupply") + "), firmware V" +
          std::to_string(kLegacyFirmwareVersion / 100) + "." +
          std::to_string(kLegacyFirmwareVersion % 100)};
  lines.push_back(model_ <= 6 ? "  the washer on the motion unit's output 12"
                              : "  no washer unit on this model");
  return lines;
}

std::vector<std::pair<std::string, double>> LegacyMachineParameters(const MachineChoice&) {
  // The builder of these models takes every unit from the model alone.
  return {};
}

std::unique_ptr<SimulatedMachine> MakeLegacyMachine(const MachineChoice& choice,
                                                    const MachineWiring& wiring) {
  return std::make_unique<LegacyMachine>(choice, wiring);
}

}  // namespace machine_sim
