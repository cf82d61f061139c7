#pragma once
// The ink-supply side of a machine on the program's own record, stepped by the test or the loop:
// the physics of tank_physics.h with its commands read from the record (the pump, tank-load and
// valve outputs, the regulator, the pump speeds) and its readings written back into it:
// - the tank inputs' raw words (scaled 1:1 by Install);
// - the meniscus sensor's raw word by the board's version (`board`);
// - the carriage's level-low and max-level inputs;
// - the tank-empty inputs (status 163 + m), from the main tanks when they are simulated, else
//   from `ink_empty` when the carriage is;
// - the waste tank's full input (status 42, the wiper board's "Waste tank");
// - the degasser trap when asked;
// and the board's answers to "HighPrecisionSensor" and "CalibrationData" (`board`).
//
// Threads: Install and Step run on one thread (the test's, or the loop's as a cycle callback);
// the fields are set before or between steps. Step allocates nothing and takes no lock.

#include <cstdint>
#include <span>

#include "frameworklib/automation/qeldrv.h"
#include "machine_sim/tank_physics.h"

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

struct TankModel : TankPhysics {
  TankBoard board;

  // Sets the tank inputs' scaling to 1:1 and writes the readings.
  void Install();
  // Advances everything by ms from the board's outputs and writes the inputs.
  void Step(int ms);
  // The sensor's raw word for a meniscus pressure, by board version.
  std::int16_t MeniscusRaw(double mbar) const {
    return TankPhysics::MeniscusRaw(mbar, board.version);
  }
  // A cycle callback stepping the model by 1 ms (the argument is the model).
  static void Cycle(void* model);
};

}  // namespace machine_sim
