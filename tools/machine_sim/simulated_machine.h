#pragma once
// A whole simulated machine behind the drivers' own simulators: its CANopen nodes (I/O modules,
// drives) on the interface card's virtual bus ("ixxat_can:N") or behind the lines of its VEK204
// boards ("vantel_vek:B->canL:N", served by tools/vek204_sim's board simulator), and the
// physical models that join them (rolls, dancers, keys, lamps).
//
// The table of models is the seam where a model plugs in: each row names the program's model
// option, the parameters that make the program build that machine, and the function that makes
// its simulation.
//
// Threads: a machine steps its physical models on a thread of its own, every millisecond of
// real time by the system clock's time (a test's clock moves them when it moves); its members
// may be called from any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/can_bus.h"
#include "platform/thread.h"
#include "vek204_sim/board_sim.h"

namespace machine_sim {

// What the caller chooses beyond the model's row.
struct MachineChoice {
  int model = 10;
  // The nodes that the program addresses "ixxat_can:N" with "-usb2can" go on the card's bus.
  bool usb2can = false;
  // "IR lamps OK" follows "IR enable" after this delay; -1: never.
  int ir_lamps_delay_ms = 500;
};

// Where the machine is served.
struct MachineWiring {
  // The interface card's bus (nodes addressed "ixxat_can:N"); needed with usb2can.
  platform::CanBus* card_bus = nullptr;
  // How the boards listen: with the ports given, board n on ip + (n - 1); with free ports (0)
  // every board on ip.
  vek_sim::BoardOptions board{};
  // The priority of the threads that tick the nodes of each bus or line.
  platform::ThreadPriority tick_priority = platform::ThreadPriority::AboveNormal;
  // The PLCs ("modbus:N") listen where the address map sends the program, port 502 of
  // "2.1.1.N"; otherwise on free ports of 127.0.0.1, which the caller maps itself.
  bool plcs_where_mapped = false;
};

class SimulatedMachine {
 public:
  virtual ~SimulatedMachine() = default;
  // Board n ("vantel_vek:n->..."), null when the machine has none.
  virtual vek_sim::BoardSim* Board(int n) = 0;
  // What it serves, one line each (nodes and where they are), for the log.
  virtual std::vector<std::string> Describe() const = 0;
  // Its Modbus PLCs ("modbus:N"), as (N, the loopback port each listens on).
  virtual std::vector<std::pair<int, std::uint16_t>> Plcs() const { return {}; }
  // How far its slowest simulation thread (a network's ticker, a board's process cycle, its
  // physics) has come, counted in its runs; a test's clock waits for it to move, so the nodes'
  // timers, the boards' supervision and the physics see every stretch of time. 0: not counted.
  virtual std::uint64_t Progress() const { return 0; }
};

// One row of the table of models.
struct MachineModel {
  int model;
  const char* option;  // the program's model option
  const char* description;
  // The parameters ("Settings.par" keys) that make the program build this machine.
  std::vector<std::pair<std::string, double>> (*parameters)(const MachineChoice& choice);
  std::unique_ptr<SimulatedMachine> (*make)(const MachineChoice& choice,
                                            const MachineWiring& wiring);
  // Every node is on the interface card's bus, with "-usb2can" or without.
  bool card_only;
  // Configuration files the program loads whose settings the simulated nodes hold already: they
  // need only exist (written empty with the parameters).
  std::vector<std::string> empty_files;
};

// What every commissioned printer holds beside its model's units, as key and text: the head
// boards switched on and an ink in every channel (the swathes of a head without one are never
// sent to it).
std::vector<std::pair<std::string, std::string>> CommissionedSettings();

std::span<const MachineModel> MachineModels();
// Null for a model the table does not hold.
const MachineModel* FindMachineModel(int model);

}  // namespace machine_sim
