#pragma once
// What the older generation's CAN units share: the one-shot time-outs of their timer table, the
// bits of their four PDO words each way, and the machine's channels they read and set. Loop
// thread only.
//
// The units mirror the same values into shared records every cycle; a store is made only when
// the value differs, since even an unchanged store dirties its line and page for every other
// reader, and those stores made most of the cycle's tail.

#include <cstdint>

#include "fieldbus/acc_dev.h"
#include "fieldbus/acc_sdo.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/log.h"
#include "machine/plotter.h"
#include "platform/clock.h"

namespace legacy_unit {

// The first call of Expired arms a timer; it is true once more than ms have passed, and then
// disarmed. Reset disarms.
template <int N>
class Timers {
 public:
  bool Expired(int n, std::int64_t ms) {
    Timer& t = timers_[n];
    const std::int64_t now = platform::MonotonicMs();
    if (!t.armed) {
      t.armed = true;
      t.start_ms = now;
      return false;
    }
    if (now - t.start_ms <= ms) return false;
    t.armed = false;
    return true;
  }
  void Reset(int n) {
    if (timers_[n].armed) timers_[n].armed = false;
  }
  void ResetAll() {
    for (Timer& t : timers_) t.armed = false;
  }

 private:
  struct Timer {
    std::int64_t start_ms = 0;
    bool armed = false;
  };
  Timer timers_[N];
};

// Bit n of the received words (0-255: word n / 64, bit n % 64).
inline bool ReceivedBit(const ACC_DEV& acc, int bit) {
  return ((acc.Rx(bit / 64).own_value >> (bit % 64)) & 1u) != 0;
}
// Bit n of the words to transmit.
inline void SetTransmitBit(ACC_DEV& acc, int bit, bool on) {
  std::uint64_t& word = acc.Tx(bit / 64).own_value;
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  const std::uint64_t next = on ? (word | mask) : (word & ~mask);
  if (next != word) word = next;
}

// The bus these units sit on: 125 kbit/s, each node guarded every second with a life-time
// factor of 4. Set by either unit before the fieldbus starts.
inline void SetUnitBus(FieldBusManager& bus) {
  bus.canopen_bitrate_code = 1;
  bus.guard_time_ms = 1000;
  bus.lifetime_factor = 4;
}

// The unit's status read at its start: false when the read failed or the unit answered fewer
// bytes than the whole status (logged), which would leave the version and error number zero.
inline bool ReadWholeStatus(const QELdrv& unit, ACC_SDO& status, int size) {
  int received = 0;
  if (!status.Read(nullptr, &received)) return false;
  if (received >= size) return true;
  LogPrint(GetLog(), unit.LogCategory(), "Status object of %d bytes instead of %d", received, size);
  return false;
}

// A posted status read's answer: whole when it succeeded with the unit's whole status. A shorter
// answer is logged and refused, as the master refuses a longer one.
inline bool WholeStatusAnswer(const QELdrv& unit, const SdoResult& r, int size) {
  if (r.ok && r.received < size)
    LogPrint(GetLog(), unit.LogCategory(), "SDO Status Request: %d of %d bytes, refused",
             r.received, size);
  return r.ok && r.received >= size;
}

// Stores v into a shared field unless it holds v already.
template <class T, class V>
inline void StoreChanged(Relaxed<T>& field, V v) {
  const auto value = static_cast<T>(v);
  if (field.Load() != value) field.Store(value);
}
template <class T>
inline void IoStoreChanged(T& field, T value) {
  if (IoLoad(field) != value) IoStore(field, value);
}
inline void SetRawChanged(ScaledPoint& point, std::int16_t raw) {
  if (point.Raw() != raw) point.SetRaw(raw);
}

inline std::uint8_t Channel(int n) { return IoLoad(Plotter().Io.byte[n]); }
inline void SetChannel(int n, bool on) {
  IoStoreChanged(Plotter().Io.byte[n], static_cast<std::uint8_t>(on));
}

}  // namespace legacy_unit
