#pragma once
// Roll control of the models with built-in rolls on servo drives (10, 11 and 14): the scaled roll
// sensors, the three roll units (unwinder, winder, feeder), the keys and requests the roll task
// combines, and the task with its three managers.
//
// Threads: the task and the managers run on the automation loop thread once per cycle. Bound
// sensor words and key bytes are written by the loop's binding copies (IoLoad/IoStore from
// elsewhere); requests and touch buttons are written by other threads, each a relaxed atomic.
// The parameters the task reads are copies refreshed off the loop (CTRL_RefreshRollSettings);
// what the loop learns (roll directions, the active winder, the feeder vacuum) goes back to the
// parameters the same way, so the cycle neither looks a parameter up by name nor takes its lock.

#include <atomic>
#include <cstdint>

#include "frameworklib/automation/relaxed.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/timing.h"
#include "machine/parm_mirror.h"
#include "machine/plotter.h"

// One analog roll sensor: value = raw x factor + offset; a raw range for the dancer percent.
struct DancerInput {
  Relaxed<double> offset;
  Relaxed<double> factor;
  std::uint16_t raw = 0;  // bound to the device's analog input
  Relaxed<std::uint16_t> raw_min;
  Relaxed<std::uint16_t> raw_max;
  Relaxed<std::uint16_t> raw_span;

  std::uint16_t Raw() const { return IoLoad(raw); }
  void SetRaw(std::uint16_t v) { IoStore(raw, v); }
  double Value() const { return static_cast<double>(Raw()) * factor + offset; }
  // (raw - min) x 100 / span, or 100 minus that for a negative factor. An empty range (span 0)
  // reads as its middle, 50 %: no division by zero reaches a controller.
  double Percent() const;
  // The raw range of a range in units; both 0 while the factor is 0.
  void SetRange(double minimum, double maximum);
  void SetRawRange(std::uint16_t minimum, std::uint16_t maximum);
  // The raw value that reads as the given value ((value - offset) / factor, truncated and kept
  // within 0-65535); 0 while the factor is 0 or the result is not a number.
  std::uint16_t RawOf(double value) const;
};

// The places of the roll keys in MachineTasks().RollKeyForward and RollKeyReverse.
enum RollKeyPlace : int {
  kFrontUnwinderKey = 0,
  kUnwinderDriveKey = 1,
  kFrontWinderKey = 2,
  kWinderDriveKey = 3,
};

// The machine core's diameter (mm).
constexpr double kRollCoreMm = 74.0;

// One built-in roll unit: its controller, its phase and the state of its manager.
struct RollUnit {
  enum State : int {
    kIdle = 0,
    kRun = 1,
    kSearchT0 = 2,
    kWaitRelease = 3,
    kWaitEnd = 4,
    kWaitEnd2 = 5,
    kEnterAuto = 6,
    kWaitAuto = 7,
    kAuto = 8,
  };
  ZavPID pid;
  QELphase phase;
  IntervalTimer control_timer;
  IntervalTimer window_timer;
  IntervalTimer search_timer;
  double start_dancer = 0.0;
  std::int32_t last_y = 0;
  std::int32_t last_roll = 0;
  std::int32_t jog_sign = 0;
  std::int32_t stop_limit = 0;
  Relaxed<std::uint8_t> done;
  std::uint8_t measured = 0;
  std::uint8_t in_window = 0;
  double window = 0.0;
  int window_time_ms = 0;
  double lower_limit = 0.0;
  double upper_limit = 0.0;

  int State() const { return phase.currentState.load(std::memory_order_relaxed); }
};

// The parameters the roll task and managers read, copied off the loop.
struct RollSettings {
  Relaxed<int> variant;  // "Options.BuiltinWinderUnwinder"
  Relaxed<int> unwinder_type, winder_type;
  Relaxed<double> unwinder_range_min, unwinder_range_max;
  Relaxed<double> winder_range_min, winder_range_max;
  Relaxed<std::uint8_t> unwinder_standstill, winder_standstill;
  Relaxed<double> unwinder_kp3, unwinder_ki3, unwinder_kff3;
  Relaxed<double> unwinder_wide_kp, unwinder_wide_ki, unwinder_wide_kff;
  Relaxed<double> unwinder_big_kp, unwinder_big_ki, unwinder_big_kff;
  Relaxed<double> winder_kp, winder_ki, winder_kff;
  Relaxed<double> winder_wide_kp, winder_wide_ki, winder_wide_kff;
  Relaxed<double> winder_big_kp, winder_big_ki, winder_big_kff;
  Relaxed<double> feeder_kp, feeder_ki;
  Relaxed<double> belt_resolution;
  Relaxed<double> near_end_diameter;
  Relaxed<double> printing_width;
  Relaxed<std::uint8_t> io_module, enable_unwinder, enable_winder, enable_feeder;
};

struct RollControlRecord {
  // The roll inputs beside the keys of the machine tasks' record (MachineTasks(): the front
  // and drive roll keys, media-forward and pause keys, the feeder's ready input and winder
  // reverse request): bound to device inputs, cleared by the builder.
  enum Key : int {
    kFrontWinderJogFwd = 0,
    kFrontWinderJogRev,
    kDualSelector,
    kKeys,
  };
  std::uint8_t keys[kKeys] = {};
  std::uint8_t Key(Key k) const { return IoLoad(keys[k]); }

  // Touch-screen roll buttons of the operator pages.
  enum Touch : int {
    kTouchUnwinderFwd = 0,
    kTouchUnwinderRev,
    kTouchWinderFwd,
    kTouchWinderRev,
    kTouchFrontWinderFwd,
    kTouchFrontWinderRev,
    kTouches,
  };
  Relaxed<std::uint8_t> touch[kTouches];

  // Roll requests combined by the task.
  Relaxed<std::uint8_t> unwinder_fwd, unwinder_rev, winder_fwd, winder_rev;

  // Set by the builder.
  Relaxed<std::uint8_t> winder_kind;    // 0 standard, 1 big roll
  Relaxed<std::uint8_t> unwinder_kind;  // 0 standard, 1 big roll, 2 dual unwinder
  Relaxed<double> winder_max_diameter;
  Relaxed<double> feeder_gear_ratio;
  Relaxed<std::int32_t> belt_encoder_resolution;

  DancerInput unwinder_dancer, winder_dancer, feeder_dancer;
  // The dual unwinder's two diameter sensors ("Unwinder 1000", "Unwinder 500"); the selected one
  // is copied into the unwinder's (Units().UnwinderDiameter) every cycle.
  ScaledPoint dual_diameter[2];

  RollUnit unwinder, winder, feeder;
  // The winder's setpoint (percent); the builder never sets it.
  Relaxed<double> winder_setpoint{0.0};

  RollSettings settings;
  ParmMirror unwinder_direction{"NVram.UnwinderRollDirection"};
  ParmMirror winder_direction{"NVram.WinderRollDirection"};
  ParmMirror winder_active_motor{"NVram.WinderActiveMotor"};
  ParmMirror feeder_vacuum{"Status.FeederVacuum"};
};
RollControlRecord& RollControl();

// The diameter a sensor reads (mm), its raw word taken unsigned.
double CTRL_SensorDiameter(const ScaledPoint& sensor);
// A diameter fit to divide by: kept between the core (74 mm) and the sensor's top (its value at
// raw 0 when that is above the core); a value out of that range is logged once per kind.
double CTRL_UsableDiameter(double diameter, const ScaledPoint& sensor);

// The cycle callback of the roll control, and its managers (called only by it).
void CTRL_RollControlTask(void* argument);
void CTRL_UnwinderManager();
void CTRL_WinderManager();
void CTRL_FeederManager();

// Copies the roll parameters and hands the loop's writes to their parameters (machine start and
// every timed-events tick; never the loop).
void CTRL_RefreshRollSettings();
// Forgets the task's first-call state and the managers' phases and timers (tests; a machine
// restart keeps them).
void CTRL_ResetRollControl();

// The feed-forward and proportional gains of the managers in automatic mode, for a roll of
// diameter d (mm); never a NaN or an infinity.
double CTRL_UnwinderBigRollKff(double d);
double CTRL_UnwinderBigRollKp(double d);
double CTRL_WinderBigRollKff(double d);
double CTRL_WinderBigRollKp(double d);
// The unwinder's key-jog speed and deceleration for a roll of diameter d.
int CTRL_UnwinderJogSpeed(double d);
int CTRL_UnwinderJogDeceleration(double d);
// A controller output as a drive speed: 0 for a value that is not a number.
int CTRL_RollSpeed(double value);
