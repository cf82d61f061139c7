#pragma once
// The seven binding tables of a device: plain (destination, source) pairs resolved once at
// binding time, which the loop copies every cycle without any lookup by name. The tables are
// filled while the machine is set up, before the loop starts; the copies run on the loop thread
// (or on the thread that owns the device outside the loop).

#include <cstdint>
#include <vector>

#include "frameworklib/automation/relaxed.h"

class BindingTables {
 public:
  void AddAxisValue(int* variable, const Relaxed<std::int32_t>* value);
  void AddStatus(std::uint8_t* variable, const Relaxed<std::uint8_t>* status);
  void AddDigitalInput(std::uint8_t* variable, const std::uint8_t* process_byte, int bit);
  void AddAnalogInput(std::uint16_t* variable, const std::uint16_t* process_word);
  void AddCommand(Relaxed<std::uint8_t>* command, const std::uint8_t* variable);
  void AddDigitalOutput(std::uint8_t* process_byte, const std::uint8_t* variable, int bit);
  void AddAnalogOutput(std::uint16_t* process_word, const std::uint16_t* variable);

  // Axis values, status bits, digital inputs ((byte >> bit) & 1), analog inputs, in this order.
  void CopyInputs() const noexcept;
  // Command bits from their variables into the axis records.
  void CopyCommands() const noexcept;
  // Digital outputs (the variable's truth into one bit, the other bits kept), then analog.
  void CopyOutputs() const noexcept;

  struct Counts {
    int axis_values, analog_inputs, analog_outputs, digital_inputs, digital_outputs, commands,
        statuses;
  };
  Counts Count() const;

 private:
  struct AxisValue {
    int* variable;
    const Relaxed<std::int32_t>* value;
  };
  struct Status {
    std::uint8_t* variable;
    const Relaxed<std::uint8_t>* status;
  };
  struct DigitalIn {
    std::uint8_t* variable;
    const std::uint8_t* byte;
    std::uint8_t bit;
  };
  struct AnalogIn {
    std::uint16_t* variable;
    const std::uint16_t* word;
  };
  struct Command {
    Relaxed<std::uint8_t>* command;
    const std::uint8_t* variable;
  };
  struct DigitalOut {
    std::uint8_t* byte;
    const std::uint8_t* variable;
    std::uint8_t bit;
  };
  struct AnalogOut {
    std::uint16_t* word;
    const std::uint16_t* variable;
  };

  // In the order the copies use them.
  std::vector<AxisValue> axis_values_;
  std::vector<Status> statuses_;
  std::vector<DigitalIn> digital_inputs_;
  std::vector<AnalogIn> analog_inputs_;
  std::vector<Command> commands_;
  std::vector<DigitalOut> digital_outputs_;
  std::vector<AnalogOut> analog_outputs_;
};
