#pragma once
// An MSA501 magnetic-tape position sensor as a simulated node: identity, versions, node-number
// programming (5F0Ah sub 1, taken over by the store 1010h sub 1), emergency inhibit time, error
// flag, offset and serial number, the preset (6003h, applied by 5115h), and the position and
// speed in transmit PDO 1 (object 2000h: position in bytes 0-3, speed in bytes 4-5).
//
// The position is set by the test, or follows a source (a simulated drive) on every tick plus
// an offset that a test changes to make the sensor disagree.
//
// Threads: the node calls in from the bus and the network's ticker; tests from their own. One
// mutex guards the sensor; the follow source is called under it.

#include <cstdint>
#include <functional>
#include <mutex>

#include "canopen_sim/sim_network.h"

namespace canopen_sim {

class Msa501Node final : public SimNode::Application {
 public:
  Msa501Node(SimNetwork& network, int node_id, const char* device_name = "MSA501-CO");
  ~Msa501Node() override;
  Msa501Node(const Msa501Node&) = delete;
  Msa501Node& operator=(const Msa501Node&) = delete;

  SimNode& Node() { return node_; }
  void SetPosition(std::int32_t position, std::int16_t speed = 0);
  std::int32_t Position();
  // Each tick the position becomes source() + offset.
  void Follow(std::function<std::int32_t()> source);
  void SetOffset(std::int32_t offset);
  // The emergency code the sensor reports (0 clears it).
  void Emergency(std::uint16_t code);
  int Presets();

 private:
  void OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(SimNode& node, std::int64_t now_ms) override;
  void PublishLocked();

  std::mutex mu_;
  std::int32_t position_ = 0;  // guarded by mu_
  std::int16_t speed_ = 0;
  std::int32_t offset_ = 0;
  std::function<std::int32_t()> source_;
  int programmed_node_ = 0;
  int presets_ = 0;
  SimNode& node_;
};

}  // namespace canopen_sim
