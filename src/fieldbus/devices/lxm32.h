#pragma once
// LXM32: the driver of a Schneider Electric Lexium 32 servo drive on CANopen with the DS402
// drive profile (X and Y axes, winders, feeders, moving rolls). One object drives one drive on
// axis 0 of its QELdrv base.
//
// Variants LXM32i, LXM32M (IOM1 module: more I/O, analog points, extra mapping and
// dictionaries) and LXM32A differ only in data. Options (substring search): "EnableAnticipation"
// (transmit PDO 3 carries the position-register values and the ramps go by SDO; a move's done
// event is set when a position register trips) and "EnableIOManalogOUT" (the LXM32M's IOM1
// analog outputs take the place of the position-register channel words).
//
// Threads:
//  - ReadInputs, Execute and the bindings' copies run on the automation loop's thread; the
//    process images belong to it. Their object transfers go through the accessor's
//    asynchronous SDO channel (ACC_DEV::PostSdoRead/PostSdoWrite) and never block the cycle.
//  - Startup runs on the thread of the fieldbus start, before the loop runs this device.
//  - SetConfig and GetText come from the machine control's and the user interface's threads;
//    the keys store atomics that the loop reads. "MoveToLastPositionIfWithinRange" and
//    "MoveToLastRequestedPosition" block their caller until the move has ended; "WarningMessage"
//    reads the drive by SDO on the caller's thread.
//
// Every request ends exactly once: its error (if any) is raised, the request byte cleared and
// then the axis's done event set.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fieldbus/cia402.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"

class LXM32 final : public QELdrv {
 public:
  enum Variant : int { kUndefined = 0, kLXM32i = 1, kLXM32M = 2, kLXM32A = 3 };

  // The states of the one phase of the four machines, in their fixed numbering.
  enum State : int {
    kIdle = 0,
    kHomeInit,
    kHomeWaitPower,
    kHomeWaitOpmode,
    kHomeWaitStart,
    kHomeWaitEnd,
    kHomeEnd,
    kJogInit,
    kJogWaitPower,
    kJogWaitOpmode,
    kJogWaitStart,
    kJogWaitRelease,
    kJogWaitEnd,
    kJogEnd,
    kJogHaltAck,
    kJogHaltWait,
    kMoveInit,
    kMoveWaitPower,
    kMoveStart,
    kMoveStartAck,
    kMoveCheckNotTarget,
    kMoveWait,
    kMoveEnd,
    kMoveHaltAck,
    kMoveHaltWait,
    kMoveQuickstopAck,
    kMoveQuickstopWait,
    kTorqueInit,
    kTorqueWaitPower,
    kTorqueWaitOpmode,
    kTorqueWaitStart,
    kTorqueWaitRelease,
    kTorqueWaitEnd,
    kTorqueEnd,
    kTorqueHaltAck,
    kTorqueHaltWait,
  };

  // Status word (object 6041h) bits: the profile's, and the maker's bits 8, 14 and 15.
  static constexpr std::uint16_t kStatusFault = fieldbus::cia402::kStatusFault;
  static constexpr std::uint16_t kStatusQuickStop = fieldbus::cia402::kStatusQuickStop;
  static constexpr std::uint16_t kStatusSwitchOnDisabled =
      fieldbus::cia402::kStatusSwitchOnDisabled;
  static constexpr std::uint16_t kStatusWarning = fieldbus::cia402::kStatusWarning;
  static constexpr std::uint16_t kStatusHalt = 1u << 8;
  static constexpr std::uint16_t kStatusTargetReached = fieldbus::cia402::kStatusTargetReached;
  // Set-point ack / speed zero / homing attained.
  static constexpr std::uint16_t kStatusModeBit12 = fieldbus::cia402::kStatusModeBit12;
  static constexpr std::uint16_t kStatusModeError = fieldbus::cia402::kStatusModeBit13;
  static constexpr std::uint16_t kStatusMotionEnd = 1u << 14;
  static constexpr std::uint16_t kStatusReferenced = 1u << 15;

  // The factories of the three variants; null when the object cannot be made. The device is
  // made on the given manager (the process-wide one by default).
  static LXM32* CreateLXM32i(const char* name, int unit_id, const char* address,
                             const char* options,
                             FieldBusManager& manager = FieldBusManager::Instance());
  static LXM32* CreateLXM32M(const char* name, int unit_id, const char* address,
                             const char* options,
                             FieldBusManager& manager = FieldBusManager::Instance());
  static LXM32* CreateLXM32A(const char* name, int unit_id, const char* address,
                             const char* options,
                             FieldBusManager& manager = FieldBusManager::Instance());

  LXM32(const char* name, int unit_id, const char* address, int variant, const char* options,
        FieldBusManager& manager = FieldBusManager::Instance());
  ~LXM32() override;

  // QELdrv.
  // Keys compared without regard to case; 1 for every key, known or not.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "EncoderResolution" (a double into out when it has room; the result is the value as int),
  // "EncoderRange", "ErrorMessage", "WarningMessage" (reads the drive's latched warnings),
  // "JerkLimitation", "MotorType" (the name as text; result 0). Other keys: 0, out untouched.
  int GetText(const char* key, std::span<char> out, int axis) override;
  // Control word 0, 80h, 0 by SDO; forgets the last drive error. True.
  bool ResetFault() override;
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  void BindAnalogOutput(int module, int point, std::uint16_t* variable) override;
  // Jog request pending, or the phase in a jog state.
  bool IsJogging(int axis) override;
  void ReadInputs() override;
  void Execute() override;
  // 0 ready; 1 the drive was told to warm start (the whole fieldbus start is repeated); 2 or 5
  // from loading a configuration file; 7 when the drive never finished storing its parameters.
  int Startup() override;

  // Used by the machines (loop thread). Object transfers of the loop never block it: they are
  // queued in order and go out one at a time on the accessor's asynchronous SDO channel, one per
  // cycle at most; while any is queued the running machine does not step, so a state advances
  // only once the answers it depends on have arrived. A transfer that fails is logged and
  // raised by the accessor (413, 414) and the machine goes on, as with a blocking transfer.
  using EndStep = void (LXM32::*)();
  // Queues the read of the drive's error code (603Fh); its answer raises 515 for STO (1300h),
  // else 500 with the code as sub-code. Without a code nothing is raised and, with mark_fault,
  // the running request counts as ended by the drive's fault. `end` (if any) then runs once
  // every transfer queued before it is done.
  void ReportDriveError(const char* context, EndStep end = nullptr, bool mark_fault = false);
  // Queues the write of the operating mode (6060h) when the mode display differs.
  void SetOperationMode(int mode);
  void RunHome();
  void RunJog();
  void RunMove(int jog);
  void RunTorque();

  // Observers (any thread)
  int GetVariant() const { return variant_; }
  static const char* VariantName(int variant);
  bool Anticipation() const { return anticipation_; }
  bool IomAnalogOut() const { return iom_analog_out_; }
  int PhaseState() const { return phase_.currentState.load(std::memory_order_relaxed); }
  std::uint16_t StatusWord() const { return status_word_; }
  double EncoderResolution() const;
  std::string MotorType() const;
  std::string ConfigFile() const;
  std::uint16_t LastDriveError() const { return last_drive_error_; }
  int LastEndPosition() const { return last_end_position_; }
  bool LastRequestedValid() const { return last_requested_valid_; }
  int LastRequestedPosition() const { return last_requested_position_; }

 private:
  enum class RampLog : std::uint8_t { None, Move, Jog };
  enum class HaltCause : std::uint8_t { Command, Abort };
  enum class Machine : std::uint8_t { None, Home, Jog, Move, JogMove, Torque };

  // Process images (loop thread)
  std::uint8_t* Rx(int pdo) { return reinterpret_cast<std::uint8_t*>(rx_[pdo]); }
  std::uint8_t* Tx(int pdo) { return reinterpret_cast<std::uint8_t*>(tx_[pdo]); }
  const std::uint8_t* Rx(int pdo) const { return reinterpret_cast<const std::uint8_t*>(rx_[pdo]); }
  const std::uint8_t* Tx(int pdo) const { return reinterpret_cast<const std::uint8_t*>(tx_[pdo]); }
  std::uint16_t Status() const;
  bool Bit(std::uint16_t mask) const { return (Status() & mask) != 0; }
  bool Ready() const { return fieldbus::cia402::PowerStageOn(Status()); }
  bool Faulted() const { return Bit(kStatusFault); }
  int ModeDisplay() const;
  std::uint16_t RegisterStatus() const;
  std::int32_t Rx1Position() const;
  std::int32_t Rx3Velocity() const;
  std::uint16_t Control() const;
  void SetControl(std::uint16_t cw);
  void SetTargetPosition(std::int32_t target);
  void SetProfileVelocity(std::int32_t speed);
  void SetTargetVelocity(std::int32_t velocity);
  std::int32_t TargetVelocity() const;
  void SetTargetTorque(int percent, bool positive);
  void SetChannelWords(std::uint16_t first, std::uint16_t second);
  void SetRegisterValues(std::int32_t first, std::int32_t second);

  // Start-up.
  void DownloadPdoConfiguration();
  // 0 when nothing had to be done or the download went through; 1 after the warm start; else
  // the start-up result of a failure.
  int DownloadDictionary(const std::string& config_file);
  // Writes a command value and reads the object back every 100 ms until it reads 0; false when
  // it never does within the bound or the drive does not answer.
  bool RunDriveCommand(std::uint16_t index, std::uint8_t sub, std::uint32_t value);
  std::string ReadStoredName();
  void WriteStoredName(const std::string& name);

  // Blocking SDO helpers of the start-up and the callers' threads, never the loop (errors are
  // reported by the accessor).
  std::uint32_t ReadUnsigned(std::uint16_t index, std::uint8_t sub, int length);
  bool WriteUnsigned(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value);

  // The loop's queued object transfers.
  enum class SdoUse : std::uint8_t { None, HomingMethod, DriveError, SignalsLatched };
  struct SdoJob {
    std::uint16_t index = 0;
    std::uint8_t sub = 0;
    std::uint8_t length = 0;
    bool write = false;
    bool mark_fault = false;  // DriveError: no code marks the request as ended by the fault
    SdoUse use = SdoUse::None;
    std::uint64_t value = 0;
    const char* context = nullptr;  // DriveError: the log's context
  };
  static constexpr int kSdoQueue = 16;
  void QueueWrite(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value);
  void QueueRead(std::uint16_t index, std::uint8_t sub, int length, SdoUse use,
                 const char* context = nullptr, bool mark_fault = false);
  void QueueJob(const SdoJob& job);
  // Posts the first queued transfer on the accessor's channel.
  void PostHead();
  // Takes the answer of the transfer in flight and posts the next one; once nothing is queued
  // runs the end step waiting for the transfers. True while transfers are queued.
  bool PumpSdo();
  void UseAnswer(const SdoJob& job, const SdoResult& result);
  void UseDriveErrorCode(const SdoJob& job, std::uint16_t code);
  // Runs `end` once every transfer queued so far is done (at once when none is).
  void AfterTransfers(EndStep end);

  // Machines' helpers (loop thread)
  void SetState(State state) { phase_.Set(state); }
  void NextState() { phase_.Set(phase_.requestedState.load(std::memory_order_relaxed) + 1); }
  int CurrentState() const { return phase_.requestedState.load(std::memory_order_relaxed); }
  // Milliseconds since the state timer was restarted; its first reading starts it.
  std::int64_t StateMs();
  void RestartStateTimer() { state_timer_.start = 0; }
  void RestartPowerOffTimer() { power_off_timer_.start = 0; }
  int MotionTimeoutMs() const;
  bool HaltRequested() const;
  int AbortKind() const;
  void ApplyCurrentLimit();
  void SetRamps(std::int32_t acc, std::int32_t dec, RampLog log);
  int ClampJogSpeed(std::int64_t speed) const;
  int JogEndTimeoutMs() const;
  void LogChanges();
  void ApplyEncoderRefresh();
  void ApplyJogAdjustRequest();
  void IdleStep();
  void BeginRequest(Machine machine);
  // Ends the running request: the error of a request that reports its outcome and ended through
  // the drive's fault, the abort's error code, phase IDLE, the request cleared, done set.
  void FinishRequest(RequestKind kind, bool reports_outcome);
  // Reports the drive's error and ends; a failure without a drive code is remembered.
  void DriveErrorEnd(const char* context, EndStep end);
  // The halt bit, then the machine's halt states.
  void StartHalt(State ack_state, HaltCause cause);
  void CommandHalt(State ack_state, bool show_fault_reset);
  // An abort stops the motion: before the drive was asked to move the request ends at once,
  // afterwards through a halt. True when it changed the course of the machine.
  bool TakeAbort(int first_motion_state, int last_state, State halt_ack, void (LXM32::*end)());
  void StepHaltAck();
  // True when the halt has ended; raises 510 for a halt command.
  bool StepHaltWait();
  void WriteRegister(int slot, std::uint8_t sub, std::int32_t value);
  void EndHome();
  void FinishHome();
  void EndJog();
  void EndMove();
  void EndTorque();
  void StepMoveInit(bool jog);
  void StepMoveStartAck(bool jog);
  void StepMoveWait(bool jog);
  void CheckAnticipation();
  void StepJogRelease();

  bool MoveToLastPositionIfWithinRange(int range, int speed);
  bool MoveToLastRequestedPosition(int range, int speed);

  FieldBusManager* manager_;
  const int variant_;
  bool anticipation_ = false;
  bool ramps_in_pdo_ = true;
  bool iom_analog_out_ = false;

  // Process images: four receive and four transmit PDOs of 8 bytes, little-endian. Words, so
  // that the 16-bit analog bindings point at aligned words.
  alignas(8) std::uint16_t rx_[4][4] = {};
  alignas(8) std::uint16_t tx_[4][4] = {};

  // Paths and names, set by the machine builders and read by the start-up.
  mutable std::mutex config_mutex_;
  std::string config_file_;                                // guarded by config_mutex_
  std::string motor_config_file_;                          // guarded by config_mutex_
  std::map<std::string, std::string> motor_config_files_;  // guarded by config_mutex_
  std::string motor_type_;                                 // guarded by config_mutex_
  std::string dictionary_name_;                            // guarded by config_mutex_
  char error_text_[80] = {};                               // guarded by config_mutex_

  // Settings written by callers, read by the start-up and the loop.
  Relaxed<int> power_timeout_ms_{500};
  Relaxed<int> iom_inhibit_ms_{10};
  Relaxed<std::int32_t> scale_numerator_{1};
  Relaxed<std::int32_t> scale_denominator_{131072};
  Relaxed<double> millimeters_per_round_;
  Relaxed<int> jerk_;
  Relaxed<bool> jerk_set_;
  Relaxed<std::int32_t> home_position_;
  Relaxed<bool> home_position_set_;
  Relaxed<bool> allow_absolute_without_home_;
  Relaxed<int> forward_register_[3];  // enable, value 1, value 2
  Relaxed<int> reverse_register_[3];
  Relaxed<int> jog_step_;
  std::atomic<bool> jog_adjust_pending_{false};

  // Values the loop publishes for other threads.
  Relaxed<std::uint16_t> status_word_;
  Relaxed<std::int32_t> rx1_position_;
  Relaxed<std::int32_t> rx3_position_;
  Relaxed<std::uint16_t> last_drive_error_;
  Relaxed<std::uint32_t> warnings_;
  Relaxed<std::int32_t> last_requested_position_;
  Relaxed<bool> last_requested_valid_;
  Relaxed<std::int32_t> last_end_position_;

  // Start-up results read by the loop afterwards (the loop thread starts after the start-up).
  bool dictionaries_added_ = false;
  std::uint16_t home_mask_ = 0;
  std::uint16_t positive_limit_mask_ = 0;
  std::uint16_t negative_limit_mask_ = 0;
  int drive_current_limit_ = 0;  // 0.01 A
  int standstill_window_ = 0;

  // Shadows of values written by SDO, so unchanged values are not written again.
  int current_limit_written_ = 0;
  int encoder_refresh_written_ = 0;
  std::int32_t acc_written_ = INT32_MIN;
  std::int32_t dec_written_ = INT32_MIN;
  std::int32_t torque_ramp_written_ = INT32_MIN;
  std::int32_t register_written_[4] = {};  // 300Bh subs 18 to 21

  // Loop state.
  SdoJob sdo_jobs_[kSdoQueue];
  int sdo_head_ = 0;
  int sdo_count_ = 0;
  bool sdo_posted_ = false;  // the job at sdo_head_ is on the accessor's channel
  EndStep after_sdo_ = nullptr;
  QELphase phase_;
  IntervalTimer state_timer_;
  IntervalTimer power_off_timer_;
  IntervalTimer jog_adjust_timer_;
  bool power_off_latch_ = false;
  bool last_fault_ = false;
  bool position_latched_ = false;
  int current_jog_speed_ = 0;
  int stop_speed_ = 0;
  std::int32_t sent_target_ = 0;
  std::uint16_t register_mask_ = 0;
  std::int64_t last_warned_diff_ = -1;
  int torque_percent_ = 0;
  std::uint8_t kept_homing_method_ = 0;
  Machine running_ = Machine::None;
  bool move_relative_ = false;
  bool ended_by_fault_ = false;  // the running request ends through a drive fault
  HaltCause halt_cause_ = HaltCause::Command;
  // What the status log last showed.
  std::uint16_t logged_status_ = 0;
  int logged_mode_ = -1;
  std::uint16_t logged_control_ = 0;
  std::uint16_t logged_register_status_ = 0;
  int logged_current_limit_ = 0;
};
