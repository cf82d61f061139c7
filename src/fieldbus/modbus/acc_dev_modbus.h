#pragma once
// ACC_DEV_MODBUS, the accessor of a programmable controller reached by Modbus TCP ("modbus:n").
// It keeps the CANopen-shaped interface of every accessor: the device's receive PDOs are filled
// from the answers to read holding registers requests (function 3), its transmit PDOs are
// written with write multiple registers requests (function 0x10), and the request of each PDO
// and the poll periods are configured through the usual PDO parameter and mapping objects,
// written by the generic PDO download. The controller (the owning device, reached as a
// ModbusController) holds the TCP connection.
//
// Threads:
// - SendPDOs runs on the loop thread (and on the starting thread during the start, before the
//   loop runs); it writes the controller's socket without the controller's mutex.
// - The receive thread (RunReceiver, one per controller, started by the Modbus transport) alone
//   reads that socket once it runs; it fills receive PDOs, the emergency record and the
//   counters, and sets the manager's cycle event. When the link is lost it closes the socket and
//   connects again, each attempt bounded, until it succeeds or is told to stop; meanwhile
//   SendPDOs reports the lost link at a limited rate and sends nothing.
// - SendSDO (configuration) runs during the start on the starting thread; ReadSDO goes through
//   ModbusController::SendCmd, which refuses while the receive thread runs.

#include <atomic>
#include <cstdint>
#include <memory>

#include "fieldbus/acc_dev.h"
#include "fieldbus/modbus/modbus_frame.h"
#include "fieldbus/modbus/reply_reader.h"
#include "frameworklib/automation/relaxed.h"
#include "frameworklib/timing.h"
#include "platform/sync.h"

class FieldBusManager;
class ModbusController;

// The number n of an address "modbus:n" (the prefix may stand anywhere in it); -1 when the
// address holds no such number or it does not fit an IPv4 byte (0-255).
int ParseModbusNumber(const char* address);

class ACC_DEV_MODBUS final : public ACC_DEV {
 public:
  static constexpr int kDefaultPollMs = 100;
  // Modbus accessors sit apart from the CANopen nodes in the manager's lookup, so that a PLC
  // numbered like a CAN node never hides it.
  static constexpr std::uint8_t kLookupBoard = 33;
  // Each connect attempt of a lost link is bounded by this.
  static constexpr int kReconnectLimitS = 1;
  // Pause between failed attempts: doubles from the first to the longest.
  static constexpr std::int64_t kFirstReconnectPauseMs = 250;
  static constexpr std::int64_t kLongestReconnectPauseMs = 10'000;
  // Repeated trouble is logged at most once per this period.
  static constexpr std::int64_t kReportPeriodMs = 10'000;

  explicit ACC_DEV_MODBUS(const char* address);
  // The factory of "modbus:" for the fieldbus manager.
  static std::unique_ptr<ACC_DEV> Create(FieldBusManager& manager, const char* address);

  // Virtual operations.
  // One poll or one changed write per call (at most one request per controller and cycle);
  // transmit PDO 1 is written at least once a second, and carries the host's alive bit.
  bool SendPDOs() override;
  // Clears the operational flag; true.
  bool GoOffline() override;
  // Configuration: 0x1800+n sub 5 poll period of receive PDO n+1 (and the socket's receive
  // time-out, twice the largest period); 0x1600+n / 0x1A00+n sub 1 and 2 the request bytes 0-3
  // and 4-7 of transmit / receive PDO n+1, each value most significant byte first. Anything else
  // is ignored. Always true.
  bool SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) override;
  // 0x1800-0x180F sub 0: 5 entries, no traffic. Otherwise a read of length / 2 holding
  // registers from the low byte of index through the controller; the bytes read, or 0 (463 when
  // not operational, 465 on failure when raise_error).
  int ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
              bool raise_error) override;
  // Runs SendPDOs and returns its result.
  bool EnableRxPDO(int pdo) override;

  // The controller and the link (transport)
  void BindController(ModbusController* controller);
  ModbusController* Controller() const { return controller_.load(std::memory_order_acquire); }
  // The link is up once the controller connected; down from a loss until it connected again.
  bool LinkUp() const { return link_up_.load(std::memory_order_acquire); }
  void SetLinkUp(bool up);
  // Raised by every reconnection; the loop then writes every transmit PDO again.
  std::uint32_t LinkGeneration() const { return link_generation_.load(std::memory_order_acquire); }

  // The receive thread's body: reads replies until the link is lost, then reconnects, until
  // stop is set (wake interrupts a pause between attempts).
  void RunReceiver(const std::atomic<bool>& stop, platform::Event& wake);

  // Configuration as set.
  int PollPeriodMs(int pdo_index) const;
  fieldbus::modbus::RequestBytes ReadRequest(int pdo_index) const;
  fieldbus::modbus::RequestBytes WriteRequest(int pdo_index) const;
  // Twice the largest poll period of PDOs 1-8 (0: no time-out).
  int ReceiveTimeoutMs() const;

 private:
  // Repeated trouble of the cycle: logged at most once per kReportPeriodMs, raised once until
  // the link is up again (a new link generation). Loop thread only.
  enum Trouble : int { kSelectFailed, kNotWritable, kPollNotConnected, kSendNotConnected,
                       kWriteFailed, kTroubleKinds };
  struct TroubleState {
    std::int64_t logged_ms = -1;
    bool raised = false;
  };
  bool TroubleLogDue(Trouble kind, std::int64_t now_ms);
  bool TroubleRaiseDue(Trouble kind);
  // The controller's connection, as SendPDOs sees it.
  bool Connected() const;
  void Raise(int code, int sub, int node_field) const;
  int ControllerLog() const;
  // After a reconnection: every transmit PDO goes out again, the trouble reports start over.
  void FollowLinkGeneration();
  void SendPoll(int pdo_index, bool& result);
  void SendWrite(int pdo_index, std::uint64_t value, std::int64_t now_ms, bool& result);

  // Receive thread.
  enum class ReadEnd : std::uint8_t { Stopped, LinkLost, StreamBroken };
  ReadEnd ReadReplies(const std::atomic<bool>& stop);
  void HandleReply(const fieldbus::modbus::ReplyRead& read,
                   const fieldbus::modbus::ReplyBody& body);
  bool Reconnect(const std::atomic<bool>& stop, platform::Event& wake);

  std::atomic<ModbusController*> controller_{nullptr};
  std::atomic<bool> link_up_{false};
  std::atomic<std::uint32_t> link_generation_{0};

  // Configuration (starting thread), read by the loop and the receive thread.
  Relaxed<int> poll_period_ms_[kMaxPdos];
  Relaxed<std::uint64_t> read_request_[kMaxPdos];   // PackRequest form
  Relaxed<std::uint64_t> write_request_[kMaxPdos];

  // Loop thread.
  IntervalTimer send_timer_;
  bool forced_ = false;
  IntervalTimer poll_timers_[kMaxPdos];
  int next_tx_ = 0;
  std::uint32_t seen_generation_ = 0;
  TroubleState trouble_[kTroubleKinds];
};
