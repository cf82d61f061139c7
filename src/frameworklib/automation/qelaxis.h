#pragma once
// The axis record: six per device. Other threads (user interface, machine control) write the
// request parameters, command bits, abort kind and fault-reset request; the loop thread writes
// the status bits, values and error codes. Every such field is a relaxed atomic; a request's
// parameters are published by the release store of its request byte in QELdrv.

#include <cstdint>
#include <mutex>

#include "frameworklib/automation/relaxed.h"
#include "platform/sync.h"

struct QELaxis {
  // "SIXA" in memory order: tells an axis record from a device in the waits.
  static constexpr std::uint32_t kTag = 0x41584953;

  // Device settings, in order.
  enum Setting : int {
    kOptions = 0,  // low byte
    kPositionRefreshMs = 1,
    kSoftLimitMin = 2,  // equal minimum and maximum: no limits
    kSoftLimitMax = 3,
    kJogSpeedMin = 4,
    kJogSpeedMax = 5,
    kCurrentLimit = 6,  // low 16 bits
    kMotionTimeoutMs = 7,
    kReservedSetting = 8,
  };

  const std::uint32_t tag = kTag;
  char name[36] = {};  // set by the device or its machine unit before the loop runs
  // Manual reset, created signalled; reset when a request starts, set when it has ended.
  platform::Event done{true, true};
  Relaxed<std::uint8_t> fault_reset_request;

  // Command bits, driven by command bindings or set directly.
  Relaxed<std::uint8_t> power;
  Relaxed<std::uint8_t> halt;
  Relaxed<std::uint8_t> unlock_brake;
  Relaxed<std::uint8_t> external_stop;

  char status_text[80] = {};  // QELauto::GetAxisStatusText's buffer, guarded by status_mutex
  std::mutex status_mutex;

  // Status bits written by the device.
  Relaxed<std::uint8_t> ref_done;
  Relaxed<std::uint8_t> ready;
  Relaxed<std::uint8_t> emergency;
  Relaxed<std::uint8_t> fault;
  Relaxed<std::int32_t> actual_value;
  Relaxed<std::int32_t> actual_velocity;
  // Last axis error (501-515, ...); cleared by every new jog, move, home or run request.
  Relaxed<std::int32_t> error_code;
  Relaxed<std::int32_t> error_word2;

  // Input bits read by the device.
  Relaxed<std::uint8_t> home_input;
  Relaxed<std::uint8_t> neg_limit;
  Relaxed<std::uint8_t> pos_limit;
  Relaxed<std::uint8_t> halt_input;
  Relaxed<std::uint8_t> device_status[4];

  Relaxed<std::uint8_t> jog_direction;  // non-zero: positive
  Relaxed<std::int32_t> jog_speed;
  Relaxed<std::int32_t> jog_acc;
  Relaxed<std::int32_t> jog_dec;
  Relaxed<std::uint8_t> run_direction;  // non-zero: positive
  Relaxed<std::int32_t> run_speed;
  Relaxed<std::int32_t> run_acc;
  Relaxed<std::int32_t> home_params[2];  // device-specific (low and high homing speed ...)
  Relaxed<std::int32_t> homing_acc;
  Relaxed<std::int32_t> homing_dec;
  Relaxed<std::uint8_t> move_type;   // 0 absolute, non-zero relative
  Relaxed<std::uint8_t> abort_kind;  // 0 none, 1 abort, 2 abort with error
  Relaxed<std::int32_t> move_speed;
  Relaxed<std::int32_t> move_acc;
  Relaxed<std::int32_t> move_dec;
  Relaxed<std::int32_t> move_target;
  Relaxed<std::int32_t> move_extra;
  Relaxed<std::int32_t> abort_error_code;
  Relaxed<std::int32_t> settings[9];
  // Set by the machine while the axis must stay powered through what would otherwise let its
  // drive power down (the head-height axis while the carriage is powered for wiping).
  Relaxed<std::uint8_t> keep_powered;
};
