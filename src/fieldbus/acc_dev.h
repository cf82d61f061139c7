#pragma once
// ACC_DEV, the base of every fieldbus accessor: a device's link to its node. It holds the
// node's process data (up to 8 receive and 8 transmit PDOs), the receive queue that the
// transport's receive thread fills and the loop drains, and the SDO helpers with byte-order
// layouts, the PDO configuration download and the start-up result mapping.
//
// Threads: the device's constructor configures the PDOs before the loop runs. The transport's
// receive thread writes the receive queue (write position), the direct-mode values and stamps,
// the last emergency, the operational and boot-up flags and the receive counter; the loop thread
// alone reads the queue (read position), latches and sends. The blocking SDO transfers (SendSDO,
// ReadSDO and the helpers over them) run on whatever thread calls them: the start-up on the
// fieldbus start thread, text requests on the caller's. The loop thread never calls them: it
// posts an asynchronous transfer (PostSdoRead, PostSdoWrite), which the accessor's SDO worker
// thread completes with the same blocking calls, and takes the result in a later cycle.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frameworklib/automation/bus_link.h"
#include "frameworklib/automation/relaxed.h"

class FieldBusManager;
namespace platform {
class Wakeup;
class Thread;
}  // namespace platform

// A PDO communication record of DownloadPDOConfig; a table ends with kind 0.
struct PdoCommRecord {
  int kind;               // 2 a PDO the node transmits (0x1800), 1 one it receives (0x1400)
  int pdo;                // 1-based
  int cob;                // 0 disables the PDO; > 0 COB-ID base (the node is added); < 0 kept
  int transmission_type;  // < 0 kept
  int inhibit_time;       // < 0 kept
  int event_timer;        // < 0 kept
};

// A PDO mapping record; a table ends with kind 0.
struct PdoMapRecord {
  std::uint16_t kind;        // 2: 0x1A00, 1: 0x1600
  std::uint16_t pdo;         // 1-based
  std::uint32_t entries[8];  // up to the first 0
};

// An object of WriteObjects; a table ends with index 0.
struct ObjectRecord {
  std::uint16_t index;
  std::uint8_t sub;
  std::uint8_t length;
  const void* data;  // null: the low `length` bytes of value
  std::uint64_t value;
  const char* layout;  // null: bytes as they are
};

// What an asynchronous SDO transfer ended with (ACC_DEV::TakeSdoResult).
struct SdoResult {
  std::uint16_t index = 0;
  std::uint8_t sub = 0;
  bool write = false;
  // The transfer succeeded; a failure was logged and raised by the accessor as its blocking
  // form does (413, 414, 426).
  bool ok = false;
  int bytes = 0;                // bytes read (reads) or written
  int received = 0;             // a read's bytes as the node sent them (a short object: fewer)
  // A failed transfer's result code of the bus master (the CANopen master's 5: the node
  // aborted it, 6: no answer); 0 when the transport tells none.
  int result = 0;
  // Posted by a caller that handles the failure itself: it is logged, not raised.
  bool quiet = false;
  std::uint8_t data[8] = {};    // a read's bytes, least significant first; zero past `bytes`
  std::uint64_t Value() const;  // data as one little-endian value
};

// A node's last emergency message.
struct EmergencyMessage {
  std::uint16_t code = 0;
  std::uint8_t error_register = 0;
  std::uint8_t data[5] = {};
};

class ACC_DEV : public AccessorCore {
 public:
  static constexpr int kMaxPdos = 8;
  static constexpr int kRxQueueSize = 128;
  // Receive PDO flags.
  static constexpr std::uint8_t kRxDirect = 1;  // only the latest value is held, not queued
  static constexpr std::uint8_t kRxForced = 2;  // mask and set apply to every value
  // Supervision flags.
  static constexpr std::uint8_t kResetNode = 0x04;
  static constexpr std::uint8_t kNodeGuarding = 0x10;
  static constexpr std::uint8_t kHeartbeat = 0x20;
  // Transports.
  static constexpr std::uint16_t kTransportCanOpen = 1;
  static constexpr std::uint16_t kTransportBoard = 2;
  static constexpr std::uint16_t kTransportModbus = 4;

  struct RxPdo {
    std::uint16_t cob_base = 0;
    Relaxed<std::uint8_t> flags;
    // Direct mode's latest value (receive thread), or under "-debug_auto" the value the latch
    // delivers.
    Relaxed<std::uint64_t> value;
    void* destination = nullptr;  // 8 bytes; default own_value
    std::uint64_t own_value = 0;
    Relaxed<std::uint64_t> mask{~std::uint64_t{0}};
    Relaxed<std::uint64_t> set;
    Relaxed<std::uint32_t> stamp;  // the manager's receive PDO total when the value arrived
    Relaxed<std::uint64_t> last_logged;
    // What the last latch delivered, for the monitors (the destination is the loop's alone).
    Relaxed<std::uint64_t> latched;
  };
  struct TxPdo {
    std::uint16_t cob_base = 0;
    Relaxed<std::uint64_t> last_sent;
    void* source = nullptr;  // 8 bytes; default own_value
    std::uint64_t own_value = 0;
    Relaxed<std::uint64_t> mask{~std::uint64_t{0}};
    Relaxed<std::uint64_t> set;
  };

  ACC_DEV(const ACC_DEV&) = delete;
  ACC_DEV& operator=(const ACC_DEV&) = delete;
  ~ACC_DEV() override;

  // Virtual operations, in slot order.
  // Transmits the changed transmit PDOs (loop thread, operational accessors).
  virtual bool SendPDOs();
  // Before a device's object-dictionary download.
  virtual void BeginConfiguration();
  virtual void NodeRequest(int first, int second);
  // First step of the bus stop, for every accessor.
  virtual bool Shutdown();
  // After the transports stopped, for every accessor.
  virtual bool GoOffline();
  virtual bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) = 0;
  // Bytes read, 0 on failure.
  virtual int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
                      bool raise_error) = 0;
  // For every receive PDO (1-based) after the start.
  virtual bool EnableRxPDO(int pdo);
  virtual int UpdateFirmware(const char* file);

  void SetSimulatedPDO(int kind, int pdo, std::uint64_t value) override;

  // Configuration (device constructor)
  // The next receive PDO; variable null: the entry's own storage. Ignored beyond 8.
  void AddRxPDO(void* variable, int cob_base, std::uint8_t flags);
  // The next transmit PDO; its last sent value differs from the source so the first cycle
  // sends it. Ignored beyond 8.
  void AddTxPDO(void* variable, int cob_base);

  // SDO helpers.
  // Writes PDO communication and mapping parameters; the AND of all writes.
  bool DownloadPDOConfig(const PdoCommRecord* comm, const PdoMapRecord* maps);
  // The length asked for on success, 0 otherwise. With a layout the bytes are converted.
  int ReadObject(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
                 const char* layout);
  bool WriteObject(std::uint16_t index, std::uint8_t sub, int length, const void* data,
                   const char* layout);
  // The first `length` bytes (at most 8) of value.
  bool WriteValue(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value,
                  const char* layout);
  // WriteObject for each record up to index 0; true whatever the single results.
  bool WriteObjects(const ObjectRecord* table);
  // The newest firmware file of the accessor's firmware name ("mhx"); its number, 0 if none.
  int FindFirmware(std::string* path) const;
  // A device's start-up result: 1 records error 400 (restart), 2-8 post device errors 431,
  // 432, 429, 433, 430, 428, 435.
  void ReportStartupResult(int result);

  // Receive path (transport receive thread)
  enum class Delivery : std::int8_t { Direct, Queued, Overrun, NoSuchPdo };
  // Delivers a received value of receive PDO `pdo_index` (0-based): a direct PDO takes it with
  // the stamp; otherwise it is queued. On a full queue the sample is stored and the write
  // position advanced all the same (the queue is then empty for the reader) and Overrun is
  // returned, for the transport to log and raise.
  Delivery DeliverRxPDO(int pdo_index, std::uint64_t data, std::uint32_t stamp);
  // The last n queued values, newest last (for the overrun log); at most 8.
  int RecentRxSamples(std::uint64_t* values, int n) const;
  // The device's watch of receive PDO `pdo_index` (0-based; QELdrv::WatchRxPDO sets it up): a
  // sample whose field is in range logs the time since the previous such sample when that is
  // above the minimum and under a second. now_us: the sample's receipt on the performance
  // counter.
  void WatchRxPdo(int pdo_index, std::uint64_t value, std::int64_t now_us);
  void StoreEmergency(const EmergencyMessage& message);
  EmergencyMessage LastEmergency() const;

  // Asynchronous SDO, one transfer in flight per accessor.
  enum class SdoState : std::uint8_t {
    Idle,  // nothing posted, or the last result taken
    Busy,  // posted and not finished
    Done,  // finished; TakeSdoResult hands the result over and makes the channel idle
  };
  // The longest posted transfer: a unit's parameter page or domain object (segmented SDO).
  static constexpr int kMaxPostedSdo = 128;
  // Loop thread. Posts a transfer for the SDO worker: a read of 1-kMaxPostedSdo bytes, a write
  // of the first 1-8 bytes of value, or a write of 1-kMaxPostedSdo bytes copied from data now
  // (the caller may change them at once: what goes out is what was posted). False (nothing
  // posted) while a transfer is busy or its result not yet taken, or for a bad length. A
  // disabled accessor completes at once with success and no data, as the blocking form does.
  bool PostSdoRead(std::uint16_t index, std::uint8_t sub, int length, bool quiet = false);
  bool PostSdoWrite(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value);
  bool PostSdoWriteBytes(std::uint16_t index, std::uint8_t sub, int length, const void* data,
                         bool quiet = false);
  // Loop thread. Done: *result holds the outcome, which is counted as a received or transmitted
  // SDO of this cycle (with no time: the cycle did not wait for it), and the channel is idle
  // again; a successful read's bytes also go to bytes, at most capacity of them (result->data
  // holds the first 8). Busy and Idle leave *result and bytes untouched.
  SdoState TakeSdoResult(SdoResult* result, void* bytes = nullptr, int capacity = 0);
  SdoState SdoChannelState() const { return sdo_state_.load(std::memory_order_acquire); }
  // Fieldbus start or stop thread (never the loop). Starts the SDO worker thread, so that the
  // first post does not create it on the loop; a post starts it when nobody did.
  void StartSdoWorker();
  // Ends the SDO worker after the transfer under way (at most one SDO time-out). The manager
  // calls it before it deletes its accessors; a derived accessor's destructor must call it
  // first when the accessor is not deleted by a manager, since the worker calls its overrides.
  void StopSdoWorker();

  // Loop thread.
  // Takes this cycle's received values into the destinations.
  void Latch();
  // Records the changed transmit PDOs of an accessor that is not operational (nothing is sent).
  void TrackUnsentPDOs();
  // The value a transmit PDO sends now: (*source & mask) | set.
  std::uint64_t TxValue(int pdo_index) const;
  std::uint32_t ReceivedThisCycle() const { return received_this_cycle_; }

  // Fields.
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool Operational() const { return operational_.Load(std::memory_order_acquire); }
  void SetOperational(bool on) { operational_.Store(on, std::memory_order_release); }
  std::uint16_t Transport() const { return transport_; }
  const char* DeviceName() const { return device_name_; }
  void SetDeviceName(const char* name);
  const char* FirmwareName() const { return firmware_name_; }
  void SetFirmwareName(const char* name);
  std::uint8_t supervision = 0;
  Relaxed<bool> boot_up_seen;
  // Node type and seven PDO-mode bytes (used by the board path).
  std::uint8_t node_config[8] = {};
  FieldBusManager* Manager() const { return manager_; }
  void SetManager(FieldBusManager* manager) { manager_ = manager; }

  int RxPdoCount() const { return rx_pdo_count_; }
  int TxPdoCount() const { return tx_pdo_count_; }
  RxPdo& Rx(int index) { return rx_[index]; }
  TxPdo& Tx(int index) { return tx_[index]; }
  const RxPdo& Rx(int index) const { return rx_[index]; }
  const TxPdo& Tx(int index) const { return tx_[index]; }
  std::uint32_t RxFlags() const { return rx_flags_; }
  // The device monitor's forcing-active flag: the latch applies every receive PDO's mask and
  // forced bits while it is set.
  void SetForcingActive(bool on) {
    rx_flags_ = on ? (rx_flags_ | kRxForced) : (rx_flags_ & ~std::uint32_t{kRxForced});
  }

 protected:
  // The SDO worker's posted transfer: whether its failure is the poster's alone, and the
  // transport's note of the master's result code (per thread: blocking callers run beside it).
  static bool QuietSdo();
  static void NoteSdoResult(int result);
  explicit ACC_DEV(std::uint16_t transport);
  // Counts a sent transmit PDO in the accessor and the manager.
  void CountTx();
  // Runs the posted asynchronous transfer through ReadSDO or SendSDO on the calling thread and
  // publishes its result. The SDO worker calls it; so does DispatchSdo of an accessor whose
  // transfers never block (test doubles), making the answer ready for the next cycle.
  void RunPostedSdo();
  // Hands a posted transfer to its executor: by default wakes the SDO worker.
  virtual void DispatchSdo();
  // An SDO write that counts as a transmitted SDO.
  bool SendCounted(std::uint16_t index, std::uint8_t sub, int length, const void* data);
  void LogTxPDO(int pdo_index, std::uint64_t value);

  std::uint16_t transport_;

 private:
  struct Sample {
    Relaxed<std::uint8_t> pdo;
    Relaxed<std::uint64_t> data;
    Relaxed<std::uint32_t> stamp;
  };

  // What the loop touches every cycle comes first; the receive thread's write position has a
  // cache line of its own.
  bool enabled_ = true;
  std::uint8_t rx_pdo_count_ = 0;
  std::uint8_t tx_pdo_count_ = 0;
  std::uint32_t received_this_cycle_ = 0;
  Relaxed<std::uint32_t> rx_flags_;
  Relaxed<bool> operational_;
  std::atomic<int> queue_read_{0};
  RxPdo rx_[kMaxPdos];
  TxPdo tx_[kMaxPdos];
  alignas(64) std::atomic<int> queue_write_{0};
  Sample queue_[kRxQueueSize];
  char device_name_[32] = {};
  char firmware_name_[16] = {};
  FieldBusManager* manager_ = nullptr;
  std::atomic<std::uint64_t> last_emergency_{0};  // code, register and data packed

  // The asynchronous SDO channel. The loop writes the request fields before the release store
  // of Busy; the worker writes the result before the release store of Done.
  void SdoWorkerBody();
  // Publishes the posted request: Busy for the executor, or Done at once when disabled.
  void StartPosted();
  bool PostRequest(std::uint16_t index, std::uint8_t sub, bool write, int length, const void* data);
  std::atomic<SdoState> sdo_state_{SdoState::Idle};
  SdoResult sdo_request_;  // index, sub, write and bytes of the posted transfer
  bool quiet_request_ = false;  // loop thread: the next PostRequest's quiet
  SdoResult sdo_result_;
  // A write's bytes from the post to the transfer, a read's from the transfer to the take.
  std::uint8_t sdo_bytes_[kMaxPostedSdo] = {};
  std::atomic<bool> sdo_worker_stop_{false};
  // Signalled from the cycle: no lock taken there, and no system call while the worker still
  // polls after its last transfer.
  std::unique_ptr<platform::Wakeup> sdo_wake_;
  std::unique_ptr<platform::Thread> sdo_worker_;
};
