#pragma once
// MovingRoll: the pressure roll at the media introduction of models 12 and 13. A composite unit
// without a bus address of its own: it creates and registers its drives and boards (the roll
// motor and its control board, with the widener's E+L centring also the E+L motor and board) and
// programs function blocks on Ethernet CAN board 1 so that the motor speeds follow the belt
// without the automation loop in the path. Its execute lowers and lifts the roll and runs the
// pendulum and follow modes (moving_roll_modes.cpp).
//
// Ownership: the unit owns its member devices; destroy it only once the automation object no
// longer runs them.
//
// Threads: SetConfig, GetText, Jog, Move, Home and ResetFault come from the machine control's and
// the user interface's threads: they forward to the member drives (whose requests are published
// as any device's) or store atomics. Execute runs on the loop thread and reads the settings
// snapshot that RefreshSettings takes off the loop (parameters are read under their lock, which
// the cycle never takes). The machine's request flags are atomics of the print path's record.

#include <atomic>
#include <cstdint>
#include <span>

#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"

class FieldBusManager;

class MovingRoll final : public QELdrv {
 public:
  static constexpr int kError = 500;
  static constexpr double kMmPerRollRev = 13.74687;
  static constexpr double kCountsPerMm = 145.48766373727256;
  static constexpr double kMmPerElRev = 22.56710722828668;

  // Up/down phase and mode phase states.
  enum UpDown : int {
    kIdle = 0,
    kMoveDown,
    kWaitDown,
    kDownDelay,
    kDown,
    kDownTimeout,
    kMoveUp,
    kWaitUp,
    kMoveToStart
  };
  enum Mode : int {
    kStopped = 0,
    kEnterPendulum,
    kPendulum,
    kExitPendulum,
    kEnterFollow,
    kFmMoveToStart,
    kFmWaitMoveToStart,
    kFmBegin,
    kFollow,
    kFmLimitReachedMin,
    kFmLimitReachedMax,
    kFmExitingLimits,
    kFmSoftStop
  };

  // The parameters the cycle reads, copied off the loop by RefreshSettings.
  struct Settings {
    std::atomic<int> min_range{43576}, max_range{544739}, start_margin{50000},
        stop_margin{70000};
    std::atomic<double> kspeed{0.35}, acc_dec_reduction{0.8};
    std::atomic<int> slow_speed{40}, return_speed_inc{15}, return_speed_dec{15};
    std::atomic<int> pendulum_speed{50};
    std::atomic<double> tension_setpoint{100}, pid_kp{-0.01}, pid_ki{-0.0001};
    std::atomic<int> with_grip{0}, timeout_s{60}, enable_widener{0};
    std::atomic<int> widener{0}, widener_el_centering{0}, selvedges_present{0};
    std::atomic<int> temperature_setpoint{0};
    std::atomic<int> pressure_roll{0};  // the unnamed request parameter (id 50)
    std::atomic<double> belt_resolution{0};
  };

  // Where the unit attaches its function blocks: the program's fieldbus by default.
  MovingRoll(const char* name, int unit_id);
  MovingRoll(const char* name, int unit_id, FieldBusManager& manager);
  ~MovingRoll() override;

  // "EncoderScaling", "SetPoint", "Run", "ComputeReturnSpeed"; 0 always.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  int GetText(const char* key, std::span<char> out, int axis) override;
  // The GetText keys that answer addresses ("CompSpeedParms": five, "ELdata": two); true when
  // known.
  bool GetAddresses(const char* key, std::span<const void*> out) const;
  bool ResetFault() override;
  void Jog(int axis, int on, int direction, int speed, int acc, int dec) override;
  bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra) override;
  void Home(int axis, int p1, int p2) override;
  bool IsBusy(int axis) override;
  bool IsJogging(int axis) override;
  bool IsMoving(int axis) override;
  void Execute() override;
  int Startup() override { return 0; }

  // The print path's job speed in m/s: the return speed that matches it (above 0 only) and the
  // production speed in m/h for the monitors.
  void ComputeReturnSpeed(double speed);
  // Copies the parameters for the cycle; off the loop only (construction, settings refresh).
  void RefreshSettings();

  // Part of the cycle, public for the machine's manual keys and tests.
  void MovingRoll_Jog(int on, int positive, int speed, int acc, int dec);
  void MovingRoll_SetSelect(int index);

  // Members and state, for the builder's monitors and the tests.
  QELdrv* RollMotor() const { return roll_motor_; }
  QELdrv* RollControl() const { return roll_control_; }
  QELdrv* ElMotor() const { return el_motor_; }
  QELdrv* ElControl() const { return el_control_; }
  VEK_FB_DELTA& RollDelta() { return roll_delta_; }
  VEK_FB_SELECTOR& RollSelect() { return roll_select_; }
  VEK_FB_DELTA& ElDelta() { return el_delta_; }
  VEK_FB_SELECTOR& ElSelect() { return el_select_; }
  VEK_FB_PID& ElPid() { return el_pid_; }
  double ReturnRpm() const { return return_rpm_.load(); }
  int ErrorCode() const { return error_code_.load(); }
  int ProductionSpeedMh() const { return production_mh_.load(); }
  int ModeState() const { return mode_phase_.currentState.load(); }
  int UpDownState() const { return updown_phase_.currentState.load(); }
  std::uint8_t RollDownOutput() const { return roll_down_.load(); }
  Settings& Config() { return settings_; }

 private:
  void Build(FieldBusManager& manager);
  void Supervise();
  void RunUpDown();
  void RunMode();
  void AdaptReturnSpeed(int position);
  int CentringIndex() const;
  bool HaltFlag() const;
  void SetRollRamps(int acc, int dec);
  void StopDecel();
  void CopyCommon();
  void RaiseSub(int sub) { RaiseError(kError, sub, 0, 0); }
  void SetSelectorIndex(VEK_FB_SELECTOR& block, int index);
  void SetSelectorValue(VEK_FB_SELECTOR& block, int n, int value);
  void SetDeltaValue2(int value);
  void SetDeltaMinClamp(bool clamp);

  QELdrv* roll_motor_ = nullptr;
  QELdrv* roll_control_ = nullptr;
  QELdrv* el_motor_ = nullptr;
  QELdrv* el_control_ = nullptr;
  QELdrv* y_drive_ = nullptr;
  int y_axis_ = 0;

  QELphase mode_phase_;
  QELphase updown_phase_;
  VEK_FB_COMPUTE compute_block_;  // constructed, never attached
  VEK_FB_DELTA roll_delta_;
  VEK_FB_SELECTOR roll_select_;
  VEK_FB_DELTA el_delta_;
  VEK_FB_SELECTOR el_select_;
  VEK_FB_PID el_pid_;
  VEK_FB_DELTA spare_delta_;  // constructed, never attached

  Settings settings_;
  std::atomic<int> error_code_{0};
  std::atomic<int> warning_code_{0};
  std::uint8_t selvedge_fault_ = 0;

  IntervalTimer ssr_ready_timer_, ssr_thermal_timer_, heater_low_timer_, heater_high_timer_,
      el_ready_timer_, el_tension_timer_, selvedge_timer_;
  IntervalTimer updown_timer_, up_sensor_timer_, mode_delay_timer_, follow_timer_,
      soft_stop_timer_, down_delay_timer_, log_repeat_timer_;

  // Bound points (the loop's binding copies write and read them).
  std::uint8_t power_request_ = 0;
  std::uint8_t ssr_ready_ = 0;
  std::uint8_t ssr_thermal_ = 0;
  std::uint8_t widener_thermal_ = 0;
  std::uint8_t selvedge_thermal_ = 0;
  std::uint8_t el_ready_ = 0;
  std::uint16_t tension_ = 0;
  std::uint8_t el_centering_enable_ = 0;
  std::atomic<std::uint8_t> roll_down_{0};
  std::uint8_t roll_down_out_ = 0;
  std::uint8_t selvedge_opener_ = 0;

  std::int64_t down_since_ = 0;  // performance-counter ticks
  bool pendulum_up_ = false;
  std::int32_t follow_start_position_ = 0;
  std::atomic<double> return_rpm_{600.0};
  std::atomic<int> production_mh_{0};
  double y_factor_ = 0.0;
  int log_category_ = 0;
  bool selvedge_mode_ = false;

  // The cycle's memory.
  int last_request_ = -1;
  int last_selected_ = -1;
  int last_active_ = -1;
  int last_mode_seen_ = 0;
  bool move_latch_ = false;
  bool top_latch_ = false;
  bool bottom_latch_ = true;
  std::atomic<bool> heater_zeroed_{false};
  std::atomic<std::int32_t> roll_select_index_{0};
  std::atomic<std::int32_t> roll_select_result_{0};
  std::atomic<std::int32_t> roll_surface_speed_{0};
  std::atomic<std::int32_t> y_speed_{0};
  std::atomic<std::int32_t> tension_published_{0};
  std::atomic<std::int32_t> el_pid_published_{0};
};
