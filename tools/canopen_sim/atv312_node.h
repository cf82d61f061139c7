#pragma once
// An Altivar 312 inverter as a simulated node: the DS402 state machine of its control word CMDD
// (6040h) and status word ETAD (6041h) with fault reset by bit 7, the speed reference (6042h)
// followed by the actual speed (6044h) along a ramp while operation is enabled, six logic inputs
// and an analog input (2016h sub 41h and 43h), three relays and an analog output, the version
// word 2003h sub 3 and the configuration save 2037h sub 5.
//
// Its process data is the inverter's PDO 6 on the node's second PDO pair: transmit COB 280h +
// node carries ETAD, inputs, actual speed, analog input; receive COB 300h + node carries CMDD,
// speed reference, relay word and analog output.
//
// Terminal control (CMDD bit 11): the inverter runs at its reference while its run terminal is
// on, whatever the DS402 state, as an inverter wired to a dancer switch does.
//
// Faults by request: a fault with its emergency code, a motor that never turns (stall).
//
// Threads: the node calls in from the bus and the network's ticker; tests from their own. One
// mutex guards the inverter.

#include <cstdint>
#include <mutex>
#include <vector>

#include "canopen_sim/sim_network.h"

namespace canopen_sim {

class Atv312Node final : public SimNode::Application {
 public:
  static constexpr std::uint16_t kSwitchOnDisabled = 0x0040;
  static constexpr std::uint16_t kReadyToSwitchOn = 0x0021;
  static constexpr std::uint16_t kSwitchedOn = 0x0023;
  static constexpr std::uint16_t kOperationEnabled = 0x0027;
  static constexpr std::uint16_t kFault = 0x0008;

  Atv312Node(SimNetwork& network, int node_id, std::uint16_t version = 0x5103,
             int ramp_per_ms = 50);
  ~Atv312Node() override;
  Atv312Node(const Atv312Node&) = delete;
  Atv312Node& operator=(const Atv312Node&) = delete;

  SimNode& Node() { return node_; }
  std::uint16_t Status();
  std::uint16_t Command();
  // The last 64 control words that changed the one before, in order: a test sampling Command() between
  // cycles can miss a word the bus delivered and replaced meanwhile.
  std::vector<std::uint16_t> Commands();
  std::int16_t Speed();
  std::int16_t Reference();
  std::uint16_t Relays();  // the relay word the master sent
  std::uint16_t AnalogOutput();  // the analog output word the master sent (2016h sub 62h)
  bool TerminalControl();        // CMDD bit 11
  void SetRunTerminal(bool on);
  // For physics that owns the inverter: its ticks no longer ramp the speed; the physics ramps it
  // to each of its own steps (Advance), so a late tick cannot run the roll at its old speed past
  // the moment its dancer switched it off.
  void SetRampOwnedByPhysics(bool on);
  void Advance(std::int64_t now_ms);
  int FaultResets();
  void SetInputs(std::uint16_t logic, std::uint16_t analog);
  void Fault(std::uint16_t emergency_code);
  void Stall(bool on);

 private:
  void OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(SimNode& node, std::int64_t now_ms) override;
  void OnCommandLocked(std::uint16_t command);
  void PublishLocked();
  void AdvanceLocked(std::int64_t now_ms);

  std::mutex mu_;
  std::uint16_t status_ = kSwitchOnDisabled;  // guarded by mu_
  std::uint16_t command_ = 0;
  std::vector<std::uint16_t> commands_;
  std::int16_t speed_ = 0;
  std::int16_t reference_ = 0;
  std::uint16_t relays_ = 0;
  std::uint16_t analog_out_ = 0;
  bool run_terminal_ = false;
  std::uint16_t logic_ = 0;
  std::uint16_t analog_ = 0;
  int fault_resets_ = 0;
  bool stalled_ = false;
  const int ramp_;  // speed units per millisecond
  std::int64_t last_tick_ms_ = -1;
  bool ramp_owned_ = false;
  SimNode& node_;
};

}  // namespace canopen_sim
