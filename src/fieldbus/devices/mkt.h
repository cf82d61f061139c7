#pragma once
// MKT: the driver of an AXOR MKT servo drive on CANopen with the CiA 402
// profile, one drive on axis 0 (single axes, and the two motors of the dual Z
// axis). This file holds the device: its configuration keys, process data,
// start-up (identification, termination, PDO and object download, dictionary
// name, homed marker) and the decoding of status, inputs and emergency messages
// with the drive's alarm table.
//
// Threads: ReadInputs and Execute on the loop's thread; their object transfers
// go through the accessor's asynchronous SDO channel, one at a time from a
// small queue. Startup on the fieldbus start thread (blocking transfers).
// SetConfig and GetText from other threads: the numbers are atomics, the texts
// are guarded by a mutex the loop holds only to copy a text.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/drive_setup.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/timing.h"

class MKT final : public QELdrv, private PdoImages<3, 3> {
public:
  // Marker values of object 30B1h.
  static constexpr std::uint16_t kMarkerHomed = 0x484D;
  static constexpr std::uint16_t kMarkerSavePending = 0x5356;

  // Null when the object cannot be made.
  static MKT *Create(const char *name, int unit_id, const char *address,
                     FieldBusManager &manager = FieldBusManager::Instance());
  MKT(const char *name, int unit_id, const char *address,
      FieldBusManager &manager = FieldBusManager::Instance());
  ~MKT() override;

  int SetConfig(const char *key, ConfigArg first, ConfigArg second,
                ConfigArg third) override;
  // "ErrorMessage" / "WarningMessage": the last drive error / warning text; 1
  // when one is held.
  int GetText(const char *key, std::span<char> out, int axis) override;
  // Control word 80h then 0 by SDO (blocking: not for the loop thread); clears
  // the alarm code.
  bool ResetFault() override;
  void BindDigitalInput(int module, int point, std::uint8_t *variable) override;
  // The drive has no output image: refused with a log line.
  void BindDigitalOutput(int module, int point,
                         std::uint8_t *variable) override;
  void ReadInputs() override;
  // Power handling and the home, jog and move machines, one step a cycle
  // (mkt_motion.cpp).
  void Execute() override;
  int Startup() override;

  enum State : int {
    kIdle = 0,
    kJogInit,
    kJogWaitPower1,
    kJogWaitPower2,
    kJogWaitOpmode,
    kJogWaitExec,
    kJogWaitRelease,
    kJogWaitEnd,
    kJogEnd,
    kJogHaltAck,
    kHomeInit,
    kHomeWaitPower1,
    kHomeWaitPower2,
    kHomeWaitOpmode,
    kHomeWaitExec,
    kHomeWaitEnd,
    kHomeEnd,
    kMoveInit,
    kMoveWaitOpmode,
    kMoveWaitPower1,
    kMoveWaitPower2,
    kMoveStart,
    kMoveStartAck,
    kMoveCheckNotTarget,
    kMoveWait,
    kMoveEnd,
    kMoveHaltAck,
    kMoveQstopAck,
  };
  int PhaseState() const {
    return phase_.requestedState.load(std::memory_order_relaxed);
  }
  bool PowerOffLatched() const { return power_off_latch_; }

  // Reports a drive alarm: a code of 0 asks the drive (603Fh, asynchronously)
  // first.
  void ReportDriveAlarm(const char *message, int code);
  // Blocking; start-up only.
  void SaveToEeprom();

  // The drive's alarm word of an emergency 1000h from its manufacturer bytes.
  static std::uint32_t AlarmWordOf(const EmergencyMessage &m);
  // The dictionary name of a configuration path: after the first '/', 15
  // characters at most, cut at the first '.'; empty without '/'.
  static std::string DictionaryNameOf(const std::string &path);
  // A speed or acceleration in rpm (rpm/s) as drive units: v × counts / 60.
  std::int32_t ToDrive(std::int32_t v) const;

  // Loop thread (and tests).
  std::uint16_t StatusWord() const;
  std::uint16_t ControlWord() const;
  void SetControlWord(std::uint16_t cw);
  int ErrorCode() const { return error_code_.load(std::memory_order_relaxed); }
  int WarningCode() const {
    return warning_code_.load(std::memory_order_relaxed);
  }
  std::int32_t PositionWindow() const { return drive_position_window_; }

private:
  void FinishAlarm(const char *message, int code);
  // The loop's SDO queue: one transfer in flight through the accessor's
  // channel.
  struct QueuedSdo {
    std::uint16_t index;
    std::uint8_t sub;
    std::uint8_t length;
    bool write;
    std::uint64_t value;
  };
  void QueueSdo(const QueuedSdo &sdo);
  void PumpSdo();

  std::uint8_t ModeDisplay() const { return Rx(0)[6]; }
  void SetMode(std::uint8_t mode) { Tx(2)[6] = mode; }
  void SetTargetVelocity(std::int32_t v);
  std::int32_t TargetVelocity() const;
  void SetTargetPosition(std::int32_t v);
  std::int32_t TargetPosition() const;
  void SetProfileVelocity(std::int32_t v);
  void SetRamps(std::int32_t acc, std::int32_t dec);
  void Go(State s) { phase_.Set(s); }
  void RestartTimer();
  bool TimerElapsed(int ms) const;
  void RunHome();
  void RunJog();
  void RunMove(bool jog_mode);
  void EndHome();
  void EndJog();
  void EndMove(bool jog_mode);
  bool HaltCheck(State ack);
  void HaltAck(bool jog_mode);
  std::string ReadDriveName();
  void WriteDriveName(const std::string &name);

  FieldBusManager *manager_;

  mutable std::mutex text_mutex_;
  ConfigFilePath config_file_;
  std::string error_text_;
  std::string warning_text_;
  std::atomic<int> error_code_{0};
  std::atomic<int> warning_code_{0};

  std::atomic<std::int32_t> scale_revolutions_{1};
  std::atomic<std::int32_t> scale_counts_{4096};
  std::atomic<std::int32_t> power_timeout_ms_{500};
  std::atomic<std::int32_t> mm_per_round_{0};
  std::atomic<std::int32_t> home_position_{0};
  std::atomic<bool> home_position_pending_{false};
  std::atomic<std::int32_t> window_{0};
  std::atomic<std::int32_t> window_time_ms_{50};
  std::atomic<std::int32_t> status_inhibit_ms_{0};
  std::atomic<std::int32_t> can_address_{0};
  std::atomic<std::uint8_t> immediate_setpoint_{1};
  std::atomic<std::int8_t> homing_method_{0};
  std::atomic<std::int32_t> jog_step_{0};
  std::atomic<bool> jog_adjust_pending_{false};

  std::int32_t drive_position_window_ = 0;
  std::int32_t applied_refresh_ = 0;
  int neg_limit_mask_ = 1;
  int pos_limit_mask_ = 2;
  int home_mask_ = 4;
  std::uint16_t last_emergency_ = 0;
  bool emergency_seen_ = false;

  static constexpr int kQueueSize = 8;
  QueuedSdo queue_[kQueueSize] = {};
  int queue_head_ = 0;
  int queue_count_ = 0;
  bool sdo_busy_ = false;
  QueuedSdo in_flight_{};
  const char *pending_alarm_message_ = nullptr; // a report waiting for 603Fh

  std::int64_t state_start_ms_ = 0; // the state timer, on the monotonic clock
  IntervalTimer power_off_timer_;
  std::int64_t latch_start_ms_ = 0;
  bool power_off_latch_ = false;
  std::int32_t current_jog_speed_ = 0;
  int home_retries_ = 0;
  std::uint8_t saved_method_ = 0;
  bool jog_mode_move_ =
      false; // the move machine runs a jog to a software limit
  QELphase phase_;
};
