/*
 * Handles one fieldbus device's process data (PDOs), SDO transfers, PDO configuration and last
 * emergency message. Received samples enter through DeliverRxPDO, and Latch copies them into the
 * variables registered with AddRxPDO; outgoing values are read from the variables given to
 * AddTxPDO. SDO transfers run directly or, one at a time, on a worker thread: a post moves
 * sdo_state_ from Idle to Busy, the worker stores Done, and TakeSdoResult returns it to Idle.
 * While enabled_ is false, stored values replace the node's data and posted transfers complete at
 * once.
 */
#include "fieldbus/acc_dev.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fieldbus/byte_layout.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr std::uint16_t kDefaultRxCob[4] = {0x180, 0x280, 0x380, 0x480};
constexpr std::uint16_t kDefaultTxCob[4] = {0x200, 0x300, 0x400, 0x500};
constexpr int kSdoBuffer = 128;
// The SDO worker polls for the next posted transfer at this period after each one, so that a
// cycle that posts while it polls makes no system call; a transfer then starts within it.
constexpr std::int64_t kSdoWorkerPollUs = 1000;
// A unit's transfers come in bursts (pages, status reads, retries) well within a second; an idle
// worker then parks and costs nothing.
constexpr std::int64_t kSdoWorkerLingerUs = 1'000'000;

// Packs the message into one 64-bit word, so that a single atomic store holds all of it. Code
// 0x8130 with error register 0x11 gives 0x118130 in the low 24 bits; the five data bytes lie
// above.
std::uint64_t PackEmergency(const EmergencyMessage& m) {
  std::uint64_t v = m.code | (std::uint64_t{m.error_register} << 16);
  for (int i = 0; i < 5; ++i) v |= std::uint64_t{m.data[i]} << (24 + 8 * i);
  return v;
}

EmergencyMessage UnpackEmergency(std::uint64_t v) {
  EmergencyMessage m;
  m.code = static_cast<std::uint16_t>(v);
  m.error_register = static_cast<std::uint8_t>(v >> 16);
  for (int i = 0; i < 5; ++i) m.data[i] = static_cast<std::uint8_t>(v >> (24 + 8 * i));
  return m;
}

}  // namespace

ACC_DEV::ACC_DEV(std::uint16_t transport) : transport_(transport) {
  for (int i = 0; i < kMaxPdos; ++i) {
    rx_[i].destination = &rx_[i].own_value;
    tx_[i].source = &tx_[i].own_value;
  }
}

ACC_DEV::~ACC_DEV() { StopSdoWorker(); }

bool ACC_DEV::SendPDOs() { return true; }
void ACC_DEV::BeginConfiguration() {}
void ACC_DEV::NodeRequest(int, int) {}
bool ACC_DEV::Shutdown() { return true; }
bool ACC_DEV::GoOffline() { return true; }
bool ACC_DEV::EnableRxPDO(int) { return false; }
int ACC_DEV::UpdateFirmware(const char*) { return 0; }

// Works only while the device is not enabled. A receive value (kind 1) reaches its variable at the
// next Latch; a transmit value (kind 2) replaces last_sent, against which TrackUnsentPDOs
// compares. pdo counts from 1.
void ACC_DEV::SetSimulatedPDO(int kind, int pdo, std::uint64_t value) {
  if (enabled_) return;
  if (kind == 1 && pdo >= 1 && pdo <= rx_pdo_count_) rx_[pdo - 1].value = value;
  if (kind == 2 && pdo >= 1 && pdo <= tx_pdo_count_) tx_[pdo - 1].last_sent = value;
}

void ACC_DEV::SetDeviceName(const char* name) {
  std::snprintf(device_name_, sizeof device_name_, "%s", name ? name : "");
}

void ACC_DEV::SetFirmwareName(const char* name) {
  std::snprintf(firmware_name_, sizeof firmware_name_, "%s", name ? name : "");
}

// The order of calls gives each PDO its index. Without a cob_base the first four take the
// defaults, so the third gets 0x380, and later ones get 0. variable must offer 8 bytes, since
// Latch stores whole 64-bit values.
void ACC_DEV::AddRxPDO(void* variable, int cob_base, std::uint8_t flags) {
  if (rx_pdo_count_ >= kMaxPdos) {
    LogPrint(GetLog(), log_category, "%s: more than %d receive PDOs", device_name_, kMaxPdos);
    return;
  }
  const int i = rx_pdo_count_;
  RxPdo& pdo = rx_[i];
  pdo.cob_base =
      static_cast<std::uint16_t>(cob_base != 0 ? cob_base : (i < 4 ? kDefaultRxCob[i] : 0));
  pdo.flags = flags;
  if (variable != nullptr) pdo.destination = variable;
  rx_flags_ = rx_flags_ | flags;
  if (node_config[0] == 14 && i < 7) node_config[1 + i] = 0x88;
  ++rx_pdo_count_;
}

void ACC_DEV::AddTxPDO(void* variable, int cob_base) {
  if (tx_pdo_count_ >= kMaxPdos) {
    LogPrint(GetLog(), log_category, "%s: more than %d transmit PDOs", device_name_, kMaxPdos);
    return;
  }
  const int i = tx_pdo_count_;
  TxPdo& pdo = tx_[i];
  pdo.cob_base =
      static_cast<std::uint16_t>(cob_base != 0 ? cob_base : (i < 4 ? kDefaultTxCob[i] : 0));
  if (variable != nullptr) pdo.source = variable;
  pdo.last_sent = platform::LoadLe64(pdo.source) ^ 0xFF;  // the first cycle sends it
  ++tx_pdo_count_;
}

bool ACC_DEV::SendCounted(std::uint16_t index, std::uint8_t sub, int length, const void* data) {
  const std::int64_t start = platform::PerfCounter();
  const bool ok = SendSDO(index, sub, length, data);
  if (manager_) manager_->CountTxSdo(length, platform::PerfCounter() - start);
  return ok;
}

// Both tables end at kind 0. A failed write or bad record turns the result false, but the
// remaining records are still worked through. Kind 1 means the node's receive PDOs, kind 2 its
// transmit PDOs.
bool ACC_DEV::DownloadPDOConfig(const PdoCommRecord* comm, const PdoMapRecord* maps) {
  bool result = true;
  auto write = [&](std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value) {
    std::uint8_t bytes[8];
    platform::StoreLeBytes(bytes, value, length);
    // The write stands first in the condition, so an earlier failure does not skip it.
    result = SendCounted(index, sub, length, bytes) && result;
  };
  for (const PdoCommRecord* c = comm; c != nullptr && c->kind != 0; ++c) {
    if (c->pdo < 1 || c->pdo > 512 || (c->kind != 1 && c->kind != 2)) {
      LogPrint(GetLog(), log_category, "DownloadPDOConfig: bad record kind %d pdo %d", c->kind,
               c->pdo);
      result = false;
      continue;
    }
    const std::uint16_t object =
        static_cast<std::uint16_t>((c->kind == 2 ? 0x1800 : 0x1400) + c->pdo - 1);
    // Bit 31 of the identifier marks a PDO as not used in CANopen, so a cob of 0 switches it off
    // and nothing else is written for it.
    if (c->cob == 0) {
      write(object, 1, 4, 0x80000000u | node);
      continue;
    }
    if (c->kind == 2) {
      std::uint8_t highest = 0;
      const std::int64_t start = platform::PerfCounter();
      const int n = ReadSDO(object, 0, 1, &highest, true);
      if (manager_) manager_->CountRxSdo(n, platform::PerfCounter() - start);
      // Sub-index 0 names the highest sub-index present. If it cannot be read, inhibit time and
      // event timer (3 and 5) are left out instead of being written to entries the node may lack.
      // Negative table values leave the node's setting alone.
      if (n <= 0) highest = 0;
      if (c->cob > 0) write(object, 1, 4, static_cast<std::uint32_t>(node + c->cob));
      if (c->transmission_type >= 0)
        write(object, 2, 1, static_cast<std::uint64_t>(c->transmission_type));
      if (highest > 2 && c->inhibit_time >= 0)
        write(object, 3, 2, static_cast<std::uint64_t>(c->inhibit_time));
      if (highest > 4 && c->event_timer >= 0)
        write(object, 5, 2, static_cast<std::uint64_t>(c->event_timer));
    } else {
      write(object, 1, 4, static_cast<std::uint32_t>(node + c->cob));
      write(object, 2, 1, static_cast<std::uint64_t>(c->transmission_type));
    }
  }
  for (const PdoMapRecord* m = maps; m != nullptr && m->kind != 0; ++m) {
    if (m->pdo < 1 || m->pdo > 512 || (m->kind != 1 && m->kind != 2)) {
      LogPrint(GetLog(), log_category, "DownloadPDOConfig: bad mapping kind %d pdo %d", m->kind,
               m->pdo);
      result = false;
      continue;
    }
    const std::uint16_t object =
        static_cast<std::uint16_t>((m->kind == 2 ? 0x1A00 : 0x1600) + m->pdo - 1);
    // CANopen lets a mapping change only while its entry count is 0, so the count is cleared first
    // and written last. The list ends at 8 entries or at the first zero.
    write(object, 0, 1, 0);
    int count = 0;
    while (count < 8 && m->entries[count] != 0) {
      write(object, static_cast<std::uint8_t>(count + 1), 4, m->entries[count]);
      ++count;
    }
    write(object, 0, 1, static_cast<std::uint64_t>(count));
  }
  return result;
}

// With a layout the bytes pass through a local buffer, so a length above 128 returns 0 without a
// transfer. A read that yields fewer bytes still returns the full length, while the manager counts
// the bytes received.
int ACC_DEV::ReadObject(std::uint16_t index, std::uint8_t sub, int length, void* buffer,
                        const char* layout) {
  if (buffer == nullptr || length <= 0) return 0;
  const std::int64_t start = platform::PerfCounter();
  int n = 0;
  if (layout != nullptr) {
    std::uint8_t wire[kSdoBuffer] = {};
    if (length <= kSdoBuffer) {
      n = ReadSDO(index, sub, length, wire, true);
      if (n > 0)
        fieldbus::ApplyLayout(layout, wire, static_cast<std::size_t>(length),
                              static_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(length));
    }
  } else {
    n = ReadSDO(index, sub, length, buffer, true);
  }
  if (manager_) manager_->CountRxSdo(std::max(n, 0), platform::PerfCounter() - start);
  return n > 0 ? length : 0;
}

bool ACC_DEV::WriteObject(std::uint16_t index, std::uint8_t sub, int length, const void* data,
                          const char* layout) {
  if (data == nullptr || length <= 0) return false;
  if (layout == nullptr) return SendCounted(index, sub, length, data);
  if (length > kSdoBuffer) return false;
  std::uint8_t wire[kSdoBuffer] = {};
  fieldbus::ApplyLayout(layout, static_cast<const std::uint8_t*>(data),
                        static_cast<std::size_t>(length), wire, static_cast<std::size_t>(length));
  return SendCounted(index, sub, length, wire);
}

bool ACC_DEV::WriteValue(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value,
                         const char* layout) {
  if (length < 0 || length > 8) return false;
  std::uint8_t bytes[8];
  platform::StoreLeBytes(bytes, value, length);
  return WriteObject(index, sub, length, bytes, layout);
}

bool ACC_DEV::WriteObjects(const ObjectRecord* table) {
  for (const ObjectRecord* r = table; r != nullptr && r->index != 0; ++r) {
    if (r->data != nullptr)
      WriteObject(r->index, r->sub, r->length, r->data, r->layout);
    else
      WriteValue(r->index, r->sub, r->length, r->value, r->layout);
  }
  return true;
}

std::uint64_t SdoResult::Value() const { return platform::LoadLe64(data); }

// Accepts one transfer at a time: a finished result that has not been taken also blocks a new
// post. The test for Idle and the later state change are separate steps, so posts must come from
// one thread at a time.
bool ACC_DEV::PostRequest(std::uint16_t index, std::uint8_t sub, bool write, int length,
                          const void* data) {
  const bool quiet = quiet_request_;
  // Cleared before the checks, so that a refused post does not make the next one quiet.
  quiet_request_ = false;
  if (length < 1 || length > kMaxPostedSdo) return false;
  if (sdo_state_.load(std::memory_order_acquire) != SdoState::Idle) return false;
  sdo_request_ = SdoResult{};
  sdo_request_.index = index;
  sdo_request_.sub = sub;
  sdo_request_.write = write;
  sdo_request_.bytes = length;
  sdo_request_.quiet = quiet;
  if (write) {
    std::memcpy(sdo_bytes_, data, static_cast<std::size_t>(length));
    std::memcpy(sdo_request_.data, data, static_cast<std::size_t>(std::min(length, 8)));
  }
  StartPosted();
  return true;
}

bool ACC_DEV::PostSdoRead(std::uint16_t index, std::uint8_t sub, int length, bool quiet) {
  quiet_request_ = quiet;
  return PostRequest(index, sub, false, length, nullptr);
}

bool ACC_DEV::PostSdoWrite(std::uint16_t index, std::uint8_t sub, int length, std::uint64_t value) {
  if (length < 1 || length > 8) return false;
  std::uint8_t bytes[8];
  platform::StoreLeBytes(bytes, value, length);
  return PostRequest(index, sub, true, length, bytes);
}

bool ACC_DEV::PostSdoWriteBytes(std::uint16_t index, std::uint8_t sub, int length,
                                const void* data, bool quiet) {
  if (data == nullptr) return false;
  quiet_request_ = quiet;
  return PostRequest(index, sub, true, length, data);
}

namespace {
// Kept per thread, so the worker's quiet flag and result code do not mix with SDO transfers made
// directly on another thread.
thread_local bool t_quiet_sdo = false;
thread_local int t_sdo_result = 0;
}  // namespace

bool ACC_DEV::QuietSdo() { return t_quiet_sdo; }
void ACC_DEV::NoteSdoResult(int result) { t_sdo_result = result; }

void ACC_DEV::StartPosted() {
  if (!enabled_) {
    // "-debug_auto": the transfer succeeds without effect and nothing goes on the bus.
    sdo_result_ = sdo_request_;
    sdo_result_.ok = true;
    if (!sdo_result_.write) {
      std::memset(sdo_result_.data, 0, sizeof sdo_result_.data);
      std::memset(sdo_bytes_, 0, sizeof sdo_bytes_);
      sdo_result_.received = sdo_result_.bytes;
    }
    sdo_state_.store(SdoState::Done, std::memory_order_release);
    return;
  }
  // Busy is stored after the request is filled and before the signal, because the worker acts only
  // when it finds Busy and then reads the request.
  sdo_state_.store(SdoState::Busy, std::memory_order_release);
  DispatchSdo();
}

// Until the state is Done the caller gets the state back and result stays untouched. Taking a
// result is what frees the device for the next post.
ACC_DEV::SdoState ACC_DEV::TakeSdoResult(SdoResult* result, void* bytes, int capacity) {
  const SdoState state = sdo_state_.load(std::memory_order_acquire);
  if (state != SdoState::Done) return state;
  *result = sdo_result_;
  if (bytes != nullptr && !result->write && result->ok)
    std::memcpy(
        bytes, sdo_bytes_,
        static_cast<std::size_t>(std::clamp(std::min(capacity, result->bytes), 0, kMaxPostedSdo)));
  if (manager_) {
    if (result->write)
      manager_->CountTxSdo(result->bytes, 0);
    else
      manager_->CountRxSdo(result->bytes, 0);
  }
  // Stored last: from here a new post may overwrite sdo_result_ and sdo_bytes_.
  sdo_state_.store(SdoState::Idle, std::memory_order_release);
  return SdoState::Done;
}

void ACC_DEV::RunPostedSdo() {
  SdoResult r = sdo_request_;
  t_quiet_sdo = r.quiet;
  t_sdo_result = 0;
  if (r.write) {
    r.ok = SendSDO(r.index, r.sub, r.bytes, sdo_bytes_);
  } else {
    // Clears what an earlier transfer left, so a short read does not end in old bytes. Asked for 4
    // and given 2, the result has bytes 4 and received 2.
    std::memset(sdo_bytes_, 0, sizeof sdo_bytes_);
    const int n = ReadSDO(r.index, r.sub, r.bytes, sdo_bytes_, true);
    r.ok = n > 0;
    r.received = std::clamp(n, 0, r.bytes);
    // As ReadObject: a successful read counts as the length asked for.
    if (r.ok) std::memcpy(r.data, sdo_bytes_, static_cast<std::size_t>(std::min(r.bytes, 8)));
  }
  t_quiet_sdo = false;
  if (!r.ok) {
    r.bytes = 0;
    r.result = t_sdo_result;
  }
  sdo_result_ = r;
  // The release pairs with the acquire in TakeSdoResult, so whoever sees Done also sees the result
  // and bytes written before it.
  sdo_state_.store(SdoState::Done, std::memory_order_release);
}

void ACC_DEV::DispatchSdo() {
  if (!sdo_worker_) StartSdoWorker();
  sdo_wake_->Signal();
}

void ACC_DEV::StartSdoWorker() {
  if (sdo_worker_) return;
  sdo_wake_ = std::make_unique<platform::Wakeup>(kSdoWorkerPollUs, kSdoWorkerLingerUs);
  sdo_worker_stop_.store(false, std::memory_order_relaxed);
  sdo_worker_ = std::make_unique<platform::Thread>(std::string("sdo ") + device_name_,
                                                   platform::ThreadPriority::AboveNormal,
                                                   [this] { SdoWorkerBody(); });
}

// The flag comes before the signal so that the woken worker sees it, and the wakeup goes only
// after the join because the worker uses it. A transfer under way is finished first.
void ACC_DEV::StopSdoWorker() {
  if (!sdo_worker_) return;
  sdo_worker_stop_.store(true, std::memory_order_release);
  sdo_wake_->Signal();
  sdo_worker_->Join();
  sdo_worker_.reset();
  sdo_wake_.reset();
}

void ACC_DEV::SdoWorkerBody() {
  for (;;) {
    sdo_wake_->Wait();
    if (sdo_worker_stop_.load(std::memory_order_acquire)) return;
    if (sdo_state_.load(std::memory_order_acquire) == SdoState::Busy) RunPostedSdo();
  }
}

int ACC_DEV::FindFirmware(std::string* path) const {
  return FindFirmwareFile(firmware_name_, "mhx", path);
}

// Result 1 goes to the manager with the node number; 2 to 8 index the table from 0, so 5 posts
// error 433. Other results report nothing.
void ACC_DEV::ReportStartupResult(int result) {
  static constexpr int kDeviceErrors[] = {431, 432, 429, 433, 430, 428, 435};  // results 2-8
  if (result == 1) {
    if (manager_) manager_->RaiseError(0, 400, 0, node, 0, nullptr);
    return;
  }
  if (result >= 2 && result <= 8 && owner != nullptr)
    QELdrv::PostError(owner, kDeviceErrors[result - 2], 0, 0, 0, nullptr);
}

ACC_DEV::Delivery ACC_DEV::DeliverRxPDO(int pdo_index, std::uint64_t data, std::uint32_t stamp) {
  if (pdo_index < 0 || pdo_index >= rx_pdo_count_) return Delivery::NoSuchPdo;
  RxPdo& pdo = rx_[pdo_index];
  // A direct PDO keeps just its newest value and bypasses the queue, so values between two cycles
  // are not kept.
  if (pdo.flags & kRxDirect) {
    pdo.value.Store(data, std::memory_order_relaxed);
    pdo.stamp = stamp;
    return Delivery::Direct;
  }
  const int w = queue_write_.load(std::memory_order_relaxed);
  const int next = (w + 1) % kRxQueueSize;
  const bool full = next == queue_read_.load(std::memory_order_acquire);
  Sample& s = queue_[w];
  s.pdo = static_cast<std::uint8_t>(pdo_index);
  s.data = data;
  s.stamp = stamp;
  // Published after the fields are filled; Latch loads it with acquire and finds the whole sample.
  queue_write_.store(next, std::memory_order_release);
  return full ? Delivery::Overrun : Delivery::Queued;
}

// Logs gaps longer than min_delta_us but under one second between samples whose field lies
// strictly between low and high. With shift 8 and mask 0xFF, value 0x1234 gives the field 0x12.
void ACC_DEV::WatchRxPdo(int pdo_index, std::uint64_t value, std::int64_t now_us) {
  if (pdo_index < 0 || pdo_index >= kMaxPdos) return;
  RxPdoWatch& w = rx_watch[pdo_index];
  if (!w.enabled) return;
  const int shift = std::clamp<int>(w.shift, 0, 63);
  const auto field =
      static_cast<std::int64_t>((value >> shift) & static_cast<std::uint32_t>(w.mask));
  if (!(w.low < field && field < w.high)) return;
  const std::int64_t last = w.last_time;
  w.last_time = now_us;
  if (last == 0) return;  // the first sample in range starts the watch
  const std::int64_t delta = now_us - last;
  if (w.min_delta_us < delta && delta < 1'000'000)
    LogPrint(GetLog(), log_category, "++++++++++++++++++++++++++++ PDO%d, delta=%d, val=%lld",
             pdo_index + 1, static_cast<int>(delta), static_cast<long long>(value));
}

// Returns the newest n queued samples, oldest first, even those Latch has taken. Adding
// kRxQueueSize keeps the index from going negative: with the write index at 2 and n at 4 the first
// slot is kRxQueueSize - 2.
int ACC_DEV::RecentRxSamples(std::uint64_t* values, int n) const {
  n = std::clamp(n, 0, 8);
  const int w = queue_write_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) values[i] = queue_[(w - n + i + kRxQueueSize) % kRxQueueSize].data;
  return n;
}

void ACC_DEV::StoreEmergency(const EmergencyMessage& message) {
  last_emergency_.store(PackEmergency(message), std::memory_order_release);
}

EmergencyMessage ACC_DEV::LastEmergency() const {
  return UnpackEmergency(last_emergency_.load(std::memory_order_acquire));
}

// Bit i of received_this_cycle_ tells that PDO i got a value. The order is queue, direct values,
// then forcing, so that the forced bits win over whatever arrived.
void ACC_DEV::Latch() {
  std::uint32_t received = 0;
  if (!enabled_) {
    // "-debug_auto": the stored values stand for the node's data.
    for (int i = 0; i < rx_pdo_count_; ++i) {
      platform::StoreLe64(rx_[i].destination, rx_[i].value);
      rx_[i].latched = rx_[i].value.Load();
      received |= 1u << i;
    }
    received_this_cycle_ = received;
    return;
  }
  // Arrival order; a second sample of a PDO waits for the next cycle so that no value is lost.
  int r = queue_read_.load(std::memory_order_relaxed);
  const int w = queue_write_.load(std::memory_order_acquire);
  while (r != w) {
    const Sample& s = queue_[r];
    const int pdo = s.pdo;
    if (pdo < rx_pdo_count_) {
      // With PDOs 0, 1, 0 queued, the first two are taken and r stays at the third. Samples behind
      // it wait as well, which keeps the arrival order.
      if (received & (1u << pdo)) break;
      platform::StoreLe64(rx_[pdo].destination, s.data);
      rx_[pdo].latched = s.data.Load();
      rx_[pdo].stamp = s.stamp.Load();
      received |= 1u << pdo;
    }
    r = (r + 1) % kRxQueueSize;
  }
  queue_read_.store(r, std::memory_order_release);

  const std::uint32_t flags = rx_flags_;
  if (flags & kRxDirect) {
    for (int i = 0; i < rx_pdo_count_; ++i) {
      if (!(rx_[i].flags & kRxDirect)) continue;
      const std::uint64_t v = rx_[i].value;
      // A direct PDO counts as received only when its value differs from the variable's.
      if (v != platform::LoadLe64(rx_[i].destination)) {
        platform::StoreLe64(rx_[i].destination, v);
        rx_[i].latched = v;
        received |= 1u << i;
      }
    }
  }
  // One flagged PDO is enough to send all of them through mask and set, and all then count as
  // received. Value 0x0F with mask 0xFE and set 0x80 becomes 0x8E.
  if (flags & kRxForced) {
    for (int i = 0; i < rx_pdo_count_; ++i) {
      const std::uint64_t v = (platform::LoadLe64(rx_[i].destination) & rx_[i].mask) | rx_[i].set;
      platform::StoreLe64(rx_[i].destination, v);
      rx_[i].latched = v;
      received |= 1u << i;
    }
  }
  received_this_cycle_ = received;
}

// The variable itself stays unchanged; mask and set act on the returned value only. The index is
// not checked and must be that of a registered PDO.
std::uint64_t ACC_DEV::TxValue(int pdo_index) const {
  const TxPdo& pdo = tx_[pdo_index];
  return (platform::LoadLe64(pdo.source) & pdo.mask) | pdo.set;
}

void ACC_DEV::CountTx() {
  tx_count += 1;
  if (manager_) manager_->CountTxPdo();
}

void ACC_DEV::LogTxPDO(int pdo_index, std::uint64_t value) {
  if (log_tx_pdos)
    LogPrint(GetLog(), log_category, "TxPDO%d=0x%016llX", pdo_index + 1,
             static_cast<unsigned long long>(value));
}

// Does the bookkeeping of a send without a bus transfer: a changed value is logged, stored as
// last_sent and counted, so it counts once until it changes again.
void ACC_DEV::TrackUnsentPDOs() {
  for (int i = 0; i < tx_pdo_count_; ++i) {
    const std::uint64_t v = TxValue(i);
    if (v == tx_[i].last_sent) continue;
    LogTxPDO(i, v);
    tx_[i].last_sent = v;
    CountTx();
  }
}
