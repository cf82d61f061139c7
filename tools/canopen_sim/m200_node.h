#pragma once
// A Control Techniques Unidrive M200 as a simulated node: its own control word (parameter
// 06.042, object 2006h sub 42) and status word (10.040), the speed reference (01.021) followed
// by the speed (02.001) along a ramp while enabled and running, reset by control bit 13, the
// rated frequency and speed (05.006, 05.008), digital I/O and analog inputs (08.020, 07.001,
// 07.002), the outputs (12.031, 12.011), the comms and mapping objects the driver writes, the
// stored dictionary name (11.079-11.082) and the store command 1010h sub 1.
//
// Process data as the driver maps it: drive transmit 1 (COB 180h + node) status and speed,
// receive 1 (200h + node) control word and reference, transmit 3 (280h + node) I/O and analog
// inputs, receive 3 (300h + node) outputs.
//
// Faults by request: a trip (not healthy, with an emergency), a drive reporting rating 0.
//
// Threads: the node calls in from the bus and the network's ticker; tests from their own. One
// mutex guards the drive.

#include <cstdint>
#include <mutex>
#include <string>

#include "canopen_sim/sim_network.h"

namespace canopen_sim {

class M200Node final : public SimNode::Application {
 public:
  struct Config {
    std::uint32_t rated_frequency = 5000;  // 05.006
    std::uint32_t rated_speed = 20000;     // 05.008
    std::string version = "CT M200 01.03.00";
    std::string stored_name;  // 11.079-11.082, four characters each, first character highest
    int ramp_per_tick = 100;
  };

  M200Node(SimNetwork& network, int node_id, Config config);
  ~M200Node() override;
  M200Node(const M200Node&) = delete;
  M200Node& operator=(const M200Node&) = delete;

  SimNode& Node() { return node_; }
  std::uint16_t Status();
  std::uint16_t Control();
  std::int16_t Speed();
  std::int16_t Reference();
  int Resets();
  int Saves();
  void SetInputs(std::uint16_t digital, std::uint16_t analog1, std::uint16_t analog2);
  // Trips the drive (not healthy) with an emergency code; a reset clears it.
  void Trip(std::uint16_t emergency_code);

 private:
  void OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(SimNode& node, std::int64_t now_ms) override;
  std::uint16_t StatusLocked() const;
  void PublishLocked();

  std::mutex mu_;
  std::uint16_t control_ = 0;  // guarded by mu_
  std::int16_t reference_ = 0;
  std::int16_t speed_ = 0;
  bool healthy_ = true;
  int resets_ = 0;
  int saves_ = 0;
  std::uint16_t digital_ = 0;
  std::uint16_t analog_[2] = {};
  const int ramp_;
  SimNode& node_;
};

}  // namespace canopen_sim
