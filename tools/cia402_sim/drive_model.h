#pragma once
// A Lexium 32 drive as seen through its object dictionary: the CiA 402 state machine (control
// word 6040h, status word 6041h, fault reset), the operating modes profile position, profile
// velocity, homing and profile torque with their ramps, the position registers, the digital
// inputs with a reference switch and two limit switches, the drive's command objects (parameter
// save, motor data, warm start) and faults by request.
//
// Units: positions in user units, speeds in user units per second, ramps in user units per
// second squared, torque in 0.1 % of the nominal torque (the motor then turns at 10 user units
// per second per 0.1 %).
//
// The model does no I/O and takes no lock: a binding (Cia402Drive on the virtual CAN bus, or a
// test's accessor) calls Write for every object the master writes, Step with the time, and
// publishes what TakeChanged and TakeEmergencies return. One thread at a time.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "fieldbus/cia402.h"

namespace cia402_sim {

struct ObjectInfo {
  std::uint16_t index;
  std::uint8_t sub;
  std::uint8_t size;  // bytes: 1, 2 or 4
  bool writable;
  std::uint64_t initial;
  const char* name;
};

struct DriveConfig {
  std::uint32_t program = 123;  // 3001h sub 1: "PR1.23"
  std::uint16_t version = 105;  // 3001h sub 2
  std::uint16_t revision = 7;   // 3001h sub 4
  std::uint32_t motor_type = 15723101;
  std::uint16_t motor_max_current = 600;  // 0.01 A
  std::uint32_t standstill_window = 10;
  // Functions of the digital inputs DI0 to DI3: 21 reference switch, 22 positive limit switch,
  // 23 negative limit switch, 0 none.
  std::array<std::uint16_t, 4> input_functions{21, 22, 23, 0};
  // Physical positions of the switches: the reference switch is active at and below its
  // position, a limit switch at and beyond its own.
  double reference_switch = -5000;
  double positive_limit = 2'000'000;
  double negative_limit = -2'000'000;
  double start_position = 0;
  // User units the drive travels a second at a speed of 1: 1 where speeds are in user units a
  // second; a Lexium's speeds are in revolutions a minute, its user units set by its encoder
  // scaling (units a revolution / 60).
  double units_per_speed_s = 1.0;
  // After a parameter save 301Ch sub 9 reads 4366 (restart required) until the next warm start.
  bool restart_after_save = true;
  // How long the commands of 3004h read back non-zero; 0 finishes them at once.
  std::int64_t command_busy_ms = 0;
  // The configuration name the drive holds (3001h subs 39-42, four characters each) from the
  // machine's set-up: a host expecting this name downloads no file.
  const char* configuration_name = "";
  // An AXOR MKT drive instead: its vendor objects (homed marker 30B1h, CAN address 3002h,
  // command 3045h, termination 306Dh, dictionary name 306Eh-3075h two characters a word, version
  // words), the objects its PDOs map, and homing on the current position from 607Ch.
  bool mkt = false;
  std::uint32_t mkt_hardware = 0x0102;  // 1009h
  std::uint32_t mkt_termination = 0;    // 306Dh
  std::uint16_t mkt_marker = 0;         // 30B1h at power-on
  const char* mkt_name = "";            // the dictionary name the drive holds
};

// Emergency messages the drive sends (code, error register).
struct Emergency {
  std::uint16_t code;
  std::uint8_t error_register;
  std::array<std::uint8_t, 5> data{};  // manufacturer bytes
};

class DriveModel {
 public:
  using State = fieldbus::cia402::State;
  static constexpr std::uint16_t kWarmStartCode = 0xA55A;
  static constexpr std::uint16_t kRestartRequired = 4366;

  explicit DriveModel(DriveConfig config = {});

  // The drive's objects with their initial values, for the node that serves them.
  static std::vector<ObjectInfo> Objects(const DriveConfig& config);
  bool Has(std::uint16_t index, std::uint8_t sub) const;
  // Bytes of the object (0 when the drive has none), and whether the master may write it.
  int SizeOf(std::uint16_t index, std::uint8_t sub) const;
  bool Writable(std::uint16_t index, std::uint8_t sub) const;
  std::optional<std::uint64_t> Read(std::uint16_t index, std::uint8_t sub) const;
  // A master's write, by SDO or process data; the bytes as an unsigned value of the object's
  // size. Objects the drive does not have are ignored.
  void Write(std::uint16_t index, std::uint8_t sub, std::uint64_t value);
  // Advances the drive to the time (ms of the system's clock); the first call only starts it.
  void Step(std::int64_t now_ms);
  // Objects the drive changed itself since the last call, in no particular order.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> TakeChanged();
  std::vector<Emergency> TakeEmergencies();

  // Observations.
  State CurrentState() const { return state_; }
  int Mode() const { return mode_; }
  double Position() const { return position_ + offset_; }  // as the drive reports it
  double PhysicalPosition() const { return position_; }
  double Velocity() const { return velocity_; }
  bool Referenced() const { return referenced_; }
  int WarmStarts() const { return warm_starts_; }
  int Saves() const { return saves_; }
  int SetpointsAccepted() const { return setpoints_; }
  int HomingsStarted() const { return homings_; }
  std::uint16_t StatusWord() const { return static_cast<std::uint16_t>(Value(0x6041, 0)); }
  std::uint16_t ControlWord() const { return control_; }

  // Faults by request.
  // Fault with this drive error code (603Fh), an emergency message, the motor stopped.
  void InjectFault(std::uint16_t code);
  // An MKT alarm: fault, and emergency 1000h carrying the alarm word in its manufacturer bytes
  // (bytes 4-5 the high word, 6-7 the low word, each little-endian).
  void InjectMktAlarm(std::uint32_t alarm_word);
  int EepromSaves() const { return eeprom_saves_; }
  // Status bit 13 (following error, homing error) with a code in 603Fh, without a fault.
  void SetModeError(bool on, std::uint16_t code = 0);
  // The motor is blocked: it does not move and reports speed 0, without an error.
  void Stall(bool on) { stalled_ = on; }
  // The mode display stops following the mode of operation.
  void RefuseModeChanges(bool on) { refuse_mode_ = on; }
  // New set-points and homing starts are not taken (not acknowledged).
  void IgnoreSetpoints(bool on) { ignore_setpoints_ = on; }
  // The status word the drive sends is (status & ~clear) | set.
  void ForceStatus(std::uint16_t set, std::uint16_t clear);
  // Latched warnings (301Ch sub 12) and the warning bit of the status word.
  void SetWarnings(std::uint32_t warnings);
  void SetReferenced(bool referenced) { referenced_ = referenced; }
  void SetPhysicalPosition(double position) { position_ = position; }
  // The LXM32M's IOM1 module: its digital inputs (bit 0 is the drive's input 10) and its two
  // analog inputs AI11 and AI12, as the machine wires them.
  void SetIomInputs(std::uint16_t digital, std::uint16_t ai11, std::uint16_t ai12);

 private:
  struct Object {
    std::uint8_t size = 0;
    bool writable = true;
    std::uint64_t value = 0;
  };
  // Setting: homing on the current position, which the drive carries out over a few of its own
  // cycles.
  enum class Homing : std::uint8_t { Idle, Search, BackOff, Setting, Attained, Error };

  static std::uint32_t Key(std::uint16_t index, std::uint8_t sub) {
    return static_cast<std::uint32_t>(index) << 8 | sub;
  }
  std::uint64_t Value(std::uint16_t index, std::uint8_t sub) const;
  std::int64_t Signed(std::uint16_t index, std::uint8_t sub) const;
  // The drive's own change of an object (published).
  void Set(std::uint16_t index, std::uint8_t sub, std::uint64_t value);

  void OnControlWord(std::uint16_t control);
  void Enter(State state);
  void OnCommand(std::uint16_t index, std::uint8_t sub, std::uint64_t value);
  void WarmStart();
  void Fault(std::uint16_t code);
  void StepMotion(double dt);
  void StepProfilePosition(double dt);
  void StepHoming(double dt);
  void Ramp(double target_velocity, double acc, double dec, double dt);
  void Decelerate(double dec, double dt);
  void CheckLimitSwitches();
  double Scale() const { return config_.units_per_speed_s > 0 ? config_.units_per_speed_s : 1.0; }
  std::uint16_t Inputs() const;
  std::uint16_t RegisterStatus() const;
  std::uint16_t ComposeStatus() const;
  void Publish();

  DriveConfig config_;
  std::map<std::uint32_t, Object> objects_;
  std::set<std::uint32_t> changed_;
  std::vector<Emergency> emergencies_;
  std::map<std::uint32_t, std::int64_t> busy_until_;

  State state_ = State::SwitchOnDisabled;
  // "Enable operation" given in "switch on disabled": the drive passes the states between,
  // one per step.
  bool enabling_ = false;
  std::uint16_t control_ = 0;
  int mode_ = 0;
  std::int64_t now_ms_ = -1;

  double position_ = 0;  // physical
  double offset_ = 0;    // reported = physical + offset
  double velocity_ = 0;
  double torque_ = 0;  // 0.1 %
  bool referenced_ = false;

  // Profile position.
  bool setpoint_edge_ = false;
  bool setpoint_active_ = false;
  bool setpoint_ack_ = false;
  bool target_reached_ = true;
  double target_ = 0;  // physical
  // Homing.
  bool homing_edge_ = false;
  Homing homing_ = Homing::Idle;
  double setting_s_ = 0;  // time left of a Setting

  // Faults by request.
  bool stalled_ = false;
  bool refuse_mode_ = false;
  bool ignore_setpoints_ = false;
  bool mode_error_ = false;
  std::uint16_t force_set_ = 0;
  std::uint16_t force_clear_ = 0;
  std::uint32_t warnings_ = 0;

  bool restart_required_ = false;
  int warm_starts_ = 0;
  int saves_ = 0;
  int setpoints_ = 0;
  int homings_ = 0;
  int eeprom_saves_ = 0;
};

}  // namespace cia402_sim
