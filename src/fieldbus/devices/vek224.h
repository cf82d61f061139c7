#pragma once
// The maker's small CANopen I/O board: eight latched digital inputs, two analog inputs, four
// digital and two analog outputs. The loop copies its bound points; it has no cyclic code.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fieldbus/devices/io_board.h"

class VEK224 final : public MakerBoard {
 public:
  static VEK224* Create(const char* name, int unit_id, const char* address,
                        FieldBusManager& manager);

  struct ThresholdAction {
    std::uint8_t action = 0;
    std::uint16_t threshold = 0;
    std::uint8_t time = 0;  // 10 ms units
    std::uint8_t mode = 0;
  };
  struct Settings {
    std::uint8_t analog_refresh = 10;
    std::uint8_t digital_refresh = 10;
    std::uint8_t analog_filter = 8;
    std::uint8_t digital_filter = 5;
    std::uint16_t analog_threshold[2] = {};
    std::uint16_t analog_inhibit = 0;  // 100 us units
    std::uint16_t digital_inhibit = 0;
    std::uint16_t do_error_mask = 0xFFFF;
    std::uint16_t do_error_values = 0;
    std::uint8_t ao_error_mode[2] = {1, 1};
    std::uint16_t ao_error_value[2] = {};
    std::uint8_t latch_enable[8] = {};
    std::uint8_t latch_time[8] = {};  // 10 ms units
    ThresholdAction action[2];
  };

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "AI Set Threshold Action" takes five values, more than SetConfig carries. Before the first
  // start-up it does nothing; after it, each field that changed is stored and written at once.
  void SetThresholdAction(int channel, int action, int threshold, int time_ms, int mode);
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void BindAnalogOutput(int module, int point, std::uint16_t* variable) override;

  Settings Stored() const {
    std::lock_guard lock(settings_mu_);
    return settings_;
  }
  bool Started() const { return started_.load(std::memory_order_acquire); }

 private:
  VEK224(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  int WritePdoTiming() override;
  int WriteSettings() override;
  void WriteAction(int channel);

  alignas(8) std::uint8_t rx_[2][8] = {};
  alignas(8) std::uint8_t tx_[2][8] = {};
  // SetConfig runs on the caller's thread, the start-up on the fieldbus start thread.
  mutable std::mutex settings_mu_;
  Settings settings_;  // guarded by settings_mu_
  std::atomic<bool> started_{false};
};
