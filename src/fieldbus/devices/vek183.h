#pragma once
// VEK183: the maker's CAN axis board of a carriage. The board positions one motor by itself
// (positionings, jogs and homing on command, software limits) and carries the station's I/O:
// eight pairs of level sensors, the home and limit inputs, sixteen valve outputs, temperature
// and humidity.
//
// Which input bit means Ready depends on the board's firmware (bit 0 before 104 and for 9999,
// bit 5 otherwise); each board keeps its own mask, set by its start-up, so boards of different
// firmware generations on one machine each report their own Ready.
//
// Threads: as AxisBoard; GetText's addresses point into the loop's process buffers.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/axis_board.h"

class VEK183 final : public AxisBoard {
 public:
  enum State : int {
    kIdle = 0,
    kHomeInit,
    kHomeSetParms,
    kHomeSearchStart,
    kHomeSearchWait,
    kHomeSearchEnd,
    kHomeExecute,
    kHomeWaitExec,
    kHomeWaitEnd,
    kHomeEnd,
    kJogInit,  // never entered: IDLE goes straight to JOG_START
    kJogStart,
    kJogWaitEnable,
    kJogWaitExec,
    kJogWaitRelease,
    kJogWaitEnd,
    kJogEnd,
    kMoveInit,
    kMoveWaitPower,
    kMoveStart,
    kMoveWait,
    kMoveEnd,
  };
  static constexpr std::uint8_t kReadyOldFirmware = 0x01;
  static constexpr std::uint8_t kReadyNewFirmware = 0x20;

  // Null when the object cannot be made.
  static VEK183* Create(const char* name, int unit_id, const char* address,
                        FieldBusManager& manager = FieldBusManager::Instance());

  // "ConfigFile" (a path, loaded at start-up), "PowerTimeout" (stored only), "AI Threshold"
  // (second value, written at start-up); any case; true always.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "ErrorMessage" empties the text; "WarningMessage": "Driver power missing" while the board
  // reports STO, "Motor disabled" while not Ready. "D.IN PDO Address", "D.OUT PDO Address" and
  // "ENV Status Address" store the address of receive image 2, transmit image 2 or the two
  // environment words (temperature, humidity) into the text taken as a pointer cell. False.
  int GetText(const char* key, std::span<char> out, int axis) override;
  // "Aux In", "Home", "Limit H", "Limit L": the bits of the inputs byte; others to the base.
  void BindInput(int axis, const char* name, std::uint8_t* variable) override;
  // Channel n: bit (n-1)%8 of byte (n-1)/8 of receive image 2 (1-16 level sensors, 17-24 the
  // inputs byte).
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  // Channel n of transmit image 2 (1-16 the valves).
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  // 1 temperature, 2 humidity.
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void ReadInputs() override;
  void Execute() override;
  // 0 started, 1 firmware updated, 8 not a VEK183, or the configuration file's result.
  int Startup() override;

  std::uint8_t ReadyMask() const { return ready_mask_.load(std::memory_order_relaxed); }
  std::uint8_t InputsByte() const { return rx_[1][2]; }
  std::uint16_t ValveWord() const;

 private:
  VEK183(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  std::uint16_t SearchSpeed();
  void BeginHome() override;
  // The search towards the home sensor runs only when the axis is not on it already.
  int HomeAfterParameters() override;
  void RunHomeSearch(int state) override;
  void RunMove() override;
  void WriteRamps(int acc, int dec) override;
  void EndJog(int code, int sub) override;
  void EndMove(int code, int sub) override;

  std::mutex config_mu_;
  std::string config_file_;  // guarded by config_mu_
  std::atomic<std::int32_t> power_timeout_{0};
  std::atomic<std::int32_t> ai_threshold_{0};
  std::atomic<std::uint8_t> ready_mask_{kReadyNewFirmware};
  std::uint16_t environment_[2] = {};  // temperature, humidity
  std::int32_t acc_sent_ = 0;
  std::int32_t dec_sent_ = 0;
};
