#pragma once
// The ink-supply side of a simulated machine, stepped by the test or the loop:
// - the vacuum and pressure tanks of the ink-supply board: while the pump runs, a loaded tank's
//   reading rises at its rate; every tank loses its leak rate; with plant air the pressure tank
//   reads the plant's pressure. Readings go to the tank inputs' raw words (scaled 1:1).
// - the meniscus: it follows the pressure regulator while valve 123 is open, the purge pressure
//   while valve 107 is open and the atmosphere while valve 131 is open, through a first-order
//   lag; a carriage leak keeps it short of the regulator. The sensor's raw word follows the
//   board version (version 1: `zero_raw` at 0 mbar).
// - the board's answers to "HighPrecisionSensor" and "CalibrationData" (`board`).
// - the carriage's secondary tanks: each fills with its pump's speed, under vacuum during a
//   fill-up's load and empties while purged or consumed; the level-low and max-level inputs
//   follow the level.
// - the main ink tanks: each loses what its ink's pumps move to the carriage and a steady
//   draw; the board's tank-empty input (status 163 + m) is on once the level is down to the
//   low mark.
// - the waste tank: it takes what the purges push out; its full input (status 42, the wiper
//   board's "Waste tank") is on from the full mark.
// Faults on request: a tank that does not rise (rate 0) or too slowly, a carriage leak, a zero
// reading out of range, the degasser trap, plant air missing, a carriage tank stuck empty or
// overfilled, an empty ink, a full waste tank.
//
// Threads: Install and Step run on one thread (the test's, or the loop's as a cycle callback);
// the fields are set before or between steps. Step allocates nothing and takes no lock.

#include <cstdint>
#include <span>

#include "frameworklib/automation/qeldrv.h"

namespace machine_sim {

// The ink-supply board's text answers (every other operation is the base's).
class TankBoard final : public QELdrv {
 public:
  TankBoard() : QELdrv("PMU+ISS", 9) {}
  int GetText(const char* key, std::span<char> out, int axis) override;

  int version = 1;  // 2: the high-precision sensor
  // "raw mbar" as the board's EEPROM holds it; empty: the board does not answer.
  const char* calibration_data = "";
};

struct CarriageTank {
  double level = 60.0;  // percent
  bool stuck_empty = false;
  bool overfill = false;
};

struct TankModel {
  static constexpr int kTanks = 16;
  static constexpr int kInks = 8;

  double vacuum = 0.0;
  double pressure = 0.0;
  double vacuum_rate = 20.0;     // per second with the pump on and the vacuum tank loading
  double pressure_rate = 200.0;  // per second with the pump on and the pressure tank loading
  double vacuum_leak = 0.0;      // per second
  double pressure_leak = 0.0;
  // With the plant's air (ExternalAirSource) the pressure tank reads this; 0: air missing.
  double plant_air = 6000.0;
  // -1 leaves the degasser trap input alone; 0 or 1 writes it.
  int degasser_trap = -1;

  // Meniscus, simulated only when set (tests of the tanks alone drive the input themselves).
  bool simulate_meniscus = false;
  double meniscus_mbar = 0.0;
  double meniscus_lag_ms = 400.0;
  double purge_mbar = -120.0;    // the pressure reaching the carriage while purging
  double carriage_leak = 0.0;    // mbar the meniscus stays short of the regulator
  std::int16_t zero_raw = 1000;  // version 1's raw word at 0 mbar

  // Carriage tanks, simulated only when set.
  bool simulate_carriage = false;
  CarriageTank carriage[kTanks];
  double fill_per_speed = 0.25;  // percent per second per unit of pump speed
  double consumption = 0.0;      // percent per second each tank loses
  double load_rate = 8.0;        // percent per second under vacuum during a fill-up's load
  double purge_rate = 10.0;      // percent per second while purged
  double low_mark = 40.0;        // level-low input below this
  double max_mark = 95.0;        // max-level input at or above this
  bool ink_empty[kInks] = {};    // status 163 + m

  // Main ink tanks, simulated only when set (then they, not the carriage, write status 163 + m;
  // ink_empty still forces the input on).
  bool simulate_main_tanks = false;
  double main_level[kInks] = {100, 100, 100, 100, 100, 100, 100, 100};  // percent
  double main_per_carriage = 0.02;  // main-tank percent per carriage-tank percent pumped
  double main_draw = 0.0;           // percent per second each main tank loses besides
  double main_low_mark = 5.0;       // tank-empty input at or below this

  // Waste tank, simulated only when set.
  bool simulate_waste = false;
  double waste_level = 0.0;      // percent
  double waste_per_purge = 2.0;  // percent per second per open purge valve (107 + m)
  double waste_full_mark = 95.0;
  bool waste_full = false;  // the input on whatever the level

  TankBoard board;

  // Sets the tank inputs' scaling to 1:1 and writes the readings.
  void Install();
  // Advances everything by ms from the board's outputs and writes the inputs.
  void Step(int ms);
  // The sensor's raw word for a meniscus pressure, by board version.
  std::int16_t MeniscusRaw(double mbar) const;
  // A cycle callback stepping the model by 1 ms (the argument is the model).
  static void Cycle(void* model);

 private:
  void StepMeniscus(double s);
  void StepCarriage(double s);
  void StepMainTanks(double s);
  void StepWaste(double s);
};

}  // namespace machine_sim
