/*
 * Models an axis board as a state machine driven by command edges and ticks, and connects it to a
 * simulated node. OnCommand decodes the master's image and starts or stops a motion, Step carries
 * the motion on by one tick, and StatusImage and InputImage pack the outcome into 64-bit images.
 * The node class feeds it: OnWritten passes on the master's images, OnTick steps the model, and
 * each publishes both images before releasing the mutex that guards the model.
 */
#include "canopen_sim/axis_board.h"

#include <utility>

namespace canopen_sim {
namespace {

// Bits of the command word, the low 16 bits of the first image. They act on their edges, not on
// their level.
constexpr std::uint16_t kRelative = 1u << 0;
constexpr std::uint16_t kAbsolute = 1u << 1;
constexpr std::uint16_t kStartJog = 1u << 2;
constexpr std::uint16_t kStopJog = 1u << 3;
constexpr std::uint16_t kHome = 1u << 4;
constexpr std::uint16_t kResetError = 1u << 7;
constexpr std::uint16_t kSetEncoder = 1u << 10;

ObjectDef Number(std::uint16_t index, std::uint8_t sub, std::uint8_t size, std::uint64_t value) {
  return {index, sub, size, Access::ReadWrite, value, "", ""};
}

}  // namespace

// encoder_ reads config_, not the parameter, which has been moved from by then; this relies on
// config_ being declared first.
AxisBoardModel::AxisBoardModel(AxisBoardConfig config)
    : config_(std::move(config)), encoder_(config_.start_encoder) {}

std::vector<ObjectDef> AxisBoardModel::Objects(const AxisBoardConfig& config) {
  std::vector<ObjectDef> objects = {
      {0x1008, 0, 0, Access::ReadOnly, 0, config.identity, "Device name"},
      {0x100A, 0, 0, Access::ReadOnly, 0, config.version, "Software version"},
      Number(0x2011, 0x10, 2, 0),
  };
  // Sub 26 is left out, which gives 41 entries. Sizes are in bytes: two unless listed below, four
  // for subs 11, 17 and 18, one for subs 28 and 40.
  for (int sub = 1; sub <= 42; ++sub) {
    if (sub == 26) continue;
    std::uint8_t size = 2;
    if (sub == 0x0B || sub == 0x11 || sub == 0x12) size = 4;
    if (sub == 0x1C || sub == 0x28) size = 1;
    std::uint64_t value = 0;
    if (sub == 0x07 || sub == 0x08) value = 500;  // acceleration, deceleration
    if (sub == 0x03) value = 0x2800;
    objects.push_back(Number(0x2071, static_cast<std::uint8_t>(sub), size, value));
  }
  return objects;
}

// The image holds the command word in bits 0 to 15, the speed in 16 to 31 and the signed target in
// 32 to 63: 0x000003E800000002 is an absolute move to 1000.
void AxisBoardModel::OnCommand(std::uint64_t image) {
  const auto word = static_cast<std::uint16_t>(image);
  const auto rising = static_cast<std::uint16_t>(word & ~command_);
  const auto falling = static_cast<std::uint16_t>(~word & command_);
  command_ = word;
  const auto speed = static_cast<std::uint16_t>(image >> 16);
  const auto target = static_cast<std::int32_t>(image >> 32);
  // The word is already stored, so an edge heard while ignoring is used up: a bit still held when
  // ignoring ends starts nothing until it drops and rises again.
  if (ignore_) return;
  // Handled before the motion bits, so one word can clear an old error and start a motion, and a
  // failure injected for that motion stays visible.
  if (rising & kResetError) {
    error_ = 0;
    parameter_ = 0;
  }
  if (rising & (kRelative | kAbsolute | kStartJog | kHome)) {
    // The injected failure is consumed by one motion command; the one after it starts normally.
    if (fail_code_ != 0) {
      error_ = std::exchange(fail_code_, 0);
      parameter_ = std::exchange(fail_parameter_, 0);
    } else if (rising & kStartJog) {
      // Only the top bit of the speed word matters here, as the direction; the distance per tick
      // comes from the configuration.
      jog_reverse_ = (speed & 0x8000) != 0;
      ++jogs_;
      Start(Motion::Jog);
    } else if (rising & kHome) {
      ++homings_;
      Start(Motion::Home);
    } else {
      // A relative target counts from the encoder at this moment: at 200, a target of -50 leads to
      // 150. If both bits rise together, absolute wins.
      target_ = (rising & kAbsolute) ? target : encoder_ + target;
      last_target_ = target_;
      ++positionings_;
      Start(Motion::Position);
    }
  }
  // Comes after the start because Start clears stopping_: a word raising both jog bits jogs for a
  // single step and then ends.
  if ((rising & kStopJog) && motion_ == Motion::Jog) stopping_ = true;
  // The count is taken on the rising edge, and Execute stays set until the master drops the bit.
  if (config_.vek196 && (rising & kSetEncoder)) {
    encoder_ = target;
    set_encoder_ = true;
    ++encoder_sets_;
  }
  if (config_.vek196 && (falling & kSetEncoder)) set_encoder_ = false;
}

// Replaces a motion still running; nothing is queued.
void AxisBoardModel::Start(Motion motion) {
  motion_ = motion;
  starting_ = true;
  stopping_ = false;
  ticks_left_ = config_.execute_ticks;
}

void AxisBoardModel::Step() {
  if (motion_ == Motion::None) return;
  // The first tick only makes Execute visible. With execute_ticks at 10, a positioning shows
  // Execute after steps 1 to 10 and ends in step 11.
  if (starting_) {
    starting_ = false;
    return;
  }
  switch (motion_) {
    case Motion::Jog:
      encoder_ += jog_reverse_ ? -config_.jog_step : config_.jog_step;
      // Checked after the move, so a stopped jog still travels one last step.
      if (stopping_) motion_ = Motion::None;
      break;
    case Motion::Position:
      // The encoder stays put until the last tick and then jumps to the target. While endless_ is
      // set the count is not decremented, so clearing it resumes with the ticks that were left.
      if (!endless_ && --ticks_left_ <= 0) {
        encoder_ = target_;
        motion_ = Motion::None;
      }
      break;
    case Motion::Home:
      if (!endless_ && --ticks_left_ <= 0) {
        encoder_ = 0;
        referenced_ = true;
        motion_ = Motion::None;
      }
      break;
    case Motion::None:
      break;
  }
}

// Error code and parameter are cut to a byte each so that a larger value cannot spill into its
// neighbour: 300 is reported as 44. The encoder fills the upper half, -50 as 0xFFFFFFCE.
std::uint64_t AxisBoardModel::StatusImage() const {
  std::uint16_t status = 0;
  if ((motion_ != Motion::None && !starting_) || set_encoder_) status |= 1u << 0;
  if (error_ != 0) status |= 1u << 2;
  if (referenced_) status |= 1u << 12;
  if (emergency_) status |= 1u << 13;
  return status | static_cast<std::uint64_t>(error_ & 0xFF) << 16 |
         static_cast<std::uint64_t>(parameter_ & 0xFF) << 24 |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(encoder_)) << 32;
}

// Home is bit 17 on both boards. Ready is bit 21 on the VEK196; the other board reports
// ready_bits_ shifted by 16, by default bits 16 and 21, and adds temperature and humidity from bit
// 32 up.
std::uint64_t AxisBoardModel::InputImage() const {
  const std::uint64_t home = HomeSensor() ? 0x02 : 0;
  if (config_.vek196) {
    const std::uint64_t word = home | (ready_ ? 0x20 : 0);
    return low_inputs_ | word << 16;
  }
  const std::uint64_t inputs = home | (ready_ ? ready_bits_ : 0);
  return low_inputs_ | inputs << 16 | static_cast<std::uint64_t>(temperature_) << 32 |
         static_cast<std::uint64_t>(humidity_) << 40;
}

namespace {

std::vector<ObjectDef> NodeObjects(const AxisBoardConfig& config) {
  std::vector<ObjectDef> objects = AxisBoardModel::Objects(config);
  // The master's images land in objects of their own, apart from what the board sends.
  for (std::uint16_t k = 0; k < 2; ++k) {
    // Each receive PDO maps one whole eight-byte object: for 2100h the entry is 0x21000040, sub 0
    // with 64 bits.
    const auto image = static_cast<std::uint16_t>(0x2100 + k);
    objects.push_back(Number(image, 0, 8, 0));
    objects.push_back(
        Number(static_cast<std::uint16_t>(0x1600 + k), 1, 4, std::uint64_t{image} << 16 | 64));
  }
  return objects;
}

}  // namespace

AxisBoardNode::AxisBoardNode(SimNetwork& network, int node_id, AxisBoardConfig config)
    : model_(config), node_(network.AddNode(node_id, NodeObjects(config), config.identity)) {
  {
    // The first images are written before the node can call back, so the dictionary shows the
    // start encoder and inputs without waiting for a tick.
    std::lock_guard lock(mu_);
    PublishLocked();
  }
  node_.SetApplication(this);
}

// Detaches while the model and mutex still exist, so the node is not left with a pointer to a
// destroyed object.
AxisBoardNode::~AxisBoardNode() { node_.SetApplication(nullptr); }

void AxisBoardNode::OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) {
  if (sub != 0 || (index != 0x2100 && index != 0x2101)) return;
  const std::uint64_t value = node.ReadValue(index, 0);
  std::lock_guard lock(mu_);
  if (index == 0x2100)
    model_.OnCommand(value);
  else
    model_.OnOutputs(value);
  PublishLocked();
}

void AxisBoardNode::OnTick(SimNode&, std::int64_t) {
  std::lock_guard lock(mu_);
  model_.Step();
  PublishLocked();
}

// Both images come from the same model state and go out in one call; the caller holds mu_, so no
// step can fall between them.
void AxisBoardNode::PublishLocked() {
  const SimNode::ValueWrite writes[] = {{0x2000, 0, model_.StatusImage()},
                                        {0x2001, 0, model_.InputImage()}};
  node_.WriteValues(writes);
}

}  // namespace canopen_sim
