#pragma once
// ATV312: the driver of a Schneider Electric Altivar 312 frequency inverter on
// CANopen (DS402 velocity mode): unwinder, winder and wiper motors. One jog on
// axis 0 at a speed reference, the inverter's status bits, six digital inputs,
// one analog input, three relays, one analog output, and a terminal-control
// mode in which the inverter follows its own terminals (control word bit 11)
// and no jog runs.
//
// Threads: ReadInputs, Execute and the bindings' copies run on the loop's
// thread and own the process images; Startup runs on the fieldbus start thread;
// SetConfig comes from the machine control's thread and stores atomics.
// ResetFault blocks its caller for one second.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/drive_setup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/timing.h"

class ATV312 final : public QELdrv, private PdoImages<2, 2> {
public:
  enum JogState : int {
    kIdle = 0,
    kPower,
    kWaitExec,
    kWaitRelease,
    kWaitEnd,
    kEnd
  };

  // Null when the object cannot be made.
  static ATV312 *Create(const char *name, int unit_id, const char *address,
                        FieldBusManager &manager = FieldBusManager::Instance());
  ATV312(const char *name, int unit_id, const char *address,
         FieldBusManager &manager = FieldBusManager::Instance());
  ~ATV312() override;

  // "ConfigFile" (path) and "Terminal Control" (on/off), without regard to
  // case; 1 always.
  int SetConfig(const char *key, ConfigArg first, ConfigArg second,
                ConfigArg third) override;
  // Control word 0, 80h, 0 by SDO, 500 ms apart. True.
  bool ResetFault() override;
  void BindDigitalInput(int module, int point, std::uint8_t *variable) override;
  void BindDigitalOutput(int module, int point,
                         std::uint8_t *variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t *variable) override;
  void BindAnalogOutput(int module, int point,
                        std::uint16_t *variable) override;
  void ReadInputs() override;
  void Execute() override;
  int Startup() override;

  // Loop thread (and tests).
  std::uint16_t StatusWord() const;
  std::uint16_t ControlWord() const;
  int JogPhase() const {
    return phase_.requestedState.load(std::memory_order_relaxed);
  }
  bool TerminalControl() const {
    return terminal_control_.load(std::memory_order_acquire);
  }

  // The version word 2003h sub 3 as text: "ATV312 V%d.%d IE%d%d".
  static std::string VersionTextOf(std::uint16_t version);

private:
  void SetControlWord(std::uint16_t cw);
  void SetSpeedReference(std::int16_t speed);
  std::int16_t JogSpeed() const;
  void RunJog();
  void LogStatus(std::uint16_t status);

  FieldBusManager *manager_;
  ConfigFilePath config_file_;
  std::atomic<bool> terminal_control_{false};
  // Set by SetConfig, taken by the loop: the jog speed copied into the speed
  // reference.
  std::atomic<bool> terminal_speed_pending_{false};
  std::atomic<std::int32_t> terminal_speed_{0};
  std::uint16_t last_logged_status_ = 0;
  QELphase phase_;
};
