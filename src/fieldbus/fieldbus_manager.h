#pragma once
// The fieldbus manager: keeps every accessor, knows which transports are in use, starts and
// stops them in a fixed order, latches received and sends transmit process data once per cycle
// for the automation loop, counts SDO and PDO traffic and keeps the first fieldbus error until
// the loop has handled it.
//
// Accessor variants are made by a factory per address prefix. The virtual accessor is built in;
// the CANopen, board and Modbus issues register theirs, and their transports (start, stop,
// close, flush) with RegisterTransport.
//
// Threads: accessors are created, and the bus started and stopped, on the machine control's
// thread; the accessor lookup is built then and only read afterwards. The loop thread latches
// and sends. Receive threads set the cycle event, count, and record first errors; any thread
// may raise a first error or count an SDO.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/relaxed.h"
#include "platform/sync.h"

class QELdrv;
class ACC_DEV_VIRTUAL;

// One transport (the CANopen library, the boards, Modbus) as the manager drives it.
class FieldBusTransport {
 public:
  virtual ~FieldBusTransport() = default;
  // Brings the transport's nodes up and runs their devices' start-up; false with the first
  // error recorded.
  virtual bool Start(FieldBusManager& manager) = 0;
  // Stop, before the accessors go offline (the CANopen library's bus stop).
  virtual void StopBus(FieldBusManager&) {}
  // After the accessors went offline (close the interface, stop the boards or controllers).
  virtual void Close(FieldBusManager&) {}
  // After every send of the loop (the boards' process data).
  virtual void Flush(FieldBusManager&) {}
};

class FieldBusManager final : public FieldBusLink {
 public:
  static constexpr int kMaxAccessors = 128;
  static constexpr int kBoards = 33;
  static constexpr std::uint8_t kVirtualBoard = 32;
  using AccessorFactory = std::unique_ptr<ACC_DEV> (*)(FieldBusManager& manager,
                                                       const char* address);
  using ProgressCallback = void (*)(const char* text);

  FieldBusManager();
  ~FieldBusManager() override;
  FieldBusManager(const FieldBusManager&) = delete;
  FieldBusManager& operator=(const FieldBusManager&) = delete;

  // The process-wide manager.
  static FieldBusManager& Instance();

  // FieldBusLink.
  bool Start(void (*progress)(const char* text)) override;
  void Stop() override;
  void DeleteAccessors() override;
  bool LatchRxPDOs() override;
  bool SendTxPDOs() override;
  void ResetCycleCounters() override;
  SdoCycleCounters CycleCounters() const override;
  std::uint32_t RxPdoTotal() const override {
    return rx_pdo_total_.load(std::memory_order_relaxed);
  }
  std::uint32_t TxPdoTotal() const override {
    return tx_pdo_total_.load(std::memory_order_relaxed);
  }
  platform::Waitable& CycleEvent() override { return cycle_event_; }
  FieldBusFirstError FirstError() const override;
  bool ClearFirstError() override;

  // Factories and transports (registered before devices are made)
  // The factory of "ixxat_can:", "vantel_vek:" or "modbus:"; false for another prefix.
  bool RegisterAccessorFactory(std::string_view prefix, AccessorFactory factory);
  // The transport of bit 1, 2 or 4; the transport must outlive the manager's use of it.
  void RegisterTransport(std::uint16_t bit, FieldBusTransport* transport);

  // Accessors.
  ACC_DEV* Create(const char* device_name, const char* address, QELdrv* owner);
  int AccessorCount() const { return static_cast<int>(accessors_.size()); }
  ACC_DEV* Accessor(int index) const;
  // The accessor at (board, line, node); null when none.
  ACC_DEV* FindAccessor(int board, int line, int node) const;
  std::uint16_t TransportBits() const { return transport_bits_; }
  // Calls EnableRxPDO for every receive PDO of every accessor.
  void EnableRxPDOs();

  // First error.
  // Records the error unless one is set. 411-414 with sub-code -38 become 427 (node field: the
  // raised code). 427 and 419-425 are fatal: with stop 1 the whole bus stops at once.
  void RaiseError(int stop, int code, int sub, int node, int extra, const char* text);
  bool FirstErrorSet() const { return first_error_set_.load(std::memory_order_acquire); }

  // Counters (any thread)
  void CountRxSdo(int bytes, std::int64_t ticks);
  void CountTxSdo(int bytes, std::int64_t ticks);
  void CountRxPdo() { rx_pdo_total_.fetch_add(1, std::memory_order_relaxed); }
  void CountTxPdo() { tx_pdo_total_.fetch_add(1, std::memory_order_relaxed); }
  // Set by every receive path on each received process-data message.
  void SignalCycleEvent() { cycle_event_.Set(); }
  std::int64_t SendTicks() const { return send_ticks_; }

  // Settings (before the automation starts)
  int canopen_bitrate_code = 0;  // 0 500, 1 125, 2 250, 4 1000 kbit/s
  int board_bitrate_code = 0;    // 0 becomes 3 at start
  int guard_time_ms = 0;         // 0 becomes 500 at start
  int lifetime_factor = 0;       // 0 becomes 4 at start
  bool keep_nodes_at_stop = false;

  void SetBoardName(int board, const char* name);
  std::string BoardName(int board) const;
  int LogCategory() const { return log_category_; }
  ProgressCallback Progress() const { return progress_; }
  // Waits in 100 ms steps until more than 2 s (whole seconds of the monotonic clock) have passed
  // since the last stop.
  void WaitAfterStop();
  std::int64_t LastStopSeconds() const { return last_stop_s_; }

 private:
  // Less than the seconds have passed since the last stop (whole seconds of the monotonic clock).
  bool WithinOfLastStop(std::int64_t seconds) const;
  void StopLocked();

  std::uint16_t transport_bits_ = 0;
  std::vector<std::unique_ptr<ACC_DEV>> accessors_;
  // (board, line, node) -> accessor; built while devices are made, read-only while running.
  std::unordered_map<std::uint32_t, ACC_DEV*> lookup_;
  platform::Event cycle_event_{false, false};
  Relaxed<int> log_category_;
  AccessorFactory factories_[3] = {};
  FieldBusTransport* transports_[3] = {};

  mutable std::mutex first_error_mutex_;
  FieldBusFirstError first_error_;  // guarded by first_error_mutex_
  std::atomic<bool> first_error_set_{false};

  std::atomic<std::uint32_t> rx_sdo_count_{0};
  std::atomic<std::int64_t> rx_sdo_ticks_{0};
  std::atomic<std::uint32_t> rx_sdo_bytes_{0};
  std::atomic<std::uint32_t> tx_sdo_count_{0};
  std::atomic<std::int64_t> tx_sdo_ticks_{0};
  std::atomic<std::uint32_t> tx_sdo_bytes_{0};
  std::atomic<std::uint32_t> rx_pdo_total_{0};
  std::atomic<std::uint32_t> tx_pdo_total_{0};
  Relaxed<std::int64_t> send_ticks_;

  mutable std::mutex board_mutex_;
  std::string board_names_[kBoards];  // guarded by board_mutex_
  std::mutex stop_mutex_;             // one bus stop at a time (the loop's raise, Stop)
  std::atomic<bool> started_{false};  // from a start until the next stop
  // Monotonic seconds of the last stop; far in the past before the first.
  Relaxed<std::int64_t> last_stop_s_{INT64_MIN / 2};
  ProgressCallback progress_ = nullptr;
};

// The free forms of the manager's operations.
ACC_DEV* CreateAccessor(FieldBusManager* manager, const char* device_name, const char* address,
                        QELdrv* owner);
bool StartFieldBus(FieldBusManager* manager, void (*progress)(const char* text));
void StopFieldBus(FieldBusManager* manager);
bool LatchRxPDOs(FieldBusManager* manager);
bool SendTxPDOs(FieldBusManager* manager);
void RaiseFieldBusError(FieldBusManager* manager, int stop, int code, int sub, int node, int extra,
                        const char* text);
// A virtual accessor that is not entered in any manager; the caller owns it.
std::unique_ptr<ACC_DEV_VIRTUAL> CreateVirtualAccessor(const char* address);
