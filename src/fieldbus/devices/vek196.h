#pragma once
// VEK196: the maker's CAN axis board with a settable encoder, three digital inputs, two digital
// outputs, brake control, an invertible home switch and optional wrap-around of the position
// for rotating axes ("EncoderRoundUp"). The board protocol is the VEK183's (AxisBoard).
//
// Threads: as AxisBoard. SetConfig "Encoder" blocks its caller until the loop has set the
// encoder (or the motion time-out passed); on the loop thread it only raises the request.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/axis_board.h"

class VEK196 final : public AxisBoard {
 public:
  enum State : int {
    kIdle = 0,
    kHomeInit,
    kHomeWaitSdo,
    kHomeWaitPower,
    kHomeWaitExec,
    kHomeWaitEnd,
    kHomeEnd,
    kJogInit,  // never entered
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
    kMoveResetEncoder,
  };

  // Null when the object cannot be made.
  static VEK196* Create(const char* name, int unit_id, const char* address,
                        FieldBusManager& manager = FieldBusManager::Instance());

  // "ConfigFile", "PowerTimeout", "InvertHomeSwitch", "Brake", "BrakeOverride",
  // "EncoderRoundUp", "ReverseDirection" (stored; true), "Encoder" (sets the board's encoder and
  // waits: true when done within the motion time-out), any case; others true.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "ErrorMessage" and "WarningMessage" empty the text; false for every key.
  int GetText(const char* key, std::span<char> out, int axis) override;
  // Channel n: bit (n-1)%8 of byte (n-1)/8 of receive image 2 (1-3 "D.IN:1" to "D.IN:3").
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  // Channel n of transmit image 2 (1-2 "D.OUT:1", "D.OUT:2").
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void ReadInputs() override;
  void Execute() override;
  // 0 started, 1 firmware updated, 8 not a VEK196, or the configuration file's result.
  int Startup() override;

  std::uint16_t InputsWord() const;
  bool SetEncoderPending() const { return set_encoder_request_.load(std::memory_order_acquire); }

 private:
  VEK196(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  void BeginHome() override;
  void RunMove() override;
  void RunSetEncoder();
  // The end shared by the three machines: the command word cleared unless the power time-out
  // keeps it, then the request ends.
  void EndMotion(RequestKind kind, int code, int sub);
  void EndHomeRequest(int code, int sub) override;
  void EndJog(int code, int sub) override;
  void EndMove(int code, int sub) override;

  std::mutex config_mu_;
  std::string config_file_;  // guarded by config_mu_
  std::atomic<std::int32_t> power_timeout_{0};
  std::atomic<std::int32_t> set_encoder_value_{0};
  std::atomic<bool> set_encoder_request_{false};
  std::atomic<std::int32_t> round_up_{0};
  std::atomic<std::int32_t> reverse_direction_{0};
  std::atomic<bool> brake_{false};
  std::atomic<bool> brake_override_{false};
  std::atomic<bool> invert_home_switch_{false};
  std::int32_t home_high_sent_ = 0;
  std::int32_t home_low_sent_ = 0;
  std::uint16_t last_logged_command_ = 0;
  bool error_logged_ = false;
};
