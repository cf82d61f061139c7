#pragma once
// A modular safety controller of an outside maker on CANopen: safety inputs, the safety
// network's device and system status, module and chain health, and a few requests (teach,
// machine width, media feeding). The machine control binds the bits and asks for a list of
// failure texts for the operator.
//
// Threads: ReadInputs, Execute and WriteOutputs on the loop thread. The status list, the
// version and "Teach" are asked for on other threads: ReadInputs publishes the bytes they read
// as atomics, and "Teach" hands its bit to the loop through an atomic.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "fieldbus/devices/io_board.h"
#include "frameworklib/automation/relaxed.h"

class FLEXI final : public MakerBoard {
 public:
  static constexpr int kInputs = 64;
  static constexpr int kModules = 8;
  static constexpr int kChains = 7;
  // Room of the status list, its end included.
  static constexpr int kStatusRoom = 128;
  static constexpr int kTeachMs = 500;

  static FLEXI* Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager);

  // "Teach" (blocks 500 ms), "Input message" (n, text owned by the caller).
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "Status": the lines of StatusList joined by '\n' into out, with its result; "Version": the
  // controller's version byte; any other key 1.
  int GetText(const char* key, std::span<char> out, int axis) override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindInput(int axis, const char* name, std::uint8_t* variable) override;
  void BindOutput(int axis, const char* name, std::uint8_t* variable) override;
  void ReadInputs() override;
  void Execute() override;
  void WriteOutputs() override;
  int Startup() override;

  // The failure texts (at most kStatusRoom - 1). 0 before the loop has run for the device (the
  // list stays empty) or when a module or chain failure is listed; 1 otherwise.
  int StatusList(std::vector<std::string>* lines) const;

 private:
  FLEXI(const char* name, int unit_id, const char* address, FieldBusManager& manager);

  alignas(8) std::uint8_t rx_[4][8] = {};
  alignas(8) std::uint8_t tx_[4][8] = {};
  // Published by ReadInputs for the status bindings and other threads.
  Relaxed<std::uint8_t> devices_[6];
  Relaxed<std::uint8_t> modules_[kModules];
  Relaxed<std::uint8_t> chains_[kChains];
  Relaxed<std::uint8_t> version_;
  Relaxed<std::uint64_t> inputs_;
  std::atomic<const char*> messages_[kInputs] = {};
  std::atomic<bool> teach_{false};
  std::atomic<bool> loop_has_run_{false};
  std::vector<std::string> point_names_;
};
