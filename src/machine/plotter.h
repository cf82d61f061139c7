#pragma once
// PLOTTER, the one machine object of the printer: the automation object (device list, cycle
// callbacks, motion requests, first error filter) and the machine record at the same time. The
// machine builders bind its I/O image to device points and fill its device slots; the cycle
// callbacks, the supervision threads, the command executor and the panel read and write its
// members directly.
//
// Threads: the automation loop writes the bound inputs and reads the bound outputs every cycle;
// other threads read inputs and write outputs without a lock, each member a byte, a 16-bit or
// 32-bit integer or a double written whole (relaxed atomics). The device slots are written only
// while the machine control starts or stops, when the loop is not running.

#include <atomic>
#include <cstdint>
#include <string>

#include "frameworklib/automation/qelauto.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/automation/zavpid.h"
#include "frameworklib/parm.h"
#include "frameworklib/qelvar.h"
#include "platform/sync.h"

// A bound member of the machine record: plain storage, so that a builder can bind it to a device
// point. The loop's binding copies and every other thread access it whole through these.
template <class T>
T IoLoad(const T& value) {
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}
template <class T>
void IoStore(T& value, T v) {
  std::atomic_ref<T>(value).store(v, std::memory_order_relaxed);
}

// An analog point between a device's 16-bit word and an engineering value: an input reads as
// offset + gain x raw, an output writes offset + gain x value. The raw word is what a builder
// binds; it is read as a signed value.
struct ScaledPoint {
  Relaxed<double> offset{0.0};
  Relaxed<double> gain{1.0};
  std::uint16_t raw = 0;
  // The point it is bound to (module and channel), -1 while unbound.
  Relaxed<std::int16_t> bound_module{-1};
  Relaxed<std::int16_t> bound_channel{-1};

  std::int16_t Raw() const { return static_cast<std::int16_t>(IoLoad(raw)); }
  void SetRaw(std::int16_t v) { IoStore(raw, static_cast<std::uint16_t>(v)); }
  double Value() const { return offset + gain * static_cast<double>(Raw()); }
  std::int16_t OutputRaw(double value) const {
    return static_cast<std::int16_t>(offset + gain * value);
  }
};

// The machine I/O image behind the logical channels: entry n holds output n and status n where
// the channel exists (a byte each, 32-bit where noted). Builders bind device points to the
// entries (CTRL_ChannelByte, CTRL_ChannelWord); inputs that feed a computed status have their
// own members.
struct ChannelImage {
  static constexpr int kChannels = 190;
  std::uint8_t byte[kChannels] = {};
  // Outputs 81 and 82: the beeper's on and off time in milliseconds.
  alignas(4) std::int32_t beeper_ms[2] = {};
  // Positions in counts of Y (status 5), Z (10), X (19) and S (88), bound to the axes' values;
  // a channel whose device slot is filled reads that device's axis instead.
  alignas(4) std::int32_t position[4] = {};
  // Status 189: the status value that the legacy motion unit delivers.
  alignas(4) std::int32_t motion_status = 0;
  // The external-stop input behind status 62 and the winder's upper-limit input behind 171.
  std::uint8_t external_stop_input = 0;
  std::uint8_t winder_upper_limit_input = 0;
};

// The UV lamps of the -uv machines, as the print path sets them for a job and the legacy
// ink-supply unit drives them: lamps enabled for the job, the two lamp requests, the power in
// percent and the four window positions.
struct UvLampState {
  Relaxed<std::uint8_t> enabled;
  Relaxed<std::uint8_t> lamp[2];
  Relaxed<std::uint8_t> power;
  Relaxed<std::int32_t> window[4];
};

// One roll drive's record (built-in winder, built-in unwinder, two more built-in rolls,
// external unwinder, external winder).
struct RollRecord {
  ScaledPoint diameter_sensor;
  Relaxed<std::uint8_t> flags[3];
  QELparm direction;  // embedded parameters, set up in place by the definitions
  QELparm threshold;
  ScaledPoint speed;
};

// The state of one external unit (unit number 0 to 7) as the safety controller reports it.
struct ExternalUnitRecord {
  Relaxed<std::uint8_t> status;
  Relaxed<std::uint8_t> present;
  Relaxed<std::uint8_t> failed;
  Relaxed<std::uint8_t> reported;
};

// The status line of the start-up page: room for 91 characters and the terminator.
struct StatusLineRecord {
  static constexpr std::size_t kTextSize = 92;
  std::atomic<char> text[kTextSize]{};
  Relaxed<std::uint8_t> MachineReadyFlag;
  Relaxed<std::uint8_t> MachineBusyFlag;
  Relaxed<std::uint8_t> no_percentage;

  // The line := text, "..." after it with dots, and " <p>%" when p >= 1, cut to 91 characters;
  // an empty (or null) text clears it. The no-percentage flag is set when p is -1. Returns the
  // number of characters written.
  int Set(const char* text, bool dots, int percentage);
  std::string Text() const;
};

class PLOTTER : public QELauto {
 public:
  static constexpr int kInks = 8;
  static constexpr int kRolls = 6;
  static constexpr int kExternalUnits = 8;
  // The fold error that lifts the heads, and the lift above the wiping height in millimetres.
  static constexpr int kFoldDetectedError = 71;
  static constexpr double kFoldLiftMm = 4.0;

  // Becomes the process's automation object, over the given fieldbus (none: the loop runs on
  // its own). Every member starts at zero, every scaled point at offset 0 and gain 1.
  explicit PLOTTER(FieldBusLink* fieldbus = nullptr);
  ~PLOTTER() override;

  // Error code 71 lifts axis 0 of the Z device to the wiping height + 4 mm without waiting;
  // then models 12 and 13 let VZK_OnError decide, every other model lets the error pass.
  bool OnError(ErrorRecord* record) override;
  // The fieldbus start's progress text goes to the status line without a percentage.
  void OnProgress(const char* text) override;
  bool QueryFlag() override { return false; }

  // The Z target of the fold lift: the wiping height + trunc(4.0 x resolution / 25.4) counts.
  static int FoldLiftTarget(int wiping_position_z, double z_resolution_cpi);

  // ---- machine record ----
  Relaxed<std::uint8_t> UseUsbCan;
  ChannelImage Io;
  // The ink-dust exhauster output ("Exauster"); bound, so IoLoad/IoStore.
  std::uint8_t Exauster = 0;
  UvLampState UvLamps;

  QELvar<bool> PrintingON;
  QELvar<unsigned char> CarriageShared;
  ScaledPoint CarriageAnalog[2];

  RollRecord Rolls[kRolls];

  QELvar<int> DryerState;
  QELvar<bool> DryerReady;
  QELvar<bool> DryerFault;
  QELvar<bool> DryerFabricPresent;
  QELvar<bool> DryerMaxDiamReached;

  struct {
    ScaledPoint analog[2];
    Relaxed<std::uint8_t> bits[3];
  } PlcOutputs;

  // The wiper's done event: the machine's own (signalled) until the wiper is built, then the
  // wiper axis's.
  std::atomic<platform::Event*> WiperDoneEvent;
  // Back to the machine's own event, before the devices of a new start are built.
  void ResetWiperDoneEvent() { WiperDoneEvent = &own_wiper_done_; }

  QELparm FoldSensitivity;  // embedded, set up in place by the definitions
  ScaledPoint FoldAbortInput;
  ScaledPoint FoldPauseInput;
  QELvar<int> MediaFeeding;
  QELvar<unsigned char> MediaIsMoving;

  struct {
    Relaxed<std::uint8_t> pump[kInks];
    Relaxed<std::uint8_t> level[kInks];
    Relaxed<std::uint8_t> valve[kInks];
    ScaledPoint tank_pressure[2];
    ScaledPoint meniscus;
    Relaxed<std::int32_t> pmu_state;
    Relaxed<std::int32_t> calibration_raw;
    Relaxed<std::int32_t> calibration_mbar;
  } InkSupply;
  ZavPID PmuPid{"PMU"};

  struct {
    Relaxed<std::uint8_t> pause_request;
    Relaxed<std::uint8_t> service_mode_lamp;
    Relaxed<std::uint32_t> SafetyInputs;
    const char* UnitFailureTexts[kExternalUnits] = {};
  } Safety;
  ExternalUnitRecord ExternalUnitRecords[kExternalUnits];
  Relaxed<std::uint8_t> MovingRollState[2];
  // The moving roll at the media introduction (models 12 and 13); its keypad keys and lamps are
  // the keypad's (Model12()). The widener output is a bound byte (IoLoad/IoStore); the rest is
  // written whole.
  struct {
    Relaxed<std::uint8_t> SelectedMode;  // pendulum key + 2 x auto key
    Relaxed<std::uint8_t> PrevIntroductionActiveMode;
    Relaxed<std::uint8_t> ModeAtDown;
    Relaxed<std::int32_t> PressureRoll;  // the operator's request (parameter id 50)
    Relaxed<std::uint8_t> PressureRollLifted;
    Relaxed<std::int32_t> CompSpeed;
    Relaxed<double> RollMmPerRev;
    Relaxed<double> RollCountsPerMm;
    std::uint8_t Halt = 0;     // the roll motor's halt command
    std::uint8_t Widener = 0;  // the widener output
    std::uint16_t Tension = 0;
  } Introduction;

  // Flags the print path keeps on the machine: the heads raised by a fold stop (cleared by the
  // next job's Z positioning), a belt back-move to skip, the operator's request to clean the
  // washer blade at the next feed.
  Relaxed<std::uint8_t> RaisedZ;
  Relaxed<std::uint8_t> BeltBackMoveSkip;
  Relaxed<std::uint8_t> BladeCleaningRequest;

  Relaxed<std::int32_t> ZPosition;
  Relaxed<std::int32_t> CarriageAcceleration;
  Relaxed<std::int32_t> CarriageDeceleration;
  Relaxed<std::int32_t> BeltAcceleration;
  Relaxed<std::int32_t> BeltDeceleration;
  Relaxed<double> RollGearRatio[kRolls];
  Relaxed<double> RollSpeedLimit[kRolls];

  StatusLineRecord StatusLine;

  // ---- device slots (null: the machine has no such device) ----
  QELdrv* XAxisDevice = nullptr;
  int XAxis = 0;
  QELdrv* YAxisDevice = nullptr;
  int YAxis = 0;
  QELdrv* ZAxisDevice = nullptr;
  int ZAxis = 0;
  QELdrv* CarriageDevice = nullptr;
  QELdrv* InkSupplyDevice = nullptr;
  QELdrv* InkSupply2Device = nullptr;
  QELdrv* WiperDevice = nullptr;
  int WiperAxis = 0;
  QELdrv* WinderDevice = nullptr;
  QELdrv* FrontWinderDevice = nullptr;
  QELdrv* ActiveWinderDevice = nullptr;  // a second reference, never released on its own
  QELdrv* UnwinderDevice = nullptr;
  QELdrv* DualUnwinderDevices[2] = {};
  QELdrv* FeederDevice = nullptr;
  QELdrv* MotionPlcDevice = nullptr;
  QELdrv* InkSupplyPlcDevice = nullptr;
  QELdrv* InkHeaterDevices[2] = {};
  QELdrv* IoModuleDevice = nullptr;
  QELdrv* DryerPlcDevice = nullptr;
  QELdrv* ExtUnwinderPlcDevice = nullptr;
  QELdrv* ExtWinderPlcDevice = nullptr;
  QELdrv* WasherDevice = nullptr;
  QELdrv* MovingRollDevice = nullptr;
  QELdrv* KeypadDevice = nullptr;
  QELdrv* FoldIoDevice = nullptr;
  QELdrv* SafetyPlcDevice = nullptr;
  QELdrv* BeltHeaterDevice = nullptr;

 private:
  platform::Event own_wiper_done_{true, true};
};

// The machine object of the program, built on first use after the application object (see
// CreateGlobalObjects in app/plx_globals.h).
PLOTTER& Plotter();

// The status line of the machine object (see StatusLineRecord::Set).
int CTRL_SetStatusLine(const char* text, bool dots, int percentage);

// The first error filter of models 12 and 13 (machine/model12_builder.cpp): true lets the error
// through, false drops it.
bool VZK_OnError(PLOTTER& machine, ErrorRecord* record);
