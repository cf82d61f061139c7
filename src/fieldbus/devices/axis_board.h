#pragma once
// What the maker's CAN axis boards (VEK183, VEK196) share: the board protocol of the first PDO
// pair (status and command words, speed and target), the configuration object 2071h with its
// dictionary, the 17 board error codes, the state timer, the choice of machine each cycle, the
// homing and jog machines, the start and wait of a positioning, and the queue through which the
// loop writes 2071h without blocking.
//
// The board runs its own positioning firmware: the driver raises a command bit, the board sets
// status bit 0 ("Execute") while it works on it and clears it when done; status bit 2 with the
// code in byte 2 reports a failure, which "Reset Error" acknowledges.
//
// Threads: constructors and bindings while the machine is set up; Startup on the fieldbus start
// thread (blocking SDOs); ReadInputs and Execute on the loop thread, whose object writes go
// through the accessor's asynchronous channel; SetConfig and GetText on callers' threads touch
// only atomics.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "fieldbus/devices/io_board.h"
#include "frameworklib/timing.h"

class AxisBoard : public MakerBoard {
 public:
  // The states of a board's machines (numbers of its phase), and what differs in its homing.
  struct States {
    int idle;
    int jog_start;
    int jog_wait_enable;
    int jog_wait_exec;
    int jog_wait_release;
    int jog_wait_end;
    int jog_end;
    int move_wait_power;
    int move_start;
    int move_wait;
    int move_end;
    int home_wait_exec;
    int home_wait_end;
    int home_end;
    int home_init;
    int home_parms;    // the board takes the homing parameters
    int home_execute;  // the home command goes out
    int move_init;
    int move_last;  // the last state of the positioning machine
    std::uint16_t home_clears;  // command bits cleared with the home command
    int home_timeout_sub;       // the sub-code of a homing that outlasts the motion time-out
  };

  // Status word (receive image 1, bytes 0-1).
  static constexpr std::uint16_t kStatusExecute = 1u << 0;
  static constexpr std::uint16_t kStatusError = 1u << 2;
  static constexpr std::uint16_t kStatusRefDone = 1u << 12;
  static constexpr std::uint16_t kStatusEmergency = 1u << 13;  // "STO" on the VEK183
  // Command word (transmit image 1, bytes 0-1).
  static constexpr std::uint16_t kCmdRelativePos = 1u << 0;
  static constexpr std::uint16_t kCmdAbsolutePos = 1u << 1;
  static constexpr std::uint16_t kCmdStartJog = 1u << 2;
  static constexpr std::uint16_t kCmdStopJog = 1u << 3;
  static constexpr std::uint16_t kCmdHome = 1u << 4;
  static constexpr std::uint16_t kCmdUnlockBrake = 1u << 5;
  static constexpr std::uint16_t kCmdRun = 1u << 6;
  static constexpr std::uint16_t kCmdResetError = 1u << 7;
  static constexpr std::uint16_t kCmdSetEncoder = 1u << 10;     // VEK196
  static constexpr std::uint16_t kCmdBrakeOverride = 1u << 13;  // VEK196
  static constexpr std::uint16_t kSpeedReverse = 0x8000;

  static constexpr std::uint16_t k2071Config = 0x2071;
  static constexpr std::uint8_t kSubAxisConfig = 0x03;
  static constexpr std::uint8_t kSubAcceleration = 0x07;
  static constexpr std::uint8_t kSubDeceleration = 0x08;
  static constexpr std::uint8_t kSubHomeSpeed1 = 0x0C;
  static constexpr std::uint8_t kSubHomeSpeed2 = 0x0D;
  static constexpr std::uint8_t kSubMinLimit = 0x11;
  static constexpr std::uint8_t kSubMaxLimit = 0x12;
  static constexpr std::uint16_t kLimitsOn = 1u << 7;  // axis configuration word
  static constexpr std::uint16_t kDefaultAxisConfig = 0x2800;

  static constexpr int kDefaultMotionTimeoutMs = 45000;
  static constexpr int kStartTimeoutMs = 1600;
  static constexpr int kJogStartTimeoutMs = 250;
  static constexpr int kJogStopTimeoutMs = 1000;
  static constexpr int kHomeParametersMs = 500;

  // The 41 rows of 2071h ("ccr").
  static const DictionaryEntry* ConfigDictionary(bool vek196);

  // Loop thread (and tests).
  std::uint16_t StatusWord() const;
  std::uint16_t CommandWord() const;
  std::uint16_t SpeedWord() const;
  std::int32_t TargetPosition() const;
  std::int32_t Encoder() const;
  int BoardError() const { return rx_[0][2]; }
  std::uint16_t AxisConfigWord() const { return config_word_; }
  int PhaseState() const { return phase_.requestedState.load(std::memory_order_relaxed); }
  // Objects written by the loop that are still waiting for the channel.
  int QueuedWrites() const { return queue_count_; }

 protected:
  AxisBoard(const char* name, int unit_id, const char* address, const Model& model,
            const States& states, const char* const* state_names, FieldBusManager& manager);
  ~AxisBoard() override;

  void SetCommand(std::uint16_t bits, bool on);
  void SetCommandWord(std::uint16_t word);
  void SetSpeedWord(std::uint16_t word);
  void SetTargetPosition(std::int32_t target);
  bool Status(std::uint16_t bit) const { return (StatusWord() & bit) != 0; }

  void Go(int state) { phase_.Set(state); }
  void RestartTimer();
  bool Elapsed(int ms) const;
  int MotionTimeoutMs();

  // A write of 2071h from the loop: posted through the asynchronous channel in order. A write
  // the board refuses is posted as error 434 with the object's name.
  void QueueWrite(std::uint8_t sub, int length, std::int64_t value);
  void PumpSdo();

  // Software limits to the board when they differ from those last sent; the axis configuration
  // word follows (bit 7: limits on).
  void SendLimitsIfChanged();
  // Start-up: the limits written at once (blocking) and remembered.
  void RememberLimits(std::int32_t minimum, std::int32_t maximum);

  // "status: "/"m_inputs: " lines at debug level 4 and up when the words changed.
  void LogWords(std::uint16_t inputs, const char* const* input_names, int input_bits);

  // One step of the machine that runs, or of the one a pending request starts (homing before
  // positioning before jog); idle stays idle in the cycle a motion ends.
  void RunMachines();
  // The homing: the board's parameters (BeginHome), 500 ms for the board to take them, the
  // board's own search where it has one, then the home command and the board's execute flag.
  void RunHome();
  // The jog machine (IDLE -> JOG_START ... JOG_END) and a positioning from MOVE_WAIT_POWER on.
  void RunJog();
  void RunMoveWait();
  // A homing from the board's execute flag on (HOME_WAIT_EXEC ... HOME_END); a homing that
  // outlasts the motion time-out ends with 505 and the board's sub-code.
  void RunHomeWait();
  // A motion's end: the request cleared, the done event set, the state back to IDLE; an error
  // (code non-zero) is raised first.
  void EndRequest(RequestKind kind, int code, int sub);
  // A homing's end: the home command cleared, then EndHomeRequest.
  void EndHome(int code, int sub);
  // Hooks for what the boards do differently.
  virtual void WriteRamps(int /*acc*/, int /*dec*/) {}
  virtual void RunMove() = 0;
  // The homing parameters to the board and Run, as the homing starts.
  virtual void BeginHome() = 0;
  // Where the homing goes once the board has its parameters: the home command by default.
  virtual int HomeAfterParameters() { return states_.home_execute; }
  // A step of the board's own homing states (its search), which end in home_execute.
  virtual void RunHomeSearch(int /*state*/) {}
  virtual void EndHomeRequest(int code, int sub) { EndRequest(kHomeRequest, code, sub); }
  virtual void EndJog(int code, int sub) = 0;
  virtual void EndMove(int code, int sub) = 0;

  // Startup steps shared by both boards; Identity gives the mismatch result or 0.
  int CheckIdentity();
  bool ReadConfigWord();

  alignas(8) std::uint8_t rx_[3][8] = {};
  alignas(8) std::uint8_t tx_[2][8] = {};
  std::uint16_t config_word_ = kDefaultAxisConfig;
  std::int32_t limit_min_sent_ = 0;
  std::int32_t limit_max_sent_ = 0;
  bool limits_on_ = false;
  std::uint16_t last_logged_status_ = 0;
  std::uint16_t last_logged_inputs_ = 0;
  QELphase phase_;
  const States states_;

 private:
  struct QueuedWrite {
    std::uint8_t sub;
    std::uint8_t length;
    std::uint64_t value;
  };
  static constexpr int kQueueSize = 16;
  QueuedWrite queue_[kQueueSize] = {};
  int queue_head_ = 0;
  int queue_count_ = 0;
  bool sdo_busy_ = false;
  QueuedWrite in_flight_{};
  std::int64_t state_start_ms_ = 0;
};
