/*
 * Runs one Modbus TCP controller from two threads. On the loop thread, SendPDOs puts at most one
 * request per call on the socket, a poll or a write, and does not wait for its answer. On the
 * receive thread, RunReceiver alternates between ReadReplies, which assigns answers to receive
 * PDOs by transaction id, and Reconnect. The threads meet in atomics: link_up_ tells the loop
 * whether it may use the socket, and link_generation_ tells it that a new connection needs the
 * transmit PDOs again. BindController must come before RunReceiver, which dereferences the
 * controller unchecked, and SendSDO supplies the request templates that polls and writes are built
 * from.
 */
#include "fieldbus/modbus/acc_dev_modbus.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/modbus_controller.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/qelsocket.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

using namespace fieldbus::modbus;

constexpr std::uint8_t kAliveBit = 0x80;  // bit 7 of register 100, the host's alive bit
constexpr int kNodeFieldConnectionLost = 91;
constexpr int kMaxRetries = 5;
// Bytes skipped while looking for a reply: the first few are logged; past a frame's worth the
// controller is sending no replies at all and the stream is given up.
constexpr int kLoggedSkips = 16;
constexpr int kMaxSkippedBytes = 2 * ReplyReader::kBufferSize;
// A poll period is kept below this so that twice the largest one still fits an int.
constexpr int kLongestPollMs = INT_MAX / 2;

// The receive thread's reads from the controller's socket.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(QELsocket& socket) : socket_(socket) {}
  int ReadExactly(std::span<std::uint8_t> buffer) override {
    return socket_.Receive(buffer.data(), static_cast<int>(buffer.size()), true);
  }

 private:
  // Borrowed: the controller owns the socket, which must outlive this source on ReadReplies'
  // stack.
  QELsocket& socket_;
};

// The first 4 bytes of a configuration value (as the download writes it, least significant
// first).
std::uint32_t SdoValue(const void* data, int length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t v = 0;
  // Starts at the highest byte, so 01 02 03 04 gives 0x04030201. A shorter value leaves the upper
  // bits zero: 64 00 gives 100.
  for (int i = std::min(length, 4) - 1; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

// Puts a 32-bit value most significant byte first into half of a packed request.
std::uint64_t WithRequestHalf(std::uint64_t request, int half, std::uint32_t value) {
  // Half 0 is request bytes 0-3, the upper 32 bits of the packed form; half 1 is bytes 4-7, the
  // lower 32 bits.
  const int shift = half == 0 ? 32 : 0;
  // The target half is cleared first so that an earlier setting does not mix in, and the other
  // half is kept: 0x1111111122222222 with half 1 set to 0xAABBCCDD becomes 0x11111111AABBCCDD.
  return (request & ~(std::uint64_t{0xFFFFFFFF} << shift)) | (std::uint64_t{value} << shift);
}

}  // namespace

int ParseModbusNumber(const char* address) {
  const char* at = address ? std::strstr(address, "modbus:") : nullptr;
  if (at == nullptr) return -1;
  at += 7;
  // strtol alone would accept leading blanks and signs, so "modbus: 5" and "modbus:+5" are turned
  // away here.
  if (*at < '0' || *at > '9') return -1;
  char* end = nullptr;
  const long n = std::strtol(at, &end, 10);
  // Text after the digits is ignored, so "modbus:12/x" gives 12. A number too large for long comes
  // back as LONG_MAX and fails the same range test as 256.
  return n >= 0 && n <= 255 ? static_cast<int>(n) : -1;
}

ACC_DEV_MODBUS::ACC_DEV_MODBUS(const char* address) : ACC_DEV(kTransportModbus) {
  const int n = ParseModbusNumber(address);
  // A constructor cannot return a failure, so an unusable address becomes node 0, the same as
  // "modbus:0". Call ParseModbusNumber to tell the two apart.
  node = static_cast<std::uint8_t>(n < 0 ? 0 : n);
  board = kLookupBoard;
  for (auto& p : poll_period_ms_) p = kDefaultPollMs;
}

std::unique_ptr<ACC_DEV> ACC_DEV_MODBUS::Create(FieldBusManager&, const char* address) {
  return std::make_unique<ACC_DEV_MODBUS>(address);
}

void ACC_DEV_MODBUS::BindController(ModbusController* controller) {
  // Pairs with the acquire load in Controller(): a thread that sees the pointer also sees what was
  // written to the controller before it was bound.
  controller_.store(controller, std::memory_order_release);
}

void ACC_DEV_MODBUS::SetLinkUp(bool up) { link_up_.store(up, std::memory_order_release); }

bool ACC_DEV_MODBUS::GoOffline() {
  SetOperational(false);
  return true;
}

// The PDO number is ignored: the call does one ordinary cycle step, which may send a different PDO
// or a poll.
bool ACC_DEV_MODBUS::EnableRxPDO(int) { return SendPDOs(); }

bool ACC_DEV_MODBUS::SendSDO(std::uint16_t index, std::uint8_t sub, int length, const void* data) {
  if (data == nullptr || length <= 0) return true;
  // The low four bits select the PDO, counted from zero: 0x1802 gives n = 2, which is PDO 3.
  const int n = index & 0xF;
  if (n >= kMaxPdos) return true;  // PDOs 9-16 do not exist here
  const std::uint32_t value = SdoValue(data, length);
  switch (index & 0xFFF0) {
    case 0x1800:
      if (sub == 5) {
        // The minimum is taken while the value is still unsigned, so one above INT_MAX is clamped
        // instead of turning negative in the cast.
        poll_period_ms_[n] = static_cast<int>(std::min<std::uint32_t>(value, kLongestPollMs));
        // Without a bound controller only the period is stored. The time-out depends on all
        // periods, not just this one: with the others at 100, setting one to 300 gives 600 ms,
        // while setting one to 20 leaves 200 ms.
        if (ModbusController* plc = Controller())
          plc->Socket().SetReceiveTimeout(ReceiveTimeoutMs());
      }
      break;
    case 0x1600:
      if (sub == 1 || sub == 2)
        write_request_[n] = WithRequestHalf(write_request_[n], sub - 1, value);
      break;
    case 0x1A00:
      // The two halves arrive in separate calls and in either order. The last two bytes of sub 2
      // are the register count HandleReply checks answers against: 0x00640004 ends in 00 04, four
      // registers.
      if (sub == 1 || sub == 2)
        read_request_[n] = WithRequestHalf(read_request_[n], sub - 1, value);
      break;
    default:
      break;
  }
  return true;
}

int ACC_DEV_MODBUS::ReadSDO(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
                            bool raise_error) {
  // Answered before the enabled and operational checks, so it works in either state, and it
  // returns 1 even without a buffer.
  if (index >= 0x1800 && index <= 0x180F && sub == 0) {
    if (buffer != nullptr && length >= 1) *static_cast<std::uint8_t*>(buffer) = 5;
    return 1;
  }
  // A disabled device returns 1 without touching the buffer or raising an error, so a result of 1
  // does not prove that data was read.
  if (!Enabled()) return 1;
  if (!Operational()) {
    Raise(463, 0, node);
    return 0;
  }
  ModbusController* plc = Controller();
  int got = 0;
  if (plc != nullptr && buffer != nullptr && length > 0) {
    // Only the low byte of index becomes the start register, so 0x2064 reads from register 100;
    // sub plays no part.
    got = plc->SendCmd(ModbusController::kReadCommand, index & 0xFF, length,
                       {static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(length)});
  }
  // A missing controller, a null buffer and a length of zero or less leave got at 0 and take the
  // same failure path as a refused command.
  if (got > 0) return got;
  LogPrint(GetLog(), ControllerLog(),
           "ReadSDO MODBUS failed: m221=%s ip=2.1.nnn.%d addrmodbus=%d len=%d\n",
           plc ? plc->ControllerName() : DeviceName(), node, index, length);
  if (raise_error) Raise(465, 0, node);
  return 0;
}

int ACC_DEV_MODBUS::PollPeriodMs(int pdo_index) const {
  return pdo_index >= 0 && pdo_index < kMaxPdos ? poll_period_ms_[pdo_index].Load() : 0;
}

RequestBytes ACC_DEV_MODBUS::ReadRequest(int pdo_index) const {
  return pdo_index >= 0 && pdo_index < kMaxPdos ? UnpackRequest(read_request_[pdo_index])
                                                : RequestBytes{};
}

RequestBytes ACC_DEV_MODBUS::WriteRequest(int pdo_index) const {
  return pdo_index >= 0 && pdo_index < kMaxPdos ? UnpackRequest(write_request_[pdo_index])
                                                : RequestBytes{};
}

int ACC_DEV_MODBUS::ReceiveTimeoutMs() const {
  int longest = 0;
  for (const auto& p : poll_period_ms_) longest = std::max<int>(longest, p);
  // SendSDO caps each period at INT_MAX / 2, so the largest result is 2 * 1073741823 = 2147483646,
  // which still fits an int.
  return 2 * longest;
}

void ACC_DEV_MODBUS::Raise(int code, int sub, int node_field) const {
  if (FieldBusManager* m = Manager()) m->RaiseError(0, code, sub, node_field, 0, nullptr);
}

int ACC_DEV_MODBUS::ControllerLog() const {
  const ModbusController* plc = Controller();
  // Before the first connection the controller has no category of its own (0), so messages go to
  // the device's category.
  const int category = plc ? plc->ConnectionLog() : 0;
  return category != 0 ? category : static_cast<int>(log_category);
}

bool ACC_DEV_MODBUS::Connected() const {
  const ModbusController* plc = Controller();
  // LinkUp is tested before IsConnected, so the controller's state is not consulted while the
  // receive thread is replacing the connection.
  return plc != nullptr && LinkUp() && plc->IsConnected();
}

bool ACC_DEV_MODBUS::TroubleLogDue(Trouble kind, std::int64_t now_ms) {
  TroubleState& t = trouble_[kind];
  // A negative logged_ms means not logged yet, so the first occurrence passes at once. After a
  // message at 5000 ms the next is due from 15000 ms. A true result starts the new period, so ask
  // only when about to log.
  if (t.logged_ms >= 0 && now_ms - t.logged_ms < kReportPeriodMs) return false;
  t.logged_ms = now_ms;
  return true;
}

bool ACC_DEV_MODBUS::TroubleRaiseDue(Trouble kind) {
  TroubleState& t = trouble_[kind];
  // The flag stays set until FollowLinkGeneration resets it, so each kind of trouble raises one
  // error per link, however many cycles fail.
  if (t.raised) return false;
  t.raised = true;
  return true;
}

void ACC_DEV_MODBUS::FollowLinkGeneration() {
  const std::uint32_t generation = LinkGeneration();
  if (generation == seen_generation_) return;
  // Testing for inequality folds several reconnections between two calls into one resend. Both
  // counters start at 0, so nothing is resent here until Reconnect has succeeded once.
  seen_generation_ = generation;
  // The controller may have lost its outputs with the link: send every transmit PDO again.
  for (int i = 0; i < TxPdoCount(); ++i) Tx(i).last_sent = TxValue(i) ^ 0xFF;
  for (TroubleState& t : trouble_) t = {};
}

void ACC_DEV_MODBUS::SendPoll(int pdo_index, bool& result) {
  ModbusController* plc = Controller();
  const auto frame = EncodePoll(ReadRequest(pdo_index));
  const int sent = plc->Socket().Send(frame.data(), static_cast<int>(frame.size()));
  // A negative result and a partly sent frame both count as failure. The result is only ever
  // lowered to false, so an earlier failure in the same cycle is kept.
  if (sent < static_cast<int>(frame.size())) {
    if (TroubleRaiseDue(kWriteFailed)) Raise(464, node, plc->Socket().LastError());
    result = false;
  }
  if (log_tx_pdos) LogPrint(GetLog(), log_category, "Mando un polling x PDO= %d", pdo_index);
}

void ACC_DEV_MODBUS::SendWrite(int pdo_index, std::uint64_t value, std::int64_t now_ms,
                               bool& result) {
  LogTxPDO(pdo_index, value);
  // Recorded before the link is checked, so a value that cannot go out now is not picked again on
  // each pass while the link is down.
  Tx(pdo_index).last_sent = value;
  if (!Connected()) {
    // Not counted as sent; the link's return sends it again (FollowLinkGeneration).
    if (TroubleLogDue(kSendNotConnected, now_ms))
      LogPrint(GetLog(), ControllerLog(), "ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al mio invio");
    if (TroubleRaiseDue(kSendNotConnected)) Raise(461, node, Controller()->Socket().LastError());
    result = false;
    return;
  }
  CountTx();
  ModbusController* plc = Controller();
  const auto frame = EncodeWrite(WriteRequest(pdo_index), value);
  const int sent = plc->Socket().Send(frame.data(), static_cast<int>(frame.size()));
  if (sent < static_cast<int>(frame.size())) {
    if (TroubleRaiseDue(kWriteFailed)) Raise(464, node, plc->Socket().LastError());
    result = false;
  }
}

bool ACC_DEV_MODBUS::SendPDOs() {
  ModbusController* plc = Controller();
  if (plc == nullptr) return false;
  FollowLinkGeneration();
  const std::int64_t now_ms = platform::MonotonicMs();
  bool result = true;

  // 1. A socket that cannot take a request now must never stall the cycle. While the link is
  // down the socket belongs to the receive thread, which is making a new connection.
  bool writable = false;
  // A lost link does not return here: the steps below still run, and their own connection checks
  // report the trouble and send nothing.
  if (!LinkUp()) {
    result = false;
  } else if (const int error = plc->Socket().NativeSocket().PollWritable(1, writable); error != 0) {
    if (TroubleLogDue(kSelectFailed, now_ms))
      LogPrint(GetLog(), ControllerLog(),
               "ACC_ERR_MODBUS_CONNECT_FAILED in the select() function to wait the writably");
    if (TroubleRaiseDue(kSelectFailed)) Raise(461, node, error);
    result = false;
  } else if (!writable) {
    if (TroubleLogDue(kNotWritable, now_ms))
      LogPrint(GetLog(), ControllerLog(),
               "ATTENTION: select() returns 0. It means the socket is not writable");
    // Leaves before a timer is consulted or a value marked as sent, so due polls and changed
    // values simply wait for a later call.
    return true;
  }

  // 2. The host's alive bit for the controller.
  if (TxPdoCount() > 0) static_cast<std::uint8_t*>(Tx(0).source)[0] |= kAliveBit;

  // 3. Transmit PDO 1 goes out at least once a second.
  if (send_timer_.Elapsed(1000)) forced_ = true;

  // 4. At most one poll per call, the first one due.
  if (!forced_) {
    const bool connected = Connected();
    for (int p = 0; p < RxPdoCount(); ++p) {
      if (!connected) {
        if (TroubleLogDue(kPollNotConnected, now_ms))
          LogPrint(GetLog(), ControllerLog(),
                   "ACC_ERR_MODBUS_CONNECT_FAILED in SendPdos al polling");
        if (TroubleRaiseDue(kPollNotConnected)) Raise(461, node, plc->Socket().LastError());
        result = false;
        continue;
      }
      // The scan starts at PDO 1 on each call, so lower numbers go first: with PDOs 1 and 3 due,
      // PDO 1 is polled now and PDO 3 on the next call at the earliest.
      if (poll_timers_[p].Elapsed(poll_period_ms_[p])) {
        SendPoll(p, result);
        // The poll uses up this call; changed transmit PDOs wait until no poll is due or a forced
        // write holds the polls back.
        return result;
      }
    }
  }

  // 5. Otherwise the next changed transmit PDO from the rotating position.
  const int count = TxPdoCount();
  if (count == 0) return result;
  // The saved position may lie past the end if the number of transmit PDOs has shrunk since the
  // last call.
  int a = std::min(next_tx_, count - 1);
  for (;;) {
    const std::uint64_t value = TxValue(a);
    bool send = value != Tx(a).last_sent;
    if (a == 0 && (send || forced_)) {
      send = true;
      // Cleared only when PDO 1 itself is sent. Until then polls stay suspended, while changed
      // PDOs ahead of it in the rotation still go out, one per call.
      forced_ = false;
      send_timer_.start = 0;  // restarts on the next call
    }
    if (send) SendWrite(a, value, now_ms, result);
    ++a;
    const bool wrapped = a >= count;
    if (wrapped) a = 0;
    next_tx_ = a;
    // A pass ends at the last PDO instead of going full circle: with four PDOs and a start at
    // index 2, it looks at PDOs 3 and 4, and the next call begins at PDO 1.
    if (wrapped || send) return result;
  }
}

void ACC_DEV_MODBUS::RunReceiver(const std::atomic<bool>& stop, platform::Event& wake) {
  while (!stop.load(std::memory_order_acquire)) {
    const ReadEnd end = ReadReplies(stop);
    // Both exits of this loop mean a stop, since Reconnect returns false only once stop is set.
    if (end == ReadEnd::Stopped) break;
    // A broken stream cannot be trusted any more than a lost one: both start a new connection.
    if (!Reconnect(stop, wake)) break;
  }
}

ACC_DEV_MODBUS::ReadEnd ACC_DEV_MODBUS::ReadReplies(const std::atomic<bool>& stop) {
  ModbusController& plc = *Controller();
  const int log = ControllerLog();
  const auto stopping = [&] { return stop.load(std::memory_order_acquire); };
  const auto ended = [&](ReadEnd end) {
    LogPrint(GetLog(), log, "Callback Thread ended.");
    return end;
  };
  SocketSource source(plc.Socket());
  // Built anew for each connection, so that bytes buffered from the old stream cannot mix with the
  // new one.
  ReplyReader reader;
  // Counts failed reads and skipped bytes since the last valid reply; both return to 0 only when a
  // reply body parses as Ok.
  int retries = 0;
  int skipped = 0;
  for (;;) {
    const ReplyRead r = reader.ReadNext(source);
    // Tested before the outcome, so a read that fails during shutdown is not reported as a lost
    // link; a good reply arriving then is dropped too.
    if (stopping()) return ended(ReadEnd::Stopped);
    switch (r.outcome) {
      case ReadOutcome::FirstByteFailed:
        LogPrint(GetLog(), log,
                 "1- Callback: timeout nella lettura dei primi 4 bute (st=0). Ritentativi=%d",
                 retries);
        ++retries;
        break;
      case ReadOutcome::NotStartByte:
        if (++skipped <= kLoggedSkips)
          LogPrint(GetLog(), log, "3- Callback: start byte non valid %d", r.head[0]);
        if (skipped > kMaxSkippedBytes) {
          LogPrint(GetLog(), log, "Callback: %d bytes without a reply", skipped);
          Raise(462, node, 0);
          return ended(ReadEnd::StreamBroken);
        }
        break;
      case ReadOutcome::HeaderFailed:
        LogPrint(GetLog(), log,
                 "4- Callback: error during the read of the next 3 bytes of the header. st=%d",
                 r.status);
        Raise(460, node, kNodeFieldConnectionLost);
        ++retries;
        break;
      case ReadOutcome::BadProtocol:
        LogPrint(GetLog(), log, "5- Callback: invalid format %d-%d-%d-%d", r.head[0], r.head[1],
                 r.head[2], r.head[3]);
        ++retries;
        break;
      case ReadOutcome::LengthFailed:
        LogPrint(GetLog(), log, "6- Callback: errore nella lettura del byte della len: st=%d",
                 r.status);
        Raise(460, node, kNodeFieldConnectionLost);
        return ended(ReadEnd::LinkLost);
      case ReadOutcome::BodyFailed:
        LogPrint(GetLog(), log, "8- Callback: errore nella lettura dei bytes del body");
        Raise(460, node, kNodeFieldConnectionLost);  // the inputs would freeze unreported
        return ended(ReadEnd::LinkLost);
      case ReadOutcome::Reply: {
        if (r.oversized)
          LogPrint(GetLog(), log, "7- Callback: packet size larger than 1500 bytes! (rx_len=%d)",
                   static_cast<int>(r.length));
        const BodyResult b = ParseReplyBody(r.body);
        switch (b.status) {
          case BodyStatus::Ok:
            retries = 0;
            skipped = 0;
            HandleReply(r, b.body);
            continue;
          case BodyStatus::Truncated:
            LogPrint(GetLog(), log, "8- Callback: errore nella lettura dei bytes del body");
            Raise(462, node, 0);
            return ended(ReadEnd::StreamBroken);
          case BodyStatus::BadUnitId:
            LogPrint(GetLog(), log, "9- Callback: invalid UnitID (%d). Must be 255!",
                     b.body.unit_id);
            Raise(462, node, 0);
            return ended(ReadEnd::StreamBroken);
          case BodyStatus::BadFunction:
            LogPrint(GetLog(), log, "10- Callback: invalid functionID (%d). Must be 3!",
                     b.body.function);
            Raise(462, node, 0);
            return ended(ReadEnd::StreamBroken);
        }
        break;
      }
    }
    // Five failures are tolerated and the sixth ends the connection. Skipped bytes have their own
    // limit and do not count here.
    if (retries > kMaxRetries) {
      LogPrint(GetLog(), log, "Callback: Ritentattivi maggiore di 5 faccio break;");
      Raise(460, node, kNodeFieldConnectionLost);
      return ended(ReadEnd::LinkLost);
    }
  }
}

void ACC_DEV_MODBUS::HandleReply(const ReplyRead& read, const ReplyBody& body) {
  const int log = ControllerLog();
  FieldBusManager* manager = Manager();
  const ReplyAction action = InterpretReply(read.transaction_id, body);
  switch (action.kind) {
    case ReplyKind::Exception: {
      LogPrint(GetLog(), log, "11- Callback: Alarm on MODBUS");
      EmergencyMessage m;
      // Modbus exceptions use the emergency record: the function code takes the place of the
      // emergency code, the exception code that of the error register. They are not counted as
      // received PDOs and do not signal the cycle.
      m.code = body.function;
      m.error_register = body.exception_code;
      StoreEmergency(m);
      LogPrint(GetLog(), log, "MODBUS EMCY: value=0x%04X AlarmCode=0x%04X", body.function,
               body.exception_code);
      return;
    }
    case ReplyKind::WriteEcho:
      if (read.oversized) LogPrint(GetLog(), log, "Callback: code 0x10");
      // A write's answer counts as received traffic but carries no input data, so no PDO is filled
      // and the cycle event is not set.
      rx_count += 1;
      if (manager) manager->CountRxPdo();
      return;
    case ReplyKind::Ignored:
    case ReplyKind::PdoValue:
      if (read.oversized) LogPrint(GetLog(), log, "12- Callback: code 0x03");
      // A transaction id that names no receive PDO of this device fills nothing.
      if (action.kind == ReplyKind::Ignored || action.pdo_index >= RxPdoCount()) {
        LogPrint(GetLog(), log, "Callback: transaction id 0x%04X names no receive PDO",
                 read.transaction_id);
        return;
      }
      break;
  }
  const int pdo = action.pdo_index;
  const std::size_t asked = platform::LoadBe16(ReadRequest(pdo).data() + 6);
  // The size is checked against the configured request because the reply itself names no register
  // count. A Modbus register has 16 bits, so four registers mean 8 data bytes. A refused reply
  // leaves the PDO's previous value and is not counted.
  if (!ReplyFitsPoll(body, asked)) {
    LogPrint(GetLog(), log, "Callback: RxPDO%d byte count %d for %d registers, refused", pdo + 1,
             body.byte_count, static_cast<int>(asked));
    return;
  }
  const std::uint32_t stamp = manager ? manager->RxPdoTotal() : 0;
  if (DeliverRxPDO(pdo, action.value, stamp) == Delivery::Overrun)
    LogPrint(GetLog(), log, "RxPDO%d: receive queue overrun", pdo + 1);
  WatchRxPdo(pdo, action.value, platform::PerfCounter() / 1000);
  if (log_rx_pdos)
    LogPrint(GetLog(), log_category, "RxPDO%d=0x%016llX", pdo + 1,
             static_cast<unsigned long long>(action.value));
  // Signalled after the delivery, so that a cycle woken by it finds the new value.
  if (manager) manager->SignalCycleEvent();
  rx_count += 1;
  if (manager) manager->CountRxPdo();
}

bool ACC_DEV_MODBUS::Reconnect(const std::atomic<bool>& stop, platform::Event& wake) {
  ModbusController& plc = *Controller();
  const int log = ControllerLog();
  // Marked down before the socket is closed, so that SendPDOs calls starting from here on leave it
  // alone.
  SetLinkUp(false);
  plc.Disconnect();
  std::int64_t pause_ms = kFirstReconnectPauseMs;
  std::int64_t logged_ms = -1;
  int attempts = 0;
  while (!stop.load(std::memory_order_acquire)) {
    ++attempts;
    if (plc.Reconnect(kReconnectLimitS)) {
      // A stop during the attempt leaves the link marked down and the generation unchanged, even
      // though the connection was made.
      if (stop.load(std::memory_order_acquire)) break;
      // Applied again for the new connection, before ReadReplies starts to read from it.
      plc.Socket().SetReceiveTimeout(ReceiveTimeoutMs());
      // Raised before the link is marked up. In the other order the loop could use the new link
      // without knowing that its transmit PDOs must be sent again.
      link_generation_.fetch_add(1, std::memory_order_acq_rel);
      SetLinkUp(true);
      LogPrint(GetLog(), log, "Reconnected to %s after %d attempt(s)", plc.AddressText().c_str(),
               attempts);
      return true;
    }
    const std::int64_t now_ms = platform::MonotonicMs();
    // The initial -1 logs the first failure at once; later ones are limited to one per report
    // period, with the running attempt count.
    if (logged_ms < 0 || now_ms - logged_ms >= kReportPeriodMs) {
      logged_ms = now_ms;
      LogPrint(GetLog(), log, "Reconnect to %s failed (%d attempt(s), error %d)",
               plc.AddressText().c_str(), attempts, plc.Socket().LastError());
    }
    wake.Wait(pause_ms);
    // Gives pauses of 250, 500, 1000, 2000, 4000, 8000 and then 10000 ms, where it stays. Each
    // loss starts again at 250.
    pause_ms = std::min(pause_ms * 2, kLongestReconnectPauseMs);
  }
  return false;
}
