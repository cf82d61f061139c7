// The Unidrive M200 device: process data, the jog machine and the start-up with
// its mapping, communication and configuration downloads.

#include "fieldbus/devices/m200.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "fieldbus/acc_dev.h"
#include "fieldbus/device_config.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

// Reached in two ways: cyclically as the first word of transmit image 0, and by SDO in ResetFault.
// The bits below hold for both.
constexpr std::uint16_t kControlParameter = 0x2006; // 06.042
constexpr std::uint8_t kControlSub = 42;
constexpr std::uint16_t kControlEnable = 1u << 0;
constexpr std::uint16_t kControlReverse = 1u << 4;
constexpr std::uint16_t kControlRun = 1u << 5;
constexpr std::uint16_t kControlAuto = 1u << 7;
constexpr std::uint16_t kControlReset = 1u << 13;
constexpr std::uint16_t kStatusHealthy = 1u << 0;
constexpr std::uint16_t kStatusZero = 1u << 2;
constexpr std::uint16_t kAnalogOutputStart = 16767;
// Time the reset bit stays up between the two SDO writes of ResetFault.
constexpr int kResetWaitMs = 200;
constexpr int kSaveWaitMs = 200;
// The CANopen store-parameters signature "save", in byte order.
constexpr std::uint32_t kStoreSignature = 0x65766173;
constexpr int kNameObjects = 4; // 200Bh subs 79 to 82, four characters each
constexpr std::uint8_t kNameFirstSub = 79;

// In the order of JogState, 0 to 5, so a new state needs its name at the same place here.
const char *const kJogStates =
    "IDLE, JOG_START, JOG_WAIT_RESET, JOG_WAIT_RELEASE, JOG_WAIT_END, JOG_END";

// Indexed by status bit, 0 to 14. LogStatus reads this table for set bits and kStatusClear for
// clear ones, so both must keep 15 entries.
const char *const kStatusSet[15] = {
    "Healthy ",      "Active ",       "Zero ",       "Below_min ",
    "Below_set ",    "At_frequency ", "Above_set ",  "Rated_load ",
    "Current_limit", "Regenerating",  "Brake_IGBT ", "Brake_resist_Alarm ",
    "Reverse_cmd ",  "Reverse_run ",  "Supply_loss "};
// An empty text keeps a clear bit out of the log line.
const char *const kStatusClear[15] = {"Not_Healthy ",
                                      "Not_Active ",
                                      "Not_Zero ",
                                      "",
                                      "",
                                      "speed_not_reached ",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "",
                                      "Forward_cmd ",
                                      "Forward_run ",
                                      ""};

// The drive's parameters named in the monitors and the configuration files.
const DictionaryEntry kDictionary[] = {
    {0x2001, 5, "#0.01.005: JogReference"},
    {0x2001, 21, "#0.01.021: PresetReference1"},
    {0x2002, 1, "#0.02.001: PostRampReference"},
    {0x2002, 11, "#0.02.011: AccelerationRate1"},
    {0x2002, 21, "#0.02.021: DecelerationRate1"},
    {0x2005, 6, "#0.05.006: RatedFrequency"},
    {0x2005, 7, "#0.05.007: RatedCurrent"},
    {0x2005, 8, "#0.05.008: RatedSpeed"},
    {0x2005, 9, "#0.05.009: RatedVoltage"},
    {0x2006, 42, "#0.06.042: ControlWord"},
    {0x2007, 1, "#0.07.001: AnalogInput1"},
    {0x2007, 2, "#0.07.002: AnalogInput2"},
    {0x2008, 20, "#0.08.020: DigitalIoReadWord"},
    {0x2008, 22, "#0.08.022: DigitalInput02Destination"},
    {0x200A, 40, "#0.10.040: StatusWord"},
    {0x200B, 79, "#0.11.079: DriveNameCharacters1-4"},
    {0x200B, 80, "#0.11.080: DriveNameCharacters5-8"},
    {0x200B, 81, "#0.11.081: DriveNameCharacters9-12"},
    {0x200B, 82, "#0.11.082: DriveNameCharacters13-16"},
    {0x200B, 99, "#0.11.099: SkCommsCompatibility"},
    {0x2012, 11, "#0.18.011: ApplicationMenu18ReadWrite1"},
    {0x2012, 31, "#0.18.031: ApplicationMenu18ReadWriteBit1"},
    {0, 0, nullptr},
};

// The rows follow the process images bit by bit and must change together with the mapping in
// Startup. In group 102, for example, 1 + 4 + 11 rows fill the 16-bit input word, which puts
// D.IN:1 at bit 1, and the two analog words follow.
const ACC_POINT kPoints[] = {
    {100, "Status and inputs"},
    {101, nullptr},
    {1, "Drive Healthy"},
    {1, "Active"},
    {1, "Zero"},
    {1, "Below min"},
    {1, "Below set"},
    {1, "At frequency"},
    {1, "Above Set"},
    {1, "Rated Load"},
    {1, "Current limit"},
    {1, "Regenerating"},
    {1, "Braking IGBT"},
    {1, "Brk res Alarm"},
    {1, "Reverse cmd"},
    {1, "Reverse run"},
    {1, "Supply loss"},
    {1, nullptr},
    {-16, "speed"},
    {102, nullptr},
    {1, nullptr},
    {1, "D.IN:1"},
    {1, "D.IN:2"},
    {1, "D.IN:3"},
    {1, "D.IN:4"},
    {11, nullptr},
    {16, "A.IN:1"},
    {16, "A.IN:2"},
    {100, "Cmds and outputs"},
    {111, nullptr},
    {1, "enable"},
    {1, "run fwd"},
    {1, "jog fwd"},
    {1, "run rev"},
    {1, "fwd/rev"},
    {1, "run"},
    {1, "not stop"},
    {1, "auto/manual"},
    {1, "anal/preset"},
    {1, "Jog rev"},
    {2, nullptr},
    {1, "trip"},
    {1, "reset"},
    {1, "whatchdog"},
    {1, nullptr},
    {-16, "Speed"},
    {112, nullptr},
    {1, "D.OUT:1"},
    {15, nullptr},
    {16, "A.OUT:1"},
    {0, nullptr},
};

// Neither text may be null; the callers test the key first.
bool Is(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Keeps a zero rating out of the divisions. The 64-bit result also makes the callers' products 64
// bits wide.
std::int64_t Rating(std::int32_t value, std::int32_t fallback) {
  return value > 0 ? value : fallback;
}

} // namespace

M200 *M200::Create(const char *name, int unit_id, const char *address,
                   FieldBusManager &manager) {
  return NewOrNull([&] { return new M200(name, unit_id, address, manager); });
}

M200::M200(const char *name, int unit_id, const char *address,
           FieldBusManager &manager)
    : QELdrv(name, unit_id), manager_(&manager) {
  // Set before the image is handed to the accessor, so the analog output does not start from zero.
  platform::StoreLe16(Tx(1) + 2, kAnalogOutputStart);
  // Without an accessor the object still exists; ResetFault, ReadInputs, Execute and Startup each
  // test for that.
  if (ACC_DEV *acc = CreateAccessor(&manager, Name(), address, this)) {
    acc->supervision |= ACC_DEV::kHeartbeat;
    acc->AddRxPDO(&rx_[0], 0x180, 0);
    acc->AddTxPDO(&tx_[0], 0x200);
    acc->AddRxPDO(&rx_[1], 0x280, 0);
    acc->AddTxPDO(&tx_[1], 0x300);
  }
  AddDictionary(kDictionary, "ccr");
  SetPointTable(kPoints, sizeof kPoints);
  phase_.DefineFromList(Name(), kJogStates);
}

M200::~M200() = default;

// With the default ratings a drive speed of 1000 gives 1000 × 20000 × 10 / 5000 / 100 = 400. Both
// divisions drop the fraction, so a drive speed of 2 gives 80 / 100 = 0.
std::int32_t M200::VelocityOf(std::int32_t speed, std::int32_t rated_frequency,
                              std::int32_t rated_speed) {
  const std::int64_t v = std::int64_t{speed} *
                         Rating(rated_speed, kDefaultRatedSpeed) * 10 /
                         Rating(rated_frequency, kDefaultRatedFrequency) / 100;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
}

// The inverse of VelocityOf apart from rounding: with the default ratings 400 gives 1000 again. A
// jog speed of 20000 would give 50000 and is held at 32767.
std::int16_t M200::ReferenceOf(std::int32_t speed, std::int32_t rated_frequency,
                               std::int32_t rated_speed) {
  const std::int64_t v = Rating(rated_frequency, kDefaultRatedFrequency) *
                         speed * 100 /
                         (Rating(rated_speed, kDefaultRatedSpeed) * 10);
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

std::string M200::VersionOf(const char *text) {
  // The text may fill all 16 characters without a terminating zero.
  std::string s(text, strnlen(text, 16));
  std::size_t end = std::min<std::size_t>(8, s.size());
  while (end < s.size() &&
         (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.'))
    ++end;
  return s.substr(0, end);
}

std::string M200::StoredNameOf(const std::string &path) {
  // The first slash counts, not the last: "cfg/washer.txt" gives "washer", but "a/b/c.txt" gives
  // "b/c".
  const std::size_t slash = path.find('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // 16 characters are what the four name objects hold. A longer name would never equal the one
  // read back, and Startup would download at every start.
  name = name.substr(0, 16);
  if (const std::size_t dot = name.find('.'); dot != std::string::npos)
    name.resize(dot);
  return name;
}

std::uint16_t M200::StatusWord() const { return platform::LoadLe16(Rx(0)); }
std::uint16_t M200::ControlWord() const { return platform::LoadLe16(Tx(0)); }
void M200::SetControlWord(std::uint16_t cw) { platform::StoreLe16(Tx(0), cw); }
void M200::SetSpeedReference(std::int16_t speed) {
  platform::StoreLe16(Tx(0) + 2, static_cast<std::uint16_t>(speed));
}

int M200::SetConfig(const char *key, ConfigArg first, ConfigArg, ConfigArg) {
  // Just stores the path. Startup reads it, so a new file takes effect at the next start.
  if (key != nullptr && Is(key, "ConfigFile")) {
    config_file_.Set(first.Text());
  }
  return 1;
}

// For other keys the buffer is left as it was.
int M200::GetText(const char *key, std::span<char> out, int) {
  if (key != nullptr &&
      (Is(key, "ErrorMessage") || Is(key, "WarningMessage")) && !out.empty())
    out[0] = '\0';
  return 0;
}

bool M200::ResetFault() {
  if (ACC_DEV *acc = accessor()) {
    acc->WriteValue(kControlParameter, kControlSub, 2, kControlReset, nullptr);
    platform::SleepMs(kResetWaitMs);
    acc->WriteValue(kControlParameter, kControlSub, 2, 0, nullptr);
  }
  // Set after the SDO writes and taken by Execute, because the loop's thread owns the image and
  // this caller may be on another one.
  clear_control_.store(true, std::memory_order_release);
  return true;
}

void M200::BindDigitalInput(int, int point, std::uint8_t *variable) {
  if (point < 1 || point > 4)
    return;
  // The point number is also the bit number: point 3 is bit 3 of byte 0. Bit 0 of the word is not
  // offered as a point.
  MutableBindings().AddDigitalInput(variable, Rx(1) + point / 8, point % 8);
}

void M200::BindDigitalOutput(int, int point, std::uint8_t *variable) {
  if (point != 1)
    return;
  MutableBindings().AddDigitalOutput(Tx(1), variable, 0);
}

void M200::BindAnalogInput(int, int point, std::uint16_t *variable) {
  if (point < 1 || point > 2)
    return;
  // Bytes 0 and 1 hold the digital word, so point 1 is at offset 2 and point 2 at offset 4.
  MutableBindings().AddAnalogInput(
      variable, reinterpret_cast<std::uint16_t *>(Rx(1) + 2 * point));
}

void M200::BindAnalogOutput(int, int point, std::uint16_t *variable) {
  if (point != 1)
    return;
  MutableBindings().AddAnalogOutput(
      reinterpret_cast<std::uint16_t *>(Tx(1) + 2), variable);
}

bool M200::IsJogging(int axis) {
  // Covers the time before the first RunJog as well as the run-down after the request is gone.
  return axis == 0 && (RequestPending(0, kJogRequest) || JogPhase() != kIdle);
}

void M200::ReadInputs() {
  ACC_DEV *acc = accessor();
  // With no new data in this cycle the axis keeps its last velocity, ready and fault values.
  if (acc == nullptr || acc->ReceivedThisCycle() == 0)
    return;
  QELaxis &a = *Axis(0);
  // The speed is signed; without the cast reverse motion would show as a large positive value.
  const auto speed = static_cast<std::int16_t>(platform::LoadLe16(Rx(0) + 2));
  a.actual_velocity = VelocityOf(speed, RatedFrequency(), RatedSpeed());
  const bool healthy = (StatusWord() & kStatusHealthy) != 0;
  a.ready = healthy;
  a.fault = !healthy;
}

void M200::Execute() {
  if (ACC_DEV *acc = accessor()) {
    const EmergencyMessage emergency = acc->LastEmergency();
    if (emergency.code != 0) {
      RaiseError(418, emergency.code, emergency.error_register, 0);
      // Stores an empty message so that the same emergency is not raised again in the next cycle.
      acc->StoreEmergency(EmergencyMessage{});
    }
  }
  // Must come before RunJog, which adds its bits to the word found in the image.
  if (clear_control_.exchange(false, std::memory_order_acquire))
    SetControlWord(0);
  const std::uint16_t status = StatusWord();
  if (DebugLevel() > 3 && status != last_logged_status_)
    LogStatus(status);
  // Updated at every debug level, so raising the level logs nothing until the status next changes.
  last_logged_status_ = status;
  // The phase is tested too, because a released jog still has to stop the motor and reach its end
  // state.
  if (RequestPending(0, kJogRequest) || JogPhase() != kIdle)
    RunJog();
}

// Bit 15 is not logged. A status of 0x5 gives "Healthy Not_Active Zero speed_not_reached
// Forward_cmd Forward_run".
void M200::LogStatus(std::uint16_t status) {
  char head[32];
  std::snprintf(head, sizeof head, "StatusWord: 0x%X: ", status);
  std::string text = head;
  for (int bit = 0; bit < 15; ++bit)
    text += (status >> bit) & 1 ? kStatusSet[bit] : kStatusClear[bit];
  LogPrint(GetLog(), LogCategory(), "%s ", text.c_str());
}

// A direction of 0 means reverse. The bit is changed in the caller's copy; RunJog stores the word
// once at its end.
void M200::SetDirection(std::uint16_t &cw) const {
  if (Axis(0)->jog_direction != 0)
    cw &= static_cast<std::uint16_t>(~kControlReverse);
  else
    cw |= kControlReverse;
}

// Runs one state per cycle: a phase set here is acted on in the next call, except that idle passes
// straight on to the start state.
void M200::RunJog() {
  const std::uint16_t status = StatusWord();
  const bool healthy = (status & kStatusHealthy) != 0;
  const bool jog = RequestPending(0, kJogRequest);
  // Starts from the last word sent, so the run and reset bits persist until a state changes them.
  // Enable and auto stay set after the jog, since no state here clears them.
  std::uint16_t cw = ControlWord() | kControlEnable | kControlAuto;
  const std::int16_t sr =
      ReferenceOf(Axis(0)->jog_speed, RatedFrequency(), RatedSpeed());
  int state = JogPhase();
  if (state == kIdle) {
    phase_.Set(kJogStart);
    state = kJogStart;
  }
  switch (state) {
  case kJogStart:
    if (healthy) {
      SetSpeedReference(sr);
      SetDirection(cw);
      if (DebugLevel() > 1)
        LogPrint(GetLog(), LogCategory(), "%s Jog Request Speed=%d",
                 Axis(0)->jog_direction != 0 ? "Positive" : "Negative", sr);
      phase_.Set(kJogWaitRelease);
      cw |= kControlRun;
    } else {
      // The reset bit is up for one cycle, dropped in the next, and then the start is tried again.
      // An unhealthy drive thus sees a fresh rising edge on each try.
      phase_.Set(kJogWaitReset);
      cw |= kControlReset;
    }
    break;
  case kJogWaitReset:
    cw &= static_cast<std::uint16_t>(~kControlReset);
    phase_.Set(kJogStart);
    break;
  case kJogWaitRelease:
    if (jog) {
      // Repeated every cycle, so a changed jog speed or direction takes effect while the motor
      // turns.
      SetSpeedReference(sr);
      SetDirection(cw);
    } else {
      cw &= static_cast<std::uint16_t>(~kControlRun);
      phase_.Set(kJogWaitEnd);
      if (DebugLevel() > 3)
        LogPrint(GetLog(), LogCategory(), "Jog Released");
    }
    // Comes after the release test so that it overrides it: a drive that has lost its healthy bit
    // goes to the end state without the wait for standstill.
    if (!healthy) {
      cw &= static_cast<std::uint16_t>(~kControlRun);
      phase_.Set(kJogEnd);
    }
    break;
  case kJogWaitEnd:
    // Both the reported speed and the drive's own zero bit must show standstill.
    if (platform::LoadLe16(Rx(0) + 2) == 0 && (status & kStatusZero) != 0)
      phase_.Set(kJogEnd);
    break;
  case kJogEnd:
  default:
    if (DebugLevel() > 1)
      LogPrint(GetLog(), LogCategory(), "Jog Execution done");
    SignalDone(0);
    phase_.Set(kIdle);
    // Without this the request would still be pending and the next Execute would start the jog
    // again.
    ClearRequest(0, kJogRequest);
    break;
  }
  SetControlWord(cw);
}

// Needs an accessor, which Startup has tested. The name ends at the first zero byte, so a name
// shorter than 16 characters reads back as it was written.
std::string M200::ReadStoredName() {
  char name[kNameObjects * 4 + 1] = {};
  for (int i = 0; i < kNameObjects; ++i)
    accessor()->ReadObject(0x200B, static_cast<std::uint8_t>(kNameFirstSub + i),
                           4, name + 4 * i, "4");
  return std::string(name, strnlen(name, sizeof name - 1));
}

bool M200::WriteStoredName(const std::string &name) {
  // Zero padding wipes the rest of a longer old name: "washer" goes out as "wash", "er" with two
  // zeros, and two empty groups.
  char bytes[kNameObjects * 4] = {};
  std::memcpy(bytes, name.data(), std::min(name.size(), sizeof bytes));
  bool ok = true;
  // A failed write does not stop the loop; the remaining groups are still sent and the result is
  // false.
  for (int i = 0; i < kNameObjects; ++i)
    ok &= accessor()->WriteObject(0x200B,
                                  static_cast<std::uint8_t>(kNameFirstSub + i),
                                  4, bytes + 4 * i, "4");
  return ok;
}

int M200::Startup() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return 0;
  std::uint8_t unlock[6] = {};
  // The read supplies the object's length, which the write of 1 then uses. If nothing is read, the
  // write is left out.
  if (const int n = acc->ReadSDO(0x2101, 14, 6, unlock, true); n > 0)
    acc->WriteValue(0x2101, 14, n, 1, nullptr);
  ResetFault();

  static const ObjectRecord kObjects[] = {
      {0x2008, 22, 2, nullptr, 0, nullptr},
      {0x2831, 3, 4, nullptr, 6042, nullptr},
      {0x2831, 2, 4, nullptr, 2, nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  acc->WriteObjects(kObjects);

  // Each entry is index, sub-index and bit length: 0x200A2810 is object 200Ah, sub 40, 16 bits.
  // The order fixes the byte offsets used by the accessors, the bindings and kPoints.
  static constexpr PdoMapRecord kMaps[] = {
      {2, 1, {0x200A2810, 0x20020110}},
      {1, 1, {0x20062A10, 0x20011510}},
      {2, 3, {0x20081410, 0x20070110, 0x20070210}},
      {1, 3, {0x20121F10, 0x20120B10}},
      {0, 0, {}},
  };
  acc->DownloadPDOConfig(nullptr, kMaps);
  // The identifiers must equal those registered in the constructor. The drive's PDO 3 serves image
  // 1 in both directions.
  static constexpr PdoCommRecord kComm[] = {
      {2, 1, 0x180, 255, -1, 200}, {1, 1, 0x200, 255, -1, -1},
      {2, 3, 0x280, 255, -1, 200}, {1, 3, 0x300, 255, -1, -1},
      {0, 0, 0, 0, 0, 0},
  };
  acc->DownloadPDOConfig(kComm, nullptr);

  // One byte more than is read, so the text stays terminated.
  char version[17] = {};
  acc->ReadObject(0x100A, 0, 16, version, nullptr);
  SetVersionText(("M200 " + VersionOf(version)).c_str());

  const std::string path = config_file_.Get();
  if (!path.empty()) {
    const std::string expected = StoredNameOf(path);
    const std::string stored = ReadStoredName();
    // The name alone decides: a file edited under the same name is not sent again.
    if (expected != stored) {
      LogPrint(GetLog(), LogCategory(), "Unidrive M200 send dict (%s!=%s)",
               expected.c_str(), stored.c_str());
      bool written = false;
      if (const int result =
              LoadConfigFile(*this, path.c_str(), true, &written);
          result != 0)
        return result;
      // Written after the load has succeeded. A failed load returns above, leaves the old name in
      // the drive and is tried again at the next start.
      WriteStoredName(expected);
      // Has the drive save its parameters, so that the name and the configuration outlast a power
      // cycle.
      acc->WriteValue(0x1010, 1, 4, kStoreSignature, nullptr);
      platform::SleepMs(kSaveWaitMs);
      manager_->ClearFirstError();
    }
  }

  // Read after the download, since the file may have changed the ratings.
  std::uint8_t rating[4] = {};
  if (acc->ReadObject(0x2005, 6, 4, rating, nullptr) == 4) {
    const auto hz = static_cast<std::int32_t>(platform::LoadLe32(rating));
    if (DebugLevel() > 2)
      LogPrint(GetLog(), LogCategory(), "Max Hz=%d", hz);
    // A failed read or a value of 0 or less keeps the rating already held, at first the default.
    if (hz > 0)
      rated_frequency_.store(hz, std::memory_order_relaxed);
  }
  if (acc->ReadObject(0x2005, 8, 4, rating, nullptr) == 4) {
    const auto rpm = static_cast<std::int32_t>(platform::LoadLe32(rating));
    if (DebugLevel() > 2)
      LogPrint(GetLog(), LogCategory(), "Max rpm=%d", rpm);
    // The two ratings are stored separately, so the loop may briefly convert with one new and one
    // old value.
    if (rpm > 0)
      rated_speed_.store(rpm, std::memory_order_relaxed);
  }
  return 0;
}
