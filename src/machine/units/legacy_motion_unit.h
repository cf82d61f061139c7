#pragma once
// The motion unit of the older machine generation (a PLC on CAN node 103 running the carriage,
// belt, head-height and S axes and the wiper). Here: the carriage ramp the unit answers to
// "AccDecRamp", which the job motion plan asks for on these machines, and how an error number
// the unit reports becomes the program's error.

// The carriage counts of a ramp to speed step n (the unit's 512 speed steps) with the ramp
// setting `scale`, the approach steps `knee` and the minimum threshold `start`, computed as the
// unit does in single precision: per step up to n, below `start` nothing (the sum restarts),
// below `knee` knee x scale / 512, below 512 the step x scale / 512; truncated.
int LegacyAccDecRamp(int n, int scale, int knee, int start);

// The error the program raises for an error number e the unit reports ("Last error"): on an
// axis (X 0, Y 1, Z 2, S 3; 1xx is X, 2xx Y, 3xx Z, 4xx S), on the unit itself (axis -1), or
// nothing. A number whose hundreds name no axis record of the unit (700 and above, below -99)
// is a unit error 500 with the number as sub-code.
struct LegacyUnitErrorRaise {
  bool raise = false;
  int axis = -1;  // -1: the unit
  int code = 0;
  int sub1 = 0;
  int sub2 = 0;
};
LegacyUnitErrorRaise LegacyMotionUnitError(int e);

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/timing.h"
#include "machine/units/legacy_unit_io.h"

class ACC_SDO;
class FieldBusManager;

// The unit's driver: process data every cycle, the unit's error report and its reset handshake,
// and its two objects (status 0x2510, parameter pages 0x2500) posted from the cycle.
//
// Threads: Execute, Startup and Unload run on the loop (Startup before it cycles).
// UpdateParameters, ReadStatus and SetConfig run on callers' threads: a caller fills the staged
// page under its own mutex and publishes it by a release store of its flag; the cycle merges the
// staged fields into the page it sends, so a page never leaves half written. The request flags
// are atomics the cycle clears when served.
class Legacy_Motion_PLC final : public QELdrv {
 public:
  static constexpr int kPageSize = 100;
  static constexpr int kStatusSize = 20;

  static Legacy_Motion_PLC* Create(const char* variant, const char* name, int unit_id,
                                   const char* address, FieldBusManager& bus);
  ~Legacy_Motion_PLC() override;

  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  int GetText(const char* key, std::span<char> out, int axis) override;
  bool ReadStatus() override;
  bool UpdateEncoders() override;
  bool UpdateParameters() override;
  void Execute() override;
  void Unload() override;
  int Startup() override;

  // "AccDecRamp" asks with four integers, which GetText's signature cannot carry.
  static int AccDecRamp(int n, int scale, int knee, int start) {
    return LegacyAccDecRamp(n, scale, knee, start);
  }
  bool IsMotion3() const { return motion3_; }
  // The unit status value of the last status read (bytes 4-7).
  std::int32_t StatusValue() const { return status_value_.load(std::memory_order_relaxed); }

 private:
  Legacy_Motion_PLC(const char* variant, const char* name, int unit_id, const char* address,
                    FieldBusManager& bus);
  bool Bit(int bit) const;
  void SetBit(int bit, bool on);
  void DecodeInputs();
  void CopyEncoders();
  void Buttons();
  void Outputs();
  void Beeper();
  void ServiceSdoRequests();
  void ServePage(int page);
  void HandleUnitError();
  // Fills the caller-owned fields of the staged pages; true when one changed.
  bool StagePagesLocked(bool changed[2]);
  bool WaitCleared(std::atomic<bool>& flag, int steps, int step_ms);

  // The axis, wiper and encoder state machines (loop thread; legacy_motion_axes.cpp).
  void RunXMove();
  void RunYMove();
  void RunZMove();
  void RunXHome();
  void RunZHome();
  void RunJog(int axis);
  void RunWiperCycle();
  void RunWiperMove();
  void RunEncoders();
  // Ends a request: cleared, and its waiters woken.
  void EndRequest(int axis, RequestKind kind);
  // The live page 0's fields, for the moves' own parameters; changed is set when one differs.
  void PutPage16(int at, std::int32_t value, bool& changed);
  void PutPage32(int at, std::int32_t value, bool& changed);
  // 100000 / a ramp value, as the unit takes its ramps (0 for no ramp).
  static std::int32_t PerRamp(std::int32_t ramp);
  // The unit's one-shot time-outs: the first call arms, true once more than ms have passed
  // (then disarmed); ResetTimer disarms.
  bool TimerExpired(int ms, int n) { return timers_.Expired(n, ms); }
  void ResetTimer(int n) { timers_.Reset(n); }
  bool UnitError() const { return Bit(30) && !Bit(57); }

  FieldBusManager& bus_;
  ACC_DEV* acc_ = nullptr;  // the loop's; cleared by Unload
  std::atomic<bool> has_accessor_{false};
  bool motion3_ = false;
  const char* firmware_name_ = "Motion1step2";  // the base name of its firmware files

  // The pages the cycle sends (loop thread) and the callers' staged copies.
  std::uint8_t page_[2][kPageSize] = {};
  std::uint8_t staged_[2][kPageSize] = {};  // guarded by stage_mutex_ until published
  std::mutex stage_mutex_;                  // callers only
  std::atomic<bool> staged_ready_[2] = {};  // release: staged_ complete; cycle merges then clears
  std::atomic<bool> page_request_[2] = {};
  std::atomic<bool> status_request_{false};
  std::uint8_t status_[kStatusSize] = {};  // loop thread; callers read status_value_
  std::atomic<std::int32_t> status_value_{0};
  std::atomic<std::int64_t> last_status_ms_{-1};
  std::unique_ptr<ACC_SDO> status_object_;
  std::unique_ptr<ACC_SDO> page_object_[2];

  // Posted transfer in flight: -1 none, 0/1 a page, 2 the status.
  int in_flight_ = -1;
  int retries_ = 0;
  IntervalTimer retry_timer_;

  // Unit-wide settings (SetConfig; any thread).
  std::atomic<std::int32_t> approach_[2] = {}, min_threshold_[2] = {}, keep1_[2] = {},
                            keep2_[2] = {}, check_driver_fault_[2] = {};
  std::atomic<std::int32_t> adjust_jog_speed_{0};

  // Parameters the cycle follows, taken off the loop with every settings update (the cycle
  // never takes a parameter's lock).
  std::atomic<bool> bars_enable_{false}, bars_discharge_{false}, roll_heater_{false},
      moving_roll_option_{false};
  void SnapshotParameters();

  // Loop thread: the state machines.
  legacy_unit::Timers<35> timers_;
  QELphase x_move_, y_move_, z_move_, x_home_, z_home_, jog_[3], encoder_phase_;
  bool x_backward_ = false;
  std::int32_t last_y_position_ = 0;
  int wiper_cycle_state_ = 10;
  int wiper_move_state_ = 10;
  std::atomic<bool> encoder_request_{false};

  // Loop thread.
  bool buttons_[4] = {};
  bool beeper_on_ = false;
  IntervalTimer beeper_timer_;
  bool error_raised_ = false;
  bool reset_request_ = false;
  int reset_state_ = 10;
  IntervalTimer reset_timer_;
};
