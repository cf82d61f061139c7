#pragma once
// The simulated machine of models 12 and 13 behind the drivers' own simulators.
//
// Board 1 ("vantel_vek:1->canL:N"), line 0: the carriage and belt drives (LXM32M node 11,
// LXM32A node 12), the carriage board (VEK183 node 10), the wiper (VEK196 node 8), the fold
// board (VEK224 node 4: fold sensors, "Intr. media present"), the washer's control (IMPACT67
// node 7) and brush motor (M200 node 6), the belt heater (VEK231 node 15) and the safety
// controller (FLEXI node 16); line 1: the keypad (VEK238 node 2), the ink-supply boards (VEK184
// nodes 9 and 8), the built-in unwinder (LXM32i node 14, its lower sensor on DI1), the moving
// roll's motor (LXM32i node 12), control board (VEK231 node 7), and the E+L centring's motor
// (LXM32i node 16) and board (VEK224 node 13). Model 12 has a second carriage board (VEK183
// node 10 on line 1) and the dual Z axis (MKT node 1 and MSA501 node 5 on each line, each
// sensor following its drive); model 13 one MKT Z drive (node 1, line 0).
// Boards 4 and 5 (line 0, node 1): the external unwinder and winder of kind 2, each an LXM32M
// with the built-in roll machines' roll model behind it (dancer on AI11, diameter on AI12, jog
// keys on DI10-13).
// A winder of kind 3 is a "Zav-Link" PLC (tools/modbus_plc_sim) on loopback instead.
//
// The physics: the belt from the Y drive; the washer model behind the IMPACT67's outputs and
// inputs and the M200's thermal inputs; the moving-roll model behind its control board, its
// motor and the E+L board (the carriage where the roll motor takes it, the motor's reference
// switch at the travel's home switch and its positive limit switch at the travel's end: the
// program reads the home switch from the motor, so the model's stuck home input does not reach
// it); the external rolls; the safety controller's inputs, status bits and
// the fitted external rolls' unit bytes ("Dev4", "Dev5"); the belt heater's thermal switches
// and temperature; the ink supply (tank_physics.h) behind the ink-supply boards, the carriage
// boards and the wiper: the air pump, the tank valves, the regulator and the pumps as the boards
// received them, the tank and meniscus readings (the high-precision sensor), the ink-empty
// inputs and the degasser trap sent by "PMU+ISS", the carriage tanks' level inputs by the
// carriage boards (the rear board, model 12's second, turned round: ink m's tanks and valves
// where the front board has ink 7 - m's), the waste tank's full input by the wiper ("Waste
// tank"). The pressure tank is fed by the plant's air. The carriage boards' vacuum-trap and
// degasser-trap inputs read free unless a test fills a trap (SetTrap).
//
// Threads: see simulated_machine.h. The models and the inputs are guarded by one mutex; the
// physics thread takes it, then a drive's lock, then a node's.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "canopen_sim/axis_board.h"
#include "canopen_sim/m200_node.h"
#include "canopen_sim/msa501_node.h"
#include "canopen_sim/sim_network.h"
#include "cia402_sim/cia402_drive.h"
#include "machine_sim/keypad_node.h"
#include "machine_sim/moving_roll_model.h"
#include "machine_sim/physics_loop.h"
#include "machine_sim/roll_model.h"
#include "machine_sim/simulated_machine.h"
#include "machine_sim/tank_physics.h"
#include "machine_sim/washer_model.h"
#include "modbus_plc_sim/plc_sim.h"

namespace machine_sim {

struct Model12Layout {
  bool dual_carriage = true;  // model 12; model 13 has one carriage board and one Z drive
  int width_mm = 2300;
  int unwinder_kind = 2;  // "Options.ExternalUnwinderType"
  int winder_kind = 3;    // "Options.ExternalWinderType"
};

class Model12Machine final : public SimulatedMachine {
 public:
  enum Side : int { kExtUnwinder = 0, kExtWinder = 1 };
  // Safety controller inputs (1-64), as the builder binds them.
  static constexpr int kPhasesOk = 36;
  static constexpr int kFoldSwitch = 42;  // closed when a fold lifts the media

  Model12Machine(const MachineChoice& choice, const Model12Layout& layout,
                 const MachineWiring& wiring);
  ~Model12Machine() override;

  vek_sim::BoardSim* Board(int n) override;
  std::vector<std::string> Describe() const override;
  std::vector<std::pair<int, std::uint16_t>> Plcs() const override;
  std::uint64_t Progress() const override;

  KeypadNode& Keypad() { return *keypad_; }
  // The wiper's board (VEK196 node 8).
  canopen_sim::AxisBoardNode& Wiper() { return *wiper_; }
  // The "Zav-Link" PLC of an external roll of kind 3; null for other kinds.
  modbus_sim::PlcSim* Plc(Side side) { return plcs_[side].get(); }
  // A drive by the name its builder gives it ("Xaxis", "Roll Motor", "ExtUnwinder").
  cia402_sim::Cia402Drive* Drive(const char* name);
  // A safety controller input (1-64): true closed (a cover shut, a button released).
  void SetSafetyInput(int input, bool closed);
  // A carriage board's trap input ("Aux In" the vacuum trap, "Limit H" the degasser's): true
  // free, as a healthy machine reads. Carriage 0 is the front board, 1 model 12's rear one;
  // another carriage does nothing.
  enum class Trap : int { kVacuum = 0, kDegasser = 1 };
  void SetTrap(int carriage, Trap trap, bool ok);
  // The external roll's model under the machine's lock; false when the side has no roll.
  template <class F>
  bool WithExtRoll(Side side, F&& f) {
    std::lock_guard lock(mu_);
    if (!ext_rolls_[side]) return false;
    f(*ext_rolls_[side]);
    return true;
  }
  template <class F>
  void WithWasher(F&& f) {
    std::lock_guard lock(mu_);
    f(washer_);
  }
  template <class F>
  void WithMovingRoll(F&& f) {
    std::lock_guard lock(mu_);
    f(moving_roll_);
  }
  // The ink supply's tanks under the machine's lock (tanks 8 to 15: model 12's rear tanks).
  template <class F>
  void WithTanks(F&& f) {
    std::lock_guard lock(mu_);
    f(tanks_);
  }
  // An ink-supply board's node: 9 "PMU+ISS", 8 "ISS2"; null for another number.
  canopen_sim::SimNode* InkSupplyBoard(int node);
  // The washer's outputs as the control last sent them (IMPACT67 outputs 1-16, bit 0 = 1).
  std::uint16_t WasherOutputs() const;
  // The belt heater's fans output, its run command and set-point (tenths of a degree) as the
  // control last sent them.
  bool BeltHeaterFans() const;
  bool BeltHeaterRun() const;
  int BeltHeaterSetpoint() const;
  // How often a washer output (1-16) or the heater's fans output went on.
  int WasherOutputRises(int output) const;
  // How often an output of the ink-supply board "PMU+ISS" (1-8: 2 the purge valve, 3 the vent)
  // or of a carriage board (1-16; carriage 0 the front board) went on, as the boards received
  // them.
  int PmuOutputRises(int output) const;
  int CarriageOutputRises(int carriage, int output) const;
  int BeltHeaterFanRises() const;
  canopen_sim::M200Node& WasherMotor() { return *washer_motor_; }
  // The belt's surface speed (mm/s) at the last step.
  double BeltSpeed() const;
  std::uint64_t Steps() const;

 private:
  struct DriveEntry {
    std::string name;
    int board, line, node;
    std::unique_ptr<cia402_sim::Cia402Drive> drive;
  };
  struct Line {
    platform::CanBus bus;
    std::unique_ptr<canopen_sim::SimNetwork> network;
  };
  cia402_sim::Cia402Drive* AddDrive(const char* name, int board, int line, int node,
                                   cia402_sim::DriveConfig config);
  canopen_sim::SimNetwork& Network(int board, int line);
  void Step(double dt_s, bool republish);
  void PublishSafety();
  // The ink supply: the boards' received outputs, read before mu_ is taken, and the step under
  // mu_ that moves the tanks and gives the boards their inputs.
  struct InkSupplyOutputs {
    std::uint64_t pmu_out = 0, pmu_pwm = 0, iss2_pwm = 0;
    std::uint64_t carriage_out[2] = {};
  };
  InkSupplyOutputs ReadInkSupplyOutputs();
  void StepInkSupply(double dt_s, bool republish, const InkSupplyOutputs& out);

  const MachineChoice choice_;
  const Model12Layout layout_;
  // Board 1's two lines, then board 4's and board 5's line 0.
  std::array<Line, 4> lines_;
  std::array<std::unique_ptr<vek_sim::BoardSim>, 3> boards_;  // boards 1, 4, 5
  std::vector<DriveEntry> drives_;
  std::vector<std::unique_ptr<canopen_sim::AxisBoardNode>> carriages_;
  std::unique_ptr<canopen_sim::AxisBoardNode> wiper_;
  std::vector<std::unique_ptr<canopen_sim::Msa501Node>> encoders_;
  std::unique_ptr<KeypadNode> keypad_;
  std::unique_ptr<canopen_sim::M200Node> washer_motor_;
  canopen_sim::SimNode* washer_control_ = nullptr;
  canopen_sim::SimNode* belt_heater_ = nullptr;
  canopen_sim::SimNode* safety_ = nullptr;
  canopen_sim::SimNode* fold_ = nullptr;
  canopen_sim::SimNode* roll_control_ = nullptr;
  canopen_sim::SimNode* el_control_ = nullptr;
  canopen_sim::SimNode* pmu_ = nullptr;
  canopen_sim::SimNode* iss2_ = nullptr;
  std::array<std::unique_ptr<modbus_sim::PlcSim>, 2> plcs_;
  std::array<std::string, 2> plc_hosts_;
  cia402_sim::Cia402Drive* y_drive_ = nullptr;
  cia402_sim::Cia402Drive* roll_motor_ = nullptr;
  std::array<cia402_sim::Cia402Drive*, 2> ext_drives_{};
  // The safety controller's network and unit status (its second transmit PDO).
  std::uint64_t network_status_ = 0;
  double belt_mm_per_rev_ = 0.0;

  mutable std::mutex mu_;
  std::array<std::unique_ptr<RollModel>, 2> ext_rolls_;  // guarded by mu_
  WasherModel washer_;                                    // guarded by mu_
  // The roll's carriage starts along its travel: the initialisation's homing brings it back to
  // the home switch.
  MovingRollModel moving_roll_{{.position_mm = 30.0}};    // guarded by mu_
  // Every input closed but the fold switch's.
  std::uint64_t safety_inputs_ = ~(std::uint64_t{1} << (kFoldSwitch - 1));  // guarded by mu_
  std::uint16_t washer_outputs_ = 0;                      // guarded by mu_
  bool heater_fans_ = false;                              // guarded by mu_
  std::uint64_t heater_setpoint_ = 0;                     // guarded by mu_
  std::array<int, 16> washer_rises_{};                    // guarded by mu_
  int heater_fan_rises_ = 0;                              // guarded by mu_
  double belt_mm_s_ = 0.0;                                // guarded by mu_
  std::uint64_t steps_ = 0;                               // guarded by mu_
  TankPhysics tanks_;                                     // guarded by mu_
  // The level inputs last given to each carriage board and the wiper's, -1 before the first.
  std::int32_t carriage_levels_[2] = {-1, -1};            // guarded by mu_
  std::int32_t wiper_inputs_ = -1;                        // guarded by mu_
  // Each carriage board's trap inputs, [carriage][Trap]: free until a test fills one.
  bool traps_ok_[2][2] = {{true, true}, {true, true}};    // guarded by mu_
  std::uint64_t pmu_analog_ = 0;  // the ink-supply board's analog inputs as last sent, mu_
  // The ink-supply board's and the carriage boards' outputs as last received, and their rises.
  InkSupplyOutputs ink_outputs_;                          // guarded by mu_
  std::array<int, 8> pmu_rises_{};                        // guarded by mu_
  std::array<std::array<int, 16>, 2> carriage_rises_{};   // guarded by mu_

  PhysicsLoop physics_;
};

std::unique_ptr<SimulatedMachine> MakeModel12Machine(const MachineChoice& choice,
                                                     const MachineWiring& wiring);
std::vector<std::pair<std::string, double>> Model12MachineParameters(const MachineChoice& choice);
Model12Layout Model12LayoutOf(int model);

}  // namespace machine_sim
