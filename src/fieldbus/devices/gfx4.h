#pragma once
// A four-zone power and temperature controller of an outside maker on CANopen (the carriage ink
// heaters). The loop copies each zone's temperature and set point; the start-up keeps the
// alarm-2 levels in line and downloads the configuration file only when its name differs from
// the signature the controller stores.
//
// Threads: SetConfig on the caller's thread ("Alarm_2" sends its SDO there, "Alarm_1" hands its
// word to the loop through an atomic); the start-up on the fieldbus start thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/io_board.h"

class GFX4 final : public MakerBoard {
 public:
  static constexpr int kZones = 4;
  static constexpr int kDictionaryEntries = 836;
  static constexpr int kSignatureSize = 16;

  static GFX4* Create(const char* name, int unit_id, const char* address, FieldBusManager& manager);

  // The signature of a configuration file path: after its first '/', at most 16 characters, cut
  // at the first '.'; false (the signature untouched) when the path has no '/'.
  static bool SignatureOf(const std::string& path, char (&signature)[kSignatureSize + 1]);

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  void BindAnalogInput(int zone, int point, std::uint16_t* variable) override;
  void BindAnalogOutput(int zone, int point, std::uint16_t* variable) override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindInput(int axis, const char* name, std::uint8_t* variable) override;
  void WriteOutputs() override;
  int Startup() override;

 private:
  GFX4(const char* name, int unit_id, const char* address, FieldBusManager& manager);

  alignas(8) std::uint8_t rx_[kZones][8] = {};
  alignas(8) std::uint8_t tx_[kZones][8] = {};
  std::atomic<int> alarm1_[kZones] = {-1, -1, -1, -1};  // -1: not given
  mutable std::mutex mu_;
  std::string config_file_;                  // guarded by mu_
  std::uint16_t alarm2_[kZones] = {};        // guarded by mu_
  char signature_[kSignatureSize + 1] = {};  // guarded by mu_
};
