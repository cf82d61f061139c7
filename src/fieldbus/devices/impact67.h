#pragma once
// A third-party CANopen remote I/O module with sixteen digital channels (input or output
// variants). Besides the channels it watches the module's emergency messages and its diagnostic
// byte, raising device errors with the module's own texts and keeping the Ready bit and the
// error and warning texts.
//
// Threads: ReadInputs and Execute on the loop thread; GetText from the user interface's thread
// (the texts are guarded); SetConfig while the machine is set up.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/io_board.h"

class IMPACT67 final : public MakerBoard {
 public:
  static IMPACT67* Create(const char* name, int unit_id, const char* address,
                          FieldBusManager& manager);

  static constexpr std::uint16_t kLowActuatorSupply = 0x3320;
  static constexpr int kLowSupplyDelayMs = 3000;

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  int GetText(const char* key, std::span<char> out, int axis) override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void ReadInputs() override;
  void Execute() override;
  int Startup() override;

  // The error being reported (0 none).
  int ActiveError() const { return Axis(0)->error_word2; }

 private:
  IMPACT67(const char* name, int unit_id, const char* address, FieldBusManager& manager);
  void SetTexts(const char* error, const char* warning);

  alignas(8) std::uint8_t rx_[2][8] = {};
  alignas(8) std::uint8_t tx_[8] = {};
  std::atomic<int> inhibit_{100};  // 100 us units
  // The emergency code last seen, so that one message is raised once and not every cycle.
  std::uint16_t seen_emergency_ = 0;
  bool timing_ = false;
  std::int64_t timer_start_ms_ = 0;
  mutable std::mutex text_mu_;
  std::string error_text_;    // guarded by text_mu_
  std::string warning_text_;  // guarded by text_mu_
  // What the texts hold, as the loop thread (their only writer) last set them: the cycle takes
  // the texts' lock only to change them.
  bool texts_empty_ = true;
  bool low_supply_shown_ = false;
};
