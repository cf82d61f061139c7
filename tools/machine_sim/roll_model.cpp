/*
 * Each step turns motor speed into a signed length of media released, and that one length drives
 * the diameter, the media left and the dancer. The raw readings are computed from this state on
 * request, so forcing a sensor changes what is read but not the roll underneath. Calls need
 * outside serialisation, since a step updates several fields in turn.
 */
#include "machine_sim/roll_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace machine_sim {

namespace {

// How fast a dancer without media falls to its slack end (percent of travel per second).
constexpr double kSlackFallPercentS = 50.0;

// NaN would pass through the clamp, and converting it to an integer is undefined, so non-finite
// values become 0 first.
std::uint16_t ClampRaw(double raw) {
  if (!std::isfinite(raw)) return 0;
  return static_cast<std::uint16_t>(std::clamp(std::round(raw), 0.0, 65535.0));
}

}  // namespace

RollModel::RollModel(RollModelConfig config)
    : config_(config),
      dancer_percent_(std::clamp(config.dancer_start_percent, 0.0, 100.0)),
      diameter_mm_(std::max(config.diameter_mm, config.core_mm)),
      media_left_mm_(config.winder ? 0.0 : std::max(config.media_left_mm, 0.0)),
      media_end_(!config.winder && config.media_left_mm <= 0.0) {}

void RollModel::SetMediaLeft(double mm) {
  if (config_.winder) return;
  media_left_mm_ = std::max(mm, 0.0);
  media_end_ = media_left_mm_ <= 0.0;
}

void RollModel::ForceSensor(Sensor sensor, std::optional<std::uint16_t> raw) {
  (sensor == Sensor::kDancer ? forced_dancer_ : forced_diameter_) = raw;
}

void RollModel::Step(double dt_s, double motor_rpm, double belt_mm_s) {
  // Written as a negation so that a NaN step is rejected too.
  if (!(dt_s > 0.0)) return;
  if (!std::isfinite(motor_rpm)) motor_rpm = 0.0;
  if (!std::isfinite(belt_mm_s)) belt_mm_s = 0.0;
  const double gear = config_.gear_ratio != 0.0 ? config_.gear_ratio : 1.0;
  const double roll_rev_s = drive_blocked_ ? 0.0 : motor_rpm / 60.0 / gear;
  release_mm_s_ = config_.winding * roll_rev_s * std::numbers::pi * diameter_mm_;
  const double released = release_mm_s_ * dt_s;

  // Media released shrinks the roll, media taken in grows it (area kept: d(D^2) = 4 t dL / pi).
  if (!media_end_) {
    // With 0.5 mm media, releasing 1000 mm from a 300 mm roll takes about 637 off the square,
    // leaving about 298.9 mm.
    const double d2 = diameter_mm_ * diameter_mm_ -
                      4.0 * config_.thickness_mm * released / std::numbers::pi;
    diameter_mm_ = std::max(std::sqrt(std::max(d2, 0.0)), config_.core_mm);
  }
  if (!config_.winder && !media_end_) {
    media_left_mm_ -= released;
    if (media_left_mm_ <= 0.0) {
      media_left_mm_ = 0.0;
      // Stays set, even if the motor reverses, until SetMediaLeft gives a positive length.
      media_end_ = true;
    }
  }

  // Only the dancer freezes; diameter and media left have already advanced.
  if (dancer_stuck_) return;
  double percent = dancer_percent_;
  if (media_end_) {
    // Nothing holds the dancer: it falls to its slack end.
    percent += kSlackFallPercentS * dt_s;
  } else {
    const double belt = config_.winder ? belt_mm_s : -belt_mm_s;
    const double travel = config_.dancer_travel_mm > 0.0 ? config_.dancer_travel_mm : 1.0;
    // Releasing 11 mm while the belt draws 10 mm lengthens a 200 mm loop by 0.5 %.
    percent += (released + belt * dt_s) * 100.0 / travel;
  }
  dancer_percent_ = std::clamp(percent, 0.0, 100.0);
}

std::uint16_t RollModel::DancerRaw() const {
  if (forced_dancer_) return *forced_dancer_;
  const double lo = config_.dancer_raw_at_0;
  const double hi = config_.dancer_raw_at_100;
  return ClampRaw(lo + (hi - lo) * dancer_percent_ / 100.0);
}

std::uint16_t RollModel::DiameterRaw() const {
  if (forced_diameter_) return *forced_diameter_;
  if (config_.diameter_gain == 0.0) return 0;
  // Inverts diameter = raw x gain + offset; a negative gain makes larger rolls read lower.
  return ClampRaw((diameter_mm_ - config_.diameter_offset) / config_.diameter_gain);
}

}  // namespace machine_sim
