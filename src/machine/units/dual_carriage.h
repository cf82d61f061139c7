#pragma once
// The two carriage boards of model 12 presented as one carriage board: its digital inputs are
// the two boards' input words side by side (the mirrored second carriage reordered), its
// digital outputs one word sent to both boards (reordered for the second), its two analog
// inputs the averages of the boards' environment readings. The rest of the machine binds it
// exactly as the single carriage board.
//
// The device talks to no bus node; the two boards are ordinary registered devices that it
// creates and owns. Its cycle runs after the loop's input copies, so bound inputs show the
// merged words of the cycle before and the boards send the merged output word of the cycle
// before.
//
// Threads: made and bound while the loop is stopped; Execute and the copies on the loop
// thread only. The reorder tables never change after construction.

#include <cstdint>
#include <memory>

#include "frameworklib/automation/qeldrv.h"

class DualCarriageBoard final : public QELdrv {
 public:
  // Creates "Carriage1" (110, line can0) and "Carriage2" (210, line can1) through the device
  // factory, registers them on the machine object and binds their trap inputs.
  DualCarriageBoard(const char* name, int unit_id);
  // Releases the two boards; only once the loop no longer runs them.
  ~DualCarriageBoard() override;

  // "EnableValvesOverride" (any case) stores value != 0; every key answers 1.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // Module 1 carriage 1, module 2 carriage 2 (reordered); points 1-16.
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  // Points 1-16 of the merged output word; the module is ignored.
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  // Point 1 temperature, 2 humidity (averages); the module is ignored.
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void Execute() override;

  // The reorder tables: carriage 2's raw input word to merged module 2, the merged output word
  // to carriage 2's.
  std::uint16_t InputOrder(std::uint16_t raw) const;
  std::uint16_t OutputOrder(std::uint16_t merged) const;
  QELdrv* Board(int i) const { return boards_[i]; }
  bool ValvesOverride() const { return valves_override_ != 0; }

 private:
  struct Tables;
  QELdrv* boards_[2] = {};
  // The boards' process words; a board that gives no address reads and writes a zero word of
  // its own here instead.
  const std::uint8_t* input_[2] = {};
  std::uint8_t* output_[2] = {};
  const std::uint16_t* environment_[2] = {};
  std::uint8_t spare_input_[2][2] = {};
  std::uint8_t spare_output_[2][2] = {};
  std::uint16_t spare_environment_[2][2] = {};
  std::unique_ptr<Tables> tables_;
  // Merged image, little-endian words so that point p is bit p-1.
  std::uint8_t merged_in_[2][2] = {};
  std::uint8_t merged_out_[2] = {};
  std::uint16_t merged_analog_[2] = {};
  std::uint8_t valves_override_ = 0;  // stored only: nothing reads it
};

// Makes the dual carriage board of model 12 ("DualCarriage", 120105), registers it and binds it
// as the single carriage board; the loop is not running.
void CTRL_AddDualCarriage();
