/*
 * Integrates the pressures and levels of the ink supply over steps of s seconds. Advance updates
 * the two air tanks, then whichever of meniscus, carriage, main tanks and waste is simulated; the
 * other methods turn the resulting state, or a forced flag, into sensor readings.
 */
#include "machine_sim/tank_physics.h"

#include <algorithm>
#include <cmath>

namespace machine_sim {
namespace {

// Version 1 (CKD): 408 counts per 100 mbar above the zero. Version 2 (HPS): the sensor's own
// line, raw 14745 at -100 mbar and raw 2110 at 95.2 mbar.
constexpr double kCkdCountsPerMbar = (1400.0 - 992.0) / 100.0;
constexpr double kHpsCountsPerMbar = (2110.0 - 14745.0) / (95.2 - -100.0);

}  // namespace

std::int16_t ClampRaw16(double value) {
  // Only NaN differs from itself; it becomes 0 because converting it to an integer is undefined. A
  // finite value is limited instead: 40000 gives 32767.
  if (!(value == value)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0));
}

std::int16_t TankPhysics::MeniscusRaw(double mbar, int version) const {
  // This line falls by about 64.73 counts per mbar, so 0 mbar reads 8272.
  if (version == 2) return ClampRaw16(14745.0 + (mbar - -100.0) * kHpsCountsPerMbar);
  return ClampRaw16(zero_raw + mbar * kCkdCountsPerMbar);
}

bool TankPhysics::LevelLow(int h) const {
  return carriage[h].stuck_empty || carriage[h].level < low_mark;
}

bool TankPhysics::MaxLevel(int h) const {
  return carriage[h].overfill || carriage[h].level >= max_mark;
}

bool TankPhysics::InkEmpty(int m) const {
  return ink_empty[m] || (simulate_main_tanks && main_level[m] <= main_low_mark);
}

bool TankPhysics::WasteFull() const { return waste_full || waste_level >= waste_full_mark; }

void TankPhysics::Advance(double s, const TankCommands& c) {
  if (c.air_pump && c.vacuum_load) vacuum += vacuum_rate * s;
  if (c.plant_air) {
    pressure = plant_air;
  } else if (c.air_pump && c.pressure_load) {
    pressure += pressure_rate * s;
  }
  // The leak comes off after the filling, in the same step, and cannot take a tank below zero.
  vacuum = std::max(0.0, vacuum - vacuum_leak * s);
  pressure = std::max(0.0, pressure - pressure_leak * s);
  if (simulate_meniscus) AdvanceMeniscus(s, c);
  if (simulate_carriage) AdvanceCarriage(s, c);
  if (simulate_main_tanks) AdvanceMainTanks(s, c);
  if (simulate_waste) AdvanceWaste(s, c);
}

void TankPhysics::AdvanceMeniscus(double s, const TankCommands& c) {
  // With none of the three commands set, the target is the present value and the meniscus holds.
  double target = meniscus_mbar;
  if (c.vent) {
    target = 0.0;
  } else if (c.purge) {
    target = purge_mbar;
  } else if (c.regulated) {
    target = std::max(0.0, c.regulator_mbar - carriage_leak);
  }
  // A 1 ms step with a 20 ms lag closes 0.05 of the gap. The cap at 1 keeps a step longer than the
  // lag from overshooting.
  const double k = meniscus_lag_ms > 0 ? std::min(1.0, s * 1000.0 / meniscus_lag_ms) : 1.0;
  meniscus_mbar += (target - meniscus_mbar) * k;
}

void TankPhysics::AdvanceCarriage(double s, const TankCommands& c) {
  for (int h = 0; h < kTanks; ++h) {
    const int m = h % kInks;
    CarriageTank& t = carriage[h];
    const double moved = c.pump_speed[h] * fill_per_speed * s;
    pumped[h] += moved;
    double level = t.level + moved - consumption * s;
    if (c.ink_load[m] && !c.inlet[h]) level += load_rate * s;
    if (c.ink_purge[m] && c.inlet[h]) level -= purge_rate * s;
    // A stuck tank keeps its level, though pumped has already counted the ink.
    if (!t.stuck_empty) t.level = std::clamp(level, 0.0, 100.0);
  }
}

void TankPhysics::AdvanceMainTanks(double s, const TankCommands& c) {
  for (int m = 0; m < kInks; ++m) {
    double pumped_out = 0.0;
    // Tanks m, m + kInks and so on draw on the same main tank.
    for (int h = m; h < kTanks; h += kInks) pumped_out += c.pump_speed[h] * fill_per_speed * s;
    main_level[m] =
        std::clamp(main_level[m] - pumped_out * main_per_carriage - main_draw * s, 0.0, 100.0);
  }
}

void TankPhysics::AdvanceWaste(double s, const TankCommands& c) {
  waste_level = std::clamp(waste_level + c.purge_valves * waste_per_purge * s, 0.0, 100.0);
}

}  // namespace machine_sim
