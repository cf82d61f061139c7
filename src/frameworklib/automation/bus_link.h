#pragma once
// What the automation loop and the device base use of the fieldbus. The fieldbus library sits
// above this one (its drivers derive from QELdrv), so the loop reaches the fieldbus manager and
// a device reaches its accessor through the two interfaces declared here, which the fieldbus
// library implements.

#include <cstdint>

#include "frameworklib/automation/points.h"
#include "frameworklib/automation/relaxed.h"
#include "platform/sync.h"

class ACC_DEV;  // the accessor as the drivers see it (fieldbus library)
class QELdrv;

// The part of every fieldbus accessor that the device base, the loop and the monitors use.
class AccessorCore {
 public:
  AccessorCore() = default;
  AccessorCore(const AccessorCore&) = delete;
  AccessorCore& operator=(const AccessorCore&) = delete;
  // Detaches the owner, so a device never keeps the address of a deleted accessor.
  virtual ~AccessorCore();

  // Under "-debug_auto": kind 1 sets the value the latch delivers for receive PDO `pdo`, kind 2
  // the last-sent value of transmit PDO `pdo` (both 1-based). Ignored otherwise.
  virtual void SetSimulatedPDO(int kind, int pdo, std::uint64_t value) = 0;

  struct RxPdoWatch {
    Relaxed<int> enabled;
    Relaxed<int> min_delta_us;
    Relaxed<int> mask;
    Relaxed<int> shift;
    Relaxed<int> low;
    Relaxed<int> high;
    Relaxed<std::int64_t> last_time;
  };

  // The device that owns the accessor (QELdrv::AttachAccessor); cleared when either side goes
  // away first (the manager deletes accessors at stop, owners delete devices).
  QELdrv* owner = nullptr;
  // From the address; fixed once the accessor exists.
  std::uint8_t board = 0;
  std::uint8_t line = 0;
  std::uint8_t node = 0;
  // PDO logging switches, from "debug.dat" and the device monitor.
  Relaxed<bool> log_tx_pdos;
  Relaxed<bool> log_rx_pdos;
  // The owning device's log category, set when the device is registered.
  Relaxed<int> log_category;
  // Process-data messages received (by the transport's receive thread) and sent (by the loop),
  // and their values at the last statistics point (loop thread).
  Relaxed<std::uint32_t> rx_count;
  Relaxed<std::uint32_t> rx_snapshot;
  Relaxed<std::uint32_t> tx_count;
  Relaxed<std::uint32_t> tx_snapshot;
  points::PointTable point_table;
  // Report period per receive PDO, sent by the board start-up for that PDO.
  Relaxed<int> report_periods[8];
  RxPdoWatch rx_watch[8];
};

// The fieldbus's first error since it was last cleared (codes 400-465).
struct FieldBusFirstError {
  int code = 0;
  int sub = 0;
  int node = 0;
  int extra = 0;
  char text[64] = {};  // empty when the error came without a text
};

// SDO transfers of the running cycle, counted by whichever thread transferred.
struct SdoCycleCounters {
  std::uint32_t rx_count = 0;
  std::int64_t rx_ticks = 0;
  std::uint32_t rx_bytes = 0;
  std::uint32_t tx_count = 0;
  std::int64_t tx_ticks = 0;
  std::uint32_t tx_bytes = 0;
};

// The fieldbus manager as the automation loop sees it. Start, Stop and DeleteAccessors run on
// the starting thread; LatchRxPDOs, SendTxPDOs and ResetCycleCounters on the loop thread once
// per cycle; the rest on either.
class FieldBusLink {
 public:
  virtual ~FieldBusLink() = default;
  virtual bool Start(void (*progress)(const char* text)) = 0;
  virtual void Stop() = 0;
  virtual void DeleteAccessors() = 0;
  // False when a first error is set.
  virtual bool LatchRxPDOs() = 0;
  // False when a transmission failed.
  virtual bool SendTxPDOs() = 0;
  virtual void ResetCycleCounters() = 0;
  virtual SdoCycleCounters CycleCounters() const = 0;
  virtual std::uint32_t RxPdoTotal() const = 0;
  virtual std::uint32_t TxPdoTotal() const = 0;
  // Auto-reset; set on every received process-data message.
  virtual platform::Waitable& CycleEvent() = 0;
  virtual FieldBusFirstError FirstError() const = 0;
  // Clears the first error; false (and kept) for 419, 420, 421 and 427, which end the loop.
  virtual bool ClearFirstError() = 0;
};
