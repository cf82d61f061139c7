/*
 * Puts model 8's two drives, carriage board and process simulator on one CAN network, with the
 * simulator reading the belt's travel back from the Y drive. Construction ends by starting the
 * network's ticking, and destruction takes the simulator down first and the network last. The
 * parameters at the end have to agree with the physics built here.
 */
#include "machine_sim/model8_machine.h"

#include <string_view>

namespace machine_sim {

namespace {

// The belt's encoder counts per millimetre ("Motion.Belt.EncoderResolution" 2540 per inch).
constexpr double kYCountsPerMm = 2540.0 / 25.4;

}  // namespace

Model8Machine::Model8Machine(const MachineChoice&, const MachineWiring& wiring) {
  platform::CanBus* bus = wiring.card_bus;
  // A bus from the wiring stays the caller's; without one the machine makes its own, which
  // owned_bus_ keeps alive after the constructor returns.
  if (bus == nullptr) {
    owned_bus_ = std::make_unique<platform::CanBus>();
    bus = owned_bus_.get();
  }
  network_ = std::make_unique<canopen_sim::SimNetwork>(*bus);
  cia402_sim::DriveConfig x, y;
  x.configuration_name = "VZ3-X-01";
  y.configuration_name = "VZ3-YL-01";
  x_ = std::make_unique<cia402_sim::Cia402Drive>(*network_, 11, x);
  y_ = std::make_unique<cia402_sim::Cia402Drive>(*network_, 12, y);
  canopen_sim::AxisBoardConfig carriage;
  carriage.identity = "VK183 carriage";
  carriage_ = std::make_unique<canopen_sim::AxisBoardNode>(*network_, 10, carriage);
  sim_ = std::make_unique<Model8Sim>(*network_);
  cia402_sim::Cia402Drive* belt = y_.get();
  // The callback holds a plain pointer to the Y drive, so y_ must outlive sim_. At 100 counts per
  // millimetre, 5000 counts read as 50 mm.
  sim_->SetBelt([belt] {
    return belt->With([](cia402_sim::DriveModel& d) { return d.PhysicalPosition(); }) /
           kYCountsPerMm;
  });
  // Last, so that the nodes and the belt callback are in place before the first tick.
  network_->StartTicking(wiring.tick_priority);
}

Model8Machine::~Model8Machine() {
  sim_.reset();  // leaves the network's steps before the drives go
  x_.reset();
  y_.reset();
  carriage_.reset();
  // Every node was built on this network, so it goes after them.
  network_.reset();
}

// Names match exactly; another name gives null.
cia402_sim::Cia402Drive* Model8Machine::Drive(const char* name) {
  const std::string_view n = name;
  return n == "Xaxis" ? x_.get() : n == "Yaxis" ? y_.get() : nullptr;
}

std::vector<std::string> Model8Machine::Describe() const {
  return {"model 8: every node on the CAN card's bus",
          "  node 14 ATV312 \"Unwinder\" (dryer on relay 1 and analog output 1), node 15 ATV312 "
          "\"Winder+Wiper\"",
          "  node 11 drive \"Xaxis\", node 12 drive \"Yaxis\", node 10 VEK183 \"Carriage\""};
}

std::vector<std::pair<std::string, double>> Model8MachineParameters(const MachineChoice&) {
  // The roll directions come from the simulator's default configuration, while the 2540 below must
  // change together with kYCountsPerMm.
  const Model8SimConfig physics;
  return {
      {"Devices.Enable.PMU_ISS_VEK184", 0},
      {"Devices.Enable.Carriage_VEK183", 1},
      // Where the heads start printing, clear of the carriage's home end: the passes' ramps
      // begin before it.
      {"Motion.Carriage.PrintingPosition", 100},
      {"Devices.Enable.Xaxis", 1},
      {"Devices.Enable.Yaxis", 1},
      {"Devices.Enable.Unwinder", 1},
      {"Devices.Enable.Winder", 1},
      {"Motion.Belt.VZ3MotorLocation", 0},
      {"Motion.Belt.EncoderResolution", 2540},
      {"Options.EnableDryer", 1},
      {"NVram.UnwinderRollDirection", physics.unwinder_direction},
      {"NVram.WinderRollDirection", physics.winder_direction},
  };
}

std::unique_ptr<SimulatedMachine> MakeModel8Machine(const MachineChoice& choice,
                                                    const MachineWiring& wiring) {
  return std::make_unique<Model8Machine>(choice, wiring);
}

}  // namespace machine_sim
