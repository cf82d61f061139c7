#pragma once
// The maker's carrier board for up to eight plug-in I/O modules (digital inputs, digital
// outputs, mixed, analog). The module list names each slot's module; the driver lays out one PDO
// pair per slot, builds the point table from the list, and at start-up asks the board which
// modules it carries and writes each module's settings.
//
// Threads: construction, bindings and SetConfig while the machine is set up (the settings are
// guarded for later calls); the start-up on the fieldbus start thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fieldbus/devices/io_board.h"

class VEK112 final : public MakerBoard {
 public:
  static constexpr int kSlots = 8;
  static constexpr std::uint8_t kBusy = 254;
  static constexpr int kBusyPollMs = 100;
  // A slot still identifying after this many polls (10 s) ends the start-up.
  static constexpr int kBusyPolls = 100;

  static VEK112* Create(const char* name, int unit_id, const char* address, const char* module_list,
                        FieldBusManager& manager);

  struct Module {
    std::uint8_t code = 0;
    std::uint8_t digital_refresh = 10;
    std::uint8_t digital_filter = 5;
    std::uint8_t digital_inhibit = 0;
    std::uint8_t analog_refresh = 10;
    std::uint8_t analog_filter = 8;
    std::uint8_t analog_inhibit = 0;
    std::uint32_t threshold[4] = {};
    std::uint16_t do_error_mask = 0xFFFF;
    std::uint16_t do_error_values = 0;
  };

  // Slot codes of a module list ("1:106,2:131"); entries are 6 characters apart.
  static std::vector<std::pair<int, int>> ParseModuleList(const char* list);
  static int CodeOf(int type);

  int SetConfig(const char* key, ConfigArg module, ConfigArg second, ConfigArg third) override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void BindAnalogOutput(int module, int point, std::uint16_t* variable) override;
  int Startup() override;

  Module Slot(int slot) const;

 private:
  VEK112(const char* name, int unit_id, const char* address, const char* module_list,
         FieldBusManager& manager);
  int Code(int slot) const;  // 0 outside 1-8

  alignas(8) std::uint8_t rx_[kSlots][8] = {};
  alignas(8) std::uint8_t tx_[kSlots][8] = {};
  mutable std::mutex mu_;
  Module modules_[kSlots];  // guarded by mu_
  std::vector<std::string> names_;
};
