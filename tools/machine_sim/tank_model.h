#pragma once
// The vacuum and pressure tanks of the ink-supply board: while the pump runs, a loaded tank's
// reading rises at its rate; every tank loses its leak rate. Readings are written to the tank
// inputs' raw words (scaled 1:1), so the PMU task reads them as its engineering values. Faults
// on request: a tank that does not rise (rate 0) or rises too slowly.

namespace machine_sim {

struct TankModel {
  double vacuum = 0.0;
  double pressure = 0.0;
  double vacuum_rate = 20.0;     // per second with the pump on and the vacuum tank loading
  double pressure_rate = 200.0;  // per second with the pump on and the pressure tank loading
  double vacuum_leak = 0.0;      // per second
  double pressure_leak = 0.0;

  // Sets the tank inputs' scaling to 1:1 and writes the readings.
  void Install();
  // Advances the tanks by ms from the board's outputs and writes the readings.
  void Step(int ms);
};

}  // namespace machine_sim
