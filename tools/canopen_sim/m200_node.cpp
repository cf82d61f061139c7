#include "canopen_sim/m200_node.h"

#include <algorithm>
#include <vector>

namespace canopen_sim {
namespace {

constexpr std::uint32_t kStoreSignature = 0x65766173;  // "save"
constexpr std::uint16_t kEnable = 1u << 0;
constexpr std::uint16_t kReverse = 1u << 4;
constexpr std::uint16_t kRun = 1u << 5;
constexpr std::uint16_t kReset = 1u << 13;

std::vector<ObjectDef> DriveObjects(const M200Node::Config& c) {
  const auto number = [](std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                         std::uint64_t value) {
    return ObjectDef{index, sub, size, Access::ReadWrite, value, "", ""};
  };
  std::vector<ObjectDef> objects = {
      {0x100A, 0, 0, Access::ReadOnly, 0, c.version, "Software version"},
      number(0x1010, 1, 4, 0),
      number(0x2101, 14, 2, 0),
      number(0x2006, 42, 2, 0),
      number(0x2001, 21, 2, 0),
      number(0x200A, 40, 2, 0),
      number(0x2002, 1, 2, 0),
      number(0x2008, 20, 2, 0),
      number(0x2008, 22, 2, 0),
      number(0x2007, 1, 2, 0),
      number(0x2007, 2, 2, 0),
      number(0x2012, 31, 2, 0),
      number(0x2012, 11, 2, 0),
      number(0x2831, 2, 4, 0),
      number(0x2831, 3, 4, 0),
      number(0x2005, 6, 4, c.rated_frequency),
      number(0x2005, 8, 4, c.rated_speed),
      // The driver's mapping, already in place.
      number(0x1A00, 0, 1, 2),
      number(0x1A00, 1, 4, 0x200A2810),
      number(0x1A00, 2, 4, 0x20020110),
      number(0x1600, 0, 1, 2),
      number(0x1600, 1, 4, 0x20062A10),
      number(0x1600, 2, 4, 0x20011510),
      number(0x1802, 1, 4, 0),  // set by the driver to 280h + node
      number(0x1A02, 0, 1, 3),
      number(0x1A02, 1, 4, 0x20081410),
      number(0x1A02, 2, 4, 0x20070110),
      number(0x1A02, 3, 4, 0x20070210),
      number(0x1602, 0, 1, 2),
      number(0x1602, 1, 4, 0x20121F10),
      number(0x1602, 2, 4, 0x20120B10),
  };
  for (int i = 0; i < 4; ++i) {
    std::uint64_t word = 0;
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = static_cast<std::size_t>(4 * i + k);
      const std::uint8_t ch =
          at < c.stored_name.size() ? static_cast<std::uint8_t>(c.stored_name[at]) : 0;
      word = word << 8 | ch;
    }
    objects.push_back(number(0x200B, static_cast<std::uint8_t>(79 + i), 4, word));
  }
  return objects;
}

}  // namespace

M200Node::M200Node(SimNetwork& network, int node_id, Config config)
    : ramp_(config.ramp_per_tick), node_(network.AddNode(node_id, DriveObjects(config), "M200")) {
  {
    std::lock_guard lock(mu_);
    PublishLocked();
  }
  node_.SetApplication(this);
}

M200Node::~M200Node() { node_.SetApplication(nullptr); }

std::uint16_t M200Node::Status() {
  std::lock_guard lock(mu_);
  return StatusLocked();
}
std::uint16_t M200Node::Control() {
  std::lock_guard lock(mu_);
  return control_;
}
std::int16_t M200Node::Speed() {
  std::lock_guard lock(mu_);
  return speed_;
}
std::int16_t M200Node::Reference() {
  std::lock_guard lock(mu_);
  return reference_;
}
int M200Node::Resets() {
  std::lock_guard lock(mu_);
  return resets_;
}
int M200Node::Saves() {
  std::lock_guard lock(mu_);
  return saves_;
}

void M200Node::SetInputs(std::uint16_t digital, std::uint16_t analog1, std::uint16_t analog2) {
  std::lock_guard lock(mu_);
  digital_ = digital;
  analog_[0] = analog1;
  analog_[1] = analog2;
  PublishLocked();
}

void M200Node::Trip(std::uint16_t emergency_code) {
  {
    std::lock_guard lock(mu_);
    healthy_ = false;
    PublishLocked();
  }
  node_.SendEmergency(emergency_code, 0x01);
}

void M200Node::OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) {
  const std::uint64_t value = node.ReadValue(index, sub);
  std::lock_guard lock(mu_);
  if (index == 0x2006 && sub == 42) {
    const auto control = static_cast<std::uint16_t>(value);
    if ((control & kReset) != 0 && (control_ & kReset) == 0) {
      ++resets_;
      healthy_ = true;
    }
    control_ = control;
  } else if (index == 0x2001 && sub == 21) {
    reference_ = static_cast<std::int16_t>(value);
  } else if (index == 0x1010 && sub == 1 && value == kStoreSignature) {
    ++saves_;
    return;
  } else {
    return;
  }
  PublishLocked();
}

void M200Node::OnTick(SimNode&, std::int64_t) {
  std::lock_guard lock(mu_);
  const bool running = healthy_ && (control_ & kEnable) != 0 && (control_ & kRun) != 0;
  const int magnitude = reference_ < 0 ? -reference_ : reference_;
  const int target = running ? ((control_ & kReverse) != 0 ? -magnitude : magnitude) : 0;
  const int step = std::clamp(target - speed_, -ramp_, ramp_);
  if (step == 0) return;
  speed_ = static_cast<std::int16_t>(speed_ + step);
  PublishLocked();
}

std::uint16_t M200Node::StatusLocked() const {
  std::uint16_t status = 0;
  if (healthy_) status |= 1u << 0;
  if (healthy_ && (control_ & kEnable) != 0 && (control_ & kRun) != 0) status |= 1u << 1;
  if (speed_ == 0) status |= 1u << 2;
  const int magnitude = reference_ < 0 ? -reference_ : reference_;
  if (speed_ != 0 && (speed_ < 0 ? -speed_ : speed_) == magnitude) status |= 1u << 5;
  if ((control_ & kReverse) != 0) status |= 1u << 12;
  if (speed_ < 0) status |= 1u << 13;
  return status;
}

void M200Node::PublishLocked() {
  const SimNode::ValueWrite writes[] = {
      {0x200A, 40, StatusLocked()}, {0x2002, 1, static_cast<std::uint16_t>(speed_)},
      {0x2008, 20, digital_},       {0x2007, 1, analog_[0]},
      {0x2007, 2, analog_[1]},
  };
  node_.WriteValues(writes);
}

}  // namespace canopen_sim
