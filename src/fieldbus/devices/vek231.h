#pragma once
// The maker's temperature-control board: two temperature inputs, an analog input, eight latched
// digital inputs, four digital outputs, an analog output and a PID controller on the board. The
// driver turns the board's error word into device errors, resets an over-temperature alarm once
// the temperature has fallen, and logs the controller's state.
//
// Threads: SetConfig (set point, run request, settings), ResetFault and GetText come from other
// threads; the set point, run and alarm-reset requests are handed to the loop thread through
// atomics and enter the process data in its next cycle. The settings are guarded by a mutex; the
// start-up runs on the fieldbus start thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/io_board.h"

class VEK231 final : public MakerBoard {
 public:
  static VEK231* Create(const char* name, int unit_id, const char* address,
                        FieldBusManager& manager);

  static constexpr std::uint16_t kAuxOverTemperature = 0x0040;
  static constexpr int kLogPeriodMs = 60000;

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  int GetText(const char* key, std::span<char> out, int axis) override;
  bool ResetFault() override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void Execute() override;

  // Loop thread's view, for tests and monitors.
  int ActiveError() const {
    std::lock_guard lock(text_mu_);
    return active_code_;
  }
  bool RunRequest() const { return (tx_[1][4] & 1) != 0; }
  bool AlarmResetRequest() const { return (tx_[1][4] & 2) != 0; }
  int AlarmLimit() const { return alarm_limit_.load(std::memory_order_relaxed); }
  // Latch mode and time (s) of channel 1-8 as stored.
  std::pair<int, int> Latch(int channel) const;

 private:
  VEK231(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  int WritePdoTiming() override;
  int WriteSettings() override;
  void LogState(std::uint16_t setpoint);

  struct Setting {
    int value = 0;
    bool changed = false;
  };
  enum : int {
    kDRefresh,
    kARefresh,
    kDIFilter,
    kAIFilter,
    kAIThreshold,
    kErrorMode,
    kErrorValues,
    kAOType,
    kKp,
    kKi,
    kKd,
    kOutDiagnostic,
    kSettingCount
  };

  alignas(8) std::uint8_t rx_[4][8] = {};
  alignas(8) std::uint8_t tx_[2][8] = {};

  mutable std::mutex settings_mu_;
  std::string config_file_;                 // guarded by settings_mu_
  Setting settings_[kSettingCount];         // guarded by settings_mu_
  Setting latch_mode_[8];                   // guarded by settings_mu_
  Setting latch_time_[8];                   // guarded by settings_mu_
  std::atomic<int> digital_inhibit_{1000};  // 100 us units
  std::atomic<int> analog_inhibit_{0};      // stored only
  std::atomic<int> alarm_limit_{0};

  // Requests of other threads, taken by the loop (-1: none).
  std::atomic<int> setpoint_request_{-1};
  std::atomic<int> run_request_{-1};
  std::atomic<bool> alarm_reset_request_{false};

  std::uint16_t remembered_word_ = 0;  // loop thread
  mutable std::mutex text_mu_;
  int active_code_ = 0;      // guarded by text_mu_
  std::string active_text_;  // guarded by text_mu_
};
