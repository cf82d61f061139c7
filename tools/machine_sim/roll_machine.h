#pragma once
// The simulated machine of models 10, 11 and 14: the I/O module carrier (VEK112 node 1: keys,
// emergency, "Phases OK", thermal switches, "IR lamps OK" following "IR enable", the dancer
// sensors of module 2), the carriage board (VEK183 node 10) and the wiper (VEK196 node 8), the
// carriage and media drives (LXM32M node 11, LXM32i node 12) and the
// roll drives of its roll variant, each roll with its physical model: the standard narrow or
// wide rolls on LXM32i drives with their dancers on the I/O module; the big rolls on LXM32M
// drives (nodes 14 and 15, and the feeder 16) with dancer and diameter on the drive's analog
// inputs 11 and 12 and its jog keys on inputs 10 to 13; the dual unwinder (LXM32M nodes 14 and
// 15 behind board line 1) feeding one dancer from the selected roll.
//
// Threads: see simulated_machine.h. The roll models, inputs and outputs are guarded by one
// mutex; the physics thread takes it, then a drive's lock, then a node's.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "machine_sim/physics_loop.h"
#include "machine_sim/roll_model.h"
#include "machine_sim/simulated_machine.h"

namespace machine_sim {

// The machine's sensor scalings as the program's parameters set them (their defaults here).
struct RollMachineSensors {
  double unwinder_range_min = 103, unwinder_range_max = 223;  // "Motion.Unwinder.Range*"
  double winder_range_min = 198, winder_range_max = 392;      // "Motion.Winder.Range*"
  int unwinder_big_distance = 660;                            // "...UnwinderBigRoll.DiamSensDistance"
  int winder_big_distance = 449;
  int unwinder1000_distance = 660;
  int unwinder500_distance = 449;
};

struct RollMachineLayout {
  int roll_variant = 0;  // 0 standard, 1 big roll, 2 dual unwinder
  int width_mm = 1800;   // above 2300: wide
  bool feeder = false;   // the big-roll feeder (node 16)
  RollMachineSensors sensors{};
  int unwinder_winding = 1;
  int winder_winding = -1;
};

class RollMachine final : public SimulatedMachine {
 public:
  enum Roll : int { kUnwinder = 0, kWinder, kFeeder, kUnwinder500, kRolls };
  // The I/O module's inputs of module 1 (point numbers as the builder binds them).
  enum Input : int {
    kMediaForwardKey = 1,
    kPauseKey = 2,
    kUnwinderForwardKey = 3,
    kUnwinderReverseKey = 4,
    kWinderForwardKey = 5,
    kWinderReverseKey = 6,
    kDryerFanThermal = 9,
    kDryerHeaterThermal = 10,
    kExhaustThermal = 11,
    kEmergency = 14,
    kPhasesOk = 15,
    kIrLampsOk = 16,
  };

  RollMachine(const MachineChoice& choice, const RollMachineLayout& layout,
              const MachineWiring& wiring);
  ~RollMachine() override;

  vek_sim::BoardSim* Board(int n) override;
  std::vector<std::string> Describe() const override;
  std::uint64_t Progress() const override;

  // The roll's model under the machine's lock; false when the machine has no such roll.
  template <class F>
  bool WithRoll(Roll roll, F&& f) {
    std::lock_guard lock(mu_);
    if (!rolls_[roll]) return false;
    f(*rolls_[roll]);
    return true;
  }
  // Inputs of the I/O module's module 1; the "IR lamps OK" input follows its lamps unless forced.
  void SetInput(int point, bool on);
  // An output of module 3 or 4 (digital) as the node last received it.
  bool Output(int module, int point) const;
  // Off-to-on edges of a digital output of module 3 or 4, as the machine saw its outputs change
  // (the dryer's heater and fan, "IR enable": on and off again between two looks still counts).
  int OutputRises(int module, int point) const;
  // The IR power word (module 2, analog output 1) and the highest one the lamps were given.
  std::uint16_t IrPower() const;
  std::uint16_t IrPowerPeak() const;
  // Times "IR lamps OK" came on.
  int IrLampsOkRises() const;
  // A drive by the name its builder gives it ("Xaxis", "Unwinder 500"); null when none.
  cia402_sim::Cia402Drive* Drive(const char* name);
  // The carriage board (VEK183, node 10: Z axis and capping) and the wiper (VEK196, node 8).
  canopen_sim::AxisBoardNode& Carriage() { return *carriage_; }
  canopen_sim::AxisBoardNode& Wiper() { return *wiper_; }
  // How often a carriage board output (1-16: the inks' valves) went on, as the board received
  // its outputs.
  int CarriageOutputRises(int output) const;
  // The belt's surface speed (mm/s) at the last step.
  double BeltSpeed() const;
  // Physics steps taken (tests wait on them).
  std::uint64_t Steps() const;

 private:
  struct Bus {
    platform::CanBus* bus = nullptr;
    std::unique_ptr<platform::CanBus> owned;
    std::unique_ptr<canopen_sim::SimNetwork> network;
  };
  struct DriveEntry {
    std::string name;
    int node, bus;
    std::unique_ptr<cia402_sim::Cia402Drive> drive;
  };
  Bus& BusOf(int place);  // 0, 1: board 1's lines; 2: the card's bus
  int Place(int line) const;  // the bus of a node the program addresses by Address(node, line)
  // A drive holding the configuration its builder names (its motor the simulator's default,
  // "BMI0703P16A"): the carriage's, or one that turns the belt or a roll.
  cia402_sim::Cia402Drive* AddDrive(const char* name, int node, int bus,
                                   const char* configuration, bool carriage = false);
  void Step(double dt_s, bool republish);

  const MachineChoice choice_;
  const RollMachineLayout layout_;
  MachineWiring wiring_;
  std::array<Bus, 3> buses_;
  std::unique_ptr<vek_sim::BoardSim> board_;
  canopen_sim::SimNode* io_ = nullptr;
  std::vector<DriveEntry> drives_;
  std::unique_ptr<canopen_sim::AxisBoardNode> carriage_;
  std::unique_ptr<canopen_sim::AxisBoardNode> wiper_;
  std::array<cia402_sim::Cia402Drive*, kRolls> roll_drives_{};
  cia402_sim::Cia402Drive* y_drive_ = nullptr;
  double belt_mm_per_rev_ = 0.0;  // belt travel per motor revolution

  mutable std::mutex mu_;
  std::array<std::unique_ptr<RollModel>, kRolls> rolls_;  // guarded by mu_
  std::array<std::uint16_t, kRolls> keys_{};              // guarded by mu_
  int active_unwinder_ = 1;                               // guarded by mu_
  std::uint16_t inputs_ = 0;                              // guarded by mu_
  int ir_delay_ms_ = 500;                                 // guarded by mu_
  double ir_enabled_s_ = -1.0;                            // guarded by mu_
  double belt_mm_s_ = 0.0;                                // guarded by mu_
  std::uint64_t steps_ = 0;                               // guarded by mu_
  std::uint64_t outputs_[2] = {};                         // modules 3 and 4, guarded by mu_
  std::uint64_t analog_out_ = 0;                          // module 2, guarded by mu_
  std::array<std::array<int, 16>, 2> output_rises_{};     // modules 3 and 4, guarded by mu_
  std::uint64_t carriage_outputs_ = 0;                    // guarded by mu_
  std::array<int, 16> carriage_rises_{};                  // guarded by mu_
  std::uint16_t ir_power_peak_ = 0;                       // guarded by mu_
  int ir_ok_rises_ = 0;                                   // guarded by mu_

  PhysicsLoop physics_;
};

// Models 10, 11 and 14 as the table of models makes them.
std::unique_ptr<SimulatedMachine> MakeRollMachine(const MachineChoice& choice,
                                                  const MachineWiring& wiring);
std::vector<std::pair<std::string, double>> RollMachineParameters(const MachineChoice& choice);
RollMachineLayout RollMachineLayoutOf(int model);

}  // namespace machine_sim
