#pragma once
// The ink supply's physics, whatever carries its commands and readings (the program's own record
// in TankModel, a simulated machine's ink-supply and carriage boards in Model12Machine):
// - the vacuum and pressure tanks: while the air pump runs, a loaded tank's reading rises at its
//   rate; every tank loses its leak rate; with plant air the pressure tank reads the plant's
//   pressure.
// - the meniscus: it follows the pressure regulator while the regulated-vacuum valve is open,
//   the purge pressure while the purge valve is open and the atmosphere while the vent valve is
//   open, through a first-order lag; a carriage leak keeps it short of the regulator.
// - the carriage's secondary tanks: each fills with its pump's speed, under vacuum during a
//   fill-up's load and empties while purged or consumed; the level-low and max-level inputs
//   follow the level.
// - the main ink tanks: each loses what its ink's pumps move to the carriage and a steady draw;
//   the tank-empty input is on once the level is down to the low mark.
// - the waste tank: it takes what the purges push out; its full input is on from the full mark.
// Faults on request: a tank that does not rise (rate 0) or too slowly, a carriage leak, plant air
// missing, a carriage tank stuck empty or overfilled, an empty ink, a full waste tank.
//
// Threads: one thread at a time (the owner's lock or the owner's own thread). Advance allocates
// nothing and takes no lock.

#include <cstdint>

namespace machine_sim {

struct CarriageTank {
  double level = 60.0;  // percent
  bool stuck_empty = false;
  bool overfill = false;
};

// What the ink supply's pumps, valves and regulator are told, as the tanks feel it. Tank h holds
// ink h % 8 (tanks 8 to 15: the rear tanks of a machine with two).
struct TankCommands {
  static constexpr int kTanks = 16;
  static constexpr int kInks = 8;

  bool air_pump = false;
  bool vacuum_load = false;
  bool pressure_load = false;
  // The pressure tank is fed by the plant's air and never pumped.
  bool plant_air = false;
  double regulator_mbar = 0.0;
  // The meniscus's valves: regulated vacuum, purge pressure, vent to the atmosphere.
  bool regulated = false;
  bool purge = false;
  bool vent = false;
  // Per tank: the ink's inlet valve to the tank is open.
  bool inlet[kTanks] = {};
  // Per ink: its tanks loaded under vacuum during a fill-up, or purged.
  bool ink_load[kInks] = {};
  bool ink_purge[kInks] = {};
  // Purge valves open towards the waste tank.
  int purge_valves = 0;
  double pump_speed[kTanks] = {};
};

struct TankPhysics {
  static constexpr int kTanks = TankCommands::kTanks;
  static constexpr int kInks = TankCommands::kInks;

  double vacuum = 0.0;
  double pressure = 0.0;
  double vacuum_rate = 20.0;     // per second with the pump on and the vacuum tank loading
  double pressure_rate = 200.0;  // per second with the pump on and the pressure tank loading
  double vacuum_leak = 0.0;      // per second
  double pressure_leak = 0.0;
  // With plant air the pressure tank reads this; 0: air missing.
  double plant_air = 6000.0;
  // -1 leaves the degasser trap input alone; 0 or 1 writes it.
  int degasser_trap = -1;

  // Meniscus, simulated only when set (tests of the tanks alone drive the input themselves).
  bool simulate_meniscus = false;
  double meniscus_mbar = 0.0;
  double meniscus_lag_ms = 400.0;
  double purge_mbar = -120.0;    // the pressure reaching the carriage while purging
  double carriage_leak = 0.0;    // mbar the meniscus stays short of the regulator
  std::int16_t zero_raw = 1000;  // the CKD sensor's raw word at 0 mbar

  // Carriage tanks, simulated only when set.
  bool simulate_carriage = false;
  CarriageTank carriage[kTanks];
  double fill_per_speed = 0.25;  // percent per second per unit of pump speed
  double consumption = 0.0;      // percent per second each tank loses
  double load_rate = 8.0;        // percent per second under vacuum during a fill-up's load
  double purge_rate = 10.0;      // percent per second while purged
  double low_mark = 40.0;        // level-low input below this
  double max_mark = 95.0;        // max-level input at or above this
  bool ink_empty[kInks] = {};    // the tank-empty input forced on
  // Percent each tank's pump has moved into it since the start.
  double pumped[kTanks] = {};

  // Main ink tanks, simulated only when set (then their levels, not only ink_empty, decide the
  // tank-empty inputs).
  bool simulate_main_tanks = false;
  double main_level[kInks] = {100, 100, 100, 100, 100, 100, 100, 100};  // percent
  double main_per_carriage = 0.02;  // main-tank percent per carriage-tank percent pumped
  double main_draw = 0.0;           // percent per second each main tank loses besides
  double main_low_mark = 5.0;       // tank-empty input at or below this

  // Waste tank, simulated only when set.
  bool simulate_waste = false;
  double waste_level = 0.0;      // percent
  double waste_per_purge = 2.0;  // percent per second per open purge valve
  double waste_full_mark = 95.0;
  bool waste_full = false;  // the input on whatever the level

  // Advances everything by s seconds under the commands.
  void Advance(double s, const TankCommands& c);

  bool LevelLow(int h) const;
  bool MaxLevel(int h) const;
  bool InkEmpty(int m) const;
  bool WasteFull() const;
  // The meniscus sensor's raw word for a pressure: version 1 the CKD sensor (`zero_raw` at
  // 0 mbar), version 2 the high-precision sensor.
  std::int16_t MeniscusRaw(double mbar, int version) const;

 private:
  void AdvanceMeniscus(double s, const TankCommands& c);
  void AdvanceCarriage(double s, const TankCommands& c);
  void AdvanceMainTanks(double s, const TankCommands& c);
  void AdvanceWaste(double s, const TankCommands& c);
};

// A number as a 16-bit raw word: truncated, clamped, NaN as 0.
std::int16_t ClampRaw16(double value);

}  // namespace machine_sim
