#pragma once
// The belt washer of models 12 and 13: a frame raised against the belt from below, two brushes on
// one motor, two water valves, an antifoam output and (with "Options.WasherMovingBlade") a blade
// that wipes. One device over its I/O module ("Washer Control") and its brush motor ("Washer
// Motor"): raising and lowering are moves on axis 1 (axis 0 is turned into axis 1), a blade
// cycle is a move on axis 3, the brushes are jogs of axis 2.
//
// Threads: requests come from the machine commands (Move, Jog); Execute runs on the loop. The
// washer's bytes are bound to the I/O module (the loop's binding copies; IoLoad/IoStore
// elsewhere). The parameters the loop reads are copies refreshed off the loop
// (CTRL_RefreshWasherSettings).

#include <cstdint>
#include <span>

#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"
#include "machine/plotter.h"

// The machine's washer bytes, bound to the I/O module.
struct WasherBytes {
  // Outputs.
  std::uint8_t move_up = 0;       // "Washer move up"
  std::uint8_t blade_up_out = 0;  // "Blade up"
  std::uint8_t blade_rot = 0;     // "Blade rot"
  std::uint8_t blade_unlock = 0;  // "Blade unlock"
  std::uint8_t antifoam = 0;      // "Antifoam"
  // Inputs.
  std::uint8_t washer_up = 0;       // "Washer up"
  std::uint8_t blade_up_in = 0;     // "Blade up"
  std::uint8_t blade_rot_up = 0;    // "Blade rot.up"
  std::uint8_t blade_rot_down = 0;  // "Blade rot.down"
  std::uint8_t in_position = 0;     // "In position" (the drawer)
  std::uint8_t belt_speed_less = 0;
  std::uint8_t belt_speed_more = 0;
  std::uint8_t belt_move = 0;
  // The safety controller's "EnableWasher" output (bound by the machine builder).
  std::uint8_t enable_washer = 0;
};
WasherBytes& WasherIo();

// The parameters the washer reads, copied off the loop.
struct WasherSettings {
  Relaxed<std::int32_t> water_flow{50};   // "Settings.Washer.WaterFlow"
  Relaxed<std::int32_t> brush_speed{50};  // "Settings.Washer.BrushSpeed"
  Relaxed<std::uint8_t> moving_blade;     // "Options.WasherMovingBlade"
  Relaxed<std::int32_t> status;           // "Status.Washer"
  Relaxed<std::uint8_t> manual_water1;    // parameter 1416
  Relaxed<std::uint8_t> manual_water2;    // parameter 1417
  Relaxed<std::uint8_t> manual_brushes;   // parameter 1420
};
WasherSettings& WasherSettingsCopy();
// Machine start and every timed-events tick; never the loop.
void CTRL_RefreshWasherSettings();

class WasherUnit final : public QELdrv {
 public:
  enum AxisIndex : int { kMoveAxis = 0, kRaiseAxis = 1, kBrushAxis = 2, kBladeAxis = 3 };
  enum RaiseState : int { kRaiseIdle = 0, kRaiseWait, kRaiseRun, kRaiseDone, kRaiseError };
  enum WiperState : int {
    kInit = 0,
    kIdle,
    kDown,
    kTurnDown,
    kWaitDown,
    kClean,
    kTurnUp,
    kUp,
    kDone,
    kDebounce,
    kError,
  };

  // Creates and registers the I/O module and the brush motor, binds them, registers the error
  // table and the machine's washer time-out task.
  WasherUnit(const char* name, int unit_id);
  // Releases the I/O module and the motor (after the loop has forgotten its devices).
  ~WasherUnit() override;

  // Accepts every key; 1.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "ErrorMessage" and "WarningMessage".
  int GetText(const char* key, std::span<char> out, int axis) override;
  // Axis 2 only: the brushes, on the motor's axis 0.
  void Jog(int axis, int on, int direction, int speed, int acc, int dec) override;
  // Axis 0 becomes axis 1 (refused while axis 1 moves); axis 1 raises (target not 0) or lowers;
  // axis 3 starts a blade cycle.
  bool Move(int axis, int type, int target, int speed, int acc, int dec, int extra) override;
  bool IsJogging(int axis) override;
  void Execute() override;

  QELdrv* Control() const { return control_; }
  QELdrv* Motor() const { return motor_; }
  int RaisePhase() const { return raise_.currentState.load(std::memory_order_relaxed); }
  int WiperPhase() const { return wiper_.currentState.load(std::memory_order_relaxed); }
  bool Washing() const { return washing_ != 0; }
  // Valve outputs (bound to the module).
  bool Water1() const { return IoLoad(water1_) != 0; }
  bool Water2() const { return IoLoad(water2_) != 0; }

 private:
  int BrushSpeed() const;
  bool YBusy() const;
  bool Paused() const;
  void Brushes(bool on);
  void ManualWater();
  void StepRaise();
  void StepWiper();
  void StepWater();
  void SetWiper(int state);
  std::int64_t InWiperStep() const;

  QELdrv* control_ = nullptr;
  QELdrv* motor_ = nullptr;
  std::uint8_t water1_ = 0, water2_ = 0;
  std::uint8_t thermal_front_ = 0, thermal_rear_ = 0;
  Relaxed<std::uint8_t> washing_;
  // The loop's own.
  QELphase raise_;
  QELphase wiper_;
  std::int64_t raise_start_ms_ = 0;
  std::int64_t wiper_start_ms_ = 0;
  std::int64_t debounce_start_ms_ = 0;
  std::int64_t water_start_ms_[2] = {};
  std::uint8_t last_washing_ = 0;
  std::uint8_t last_paused_ = 0;
  bool pending_start_ = false;
  bool pending_stop_ = false;
};
