#pragma once
// M200: the driver of a Control Techniques Unidrive M200 on CANopen (the belt
// washer's motor). The drive is run through its own control word (parameter
// 06.042) and speed reference, not the DS402 profile; its parameters are
// objects 2000h + menu, sub-index = parameter number. One jog on axis 0, the
// status bits, four digital inputs, two analog inputs, one digital and one
// analog output, and a configuration download whose file name is kept in the
// drive.
//
// Threads: ReadInputs, Execute and the bindings' copies run on the loop's
// thread and own the process images; Startup runs on the fieldbus start thread
// (the ratings it reads are atomics the loop reads); SetConfig and GetText come
// from other threads. ResetFault blocks its caller for 200 ms and leaves the
// clearing of the control-word image to the loop.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/drive_setup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/timing.h"

class M200 final : public QELdrv, private PdoImages<2, 2> {
public:
  enum JogState : int {
    kIdle = 0,
    kJogStart,
    kJogWaitReset,
    kJogWaitRelease,
    kJogWaitEnd,
    kJogEnd
  };
  static constexpr std::int32_t kDefaultRatedFrequency = 5000;
  static constexpr std::int32_t kDefaultRatedSpeed = 20000;

  // Null when the object cannot be made.
  static M200 *Create(const char *name, int unit_id, const char *address,
                      FieldBusManager &manager = FieldBusManager::Instance());
  M200(const char *name, int unit_id, const char *address,
       FieldBusManager &manager = FieldBusManager::Instance());
  ~M200() override;

  // "ConfigFile" (path), without regard to case; 1 always.
  int SetConfig(const char *key, ConfigArg first, ConfigArg second,
                ConfigArg third) override;
  // "ErrorMessage" and "WarningMessage": an empty text. 0 for every key.
  int GetText(const char *key, std::span<char> out, int axis) override;
  // Control word 2000h (reset), 200 ms, 0 by SDO; the control-word image
  // becomes 0. True.
  bool ResetFault() override;
  void BindDigitalInput(int module, int point, std::uint8_t *variable) override;
  void BindDigitalOutput(int module, int point,
                         std::uint8_t *variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t *variable) override;
  void BindAnalogOutput(int module, int point,
                        std::uint16_t *variable) override;
  bool IsJogging(int axis) override;
  void ReadInputs() override;
  void Execute() override;
  int Startup() override;

  // Speed conversions in 64 bits, saturated to the target width. A rating of 0
  // or less is never used: the defaults stand in for it. Drive speed units to
  // the axis velocity: speed × rated speed × 10 / rated frequency / 100.
  static std::int32_t VelocityOf(std::int32_t speed,
                                 std::int32_t rated_frequency,
                                 std::int32_t rated_speed);
  // Axis jog speed to the drive's reference: rated frequency × speed × 100 /
  // (rated speed × 10).
  static std::int16_t ReferenceOf(std::int32_t speed,
                                  std::int32_t rated_frequency,
                                  std::int32_t rated_speed);
  // The drive's software version text (1000Ah) as shown: its first 8 characters
  // and the run of digits and points after them.
  static std::string VersionOf(const char *text);
  // The name a configuration file leaves in the drive: after the first '/', 16
  // characters at most, cut at the first '.'.
  static std::string StoredNameOf(const std::string &path);

  // Loop thread (and tests).
  std::uint16_t StatusWord() const;
  std::uint16_t ControlWord() const;
  int JogPhase() const {
    return phase_.requestedState.load(std::memory_order_relaxed);
  }
  std::int32_t RatedFrequency() const {
    return rated_frequency_.load(std::memory_order_relaxed);
  }
  std::int32_t RatedSpeed() const {
    return rated_speed_.load(std::memory_order_relaxed);
  }

private:
  void SetControlWord(std::uint16_t cw);
  void SetSpeedReference(std::int16_t speed);
  void SetDirection(std::uint16_t &cw) const;
  void RunJog();
  void LogStatus(std::uint16_t status);
  std::string ReadStoredName();
  bool WriteStoredName(const std::string &name);

  FieldBusManager *manager_;
  ConfigFilePath config_file_;
  std::atomic<bool> clear_control_{false};
  std::atomic<std::int32_t> rated_frequency_{kDefaultRatedFrequency};
  std::atomic<std::int32_t> rated_speed_{kDefaultRatedSpeed};
  std::uint16_t last_logged_status_ = 0;
  QELphase phase_;
};
