#pragma once
// The operator keypad of models 12 and 13 (VEK238) as a simulated CAN node: twelve buttons of
// two keys, pressed and released on request, and twelve lamps as the master last sent them.
// Keys go out in transmit PDO 1 (object 2000h, key k of button b at bit 2(b-1)+(k-1)) and in
// object 2011h sub 1, which the driver reads at its start; the master's lamp word lands in an
// object of its own (2100h), so what the node sends is never overwritten by what it receives.
//
// Threads: the bus's delivery thread and the test's; one mutex guards the key and lamp words.

#include <cstdint>
#include <mutex>

#include "canopen_sim/sim_network.h"
#include "canopen_sim/sim_node.h"

namespace machine_sim {

class KeypadNode final : public canopen_sim::SimNode::Application {
 public:
  KeypadNode(canopen_sim::SimNetwork& network, int node_id);
  ~KeypadNode() override;
  KeypadNode(const KeypadNode&) = delete;
  KeypadNode& operator=(const KeypadNode&) = delete;

  // Button 1-12, key 1-2; others are ignored.
  void Press(int button, int key) { Set(button, key, true); }
  void Release(int button, int key) { Set(button, key, false); }
  // Lamp 1-12: 0 off, 1-3 the lamp modes.
  int Lamp(int lamp) const;
  std::uint32_t Keys() const;

 private:
  void Set(int button, int key, bool down);
  void OnWritten(canopen_sim::SimNode& node, std::uint16_t index, std::uint8_t sub) override;
  void OnTick(canopen_sim::SimNode&, std::int64_t) override {}

  mutable std::mutex mu_;
  std::uint32_t keys_ = 0;   // guarded by mu_
  std::uint32_t lamps_ = 0;  // guarded by mu_
  canopen_sim::SimNode& node_;
};

}  // namespace machine_sim
