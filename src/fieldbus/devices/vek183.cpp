/*
 * Drives a single positioning axis by supplying the board-specific steps of the AxisBoard state
 * machines. ReadInputs unpacks the received PDOs into axis 0, and Execute sets the command bits
 * around a run of the machines, whose homing, search and move steps are defined here and queue
 * parameter writes. The second PDO pair also carries level sensors, valves and environment bytes,
 * which are bound as plain I/O. Startup picks the ready bit by firmware, writes the configuration
 * and reads back the ramps, which WriteRamps then uses to send nothing but changes.
 */
#include "fieldbus/devices/vek183.h"

#include <strings.h>

#include <cstring>

#include "fieldbus/device_config.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"

namespace {

const char* const kStateNames[] = {"IDLE",
                                   "HOME_INIT",
                                   "HOME_SET_PARMS",
                                   "HOME_SEARCH_START",
                                   "HOME_SEARCH_WAIT",
                                   "HOME_SEARCH_END",
                                   "HOME_EXECUTE",
                                   "HOME_WAIT_EXEC",
                                   "HOME_WAIT_END",
                                   "HOME_END",
                                   "JOG_INIT",
                                   "JOG_START",
                                   "JOG_WAIT_ENABLE",
                                   "JOG_WAIT_EXEC",
                                   "JOG_WAIT_RELEASE",
                                   "JOG_WAIT_END",
                                   "JOG_END",
                                   "MOVE_INIT",
                                   "MOVE_WAIT_POWER",
                                   "MOVE_START",
                                   "MOVE_WAIT",
                                   "MOVE_END",
                                   nullptr};

// Ordered by bit of the inputs byte: entry 1 is HOME, as kInputHome is bit 1.
const char* const kInputNames[] = {"READY ", "HOME ", "LIMIT_H ", "LIMIT_L ", "DO_OK"};

constexpr std::uint8_t kInputHome = 1u << 1;
constexpr std::uint8_t kInputLimitH = 1u << 2;
constexpr std::uint8_t kInputLimitL = 1u << 3;

// The first number is a width in bits and a null name skips that many, so the rows of a PDO must
// add up to the real layout. After 102 come 16 skipped bits, eight inputs and eight more skipped,
// which puts "Temperature" at byte 4, where ReadInputs fetches it. The level sensors start again
// at 102 to show those first 16 bits.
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
    {1, "STO"},
    {2, nullptr},
    {8, "Error"},
    {8, "Parm error"},
    {32, "Encoder"},
    {102, nullptr},
    {16, nullptr},
    {1, "Aux In"},
    {1, "Home"},
    {1, "Limit H"},
    {1, "Limit L"},
    {1, "Dout Failure"},
    {1, "Ready"},
    {1, nullptr},
    {1, "Mot.Pwr.Supply"},
    {8, nullptr},
    {8, "Temperature"},
    {8, "Humidity"},
    {16, "PTC"},
    {points::kRow, "Level sensors"},
    {102, nullptr},
    {1, "Min Level 1"},
    {1, "Max Level 1"},
    {1, "Min Level 2"},
    {1, "Max Level 2"},
    {1, "Min Level 3"},
    {1, "Max Level 3"},
    {1, "Min Level 4"},
    {1, "Max Level 4"},
    {1, "Min Level 5"},
    {1, "Max Level 5"},
    {1, "Min Level 6"},
    {1, "Max Level 6"},
    {1, "Min Level 7"},
    {1, "Max Level 7"},
    {1, "Min Level 8"},
    {1, "Max Level 8"},
    {points::kRow, "Cmds and parms"},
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
    {1, "Encoder req"},
    {6, nullptr},
    {15, "Speed"},
    {1, "Reverse"},
    {32, "Target Pos."},
    {points::kRow, "Valves"},
    {112, nullptr},
    {1, "Vi 1"},
    {1, "Vi 2"},
    {1, "Vi 3"},
    {1, "Vi 4"},
    {1, "Vr 1"},
    {1, "Vr 2"},
    {1, "Vr 3"},
    {1, "Vr 4"},
    {1, "Vi 5"},
    {1, "Vi 6"},
    {1, "Vi 7"},
    {1, "Vi 8"},
    {1, "Vr 5"},
    {1, "Vr 6"},
    {1, "Vr 7"},
    {1, "Vr 8"},
    {0, nullptr},
};

// Filled by position, so the order must follow AxisBoard::States. The three home search states are
// absent because RunHomeSearch handles them here.
constexpr AxisBoard::States kStates = {
    VEK183::kIdle,           VEK183::kJogStart,   VEK183::kJogWaitEnable, VEK183::kJogWaitExec,
    VEK183::kJogWaitRelease, VEK183::kJogWaitEnd, VEK183::kJogEnd,        VEK183::kMoveWaitPower,
    VEK183::kMoveStart,      VEK183::kMoveWait,   VEK183::kMoveEnd,       VEK183::kHomeWaitExec,
    VEK183::kHomeWaitEnd,    VEK183::kHomeEnd,    VEK183::kHomeInit,      VEK183::kHomeSetParms,
    VEK183::kHomeExecute,    VEK183::kMoveInit,   VEK183::kMoveEnd,
    AxisBoard::kCmdStopJog | AxisBoard::kCmdStartJog,
    2,
};

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// Delivers the raw bytes of a pointer, not text, and leaves a buffer too small for one untouched.
// memcpy is used because a char buffer need not be aligned for a pointer.
void StoreAddress(std::span<char> out, const void* address) {
  if (out.size() >= sizeof address) std::memcpy(out.data(), &address, sizeof address);
}

}  // namespace

VEK183* VEK183::Create(const char* name, int unit_id, const char* address,
                       FieldBusManager& manager) {
  return NewOrNull([&] { return new VEK183(name, unit_id, address, manager); });
}

VEK183::VEK183(const char* name, int unit_id, const char* address, FieldBusManager& manager)
    : AxisBoard(name, unit_id, address, {"VEK183", "VK183", 6, false}, kStates, kStateNames,
                manager) {
  SetPointTable(kPoints, sizeof kPoints);
  AddDictionary(ConfigDictionary(false), "ccr");
}

// The valves are the first two bytes of the second transmit PDO, low byte first on any host.
std::uint16_t VEK183::ValveWord() const { return platform::LoadLe16(tx_[1]); }

// The file name and the threshold take effect at the next Startup. "AI Threshold" is read from the
// second argument, the others from the first. The string needs the mutex; the numbers are atomics.
int VEK183::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg) {
  if (key == nullptr) return 1;
  if (Is(key, "ConfigFile")) {
    std::lock_guard lock(config_mu_);
    config_file_ = first.Text();
  } else if (Is(key, "PowerTimeout")) {
    power_timeout_.store(static_cast<std::int32_t>(first.Int()), std::memory_order_relaxed);
  } else if (Is(key, "AI Threshold")) {
    ai_threshold_.store(static_cast<std::int32_t>(second.Int()), std::memory_order_relaxed);
  }
  return 1;
}

// Returns 0 even for the keys it answers, so the result does not tell whether the buffer was
// filled.
int VEK183::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr) return 0;
  const auto copy = [&](const char* text) {
    if (!out.empty()) std::snprintf(out.data(), out.size(), "%s", text);
  };
  const QELaxis& a = *Axis(0);
  if (Is(key, "ErrorMessage")) {
    copy("");
  } else if (Is(key, "WarningMessage")) {
    // Missing driver power outranks a disabled motor when both apply.
    copy(a.emergency != 0 ? "Driver power missing" : a.ready == 0 ? "Motor disabled" : "");
  } else if (Is(key, "D.IN PDO Address")) {
    StoreAddress(out, rx_[1]);
  } else if (Is(key, "D.OUT PDO Address")) {
    StoreAddress(out, tx_[1]);
  } else if (Is(key, "ENV Status Address")) {
    StoreAddress(out, environment_);
  }
  return 0;
}

// These four names are bits 0-3 of byte 2, right behind the level sensors. Any other name, null
// included, goes to QELdrv.
void VEK183::BindInput(int axis, const char* name, std::uint8_t* variable) {
  static constexpr const char* kNames[] = {"Aux In", "Home", "Limit H", "Limit L"};
  for (int bit = 0; bit < 4; ++bit) {
    if (name != nullptr && Is(name, kNames[bit])) {
      BindInputBit(rx_[1], 8, 2, bit, variable);
      return;
    }
  }
  QELdrv::BindInput(axis, name, variable);
}

// The module number serves the refusal message alone. Points 1-16 are the level sensors, and point
// 17 is byte 2, bit 0, the same bit as "Aux In".
void VEK183::BindDigitalInput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || !BindInputBit(rx_[1], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital input", module, n);
}

// Points 1-16 are the valves in table order: 5 is "Vr 1" and 9 is "Vi 5".
void VEK183::BindDigitalOutput(int module, int n, std::uint8_t* variable) {
  if (n < 1 || !BindOutputBit(tx_[1], 8, (n - 1) / 8, (n - 1) % 8, variable))
    Refuse("digital output", module, n);
}

// Binds to environment_ rather than to the PDO, because temperature (1) and humidity (2) arrive as
// single bytes and the variable has 16 bits; ReadInputs widens them.
void VEK183::BindAnalogInput(int module, int n, std::uint16_t* variable) {
  if (n < 1 || n > 2 || variable == nullptr) {
    Refuse("analog input", module, n);
    return;
  }
  MutableBindings().AddAnalogInput(variable, &environment_[n - 1]);
}

void VEK183::ReadInputs() {
  QELaxis& a = *Axis(0);
  const std::uint8_t inputs = InputsByte();
  environment_[0] = rx_[1][4];
  environment_[1] = rx_[1][5];
  a.actual_value = Encoder();
  a.ref_done = Status(kStatusRefDone) ? 1 : 0;
  a.emergency = Status(kStatusEmergency) ? 1 : 0;
  // Which bit means ready depends on the firmware found by Startup. The halt input is its exact
  // opposite.
  const bool ready = (inputs & ReadyMask()) != 0;
  a.ready = ready ? 1 : 0;
  a.halt_input = ready ? 0 : 1;
  a.home_input = (inputs & kInputHome) != 0 ? 1 : 0;
  a.pos_limit = (inputs & kInputLimitH) != 0 ? 1 : 0;
  a.neg_limit = (inputs & kInputLimitL) != 0 ? 1 : 0;
}

void VEK183::Execute() {
  if (accessor() == nullptr) return;
  QELaxis& a = *Axis(0);
  LogWords(InputsByte(), kInputNames, 5);
  SetCommand(kCmdUnlockBrake, a.unlock_brake != 0);

  // Idle: idle before the machines ran and still after; a motion's end shows in the next cycle.
  const int state = PhaseState();
  RunMachines();

  if (state == kIdle && PhaseState() == kIdle) {
    // The board takes limits only once it is referenced.
    if (Status(kStatusRefDone)) SendLimitsIfChanged();
    // Power drives the run bit in idle alone; homing and moves raise it themselves, and a change
    // of a.power must not drop it halfway.
    SetCommand(kCmdRun, a.power != 0);
  }
  // The reset follows the error status, so it is withdrawn as soon as the board reports the error
  // gone.
  SetCommand(kCmdResetError, Status(kStatusError));
  // Comes last, after the machines and the limits have had their turn to queue writes.
  PumpSdo();
}

// The value is remembered when queued, not when the board confirms it. A move with the
// acceleration the last homing used therefore queues nothing.
void VEK183::WriteRamps(int acc, int dec) {
  if (acc != acc_sent_) {
    QueueWrite(kSubAcceleration, 2, acc);
    acc_sent_ = acc;
  }
  if (dec != dec_sent_) {
    QueueWrite(kSubDeceleration, 2, dec);
    dec_sent_ = dec;
  }
}

// The search runs in reverse, whatever direction is configured.
std::uint16_t VEK183::SearchSpeed() {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(Axis(0)->home_params[1]) |
                                    kSpeedReverse);
}

// home_params[1] serves twice, as the first home speed and as the search speed.
void VEK183::BeginHome() {
  QELaxis& a = *Axis(0);
  QueueWrite(kSubHomeSpeed1, 2, a.home_params[1]);
  QueueWrite(kSubHomeSpeed2, 2, a.home_params[0]);
  WriteRamps(a.homing_acc, a.homing_dec);
  SetCommand(kCmdRun, true);
  SetSpeedWord(SearchSpeed());
  if (DebugLevel() >= 2) LogPrint(GetLog(), LogCategory(), "Home");
}

// An axis already standing on the home sensor skips the search.
int VEK183::HomeAfterParameters() {
  return (InputsByte() & kInputHome) != 0 ? kHomeExecute : kHomeSearchStart;
}

void VEK183::RunHomeSearch(int state) {
  const bool log1 = DebugLevel() >= 1;
  switch (state) {
    case kHomeSearchStart:
      // One timer start serves both limits of the wait state, so the motion timeout includes the
      // time the board takes to begin.
      RestartTimer();
      SetCommand(kCmdStartJog, true);
      SetSpeedWord(SearchSpeed());
      Go(kHomeSearchWait);
      break;
    case kHomeSearchWait:
      // Dropping the start bit once the board executes also disarms the start timeout, which
      // requires that bit. After that timeout the break skips the sensor test, so a finished
      // homing is not moved on to another state.
      if (Status(kStatusExecute)) {
        SetCommand(kCmdStartJog, false);
      } else if ((CommandWord() & kCmdStartJog) != 0 && Elapsed(kStartTimeoutMs)) {
        if (log1) LogPrint(GetLog(), LogCategory(), "Home Execution Begin Timeout (search phase)");
        EndHome(502, 0);
        break;
      }
      if ((InputsByte() & kInputHome) != 0) {
        SetCommand(kCmdStopJog, true);
        RestartTimer();
        Go(kHomeSearchEnd);
      } else if (Elapsed(MotionTimeoutMs())) {
        if (log1) LogPrint(GetLog(), LogCategory(), "Home Execution Timeout (Sensor not found)");
        EndHome(505, 1);
      }
      break;
    // The timer was restarted at the sensor, so the stop command has 20 ms to act before the
    // actual homing begins.
    case kHomeSearchEnd:
      if (Elapsed(20)) Go(kHomeExecute);
      break;
    default:
      break;
  }
}

// Idle and kMoveInit begin a new move; in other states the shared wait steps of the base carry on.
void VEK183::RunMove() {
  if (PhaseState() != kIdle && PhaseState() != kMoveInit) {
    RunMoveWait();
    return;
  }
  QELaxis& a = *Axis(0);
  const bool relative = a.move_type != 0;
  const std::int32_t target = a.move_target;
  const std::int32_t speed = a.move_speed;
  if (DebugLevel() >= 2)
    LogPrint(GetLog(), LogCategory(), "%s Move Request Position=%d Speed=%d Encoder=%d",
             relative ? "Relative" : "Absolute", target, speed, static_cast<int>(a.actual_value));
  // An absolute target means nothing before homing, so it ends with 508 before any command is
  // changed. A relative move needs no reference. The flag is the one ReadInputs last stored.
  if (!relative && a.ref_done == 0) {
    EndMove(508, 0);
    return;
  }
  // Ramps, speed and target are in place before the machine advances; the position start bits are
  // not set here.
  WriteRamps(a.move_acc, a.move_dec);
  SetCommand(kCmdRun, true);
  SetSpeedWord(static_cast<std::uint16_t>(speed));
  SetTargetPosition(target);
  Go(kMoveWaitPower);
}

// Clears the whole command word, brake and run bits included; Execute sets those again from the
// axis fields, the run bit once idle. EndMove drops just the two position bits.
void VEK183::EndJog(int code, int sub) {
  SetCommandWord(0);
  EndRequest(kJogRequest, code, sub);
}

void VEK183::EndMove(int code, int sub) {
  SetCommand(kCmdRelativePos | kCmdAbsolutePos, false);
  // Refreshed before the request ends, so that whoever sees it finished finds the final position.
  Axis(0)->actual_value = Encoder();
  EndRequest(kMoveRequest, code, sub);
}

int VEK183::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 0;
  if (const int r = CheckIdentity(); r != 0) return r;
  ReadVersion("VEK183");
  const int firmware = Firmware();
  // Firmware 9999 is handled like one below 104: old ready bit and no update check.
  if (firmware < 104 || firmware == 9999) {
    ready_mask_.store(kReadyOldFirmware, std::memory_order_relaxed);
  } else {
    ready_mask_.store(kReadyNewFirmware, std::memory_order_relaxed);
    if (UpdateIf([](int board, int file) { return file > board; })) return 1;
  }

  acc->BeginConfiguration();
  // Fixed values go out before the configuration file is loaded, so the file has the last word.
  // The all-zero record ends the list.
  const ObjectRecord objects[] = {
      {k2071Config, 0x04, 2, nullptr, 1, nullptr},
      {k2071Config, 0x05, 2, nullptr, 1250, nullptr},
      {k2071Config, 0x0B, 4, nullptr, 100, nullptr},
      {k2071Config, 0x1C, 1, nullptr, 55, nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  acc->WriteObjects(objects);

  std::string path;
  {
    std::lock_guard lock(config_mu_);
    path = config_file_;
  }
  // Starts from the default each time, so a word from an earlier start-up does not linger when no
  // file is set.
  config_word_ = kDefaultAxisConfig;
  if (!path.empty()) {
    if (const int r = LoadConfigFile(*this, path.c_str(), false, nullptr); r != 0) return r;
    ReadConfigWord();
  }
  QELaxis& a = *Axis(0);
  // With the low byte of the options at zero, bits 0 and 1 are added: 0x0100 would become 0x0103.
  if ((a.settings[QELaxis::kOptions] & 0xFF) == 0) config_word_ |= 0x0003;
  WriteValue(*this, k2071Config, kSubAxisConfig, 2, config_word_, nullptr);

  // Zero counts as not configured and leaves the board's own threshold.
  if (const std::int32_t threshold = ai_threshold_.load(std::memory_order_relaxed); threshold != 0)
    WriteValue(*this, 0x2011, 0x10, 2, static_cast<std::uint16_t>(threshold), nullptr);

  // Read after the file, which may have changed the ramps. A short or failed read keeps the
  // previous value.
  std::uint8_t ramp[2] = {};
  if (acc->ReadObject(k2071Config, kSubAcceleration, 2, ramp, nullptr) == 2)
    acc_sent_ = platform::LoadLe16(ramp);
  if (acc->ReadObject(k2071Config, kSubDeceleration, 2, ramp, nullptr) == 2)
    dec_sent_ = platform::LoadLe16(ramp);
  // Ramps left at zero adopt the board's value. If it reports 500, move_acc becomes 500 and
  // WriteRamps sees no difference to send.
  for (Relaxed<std::int32_t>* acc_field : {&a.jog_acc, &a.move_acc, &a.homing_acc})
    if (*acc_field == 0) *acc_field = acc_sent_;
  for (Relaxed<std::int32_t>* dec_field : {&a.jog_dec, &a.move_dec, &a.homing_dec})
    if (*dec_field == 0) *dec_field = dec_sent_;
  return 0;
}
