#include "frameworklib/automation/bindings.h"

#include <atomic>

namespace {
// A bit number outside a byte binds nothing.
bool ValidBit(int bit) { return bit >= 0 && bit < 8; }

// Bound variables are members of the machine record that other threads read and write while the
// loop copies them: each copy is one whole relaxed access.
template <class T>
T Load(const T* variable) {
  return std::atomic_ref<T>(*const_cast<T*>(variable)).load(std::memory_order_relaxed);
}
template <class T>
void Store(T* variable, T value) {
  std::atomic_ref<T>(*variable).store(value, std::memory_order_relaxed);
}
}  // namespace

void BindingTables::AddAxisValue(int* variable, const Relaxed<std::int32_t>* value) {
  if (variable && value) axis_values_.push_back({variable, value});
}

void BindingTables::AddStatus(std::uint8_t* variable, const Relaxed<std::uint8_t>* status) {
  if (variable && status) statuses_.push_back({variable, status});
}

void BindingTables::AddDigitalInput(std::uint8_t* variable, const std::uint8_t* process_byte,
                                    int bit) {
  if (variable && process_byte && ValidBit(bit))
    digital_inputs_.push_back({variable, process_byte, static_cast<std::uint8_t>(bit)});
}

void BindingTables::AddAnalogInput(std::uint16_t* variable, const std::uint16_t* process_word) {
  if (variable && process_word) analog_inputs_.push_back({variable, process_word});
}

void BindingTables::AddCommand(Relaxed<std::uint8_t>* command, const std::uint8_t* variable) {
  if (command && variable) commands_.push_back({command, variable});
}

void BindingTables::AddDigitalOutput(std::uint8_t* process_byte, const std::uint8_t* variable,
                                     int bit) {
  if (process_byte && variable && ValidBit(bit))
    digital_outputs_.push_back({process_byte, variable, static_cast<std::uint8_t>(bit)});
}

void BindingTables::AddAnalogOutput(std::uint16_t* process_word, const std::uint16_t* variable) {
  if (process_word && variable) analog_outputs_.push_back({process_word, variable});
}

void BindingTables::CopyInputs() const noexcept {
  for (const AxisValue& b : axis_values_) Store<int>(b.variable, *b.value);
  for (const Status& b : statuses_) Store<std::uint8_t>(b.variable, *b.status);
  for (const DigitalIn& b : digital_inputs_)
    Store(b.variable, static_cast<std::uint8_t>((*b.byte >> b.bit) & 1));
  for (const AnalogIn& b : analog_inputs_) Store<std::uint16_t>(b.variable, *b.word);
}

void BindingTables::CopyCommands() const noexcept {
  for (const Command& b : commands_) *b.command = Load(b.variable);
}

void BindingTables::CopyOutputs() const noexcept {
  for (const DigitalOut& b : digital_outputs_) {
    const auto mask = static_cast<std::uint8_t>(1u << b.bit);
    *b.byte = Load(b.variable) ? static_cast<std::uint8_t>(*b.byte | mask)
                               : static_cast<std::uint8_t>(*b.byte & ~mask);
  }
  for (const AnalogOut& b : analog_outputs_) *b.word = Load(b.variable);
}

BindingTables::Counts BindingTables::Count() const {
  return {static_cast<int>(axis_values_.size()),     static_cast<int>(analog_inputs_.size()),
          static_cast<int>(analog_outputs_.size()),  static_cast<int>(digital_inputs_.size()),
          static_cast<int>(digital_outputs_.size()), static_cast<int>(commands_.size()),
          static_cast<int>(statuses_.size())};
}
