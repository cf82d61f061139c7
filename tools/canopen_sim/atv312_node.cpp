/*
 * Turns dictionary writes and elapsed time into inverter state and writes that state back to the
 * node's dictionary. A written control word, reference, relay word or analog output arrives in
 * OnWritten; time arrives through OnTick or, when physics owns the ramp, through Advance. Both
 * paths end in PublishLocked, which copies status, inputs and actual speed to the objects the
 * master reads. Methods ending in Locked expect the caller to hold mu_, which is not recursive, so
 * they must not call the public accessors.
 */
#include "canopen_sim/atv312_node.h"

#include <algorithm>
#include <vector>

namespace canopen_sim {
namespace {

constexpr std::uint8_t kRelaySub = 0x42;  // the relay word apart from the inputs (2016h sub 41h)
constexpr std::uint8_t kAnalogOutSub = 0x62;
constexpr std::uint16_t kTerminalBit = 0x0800;

// PDO mapping values are index << 16 | sub << 8 | length in bits: 0x60410010 is 6041h sub 0 with
// 16 bits. The relay entry is composed from kRelaySub and comes to 0x20164210; the analog output
// entry has sub 62h written into its literal, so it must change together with kAnalogOutSub.
std::vector<ObjectDef> InverterObjects(std::uint16_t version) {
  const auto number = [](std::uint16_t index, std::uint8_t sub, std::uint8_t size,
                         std::uint64_t value) {
    return ObjectDef{index, sub, size, Access::ReadWrite, value, "", ""};
  };
  std::vector<ObjectDef> objects = {
      {0x1008, 0, 0, Access::ReadOnly, 0, "ATV312", "Device name"},
      number(0x6040, 0, 2, 0),
      number(0x6041, 0, 2, Atv312Node::kSwitchOnDisabled),
      number(0x6042, 0, 2, 0),
      number(0x6044, 0, 2, 0),
      number(0x2016, 0x41, 2, 0),
      number(0x2016, kRelaySub, 2, 0),
      number(0x2016, 0x43, 2, 0),
      number(0x2016, kAnalogOutSub, 2, 0),
      number(0x2003, 3, 2, version),
      number(0x2037, 5, 2, 0),
      // The inverter's PDO 6 as the master configures it; the node serves it on its second pair.
      {0x1405, 0, 1, Access::ReadOnly, 2, "", ""},
      number(0x1405, 1, 4, 0),
      number(0x1405, 2, 1, 255),
      {0x1805, 0, 1, Access::ReadOnly, 5, "", ""},
      number(0x1805, 1, 4, 0),
      number(0x1805, 2, 1, 255),
      number(0x1805, 3, 2, 0),
      number(0x1805, 5, 2, 0),
      number(0x1A01, 0, 1, 4),
      number(0x1A01, 1, 4, 0x60410010),
      number(0x1A01, 2, 4, 0x20164110),
      number(0x1A01, 3, 4, 0x60440010),
      number(0x1A01, 4, 4, 0x20164310),
      number(0x1601, 0, 1, 4),
      number(0x1601, 1, 4, 0x60400010),
      number(0x1601, 2, 4, 0x60420010),
      number(0x1601, 3, 4, std::uint64_t{0x20160010} | std::uint64_t{kRelaySub} << 8),
      number(0x1601, 4, 4, 0x20166210),
  };
  // Sub 0 is the one-byte entry count and subs 1 to 4 are four-byte mappings; all start at zero,
  // so these maps are empty until they are written.
  for (std::uint16_t map : {0x1605, 0x1A05})
    for (std::uint8_t sub = 0; sub <= 4; ++sub)
      objects.push_back(number(map, sub, sub == 0 ? 1 : 4, 0));
  return objects;
}

}  // namespace

Atv312Node::Atv312Node(SimNetwork& network, int node_id, std::uint16_t version, int ramp_per_ms)
    : ramp_(ramp_per_ms), node_(network.AddNode(node_id, InverterObjects(version), "ATV312")) {
  // Registration comes last: callbacks can arrive from other threads, and by now every member has
  // its initial value.
  node_.SetApplication(this);
}

Atv312Node::~Atv312Node() { node_.SetApplication(nullptr); }

std::uint16_t Atv312Node::Status() {
  std::lock_guard lock(mu_);
  return status_;
}
std::uint16_t Atv312Node::Command() {
  std::lock_guard lock(mu_);
  return command_;
}
// Returns a copy, so the caller can walk the list while further commands arrive.
std::vector<std::uint16_t> Atv312Node::Commands() {
  std::lock_guard lock(mu_);
  return commands_;
}
std::int16_t Atv312Node::Speed() {
  std::lock_guard lock(mu_);
  return speed_;
}
std::int16_t Atv312Node::Reference() {
  std::lock_guard lock(mu_);
  return reference_;
}
std::uint16_t Atv312Node::Relays() {
  std::lock_guard lock(mu_);
  return relays_;
}
std::uint16_t Atv312Node::AnalogOutput() {
  std::lock_guard lock(mu_);
  return analog_out_;
}
bool Atv312Node::TerminalControl() {
  std::lock_guard lock(mu_);
  return (command_ & kTerminalBit) != 0;
}
void Atv312Node::SetRunTerminal(bool on) {
  std::lock_guard lock(mu_);
  run_terminal_ = on;
}
int Atv312Node::FaultResets() {
  std::lock_guard lock(mu_);
  return fault_resets_;
}

// Publishes at once, because a tick publishes only when the speed changes and a standing inverter
// would not show new inputs.
void Atv312Node::SetInputs(std::uint16_t logic, std::uint16_t analog) {
  std::lock_guard lock(mu_);
  logic_ = logic;
  analog_ = analog;
  PublishLocked();
}

// The speed is not cleared here: a faulted inverter no longer counts as running, so the following
// ramp steps bring it down to 0.
void Atv312Node::Fault(std::uint16_t emergency_code) {
  {
    std::lock_guard lock(mu_);
    status_ = kFault;
    PublishLocked();
  }
  // Sent after mu_ is released and after the fault status was written to the dictionary.
  node_.SendEmergency(emergency_code, 0x01);
}

// A stall makes the ramp's target 0 but keeps the reference, so clearing it lets the speed climb
// again.
void Atv312Node::Stall(bool on) {
  std::lock_guard lock(mu_);
  stalled_ = on;
}

void Atv312Node::OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) {
  const std::uint64_t value = node.ReadValue(index, sub);
  std::lock_guard lock(mu_);
  if (index == 0x6040) {
    OnCommandLocked(static_cast<std::uint16_t>(value));
  } else if (index == 0x6042) {
    // The reference is signed: a written 0xFF38 means -200.
    reference_ = static_cast<std::int16_t>(value);
  } else if (index == 0x2016 && sub == kRelaySub) {
    relays_ = static_cast<std::uint16_t>(value);
  } else if (index == 0x2016 && sub == kAnalogOutSub) {
    analog_out_ = static_cast<std::uint16_t>(value);
  } else {
    // Other objects, such as the mappings, are just stored by the node and change nothing here.
    return;
  }
  PublishLocked();
}

void Atv312Node::OnCommandLocked(std::uint16_t command) {
  // Must be taken before command_ is overwritten below. A word that keeps bit 7 set resets once;
  // the bit has to drop before it can reset again.
  const bool reset_edge = (command & 0x80) != 0 && (command_ & 0x80) == 0;
  if (command != command_) {
    // A simulator runs for hours: keep the recent words only.
    if (commands_.size() == 64) commands_.erase(commands_.begin());
    commands_.push_back(command);
  }
  command_ = command;
  // In a fault the low bits are ignored, even in the word that resets: 0x0086 leads to 0x0040, not
  // 0x0021, and the next word with 0x06 in its low bits moves on.
  if (status_ == kFault) {
    if (reset_edge) {
      ++fault_resets_;
      status_ = kSwitchOnDisabled;
    }
    return;
  }
  // Bits 0 to 3 alone pick the transition, so 0x080F acts as 0x0F. The words 06h, 07h, 0Fh in this
  // order give 0x21, 0x23, 0x27; a 0Fh sent straight after 06h is ignored.
  switch (command & 0x0F) {
    case 0x06:
      status_ = kReadyToSwitchOn;
      break;
    case 0x07:
      if (status_ != kSwitchOnDisabled) status_ = kSwitchedOn;
      break;
    case 0x0F:
      if (status_ == kSwitchedOn || status_ == kOperationEnabled) status_ = kOperationEnabled;
      break;
    default:
      // With bit 1 clear, as in 0x00, the drive drops to switch-on disabled from any state but a
      // fault; other values leave the status alone.
      if ((command & 0x02) == 0) status_ = kSwitchOnDisabled;
      break;
  }
}

void Atv312Node::SetRampOwnedByPhysics(bool on) {
  std::lock_guard lock(mu_);
  ramp_owned_ = on;
}

// Shares last_tick_ms_ with OnTick, so both must pass times of the same clock.
void Atv312Node::Advance(std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  AdvanceLocked(now_ms);
}

void Atv312Node::OnTick(SimNode&, std::int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (!ramp_owned_) AdvanceLocked(now_ms);
}

// Moves the speed towards its target by at most ramp_ units per elapsed millisecond: at 50 per ms,
// a call 20 ms after the last may change it by 1000. The first call counts as 1 ms, and so does a
// clock that stands still or runs back. ramp_ must not be negative, or the clamp bounds would
// cross.
void Atv312Node::AdvanceLocked(std::int64_t now_ms) {
  // The ramp is a rate in time: a tick that comes late (a loaded host) ramps for all the time
  // since the last one, not a single millisecond's worth.
  const std::int64_t elapsed_ms =
      last_tick_ms_ < 0 ? 1 : std::clamp<std::int64_t>(now_ms - last_tick_ms_, 1, 60'000);
  last_tick_ms_ = now_ms;
  // The cap equals the whole span of a 16-bit speed, -32768 to 32767, so it holds back no real
  // move while keeping the value within int.
  const int limit = static_cast<int>(std::min<std::int64_t>(ramp_ * elapsed_ms, 65'535));
  // A fault overrides terminal control: the run terminal cannot keep a faulted inverter turning.
  const bool terminal = (command_ & kTerminalBit) != 0 && status_ != kFault;
  const bool running = terminal ? run_terminal_ : status_ == kOperationEnabled;
  const int target = running && !stalled_ ? reference_ : 0;
  const int step = std::clamp(target - speed_, -limit, limit);
  if (step == 0) return;
  speed_ = static_cast<std::int16_t>(speed_ + step);
  PublishLocked();
}

// Writes the four values in one call. The speed goes out as its 16-bit pattern, -200 as 0xFF38.
void Atv312Node::PublishLocked() {
  const SimNode::ValueWrite writes[] = {
      {0x6041, 0, status_},
      {0x2016, 0x41, logic_},
      {0x6044, 0, static_cast<std::uint16_t>(speed_)},
      {0x2016, 0x43, analog_},
  };
  node_.WriteValues(writes);
}

}  // namespace canopen_sim
