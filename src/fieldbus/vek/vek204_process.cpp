// The board's process channel: records out, packets of sub-messages in, and the watchdog.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstring>

#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/vek/vek204_board.h"
#include "fieldbus/vek/vek204_io.h"
#include "fieldbus/vek/vek_fb.h"
#include "frameworklib/log.h"
#include "platform/clock.h"

namespace vek {
namespace {

// The watchdog loop waits this long between frames. The limits below are multiples of it: 500 ms
// is two periods and 750 ms is three.
constexpr int kWatchdogPeriodMs = 250;
constexpr int kWatchdogLateMs = 500;
constexpr int kProcessTimeoutMs = 750;
// The first 50 stamped messages after a reset only train the average offset; jitter is judged from
// then on.
constexpr int kStampSamples = 50;
// 1800 s, so the board and host clocks are compared against a reference at most about half an hour
// old before a new one is taken.
constexpr std::int64_t kResyncNs = 1800LL * 1'000'000'000;
constexpr std::int64_t kJitterLogMs = 10'000;

}  // namespace

// Dispatches the sub-messages of one packet for a board (callback thread).
class PacketHandler final : public PacketVisitor {
 public:
  // One handler lives for one packet, so receipt_ns and delivered_ apply to all of its
  // sub-messages alike.
  PacketHandler(VEK204Board& board, bool verbose, std::int64_t receipt_ns)
      : b_(board), verbose_(verbose), receipt_ns_(receipt_ns) {}

  // A failure heartbeat is raised just while the manager has no first error, so a board that keeps
  // repeating it does not raise 427 again each time. Without a manager it is dropped silently.
  void OnHeartbeat(const HeartbeatMsg& h) override {
    if (verbose_) Log("Callback 91 - HEARTBEAT");
    if (h.failure) {
      if (b_.manager_ && !b_.manager_->FirstErrorSet()) {
        b_.Raise(427, b_.board_, 91, 0, "");
        const auto& w = h.failure_words;
        Log("Failure: %X,%X,%X,%X,%X,%X,%X,%X", w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
      }
      // The failure words occupy the same bytes as the temperature and most CAN counters, so the
      // statistics must not be updated from such a message.
      return;
    }
    BoardStatistics& s = b_.stats;
    // The raw value is divided by four, dropping the fraction: 203 is stored as 50.
    s.temperature.store(h.temperature >> 2, std::memory_order_relaxed);
    s.loop_time.store(h.loop_time, std::memory_order_relaxed);
    s.max_loop_time.store(h.max_loop_time, std::memory_order_relaxed);
    for (std::size_t i = 0; i < 8; ++i) {
      // Indexes 1 and 5 keep their raw value; the other six are divided by 500, so 1500 is stored
      // as 3.
      const bool rate = i % 4 != 1;  // the counter-high words are not rates
      s.can[i].store(rate ? h.can_stats[i] / 500 : h.can_stats[i], std::memory_order_relaxed);
    }
    // Zero means nothing noted yet: the first non-zero counter is kept and later ones are ignored.
    if (s.reset_counter.load(std::memory_order_relaxed) == 0) {
      s.reset_counter.store(h.reset_counter, std::memory_order_relaxed);
      Log("ResetCounter=%d", h.reset_counter);
    }
  }

  // Logs every change, but asks the board for details just for a line whose status has bit 0x20
  // set. The request runs inside HandlePacket's lock on accessors_mu_, so ForgetAccessor waits
  // until the command has returned.
  void OnLineState(const LineStateMsg& m) override {
    Log("Callback 94 - LCAN_STATE_CHANGED: %d, 0x%X, 0x%X, 0x%X, 0x%X", m.general, m.line0_status,
        m.line0_error, m.line1_status, m.line1_error);
    const bool line0 = m.line0_status & 0x20, line1 = m.line1_status & 0x20;
    if (!(m.general == 1 || m.general == 8 || m.general == 10 || line0 || line1)) return;
    Log("LCanGenStatus: %d", m.general);
    Log("LCan0Status: 0x%X, LCan0Error: 0x%X, LCan1Status: 0x%X, LCan1Error: 0x%X", m.line0_status,
        m.line0_error, m.line1_status, m.line1_error);
    Log("GeneralInfo1: 0x%08X, GeneralInfo2: 0x%08X, GeneralInfo3: 0x%08X", m.info[0], m.info[1],
        m.info[2]);
    for (int line = 0; line < 2; ++line) {
      if (!(line == 0 ? line0 : line1)) continue;
      auto req = VEK204_FRAME::Request(kGetErrorDetails);
      req.SetU8(4, static_cast<std::uint8_t>(line));
      VEK204_FRAME d;
      if (!b_.VEK204Command(req, &d)) return;
      const int node = d.U8(16);
      Log("    Can: %d, Node: %d, Module: %d", line, node, d.U8(17));
      Log("    Level: %d,%d,%d", d.U32(4), d.U32(8), d.U32(12));
      Log("    Err/Warns: %d,%d,%d,%d,%d", d.U8(19), d.U8(20), d.U8(21), d.U8(22), d.U8(23));
      const std::uint32_t level = d.U32(4);
      // Level 1001 is raised against the board with the line counted from 1, level 1002 against
      // the node with the line counted from 0. Other levels stay in the log.
      if (level == 1001) {
        b_.Raise(427, b_.board_, 94, line + 1, "");
      } else if (level == 1002) {
        const std::uint32_t flags = d.U32(12);
        // The tests run in order and the first match wins: flags 0x240 give 419, 0x200 alone gives
        // 446, and neither bit gives 447.
        const int code = (flags & 0x40) ? 419 : (flags & 0x200) ? 446 : 447;
        b_.Raise(code, b_.board_, line, node, b_.DeviceText(line, node));
      }
    }
  }

  void OnBridgeState(const BridgeStateMsg& m) override {
    LogPrint(GetLog(), b_.manager_ ? b_.manager_->LogCategory() : b_.log_category_,
             "Callback 95 - BRIDGE_STATE_CHANGED: Error=%d, Status=0x%X, PowerError=0x%X\n",
             m.error, m.status, m.power_error);
    // An error of 1 hides the power check below. Otherwise the upper half of the status decides:
    // 0x00080003 >> 16 is 8, and bit 0x8000 of power_error then picks 454 over 453.
    if (m.error == 1) {
      b_.Raise(427, b_.board_, 95, 0, "");
    } else if ((m.status >> 16) == 8) {
      if (m.power_error & 0x8000)
        b_.Raise(454, b_.board_, 0, 0, "");
      else
        b_.Raise(453, b_.board_, 0, 0, "");
    }
  }

  // Stores the emergency in the node's accessor and raises nothing here; one from a node without
  // an accessor is ignored.
  void OnEmergency(const EmergencyMsg& m) override {
    if (verbose_) Log("Callback 96 - EMCY_OBJECT");
    ACC_DEV* a = Accessor(m.line, m.node);
    if (!a) return;
    LogPrint(GetLog(), a->log_category,
             "EMCY: value=0x%04X, register=%d, err_data=%02X,%02X,%02X,%02X,%02X", m.code, m.reg,
             m.data[0], m.data[1], m.data[2], m.data[3], m.data[4]);
    EmergencyMessage e;
    e.code = m.code;
    e.error_register = m.reg;
    std::memcpy(e.data, m.data.data(), 5);
    a->StoreEmergency(e);
  }

  // Routes process data to a function block or to a node's accessor. The early returns leave the
  // counters and delivered_ untouched, so a refused PDO does not wake the loop.
  void OnPdoData(const PdoDataMsg& m) override {
    if (verbose_)
      Log("Callback 97 - RD_PDO_OBJECT can_id=%d, node_id=%d, in_out=%d, n_pdo=%d", m.line, m.node,
          m.direction, m.pdo);
    // This must come before the line check, which would throw block data away.
    if (m.line == VEK_FB::kLine) return OnBlockWords(m);
    if (m.line != 0 && m.line != 1 && m.line != 3) return;
    ACC_DEV* a = Accessor(m.line, m.node);
    if (!a) return;
    // PDO numbers count from 1 while the accessor's index counts from 0, so this check keeps index
    // within 0 to kMaxPdos - 1.
    if (m.pdo < 1 || m.pdo > ACC_DEV::kMaxPdos) {
      LogPrint(GetLog(), a->log_category, "Callback: PDO %d out of range", m.pdo);
      return;
    }
    if (m.stamped) CheckStamp(*a, m);
    FieldBusManager* manager = b_.manager_;
    const int index = m.pdo - 1;
    const std::uint64_t value = m.value[0];
    const auto delivery = a->DeliverRxPDO(index, value, manager ? manager->RxPdoTotal() : 0);
    if (delivery == ACC_DEV::Delivery::NoSuchPdo) return;
    // An overrun is logged with up to eight recent samples and raised, then falls through: the
    // message still counts as received and still wakes the loop.
    if (delivery == ACC_DEV::Delivery::Overrun) {
      std::uint64_t recent[8];
      const int n = a->RecentRxSamples(recent, 8);
      for (int i = 0; i < n; ++i)
        LogPrint(GetLog(), a->log_category, "RxPDO%d=0x%016llX", m.pdo,
                 static_cast<unsigned long long>(recent[i]));
      b_.Raise(425, b_.board_ * 198 + m.line * 64 + m.node, m.pdo, 0, "");
    }
    // The receipt time is passed on in microseconds.
    a->WatchRxPdo(index, value, receipt_ns_ / 1000);
    if (a->log_rx_pdos)
      LogPrint(GetLog(), a->log_category, "RxPDO%d=0x%016llX", m.pdo,
               static_cast<unsigned long long>(value));
    a->rx_count += 1;
    if (manager) manager->CountRxPdo();
    delivered_ = true;
  }

  // head may hold fewer than five bytes; the zero-filled copy lets the log line print five in any
  // case.
  void OnUnknown(std::uint8_t code, std::span<const std::uint8_t> head) override {
    std::uint8_t h[5] = {};
    for (std::size_t i = 0; i < head.size() && i < 5; ++i) h[i] = head[i];
    Log("Callback: unknown code %d (0x%X%X%X%X%X)\n", code, h[0], h[1], h[2], h[3], h[4]);
  }

  void OnTooShort(std::uint8_t code, std::size_t length) override {
    Log("Callback: sub-message %d too short (len=%d)", code, static_cast<int>(length));
  }

  // Process data reached an accessor: the packet's end wakes the loop once for all of it.
  bool Delivered() const { return delivered_; }

 private:
  // The attribute counts the implicit this as argument 1, so the format is 2 and the values start
  // at 3.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    QELlog* log = GetLog();
    if (!log) return;
    va_list args;
    va_start(args, format);
    log->Print(b_.log_category_, format, args);
    va_end(args);
  }

  // Words of a function block: inputs merge under the block's connection masks, outputs are
  // taken whole. Nothing else (no cycle event, no counters).
  void OnBlockWords(const PdoDataMsg& m) {
    VEK_FB* block = b_.Block(m.node);
    // Number 255 carries all words in one message; any other number names one word counted from 1,
    // so 3 writes index 2.
    const bool all = m.pdo == 255;
    if (!block || (!all && (m.pdo < 1 || m.pdo > VEK_FB::kWords))) {
      Log("Callback: function block %d word %d ignored", m.node, m.pdo);
      return;
    }
    const int first = all ? 0 : m.pdo - 1;
    const int count = all ? VEK_FB::kWords : 1;
    for (int i = 0; i < count; ++i) {
      // A single word arrives in value[0] whatever its number, so the index into value differs
      // from the index into the block.
      const std::uint64_t word = m.value[static_cast<std::size_t>(all ? i : 0)];
      if (m.direction == 0)
        block->MergeInputWord(first + i, word);
      else
        block->StoreOutputWord(first + i, word);
    }
  }

  ACC_DEV* Accessor(int line, int node) const { return b_.FindAccessor(line, node); }

  // Compares how far the board's clock and the host's have run since a common reference. The state
  // is kept per board, so the stamped messages of all its nodes feed one average.
  void CheckStamp(ACC_DEV& a, const PdoDataMsg& m) {
    auto& r = b_.stamps_;
    // A zero board_ms marks the reference as unset; the first stamped message sets it and
    // therefore has offset 0.
    if (r.board_ms == 0) {
      r.board_ms = m.stamp_ms;
      r.host_ns = receipt_ns_;
    }
    // Widening before subtracting lets a stamp earlier than the reference give a negative offset.
    // If the board advanced 500 ms and the host 480 ms, the offset is 20.
    const std::int64_t offset =
        (static_cast<std::int64_t>(m.stamp_ms) - static_cast<std::int64_t>(r.board_ms)) -
        (receipt_ns_ - r.host_ns) / 1'000'000;
    if (r.samples < kStampSamples) {
      // Each new offset weighs half: starting from 0, two offsets of 20 give 10 and then 15.
      r.average_ms = (r.average_ms + offset) / 2;
      ++r.samples;
      return;
    }
    const std::int64_t jitter = offset - r.average_ms;
    if (receipt_ns_ - r.host_ns > kResyncNs) {
      LogPrint(GetLog(), a.log_category, "Resyncing Timestamps");
      // Clearing everything makes the next stamped message the new reference and starts another 50
      // training samples. The jitter was computed beforehand, so this message is still judged
      // against the old average.
      r = {};
    }
    if (jitter > kJitterLogMs)
      LogPrint(GetLog(), a.log_category, "RxPDO%d-Jitter=%d", m.pdo, static_cast<int>(jitter));
  }

  VEK204Board& b_;
  bool verbose_;
  std::int64_t receipt_ns_;
  bool delivered_ = false;
};

// Holds accessors_mu_ for the whole walk, so an accessor looked up in the table cannot be
// forgotten while a sub-message is using it. Sub-messages ahead of a malformed one have already
// been dispatched when the error is logged.
void VEK204Board::HandlePacket(std::span<const std::uint8_t> body, bool verbose,
                               std::int64_t receipt_ns) {
  PacketHandler handler(*this, verbose, receipt_ns);
  WalkResult r;
  {
    std::lock_guard lock(accessors_mu_);
    r = WalkPacket(body, handler);
  }
  if (r.stop == WalkStop::ZeroLength)
    LogPrint(GetLog(), log_category_, "Callback: invalid data len (rx_len=%d)!",
             static_cast<int>(r.remaining));
  else if (r.stop == WalkStop::Overrun)
    LogPrint(GetLog(), log_category_, "Callback: sub-message overruns the packet (rx_len=%d)!",
             static_cast<int>(r.remaining));
  if (r.pdo_messages > stats.most_pdo_messages.load(std::memory_order_relaxed))
    stats.most_pdo_messages.store(r.pdo_messages, std::memory_order_relaxed);
  // Signalled after the lock is released, and once per packet however many PDOs it delivered.
  if (handler.Delivered() && manager_) manager_->SignalCycleEvent();
}

// Waits for a packet in progress, then clears the accessor's table entries. Call it before
// deleting the accessor, or the callback thread could follow a dangling pointer.
void VEK204Board::ForgetAccessor(const ACC_DEV* accessor) {
  std::lock_guard lock(accessors_mu_);
  for (ACC_DEV*& entry : accessors_)
    if (entry == accessor) entry = nullptr;
}

ACC_DEV* VEK204Board::FindAccessor(int line, int node) const {
  const int slot = line == 3 ? 2 : line;
  if (slot < 0 || slot > 2 || node < 0 || node > 127) return nullptr;
  if (accessors_ready_) return accessors_[static_cast<std::size_t>(slot * 128 + node)];
  return manager_ ? manager_->FindAccessor(board_, line, node) : nullptr;
}

// Makes at least n contiguous bytes available at stream_begin_ and returns 0, or an error code. It
// does not consume them; the caller advances stream_begin_. n must not exceed the size of stream_.
int VEK204Board::BufferStream(std::size_t n) {
  if (stream_end_ - stream_begin_ >= n) return 0;
  // Moving the unread rest to the front happens just when n bytes would run past the end. It also
  // guarantees room after stream_end_, since an empty read would look like a closed connection
  // below.
  if (stream_begin_ + n > stream_.size()) {
    std::memmove(stream_.data(), stream_.data() + stream_begin_, stream_end_ - stream_begin_);
    stream_end_ -= stream_begin_;
    stream_begin_ = 0;
  }
  while (stream_end_ - stream_begin_ < n) {
    auto r = process_.Receive(std::as_writable_bytes(std::span(stream_).subspan(stream_end_)));
    if (r.bytes == 0) return ECONNRESET;
    // A failure without a code still becomes ECONNRESET, because 0 would tell the caller that the
    // bytes are there.
    if (r.bytes < 0) return r.error != 0 ? r.error : ECONNRESET;
    stream_end_ += static_cast<std::size_t>(r.bytes);
  }
  return 0;
}

// Reads packets, each a two-byte length followed by that many bytes, until the channel fails or
// StopThreads shuts it down. All exits go through lost.
void VEK204Board::CallbackThread() {
  LogPrint(GetLog(), log_category_, "Callback Thread started!");
  auto lost = [&](int error) {
    if (platform::IsTimeoutError(error))
      LogPrint(GetLog(), log_category_, "Read timeout");
    else if (error != 0)
      LogPrint(GetLog(), log_category_, "Read error code: %d", error);
    // A board that closed or reset the channel is as lost as a silent one; our own stop is not.
    if (!stopping_.load(std::memory_order_acquire))
      Raise(427, board_, 102, 0, "");
    LogPrint(GetLog(), log_category_, "Callback Thread ended.");
  };
  // Whatever the socket holds is read at once; packets are handled from the buffer.
  stream_begin_ = stream_end_ = 0;
  for (;;) {
    if (int e = BufferStream(2); e != 0) return lost(e);
    // The length is little-endian and does not count itself: bytes 0x2C 0x01 mean 300 bytes
    // follow.
    const std::size_t length =
        static_cast<std::size_t>(stream_[stream_begin_]) | stream_[stream_begin_ + 1] << 8;
    stream_begin_ += 2;
    const bool verbose = length > kOversizedPacket;
    if (verbose)
      LogPrint(GetLog(), log_category_, "Callback: packet size larger than 1500 bytes! (rx_len=%d)",
               static_cast<int>(length));
    // Taken before waiting for the rest of the body, so that time does not delay the stamp.
    const std::int64_t receipt_ns = platform::PerfCounter();
    if (length > kReceiveBuffer) {
      // Read past what the buffer holds so the stream stays in step; the packet is dropped.
      std::size_t left = length;
      while (left > 0) {
        // Asking for one byte accepts whatever has arrived, so a packet larger than the buffer is
        // discarded piece by piece.
        if (int e = BufferStream(1); e != 0) return lost(e);
        const std::size_t n = std::min(left, stream_end_ - stream_begin_);
        stream_begin_ += n;
        left -= n;
      }
      LogPrint(GetLog(), log_category_, "Callback: packet of %d bytes dropped",
               static_cast<int>(length));
      continue;
    }
    // A body cut short leaves the stream out of step: the channel is treated as lost.
    if (int e = BufferStream(length); e != 0) return lost(e);
    HandlePacket(std::span(stream_.data() + stream_begin_, length), verbose, receipt_ns);
    // The handler works on the buffer in place, so the bytes are released after it returns.
    stream_begin_ += length;
  }
}

// Sends the watchdog frame every period until StopThreads clears the flag, then a last one with
// the words at 8 and 12 zeroed. A failed write raises 427 and ends the thread without that last
// frame.
void VEK204Board::WatchdogThread() {
  // Keeps the small frames from being held back to be combined with later data.
  command_.SetNoDelay(true);
  LogPrint(GetLog(), log_category_, "Heartbeat Thread Started");
  auto frame = VEK204_FRAME::Request(kEthWatchdog);
  frame.SetU32(4, 1000);
  frame.SetU32(8, 33);
  frame.SetU32(12, 250);
  bool first = true;
  while (watchdog_running_.load(std::memory_order_acquire)) {
    // Noted before the lock, so time spent waiting for mu_ or in the send counts towards a late
    // heartbeat.
    const std::int64_t noted = platform::MonotonicMs();
    int e;
    {
      std::lock_guard lock(mu_);
      e = SendAll(command_, frame.bytes.data(), kFrameSize);
    }
    if (e != 0) {
      LogPrint(GetLog(), log_category_, "Write error code: %d", e);
      LogPrint(GetLog(), log_category_, "Master Heartbeat Write failed!");
      Raise(427, board_, 101, 0, "");
      return;
    }
    // The process channel gets its timeouts once the first frame is out. From then on a board
    // silent for 750 ms ends the callback thread with a timeout.
    if (first) {
      process_.SetSendTimeout(kProcessTimeoutMs);
      process_.SetReceiveTimeout(kProcessTimeoutMs);
      first = false;
    }
    {
      std::unique_lock lock(watchdog_mu_);
      // The predicate ends the wait at once on a stop and ignores spurious wakeups.
      watchdog_cv_.wait_for(lock, std::chrono::milliseconds(kWatchdogPeriodMs),
                            [&] { return !watchdog_running_.load(std::memory_order_acquire); });
    }
    const std::int64_t passed = platform::MonotonicMs() - noted;
    if (passed > kWatchdogLateMs)
      LogPrint(GetLog(), log_category_, "Master Heartbeat Delayed (%d ms)",
               static_cast<int>(passed));
  }
  frame.SetU32(8, 0);
  frame.SetU32(12, 0);
  {
    std::lock_guard lock(mu_);
    if (int e = SendAll(command_, frame.bytes.data(), kFrameSize); e != 0)
      LogPrint(GetLog(), log_category_, "Write error code: %d", e);
  }
  LogPrint(GetLog(), log_category_, "Heartbeat Thread Ended");
}

// Does nothing without an open command socket. The accessor table and the flags are set before the
// threads that read them are created.
void VEK204Board::StartThreads() {
  if (!command_.IsOpen()) return;
  stopping_.store(false, std::memory_order_release);
  command_.SetReceiveTimeout(static_cast<int>(settings_.reply_timeout_ms));
  command_.SetSendTimeout(static_cast<int>(settings_.reply_timeout_ms));
  // Accessors are made and deleted only while the bus is stopped.
  for (int slot = 0; slot < 3; ++slot)
    for (int node = 0; node < 128; ++node)
      accessors_[static_cast<std::size_t>(slot * 128 + node)] =
          manager_ ? manager_->FindAccessor(board_, slot == 2 ? 3 : slot, node) : nullptr;
  accessors_ready_ = true;
  callback_thread_ = platform::Thread("VEK204 callback", platform::ThreadPriority::TimeCritical,
                                      [this] { CallbackThread(); });
  if (!settings_.no_watchdog) {
    watchdog_running_.store(true, std::memory_order_release);
    watchdog_thread_ = platform::Thread("VEK204 watchdog", platform::ThreadPriority::Normal,
                                        [this] { WatchdogThread(); });
  }
}

// Stops the watchdog first, so its last frame goes out while the callback thread is still reading,
// then the callback thread.
void VEK204Board::StopThreads() {
  {
    // Changing the flag under the mutex keeps the notify from falling between the watchdog's check
    // and its wait, which would cost a full period.
    std::lock_guard lock(watchdog_mu_);
    watchdog_running_.store(false, std::memory_order_release);
  }
  watchdog_cv_.notify_all();
  if (watchdog_thread_.Joinable()) watchdog_thread_.Join();
  // Must precede Shutdown: the callback thread then sees its read fail as a wanted stop and does
  // not raise 427.
  stopping_.store(true, std::memory_order_release);
  if (callback_thread_.Joinable()) {
    // Wakes the thread from a blocking read; without it Join could wait until a timeout or the
    // next packet.
    process_.Shutdown();
    callback_thread_.Join();
  }
  accessors_ready_ = false;
}

// Chooses whether FlushProcessData hands buffers to a sender or writes them itself, and lets a
// sender that failed earlier try again.
void VEK204Board::AttachSender(bool attached) {
  sender_broken_ = false;
  sender_attached_.store(attached, std::memory_order_release);
}

// Reads and clears the mark, so several flushes since the last call give a single true.
bool VEK204Board::TakeHandedOver() {
  const bool r = handed_over_;
  handed_over_ = false;
  return r;
}

// The sender's side of the ring: writes the slots between head and tail in order. The acquire on
// the tail pairs with the release in FlushProcessData, which makes the slot's bytes and size
// visible here.
void VEK204Board::WriteHandedOver() {
  std::uint32_t head = out_head_.load(std::memory_order_relaxed);
  const std::uint32_t tail = out_tail_.load(std::memory_order_acquire);
  for (; head != tail; ++head) {
    const OutSlot& slot = out_slots_[head % kOutSlots];
    // After a failed write the remaining slots are counted as dropped but still released, so the
    // filling side does not stall. This lasts until AttachSender.
    if (sender_broken_) {
      dropped_records_.fetch_add(slot.size / kRecordSize, std::memory_order_relaxed);
    } else if (int e = SendAll(process_, slot.bytes.data(), slot.size); e != 0) {
      LogPrint(GetLog(), log_category_, "Write error code: %d", e);
      sender_broken_ = true;
    }
    // Stored after the slot has been used, because the filling side may overwrite it from this
    // moment.
    out_head_.store(head + 1, std::memory_order_release);
  }
  // The exchange takes the count and zeroes it in one step, so drops added meanwhile by
  // QueueRecord are kept for the next call.
  if (const std::uint64_t dropped = dropped_records_.exchange(0, std::memory_order_relaxed)) {
    stats.records_not_sent.fetch_add(dropped, std::memory_order_relaxed);
    LogPrint(GetLog(), log_category_, "Process data: %d records not sent",
             static_cast<int>(dropped));
  }
}

// Appends a record to the slot at the tail, which belongs to the filling side until it is flushed.
void VEK204Board::QueueRecord(int line, int node, int number, std::uint64_t value) {
  const auto r = EncodeProcessRecord(line, node, number, value);
  if (process_fill_ + kRecordSize > kReceiveBuffer) FlushProcessData();
  // The tail is read after the flush, which may have moved on to the next slot. The flush can also
  // refuse, hence the second check of the room.
  OutSlot& slot = out_slots_[out_tail_.load(std::memory_order_relaxed) % kOutSlots];
  if (process_fill_ + kRecordSize > kReceiveBuffer) {
    // The writer is far behind and the buffer full: the newest value of a PDO already waiting
    // replaces that record's value (the node gets the latest, not every step); a record of
    // another PDO is lost.
    for (std::size_t at = process_fill_; at >= kRecordSize; at -= kRecordSize) {
      std::uint8_t* old = slot.bytes.data() + at - kRecordSize;
      // The first eight bytes hold line, node and number, so they identify the PDO. The search
      // runs from the newest record back, so the latest one is updated.
      if (std::memcmp(old, r.data(), 8) != 0) continue;
      std::memcpy(old + 8, r.data() + 8, kRecordSize - 8);
      return;
    }
    dropped_records_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(slot.bytes.data() + process_fill_, r.data(), r.size());
  process_fill_ += r.size();
}

// Sends the filled slot directly, or passes it to the sender by advancing the tail. When the ring
// is full it returns with the records in place, and a later flush takes them along with newer
// ones.
void VEK204Board::FlushProcessData() {
  if (process_fill_ == 0) return;
  const std::uint32_t tail = out_tail_.load(std::memory_order_relaxed);
  const bool hand_off = sender_attached_.load(std::memory_order_acquire);
  // The slot after this one must be free to take the next cycle's records.
  if (hand_off && tail + 1 - out_head_.load(std::memory_order_acquire) >= kOutSlots) return;
  const int records = static_cast<int>(process_fill_ / kRecordSize);
  if (records > stats.largest_flush.load(std::memory_order_relaxed))
    stats.largest_flush.store(records, std::memory_order_relaxed);
  OutSlot& slot = out_slots_[tail % kOutSlots];
  if (!hand_off) {
    if (int e = SendAll(process_, slot.bytes.data(), process_fill_); e != 0)
      LogPrint(GetLog(), log_category_, "Write error code: %d", e);
    // The direct path empties the buffer even if the write failed; old records are not repeated.
    process_fill_ = 0;
    return;
  }
  slot.size = process_fill_;
  // Publishing the tail comes after size is set; the release makes both size and bytes visible to
  // WriteHandedOver.
  out_tail_.store(tail + 1, std::memory_order_release);
  process_fill_ = 0;
  handed_over_ = true;
}

}  // namespace vek
