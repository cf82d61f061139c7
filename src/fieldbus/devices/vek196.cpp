/*
 * Runs one motor axis by turning requests into command bits, speed and target for the board, and
 * its status back into axis fields. ReadInputs refreshes the axis; Execute renews the steady
 * command bits, runs the motion machines inherited from AxisBoard and, if the axis is idle, serves
 * an encoder request or follows the power setting. The Begin, Run and End methods are this board's
 * steps within those machines. SetConfig can be called from another thread, so it hands its values
 * over through atomics or a lock. Startup identifies and configures the board, writing the
 * gathered configuration word last.
 */
#include "fieldbus/devices/vek196.h"

#include <strings.h>

#include <cstdio>

#include "fieldbus/device_config.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

const char* const kStateNames[] = {
    "IDLE",           "HOME_INIT",       "HOME_WAIT_SDO", "HOME_WAIT_POWER",
    "HOME_WAIT_EXEC", "HOME_WAIT_END",   "HOME_END",      "JOG_INIT",
    "JOG_START",      "JOG_WAIT_ENABLE", "JOG_WAIT_EXEC", "JOG_WAIT_RELEASE",
    "JOG_WAIT_END",   "JOG_END",         "MOVE_INIT",     "MOVE_WAIT_POWER",
    "MOVE_START",     "MOVE_WAIT",       "MOVE_END",      "MOVE_RESET_ENCODER",
    nullptr};

const char* const kInputNames[] = {"READY ", "HOME ", "LIMIT_H ", "LIMIT_L ", "DO_OK"};
// Indexed by command bit, so the order must follow the command word: 0x0041 has bits 0 and 6 set
// and logs as "RELPOS MOTOR_RUN ".
const char* const kCommandNames[] = {"RELPOS ", "ABSPOS ",       "START_JOG ", "STOP_JOG ",
                                     "HOME ",   "UNLOCK BRAKE ", "MOTOR_RUN ", "RESET ",
                                     "ABORT ",  "REQ_ENCODER",   "SET_ENCODER"};

// Bits of the word InputsWord returns, which starts at byte 2 of the image: Home is bit 1 here but
// digital input 18 for BindDigitalInput.
constexpr std::uint16_t kInputHome = 1u << 1;
constexpr std::uint16_t kInputReady = 1u << 5;
// Bits that Startup adds to the axis configuration word; both together over an empty word give
// 0x4008.
constexpr std::uint16_t kConfigBrake = 1u << 3;
constexpr std::uint16_t kConfigReverse = 1u << 14;
constexpr std::uint8_t kSubInvertHome = 0x28;

// Widths are bit counts, so the unnamed entries keep later ones in place. In image 102, 16 + 1
// bits come before "Home", which puts it at byte 2, bit 1, where kInputHome looks.
const ACC_POINT kPoints[] = {
    {points::kRow, "Status and inputs"},
    {101, nullptr},
    {1, "Execute"},
    {1, nullptr},
    {1, "Error bit"},
    {1, "Pos.sent"},
    {1, "No parms"},
    {6, nullptr},
    {1, "No Env. Sensors"},
    {1, "Ref.Done"},
    {1, "Emergency"},
    {2, nullptr},
    {8, "Error"},
    {8, "Parm error"},
    {-32, "Encoder"},
    {102, nullptr},
    {1, "D.IN:1"},
    {1, "D.IN:2"},
    {1, "D.IN:3"},
    {13, nullptr},
    {1, nullptr},
    {1, "Home"},
    {2, nullptr},
    {1, "Dout Failure"},
    {1, "Ready"},
    {points::kRow, "Cmds and outputs"},
    {111, nullptr},
    {1, "Relative Pos."},
    {1, "Absolute Pos."},
    {1, "Start Jog"},
    {1, "Stop Jog"},
    {1, "Home"},
    {1, "Unlock Brake"},
    {1, "Run"},
    {1, "Reset Error"},
    {1, "Abort op"},
    {1, "Req encoder"},
    {1, "Set encoder"},
    {5, nullptr},
    {15, "Speed"},
    {1, "Reverse"},
    {-32, "Target Pos."},
    {112, nullptr},
    {1, "D.OUT:1"},
    {1, "D.OUT:2"},
    {0, nullptr},
};

// Filled by position: the order follows the fields of AxisBoard::States, not the order of
// kStateNames.
constexpr AxisBoard::States kStates = {
    VEK196::kIdle,           VEK196::kJogStart,   VEK196::kJogWaitEnable, VEK196::kJogWaitExec,
    VEK196::kJogWaitRelease, VEK196::kJogWaitEnd, VEK196::kJogEnd,        VEK196::kMoveWaitPower,
    VEK196::kMoveStart,      VEK196::kMoveWait,   VEK196::kMoveEnd,       VEK196::kHomeWaitExec,
    VEK196::kHomeWaitEnd,    VEK196::kHomeEnd,    VEK196::kHomeInit,      VEK196::kHomeWaitSdo,
    VEK196::kHomeWaitPower,  VEK196::kMoveInit,   VEK196::kMoveResetEncoder,
    0,
    0,
};

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace

VEK196* VEK196::Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK196(name, unit_id, address, manager); });
}

VEK196::VEK196(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : AxisBoard(name, unit_id, address, {"VEK196", "VK196", 8, false}, kStates, kStateNames,
                manager) {
  SetPointTable(kPoints, sizeof kPoints);
  AddDictionary(ConfigDictionary(true), "ccr");
}

// Read as little-endian whatever the host's byte order; the two bytes before it carry D.IN:1 to
// D.IN:3.
std::uint16_t VEK196::InputsWord() const { return platform::LoadLe16(rx_[1] + 2); }

int VEK196::SetConfig(const char* key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key == nullptr) return 1;
  const auto value = static_cast<std::int32_t>(first.Int());
  if (Is(key, "ConfigFile")) {
    std::lock_guard lock(config_mu_);
    // Startup copies this string under the same lock and loads the file only then, so a later
    // change waits for the next start-up.
    config_file_ = first.Text();
  } else if (Is(key, "PowerTimeout")) {
    // 0 makes the end of a motion clear the command word; other values leave it standing.
    power_timeout_.store(value, std::memory_order_relaxed);
  } else if (Is(key, "InvertHomeSwitch")) {
    // This setting, the brake and the direction are applied by Startup, while BrakeOverride is
    // read in each cycle and EncoderRoundUp at each move.
    invert_home_switch_.store(value != 0, std::memory_order_relaxed);
  } else if (Is(key, "Brake")) {
    brake_.store(value != 0, std::memory_order_relaxed);
  } else if (Is(key, "BrakeOverride")) {
    brake_override_.store(value != 0, std::memory_order_relaxed);
  } else if (Is(key, "EncoderRoundUp")) {
    round_up_.store(value, std::memory_order_relaxed);
  } else if (Is(key, "ReverseDirection")) {
    reverse_direction_.store(value, std::memory_order_relaxed);
  } else if (Is(key, "Encoder")) {
    QELaxis& a = *Axis(0);
    // Cleared before the request is raised; the other way round, a quick confirmation from the
    // loop could be wiped out.
    a.done.Reset();
    set_encoder_value_.store(value, std::memory_order_relaxed);
    // The release store comes after the value, so the loop, which loads the flag with acquire,
    // sees the new value with it.
    set_encoder_request_.store(true, std::memory_order_release);
    // The loop is what would end the wait: from its own thread the request is only raised.
    if (QELauto::OnLoopThread()) return 0;
    // Another motion's end also sets the done event: the encoder is set only once the request
    // has been taken back by the loop.
    const std::int64_t deadline = platform::MonotonicMs() + MotionTimeoutMs();
    bool done = false;
    for (;;) {
      done = !set_encoder_request_.load(std::memory_order_acquire);
      const std::int64_t left = deadline - platform::MonotonicMs();
      if (done || left <= 0) break;
      // Waiting at most 20 ms at a time has the flag checked again even when no event arrives.
      a.done.Wait(left < 20 ? left : 20);
    }
    platform::SleepMs(200);
    // 0 means that the loop did not take the request back in time; the flag then stays raised.
    return done ? 1 : 0;
  }
  return 1;
}

int VEK196::GetText(const char* key, std::span<char> out, int) {
  if (key != nullptr && (Is(key, "ErrorMessage") || Is(key, "WarningMessage")) && !out.empty())
    out[0] = '\0';
  return 0;
}

void VEK196::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || !BindInputBit(rx_[1], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}

void VEK196::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || !BindOutputBit(tx_[1], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital output", module, n);
}

void VEK196::ReadInputs() {
  QELaxis& a = *Axis(0);
  const std::uint16_t inputs = InputsWord();
  a.actual_value = Encoder();
  a.ref_done = Status(kStatusRefDone) ? 1 : 0;
  a.emergency = Status(kStatusEmergency) ? 1 : 0;
  const bool ready = (inputs & kInputReady) != 0;
  a.ready = ready ? 1 : 0;
  // The exact opposite of ready: an axis that is not Ready shows up as halted.
  a.halt_input = ready ? 0 : 1;
  a.home_input = (inputs & kInputHome) != 0 ? 1 : 0;
}

void VEK196::Execute() {
  if (accessor() == nullptr) return;
  QELaxis& a = *Axis(0);
  const std::uint16_t command = CommandWord();
  if (DebugLevel() >= 4 && command != last_logged_command_) {
    char line[256];
    int at = std::snprintf(line, sizeof line, "cmds: ");
    // snprintf returns the length it wanted, which can exceed the space left. The test on the
    // position ends the loop before the remaining size could wrap below zero.
    for (int b = 0; b < 11 && at < static_cast<int>(sizeof line); ++b)
      if ((command >> b & 1u) != 0)
        at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%s",
                            kCommandNames[b]);
    LogPrint(GetLog(), LogCategory(), "%s ", line);
  }
  // Updated at every debug level, so raising the level later logs the next change and not an old
  // one.
  last_logged_command_ = command;
  LogWords(InputsWord(), kInputNames, 5);
  // Renewed in each cycle because SetCommandWord(0) at a motion's end clears the brake bits too.
  SetCommand(kCmdUnlockBrake, a.unlock_brake != 0);
  SetCommand(kCmdBrakeOverride, brake_override_.load(std::memory_order_relaxed));
  SendLimitsIfChanged();

  // Idle: idle before the machines ran and still after; a motion's end shows in the next cycle.
  const int state = PhaseState();
  RunMachines();

  if (state == kIdle && PhaseState() == kIdle) {
    // A request raised during a motion waits until the axis is idle. While it is pending, Run is
    // not updated from the power field.
    if (set_encoder_request_.load(std::memory_order_acquire))
      RunSetEncoder();
    else
      SetCommand(kCmdRun, a.power != 0);
  }
  const bool error = Status(kStatusError);
  // The reset bit follows the board's error bit, so it drops by itself once the error is gone.
  SetCommand(kCmdResetError, error);
  if (error && !error_logged_ && DebugLevel() >= 1)
    LogPrint(GetLog(), LogCategory(), "Error code: %d ", BoardError());
  // Remembering the state limits the log to one line per error, written when the bit goes up.
  error_logged_ = error;
  PumpSdo();
}

void VEK196::RunSetEncoder() {
  // Takes at least two cycles: the first puts the value into the target position and raises the
  // bit, a later one sees Execute and drops it. Moves use the same target field, so this may run
  // only while the axis is idle.
  if ((CommandWord() & kCmdSetEncoder) == 0) {
    SetCommand(kCmdSetEncoder, true);
    SetTargetPosition(set_encoder_value_.load(std::memory_order_relaxed));
  } else if (Status(kStatusExecute)) {
    SetCommand(kCmdSetEncoder, false);
    // Taken back before SignalDone, so that the thread waking in SetConfig finds the flag already
    // down.
    set_encoder_request_.store(false, std::memory_order_release);
    SignalDone(0);
  }
}

void VEK196::EndMotion(RequestKind kind, int code, int sub) {
  // With PowerTimeout 0 every command bit falls, Run included, before the request ends; later idle
  // cycles set Run again from the axis's power field.
  if (power_timeout_.load(std::memory_order_relaxed) == 0) SetCommandWord(0);
  EndRequest(kind, code, sub);
}

void VEK196::BeginHome() {
  QELaxis& a = *Axis(0);
  const std::int32_t high = a.home_params[1];
  const std::int32_t low = a.home_params[0];
  // Only speeds that differ from the last ones sent are queued. They are remembered at once,
  // without waiting for the transfer.
  if (high != home_high_sent_) QueueWrite(kSubHomeSpeed1, 2, high);
  if (low != home_low_sent_) QueueWrite(kSubHomeSpeed2, 2, low);
  home_high_sent_ = high;
  home_low_sent_ = low;
  SetCommand(kCmdRun, true);
  if (DebugLevel() >= 2) LogPrint(GetLog(), LogCategory(), "Home request");
}

void VEK196::EndHomeRequest(int code, int sub) { EndMotion(kHomeRequest, code, sub); }

void VEK196::EndJog(int code, int sub) {
  // Needed when PowerTimeout is not 0: EndMotion then leaves the command word standing and the
  // stop bit would stay set.
  SetCommand(kCmdStopJog, false);
  EndMotion(kJogRequest, code, sub);
}

void VEK196::RunMove() {
  QELaxis& a = *Axis(0);
  const int state = PhaseState();
  // Last step of a move on a rotating axis, entered from EndMove with the request still open. It
  // ends with 0 once the board reports Execute, or with 506 after MotionTimeoutMs.
  if (state == kMoveResetEncoder) {
    if (Status(kStatusExecute)) {
      SetCommand(kCmdSetEncoder, false);
      Axis(0)->actual_value = Encoder();
      EndRequest(kMoveRequest, 0, 0);
    } else if (Elapsed(MotionTimeoutMs())) {
      // The board never confirmed the folded count: end the request rather than hold it.
      if (DebugLevel() >= 1) LogPrint(GetLog(), LogCategory(), "Move Encoder Reset Timeout!");
      SetCommand(kCmdSetEncoder, false);
      EndRequest(kMoveRequest, 506, 0);
    }
    return;
  }
  // Only the idle and init states start a new move below; a move under way goes on in RunMoveWait.
  if (state != kIdle && state != kMoveInit) {
    RunMoveWait();
    return;
  }
  const bool relative = a.move_type != 0;
  const std::int32_t target = a.move_target;
  const std::int32_t speed = a.move_speed;
  const std::int32_t encoder = Encoder();
  if (DebugLevel() >= 2)
    LogPrint(GetLog(), LogCategory(), "%s Move Request Position=%d Speed=%d Encoder=%d",
             relative ? "Relative" : "Absolute", target, speed, encoder);
  // An absolute target has no meaning before the reference is done, so the move ends with 508
  // before speed or target is touched.
  if (!relative && a.ref_done == 0) {
    EndMotion(kMoveRequest, 508, 0);
    return;
  }
  SetCommand(kCmdRun, true);
  SetSpeedWord(static_cast<std::uint16_t>(speed));
  std::int32_t sent = target;
  const std::int32_t r = round_up_.load(std::memory_order_relaxed);
  // Keeps a rotating axis turning in the direction of the round-up's sign. With 3600, encoder 3500
  // and target 100, 3700 is sent: 200 forward instead of 3400 back. A target already ahead is sent
  // unchanged.
  if ((r < 0 && encoder < target) || (r > 0 && target < encoder)) {
    // Added in 64 bits, because a target near the 32-bit limit would overflow a signed 32-bit
    // addition.
    sent = static_cast<std::int32_t>(static_cast<std::int64_t>(target) + r);
    if (DebugLevel() >= 2)
      LogPrint(GetLog(), LogCategory(), "Roundup adjustment: encoder=%d cur_pos=%d new_pos=%d",
               encoder, target, sent);
  }
  // Run, speed and target are now set but neither positioning bit is raised here; RunMoveWait
  // handles the states that follow.
  SetTargetPosition(sent);
  Go(kMoveWaitPower);
}

void VEK196::EndMove(int code, int sub) {
  SetCommand(kCmdRelativePos | kCmdAbsolutePos, false);
  const std::int32_t r = round_up_.load(std::memory_order_relaxed);
  // A failed move is not folded: it ends at once with its own code, as does any move without a
  // round-up.
  if (code != 0 || r == 0) {
    if (power_timeout_.load(std::memory_order_relaxed) == 0) SetCommandWord(0);
    Axis(0)->actual_value = Encoder();
    EndRequest(kMoveRequest, code, sub);
    return;
  }
  // A rotating axis: the count is folded back into one turn (the sign follows the position).
  if (power_timeout_.load(std::memory_order_relaxed) == 0) SetCommandWord(0);
  // The fold uses the commanded position, not the measured one. With 3600, 3700 becomes 100; with
  // -3600, -100 stays -100, since % keeps the sign of the dividend.
  SetTargetPosition(TargetPosition() % r);
  // Raised after the command word was cleared, which would have wiped this bit out. The restarted
  // timer then bounds the wait for confirmation in RunMove.
  SetCommand(kCmdSetEncoder, true);
  RestartTimer();
  Go(kMoveResetEncoder);
}

int VEK196::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  if (const int r = CheckIdentity(); r != 0) return r;
  ReadVersion("VEK196");
  // Any difference leads to an update, even a lower file version; board version 999 is left alone.
  // Result 1 ends the start-up before any configuration.
  if (UpdateIf([](int board, int file) { return board != 999 && file != board; })) return 1;

  acc->BeginConfiguration();
  // Defaults go out before the configuration file is loaded, so a value the file gives for the
  // same entry is the last one written.
  const ObjectRecord objects[] = {
      {k2071Config, 0x05, 2, nullptr, 10000, nullptr},
      {k2071Config, kSubAcceleration, 2, nullptr, 2000, nullptr},
      {k2071Config, kSubDeceleration, 2, nullptr, 2000, nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  acc->WriteObjects(objects);

  std::string path;
  {
    std::lock_guard lock(config_mu_);
    // Working on a copy keeps the lock from being held during the load.
    path = config_file_;
  }
  QELaxis& a = *Axis(0);
  config_word_ = kDefaultAxisConfig;
  if (!path.empty()) {
    // A file error ends the start-up with its own code, before the configuration word is written.
    if (const int r = LoadConfigFile(*this, path.c_str(), false, nullptr); r != 0) return r;
    ReadConfigWord();
  } else {
    // Remembered as sent, so BeginHome queues these speeds again only after they change.
    home_high_sent_ = a.home_params[1];
    home_low_sent_ = a.home_params[0];
    WriteValue(*this, k2071Config, kSubHomeSpeed1, 2, static_cast<std::uint16_t>(home_high_sent_),
               nullptr);
    WriteValue(*this, k2071Config, kSubHomeSpeed2, 2, static_cast<std::uint16_t>(home_low_sent_),
               nullptr);
    if (Firmware() > 105)
      WriteValue(*this, k2071Config, kSubInvertHome, 1,
                 invert_home_switch_.load(std::memory_order_relaxed) ? 1 : 0, nullptr);
  }
  // Settings only add bits: a brake setting of false does not clear a brake bit already in the
  // word.
  if (brake_.load(std::memory_order_relaxed)) config_word_ |= kConfigBrake;
  const std::int32_t minimum = a.settings[QELaxis::kSoftLimitMin];
  const std::int32_t maximum = a.settings[QELaxis::kSoftLimitMax];
  // Equal bounds, such as 0 and 0, count as no limits given.
  if (minimum != maximum) RememberLimits(minimum, maximum);
  if (reverse_direction_.load(std::memory_order_relaxed) != 0) config_word_ |= kConfigReverse;
  // Written once, after the file and the settings have both contributed their bits.
  WriteValue(*this, k2071Config, kSubAxisConfig, 2, config_word_, nullptr);
  return 0;
}
