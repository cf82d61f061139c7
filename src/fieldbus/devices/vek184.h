#pragma once
// The maker's ink-supply and pressure board: level inputs, degasser trap, valves and air pump,
// a pressure regulator set point, eight PWM pump outputs, six analog inputs and two EEPROM banks
// that keep the application's data (the pressure sensor's calibration among them).
//
// Threads: the EEPROM keys run their SDOs on the caller's thread (the ink-supply unit's); the
// loop thread copies the process data and runs WriteOutputs. Settings are given while the
// machine is set up.

#include <atomic>
#include <cstdint>

#include "fieldbus/devices/io_board.h"

class VEK184 final : public MakerBoard {
 public:
  // Boards below this firmware have no EEPROM access.
  static constexpr int kEepromFirmware = 107;

  static VEK184* Create(const char* name, int unit_id, const char* address,
                        FieldBusManager& manager);

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "ErrorMessage", "WarningMessage": empty, 0; "ReadFStatus"; "HighPrecisionSensor";
  // "CalibrationData": the stored point as "raw mbar" and 1, or empty and 0; else 1.
  int GetText(const char* key, std::span<char> out, int axis) override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void BindAnalogOutput(int module, int point, std::uint16_t* variable) override;
  void WriteOutputs() override;

  // The text keys that take arguments ("ReadData", "ReadFStatus", "CalibrationData").
  // -1 below firmware 107; the value read (1 when the read failed).
  std::int64_t ReadData(int bank, int slot);
  int ReadFStatus();
  // 0 below firmware 107 or when a complement does not match (outputs untouched); else 1.
  int ReadCalibration(int* a, int* b);
  int HardwareVariant() const { return variant_.load(std::memory_order_acquire); }

 private:
  VEK184(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  int WritePdoTiming() override;
  int WriteSettings() override;
  // Startup's identity, hardware variant and version come before the common steps.
  int Startup() override;
  bool Write(int bank, int sub, int length, std::uint64_t value);
  bool EepromAllowed() const { return Firmware() >= kEepromFirmware; }

  alignas(8) std::uint8_t rx_[3][8] = {};
  alignas(8) std::uint8_t tx_[2][8] = {};
  std::uint16_t pwm_[8] = {};  // bound analog outputs 2-9; their low bytes are sent
  std::atomic<int> analog_refresh_{10};
  std::atomic<int> analog_filter_{8};
  std::atomic<int> thresholds_[5] = {};
  std::atomic<int> pwm_on_time_{10};
  std::atomic<int> pwm_timeout_{20};
  std::atomic<int> variant_{0};
};
