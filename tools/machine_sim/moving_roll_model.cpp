/*
 * Advances a simple model of a roll's lift, carriage and heater and turns its state into switch
 * states and raw analog words. Step integrates the control's outputs; the read methods derive
 * their answers from that state unless a stuck or forced value overrides them.
 */
#include "machine_sim/moving_roll_model.h"

#include <algorithm>
#include <cmath>

namespace machine_sim {

MovingRollModel::MovingRollModel(MovingRollModelConfig config)
    : config_(config),
      position_mm_(config.position_mm),
      temperature_tenths_(config.ambient_tenths),
      tension_raw_(config.tension_raw) {}

void MovingRollModel::Step(double dt_s, bool roll_down, bool run, int setpoint_tenths,
                           double motor_rpm) {
  // Written this way round so that a dt that is not a number also returns.
  if (!(dt_s > 0)) return;
  const double lift_rate = config_.lift_s > 0 ? dt_s / config_.lift_s : 1.0;
  lift_ = std::clamp(lift_ + (roll_down ? lift_rate : -lift_rate), 0.0, 1.0);
  if (std::isfinite(motor_rpm))
    position_mm_ = std::clamp(position_mm_ + motor_rpm / 60.0 * config_.mm_per_motor_rev * dt_s,
                              0.0, config_.travel_mm);
  // The heater drives towards its set-point only through a working relay.
  const bool heating = run && Read(Input::kSsrReady) && Read(Input::kSsrThermal);
  // Read honours stuck inputs, so an SSR input stuck off also makes the roll drift back to
  // ambient.
  const double target = heating ? setpoint_tenths : config_.ambient_tenths;
  // The exponential form gives the same temperature however the time is split into steps; 30 s at
  // the default constant closes about 63 % of the gap.
  const double k = config_.heat_tau_s > 0 ? 1.0 - std::exp(-dt_s / config_.heat_tau_s) : 1.0;
  temperature_tenths_ += (target - temperature_tenths_) * k;
}

void MovingRollModel::SetPositionMm(double mm) {
  if (std::isfinite(mm)) position_mm_ = std::clamp(mm, 0.0, config_.travel_mm);
}

bool MovingRollModel::Read(Input input) const {
  const auto i = static_cast<int>(input);
  if (i >= 0 && i < kInputs && stuck_[i].has_value()) return *stuck_[i];
  // While the lift is between 0 and 1 neither roll switch is on.
  switch (input) {
    case Input::kRollUp:
      return lift_ <= 0.0;
    case Input::kRollDown:
      return lift_ >= 1.0;
    case Input::kHome:
      return position_mm_ <= config_.home_mm;
    default:
      return true;  // relay ready, thermal switches closed, E+L ready
  }
}

std::int16_t MovingRollModel::TemperatureRaw() const {
  if (forced_temperature_) return *forced_temperature_;
  return static_cast<std::int16_t>(std::lround(temperature_tenths_));
}

std::uint16_t MovingRollModel::TensionRaw() const {
  return forced_tension_ ? *forced_tension_ : tension_raw_;
}

std::int32_t MovingRollModel::PositionCounts(double counts_per_rev) const {
  return static_cast<std::int32_t>(position_mm_ / config_.mm_per_motor_rev * counts_per_rev);
}

void MovingRollModel::Stick(Input input, std::optional<bool> value) {
  const auto i = static_cast<int>(input);
  if (i >= 0 && i < kInputs) stuck_[i] = value;
}

}  // namespace machine_sim
