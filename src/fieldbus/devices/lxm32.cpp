// The Lexium 32 device: construction, process data, configuration and text keys, drive-error
// reporting and the start-up with its dictionary download. The motion machines are in
// lxm32_motion.cpp.

#include "fieldbus/devices/lxm32.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fieldbus/device_config.h"
#include "fieldbus/devices/lxm32_bytes.h"
#include "fieldbus/devices/lxm32_tables.h"
#include "frameworklib/automation/qelauto.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

namespace {

// The drive's access-level code ("KVOR") that unlocks its restricted commands.
constexpr std::uint32_t kAccessLevelCode = 0x4B564F52;
// Object 3001h sub 29 restarts the drive on this pattern. The alternating bits make an
// accidental write of a counter or a small setting unable to restart the drive.
constexpr std::uint16_t kWarmStartCode = 0xA55A;
// 301Ch sub 9 reads this when a parameter that takes effect only after a restart was changed.
constexpr std::uint16_t kRestartRequired = 4366;
// The drive's commands of 3004h read back non-zero while they run; polled every 100 ms.
constexpr int kCommandPollMs = 100;
// With the 100 ms pause this gives a command about 10 seconds, plus the time of the reads, before
// RunDriveCommand gives up.
constexpr int kCommandPolls = 100;
constexpr int kNameObjects = 4;  // 3001h subs 39 to 42, four characters each

bool Is(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool StartsWith(const char* text, const char* prefix) {
  return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

void CopyOut(std::span<char> out, const char* text) {
  if (out.empty()) return;
  std::snprintf(out.data(), out.size(), "%s", text);
}

// The name a configuration file leaves in the drive: the path after its first folder separator
// (the whole path when it has none), at most 15 characters, cut at the first '.'.
std::string StoredNameOf(const std::string& path) {
  // "cfg/axis1.xml" gives "axis1", while "a/b/c.xml" gives "b/c" because the cut is at the first
  // separator.
  const std::size_t separator = path.find_first_of("/\\");
  std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  // Fifteen characters leave at least one zero in the 16 bytes that the drive stores.
  // DownloadDictionary compares this shortened name, so two files that differ later in the name
  // count as the same.
  name = name.substr(0, 15);
  if (const std::size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace

using lxm32::Get16;
using lxm32::Get32;
using lxm32::Put16;
using lxm32::Put32;

// The three factories differ in the variant they pass, which selects the name, the point tables
// and the extra dictionaries and mappings.
LXM32* LXM32::CreateLXM32i(const char* name, int unit_id, const char* address, const char* options,
                           FieldBusManager& manager) {
  return NewOrNull([&] { return new LXM32(name, unit_id, address, kLXM32i, options, manager); });
}

LXM32* LXM32::CreateLXM32M(const char* name, int unit_id, const char* address, const char* options,
                           FieldBusManager& manager) {
  return NewOrNull([&] { return new LXM32(name, unit_id, address, kLXM32M, options, manager); });
}

LXM32* LXM32::CreateLXM32A(const char* name, int unit_id, const char* address, const char* options,
                           FieldBusManager& manager) {
  return NewOrNull([&] { return new LXM32(name, unit_id, address, kLXM32A, options, manager); });
}

const char* LXM32::VariantName(int variant) {
  switch (variant) {
    case kLXM32i:
      return "LXM32i";
    case kLXM32M:
      return "LXM32M";
    case kLXM32A:
      return "LXM32A";
    default:
      return "Undefined";
  }
}

LXM32::LXM32(const char* name, int unit_id, const char* address, int variant, const char* options,
             FieldBusManager& manager)
    : QELdrv(name, unit_id), manager_(&manager), variant_(variant) {
  // Null options count as none. The words are searched with strstr, so they may stand anywhere in
  // the text but must match in case.
  const char* text = options != nullptr ? options : "";
  anticipation_ = std::strstr(text, "EnableAnticipation") != nullptr;
  // Ramps and position registers exclude each other in the process data, so one option decides
  // both.
  ramps_in_pdo_ = !anticipation_;
  iom_analog_out_ = std::strstr(text, "EnableIOManalogOUT") != nullptr;

  // The done event of axis 0 is created signalled with the axis record.
  if (ACC_DEV* acc = CreateAccessor(&manager, Name(), address, this)) {
    acc->supervision |= ACC_DEV::kNodeGuarding;
    // Status and mode are queued (every change counts); position and inputs only the latest.
    acc->AddRxPDO(rx_[0], 0x180, 0);
    acc->AddRxPDO(rx_[1], 0x280, 0);
    acc->AddRxPDO(rx_[2], 0x380, ACC_DEV::kRxDirect);
    acc->AddRxPDO(rx_[3], 0x480, ACC_DEV::kRxDirect);
    // Gives identifiers 0x200, 0x300, 0x400 and 0x500 to tx_[0] to tx_[3].
    for (int i = 0; i < 4; ++i) acc->AddTxPDO(tx_[i], 0x200 + 0x100 * i);
  }

  QELaxis& a = *Axis(0);
  a.settings[QELaxis::kMotionTimeoutMs] = 90000;

  AppendPointTable(lxm32::StatusPoints());
  AppendPointTable(lxm32::ParameterPoints());
  // The table choice depends on the option flags and the variant, which therefore have to be set
  // before this point.
  AppendPointTable(anticipation_ ? lxm32::PositionRegisterPoints() : lxm32::RampPoints());
  AppendPointTable(variant_ == kLXM32M ? lxm32::Lxm32mIoPoints() : lxm32::BaseIoPoints());

  phase_.DefineFromList(Name(), lxm32::kPhaseStates);

  RegisterError(this, 500, 0, 0, 0, "$u|<Driver error>", 0);
  // A row without flags of its own gets restart plus maintenance; the hexadecimal display of the
  // code is added in either case.
  for (const lxm32::DriveErrorRow& row : lxm32::DriveErrors())
    RegisterError(
        this, 500, row.code, 0, 0, row.text,
        (row.flags != 0 ? row.flags : kErrorRestart | kErrorMaintenance) | kErrorHexSubCodes);
}

LXM32::~LXM32() = default;

// The Rx and Tx indexes count from 0, so Rx(0) is receive PDO 1. Offsets are in bytes: status at
// 0, register status at 2, position at 4.
std::uint16_t LXM32::Status() const { return Get16(Rx(0), 0); }
// The mode is a signed byte, as negative CiA 402 modes are the manufacturer's: 0xFF reads as -1.
int LXM32::ModeDisplay() const { return static_cast<std::int8_t>(Rx(1)[0]); }
std::uint16_t LXM32::RegisterStatus() const { return Get16(Rx(0), 2); }
std::int32_t LXM32::Rx1Position() const { return Get32(Rx(0), 4); }
std::int32_t LXM32::Rx3Velocity() const { return Get32(Rx(2), 4); }
std::uint16_t LXM32::Control() const { return Get16(Tx(3), 0); }
void LXM32::SetControl(std::uint16_t cw) { Put16(Tx(3), 0, cw); }
void LXM32::SetTargetPosition(std::int32_t target) {
  Put32(Tx(1), 0, target);
  // Keeps a copy of the target placed in the process data.
  sent_target_ = target;
}
void LXM32::SetProfileVelocity(std::int32_t speed) { Put32(Tx(1), 4, speed); }
void LXM32::SetTargetVelocity(std::int32_t velocity) { Put32(Tx(3), 4, velocity); }
std::int32_t LXM32::TargetVelocity() const { return Get32(Tx(3), 4); }

// 150 percent becomes 1500, or -1500 when positive is false. The product is formed in 64 bits and
// then clamped, so 4000 percent gives 32767 instead of wrapping.
void LXM32::SetTargetTorque(int percent, bool positive) {
  // 0.1 % units in 16 bits.
  const std::int64_t tenths = std::clamp<std::int64_t>(std::int64_t{percent} * 10, -32768, 32767);
  Put16(Tx(3), 2,
        static_cast<std::uint16_t>(static_cast<std::int16_t>(positive ? tenths : -tenths)));
}

void LXM32::SetChannelWords(std::uint16_t first, std::uint16_t second) {
  Put16(Tx(0), 0, first);
  Put16(Tx(0), 2, second);
}

void LXM32::SetRegisterValues(std::int32_t first, std::int32_t second) {
  Put32(Tx(2), 0, first);
  Put32(Tx(2), 4, second);
}

// A failed read gives 0, which callers cannot tell from a real 0. The bytes are little-endian: 34
// 12 is 0x1234. An answer of another length counts as a failure.
std::uint32_t LXM32::ReadUnsigned(std::uint16_t index, std::uint8_t sub, int length) {
  ACC_DEV* acc = accessor();
  std::uint8_t bytes[4] = {};
  if (acc == nullptr || length < 1 || length > 4) return 0;
  if (acc->ReadObject(index, sub, length, bytes, nullptr) != length) return 0;
  return lxm32::GetLe(bytes, length);
}

bool LXM32::WriteUnsigned(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value) {
  ACC_DEV* acc = accessor();
  return acc != nullptr && acc->WriteValue(index, sub, length, value, nullptr);
}

// The result is 1 for unknown keys too, so a caller learns nothing from it about a misspelt key.
int LXM32::SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) {
  if (key == nullptr) return 1;
  const auto number = [](const ConfigArg& a) { return static_cast<int>(a.Int()); };
  if (Is(key, "AdjustJogSpeed")) {
    // The loop owns the target velocity and the adjust timer; it applies the step next cycle.
    jog_step_ = number(second);
    // The step is stored before the flag with release order, so a loop that acquires the flag also
    // sees the new step.
    jog_adjust_pending_.store(true, std::memory_order_release);
  } else if (Is(key, "JerkLimitation")) {
    jerk_ = number(first);
    // Makes Startup write the jerk value to the drive; without it Startup takes the drive's own
    // value into jerk_.
    jerk_set_ = true;
  } else if (StartsWith(key, "ConfigFile")) {
    // Text after a colon is a motor type: the entry is used when Startup finds a motor of that
    // type. Without a colon the file is the default.
    const char* colon = std::strchr(key, ':');
    std::lock_guard lock(config_mutex_);
    if (colon != nullptr)
      motor_config_files_.emplace(colon + 1, first.Text());  // the first entry for a type stays
    else
      config_file_ = first.Text();
  } else if (Is(key, "MotorConfigFile")) {
    std::lock_guard lock(config_mutex_);
    motor_config_file_ = first.Text();
  } else if (Is(key, "EncoderScaling")) {
    // Startup writes this scaling to the drive when both parts are non-zero; otherwise it replaces
    // both with the values read from the drive.
    scale_numerator_ = number(first);
    scale_denominator_ = number(second);
  } else if (Is(key, "PowerTimeout")) {
    power_timeout_ms_ = number(first);
  } else if (Is(key, "MillimetersPerRound")) {
    // Text allows a fraction such as "12.5", which an integer argument cannot carry.
    millimeters_per_round_ =
        first.IsText() ? std::strtod(first.Text(), nullptr) : static_cast<double>(first.Int());
  } else if (Is(key, "HomePosition")) {
    home_position_ = number(first);
    // The position is stored first and the flag published after it, before the homing request is
    // made.
    home_position_set_.Store(true, std::memory_order_release);
    Home(0, kKeep, kKeep);
  } else if (Is(key, "IOM Inhibit Time")) {
    iom_inhibit_ms_ = number(first);
  } else if (Is(key, "ForwardPositionRegister") || Is(key, "ReversePositionRegister")) {
    Relaxed<int>* reg = Is(key, "ForwardPositionRegister") ? forward_register_ : reverse_register_;
    reg[1] = number(second);
    reg[2] = number(third);
    reg[0] = number(first);
  } else if (Is(key, "MoveToLastPositionIfWithinRange")) {
    // This key and the next one wait for the move, so the call can block for as long as the motion
    // takes. Whether the move succeeded is not passed on.
    MoveToLastPositionIfWithinRange(number(first), number(second));
  } else if (Is(key, "MoveToLastRequestedPosition")) {
    MoveToLastRequestedPosition(number(first), number(second));
  } else if (Is(key, "InvalidateLastRequestedPosition")) {
    last_requested_valid_ = false;
  } else if (Is(key, "AllowAbsolutePositioningWithoutHome")) {
    allow_absolute_without_home_ = true;
  }
  return 1;
}

// Makes a relative move back to the last end position when it is less than range away. False means
// that no move was made or that it did not finish properly.
bool LXM32::MoveToLastPositionIfWithinRange(int range, int speed) {
  QELaxis& a = *Axis(0);
  const std::int64_t last = last_end_position_;
  const std::int64_t position = rx3_position_;
  std::int64_t d = last - position;
  if (last < 1 && position > 0) {
    // The end position lies just below 0 of a modulo range of one encoder turn.
    const std::int64_t numerator = scale_numerator_;
    // With numerator 1 and denominator 16 a turn is 16 and the range 524288. For an end position
    // of 0 and a position of 524280, d is -2 + 8 = 6. A zero numerator gives a turn of 0 instead
    // of a division by zero.
    const std::int64_t turn = numerator != 0 ? scale_denominator_ / numerator : 0;
    d = last - 2 + (turn * 32768 - position);
  }
  // The lower bound is one above INT32_MIN because std::abs of INT32_MIN does not fit in an int.
  const int diff = static_cast<int>(std::clamp<std::int64_t>(d, INT32_MIN + 1, INT32_MAX));
  LogPrint(GetLog(), LogCategory(), "MoveToLastPositionIfWithinRange=%d, range=%d", diff, range);
  // A move request that is still pending keeps its place: this one gives way to it.
  if (std::abs(diff) >= range || RequestPending(0, kMoveRequest)) return false;
  // Saved here and put back after the wait, so the value set for other moves survives this one.
  const std::int32_t extra = a.move_extra;
  Move(0, 1, diff, speed, a.move_acc, a.move_dec, 0);
  const bool done = WaitDone(0);
  a.move_extra = extra;
  return done;
}

bool LXM32::MoveToLastRequestedPosition(int range, int speed) {
  if (!last_requested_valid_) return false;
  const std::int64_t target = last_requested_position_;
  // The limit itself is excluded: with range 100 a distance of 99 moves and 100 does not. The
  // subtraction is done in 64 bits so that distant positions cannot overflow.
  if (std::llabs(target - std::int64_t{rx1_position_}) >= range) return false;
  QELaxis& a = *Axis(0);
  // Unlike the move by distance above, this passes the target position itself.
  Move(0, 0, static_cast<int>(target), speed, a.move_acc, a.move_dec, 0);
  return WaitDone(0);
}

double LXM32::EncoderResolution() const {
  const std::int32_t numerator = scale_numerator_;
  return numerator != 0 ? static_cast<double>(scale_denominator_) / numerator : 0.0;
}

std::string LXM32::MotorType() const {
  // Returns a copy made under the lock, because Startup may replace the string while another
  // thread asks for it.
  std::lock_guard lock(config_mutex_);
  return motor_type_;
}

std::string LXM32::ConfigFile() const {
  std::lock_guard lock(config_mutex_);
  return config_file_;
}

int LXM32::GetText(const char* key, std::span<char> out, int) {
  if (key == nullptr) return 0;
  if (Is(key, "EncoderResolution")) {
    const double resolution = EncoderResolution();
    // The buffer receives the raw bytes of a double, not text; one too small for it is left alone.
    // The return value is the same number without its fraction.
    if (out.size() >= sizeof resolution) std::memcpy(out.data(), &resolution, sizeof resolution);
    return static_cast<int>(resolution);
  }
  if (Is(key, "EncoderRange")) {
    const std::int64_t numerator = scale_numerator_;
    if (numerator == 0) return 0;  // no scaling known: no range
    // Multiplying before dividing keeps the precision, and two 31-bit factors fit in 64 bits.
    // Denominator 16384 over numerator 1 gives 268435455.
    return static_cast<int>((std::int64_t{scale_denominator_} * 2147483647 / numerator) / 131072);
  }
  if (Is(key, "ErrorMessage")) {
    const std::uint16_t code = last_drive_error_;
    if (code == 0) {
      CopyOut(out, "");
      return 0;
    }
    // UseDriveErrorCode rewrites the text under this lock, so it cannot change while it is being
    // formatted.
    std::lock_guard lock(config_mutex_);
    if (!out.empty()) std::snprintf(out.data(), out.size(), "E%04X %s", code, error_text_);
    return 1;
  }
  if (Is(key, "WarningMessage")) {
    // Reads the drive on the caller's thread, so the call takes as long as the transfer.
    warnings_ = ReadUnsigned(0x301C, 12, 4);
    const bool warning = (status_word_ & kStatusWarning) != 0;
    const char* text = "";
    if (warning) {
      // Several bits can be set at once; the first matching row wins, so the order of the table is
      // the priority. When no row matches, the text is empty but the result is still 1.
      for (const lxm32::WarningRow& row : lxm32::Warnings()) {
        if (row.mask & warnings_) {
          text = row.text;
          break;
        }
      }
    }
    CopyOut(out, text);
    return warning ? 1 : 0;
  }
  if (Is(key, "JerkLimitation")) return jerk_;
  if (Is(key, "MotorType")) {
    // The text is the answer here; the result is 0 even when a type is known.
    CopyOut(out, MotorType().c_str());
    return 0;
  }
  return 0;
}

// A CiA 402 drive resets a fault on the rising edge of the control bit, so a word of 0 goes first
// to make the edge and another follows to have the bit low for the next reset.
bool LXM32::ResetFault() {
  WriteUnsigned(fieldbus::cia402::k6040Controlword, 0, 2, 0);
  WriteUnsigned(fieldbus::cia402::k6040Controlword, 0, 2, fieldbus::cia402::kControlFaultReset);
  WriteUnsigned(fieldbus::cia402::k6040Controlword, 0, 2, 0);
  // From here GetText reports no error message until a new code is read.
  last_drive_error_ = 0;
  return true;
}

void LXM32::BindDigitalInput(int, int point, std::uint8_t* variable) {
  int byte = 0, bit = 0;
  // Points 1 to 9 fill byte 0 and the first bit of byte 1; point 10 starts anew at byte 2. Point 9
  // is byte 1, bit 0, and point 18 is byte 3, bit 0.
  if (point >= 1 && point <= 9) {
    byte = (point - 1) / 8;
    bit = (point - 1) % 8;
  } else if (point >= 10) {
    byte = 2 + (point - 10) / 8;
    bit = (point - 10) % 8;
  } else {
    return;
  }
  // Point 57 is the last that fits, in byte 7. Higher points are ignored without a message.
  if (byte < 8) MutableBindings().AddDigitalInput(variable, &Rx(3)[byte], bit);
}

void LXM32::BindDigitalOutput(int, int point, std::uint8_t* variable) {
  // Byte 4 carries points 1 to 8 and byte 6 points 10 to 17. Other numbers, 9 among them, bind
  // nothing.
  if (point >= 1 && point <= 8)
    MutableBindings().AddDigitalOutput(&Tx(0)[4], variable, point - 1);
  else if (point >= 10 && point <= 17)
    MutableBindings().AddDigitalOutput(&Tx(0)[6], variable, point - 10);
}

void LXM32::BindAnalogInput(int, int point, std::uint16_t* variable) {
  // The array is indexed in 16-bit words here, so words 2 and 3 are bytes 4 to 7 of the fourth
  // receive PDO.
  if (point == 11) MutableBindings().AddAnalogInput(variable, &rx_[3][2]);
  if (point == 12) MutableBindings().AddAnalogInput(variable, &rx_[3][3]);
}

void LXM32::BindAnalogOutput(int, int point, std::uint16_t* variable) {
  // Words 0 and 1 are the same four bytes that SetChannelWords writes.
  if (point == 11) MutableBindings().AddAnalogOutput(&tx_[0][0], variable);
  if (point == 12) MutableBindings().AddAnalogOutput(&tx_[0][1], variable);
}

bool LXM32::IsJogging(int) {
  const int state = PhaseState();
  // A request not yet taken up counts as jogging. The range test relies on the jog states standing
  // together in the enumeration, from kJogInit to kJogHaltWait.
  return RequestPending(0, kJogRequest) || (state >= kJogInit && state <= kJogHaltWait);
}

void LXM32::ReadInputs() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return;
  if (acc->LastEmergency().code != 0) {
    QueueRead(0x301C, 8, 4, SdoUse::SignalsLatched);  // its answer is logged
    // An empty message replaces the one handled, so the same emergency does not queue another read
    // in the next cycle.
    acc->StoreEmergency(EmergencyMessage{});
  }
  const std::uint32_t received = acc->ReceivedThisCycle();
  // Without new process data the axis keeps its values from the last cycle.
  if (received == 0) return;

  QELaxis& a = *Axis(0);
  const std::uint16_t inputs = Get16(Rx(3), 0);
  // The masks come from the input functions that Startup reads; a function assigned to no input
  // has mask 0 and stays false.
  a.home_input = (home_mask_ & inputs) != 0;
  a.neg_limit = (negative_limit_mask_ & inputs) != 0;
  a.pos_limit = (positive_limit_mask_ & inputs) != 0;

  const std::uint16_t status = Status();
  status_word_ = status;
  // A warning alone also takes away Ready, though it is not a fault.
  a.ready = (status & (kStatusFault | kStatusWarning)) == 0;
  a.ref_done = (status & kStatusReferenced) != 0;
  a.device_status[0] = (status & kStatusMotionEnd) != 0;
  a.device_status[1] = (status & kStatusModeBit12) != 0;
  const bool fault = (status & kStatusFault) != 0;
  a.fault = fault;
  // Reports on the change to fault, so a fault that lasts many cycles queues one read of the error
  // code.
  if (fault && !last_fault_) ReportDriveError("Fault");
  last_fault_ = fault;

  // A position of receive PDO 1 wins over the next receive PDO 3 once.
  if (received & 1u) {
    const std::int32_t position = Rx1Position();
    // The position is also copied into the buffer of receive PDO 3, so that rx3_position_ below
    // agrees with it.
    Put32(Rx(2), 0, position);
    a.actual_value = position;
    a.actual_velocity = Rx3Velocity();
    position_latched_ = true;
  } else {
    if (received & 4u) {
      // The first receive PDO 3 after a latched position is passed over and opens the latch; the
      // next one updates the position again.
      if (!position_latched_) a.actual_value = Get32(Rx(2), 0);
      position_latched_ = false;
    }
    a.actual_velocity = Rx3Velocity();
  }
  rx1_position_ = Rx1Position();
  rx3_position_ = Get32(Rx(2), 0);
}

// Starts the report without waiting: it clears the error word and queues a read of 603Fh, whose
// answer goes to UseDriveErrorCode. A given end step is placed behind the queued transfers.
void LXM32::ReportDriveError(const char* context, EndStep end, bool mark_fault) {
  Axis(0)->error_word2 = 0;
  QueueRead(fieldbus::cia402::k603FErrorCode, 0, 2, SdoUse::DriveError, context, mark_fault);
  if (end != nullptr) AfterTransfers(end);
}

void LXM32::UseDriveErrorCode(const SdoJob& job, std::uint16_t code) {
  Axis(0)->error_word2 = code;
  // Code 0 means that the drive names no error: nothing is raised, but a caller that asked for it
  // still gets the motion marked as ended by a fault.
  if (code == 0) {
    if (job.mark_fault) ended_by_fault_ = true;
    return;
  }
  const lxm32::DriveErrorRow* row = lxm32::FindDriveError(code);
  {
    // The lock covers just the text and is released before the logging and the raising. A code
    // without a row leaves the text empty, and GetText then shows the number alone.
    std::lock_guard lock(config_mutex_);
    std::snprintf(error_text_, sizeof error_text_, "%s", row != nullptr ? row->text + 3 : "");
  }
  LogPrint(GetLog(), LogCategory(), "%s error 0x%04X!", job.context, code);
  last_drive_error_ = code;
  RaiseError(code == 0x1300 ? 515 : 500, code, 0, 0);
}

// Runs on blocking transfers. A non-zero result ends the start: 7 without an accessor, otherwise
// what DownloadDictionary returned.
int LXM32::Startup() {
  ACC_DEV* acc = accessor();
  if (acc == nullptr) return 7;
  QELaxis& a = *Axis(0);
  const int debug = DebugLevel();

  const std::uint32_t program = ReadUnsigned(0x3001, 1, 4);
  const std::uint32_t version = ReadUnsigned(0x3001, 2, 2);
  const std::uint32_t revision = ReadUnsigned(0x3001, 4, 2);
  char text[128];
  // Program 912 with version 130 and revision 5 shows as "PR9.12 V01.30.05"; values that could not
  // be read show as zeros.
  std::snprintf(text, sizeof text, "%s PR%u.%02u V%02u.%02u.%02u", VariantName(variant_),
                program / 100, program % 100, version / 100, version % 100, revision);
  SetVersionText(text);

  // A start repeated after a warm start finds the dictionaries already there.
  if (!dictionaries_added_) {
    AddDictionary(lxm32::ParameterDictionary(), "ccr");
    if (variant_ == kLXM32M) {
      AddDictionary(lxm32::IoFunctionDictionary(), "ccr");
      AddDictionary(lxm32::EncoderDictionary(), "ccr");
      AddDictionary(lxm32::Iom1Dictionary(), "ccr");
      AddDictionary(lxm32::MotorDictionary(), "cfm");
    }
    dictionaries_added_ = true;
  }

  DownloadPdoConfiguration();
  acc->WriteObjects(lxm32::StartupObjects());
  for (std::int32_t& r : register_written_) r = 0;  // the object list cleared them
  // INT32_MIN stands for "nothing written yet", so that the next real ramp value differs from it.
  acc_written_ = dec_written_ = torque_ramp_written_ = INT32_MIN;
  ResetFault();
  if (anticipation_) SetRegisterValues(-1000000, 1000000);

  const std::uint32_t motor_id = ReadUnsigned(0x300D, 2, 4);
  std::string config_file;
  {
    std::lock_guard lock(config_mutex_);
    motor_type_ = lxm32::MotorTypeName(motor_id);
    // A file for the connected motor type replaces the default in config_file_ itself, so
    // ConfigFile() reports the file in use. The local copy lets the download run without holding
    // the lock.
    if (const auto it = motor_config_files_.find(motor_type_); it != motor_config_files_.end())
      config_file_ = it->second;
    config_file = config_file_;
  }
  if (!config_file.empty()) {
    // The result is non-zero after a warm start too, so nothing below runs until the start is
    // repeated.
    if (const int result = DownloadDictionary(config_file); result != 0) return result;
  }

  // Comes after the download, so a configured scaling overrides the one in the file, and without
  // one the values read back are those now in the drive.
  if (scale_numerator_ != 0 && scale_denominator_ != 0) {
    WriteUnsigned(0x3006, 7, 4, static_cast<std::uint32_t>(scale_denominator_.Load()));
    WriteUnsigned(0x3006, 8, 4, static_cast<std::uint32_t>(scale_numerator_.Load()));
  } else {
    scale_denominator_ = static_cast<std::int32_t>(ReadUnsigned(0x3006, 7, 4));
    scale_numerator_ = static_cast<std::int32_t>(ReadUnsigned(0x3006, 8, 4));
  }
  WriteUnsigned(0x3006, 6, 2, 1);

  standstill_window_ = static_cast<std::int32_t>(ReadUnsigned(0x3006, 64, 4));
  if (debug > 2)
    LogPrint(GetLog(), LogCategory(), "MON_p_win_usr=%d (standstill window)", standstill_window_);

  drive_current_limit_ = static_cast<int>(ReadUnsigned(0x300D, 6, 2));
  // The low 16 bits of the setting are kept undivided and written divided by 10: 250 writes 25. A
  // setting of 0 writes the drive's own limit instead.
  current_limit_written_ = a.settings[QELaxis::kCurrentLimit] & 0xFFFF;
  WriteUnsigned(0x3011, 12, 2,
                current_limit_written_ != 0
                    ? static_cast<std::uint32_t>(current_limit_written_ / 10)
                    : static_cast<std::uint32_t>(drive_current_limit_));

  if (jerk_set_)
    WriteUnsigned(0x3006, 13, 2, static_cast<std::uint32_t>(jerk_.Load()));
  else
    jerk_ = static_cast<int>(ReadUnsigned(0x3006, 13, 2));
  if (debug > 2)
    LogPrint(GetLog(), LogCategory(), "M_I_max=%d, CTRL_I_max=%d", drive_current_limit_,
             current_limit_written_ / 10);

  RestartPowerOffTimer();

  // Cleared first because a repeated start may find the functions on other inputs. Input 3 with
  // function 22 gives the positive limit mask 4; if two inputs have the same function, the higher
  // one counts.
  home_mask_ = positive_limit_mask_ = negative_limit_mask_ = 0;
  for (int input = 1; input <= 4; ++input) {
    const std::uint32_t function = ReadUnsigned(0x3007, static_cast<std::uint8_t>(input), 2);
    const std::uint16_t bit = static_cast<std::uint16_t>(1u << (input - 1));
    if (function == 21) home_mask_ = bit;
    if (function == 22) positive_limit_mask_ = bit;
    if (function == 23) negative_limit_mask_ = bit;
  }
  return 0;
}

void LXM32::DownloadPdoConfiguration() {
  ACC_DEV* acc = accessor();
  const QELaxis& a = *Axis(0);
  encoder_refresh_written_ = a.settings[QELaxis::kPositionRefreshMs];
  // Both times are held in milliseconds and passed in tenths of one: 5 ms becomes 50.
  const lxm32::CommRows comm =
      lxm32::PdoCommunication(encoder_refresh_written_ * 10, iom_inhibit_ms_ * 10);
  // The base mapping goes first; the mappings for the anticipation option and for the M variant
  // follow it.
  acc->DownloadPDOConfig(comm.rows, lxm32::BaseMapping());
  if (anticipation_) acc->DownloadPDOConfig(comm.rows, lxm32::AnticipationMapping());
  if (variant_ == kLXM32M) acc->DownloadPDOConfig(nullptr, lxm32::Lxm32mMapping(iom_analog_out_));
}

// Joins four objects of four characters into one string, with a spare byte for the terminator. The
// accessor must exist, which Startup has checked before it gets here.
std::string LXM32::ReadStoredName() {
  char name[kNameObjects * 4 + 1] = {};
  ACC_DEV* acc = accessor();
  for (int i = 0; i < kNameObjects; ++i)
    acc->ReadObject(0x3001, static_cast<std::uint8_t>(39 + i), 4, name + 4 * i, "4");
  name[kNameObjects * 4] = '\0';
  return name;
}

void LXM32::WriteStoredName(const std::string& name) {
  // The zero fill clears what a longer old name left behind: "axis1" is sent as "axis", then "1"
  // with three zeros, then two blocks of zeros.
  char text[kNameObjects * 4] = {};
  std::memcpy(text, name.data(), std::min(name.size(), sizeof text));
  ACC_DEV* acc = accessor();
  for (int i = 0; i < kNameObjects; ++i)
    acc->WriteObject(0x3001, static_cast<std::uint8_t>(39 + i), 4, text + 4 * i, "4");
}

// Writes the command and polls the same object until it reads 0. It sleeps between polls, so it
// belongs on the start thread and not in the loop.
bool LXM32::RunDriveCommand(std::uint16_t index, std::uint8_t sub, std::uint32_t value) {
  const int length = index == 0x3004 && sub == 1 ? 2 : 4;
  if (!WriteUnsigned(index, sub, length, value)) return false;
  for (int poll = 0; poll < kCommandPolls; ++poll) {
    platform::SleepMs(kCommandPollMs);
    std::uint8_t bytes[4] = {};
    // The accessor is known to exist here, since the write would have failed without it. A failed
    // read ends the command at once instead of using up another poll.
    if (accessor()->ReadObject(index, sub, length, bytes, nullptr) != length) return false;
    if (lxm32::GetLe(bytes, length) == 0) return true;
  }
  LogPrint(GetLog(), LogCategory(), "LXM32 object 0x%04X:%d stays busy", index, sub);
  return false;
}

// Sends the configuration when the name stored in the drive differs from the one expected. Returns
// 0 to go on, 1 after a warm start, 7 when a drive command fails, or the error of LoadConfigFile.
int LXM32::DownloadDictionary(const std::string& config_file) {
  const std::string stored = ReadStoredName();
  const std::string expected = StoredNameOf(config_file);
  {
    std::lock_guard lock(config_mutex_);
    dictionary_name_ = stored;
  }
  // The name alone decides: a file changed under the same name is not sent again.
  if (stored == expected) return 0;
  LogPrint(GetLog(), LogCategory(), "LXM32 send dict (%s!=%s)", expected.c_str(), stored.c_str());

  std::string motor_file;
  {
    std::lock_guard lock(config_mutex_);
    motor_file = motor_config_file_;
  }
  bool motor_sent = false;
  if (!motor_file.empty()) {
    // The access code has to come before the commands of 3004h, and the motor file is loaded
    // between the two commands on sub 16.
    WriteUnsigned(0x3001, 11, 4, kAccessLevelCode);
    if (!RunDriveCommand(0x3004, 16, 4)) return 7;
    LogPrint(GetLog(), LogCategory(), "LXM32 send motor dict (%s)", motor_file.c_str());
    if (const int result = LoadConfigFile(*this, motor_file.c_str(), false, nullptr); result != 0)
      return result;
    if (!RunDriveCommand(0x3004, 16, 3)) return 7;
    if (!RunDriveCommand(0x3004, 15, 64)) return 7;
    motor_sent = true;
  }
  // A failure here leaves the old name in the drive, so the next start sends everything again.
  if (const int result = LoadConfigFile(*this, config_file.c_str(), false, nullptr); result != 0)
    return result;
  // The name goes in before the parameters are saved, so an interrupted save is done again.
  WriteStoredName(expected);
  {
    std::lock_guard lock(config_mutex_);
    dictionary_name_ = expected;
  }
  if (DebugLevel() != 0) LogPrint(GetLog(), LogCategory(), "Saving parms to EEPROM");
  if (!RunDriveCommand(0x3004, 1, 1)) return 7;

  // Motor data leads to a restart even when the drive does not ask for one.
  if (ReadUnsigned(0x301C, 9, 2) == kRestartRequired || motor_sent) {
    char text[96];
    std::snprintf(text, sizeof text, "%s dictionary updated. Restarting...", Name());
    AutoProgressText(text);
    if (DebugLevel() != 0) {
      LogPrint(GetLog(), LogCategory(), "Restart required");
      LogPrint(GetLog(), LogCategory(), "Set access level");
    }
    WriteUnsigned(0x3001, 11, 4, kAccessLevelCode);
    LogPrint(GetLog(), LogCategory(), "Execute warmstart");
    WriteUnsigned(0x3001, 29, 2, kWarmStartCode);
    // The bus is stopped after the warm start is sent, as that write still needs it. On the
    // repeated start the stored name matches, so the download is skipped and the start runs
    // through.
    StopFieldBus(manager_);
    return 1;
  }
  return 0;
}
