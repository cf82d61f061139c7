#include "cia402_sim/drive_model.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <utility>

namespace cia402_sim {
namespace {

constexpr double kUnlimitedRamp = 1e12;
constexpr double kTorqueSpeed = 10;  // user units per second per 0.1 % of torque
constexpr double kDefaultHomingFast = 1000;
constexpr double kDefaultHomingSlow = 100;
// How long the drive takes to set its position as the home position.
constexpr double kPositionSettingS = 0.02;
namespace cia402 = fieldbus::cia402;
constexpr std::uint16_t kHaltBit = cia402::kControlHalt;
constexpr std::uint16_t kNewSetpoint = cia402::kControlNewSetpoint;
constexpr std::uint16_t kRelative = cia402::kControlRelative;
constexpr std::uint16_t kFaultReset = cia402::kControlFaultReset;

std::uint64_t Mask(std::uint8_t size) {
  return size >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * size)) - 1;
}

std::uint32_t Raw32(double value) {
  const double clamped = std::clamp(std::round(value), -2147483648.0, 2147483647.0);
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(clamped));
}

// A position as the drive's 32-bit register holds it: an endless axis (a belt, a roll) turns on
// past the register's range and its position wraps round, as a real drive's does.
std::uint32_t Wrapped32(double value) {
  const double turn = 4294967296.0;
  const double rest = std::fmod(std::round(value), turn);
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(rest < 0 ? rest + turn : rest));
}

double Rate(std::uint64_t ramp) { return ramp > 0 ? static_cast<double>(ramp) : kUnlimitedRamp; }

}  // namespace

std::vector<ObjectInfo> DriveModel::Objects(const DriveConfig& c) {
  std::vector<ObjectInfo> objects = {
      {0x3001, 1, 4, false, c.program, "Program number"},
      {0x3001, 2, 2, false, c.version, "Version"},
      {0x3001, 4, 2, false, c.revision, "Revision"},
      {0x3001, 11, 4, true, 0, "Access level"},
      {0x3001, 29, 2, true, 0, "Warm start"},
      {0x3004, 1, 2, true, 0, "Save parameters"},
      {0x3004, 15, 4, true, 0, "Motor data command"},
      {0x3004, 16, 4, true, 0, "Parameter command"},
      {0x3006, 3, 2, true, 0, ""},
      {0x3006, 6, 2, true, 0, ""},
      {0x3006, 7, 4, true, 131072, "ScalePOSdenom"},
      {0x3006, 8, 4, true, 1, "ScalePOSnum"},
      {0x3006, 13, 2, true, 0, "RAMP_v_jerk"},
      {0x3006, 61, 2, true, 0, ""},
      {0x3006, 64, 4, true, c.standstill_window, "MON_p_win_usr"},
      {0x3008, 15, 2, false, 0, "Digital inputs"},
      {0x3008, 17, 2, true, 0, "Digital outputs"},
      {0x300B, 1, 2, false, 0, "Position register status"},
      {0x300D, 2, 4, false, c.motor_type, "Motor type"},
      {0x300D, 6, 2, false, c.motor_max_current, "M_I_max"},
      {0x3011, 12, 2, true, c.motor_max_current, "CTRL_I_max"},
      {0x301C, 8, 4, false, 0, "Latched signals"},
      {0x301C, 9, 2, false, 0, "Restart required"},
      {0x301C, 12, 4, false, 0, "Latched warnings"},
      {0x3028, 11, 4, true, 0, "HMp_setP"},
      {0x304F, 1, 2, false, 0, "IOM1 AI11"},
      {0x304F, 5, 2, false, 0, "IOM1 AI12"},
      {0x304F, 36, 2, true, 0, "IOM1 AQ11"},
      {0x304F, 46, 2, true, 0, "IOM1 AQ12"},
      {0x304F, 53, 2, false, 0, "IOM1 digital inputs"},
      {0x304F, 55, 2, true, 0, "IOM1 digital outputs"},
      {0x305B, 2, 2, false, 0, "M_Motortype"},
      {0x603F, 0, 2, false, 0, "Error code"},
      {0x6040, 0, 2, true, 0, "Controlword"},
      {0x6041, 0, 2, false, 0x40, "Statusword"},
      {0x6060, 0, 1, true, 0, "Modes of operation"},
      {0x6061, 0, 1, false, 0, "Modes of operation display"},
      {0x6064, 0, 4, false, 0, "Position actual value"},
      {0x606C, 0, 4, false, 0, "Velocity actual value"},
      {0x6071, 0, 2, true, 0, "Target torque"},
      {0x607A, 0, 4, true, 0, "Target position"},
      {0x6081, 0, 4, true, 0, "Profile velocity"},
      {0x6083, 0, 4, true, 0, "Profile acceleration"},
      {0x6084, 0, 4, true, 0, "Profile deceleration"},
      {0x6087, 0, 4, true, 0, "Torque slope"},
      {0x6098, 0, 1, true, 7, "Homing method"},
      {0x6099, 1, 4, true, 0, "Homing speed switch"},
      {0x6099, 2, 4, true, 0, "Homing speed zero"},
      {0x60FF, 0, 4, true, 0, "Target velocity"},
  };
  static const char* const kNameParts[] = {"Configuration name 1", "Configuration name 2",
                                           "Configuration name 3", "Configuration name 4"};
  const std::string name = c.configuration_name != nullptr ? c.configuration_name : "";
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t word = 0;  // four characters a word, the first in the top byte as hosts read it
    for (std::size_t b = 0; b < 4 && 4 * i + b < name.size(); ++b)
      word |= std::uint64_t{static_cast<unsigned char>(name[4 * i + b])} << (8 * (3 - b));
    objects.push_back({0x3001, static_cast<std::uint8_t>(39 + i), 4, true, word, kNameParts[i]});
  }
  for (std::uint8_t i = 0; i < 4; ++i)
    objects.push_back(
        {0x3007, static_cast<std::uint8_t>(i + 1), 2, true, c.input_functions[i], ""});
  objects.push_back({0x3007, 5, 2, true, 0, ""});
  for (std::uint8_t sub : {2, 3, 4, 5, 12, 13, 14, 15})
    objects.push_back({0x300B, sub, 2, true, 0, ""});
  for (std::uint8_t sub : {8, 10, 18, 19, 20, 21}) objects.push_back({0x300B, sub, 4, true, 0, ""});
  for (std::uint8_t sub : {11, 12, 13, 14}) objects.push_back({0x3041, sub, 2, true, 0, ""});
  if (c.mkt) {
    const ObjectInfo mkt[] = {
        {0x1009, 0, 4, false, c.mkt_hardware, "Hardware version"},
        {0x1010, 1, 4, true, 0, "Store parameters"},
        {0x3002, 0, 4, true, 0, "CAN address"},
        {0x302A, 0, 4, true, 1000, "Max position error"},
        {0x3045, 0, 1, true, 0, "Command"},
        {0x306D, 0, 4, true, c.mkt_termination, "Termination"},
        {0x30B1, 0, 2, true, c.mkt_marker, "Marker"},
        {0x3FFF, 1, 4, true, 0, ""},
        {0x6007, 0, 2, true, 0, "Abort connection option"},
        {0x605E, 0, 2, true, 0, "Fault reaction option"},
        {0x6067, 0, 4, true, 0, "Position window"},
        {0x6068, 0, 2, true, 0, "Position window time"},
        {0x607C, 0, 4, true, 0, "Home offset"},
        {0x6085, 0, 4, true, 0, "Quick stop deceleration"},
        {0x6092, 1, 4, true, 4096, "Feed"},
        {0x6092, 2, 4, true, 1, "Shaft revolutions"},
        {0x60FD, 0, 4, false, 0, "Digital inputs"},
    };
    objects.insert(objects.end(), std::begin(mkt), std::end(mkt));
    const std::string name = c.mkt_name != nullptr ? c.mkt_name : "";
    for (int i = 0; i < 8; ++i) {
      const auto at = [&](std::size_t k) -> std::uint64_t {
        return k < name.size() ? static_cast<std::uint8_t>(name[k]) : 0;
      };
      const std::uint64_t word = at(2 * i) << 8 | at(2 * i + 1);
      objects.push_back({static_cast<std::uint16_t>(0x306E + i), 0, 2, true, word, ""});
    }
  }
  return objects;
}

DriveModel::DriveModel(DriveConfig config) : config_(config) {
  for (const ObjectInfo& o : Objects(config_))
    objects_[Key(o.index, o.sub)] = Object{o.size, o.writable, o.initial & Mask(o.size)};
  position_ = config_.start_position;
  Publish();
}

bool DriveModel::Has(std::uint16_t index, std::uint8_t sub) const {
  return objects_.count(Key(index, sub)) != 0;
}

int DriveModel::SizeOf(std::uint16_t index, std::uint8_t sub) const {
  const auto it = objects_.find(Key(index, sub));
  return it == objects_.end() ? 0 : it->second.size;
}

bool DriveModel::Writable(std::uint16_t index, std::uint8_t sub) const {
  const auto it = objects_.find(Key(index, sub));
  return it != objects_.end() && it->second.writable;
}

std::optional<std::uint64_t> DriveModel::Read(std::uint16_t index, std::uint8_t sub) const {
  const auto it = objects_.find(Key(index, sub));
  if (it == objects_.end()) return std::nullopt;
  return it->second.value;
}

std::uint64_t DriveModel::Value(std::uint16_t index, std::uint8_t sub) const {
  return Read(index, sub).value_or(0);
}

std::int64_t DriveModel::Signed(std::uint16_t index, std::uint8_t sub) const {
  const auto it = objects_.find(Key(index, sub));
  if (it == objects_.end()) return 0;
  const int bits = 8 * it->second.size;
  const std::uint64_t v = it->second.value;
  if (bits >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

void DriveModel::SetIomInputs(std::uint16_t digital, std::uint16_t ai11, std::uint16_t ai12) {
  Set(0x304F, 53, digital);
  Set(0x304F, 1, ai11);
  Set(0x304F, 5, ai12);
}

void DriveModel::Set(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
  const auto it = objects_.find(Key(index, sub));
  if (it == objects_.end()) return;
  value &= Mask(it->second.size);
  if (it->second.value == value) return;
  it->second.value = value;
  changed_.insert(Key(index, sub));
}

std::vector<std::pair<std::uint16_t, std::uint8_t>> DriveModel::TakeChanged() {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
  for (std::uint32_t key : changed_)
    out.emplace_back(static_cast<std::uint16_t>(key >> 8), static_cast<std::uint8_t>(key));
  changed_.clear();
  return out;
}

std::vector<Emergency> DriveModel::TakeEmergencies() { return std::exchange(emergencies_, {}); }

void DriveModel::Write(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
  const auto it = objects_.find(Key(index, sub));
  if (it == objects_.end() || !it->second.writable) return;
  it->second.value = value & Mask(it->second.size);
  if (config_.mkt && index == 0x1010 && sub == 1 && value == 0x65766173) ++eeprom_saves_;
  if (index == 0x6040) {
    OnControlWord(static_cast<std::uint16_t>(value));
  } else if (index == 0x6060 && !refuse_mode_) {
    const int mode = static_cast<std::int8_t>(value);
    if (mode != mode_) {
      mode_ = mode;
      setpoint_active_ = false;
      setpoint_ack_ = false;
      homing_ = Homing::Idle;
    }
    Set(0x6061, 0, value);
  } else if (index == 0x3004 || (index == 0x3001 && sub == 29)) {
    OnCommand(index, sub, value);
  }
  Publish();
}

void DriveModel::OnControlWord(std::uint16_t control) {
  const std::uint16_t previous = control_;
  control_ = control;
  const auto rising = [&](std::uint16_t bit) { return (control & bit) && !(previous & bit); };
  if (state_ == State::Fault) {
    if (rising(kFaultReset)) {
      Enter(State::SwitchOnDisabled);
      Set(0x603F, 0, 0);
    }
    return;
  }
  const cia402::Transition t = cia402::ApplyControlWord(state_, control);
  Enter(t.next);
  enabling_ = t.continue_to_enabled;
  if (rising(kNewSetpoint)) {
    if (mode_ == cia402::kModeHoming)
      homing_edge_ = true;
    else
      setpoint_edge_ = true;
  }
  if (!(control & kNewSetpoint)) setpoint_ack_ = false;
}

void DriveModel::Enter(State state) {
  if (state == state_) return;
  if (state_ == State::OperationEnabled) {
    setpoint_active_ = false;
    setpoint_ack_ = false;
    setpoint_edge_ = false;
    homing_edge_ = false;
    homing_ = Homing::Idle;  // a homing status belongs to one enabled period
  }
  if (state != State::QuickStopActive) {
    velocity_ = 0;
    torque_ = 0;
  }
  if (state == State::OperationEnabled) target_reached_ = true;
  state_ = state;
}

void DriveModel::OnCommand(std::uint16_t index, std::uint8_t sub, std::uint64_t value) {
  if (index == 0x3001) {
    if (value == kWarmStartCode) WarmStart();
    return;
  }
  if (value == 0) return;
  if (sub == 1) {
    ++saves_;
    if (config_.restart_after_save) restart_required_ = true;
  }
  if (config_.command_busy_ms > 0)
    busy_until_[Key(index, sub)] = std::max<std::int64_t>(now_ms_, 0) + config_.command_busy_ms;
  else
    Set(index, sub, 0);
}

void DriveModel::WarmStart() {
  ++warm_starts_;
  Enter(State::SwitchOnDisabled);
  control_ = 0;
  enabling_ = false;
  mode_ = 0;
  Set(0x6060, 0, 0);
  Set(0x6061, 0, 0);
  Set(0x603F, 0, 0);
  velocity_ = 0;
  referenced_ = false;
  restart_required_ = false;
  mode_error_ = false;
}

void DriveModel::Fault(std::uint16_t code) {
  Enter(State::Fault);
  enabling_ = false;
  Set(0x603F, 0, code);
  Set(0x301C, 8, Value(0x301C, 8) | 0x1);
  emergencies_.push_back({code, 0x01});
}

void DriveModel::InjectFault(std::uint16_t code) {
  Fault(code);
  Publish();
}

void DriveModel::InjectMktAlarm(std::uint32_t alarm_word) {
  Fault(0x1000);
  Emergency& e = emergencies_.back();
  e.data = {0,
            static_cast<std::uint8_t>(alarm_word >> 16),
            static_cast<std::uint8_t>(alarm_word >> 24),
            static_cast<std::uint8_t>(alarm_word),
            static_cast<std::uint8_t>(alarm_word >> 8)};
  Publish();
}

void DriveModel::SetModeError(bool on, std::uint16_t code) {
  mode_error_ = on;
  if (state_ != State::Fault) Set(0x603F, 0, on ? code : 0);
  Publish();
}

void DriveModel::ForceStatus(std::uint16_t set, std::uint16_t clear) {
  force_set_ = set;
  force_clear_ = clear;
  Publish();
}

void DriveModel::SetWarnings(std::uint32_t warnings) {
  warnings_ = warnings;
  Publish();
}

void DriveModel::Step(std::int64_t now_ms) {
  if (now_ms_ < 0) {
    now_ms_ = now_ms;
    Publish();
    return;
  }
  const double dt = static_cast<double>(std::clamp<std::int64_t>(now_ms - now_ms_, 0, 100)) / 1000;
  now_ms_ = std::max(now_ms_, now_ms);
  for (auto it = busy_until_.begin(); it != busy_until_.end();) {
    if (now_ms_ < it->second) {
      ++it;
      continue;
    }
    Set(static_cast<std::uint16_t>(it->first >> 8), static_cast<std::uint8_t>(it->first), 0);
    it = busy_until_.erase(it);
  }
  if (enabling_) {
    Enter(cia402::StepTowardEnabled(state_));
    enabling_ = state_ != State::OperationEnabled;
  }
  if (dt > 0) StepMotion(dt);
  Publish();
}

void DriveModel::StepMotion(double dt) {
  const double dec = Rate(Value(0x6084, 0));
  if (state_ == State::QuickStopActive) {
    Decelerate(std::max(10 * dec, 1e6), dt);
  } else if (state_ != State::OperationEnabled) {
    velocity_ = 0;
  } else if (control_ & kHaltBit) {
    setpoint_active_ = false;
    if (homing_ == Homing::Search || homing_ == Homing::BackOff || homing_ == Homing::Setting)
      homing_ = Homing::Idle;
    if (mode_ == cia402::kModeProfileTorque) {
      const double slope = Rate(Value(0x6087, 0)) * dt;
      torque_ = std::abs(torque_) <= slope ? 0 : torque_ - std::copysign(slope, torque_);
      velocity_ = torque_ * kTorqueSpeed;
    } else {
      Decelerate(dec, dt);
    }
  } else if (stalled_) {
    velocity_ = 0;
    return;
  } else {
    switch (mode_) {
      case cia402::kModeProfilePosition:
        StepProfilePosition(dt);
        break;
      case cia402::kModeProfileVelocity:
        Ramp(static_cast<double>(Signed(0x60FF, 0)), Rate(Value(0x6083, 0)), dec, dt);
        break;
      case cia402::kModeHoming:
        StepHoming(dt);
        break;
      case cia402::kModeProfileTorque: {
        const double target = static_cast<double>(Signed(0x6071, 0));
        const double slope = Rate(Value(0x6087, 0)) * dt;
        const double delta = target - torque_;
        torque_ = std::abs(delta) <= slope ? target : torque_ + std::copysign(slope, delta);
        velocity_ = torque_ * kTorqueSpeed;
        break;
      }
      default:
        Decelerate(dec, dt);
        break;
    }
  }
  if (stalled_) {
    velocity_ = 0;
    return;
  }
  position_ += velocity_ * Scale() * dt;
  CheckLimitSwitches();
}

void DriveModel::StepProfilePosition(double dt) {
  if (setpoint_edge_) {
    setpoint_edge_ = false;
    if (!ignore_setpoints_) {
      const double t = static_cast<double>(Signed(0x607A, 0));
      target_ = (control_ & kRelative) ? position_ + t : t - offset_;
      setpoint_active_ = true;
      setpoint_ack_ = (control_ & kNewSetpoint) != 0;
      target_reached_ = false;
      ++setpoints_;
    }
  }
  const double dec = Rate(Value(0x6084, 0));
  if (!setpoint_active_) {
    Decelerate(dec, dt);
    return;
  }
  const double vmax = static_cast<double>(Value(0x6081, 0));
  const double acc = Rate(Value(0x6083, 0));
  // The distance left in speed-seconds, the unit the ramps work in.
  const double dist = (target_ - position_) / Scale();
  const double dir = dist >= 0 ? 1 : -1;
  double v = velocity_ * dir;  // positive: toward the target
  if (v < 0) {
    v = std::min(0.0, v + dec * dt);
  } else if (v * v / (2 * dec) >= std::abs(dist)) {
    const double creep = std::min(vmax, std::max(1.0, dec * dt));
    v = std::max(v - dec * dt, creep);
  } else if (v > vmax) {
    v = std::max(vmax, v - dec * dt);
  } else {
    v = std::min(vmax, v + acc * dt);
  }
  if (v >= 0 &&
      (v * dt >= std::abs(dist) || (std::abs(target_ - position_) < 0.5 && v <= 1.0))) {
    position_ = target_;
    velocity_ = 0;
    setpoint_active_ = false;
    target_reached_ = true;
    return;
  }
  velocity_ = v * dir;
}

void DriveModel::StepHoming(double dt) {
  const double reference = config_.reference_switch;
  if (homing_edge_) {
    homing_edge_ = false;
    if (!ignore_setpoints_) {
      ++homings_;
      const int method = static_cast<std::int8_t>(Value(0x6098, 0));
      if (method == cia402::kHomingOnCurrentPosition ||
          method == 37) {  // 37: its number in newer profile editions
        // Position setting: the present position becomes the home position once the drive has
        // run it, its target-reached bit clear meanwhile as for any homing.
        // The time counts from the next step, so that the running homing is published
        // however long the step that started it.
        homing_ = Homing::Setting;
        setting_s_ = kPositionSettingS;
        return;
      } else {
        homing_ = position_ <= reference ? Homing::BackOff : Homing::Search;
      }
    }
  }
  const std::uint64_t fast_set = Value(0x6099, 1);
  const std::uint64_t slow_set = Value(0x6099, 2);
  const double fast = fast_set > 0 ? static_cast<double>(fast_set) : kDefaultHomingFast;
  const double slow = slow_set > 0 ? static_cast<double>(slow_set) : kDefaultHomingSlow;
  const double acc = Rate(Value(0x6083, 0));
  switch (homing_) {
    case Homing::Search:
      Ramp(-fast, acc, acc, dt);
      if (position_ <= reference) homing_ = Homing::BackOff;
      break;
    case Homing::Setting:
      setting_s_ -= dt;
      if (setting_s_ <= 0) {
        offset_ = static_cast<double>(config_.mkt ? Signed(0x607C, 0) : Signed(0x3028, 11)) -
                  position_;
        referenced_ = true;
        homing_ = Homing::Attained;
      }
      break;
    case Homing::BackOff:
      Ramp(slow, acc, acc, dt);
      if (position_ > reference) {
        offset_ = -position_;  // the switch's edge is 0
        referenced_ = true;
        velocity_ = 0;
        homing_ = Homing::Attained;
      }
      break;
    default:
      Decelerate(Rate(Value(0x6084, 0)), dt);
      break;
  }
}

void DriveModel::Ramp(double target_velocity, double acc, double dec, double dt) {
  const bool speeding_up =
      std::abs(target_velocity) > std::abs(velocity_) && target_velocity * velocity_ >= 0;
  const double step = (speeding_up ? acc : dec) * dt;
  const double delta = target_velocity - velocity_;
  velocity_ = std::abs(delta) <= step ? target_velocity : velocity_ + std::copysign(step, delta);
}

void DriveModel::Decelerate(double dec, double dt) { Ramp(0, dec, dec, dt); }

void DriveModel::CheckLimitSwitches() {
  const auto has = [&](std::uint16_t function) {
    for (std::uint8_t i = 1; i <= 4; ++i)
      if (Value(0x3007, i) == function) return true;
    return false;
  };
  if (velocity_ > 0 && position_ >= config_.positive_limit && has(22)) {
    position_ = config_.positive_limit;
    Fault(0xA302);
  } else if (velocity_ < 0 && position_ <= config_.negative_limit && has(23)) {
    position_ = config_.negative_limit;
    Fault(0xA303);
  }
}

std::uint16_t DriveModel::Inputs() const {
  std::uint16_t inputs = 0;
  for (std::uint8_t i = 0; i < 4; ++i) {
    const std::uint64_t function = Value(0x3007, static_cast<std::uint8_t>(i + 1));
    const bool active = (function == 21 && position_ <= config_.reference_switch) ||
                        (function == 22 && position_ >= config_.positive_limit) ||
                        (function == 23 && position_ <= config_.negative_limit);
    if (active) inputs = static_cast<std::uint16_t>(inputs | 1u << i);
  }
  return inputs;
}

std::uint16_t DriveModel::RegisterStatus() const {
  const double position = position_ + offset_;
  const auto trips = [&](std::uint8_t start, std::uint8_t mode, std::uint8_t channel,
                         std::uint8_t pdo_value, std::uint8_t sdo_value) {
    if (Value(0x300B, start) == 0) return false;
    const double value =
        static_cast<double>(Signed(0x300B, Value(0x300B, channel) == 1 ? sdo_value : pdo_value));
    return Value(0x300B, mode) == 0 ? position >= value : position <= value;
  };
  std::uint16_t status = 0;
  if (trips(2, 4, 12, 8, 18)) status |= 1;
  if (trips(3, 5, 13, 10, 20)) status |= 2;
  return status;
}

std::uint16_t DriveModel::ComposeStatus() const {
  std::uint16_t status = cia402::StatusBitsOf(state_);
  status |= cia402::kStatusVoltageEnabled | cia402::kStatusRemote;
  if (warnings_ != 0) status |= cia402::kStatusWarning;
  if (state_ == State::OperationEnabled && (control_ & kHaltBit)) status |= 0x100;
  const bool still = velocity_ == 0;
  switch (mode_) {
    case cia402::kModeProfilePosition:
      if (target_reached_ || ((control_ & kHaltBit) && still))
        status |= cia402::kStatusTargetReached;
      if (setpoint_ack_) status |= cia402::kStatusModeBit12;
      break;
    case cia402::kModeProfileVelocity:
      if (std::abs(velocity_ - static_cast<double>(Signed(0x60FF, 0))) < 0.5)
        status |= cia402::kStatusTargetReached;
      if (still) status |= cia402::kStatusModeBit12;
      break;
    case cia402::kModeProfileTorque:
      if (std::abs(torque_ - static_cast<double>(Signed(0x6071, 0))) < 0.5)
        status |= cia402::kStatusTargetReached;
      if (still) status |= cia402::kStatusModeBit12;
      break;
    case cia402::kModeHoming:
      if (homing_ == Homing::Idle) status |= cia402::kStatusTargetReached;
      if (homing_ == Homing::Attained)
        status |= cia402::kStatusTargetReached | cia402::kStatusModeBit12;
      if (homing_ == Homing::Error)
        status |= cia402::kStatusTargetReached | cia402::kStatusModeBit13;
      break;
    default:
      break;
  }
  if (mode_error_) status |= cia402::kStatusModeBit13;
  const bool homing =
      homing_ == Homing::Search || homing_ == Homing::BackOff || homing_ == Homing::Setting;
  if (still && !setpoint_active_ && !homing) status |= 0x4000;
  if (referenced_) status |= 0x8000;
  return static_cast<std::uint16_t>((status & ~force_clear_) | force_set_);
}

void DriveModel::Publish() {
  Set(0x6041, 0, ComposeStatus());
  Set(0x6064, 0, Wrapped32(position_ + offset_));
  Set(0x606C, 0, Raw32(velocity_));
  Set(0x3008, 15, Inputs());
  Set(0x300B, 1, RegisterStatus());
  Set(0x301C, 9, restart_required_ ? kRestartRequired : 0);
  Set(0x301C, 12, warnings_);
}

}  // namespace cia402_sim
