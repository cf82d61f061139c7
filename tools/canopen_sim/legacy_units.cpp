/*
 * Simulates two controller units on a CANopen network, each built around four 64-bit input words,
 * four output words and a byte block of status. A write from the master reaches OnWritten, which
 * stores it, compares it with the outputs before and calls the derived unit's hooks; OnTick moves
 * timed jobs on. Both end in PublishLocked, which copies the state into the node's dictionary. A
 * derived constructor sets its first inputs before Attach, and its destructor calls Detach.
 */
#include "canopen_sim/legacy_units.h"

#include <string>

#include "platform/clock.h"

namespace canopen_sim {
namespace {

constexpr std::uint16_t kCommands = 0x2000;  // the program's transmit PDOs
constexpr std::uint16_t kStatus = 0x2100;    // the unit's transmit PDOs
constexpr int kResetError = 16;
constexpr int kErrorFlag = 30;
constexpr int kWarningFlag = 57;

std::vector<ObjectDef> UnitObjects(std::size_t status_size, std::size_t parameter_size) {
  std::vector<ObjectDef> objects;
  for (std::uint16_t k = 0; k < 4; ++k) {
    const auto status = static_cast<std::uint16_t>(kStatus + k);
    objects.push_back({status, 0, 8, Access::ReadOnly, 0, "", "Status " + std::to_string(k + 1)});
    // Maps the whole status word into the transmit PDO: for k = 0 the entry is 0x21000040, object
    // 2100h, subindex 0, 64 bits.
    objects.push_back({static_cast<std::uint16_t>(0x1A00 + k), 1, 4, Access::ReadWrite,
                       std::uint64_t{status} << 16 | 64, "", ""});
  }
  objects.push_back({kLegacyStatusObject, 0, 0, Access::ReadOnly, 0,
                     std::string(status_size, '\0'), "Status object"});
  objects.push_back({kLegacyParameterObject, 0, 0, Access::ReadWrite, 0,
                     std::string(parameter_size, '\0'), "Parameter object"});
  return objects;
}

// Bit 70 is bit 6 of word 1. Numbers outside 0 to 255 read as clear instead of indexing past the
// array.
bool Bit(const std::uint64_t (&words)[4], int bit) {
  return bit >= 0 && bit < 256 && ((words[bit / 64] >> (bit % 64)) & 1) != 0;
}

// A field that would run past the end reads as 0. The bytes FF 38 give -200.
std::int16_t Be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return at + 2 <= b.size() ? static_cast<std::int16_t>(b[at] << 8 | b[at + 1]) : 0;
}
std::int32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) return 0;
  // The bytes are widened to unsigned first, since a byte of 80h or more shifted left by 24 would
  // not fit a signed int.
  return static_cast<std::int32_t>(std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
                                   std::uint32_t{b[at + 2]} << 8 | b[at + 3]);
}

}  // namespace

// ---- both units ----

LegacyUnitNode::LegacyUnitNode(SimNetwork& network, int node, std::size_t status_size,
                               std::size_t parameter_size, std::size_t error_at,
                               std::size_t version_at, const char* device_name)
    : status_(status_size, 0),
      error_at_(error_at),
      version_at_(version_at),
      node_id_(node),
      bus_(network.Bus()),
      bitrate_kbit_(network.BitrateKbit()),
      node_(network.AddNode(node, UnitObjects(status_size, parameter_size), device_name)) {}

LegacyUnitNode::~LegacyUnitNode() = default;

// Called by the derived constructor, when its hooks can already be reached. The first state is
// published before the node gets its application, and mu_ is released by then because the
// callbacks take it themselves.
void LegacyUnitNode::Attach() {
  {
    std::lock_guard lock(mu_);
    PublishLocked();
  }
  node_.SetApplication(this);
}

void LegacyUnitNode::Detach() { node_.SetApplication(nullptr); }

void LegacyUnitNode::SetInput(int bit, bool on) {
  std::lock_guard lock(mu_);
  SetInputLocked(bit, on);
  PublishLocked();
}

// Replaces all 64 bits, flags included. error_ is kept apart, so writing word 0 can change the
// error flag's bit while ErrorFlag still gives the old answer.
void LegacyUnitNode::SetInputWord(int pdo, std::uint64_t value) {
  if (pdo < 0 || pdo > 3) return;
  std::lock_guard lock(mu_);
  inputs_[pdo] = value;
  PublishLocked();
}

bool LegacyUnitNode::Input(int bit) {
  std::lock_guard lock(mu_);
  return Bit(inputs_, bit);
}

bool LegacyUnitNode::Output(int bit) {
  std::lock_guard lock(mu_);
  return OutputLocked(bit);
}

std::uint64_t LegacyUnitNode::OutputWord(int pdo) {
  std::lock_guard lock(mu_);
  return pdo >= 0 && pdo < 4 ? outputs_[pdo] : 0;
}

std::vector<std::vector<std::uint8_t>> LegacyUnitNode::Parameters() {
  std::lock_guard lock(mu_);
  return parameters_;
}

void LegacyUnitNode::ClearParameters() {
  std::lock_guard lock(mu_);
  parameters_.clear();
}

void LegacyUnitNode::FailParameterWrites(std::uint32_t abort_code, int times) {
  node_.AbortSdoTimes(kLegacyParameterObject, 0, abort_code, times);
}

void LegacyUnitNode::FailStatusReads(std::uint32_t abort_code, int times) {
  node_.AbortSdoTimes(kLegacyStatusObject, 0, abort_code, times);
}

// Flag, number and the derived unit's own fields change under one lock and go out in one publish.
// The number is cut to 16 bits in the status object.
void LegacyUnitNode::ReportError(int number, bool warning) {
  std::lock_guard lock(mu_);
  error_ = true;
  SetInputLocked(kErrorFlag, true);
  PutStatus16Locked(error_at_, static_cast<std::int16_t>(number));
  OnErrorLocked(number, warning);
  PublishLocked();
}

// The hook gets number 0, which both units take as "keep the last number"; the number in the
// status object stays as well.
void LegacyUnitNode::ClearError() {
  std::lock_guard lock(mu_);
  error_ = false;
  SetInputLocked(kErrorFlag, false);
  OnErrorLocked(0, false);
  PublishLocked();
}

bool LegacyUnitNode::ErrorFlag() {
  std::lock_guard lock(mu_);
  return error_;
}

int LegacyUnitNode::ResetPulses() {
  std::lock_guard lock(mu_);
  return reset_pulses_;
}

void LegacyUnitNode::SetFirmwareVersion(int version) {
  std::lock_guard lock(mu_);
  PutStatus16Locked(version_at_, static_cast<std::int16_t>(version));
  PublishLocked();
}

// The loader is built on the first call only. Later calls return the same one, set a new version
// and arm flash_seen_ again, so a loader that still reports Finished gives the unit that version
// on the next tick.
canboot_sim::BootLoader& LegacyUnitNode::CarryBootLoader(int version_after) {
  {
    std::lock_guard lock(mu_);
    version_after_flash_ = version_after;
    flash_seen_ = false;
  }
  node_.IgnoreSdo(0x4800);
  canboot_sim::Options options;
  options.node = node_id_;
  options.dialogue = canboot_sim::Dialogue::Blocks;
  options.bitrate_kbit = bitrate_kbit_;
  options.sdo_reset_only = true;
  // The flashing tool answers an announcement with its own 'k' and 'M' and takes the next frame
  // as the loader's 'M': a tool in another process on a loaded machine may read an announcement
  // late, so one a second keeps the next from arriving first.
  options.announce_period_ms = 1000;
  if (boot_loader_ == nullptr) {
    boot_loader_ = std::make_unique<canboot_sim::BootLoader>(bus_, options);
    // Stored only once the loader is built: ticks read this atomic pointer and not boot_loader_,
    // so they see either null or a complete loader.
    boot_loader_seen_ = boot_loader_.get();
  }
  return *boot_loader_;
}

void LegacyUnitNode::SetInputLocked(int bit, bool on) {
  if (bit < 0 || bit >= 256) return;
  // The one must be 64 bits wide, as the shift goes up to 63. Callers publish afterwards; this
  // changes only inputs_.
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  inputs_[bit / 64] = on ? inputs_[bit / 64] | mask : inputs_[bit / 64] & ~mask;
}

bool LegacyUnitNode::OutputLocked(int bit) const { return Bit(outputs_, bit); }

// Tells an edge only while OnWritten runs its hooks. Between writes previous_ equals outputs_, so
// the answer is false for every bit.
bool LegacyUnitNode::RoseLocked(int bit) const {
  return Bit(outputs_, bit) && !Bit(previous_, bit);
}

void LegacyUnitNode::PutStatus16Locked(std::size_t at, std::int16_t value) {
  if (at + 2 > status_.size()) return;
  status_[at] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8);
  status_[at + 1] = static_cast<std::uint8_t>(value);
}

// Big-endian: 300 is stored as 00 00 01 2C. A field that does not fit whole is left untouched.
void LegacyUnitNode::PutStatus32Locked(std::size_t at, std::int32_t value) {
  if (at + 4 > status_.size()) return;
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) status_[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void LegacyUnitNode::AnswerStatusOfLength(std::size_t bytes) {
  std::lock_guard lock(mu_);
  status_length_ = bytes;
  PublishLocked();
}

void LegacyUnitNode::PutStatus32(std::size_t at, std::int32_t value) {
  std::lock_guard lock(mu_);
  PutStatus32Locked(at, value);
  PublishLocked();
}

void LegacyUnitNode::PublishLocked() {
  // The status object first: a master that sees a change in the PDOs and reads the status at once
  // gets the status that goes with it.
  if (status_length_ == 0) {
    node_.WriteBytes(kLegacyStatusObject, 0, status_);
  } else {
    // Only the copy is resized. status_ keeps its own size, so the bounds checks of the Put
    // methods still hold and the full content returns when the length is set back to 0.
    std::vector<std::uint8_t> answered = status_;
    answered.resize(status_length_);
    node_.WriteBytes(kLegacyStatusObject, 0, answered);
  }
  // The words before the flags' frame: the unit has its error number before it raises the
  // flag, so a master that latches between the two frames never sees the flag with an old number.
  const SimNode::ValueWrite words[] = {
      {static_cast<std::uint16_t>(kStatus + 1), 0, inputs_[1]},
      {static_cast<std::uint16_t>(kStatus + 2), 0, inputs_[2]},
      {static_cast<std::uint16_t>(kStatus + 3), 0, inputs_[3]},
  };
  node_.WriteValues(words);
  const SimNode::ValueWrite flags[] = {{kStatus, 0, inputs_[0]}};
  node_.WriteValues(flags);
}

// Takes writes to subindex 0 of the parameter object or of the four command words and ignores the
// rest. A parameter object is recorded before the hook sees it, so Parameters also lists pages
// that the hook turns down.
void LegacyUnitNode::OnWritten(SimNode& node, std::uint16_t index, std::uint8_t sub) {
  if (sub != 0) return;
  if (index == kLegacyParameterObject) {
    const auto object = node.Read(index, sub);
    if (!object) return;
    std::lock_guard lock(mu_);
    parameters_.push_back(*object);
    OnParametersLocked(*object);
    PublishLocked();
    return;
  }
  if (index < kCommands || index > kCommands + 3) return;
  const std::uint64_t value = node.ReadValue(index, sub);
  std::lock_guard lock(mu_);
  const int pdo = index - kCommands;
  // Start times taken from this clock are later compared with the tick's now_ms, so both must
  // count from the same origin.
  now_ms_ = platform::MonotonicMs();
  // All four words are copied though one arrives, so edges can show only in the word just written.
  for (int k = 0; k < 4; ++k) previous_[k] = outputs_[k];
  outputs_[pdo] = value;
  // The pulse is counted even when no error is set or answer_reset is off; only the flag depends
  // on those.
  if (RoseLocked(kResetError)) {
    ++reset_pulses_;
    if (answer_reset.load() && error_) {
      error_ = false;
      SetInputLocked(kErrorFlag, false);
      OnErrorLocked(0, false);
    }
  }
  OnOutputsLocked(now_ms_);
  // The edges are spent once the hooks have run.
  for (int k = 0; k < 4; ++k) previous_[k] = outputs_[k];
  PublishLocked();
}

void LegacyUnitNode::OnTick(SimNode&, std::int64_t now_ms) {
  canboot_sim::BootLoader* loader = boot_loader_seen_.load();
  // The loader is asked before mu_ is taken, so its code does not run under the unit's lock.
  const bool flashed = loader != nullptr && loader->Finished();
  std::lock_guard lock(mu_);
  now_ms_ = now_ms;
  // Applied once per arming, so a version set later through SetFirmwareVersion is not overwritten
  // by the next tick.
  if (flashed && !flash_seen_) {
    flash_seen_ = true;
    PutStatus16Locked(version_at_, static_cast<std::int16_t>(version_after_flash_));
  }
  OnTickLocked(now_ms);
  PublishLocked();
}

// ---- motion unit ----

namespace {

struct JobBits {
  int commands[4];  // rising edges that start it (-1 unused)
  int busy;
  bool held;        // busy while a command is held (jogs, encoder)
};
// Rows are indexed by Job and must keep the order of the enum. A missing row would be filled with
// zeros and so answer to command bit 0. X home and the wiper share busy bit 27.
constexpr JobBits kJobBits[LegacyMotionNode::kJobs] = {
    {{26, 27, -1, -1}, 29, false},  // X move
    {{29, -1, -1, -1}, 27, false},  // X home
    {{14, 15, -1, -1}, 24, true},   // X jog
    {{24, 25, -1, -1}, 28, false},  // Y move
    {{30, 31, -1, -1}, 23, true},   // Y jog
    {{63, -1, -1, -1}, 20, false},  // Z move
    {{0, -1, -1, -1}, 18, false},   // Z home
    {{1, 2, -1, -1}, 19, true},     // Z jog
    {{61, 37, 38, 39}, 27, false},  // wiper cycle and moves
    {{23, -1, -1, -1}, 14, true},   // encoder
};

// Up to kWiperDown these are bits of inputs_; from kCappingEnable on they are bits of outputs_.
// The same number can occur in both: 21 is kCappingDown there and kXEnable here.
constexpr int kDrivesFault = 2;
constexpr int kZRefDone = 8;
constexpr int kXRefDone = 9;
constexpr int kCappingDown = 21;
constexpr int kCappingUp = 22;
constexpr int kWiperUp = 39;
constexpr int kWiperEnd = 55;
constexpr int kWiperHome = 56;
constexpr int kWiperDown = 59;
constexpr int kCappingEnable = 4;
constexpr int kCappingPos = 5;
constexpr int kXBackward = 6;
constexpr int kXEnable = 21;
constexpr int kXRelative = 26;
constexpr int kXJogRev = 14;
constexpr int kXJogFwd = 15;
constexpr int kYRelative = 24;
constexpr int kWiperDownCmd = 37;
constexpr int kWiperEndCmd = 38;
constexpr int kWiperHomeCmd = 39;

}  // namespace

LegacyMotionNode::LegacyMotionNode(SimNetwork& network, int node)
    : LegacyUnitNode(network, node, 20, 100, 14, 18, "Motion") {
  {
    std::lock_guard lock(mu_);
    // Rest position, set before Attach so that the first publish already shows it.
    SetInputLocked(kCappingDown, true);
    SetInputLocked(kWiperUp, true);
  }
  Attach();
}

LegacyMotionNode::~LegacyMotionNode() { Detach(); }

void LegacyMotionNode::SetTiming(Job job, Timing timing) {
  if (job < 0 || job >= kJobs) return;
  std::lock_guard lock(mu_);
  // A job already busy keeps its start time and is measured against the new duration at the next
  // tick.
  timing_[job] = timing;
  // A request held back by the old timing is forgotten, not started late under the new one:
  // the driver has given it up, and a late start would answer its next request instead.
  run_[job].pending = false;
}

int LegacyMotionNode::Started(Job job) {
  std::lock_guard lock(mu_);
  return job >= 0 && job < kJobs ? started_[job] : 0;
}

void LegacyMotionNode::SetEncoders(std::int32_t x, std::int32_t y, std::int32_t s,
                                   std::int32_t z) {
  std::lock_guard lock(mu_);
  encoders_[0] = x;
  encoders_[1] = y;
  encoders_[2] = s;
  encoders_[3] = z;
  // X fills the low half and Y the high half. The casts to 32 bits unsigned stop a negative X from
  // spreading its sign into Y: X -1 and Y 2 give 0x00000002FFFFFFFF.
  inputs_[1] = std::uint64_t{static_cast<std::uint32_t>(y)} << 32 | static_cast<std::uint32_t>(x);
  inputs_[2] = std::uint64_t{static_cast<std::uint32_t>(z)} << 32 | static_cast<std::uint32_t>(s);
  PublishLocked();
}

std::int32_t LegacyMotionNode::Encoder(int axis) {
  std::lock_guard lock(mu_);
  return axis >= 0 && axis < 4 ? encoders_[axis] : 0;
}

void LegacyMotionNode::SetWiperEndsDown(bool on) {
  std::lock_guard lock(mu_);
  wiper_ends_down_ = on;
}

void LegacyMotionNode::SetDriveFault(int clear_after_ms) {
  std::lock_guard lock(mu_);
  fault_clear_ms_ = clear_after_ms;
  SetInputLocked(kDrivesFault, true);
  // With X already enabled the wait counts from now, not from the earlier edge; -1 means not
  // enabled, and the fault then stays.
  x_enable_since_ = OutputLocked(kXEnable) ? now_ms_ : -1;
  PublishLocked();
}

std::int32_t LegacyMotionNode::StatusValue() {
  std::lock_guard lock(mu_);
  return Be32(status_, 4);
}

// Uses the direction of the last X move and truncates toward zero: speed 201 with gain 0.5 gives
// 100.
void LegacyMotionNode::SpeedLocked() {
  const double gain = x_backward_ ? reverse_gain.load() : forward_gain.load();
  const int speed = x_backward_ ? speed_backward_ : speed_forward_;
  PutStatus32Locked(4, static_cast<std::int32_t>(speed * gain));
}

// Turns command bits into flags and pending jobs. It finishes with OnTickLocked, so a job with a
// start delay of 0 is busy in the publish of the same write.
void LegacyMotionNode::OnOutputsLocked(std::int64_t now_ms) {
  // Capping and wiper flags after their command bits.
  if (OutputLocked(kCappingEnable)) {
    SetInputLocked(kCappingUp, OutputLocked(kCappingPos));
    SetInputLocked(kCappingDown, !OutputLocked(kCappingPos));
  }
  // If several wiper commands rise in one frame, down wins over end, and end over home.
  const int wiper_cmd = RoseLocked(kWiperDownCmd)  ? kWiperDown
                        : RoseLocked(kWiperEndCmd) ? kWiperEnd
                        : RoseLocked(kWiperHomeCmd) ? kWiperHome
                                                    : -1;
  if (wiper_cmd >= 0) {
    const bool down = wiper_cmd == kWiperDown || (wiper_cmd == kWiperEnd && wiper_ends_down_);
    // A down command clears both position flags, as neither equals kWiperDown.
    for (int flag : {kWiperEnd, kWiperHome}) SetInputLocked(flag, flag == wiper_cmd);
    SetInputLocked(kWiperDown, down);
    SetInputLocked(kWiperUp, !down);
  }
  if (RoseLocked(kXEnable)) x_enable_since_ = now_ms;
  if (!OutputLocked(kXEnable)) x_enable_since_ = -1;

  for (int j = 0; j < kJobs; ++j) {
    const JobBits& b = kJobBits[j];
    Run& r = run_[j];
    bool rose = false, held = false;
    for (int c : b.commands) {
      if (c < 0) continue;
      rose = rose || RoseLocked(c);
      held = held || OutputLocked(c);
    }
    // Releasing a held job drops a request that has not started yet. If it is busy and has a stop
    // time, since_ms is reused to time the stop; further writes during the stop do not restart it.
    if (b.held && !held) {
      r.pending = false;
      if (r.busy && !r.stopping && timing_[j].stop_ms > 0) {
        r.stopping = true;
        r.since_ms = now_ms;
      } else if (!r.stopping) {
        r.busy = false;
      }
      continue;
    }
    // An edge that comes while the job is pending or busy is lost, not queued.
    if (!rose || r.pending || r.busy) continue;
    r.pending = true;
    r.since_ms = now_ms;
    // Target and mode are latched at the edge, so later writes do not change a running move. The
    // target lies in word 1 and the command in word 0, so the master has to send the target first.
    if (j == kXMove) {
      x_target_ = static_cast<std::int32_t>(outputs_[1] & 0xFFFFFFFFu);
      x_relative_ = OutputLocked(kXRelative);
      x_backward_ = OutputLocked(kXBackward);
      SpeedLocked();
    } else if (j == kYMove) {
      y_target_ = static_cast<std::int32_t>(outputs_[1] >> 32);
      y_relative_ = OutputLocked(kYRelative);
    }
  }
  OnTickLocked(now_ms);
}

void LegacyMotionNode::OnParametersLocked(const std::vector<std::uint8_t>& object) {
  // A page of another size, or with a last byte other than 0, leaves the earlier targets and
  // speeds in force.
  if (object.size() != 100 || object[99] != 0) return;
  z_target_ = Be32(object, 16);
  speed_forward_ = Be16(object, 48);
  speed_backward_ = Be16(object, 68);
  x_jog_speed_ = Be16(object, 56);
  SpeedLocked();
}

void LegacyMotionNode::OnErrorLocked(int number, bool warning) {
  // The last error number stays after the flag drops.
  SetInputLocked(kWarningFlag, number != 0 && warning);
  if (number != 0)
    inputs_[3] = (inputs_[3] & ~std::uint64_t{0xFFFF}) | static_cast<std::uint16_t>(number);
}

// Applies a finished job's result. A relative move adds to the encoder: 1000 with target -200 ends
// at 800. The Z target is read here and not at the start, so a page received during the move still
// counts.
void LegacyMotionNode::EndLocked(Job job) {
  switch (job) {
    case kXMove:
      encoders_[0] = x_relative_ ? encoders_[0] + x_target_ : x_target_;
      break;
    case kYMove:
      encoders_[1] = y_relative_ ? encoders_[1] + y_target_ : y_target_;
      break;
    case kZMove:
      encoders_[3] = z_target_;
      break;
    case kXHome:
      encoders_[0] = 0;
      SetInputLocked(kXRefDone, true);
      break;
    case kZHome:
      encoders_[3] = 0;
      SetInputLocked(kZRefDone, true);
      break;
    default:
      break;
  }
  // Both words are rebuilt whole from encoders_, replacing whatever SetInputWord put there.
  inputs_[1] = std::uint64_t{static_cast<std::uint32_t>(encoders_[1])} << 32 |
               static_cast<std::uint32_t>(encoders_[0]);
  inputs_[2] = std::uint64_t{static_cast<std::uint32_t>(encoders_[3])} << 32 |
               static_cast<std::uint32_t>(encoders_[2]);
}

// The order of the checks matters: a job starts, then may end, in one call. With delay 10 and
// duration 50, a request at 1000 is busy from the tick at 1010 and ends at 1060. With duration 0
// it ends at once: Started counts it, but its busy bit is not published.
void LegacyMotionNode::OnTickLocked(std::int64_t now_ms) {
  if (fault_clear_ms_ != kNever && x_enable_since_ >= 0 && Bit(inputs_, kDrivesFault) &&
      now_ms - x_enable_since_ >= fault_clear_ms_)
    SetInputLocked(kDrivesFault, false);
  for (int j = 0; j < kJobs; ++j) {
    Run& r = run_[j];
    const Timing& t = timing_[j];
    if (r.pending && t.start_delay_ms != kNever && now_ms - r.since_ms >= t.start_delay_ms) {
      r.pending = false;
      r.busy = true;
      r.since_ms = now_ms;
      ++started_[j];
    }
    if (r.stopping && now_ms - r.since_ms >= t.stop_ms) {
      r.stopping = false;
      r.busy = false;
    }
    if (r.busy && !kJobBits[j].held && t.duration_ms != kNever &&
        now_ms - r.since_ms >= t.duration_ms) {
      r.busy = false;
      EndLocked(static_cast<Job>(j));
    }
  }
  if (run_[kXJog].busy) {
    // The first step of a jog only notes the time. After that, 250 counts per second over 10 ms
    // make 2.5 counts: 2 are added and 0.5 is carried over, so short ticks lose no travel.
    if (x_jog_ms_ >= 0 && now_ms > x_jog_ms_) {
      const int direction = OutputLocked(kXJogFwd) ? 1 : OutputLocked(kXJogRev) ? -1 : 0;
      x_jog_travel_ += direction * x_jog_speed_ * static_cast<double>(now_ms - x_jog_ms_) / 1000;
      const auto whole = static_cast<std::int32_t>(x_jog_travel_);
      x_jog_travel_ -= whole;
      encoders_[0] += whole;
      inputs_[1] =
          (inputs_[1] & ~std::uint64_t{0xFFFFFFFF}) | static_cast<std::uint32_t>(encoders_[0]);
    }
    x_jog_ms_ = now_ms;
  } else {
    // Forgetting the time keeps the pause between two jogs from counting as travel.
    x_jog_ms_ = -1;
    x_jog_travel_ = 0;
  }
  // Shared busy bits: "Exec/X Homing" answers X homes and the wiper.
  for (int j = 0; j < kJobs; ++j) {
    // Any running job of the group keeps the bit set; otherwise the idle wiper, later in the
    // table, would clear bit 27 during an X home.
    bool busy = false;
    for (int k = 0; k < kJobs; ++k)
      if (kJobBits[k].busy == kJobBits[j].busy) busy = busy || run_[k].busy;
    SetInputLocked(kJobBits[j].busy, busy);
  }
}

// ---- ink-supply unit ----

LegacyInkSupplyNode::LegacyInkSupplyNode(SimNetwork& network, int node)
    : LegacyUnitNode(network, node, 28, 88, 24, 26, "InkSupply") {
  {
    // The unit sets a main tank's bit while the tank holds ink: a clear bit reads as an empty
    // tank and, after the ink-end time, as the ink's end. The unit starts with every tank full.
    std::lock_guard lock(mu_);
    // Ink 1 is bit 24 and ink 8 is bit 17.
    for (int ink = 1; ink <= 8; ++ink) SetInputLocked(25 - ink, true);
  }
  Attach();
}

LegacyInkSupplyNode::~LegacyInkSupplyNode() { Detach(); }

// Loading flags use every second bit, from 14 for ink 1 down to 0 for ink 8. Other ink numbers are
// ignored.
void LegacyInkSupplyNode::SetLoading(int ink, bool on) {
  if (ink >= 1 && ink <= 8) SetInput(2 * (8 - ink), on);
}
void LegacyInkSupplyNode::SetMainTankLow(int ink, bool on) {
  if (ink >= 1 && ink <= 8) SetInput(25 - ink, on);
}
void LegacyInkSupplyNode::SetSecondaryLow(int ink, bool on) {
  if (ink >= 1 && ink <= 8) SetInput(56 - ink, on);
}
void LegacyInkSupplyNode::SetSecondaryFull(int ink, bool on) {
  if (ink >= 1 && ink <= 8) SetInput(64 - ink, on);
}

void LegacyInkSupplyNode::SetPressure(int ink, std::int8_t raw) {
  if (ink < 1 || ink > 8) return;
  std::lock_guard lock(mu_);
  // Ink 1 sits in the top byte and ink 8 in the lowest. For ink 3 and -5 the shift is 40 and the
  // byte FB; the unsigned cast keeps the sign out of the bytes above.
  const int shift = 8 * (8 - ink);
  inputs_[1] = (inputs_[1] & ~(std::uint64_t{0xFF} << shift)) |
               std::uint64_t{static_cast<std::uint8_t>(raw)} << shift;
  PublishLocked();
}

void LegacyInkSupplyNode::SetEnvironment(std::uint8_t temperature, std::uint8_t humidity) {
  std::lock_guard lock(mu_);
  // Temperature is the low byte and humidity the next: 25 and 50 give 0x3219.
  inputs_[2] = (inputs_[2] & ~std::uint64_t{0xFFFF}) | std::uint64_t{humidity} << 8 | temperature;
  PublishLocked();
}

void LegacyInkSupplyNode::SetHardwareCode(std::uint8_t code) {
  std::lock_guard lock(mu_);
  status_[23] = code;
  PublishLocked();
}

void LegacyInkSupplyNode::OnErrorLocked(int number, bool) {
  // Number 0 leaves the last number in place. It takes 32 bits here, against 16 in the motion
  // unit.
  if (number != 0)
    inputs_[3] = (inputs_[3] & ~std::uint64_t{0xFFFFFFFF}) | static_cast<std::uint32_t>(number);
}

}  // namespace canopen_sim
