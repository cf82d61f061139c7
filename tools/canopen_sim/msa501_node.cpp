#include "canopen_sim/msa501_node.h"

#include <utility>
#include <vector>

namespace canopen_sim {
namespace {

constexpr std::uint32_t kStoreSignature = 0x65766173;  // "save"

std::vector<ObjectDef> SensorObjects(const char* device_name) {
  const auto number = [](std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                         std::uint64_t value) {
    return ObjectDef{index, sub, size, Access::ReadWrite, value, "", ""};
  };
  return {
      {0x1008, 0, 0, Access::ReadOnly, 0, device_name, "Device name"},
      {0x1009, 0, 0, Access::ReadOnly, 0, "V101", "Hardware version"},
      {0x100A, 0, 0, Access::ReadOnly, 0, "0203", "Software version"},
      number(0x1010, 1, 4, 0),
      number(0x1015, 0, 2, 0),
      number(0x5F0A, 1, 1, 0),
      number(0x5115, 0, 1, 0),
      number(0x5122, 1, 1, 0),
      number(0x6003, 0, 4, 0),
      number(0x6509, 0, 4, 0),
      number(0x650B, 0, 4, 501501),
  };
}

}  // namespace

Msa501Node::Msa501Node(SimNetwork& network, int node_id, const char* device_name)
    : node_(network.AddNode(node_id, SensorObjects(device_name), device_name)) {
  node_.SetApplication(this);
}

Msa501Node::~Msa501Node() { node_.SetApplication(nullptr); }

void Msa501Node::SetPosition(std::int32_t position, std::int16_t speed) {
  std::lock_guard lock(mu_);
  position_ = position;
  speed_ = speed;
  PublishLocked();
}

std::int32_t Msa501Node::Position() {
  std::lock_guard lock(mu_);
  return position_;
}

void Msa501Node::Follow(std::function<std::int32_t()> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void Msa501Node::SetOffset(std::int32_t offset) {
  std::lock_guard lock(mu_);
  offset_ = offset;
}

void Msa501Node::Emergency(std::uint16_t code) {
  node_.WriteValue(0x5122, 1, code != 0 ? 1 : 0);
  node_.SendEmergency(code, code != 0 ? 0x81 : 0);
}

int Msa501Node::Presets() {
  std::lock_guard lock(mu_);
  return presets_;
}

void Msa501Node::OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) {
  if (index == 0x5115 && node.ReadValue(0x5115, 0) != 0) {
    const auto preset = static_cast<std::int32_t>(node.ReadValue(0x6003, 0));
    std::lock_guard lock(mu_);
    ++presets_;
    // The present reading becomes the preset: a followed position keeps following from there.
    offset_ += preset - position_;
    position_ = preset;
    PublishLocked();
  } else if (index == 0x1010 && sub == 1 && node.ReadValue(0x1010, 1) == kStoreSignature) {
    const auto programmed = static_cast<int>(node.ReadValue(0x5F0A, 1));
    std::lock_guard lock(mu_);
    if (programmed != 0) programmed_node_ = programmed;
  }
}

void Msa501Node::OnTick(SimNode&, std::int64_t) {
  std::lock_guard lock(mu_);
  if (source_) position_ = source_() + offset_;
  PublishLocked();
}

void Msa501Node::PublishLocked() {
  const std::uint64_t image = static_cast<std::uint32_t>(position_) |
                              std::uint64_t{static_cast<std::uint16_t>(speed_)} << 32;
  node_.WriteValue(0x2000, 0, image);
}

}  // namespace canopen_sim
