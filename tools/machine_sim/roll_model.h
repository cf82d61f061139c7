#pragma once
// A roll on a servo drive with its dancer, as the roll control sees it through its sensors: the
// dancer's loop integrates the roll's surface speed against the belt's, the roll's diameter
// follows the media wound on or paid off, and an unwinder that has paid its last metre lets its
// dancer fall to the slack end (media end). The winding direction (which way of the motor lets
// media out) is the machine's, for the roll control to learn from its jogs.
//
// On request it misbehaves: a stuck dancer, a sensor held at a raw value (0 or 65535, a broken
// wire or a short), a drive that does not turn the roll.
//
// Units: millimetres, seconds, the drive's speed in motor revolutions per minute; sensor values
// as the raw 16-bit words the I/O module or the drive's analog inputs give.
//
// The model does no I/O and takes no lock: one thread steps it and reads it (the simulator's
// wiring does both under its own lock).

#include <cstdint>
#include <optional>

namespace machine_sim {

struct RollModelConfig {
  // A winder takes media from the belt; an unwinder feeds it.
  bool winder = false;
  // +1: a forward-turning motor lets media out into the dancer's loop; -1: it takes media in.
  int winding = 1;
  double gear_ratio = 45.0;  // motor revolutions per roll revolution
  double core_mm = 74.0;
  double diameter_mm = 300.0;  // at the start
  double thickness_mm = 0.5;   // media thickness: the diameter grows 2x this per turn
  // Media left on an unwinder beyond the core before its end (ignored for a winder).
  double media_left_mm = 1.0e7;
  // The dancer: the loop length its travel spans, and where it starts (percent of travel).
  double dancer_travel_mm = 200.0;
  double dancer_start_percent = 50.0;
  // Raw words of the dancer sensor at the travel's ends (0 % and 100 %).
  std::uint16_t dancer_raw_at_0 = 0;
  std::uint16_t dancer_raw_at_100 = 10000;
  // The diameter sensor's scaling as the machine reads it: diameter = raw x gain + offset. A
  // gain of 0 gives raw 0 (no sensor).
  double diameter_gain = 0.0;
  double diameter_offset = 0.0;
};

class RollModel {
 public:
  enum class Sensor : std::uint8_t { kDancer, kDiameter };

  explicit RollModel(RollModelConfig config = {});

  // Advances dt seconds at the drive's motor speed (rpm, signed as the drive reports it) and the
  // belt's surface speed (mm/s, positive when it carries media forward).
  void Step(double dt_s, double motor_rpm, double belt_mm_s);

  // Observations.
  double DancerPercent() const { return dancer_percent_; }
  double DiameterMm() const { return diameter_mm_; }
  // The roll's surface speed letting media out into the loop (mm/s) at the last step.
  double ReleaseMmS() const { return release_mm_s_; }
  double MediaLeftMm() const { return media_left_mm_; }
  bool MediaEnd() const { return media_end_; }
  std::uint16_t DancerRaw() const;
  std::uint16_t DiameterRaw() const;

  // Faults by request.
  void StickDancer(bool stuck) { dancer_stuck_ = stuck; }
  // Holds a sensor at a raw value; nullopt releases it.
  void ForceSensor(Sensor sensor, std::optional<std::uint16_t> raw);
  // The motor's speed no longer reaches the roll.
  void BlockDrive(bool blocked) { drive_blocked_ = blocked; }
  // Changes the media left on an unwinder (a test reaching the media end sooner).
  void SetMediaLeft(double mm);
  const RollModelConfig& Config() const { return config_; }

 private:
  RollModelConfig config_;
  double dancer_percent_;
  double diameter_mm_;
  double media_left_mm_;
  double release_mm_s_ = 0.0;
  bool media_end_ = false;
  bool dancer_stuck_ = false;
  bool drive_blocked_ = false;
  std::optional<std::uint16_t> forced_dancer_;
  std::optional<std::uint16_t> forced_diameter_;
};

}  // namespace machine_sim
