#pragma once
// The CiA 402 drive profile, once for every drive driver and the drive simulator: the objects
// the profile defines, the control-word and status-word bits, the power state machine (read
// from the status word on the master's side, stepped by the control word on the drive's side)
// and the modes of operation. Header only: pure constexpr data and functions, callable from
// any thread, the 1 ms cycle included.
//
// Bits 8, 14 and 15 of the status word and bits 11-15 of the control word are left to the
// maker; a driver names them itself (the Lexium 32's halt, motion-finished and referenced bits).

#include <cstdint>

namespace fieldbus::cia402 {

// Objects of the profile.
constexpr std::uint16_t k603FErrorCode = 0x603F;
constexpr std::uint16_t k6040Controlword = 0x6040;
constexpr std::uint16_t k6041Statusword = 0x6041;
constexpr std::uint16_t k6060ModesOfOperation = 0x6060;
constexpr std::uint16_t k6061ModesOfOperationDisplay = 0x6061;
constexpr std::uint16_t k6064PositionActualValue = 0x6064;
constexpr std::uint16_t k6071TargetTorque = 0x6071;
constexpr std::uint16_t k607ATargetPosition = 0x607A;
constexpr std::uint16_t k6081ProfileVelocity = 0x6081;
constexpr std::uint16_t k6083ProfileAcceleration = 0x6083;
constexpr std::uint16_t k6084ProfileDeceleration = 0x6084;
constexpr std::uint16_t k6087TorqueSlope = 0x6087;
constexpr std::uint16_t k6098HomingMethod = 0x6098;
constexpr std::uint16_t k6099HomingSpeeds = 0x6099;  // sub 1 search for switch, 2 for zero
constexpr std::uint16_t k60FFTargetVelocity = 0x60FF;

// Status word (6041h).
constexpr std::uint16_t kStatusReadyToSwitchOn = 1u << 0;
constexpr std::uint16_t kStatusSwitchedOn = 1u << 1;
constexpr std::uint16_t kStatusOperationEnabled = 1u << 2;
constexpr std::uint16_t kStatusFault = 1u << 3;
constexpr std::uint16_t kStatusVoltageEnabled = 1u << 4;
constexpr std::uint16_t kStatusQuickStop = 1u << 5;  // 0: quick stop active
constexpr std::uint16_t kStatusSwitchOnDisabled = 1u << 6;
constexpr std::uint16_t kStatusWarning = 1u << 7;
constexpr std::uint16_t kStatusRemote = 1u << 9;
constexpr std::uint16_t kStatusTargetReached = 1u << 10;
constexpr std::uint16_t kStatusInternalLimit = 1u << 11;
// Bits 12 and 13 mean what the mode of operation says: set-point acknowledge (profile
// position), speed zero (profile velocity), homing attained (homing); following error
// (profile position), homing error (homing).
constexpr std::uint16_t kStatusModeBit12 = 1u << 12;
constexpr std::uint16_t kStatusModeBit13 = 1u << 13;

// Control word (6040h).
constexpr std::uint16_t kControlSwitchOn = 1u << 0;
constexpr std::uint16_t kControlEnableVoltage = 1u << 1;
constexpr std::uint16_t kControlQuickStop = 1u << 2;  // 0: quick stop
constexpr std::uint16_t kControlEnableOperation = 1u << 3;
constexpr std::uint16_t kControlNewSetpoint = 1u << 4;  // also the homing start
constexpr std::uint16_t kControlChangeImmediately = 1u << 5;
constexpr std::uint16_t kControlRelative = 1u << 6;
constexpr std::uint16_t kControlFaultReset = 1u << 7;  // on its rising edge
constexpr std::uint16_t kControlHalt = 1u << 8;
constexpr std::uint16_t kControlChangeOnSetpoint = 1u << 9;
// The device-control commands in bits 0-3.
constexpr std::uint16_t kCommandDisableVoltage = 0x00;
constexpr std::uint16_t kCommandShutdown = 0x06;
constexpr std::uint16_t kCommandSwitchOn = 0x07;
constexpr std::uint16_t kCommandEnableOperation = 0x0F;

// Modes of operation (6060h, shown in 6061h).
constexpr int kModeNone = 0;
constexpr int kModeProfilePosition = 1;
constexpr int kModeVelocity = 2;
constexpr int kModeProfileVelocity = 3;
constexpr int kModeProfileTorque = 4;
constexpr int kModeHoming = 6;
constexpr int kModeInterpolatedPosition = 7;

// Homing method (6098h) that takes the current position as the home position, without motion.
constexpr std::uint8_t kHomingOnCurrentPosition = 35;

// The power state machine.
enum class State : std::uint8_t {
  NotReadyToSwitchOn,
  SwitchOnDisabled,
  ReadyToSwitchOn,
  SwitchedOn,
  OperationEnabled,
  QuickStopActive,
  FaultReactionActive,
  Fault,
};

// The state a status word shows (bits 0-3, 5 and 6).
constexpr State StateOf(std::uint16_t status) {
  switch (status & 0x4F) {
    case 0x00:
      return State::NotReadyToSwitchOn;
    case 0x40:
      return State::SwitchOnDisabled;
    case 0x0F:
      return State::FaultReactionActive;
    case 0x08:
      return State::Fault;
    default:
      break;
  }
  switch (status & 0x6F) {
    case 0x21:
      return State::ReadyToSwitchOn;
    case 0x23:
      return State::SwitchedOn;
    case 0x27:
      return State::OperationEnabled;
    case 0x07:
      return State::QuickStopActive;
    default:
      return State::NotReadyToSwitchOn;
  }
}

// The status word bits 0-6 of a state (the drive's side).
constexpr std::uint16_t StatusBitsOf(State state) {
  switch (state) {
    case State::NotReadyToSwitchOn:
      return 0x00;
    case State::SwitchOnDisabled:
      return 0x40;
    case State::ReadyToSwitchOn:
      return 0x21;
    case State::SwitchedOn:
      return 0x23;
    case State::OperationEnabled:
      return 0x27;
    case State::QuickStopActive:
      return 0x07;
    case State::FaultReactionActive:
      return 0x0F;
    case State::Fault:
      return 0x08;
  }
  return 0x00;
}

// Bits 0-2 all set: the power stage is on and follows its set-points or stops quickly
// (operation enabled or quick stop active). Drivers wait for this before they change modes.
constexpr bool PowerStageOn(std::uint16_t status) { return (status & 0x07) == 0x07; }

// What a control word asks of a drive in state `current`: the state it enters at once, and
// whether it goes on toward "operation enabled" one state per step afterwards (enable operation
// given in "switch on disabled" or "ready to switch on" passes the states in between). A fault
// is left only through the fault reset's rising edge, which the caller detects.
struct Transition {
  State next;
  bool continue_to_enabled = false;
};
constexpr Transition ApplyControlWord(State current, std::uint16_t control) {
  if (current == State::Fault || current == State::FaultReactionActive) return {current};
  if (!(control & kControlEnableVoltage)) return {State::SwitchOnDisabled};
  if (!(control & kControlQuickStop)) {
    return {current == State::OperationEnabled || current == State::QuickStopActive
                ? State::QuickStopActive
                : State::SwitchOnDisabled};
  }
  if (!(control & kControlSwitchOn)) return {State::ReadyToSwitchOn};  // shutdown
  if (!(control & kControlEnableOperation)) {
    return {current == State::ReadyToSwitchOn || current == State::OperationEnabled
                ? State::SwitchedOn
                : current};
  }
  if (current == State::SwitchedOn || current == State::QuickStopActive)
    return {State::OperationEnabled};
  if (current == State::OperationEnabled) return {current};
  return {current, true};
}

// One step of a drive passing toward "operation enabled".
constexpr State StepTowardEnabled(State current) {
  switch (current) {
    case State::SwitchOnDisabled:
      return State::ReadyToSwitchOn;
    case State::ReadyToSwitchOn:
      return State::SwitchedOn;
    case State::SwitchedOn:
      return State::OperationEnabled;
    default:
      return current;
  }
}

}  // namespace fieldbus::cia402
