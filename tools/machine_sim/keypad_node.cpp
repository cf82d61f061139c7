/*
 * Keeps two words of two bits per position: keys going out to the master and lamps coming in. Set
 * merges a press or release into the key word and publishes it at once, while OnWritten caches the
 * lamp word that Lamp later decodes. The node can call back from the end of the constructor until
 * the destructor clears the registration.
 */
#include "machine_sim/keypad_node.h"

#include <string>
#include <vector>

namespace machine_sim {

namespace {

constexpr std::uint16_t kKeys = 0x2000;
constexpr std::uint16_t kLamps = 0x2100;
constexpr std::uint16_t kSettings = 0x2011;

std::vector<canopen_sim::ObjectDef> KeypadObjects() {
  using canopen_sim::Access;
  using canopen_sim::ObjectDef;
  return {
      ObjectDef{0x1008, 0, 0, Access::ReadOnly, 0, "VK238 keypad", ""},
      ObjectDef{0x100A, 0, 0, Access::ReadOnly, 0, "0100", ""},
      ObjectDef{kSettings, 1, 4, Access::ReadWrite, 0, "", "First IN"},
      ObjectDef{kSettings, 40, 1, Access::ReadWrite, 0, "", ""},
      ObjectDef{kSettings, 41, 1, Access::ReadWrite, 0, "", ""},
      ObjectDef{kLamps, 0, 8, Access::ReadWrite, 0, "", "Lamps"},
      // Receive PDO 1 maps the lamp object instead of the echoing 2000h.
      ObjectDef{0x1600, 1, 4, Access::ReadWrite, std::uint64_t{kLamps} << 16 | 64, "", ""},
  };
}

}  // namespace

KeypadNode::KeypadNode(canopen_sim::SimNetwork& network, int node_id)
    : node_(network.AddNode(node_id, KeypadObjects(), "VK238 keypad")) {
  node_.SetApplication(this);
}

KeypadNode::~KeypadNode() { node_.SetApplication(nullptr); }

void KeypadNode::Set(int button, int key, bool down) {
  if (button < 1 || button > 12 || key < 1 || key > 2) return;
  // Button 3, key 2 gives shift 2 * 2 + 1 = 5, mask 0x20; button 12, key 2 reaches bit 23.
  const std::uint32_t bit = 1u << (2 * (button - 1) + (key - 1));
  std::lock_guard lock(mu_);
  keys_ = down ? keys_ | bit : keys_ & ~bit;
  // Written while mu_ is held, so two threads calling Set cannot publish their words in the wrong
  // order.
  const canopen_sim::SimNode::ValueWrite writes[] = {{kKeys, 0, keys_}, {kSettings, 1, keys_}};
  node_.WriteValues(writes);
}

int KeypadNode::Lamp(int lamp) const {
  if (lamp < 1 || lamp > 12) return 0;
  std::lock_guard lock(mu_);
  return static_cast<int>((lamps_ >> (2 * (lamp - 1))) & 3u);
}

std::uint32_t KeypadNode::Keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

void KeypadNode::OnWritten(canopen_sim::SimNode& node, std::uint16_t index, std::uint8_t sub) {
  if (index != kLamps || sub != 0) return;
  const auto value = static_cast<std::uint32_t>(node.ReadValue(kLamps, 0));
  std::lock_guard lock(mu_);
  lamps_ = value;
}

}  // namespace machine_sim
