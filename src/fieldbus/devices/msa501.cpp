// The MSA501 sensor: identity and node programming at start-up, position and
// speed, emergency reporting and recovery.

#include "fieldbus/devices/msa501.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fieldbus/acc_dev.h"
#include "frameworklib/log.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

// Sent low byte first, as CANopen orders its numbers, the value travels as 73 61 76 65, the
// letters in reading order.
constexpr std::uint32_t kStoreSignature = 0x65766173; // "save"
constexpr std::uint16_t kEmergencyInhibit = 1000;     // 100 ms in 100-µs units

struct SensorError {
  int code;
  const char *text;
};
// Each row serves twice: the constructor registers it as an error and ErrorText looks it up. Every
// text must therefore begin with the three characters "$u|", which ErrorText skips by count.
constexpr SensorError kSensorErrors[] = {
    {0x8120, "$u|CAN Bus passive mode"},
    {0x8140, "$u|Recovered from Bus Off"},
    {0xFF10, "$u|Magnetic tape error"},
    {0xFF12, "$u|Velocity error"},
    {0xFF13, "$u|Plausibility error"},
    {0xFF14, "$u|Alignment activated?"},
    {0xFF15, "$u|Faulty values detected"},
    {0xFF16, "$u|EEPROM Checksum error"},
    {0xFF17, "$u|EEPROM read/write error"},
};

const ACC_POINT kPoints[] = {
    {100, "Input"}, {101, nullptr}, {-32, "Position:"}, {32, nullptr},
    {100, ""},      {101, nullptr}, {32, nullptr},      {16, "Speed (mm/s):"},
    {16, nullptr},  {0, nullptr},
};

bool Is(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// Cuts the text to the size of the span and ends it with a zero; an empty span is left alone.
void CopyOut(std::span<char> out, const char *text) {
  if (!out.empty())
    std::snprintf(out.data(), out.size(), "%s", text);
}

} // namespace

MSA501 *MSA501::Create(const char *name, int unit_id, const char *address,
                       FieldBusManager &manager) {
  return NewOrNull([&] { return new MSA501(name, unit_id, address, manager); });
}

MSA501::MSA501(const char *name, int unit_id, const char *address,
               FieldBusManager &manager)
    : QELdrv(name, unit_id), manager_(&manager) {
  // Set before Startup runs, because Startup sends this period to the sensor.
  Axis(0)->settings[QELaxis::kPositionRefreshMs] = kDefaultRefreshMs;
  if (ACC_DEV *acc = CreateAccessor(&manager, Name(), address, this)) {
    acc->supervision |= ACC_DEV::kNodeGuarding;
    // The received PDO lands directly in rx_, from which ReadInputs decodes it. 0x180 is the
    // CANopen base identifier of a node's first transmit PDO.
    acc->AddRxPDO(&rx_, 0x180, 0);
  }
  SetPointTable(kPoints, sizeof kPoints);
  RegisterError(this, 500, 0, 0, 0, "$u|<Device error>", 0);
  for (const SensorError &e : kSensorErrors)
    RegisterError(this, 500, e.code, 0, 0, e.text,
                  kErrorContinue | kErrorHexSubCodes);
}

MSA501::~MSA501() = default;

const char *MSA501::ErrorText(int code) {
  for (const SensorError &e : kSensorErrors)
    if (e.code == code)
      return e.text + 3;
  return "";
}

int MSA501::SetConfig(const char *key, ConfigArg first, ConfigArg, ConfigArg) {
  if (key == nullptr)
    return 1;
  if (Is(key, "Node_ID")) {
    // Only remembered here. The next Startup programs it, and there 0 means that the sensor keeps
    // its number.
    node_to_program_.store(static_cast<std::uint8_t>(first.Int()),
                           std::memory_order_relaxed);
  } else if (Is(key, "Bus_Terminator")) {
    // Only the low byte counts, so 1 gives true and 256 gives false.
    bus_terminator_.store((first.Int() & 0xFF) != 0, std::memory_order_relaxed);
  } else if (Is(key, "Value")) {
    if (ACC_DEV *acc = accessor()) {
      acc->WriteValue(0x6003, 0, 4, static_cast<std::uint32_t>(first.Int()),
                      nullptr);
      acc->WriteValue(0x5115, 0, 1, 1, nullptr);
    }
  }
  return 1;
}

int MSA501::GetText(const char *key, std::span<char> out, int) {
  if (key == nullptr)
    return 0;
  if (Is(key, "Serial"))
    return serial_.load(std::memory_order_relaxed);
  if (Is(key, "ErrorMessage")) {
    // The code outlives the recovery of the axis, since ReadInputs stores only nonzero codes and
    // nothing resets it.
    const int code = last_error_.load(std::memory_order_relaxed);
    CopyOut(out, code != 0 ? ErrorText(code) : "");
  } else if (Is(key, "WarningMessage")) {
    CopyOut(out, "");
  }
  return 0;
}

void MSA501::ReadInputs() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return;
  QELaxis &a = *Axis(0);
  const std::uint16_t code = acc->LastEmergency().code;
  if (code != 0) {
    // Reports a standing code once: the first cycle finds the axis ready, raises the error and
    // clears ready, so later cycles with the code pass by. error_state_ covers a sensor that was
    // already faulty at Startup; its axis was never ready, yet its first code must still be
    // raised.
    if (a.ready != 0 || error_state_) {
      a.error_word2 = code;
      LogPrint(GetLog(), LogCategory(), "error 0x%04X %s", code,
               ErrorText(code));
      last_error_.store(code, std::memory_order_relaxed);
      RaiseError(500, code, 0, 0);
      error_state_ = false;
    }
    a.ready = 0;
    recovering_ = false;
  } else if (a.ready == 0) {
    const std::int64_t now = platform::MonotonicMs();
    // Recovery needs an unbroken time without a code. If the first such cycle is at 5000 ms, the
    // axis is ready in the first cycle at or after 6000 ms; a code in between clears recovering_
    // and the wait begins anew.
    if (!recovering_) {
      recovering_ = true;
      recovery_start_ms_ = now;
    } else if (now - recovery_start_ms_ >= kRecoveryMs) {
      a.ready = 1;
      recovering_ = false;
    }
  }

  // The refresh period goes to the sensor without blocking the cycle; a busy
  // channel retries.
  SdoResult result;
  // Until a finished transfer is collected here, refresh_posted_ holds back the next write, so one
  // period at a time is under way.
  if (acc->TakeSdoResult(&result) == ACC_DEV::SdoState::Done)
    refresh_posted_ = false;
  const std::int32_t refresh = a.settings[QELaxis::kPositionRefreshMs];
  // The period is sent times ten, so 500 goes out as 5000; the same scaling is used in Startup. If
  // the post is refused, neither flag nor last value changes, and the next cycle tries again.
  if (refresh != last_refresh_written_ && !refresh_posted_ &&
      acc->PostSdoWrite(0x1800, 5, 2,
                        static_cast<std::uint16_t>(refresh * 10))) {
    refresh_posted_ = true;
    last_refresh_written_ = refresh;
    if (DebugLevel() > 1)
      LogPrint(GetLog(), LogCategory(), "encoder refresh changed to %d ms",
               refresh);
  }

  // Without a new PDO the axis keeps its last position and speed.
  if (acc->ReceivedThisCycle() != 0) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&rx_);
    // Bytes 4 and 5 hold the speed. The cast to 16 bits signed comes before widening, so 0xFFFE
    // becomes -2 and not 65534.
    a.actual_velocity =
        static_cast<std::int16_t>(platform::LoadLe16(bytes + 4));
    a.actual_value = static_cast<std::int32_t>(platform::LoadLe32(bytes));
  }
}

int MSA501::Startup() {
  ACC_DEV *acc = accessor();
  if (acc == nullptr)
    return 0;
  char name[18] = {};
  acc->ReadSDO(0x1008, 0, 17, name, true);
  // Only the first six characters are compared, so a longer name with this beginning passes; an
  // empty one is refused before anything is written to the device.
  if (std::strncmp(name, "MSA501", 6) != 0)
    return 8;

  char hardware[5] = {}, software[5] = {};
  acc->ReadSDO(0x1009, 0, 4, hardware, true);
  acc->ReadSDO(0x100A, 0, 4, software, true);
  char version[40];
  // The first hardware character is left out: "V123" would appear as "123".
  std::snprintf(version, sizeof version, "MSA501-%c%c%c %c%c%c%c", hardware[1],
                hardware[2], hardware[3], software[0], software[1], software[2],
                software[3]);
  SetVersionText(version);

  const std::int32_t refresh = Axis(0)->settings[QELaxis::kPositionRefreshMs];
  // The all-zero record ends the list.
  const ObjectRecord objects[] = {
      {0x1800, 5, 2, nullptr, static_cast<std::uint16_t>(refresh * 10),
       nullptr},
      {0, 0, 0, nullptr, 0, nullptr},
  };
  acc->WriteObjects(objects);
  last_refresh_written_ = refresh;

  const std::uint8_t node = node_to_program_.load(std::memory_order_relaxed);
  // Equal numbers count as nothing to do. Without this test each start would store the number
  // again and ask for another restart.
  const bool renumber = node != 0 && node != acc->node;
  if (renumber)
    acc->WriteValue(0x5F0A, 1, 1, node, nullptr);
  acc->WriteValue(0x1015, 0, 2, kEmergencyInhibit, nullptr);
  if (renumber) {
    // Stored after both writes above, so that the new node number and the inhibit time are kept
    // together. The result 1 skips the status and serial reads until the next start.
    acc->WriteValue(0x1010, 1, 4, kStoreSignature, nullptr);
    return 1;
  }

  std::uint8_t flag = 0;
  acc->ReadSDO(0x5122, 1, 1, &flag, true);
  // A nonzero flag starts the axis as not ready and arms error_state_, so that ReadInputs reports
  // the first emergency code. If no code comes, the recovery time makes the axis ready.
  Axis(0)->ready = flag == 0;
  error_state_ = flag != 0;
  std::uint8_t offset[4] = {}, serial[4] = {};
  acc->ReadSDO(0x6509, 0, 4, offset, true);
  acc->ReadSDO(0x650B, 0, 4, serial, true);
  serial_.store(static_cast<std::int32_t>(platform::LoadLe32(serial)),
                std::memory_order_relaxed);
  LogPrint(GetLog(), LogCategory(), "Serial: %d, Error: %d, Offset: %d",
           static_cast<int>(platform::LoadLe32(serial)), flag,
           static_cast<int>(platform::LoadLe32(offset)));
  return 0;
}
