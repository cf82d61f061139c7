#pragma once
// A simulated board of the machine on the virtual accessor: it keeps every binding, option and
// label that a builder gives it, offers the point names of its model, and carries its axes out
// in the automation loop (a request ends after a set number of cycles, or never, or at a halt).
//
// Threads: bindings and options come while the machine is set up; the loop thread runs
// ReadInputs, Execute and WriteOutputs; tests set inputs and read outputs from their own thread
// (staged through atomics, copied by the loop), and set the behaviour fields before the loop
// runs or as relaxed atomics.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "frameworklib/automation/qeldrv.h"
#include "machine/device_factory.h"

class FieldBusManager;

namespace machine_sim {

// "vantel_vek:B->canL:N" -> "virtual:virtual_can:canL:N"; "ixxat_can:N" -> line 1, node N;
// "modbus:N" -> line 3, node N; anything else unchanged.
std::string ServedAddress(const char* address);

struct Binding {
  enum Kind : char {
    kDigitalIn = 'I',
    kDigitalOut = 'O',
    kAnalogIn = 'A',
    kAnalogOut = 'Q',
    kAxisValue = 'X',
    kStatus = 'S',
    kCommand = 'C'
  };
  Kind kind;
  int module;  // the axis for kAxisValue, kStatus, kCommand
  int point;
  std::string name;  // status and command bit names
  const void* variable;
};

struct ConfigCall {
  std::string key;
  std::int64_t a, b, c;
  std::string text = {};  // the first argument when it is a text (a file path)
};

class SimBoard : public QELdrv {
 public:
  static constexpr int kModules = 9;
  static constexpr int kPoints = 64;
  // Cycles a request takes unless changed; kNever keeps it pending.
  static constexpr int kNever = -1;

  SimBoard(const DeviceRequest& request, FieldBusManager& manager);
  ~SimBoard() override;

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "MotorType": motor_type (result 0, as the drives give it); other keys as the base.
  int GetText(const char* key, std::span<char> out, int axis) override;
  void BindAxisValue(int axis, int* variable) override;
  void BindOutput(int axis, const char* name, std::uint8_t* variable) override;
  void BindInput(int axis, const char* name, std::uint8_t* variable) override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void BindAnalogOutput(int module, int point, std::uint16_t* variable) override;
  void ReadInputs() override;
  void Execute() override;
  void WriteOutputs() override;
  // Counted in fault_resets; true.
  bool ResetFault() override;

  // What the builder did (read after set-up).
  std::vector<Binding> Bindings() const;
  std::vector<ConfigCall> Configs() const;
  const Binding* FindBinding(Binding::Kind kind, int module, int point) const;
  const Binding* FindBit(Binding::Kind kind, int axis, const char* name) const;
  std::string address_given;

  // Process image, from the test's thread.
  void SetInput(int module, int point, bool on);
  void SetAnalogInput(int module, int point, std::uint16_t value);
  bool Output(int module, int point) const;
  std::uint16_t AnalogOutput(int module, int point) const;

  // Axis behaviour.
  std::atomic<int> motion_cycles{5};
  // The next requests of axis 0 end with this axis error (0: none).
  std::atomic<int> fail_code{0};
  // Moves of axis 0 to positions at or below this never end (INT32_MIN: all end).
  std::atomic<int> moves_counted{0};
  // Moves of axis 0 on an unpowered axis are refused as a drive with its stage off refuses them
  // (error 510), when set.
  std::atomic<bool> moves_need_power{false};
  std::atomic<int> homes_counted{0};
  std::atomic<int> jogs_counted{0};
  // The drive's motor, as "MotorType" reads it (set before the loop runs).
  std::string motor_type;
  std::atomic<int> fault_resets{0};
  // Called at the end of Execute on the loop thread (stand-ins of later units).
  void (*on_cycle)(SimBoard& board) = nullptr;

 private:
  static int Index(int module, int point);
  void StepAxis(int axis);

  mutable std::mutex record_mutex_;
  std::vector<Binding> bindings_;
  std::vector<ConfigCall> configs_;
  std::uint8_t din_[kModules * kPoints] = {};
  std::uint16_t ain_[kModules * kPoints] = {};
  std::uint8_t dout_[kModules * kPoints] = {};
  std::uint16_t aout_[kModules * kPoints] = {};
  std::atomic<std::uint8_t> staged_din_[kModules * kPoints] = {};
  std::atomic<std::uint16_t> staged_ain_[kModules * kPoints] = {};
  std::atomic<std::uint8_t> shown_dout_[kModules * kPoints] = {};
  std::atomic<std::uint16_t> shown_aout_[kModules * kPoints] = {};
  int elapsed_[kAxes] = {};
  int kind_[kAxes] = {};
  bool active_[kAxes] = {};
  int idle_[kAxes] = {};
};

}  // namespace machine_sim
