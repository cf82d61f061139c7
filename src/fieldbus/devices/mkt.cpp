// The AXOR MKT device: configuration, process data, start-up and the decoding
// of status, inputs and emergency messages with the drive's alarm table.

#include "fieldbus/devices/mkt.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "fieldbus/acc_dev.h"
#include "fieldbus/cia402.h"
#include "fieldbus/device_config.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace cia402 = fieldbus::cia402;

namespace {

// Brings one servo axis up over CANopen and turns what the drive reports into axis fields and
// errors. Startup runs first, with blocking transfers, and fixes the PDO layout that the byte
// offsets used elsewhere rely on. In the cycle, ReadInputs handles a changed emergency code and
// then unpacks the process image, while PumpSdo moves object transfers from a ring queue into the
// accessor's single asynchronous channel. An alarm goes through ReportDriveAlarm, which may first
// fetch its code through that queue, and ends in FinishAlarm, which stores the text and raises the
// error. SetConfig leaves its values in atomics for Startup and the motion code to pick up.
constexpr std::uint16_t kMarker = 0x30B1;
constexpr std::uint16_t kCanAddress = 0x3002;
constexpr std::uint16_t kMaxPositionError = 0x302A;
constexpr std::uint16_t kCommand = 0x3045;
constexpr std::uint16_t kTermination = 0x306D;
constexpr std::uint16_t kNameFirst = 0x306E; // to 3075h, two characters a word
constexpr int kNameWords = 8;
constexpr std::uint8_t kCommandSave = 2;
// Sent low byte first, as CANopen does, the bytes 73h 61h 76h 65h spell the word in reading order.
constexpr std::uint32_t kStoreSignature = 0x65766173; // "save"
constexpr int kSaveWaitMs = 1000;
constexpr int kDefaultAnswers = 0;

// The names stand in the order of the State values in the header, so a state added there needs its
// name at the same position here; otherwise later states show under a wrong name.
const char *const kPhaseStates =
    "IDLE,JOG_INIT,JOG_WAIT_POWER1,JOG_WAIT_POWER2,JOG_WAIT_OPMODE,JOG_WAIT_"
    "EXEC,"
    "JOG_WAIT_RELEASE,JOG_WAIT_END,JOG_END,JOG_HALT_ACK,HOME_INIT,HOME_WAIT_"
    "POWER1,"
    "HOME_WAIT_POWER2,HOME_WAIT_OPMODE,HOME_WAIT_EXEC,HOME_WAIT_END,HOME_END,"
    "MOVE_INIT,"
    "MOVE_WAIT_OPMODE,MOVE_WAIT_POWER1,MOVE_WAIT_POWER2,MOVE_START,MOVE_START_"
    "ACK,"
    "MOVE_CHECK_NOT_TARGET,MOVE_WAIT,MOVE_END,MOVE_HALT_ACK,MOVE_QSTOP_ACK";

// Ends with a row whose text is null. In the 307Dh row the string is split after \xA0 because a
// hex escape takes as many hex digits as follow, and the "d" of "digital" would become part of it.
const DictionaryEntry kDictionary[] = {
    {0x3014, 0, "[fair]"},
    {0x3017, 0, "[kps] profile velocity"},
    {0x3018, 0, "[kis] profile velocity"},
    {0x3019, 0, "[kds] profile velocity"},
    {0x301A, 0, "[kfbfs] profile velocity"},
    {0x301B, 0, "[kPDfs] profile velocity"},
    {0x301F, 0, "[MaxSpeed]"},
    {0x3026, 0, "[KPDpos] profile position"},
    {0x3027, 0, "[KPSpos] profile position"},
    {0x3029, 0, "[KFFpos] profile position"},
    {0x302A, 0, "[PosErr] max allowed positioning error"},
    {0x302C, 0, "[PosCnt] equal to polarity position"},
    {0x3045, 0, "[COMAND]"},
    {0x3046, 0, "[configreg]"},
    {0x3047, 0, "[modeofop] operating mode"},
    {0x3049, 0, "[setswio] set digital I/O"},
    {0x304A, 0, "[resetswio] reset digital I/O"},
    {0x3057, 0, "[in3_set] digital IN 3 function"},
    {0x3068, 0, "[in2_set] digital IN 2 function"},
    {0x30B0, 0, "[in1_set] digital IN 1 function"},
    {0x3080, 0,
     "[in2_val] impostazione_ingr_dig_2 (secondo me dovrebbe essere ro)"},
    {0x3081, 0,
     "[in3_val] impostazione_ingr_dig_3\t(secondo me dovrebbe essere ro)"},
    {0x307D, 0,
     "[out1_set]\xA0"
     "digital OUT 1 function"},
    {0x6007, 0, "Abort connection option code"},
    {0x605A, 0, "Quick stop option code"},
    {0x605B, 0, "Shutdown option code"},
    {0x605C, 0, "Disable operation option code"},
    {0x605D, 0, "Halt option code"},
    {0x607E, 0, "Polarity"},
    {0x6067, 0, "Position Window"},
    {0x6068, 0, "Position Window Time"},
    {0x6098, 0, "Homing method"},
    {0, 0, nullptr},
};

// Describes the process image for display. The widths after each of 101-103 and 111-113 add up to
// 64 bits, one full PDO, with a minus sign on position and speed values. Example for 101: 32 bits
// of encoder, 16 single status bits, 8 of mode and 8 unnamed. The order follows kMaps in Startup,
// so a change to one needs the same change in the other.
const ACC_POINT kPoints[] = {
    {100, "Status"},
    {101, nullptr},
    {-32, "Encoder"},
    {1, "Ready"},
    {1, "On"},
    {1, "Enable"},
    {1, "Fault"},
    {1, "Vset"},
    {1, "QuickStop"},
    {1, "Disabled"},
    {1, "Warning"},
    {1, "Halt"},
    {1, "Remote"},
    {1, "Target"},
    {1, "Bit11"},
    {1, "Steady"},
    {1, "Error"},
    {1, "End"},
    {1, "Ref.Done"},
    {8, "OpMode"},
    {8, nullptr},
    {102, nullptr},
    {-32, "Encoder"},
    {-32, "Actual speed"},
    {103, nullptr},
    {1, "Neg.Limit"},
    {1, "Pos.Limit"},
    {1, "Home"},
    {29, nullptr},
    {16, "Error code"},
    {16, nullptr},
    {100, "Parms and cmds"},
    {111, nullptr},
    {-32, "Target Pos."},
    {32, "Move speed"},
    {112, nullptr},
    {32, "Acceleration"},
    {32, "Deceleration"},
    {113, nullptr},
    {-32, "Jog speed"},
    {1, "On"},
    {1, "Power"},
    {1, "QuickStop"},
    {1, "Enable"},
    {1, "Setpoint"},
    {1, "Imeediate"},
    {1, "Relative pos."},
    {1, "Fault reset"},
    {1, "Halt"},
    {1, "SetPoint"},
    {6, nullptr},
    {8, "OpMode"},
    {8, nullptr},
    {0, nullptr},
};

// Ignores case, so "configfile" matches "ConfigFile". Both strings must be non-null; SetConfig and
// GetText check their key first.
bool Is(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

} // namespace

namespace {
// One alarm as registered under error 500, with the code as its sub-code. FindAlarm searches the
// same table again when the alarm comes in.
struct AlarmRow {
  int code;
  const char *text;
  // 0 selects kDefaultAnswers when the constructor registers the row.
  int answers;
  // Marks a condition that FinishAlarm merely records while operation is not enabled; with
  // operation enabled it is raised like the others.
  bool warning;
};
// Codes 1-32 are the bits of the alarm word (bit n: code n + 1); the others
// emergency codes.
const AlarmRow kAlarms[] = {
    {1, "$u|bit 0: unknown", 0, false},
    {2, "$u|bit 1: unknown", 0, false},
    {3, "$u|In-rush bus alarm", 0, false},
    {4, "$u|Auxiliary voltage alarm", 0, false},
    {5, "$u|bit 4: unknown", 0, false},
    {6, "$u|STO alarm", 0, false},
    {7, "$u|Flash alarm 6", 0, false},
    {8, "$u|Flash alarm 7", 0, false},
    {9, "$u|bit 8: unknown", 0, false},
    {10, "$u|CanBus alarm", 0, false},
    {11, "$u|bit 10: unknown", 0, false},
    {12, "$u|EtherCat alarm", 0, false},
    {13, "$u|bit 12: unknown", 0, false},
    {14, "$u|bit 13: unknown", 0, false},
    {15, "$u|Unsuported Operation alarm", 0, false},
    {16, "$u|Speed Following Error alarm", 0, false},
    {17, "$u|Eeprom alarm", 0, false},
    {18, "$u|Overcurrent alarm", 0, false},
    {19, "$u|Drive temperature alarm", 0, false},
    {20, "$u|bit 19: unknown", 0, false},
    {21, "$u|Encoder alarm", 0, false},
    {22, "$u|I2t drive alarm", 0, false},
    {23, "$u|Motor temperature alarm", 0, false},
    {24, "$u|bit 23: unknown", 0, false},
    {25, "$u|Min voltage alarm", 0, false},
    {26, "$u|bit 25: unknown", 0, false},
    {27, "$u|bit 26: unknown", 0, false},
    {28, "$u|bit 27: unknown", 0, false},
    {29, "$u|Overvoltage alarm", 0, false},
    {30, "$u|Following error alarm", 0, false},
    {31, "$u|Limit switch alarm", 0, false},
    {32, "$u|bit 31: unknown", 0, false},
    {0x2200, "$u|Brake overcurrent", 0, false},
    {0x2310, "$u|Overcurrent", 0, false},
    {0x2300, "$u|I2t drive", 0, false},
    {0x3000, "$u|Regenerative resistance", 0, false},
    {0x3001, "$u|Pre-alarm recovery", 0, false},
    {0x3002, "$u|In-rush bus", 0, false},
    {0x3003, "$u|Auxiliary voltage", 0, false},
    {0x3200, "$u|Power voltage out of range", 0, true},
    {0x4200, "$u|Drive temperature", 0, false},
    {0x4201, "$u|Motor temperature", 0, false},
    {0x4202, "$u|PCB temperature", 0, false},
    {0x5520, "$u|Flash alarm", 0, false},
    {0x5530, "$u|Eeprom alarm", 0, false},
    {0x6320, "$u|Parameter out of range", 0, false},
    {0x7000, "$u|Mechanical brake", 0, false},
    {0x7300, "$u|Hall alarm", 0, false},
    {0x7303, "$u|Resolver temperature", 0, false},
    {0x7305, "$u|Encoder alarm", 0, false},
    {0x8000, "$u|Limit switch", 0, false},
    {0x8130, "$u|CanBus alarm", 0, false},
    {0x8611, "$u|Following error", 0, false},
    {0xFF00, "$u|Homing error", 0, false},
    {0xFF07, "$u|Nstop alarm", 0, false},
    {0xFF08, "$u|Pstop alarm", 0, false},
    {0xFF09, "$u|Power requested while STO active", kErrorContinue, false},
};
} // namespace

MKT *MKT::Create(const char *name, int unit_id, const char *address,
                 FieldBusManager &manager) {
  return NewOrNull([&] { return new MKT(name, unit_id, address, manager); });
}

MKT::MKT(const char *name, int unit_id, const char *address,
         FieldBusManager &manager)
    : QELdrv(name, unit_id), manager_(&manager) {
  // Without an accessor the object still exists, only with no PDOs attached. That is why
  // ResetFault, PumpSdo, ReadInputs and Startup test accessor() before using it.
  if (ACC_DEV *acc = CreateAccessor(&manager, Name(), address, this)) {
    acc->supervision = ACC_DEV::kHeartbeat;
    acc->AddRxPDO(&rx_[0], 0x180, 0);
    acc->AddRxPDO(&rx_[1], 0x280, ACC_DEV::kRxDirect);
    acc->AddRxPDO(&rx_[2], 0x380, ACC_DEV::kRxDirect);
    acc->AddTxPDO(&tx_[0], 0x200);
    acc->AddTxPDO(&tx_[1], 0x300);
    acc->AddTxPDO(&tx_[2], 0x400);
  }
  // Gives homing and moves a default limit of 90 seconds; RunHome and RunMove read it from the
  // settings in each waiting cycle, so a later change takes effect at once.
  Axis(0)->settings[QELaxis::kMotionTimeoutMs] = 90000;
  SetPointTable(kPoints, sizeof kPoints);
  phase_.DefineFromList(Name(), kPhaseStates);
  // Sub-code 0 is the fallback text, used when the drive delivers no code. The loop then adds one
  // entry per table row, so that RaiseError(500, code) finds its own text.
  RegisterError(this, 500, 0, 0, 0, "$u|<Driver error>", 0);
  for (const auto &row : kAlarms)
    RegisterError(this, 500, row.code, 0, 0, row.text,
                  row.answers != 0 ? row.answers : kDefaultAnswers);
}

MKT::~MKT() = default;

namespace {
// Returns null for a code not in the table, 0 included; callers must handle that.
const AlarmRow *FindAlarm(int code) {
  for (const AlarmRow &row : kAlarms)
    if (row.code == code)
      return &row;
  return nullptr;
}
} // namespace

std::uint32_t MKT::AlarmWordOf(const EmergencyMessage &m) {
  // Frame bytes 3-7 are the manufacturer bytes data[0..4].
  const std::uint32_t b4 = m.data[1], b5 = m.data[2], b6 = m.data[3],
                      b7 = m.data[4];
  // The two halves of the word arrive high half first, each with its low byte first. Example:
  // data[1] = 02h and the rest 0 gives 00020000h, which is bit 17 and so code 18, the overcurrent
  // alarm.
  return b5 << 24 | b4 << 16 | b7 << 8 | b6;
}

std::string MKT::DictionaryNameOf(const std::string &path) {
  const std::size_t slash = path.find('/');
  if (slash == std::string::npos)
    return "";
  // The cut to 15 characters comes before the search for the dot, so a dot further along has no
  // effect. Examples: "cfg/motor12.ccr" gives "motor12", and "cfg/averyveryverylongname.ccr" gives
  // "averyveryverylo". Fifteen characters leave at least one zero byte in the drive's 16-byte name
  // field, which is where ReadDriveName stops.
  std::string name = path.substr(slash + 1, 15);
  if (const std::size_t dot = name.find('.'); dot != std::string::npos)
    name.resize(dot);
  return name;
}

std::int32_t MKT::ToDrive(std::int32_t v) const {
  // The product is formed in 64 bits, since speed times counts can exceed 32 bits, and the
  // division truncates towards zero. Example with 4096 counts: 3000 rpm gives 12288000 / 60 =
  // 204800, and 1 rpm gives 68.
  return static_cast<std::int32_t>(std::int64_t{v} * scale_counts_.load() / 60);
}

// Offset 4 follows from the PDO maps: a 32-bit object comes first both here (6064h) and in the
// third transmit PDO (60FFh), and the 16-bit word comes after it.
std::uint16_t MKT::StatusWord() const { return platform::LoadLe16(Rx(0) + 4); }
std::uint16_t MKT::ControlWord() const { return platform::LoadLe16(Tx(2) + 4); }
void MKT::SetControlWord(std::uint16_t cw) {
  platform::StoreLe16(Tx(2) + 4, cw);
}

// Returns 1 in each case, also for a null or unknown key, so the result does not tell whether a
// key was accepted. Values meant for Startup, such as the scaling in its object table or the
// position window, reach the drive when Startup next runs.
int MKT::SetConfig(const char *key, ConfigArg first, ConfigArg second,
                   ConfigArg) {
  if (key == nullptr)
    return 1;
  const auto n = [](const ConfigArg &a) {
    return static_cast<std::int32_t>(a.Int());
  };
  if (Is(key, "AdjustJogSpeed")) {
    jog_step_ = n(second);
    // Set after the step, with release order, so that the loop sees the new step once it sees the
    // flag; Execute takes the flag with acquire.
    jog_adjust_pending_.store(true, std::memory_order_release);
  } else if (Is(key, "ConfigFile")) {
    config_file_.Set(first.Text());
  } else if (Is(key, "EncoderScaling")) {
    scale_revolutions_ = n(first);
    scale_counts_ = n(second);
  } else if (Is(key, "PowerTimeout")) {
    power_timeout_ms_ = n(first);
  } else if (Is(key, "MillimetersPerRound")) {
    mm_per_round_ = n(first);
  } else if (Is(key, "HomePosition")) {
    home_position_ = n(first);
    // The position must be stored before the flag and the flag before the home request: RunHome
    // looks at the flag in its first step to decide whether to home on the present position.
    home_position_pending_.store(true, std::memory_order_release);
    Home(0, kKeep, kKeep);
  } else if (Is(key, "PositionWindow")) {
    window_ = n(first);
    window_time_ms_ = n(second);
  } else if (Is(key, "SW Inhibit Time")) {
    status_inhibit_ms_ = n(first);
  } else if (Is(key, "CAN Address")) {
    can_address_ = n(first);
  } else if (Is(key, "ImmediateSetpoint")) {
    immediate_setpoint_ = static_cast<std::uint8_t>(first.Int());
  } else if (Is(key, "HomingMethod")) {
    homing_method_ = static_cast<std::int8_t>(first.Int());
  }
  return 1;
}

int MKT::GetText(const char *key, std::span<char> out, int) {
  if (key == nullptr)
    return 0;
  const bool error = Is(key, "ErrorMessage");
  if (!error && !Is(key, "WarningMessage"))
    return 0;
  // The buffer is emptied even when nothing is held, so the caller does not read an old text. With
  // an empty span the return value still says whether a message is held.
  if (!out.empty())
    out[0] = '\0';
  // Keeps the loop from changing the string while it is being copied out.
  std::lock_guard lock(text_mutex_);
  const bool held = error ? error_code_ != 0 : warning_code_ != 0;
  if (held && !out.empty())
    std::snprintf(out.data(), out.size(), "%s",
                  (error ? error_text_ : warning_text_).c_str());
  return held ? 1 : 0;
}

bool MKT::ResetFault() {
  if (ACC_DEV *acc = accessor()) {
    // A CiA 402 drive acts on the rising edge of the reset bit, so the word goes back to 0
    // afterwards; otherwise the next reset would show no edge.
    acc->WriteValue(cia402::k6040Controlword, 0, 2, cia402::kControlFaultReset,
                    nullptr);
    acc->WriteValue(cia402::k6040Controlword, 0, 2, 0, nullptr);
  }
  Axis(0)->error_word2 = 0;
  return true;
}

void MKT::BindDigitalInput(int, int point, std::uint8_t *variable) {
  // Points 1 to 16 are the upper half of the 32-bit input object 60FDh, whose lower half holds the
  // limit and home switches; hence the extra offset of 2. Example: point 10 is bit 1 of byte 3. A
  // point outside the range is ignored without a log line.
  if (point < 1 || point > 16)
    return;
  MutableBindings().AddDigitalInput(variable, Rx(2) + 2 + (point - 1) / 8,
                                    (point - 1) % 8);
}

void MKT::BindDigitalOutput(int module, int point, std::uint8_t *) {
  // Nothing in the drive's process data could carry it; an entry would write a
  // stray byte.
  LogPrint(GetLog(), LogCategory(),
           "Digital output %d:%d refused: the drive has no outputs", module,
           point);
}

// Appends to a ring of eight entries: with head 6 and three entries, the next one goes to slot (6
// + 3) % 8 = 1. Entries leave in the order they came, which RunHome relies on. The ring has no
// lock and belongs to the loop's thread.
void MKT::QueueSdo(const QueuedSdo &sdo) {
  if (queue_count_ == kQueueSize) {
    LogPrint(GetLog(), LogCategory(), "SDO queue full: %04Xh sub %d dropped",
             sdo.index, sdo.sub);
    return;
  }
  queue_[(queue_head_ + queue_count_) % kQueueSize] = sdo;
  ++queue_count_;
}

// First collects the answer to the transfer under way, then posts the next entry. While an answer
// is outstanding it returns at once and nothing new is started. ReadInputs and Execute both call
// it, so up to two steps can happen in a cycle.
void MKT::PumpSdo() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return;
  if (sdo_busy_) {
    SdoResult result;
    if (acc->TakeSdoResult(&result) != ACC_DEV::SdoState::Done)
      return;
    sdo_busy_ = false;
    // Keeps the homing method the drive had before homing, so that EndHome can write it back.
    if (!in_flight_.write && in_flight_.index == cia402::k6098HomingMethod &&
        result.ok)
      saved_method_ = static_cast<std::uint8_t>(result.Value());
    if (!in_flight_.write && in_flight_.index == cia402::k603FErrorCode &&
        pending_alarm_message_ != nullptr) {
      const char *message = pending_alarm_message_;
      // Cleared before FinishAlarm runs, so that a later alarm can ask for the code again.
      pending_alarm_message_ = nullptr;
      // A failed read counts as code 0, which has no table row; the alarm is then raised as the
      // general driver error instead of being lost.
      const int code =
          result.ok ? static_cast<int>(result.Value() & 0xFFFF) : 0;
      Axis(0)->error_word2 = code;
      FinishAlarm(message, code);
    }
  }
  if (queue_count_ == 0)
    return;
  const QueuedSdo &next = queue_[queue_head_];
  const bool posted =
      next.write
          ? acc->PostSdoWrite(next.index, next.sub, next.length, next.value)
          : acc->PostSdoRead(next.index, next.sub, next.length);
  // A refused post leaves the entry at the head of the ring, and the next call tries it again.
  if (!posted)
    return;
  in_flight_ = next;
  sdo_busy_ = true;
  queue_head_ = (queue_head_ + 1) % kQueueSize;
  --queue_count_;
}

// With code 0 the alarm is finished later, when PumpSdo receives the answer to 603Fh. Only the
// pointer to the message is kept until then, so the string must live that long; string literals
// do.
void MKT::ReportDriveAlarm(const char *message, int code) {
  if (code == 0) {
    Axis(0)->error_word2 = 0;
    // One question is open at a time. A second report without a code, arriving before the answer,
    // is merged into the first, and the first message is the one logged.
    if (pending_alarm_message_ == nullptr) {
      pending_alarm_message_ = message;
      QueueSdo({cia402::k603FErrorCode, 0, 2, false, 0});
    }
    return;
  }
  Axis(0)->error_word2 = code;
  FinishAlarm(message, code);
}

void MKT::FinishAlarm(const char *message, int code) {
  const AlarmRow *row = FindAlarm(code);
  if (row != nullptr) {
    // The + 3 skips the "$u|" prefix, which belongs to the registered error text and not to the
    // text GetText hands out.
    std::lock_guard lock(text_mutex_);
    (row->warning ? warning_text_ : error_text_) = row->text + 3;
  }
  LogPrint(GetLog(), LogCategory(), "%s error 0x%04X!", message, code);
  // Decides how 3200h, the one warning row, is treated: with operation not enabled it is just
  // stored, with operation enabled it raises error 500.
  const bool enabled = (ControlWord() & cia402::kControlEnableOperation) != 0;
  if (row != nullptr && row->warning && !enabled) {
    warning_code_ = code;
    return;
  }
  error_code_ = code;
  // This alarm has an error number of its own instead of a sub-code of 500.
  if (code == 0xFF09)
    RaiseError(515, 0, 0, 0);
  else
    RaiseError(500, code, 0, 0);
}

void MKT::ReadInputs() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return;
  QELaxis &a = *Axis(0);
  const EmergencyMessage emergency = acc->LastEmergency();
  // The last emergency stays readable in the accessor, so only a change of code is acted on. The
  // same code is not reported again until a different one, or 0, has come in between.
  if (emergency.code != last_emergency_) {
    if (emergency.code != 0) {
      a.fault_reset_request = 1;
      a.fault = 1;
      if (emergency.code == 0x1000) {
        const std::uint32_t word = AlarmWordOf(emergency);
        // The lowest set bit is the one reported, and the test for 0 is needed because
        // __builtin_ctz is undefined there. Example: 00020008h has bits 3 and 17 set, so code 4 is
        // reported.
        if (word != 0)
          ReportDriveAlarm("Fault", __builtin_ctz(word) + 1);
      } else {
        ReportDriveAlarm("Emergency", emergency.code);
      }
    } else {
      // Code 0 means the drive has no error left. The reset pulse is sent when operation is still
      // commanded.
      if (ControlWord() & cia402::kControlEnableOperation) {
        // The loop never blocks: the reset pulse goes through the SDO queue.
        QueueSdo(
            {cia402::k6040Controlword, 0, 2, true, cia402::kControlFaultReset});
        QueueSdo({cia402::k6040Controlword, 0, 2, true, 0});
        a.error_word2 = 0;
      }
      std::lock_guard lock(text_mutex_);
      error_code_ = 0;
      warning_code_ = 0;
      error_text_.clear();
      warning_text_.clear();
    }
    last_emergency_ = emergency.code;
  }
  PumpSdo();

  const std::uint16_t status = StatusWord();
  a.fault = (status & cia402::kStatusFault) != 0;
  a.ready = (status & cia402::kStatusVoltageEnabled) != 0 &&
            (status & cia402::kStatusFault) == 0;
  // Fault and ready were already taken from the image above. With no PDO in this cycle the
  // switches, position and speed below keep their last values.
  if (acc->ReceivedThisCycle() == 0)
    return;
  const std::uint32_t inputs = platform::LoadLe32(Rx(2));
  a.home_input = (inputs & static_cast<std::uint32_t>(home_mask_)) != 0;
  a.neg_limit = (inputs & static_cast<std::uint32_t>(neg_limit_mask_)) != 0;
  a.pos_limit = (inputs & static_cast<std::uint32_t>(pos_limit_mask_)) != 0;
  a.device_status[1] = (status & cia402::kStatusModeBit12) != 0;
  a.actual_value = static_cast<std::int32_t>(platform::LoadLe32(Rx(1)));
  a.actual_velocity = static_cast<std::int32_t>(platform::LoadLe32(Rx(1) + 4));
}

// Needs an accessor, which Startup makes sure of. The marker is cleared first, because a
// save-pending marker would make the next Startup save again; this also drops a homed marker.
void MKT::SaveToEeprom() {
  ACC_DEV *acc = accessor();
  if (DebugLevel() >= 1)
    LogPrint(GetLog(), LogCategory(), "Saving parms to EEPROM");
  acc->WriteValue(kMarker, 0, 2, 0, nullptr);
  acc->WriteValue(kCommand, 0, 1, kCommandSave, nullptr);
  acc->WriteValue(0x1010, 1, 4, kStoreSignature, nullptr);
  // Blocks for a full second, so that the next transfer does not reach the drive sooner.
  platform::SleepMs(kSaveWaitMs);
}

std::string MKT::ReadDriveName() {
  std::string name;
  for (int i = 0; i < kNameWords; ++i) {
    // Starts as zeros, so a read that fills in nothing ends the name instead of adding stray
    // characters.
    std::uint8_t word[2] = {};
    accessor()->ReadSDO(static_cast<std::uint16_t>(kNameFirst + i), 0, 2, word,
                        true);
    // The first character is in the high byte: 4142h reads as "AB".
    const std::uint16_t w = platform::LoadLe16(word);
    for (const char c :
         {static_cast<char>(w >> 8), static_cast<char>(w & 0xFF)}) {
      if (c == '\0')
        return name;
      name += c;
    }
  }
  return name;
}

// Writes all eight words and fills up with zeros, so nothing of a longer old name remains.
// Example: "M12" becomes 4D31h, 3200h and six zero words. Characters after the sixteenth are
// dropped.
void MKT::WriteDriveName(const std::string &name) {
  for (int i = 0; i < kNameWords; ++i) {
    const auto at = [&](std::size_t k) {
      return k < name.size() ? static_cast<std::uint8_t>(name[k])
                             : std::uint8_t{0};
    };
    const std::uint16_t w =
        static_cast<std::uint16_t>(at(2 * i) << 8 | at(2 * i + 1));
    accessor()->WriteValue(static_cast<std::uint16_t>(kNameFirst + i), 0, 2, w,
                           nullptr);
  }
}

// The order of the steps matters: saving clears the marker, so the homed check comes after the
// first two possible saves, and the forced homing method comes after the configuration file, which
// may set the same object. The result is 0 except when loading the configuration file fails.
int MKT::Startup() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return 0;
  const std::int32_t counts = scale_counts_;
  const std::int32_t refresh = Axis(0)->settings[QELaxis::kPositionRefreshMs];
  // Ends with an all-zero row. The quick stop deceleration 6085h is 5000 rpm/s in drive units:
  // 4096 × 5000 / 60 = 341333. The ramps 6083h and 6084h start at 1 and are later overwritten
  // through the second transmit PDO.
  const ObjectRecord objects[] = {
      {0x6085, 0, 4, nullptr,
       static_cast<std::uint32_t>(std::int64_t{counts} * 5000 / 60), nullptr},
      {0x6083, 0, 4, nullptr, 1, nullptr},
      {0x6084, 0, 4, nullptr, 1, nullptr},
      {0x6092, 1, 4, nullptr, static_cast<std::uint32_t>(counts), nullptr},
      {0x6092, 2, 4, nullptr,
       static_cast<std::uint32_t>(scale_revolutions_.load()), nullptr},
      {0x6067, 0, 4, nullptr, static_cast<std::uint32_t>(window_.load()),
       nullptr},
      {0x6068, 0, 2, nullptr,
       static_cast<std::uint16_t>(window_time_ms_.load()), nullptr},
      {0x3FFF, 1, 4, nullptr, 1, nullptr},
      {0x6007, 0, 2, nullptr, 3, nullptr},
      {0x605E, 0, 2, nullptr, 2, nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  // Inhibit times in CANopen count in steps of 100 µs, hence the factor 10 on the milliseconds of
  // the statusword: 5 ms becomes 50.
  const PdoCommRecord comm[] = {
      {2, 1, 0x180, 255, status_inhibit_ms_ * 10, -1},
      {2, 2, 0x280, 255, refresh * 10, -1},
      {2, 3, 0x380, 255, 0, -1},
      {2, 4, 0, -1, -1, -1},
      {1, 1, 0x200, 255, -1, -1},
      {1, 2, 0x300, 255, -1, -1},
      {1, 3, 0x400, 255, -1, -1},
      {1, 4, 0, -1, -1, -1},
      {0, 0, 0, 0, 0, 0},
  };
  // Each entry holds index, sub-index and length in bits: 60640020h is 6064h, sub 0, 32 bits. The
  // order fixes the offsets used by StatusWord, ControlWord, ModeDisplay and the setters, so both
  // have to change together.
  static constexpr PdoMapRecord kMaps[] = {
      {2, 1, {0x60640020, 0x60410010, 0x60610008}},
      {2, 2, {0x60640020, 0x606C0020}},
      {2, 3, {0x60FD0020, 0x603F0010}},
      {1, 1, {0x607A0020, 0x60810020}},
      {1, 2, {0x60830020, 0x60840020}},
      {1, 3, {0x60FF0020, 0x60400010, 0x60600008}},
      {0, 0, {}},
  };
  // Remembers what was downloaded, so that Execute sends the refresh time again only after it
  // changes.
  applied_refresh_ = refresh;

  // A configured address is written and the rest of the start-up is skipped. The marker left
  // behind makes a later Startup, run without that setting, save the address to EEPROM.
  if (const std::int32_t address = can_address_; address != 0) {
    acc->WriteValue(kMarker, 0, 2, kMarkerSavePending, nullptr);
    acc->WriteValue(kCanAddress, 0, 4, static_cast<std::uint32_t>(address),
                    nullptr);
    return 0;
  }
  std::uint8_t marker[2] = {};
  acc->ReadSDO(kMarker, 0, 2, marker, true);
  if (platform::LoadLe16(marker) == kMarkerSavePending)
    SaveToEeprom();

  std::uint8_t hardware[4] = {}, software[4] = {};
  acc->ReadSDO(0x1009, 0, 4, hardware, true);
  acc->ReadSDO(0x100A, 0, 4, software, true);
  char version[64];
  std::snprintf(version, sizeof version, "Axor-MKT Hw:%04X Sw:%04X",
                platform::LoadLe32(hardware),
                platform::LoadLe32(software) & 0xFFFF);
  SetVersionText(version);

  std::uint8_t termination[4] = {};
  acc->ReadSDO(kTermination, 0, 4, termination, true);
  const bool terminated = platform::LoadLe32(termination) != 0;
  LogPrint(GetLog(), LogCategory(), "CAN BUS Termination %s",
           terminated ? "enabled" : "disabled");
  if (terminated) {
    if (DebugLevel() >= 1)
      LogPrint(GetLog(), LogCategory(), "Disabling termination");
    acc->WriteValue(kTermination, 0, 4, 0, nullptr);
    SaveToEeprom();
  }

  // Startup can run more than once; the table is added the first time.
  if (GetDictionary(0).table == nullptr)
    AddDictionary(kDictionary, "ccr");
  acc->DownloadPDOConfig(comm, kMaps);
  acc->WriteObjects(objects);

  // Read again because a save above may have cleared the marker. Zeroing the buffer keeps the
  // earlier value from being taken for a new answer.
  std::memset(marker, 0, sizeof marker);
  acc->ReadSDO(kMarker, 0, 2, marker, true);
  if (platform::LoadLe16(marker) == kMarkerHomed)
    Axis(0)->ref_done = 1;
  ResetFault();

  const std::string path = config_file_.Get();
  if (!path.empty()) {
    const std::string wanted = DictionaryNameOf(path);
    const std::string stored = ReadDriveName();
    // The file is sent when its name differs from the one stored in the drive; changed content
    // under the same name is not noticed. The name is written after a successful load, so a failed
    // load is tried again at the next start, and before the save, so that both are stored
    // together.
    if (wanted != stored) {
      LogPrint(GetLog(), LogCategory(), "MKT send dict (%s!=%s)",
               wanted.c_str(), stored.c_str());
      LogPrint(GetLog(), LogCategory(), "MKT send motor dict (%s)",
               path.c_str());
      if (const int result =
              LoadConfigFile(*this, path.c_str(), false, nullptr);
          result != 0)
        return result;
      WriteDriveName(wanted);
      SaveToEeprom();
    }
  }

  std::uint8_t value[4] = {};
  acc->ReadSDO(kMaxPositionError, 0, 4, value, true);
  if (DebugLevel() >= 3)
    LogPrint(GetLog(), LogCategory(), "Max error=%d",
             static_cast<int>(platform::LoadLe32(value)));
  // Only a complete four-byte answer replaces the window that RunMove uses to judge the final
  // position.
  if (acc->ReadSDO(0x6067, 0, 4, value, true) == 4)
    drive_position_window_ =
        static_cast<std::int32_t>(platform::LoadLe32(value));
  if (DebugLevel() >= 3)
    LogPrint(GetLog(), LogCategory(), "Position window=%d",
             drive_position_window_);

  // 0 leaves the drive's own method alone. The cast sends a negative method as one byte: -1 goes
  // out as FFh.
  if (const int method = homing_method_; method != 0) {
    if (DebugLevel() >= 3)
      LogPrint(GetLog(), LogCategory(), "Forcing homing method to=%d", method);
    acc->WriteValue(cia402::k6098HomingMethod, 0, 1,
                    static_cast<std::uint8_t>(method), nullptr);
  }
  // Bits 0 to 2 of 60FDh, as CiA 402 defines them: negative limit, positive limit and home switch.
  neg_limit_mask_ = 1;
  pos_limit_mask_ = 2;
  home_mask_ = 4;
  power_off_timer_.start = 0;
  return 0;
}
