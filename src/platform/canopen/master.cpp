#include "platform/canopen/master.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/can_bus.h"
#include "platform/canopen/cia301.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace platform::canopen {
namespace {

constexpr int kMaxPdo = 16;
constexpr std::size_t kPdoQueueSize = 4096;
constexpr std::size_t kEmcyQueueSize = 1024;
constexpr std::size_t kEventQueueSize = 256;
constexpr std::size_t kSyncQueueSize = 64;
constexpr std::int64_t kSupervisionPeriodMs = 2;
constexpr std::uint16_t kDefaultSdoTimeoutMs = 1000;
constexpr std::int64_t kCloseWaitMs = 1000;

// Entry of the receive table, by COB-ID: bit 15 defined, bit 14 enabled, bit 13 a value is held
// while disabled, bits 4-10 the node, bits 0-3 the PDO number - 1.
constexpr std::uint16_t kRxDefined = 0x8000;
constexpr std::uint16_t kRxEnabled = 0x4000;

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A bounded queue; its owner guards it.
template <typename T, std::size_t N>
class Ring {
 public:
  bool Push(const T& v) {
    if (count_ == N) return false;
    items_[(head_ + count_) % N] = v;
    ++count_;
    return true;
  }
  bool Pop(T& v) {
    if (count_ == 0) return false;
    v = items_[head_];
    head_ = (head_ + 1) % N;
    --count_;
    return true;
  }
  std::size_t Size() const { return count_; }
  void Clear() { head_ = count_ = 0; }

 private:
  std::array<T, N> items_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

struct PdoSample {
  std::uint8_t node = 0;
  std::uint8_t pdo = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 8> data{};
};
struct EmcySample {
  std::uint8_t node = 0;
  std::uint16_t code = 0;
  std::uint8_t error_register = 0;
  std::array<std::uint8_t, 5> data{};
};
struct NodeEvent {
  std::uint8_t type = 0;
  std::uint8_t state = 0;
  std::uint8_t node = 0;
  std::uint8_t extra = 0;
};

bool ValidNode(int node) { return node >= 1 && node <= kMaxNode; }

CanFrame MakeFrame(std::uint16_t id, std::initializer_list<std::uint8_t> bytes) {
  CanFrame f;
  f.id = id;
  f.dlc = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), f.data.begin());
  return f;
}

CanFrame SdoFrame(int node, std::uint8_t command, std::uint16_t index, std::uint8_t sub) {
  CanFrame f;
  f.id = static_cast<std::uint16_t>(kCobSdoRequest + node);
  f.dlc = 8;
  f.data[0] = command;
  f.data[1] = static_cast<std::uint8_t>(index);
  f.data[2] = static_cast<std::uint8_t>(index >> 8);
  f.data[3] = sub;
  return f;
}

bool SameObject(const CanFrame& f, std::uint16_t index, std::uint8_t sub) {
  return Le16(&f.data[1]) == index && f.data[3] == sub;
}

class Master : public std::enable_shared_from_this<Master> {
 public:
  Master(std::uint16_t handle, CanBus& bus, std::unique_ptr<CanLink> link)
      : handle_(handle), link_(std::move(link)), sdo_(new SdoChannel[kMaxNode + 1]) {
    for (auto& e : rx_by_cob_) e.store(0, std::memory_order_relaxed);
    for (auto& n : tx_cob_)
      for (auto& e : n) e.store(0, std::memory_order_relaxed);
    port_ = bus.Attach(
        "canopen-master", [this](const CanFrame& f) { OnFrame(f); }, 500,
        [this](CanControllerEvent e) { OnControllerEvent(e); });
  }

  ~Master() { port_.reset(); }

  std::uint16_t Handle() const { return handle_; }

  // The threads keep the layer alive while they run.
  void Start() {
    auto self = shared_from_this();
    running_threads_ = 3;
    pdo_thread_ = Thread("cop-pdo", ThreadPriority::TimeCritical, [self] {
      self->pdo_thread_id_.store(std::this_thread::get_id());
      self->RunPdoCallbacks();
      self->ThreadEnded();
    });
    event_thread_ = Thread("cop-events", ThreadPriority::TimeCritical, [self] {
      self->event_thread_id_.store(std::this_thread::get_id());
      self->RunEventCallbacks();
      self->ThreadEnded();
    });
    supervision_thread_ = Thread("cop-supervise", ThreadPriority::TimeCritical, [self] {
      self->RunSupervision();
      self->ThreadEnded();
    });
  }

  // Ends the threads; called once, by CloseBoard, possibly from inside a callback. A callback
  // still running elsewhere is waited for a while, so no callback outlives the close in the
  // normal case; one that stays blocked (on a lock its closer holds) is let go instead of
  // deadlocking, and finds no more data when it resumes.
  void Shutdown() {
    stopped_.store(true, std::memory_order_release);
    initialised_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(queue_mu_);
      pdo_signal_ = event_signal_ = true;
    }
    pdo_cv_.notify_all();
    event_cv_.notify_all();
    {
      std::lock_guard lock(supervision_mu_);
    }
    supervision_cv_.notify_all();
    for (int n = 0; n <= kMaxNode; ++n) {
      std::lock_guard lock(sdo_[n].mu);
      sdo_[n].cv.notify_all();
    }
    const auto me = std::this_thread::get_id();
    const bool inside = me == pdo_thread_id_.load() || me == event_thread_id_.load();
    {
      std::unique_lock lock(exit_mu_);
      exit_cv_.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                        [&] { return running_threads_ <= (inside ? 1 : 0); });
      for (Thread* t : {&pdo_thread_, &event_thread_, &supervision_thread_}) {
        if (!t->Joinable()) continue;
        const bool own = (t == &pdo_thread_ && me == pdo_thread_id_.load()) ||
                         (t == &event_thread_ && me == event_thread_id_.load());
        if (own || running_threads_ > (inside ? 1 : 0)) t->Detach();
      }
    }
    for (Thread* t : {&pdo_thread_, &event_thread_, &supervision_thread_})
      if (t->Joinable()) t->Join();
    link_.reset();
  }

  // ---- set-up ----
  std::int16_t InitCan(std::uint8_t line, std::uint8_t bitrate_index, std::uint8_t master_node,
                       std::uint16_t heartbeat_ms) {
    const std::uint32_t rate = BitRateOfIndex(bitrate_index);
    if (line != 0 || rate == 0 || master_node > kMaxNode) return kBadParameter;
    port_->SetBitRate(rate);
    {
      std::lock_guard lock(nodes_mu_);
      master_node_ = master_node;
      heartbeat_ms_ = master_node != 0 ? heartbeat_ms : 0;
      heartbeat_next_ms_ = MonotonicMs();
      bus_off_ = false;
    }
    initialised_.store(true, std::memory_order_release);
    return kOk;
  }

  std::int16_t SetSdoTimeout(std::uint16_t ms) {
    if (ms == 0) return kBadParameter;
    sdo_timeout_ms_.store(ms, std::memory_order_relaxed);
    return kOk;
  }

  std::int16_t RegisterCallbacks(Callback rx_pdo, Callback emergency, Callback node_event,
                                 Callback sync) {
    rx_pdo_cb_.store(rx_pdo);
    emcy_cb_.store(emergency);
    event_cb_.store(node_event);
    sync_cb_.store(sync);
    {
      std::lock_guard lock(queue_mu_);
      pdo_signal_ = pdo_queue_.Size() > 0;
      event_signal_ = true;
    }
    pdo_cv_.notify_all();
    event_cv_.notify_all();
    return kOk;
  }

  std::int16_t SetBusOffRecovery(std::uint16_t ms) {
    bus_off_recovery_ms_.store(ms, std::memory_order_relaxed);
    return kOk;
  }

  std::int16_t AddNode(int node, bool heartbeat, std::uint16_t time_ms, std::uint8_t lifetime) {
    if (!ValidNode(node)) return kBadParameter;
    if (!Initialised()) return kNotInitialised;
    std::lock_guard lock(nodes_mu_);
    Node& n = nodes_[node];
    n = Node{};
    n.added = true;
    n.heartbeat = heartbeat;
    n.time_ms = time_ms;
    n.lifetime = lifetime;
    return kOk;
  }

  std::int16_t DefinePdo(int node, int pdo, int direction, std::uint8_t length,
                         std::uint16_t cob) {
    if (!ValidNode(node) || pdo < 1 || pdo > kMaxPdo || direction < 0 || direction > 1 ||
        length < 1 || length > 8 || cob == 0 || cob > kCanMaxId)
      return kBadParameter;
    if (!Initialised()) return kNotInitialised;
    std::lock_guard lock(defs_mu_);
    if (direction == 1) {
      tx_length_[node][pdo - 1] = length;
      tx_cob_[node][pdo - 1].store(cob, std::memory_order_release);
      return kOk;
    }
    const std::uint16_t entry =
        static_cast<std::uint16_t>(kRxDefined | node << 4 | (pdo - 1));
    const std::uint16_t present = rx_by_cob_[cob].load(std::memory_order_relaxed);
    if ((present & kRxDefined) != 0 && (present & 0x07FF) != (entry & 0x07FF))
      return kBadParameter;  // the identifier belongs to another node's PDO
    if (const std::uint16_t old = rx_cob_of_[node][pdo - 1]; old != 0 && old != cob)
      rx_by_cob_[old].store(0, std::memory_order_release);
    rx_cob_of_[node][pdo - 1] = cob;
    {
      std::lock_guard qlock(queue_mu_);
      held_[node][pdo - 1].reset();
    }
    rx_by_cob_[cob].store(entry, std::memory_order_release);
    return kOk;
  }

  std::int16_t EnableRxPdo(int node, int pdo) {
    if (!ValidNode(node) || pdo < 1 || pdo > kMaxPdo) return kBadParameter;
    std::lock_guard lock(defs_mu_);
    const std::uint16_t cob = rx_cob_of_[node][pdo - 1];
    if (cob == 0) return kPdoUndefined;
    bool notify = false;
    {
      // Enabling under the queue lock: a value held while disabled goes first, then new ones.
      std::lock_guard qlock(queue_mu_);
      rx_by_cob_[cob].fetch_or(kRxEnabled, std::memory_order_acq_rel);
      if (auto& held = held_[node][pdo - 1]) {
        notify = PushPdoLocked(*held);
        held.reset();
      }
    }
    if (notify) pdo_cv_.notify_one();
    return kOk;
  }

  // ---- NMT ----
  std::int16_t Nmt(NmtCommand command, int node) {
    if (node < 0 || node > kMaxNode) return kBadParameter;
    if (!Initialised()) return kNotInitialised;
    return Send(MakeFrame(kCobNmt, {static_cast<std::uint8_t>(command),
                                    static_cast<std::uint8_t>(node)}));
  }

  std::int16_t ResetNode(int node) {
    if (!ValidNode(node)) return kBadParameter;
    {
      std::lock_guard lock(nodes_mu_);
      Node& n = nodes_[node];
      n.hb_armed = false;
      n.guard_synced = false;
    }
    return Nmt(NmtCommand::ResetNode, node);
  }

  std::int16_t ActivateNode(int node) {
    if (!ValidNode(node)) return kBadParameter;
    if (const std::int16_t r = Nmt(NmtCommand::EnterPreOperational, node); r != kOk) return r;
    std::uint8_t device_type[4];
    std::uint16_t length = sizeof device_type;
    std::uint32_t abort_code = 0;
    const std::int16_t r = ReadSdo(node, 0x1000, 0, &length, device_type, &abort_code);
    // Any answer, an abort included, shows that the node is there.
    if (r != kOk && r != kSdoAborted && r != kSdoProtocol) return kNodeNotFound;
    std::lock_guard lock(nodes_mu_);
    Node& n = nodes_[node];
    n.active = true;
    if (n.added && !n.heartbeat && n.time_ms > 0 && n.lifetime > 0) {
      n.guarding = true;
      n.guard_synced = false;
      n.guard_lost = false;
      n.guard_next_ms = MonotonicMs();
      n.guard_reply_ms = n.guard_next_ms;
    }
    return kOk;
  }

  std::int16_t ReleaseNodes(int node) {
    if (node < 0 || node > kMaxNode) return kBadParameter;
    const int first = node == 0 ? 1 : node;
    const int last = node == 0 ? kMaxNode : node;
    {
      std::lock_guard lock(nodes_mu_);
      for (int n = first; n <= last; ++n) nodes_[n] = Node{};
    }
    std::lock_guard lock(defs_mu_);
    for (int n = first; n <= last; ++n) {
      for (int p = 0; p < kMaxPdo; ++p) {
        tx_cob_[n][p].store(0, std::memory_order_release);
        if (rx_cob_of_[n][p] != 0) rx_by_cob_[rx_cob_of_[n][p]].store(0, std::memory_order_release);
        rx_cob_of_[n][p] = 0;
      }
    }
    return kOk;
  }

  // ---- PDOs ----
  std::int16_t WritePdo(int node, int pdo, const std::uint8_t* data) {
    if (!Initialised()) return kNotInitialised;
    if (!ValidNode(node) || pdo < 1 || pdo > kMaxPdo || data == nullptr) return kBadParameter;
    if (forced_count_.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(forced_mu_);
      if (!forced_.empty()) {
        const std::int16_t r = forced_.front();
        forced_.pop_front();
        forced_count_.store(static_cast<int>(forced_.size()), std::memory_order_release);
        if (r != kOk) return r;
      }
    }
    const std::uint16_t cob = tx_cob_[node][pdo - 1].load(std::memory_order_acquire);
    if (cob == 0) return kPdoUndefined;
    CanFrame f;
    f.id = cob;
    f.dlc = tx_length_[node][pdo - 1];
    std::memcpy(f.data.data(), data, 8);
    return Send(f);
  }

  std::int16_t TakePdo(std::uint8_t* node, std::uint8_t* pdo, std::uint8_t* length,
                       std::uint8_t* data, std::uint8_t* pending) {
    if (stopped_.load(std::memory_order_acquire)) return kNoMoreData;
    if (node == nullptr || pdo == nullptr || length == nullptr || data == nullptr)
      return kBadParameter;
    PdoSample s;
    std::size_t left = 0;
    {
      std::lock_guard lock(queue_mu_);
      if (!pdo_queue_.Pop(s)) return kNoMoreData;
      left = pdo_queue_.Size();
      if (left == 0) pdo_overflowed_ = false;
    }
    *node = s.node;
    *pdo = s.pdo;
    *length = s.length;
    std::memcpy(data, s.data.data(), 8);
    if (pending) *pending = static_cast<std::uint8_t>(std::min<std::size_t>(left, 255));
    return kOk;
  }

  std::int16_t TakeEmergency(std::uint8_t* node, std::uint16_t* code, std::uint8_t* reg,
                             std::uint8_t* data) {
    if (stopped_.load(std::memory_order_acquire)) return kNoMoreData;
    if (node == nullptr || code == nullptr || reg == nullptr || data == nullptr)
      return kBadParameter;
    EmcySample s;
    {
      std::lock_guard lock(queue_mu_);
      if (!emcy_queue_.Pop(s)) return kNoMoreData;
      if (emcy_queue_.Size() == 0) emcy_overflowed_ = false;
    }
    *node = s.node;
    *code = s.code;
    *reg = s.error_register;
    std::memcpy(data, s.data.data(), 5);
    return kOk;
  }

  std::int16_t TakeEvent(std::uint8_t* type, std::uint8_t* state, std::uint8_t* node,
                         std::uint8_t* extra) {
    if (stopped_.load(std::memory_order_acquire)) return kNoMoreData;
    if (type == nullptr || state == nullptr || node == nullptr || extra == nullptr)
      return kBadParameter;
    NodeEvent e;
    {
      std::lock_guard lock(queue_mu_);
      if (!event_queue_.Pop(e)) return kNoMoreData;
    }
    *type = e.type;
    *state = e.state;
    *node = e.node;
    *extra = e.extra;
    return kOk;
  }

  std::int16_t TakeSync(std::uint8_t* pending) {
    if (stopped_.load(std::memory_order_acquire)) return kNoMoreData;
    std::lock_guard lock(queue_mu_);
    std::uint8_t dummy = 0;
    if (!sync_queue_.Pop(dummy)) return kNoMoreData;
    if (pending) *pending = static_cast<std::uint8_t>(sync_queue_.Size());
    return kOk;
  }

  // ---- SDO client ----
  std::int16_t ReadSdo(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t* length,
                       void* buffer, std::uint32_t* abort_code) {
    std::uint32_t scratch = 0;
    if (abort_code == nullptr) abort_code = &scratch;
    *abort_code = 0;
    if (!ValidNode(node) || length == nullptr || buffer == nullptr || *length == 0)
      return kBadParameter;
    if (!Initialised()) return kNotInitialised;
    SdoChannel& ch = sdo_[node];
    std::lock_guard transfer(ch.transfer);
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::size_t capacity = *length;
    *length = 0;

    CanFrame answer;
    std::int16_t r = Exchange(node, SdoFrame(node, kSdoCcsInitiateUpload, index, sub), answer);
    if (r != kOk) return Fail(node, index, sub, r, abort_code);
    if (const std::int16_t bad = CheckAnswer(answer, index, sub, abort_code); bad != kOk)
      return bad == kSdoAborted ? bad : Fail(node, index, sub, bad, abort_code);
    if ((answer.data[0] & kSdoCsMask) != kSdoScsInitiateUpload)
      return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortCommand);

    const std::uint8_t command = answer.data[0];
    if (command & kSdoExpedited) {
      const std::size_t size =
          (command & kSdoSizeIndicated) ? 4 - ((command >> 2) & 3) : kSdoExpeditedBytes;
      if (size > capacity) return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthTooHigh);
      std::memcpy(out, &answer.data[4], size);
      *length = static_cast<std::uint16_t>(size);
      return kOk;
    }

    // Segmented upload.
    const bool sized = (command & kSdoSizeIndicated) != 0;
    const std::uint32_t total = sized ? Le32(&answer.data[4]) : 0;
    if (sized && total > capacity)
      return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthTooHigh);
    std::size_t received = 0;
    std::uint8_t toggle = 0;
    while (true) {
      CanFrame request = SdoFrame(node, static_cast<std::uint8_t>(kSdoCcsUploadSegment | toggle), 0, 0);
      std::fill(request.data.begin() + 1, request.data.end(), 0);
      r = Exchange(node, request, answer);
      if (r != kOk) return Fail(node, index, sub, r, abort_code);
      if (answer.dlc != 8) return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortGeneral);
      const std::uint8_t seg = answer.data[0];
      if ((seg & kSdoCsMask) == kSdoCsAbort && SameObject(answer, index, sub)) {
        *abort_code = Le32(&answer.data[4]);
        return kSdoAborted;
      }
      if ((seg & kSdoCsMask) != kSdoScsUploadSegment)
        return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortCommand);
      if ((seg & kSdoToggle) != toggle)
        return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortToggle);
      const std::size_t bytes = kSdoSegmentBytes - ((seg >> 1) & 7);
      if (received + bytes > capacity || (sized && received + bytes > total))
        return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthTooHigh);
      std::memcpy(out + received, &answer.data[1], bytes);
      received += bytes;
      if (seg & kSdoLastSegment) break;
      toggle ^= kSdoToggle;
    }
    if (sized && received != total)
      return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortLengthMismatch);
    *length = static_cast<std::uint16_t>(received);
    return kOk;
  }

  std::int16_t WriteSdo(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t length,
                        const void* data, std::uint32_t* abort_code) {
    std::uint32_t scratch = 0;
    if (abort_code == nullptr) abort_code = &scratch;
    *abort_code = 0;
    if (!ValidNode(node) || length == 0 || data == nullptr) return kBadParameter;
    if (!Initialised()) return kNotInitialised;
    SdoChannel& ch = sdo_[node];
    std::lock_guard transfer(ch.transfer);
    const auto* in = static_cast<const std::uint8_t*>(data);

    CanFrame request;
    if (length <= kSdoExpeditedBytes) {
      request = SdoFrame(node,
                         static_cast<std::uint8_t>(kSdoCcsInitiateDownload |
                                                   (kSdoExpeditedBytes - length) << 2 |
                                                   kSdoExpedited | kSdoSizeIndicated),
                         index, sub);
      std::memcpy(&request.data[4], in, length);
    } else {
      request = SdoFrame(node, kSdoCcsInitiateDownload | kSdoSizeIndicated, index, sub);
      PutLe32(&request.data[4], length);
    }
    CanFrame answer;
    std::int16_t r = Exchange(node, request, answer);
    if (r != kOk) return Fail(node, index, sub, r, abort_code);
    if (const std::int16_t bad = CheckAnswer(answer, index, sub, abort_code); bad != kOk)
      return bad == kSdoAborted ? bad : Fail(node, index, sub, bad, abort_code);
    if ((answer.data[0] & kSdoCsMask) != kSdoScsInitiateDownload)
      return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortCommand);
    if (length <= kSdoExpeditedBytes) return kOk;

    // Segmented download.
    std::size_t sent = 0;
    std::uint8_t toggle = 0;
    while (sent < length) {
      const std::size_t bytes = std::min<std::size_t>(kSdoSegmentBytes, length - sent);
      const bool last = sent + bytes == length;
      CanFrame segment;
      segment.id = static_cast<std::uint16_t>(kCobSdoRequest + node);
      segment.dlc = 8;
      segment.data[0] = static_cast<std::uint8_t>(kSdoCcsDownloadSegment | toggle |
                                                  (kSdoSegmentBytes - bytes) << 1 |
                                                  (last ? kSdoLastSegment : 0));
      std::memcpy(&segment.data[1], in + sent, bytes);
      r = Exchange(node, segment, answer);
      if (r != kOk) return Fail(node, index, sub, r, abort_code);
      if (answer.dlc != 8) return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortGeneral);
      const std::uint8_t command = answer.data[0];
      if ((command & kSdoCsMask) == kSdoCsAbort && SameObject(answer, index, sub)) {
        *abort_code = Le32(&answer.data[4]);
        return kSdoAborted;
      }
      if ((command & kSdoCsMask) != kSdoScsDownloadSegment)
        return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortCommand);
      if ((command & kSdoToggle) != toggle)
        return Fail(node, index, sub, kSdoProtocol, abort_code, kAbortToggle);
      sent += bytes;
      toggle ^= kSdoToggle;
    }
    return kOk;
  }

  // ---- fault injection and statistics ----
  void ForcePdoWriteResults(std::vector<std::int16_t> results) {
    std::lock_guard lock(forced_mu_);
    forced_.assign(results.begin(), results.end());
    forced_count_.store(static_cast<int>(forced_.size()), std::memory_order_release);
  }

  MasterStats GetStats() const {
    MasterStats s;
    s.frames_rejected = frames_rejected_.load();
    s.sdo_stray = sdo_stray_.load();
    s.pdo_overruns = pdo_overruns_.load();
    s.emcy_overruns = emcy_overruns_.load();
    s.guarding_requests = guarding_requests_.load();
    s.heartbeats_sent = heartbeats_sent_.load();
    return s;
  }

 private:
  struct Node {
    bool added = false;
    bool heartbeat = false;
    std::uint16_t time_ms = 0;
    std::uint8_t lifetime = 0;
    bool active = false;
    // Heartbeat consumer: armed by the first heartbeat after the node was added or booted.
    bool hb_armed = false;
    std::int64_t hb_last_ms = 0;
    // Node guarding: a remote request every time_ms; lost after time_ms * lifetime without a
    // correct answer. The first answer sets the toggle expected from then on.
    bool guarding = false;
    bool guard_synced = false;
    bool guard_lost = false;
    std::uint8_t guard_toggle = 0;
    std::int64_t guard_next_ms = 0;
    std::int64_t guard_reply_ms = 0;
  };

  struct SdoChannel {
    std::mutex transfer;  // one transfer at a time per node
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false;   // guarded by mu
    bool answered = false;  // guarded by mu
    CanFrame answer;        // guarded by mu
  };

  bool Initialised() const { return initialised_.load(std::memory_order_acquire); }

  void ThreadEnded() {
    {
      std::lock_guard lock(exit_mu_);
      --running_threads_;
    }
    exit_cv_.notify_all();
  }

  std::int16_t Send(const CanFrame& f) {
    if (stopped_.load(std::memory_order_acquire)) return kBadBoard;
    if (bus_off_flag_.load(std::memory_order_acquire)) return kBusOff;
    switch (port_->Send(f)) {
      case CanSendResult::Sent: return kOk;
      case CanSendResult::QueueFull: return kRefused;
      case CanSendResult::Invalid: return kBadParameter;
      case CanSendResult::Detached: return kBadBoard;
    }
    return kBadBoard;
  }

  // Sends a request and waits for the node's answer.
  std::int16_t Exchange(int node, const CanFrame& request, CanFrame& answer) {
    SdoChannel& ch = sdo_[node];
    {
      std::lock_guard lock(ch.mu);
      ch.waiting = true;
      ch.answered = false;
    }
    std::int16_t r = Send(request);
    std::unique_lock lock(ch.mu);
    if (r == kOk) {
      const auto got = [&] { return ch.answered || stopped_.load(std::memory_order_acquire); };
      WaitAnswer(ch, lock, got);
      if (ch.answered) answer = ch.answer;
      else r = stopped_.load() ? kBadBoard : kSdoTimeout;
    }
    ch.waiting = false;
    ch.answered = false;
    return r;
  }

  template <typename Pred>
  void WaitAnswer(SdoChannel& ch, std::unique_lock<std::mutex>& lock, Pred got) {
    const std::int64_t timeout_ms = sdo_timeout_ms_.load(std::memory_order_relaxed);
    if (dynamic_cast<SystemClock*>(&Clock()) != nullptr) {
      ch.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), got);
      return;
    }
    // A test's clock passes only by sleeping on it: look for the answer for 1 ms of real time,
    // then let 1 ms of its time pass.
    const std::int64_t start = MonotonicMs();
    while (!got() && MonotonicMs() - start < timeout_ms) {
      if (ch.cv.wait_for(lock, std::chrono::milliseconds(1), got)) break;
      lock.unlock();
      SleepMs(1);
      lock.lock();
    }
  }

  // The checks every initiate answer passes: eight bytes, our object, not an abort.
  std::int16_t CheckAnswer(const CanFrame& answer, std::uint16_t index, std::uint8_t sub,
                           std::uint32_t* abort_code) {
    if (answer.dlc != 8) {
      *abort_code = kAbortGeneral;
      return kSdoProtocol;
    }
    if (!SameObject(answer, index, sub)) {
      *abort_code = kAbortGeneral;
      return kSdoProtocol;
    }
    if ((answer.data[0] & kSdoCsMask) == kSdoCsAbort) {
      *abort_code = Le32(&answer.data[4]);
      return kSdoAborted;
    }
    return kOk;
  }

  // Ends a transfer that failed on our side: the node is told by an abort.
  std::int16_t Fail(int node, std::uint16_t index, std::uint8_t sub, std::int16_t result,
                    std::uint32_t* abort_code, std::uint32_t code = 0) {
    if (code == 0) code = *abort_code;
    if (code == 0 && result == kSdoTimeout) code = kAbortTimeout;
    if (code == 0) code = kAbortGeneral;
    *abort_code = code;
    if (result == kSdoTimeout || result == kSdoProtocol) {
      CanFrame abort = SdoFrame(node, kSdoCsAbort, index, sub);
      PutLe32(&abort.data[4], code);
      Send(abort);
    }
    return result;
  }

  // ---- receive side (the bus's delivery thread) ----
  void OnFrame(const CanFrame& f) {
    if (!Initialised() || bus_off_flag_.load(std::memory_order_acquire)) return;
    if (!f.rtr) {
      const std::uint16_t entry = rx_by_cob_[f.id].load(std::memory_order_acquire);
      if (entry & kRxDefined) {
        OnPdo(entry, f);
        return;
      }
    }
    if (f.id == kCobSync) {
      bool notify = false;
      {
        std::lock_guard lock(queue_mu_);
        if (sync_queue_.Push(1)) notify = SignalEventsLocked();
      }
      if (notify) event_cv_.notify_one();
      return;
    }
    const int node = f.id & 0x7F;
    if (node == 0) return;
    switch (f.id & 0x780) {
      case kCobEmcy: OnEmergency(node, f); break;
      case kCobSdoResponse: OnSdoAnswer(node, f); break;
      case kCobErrorControl:
        if (f.rtr) break;  // another master's guarding request
        if (f.dlc != 1) {
          frames_rejected_.fetch_add(1, std::memory_order_relaxed);
          break;
        }
        OnErrorControl(node, f.data[0]);
        break;
      default: break;
    }
  }

  void OnPdo(std::uint16_t entry, const CanFrame& f) {
    PdoSample s;
    s.node = static_cast<std::uint8_t>((entry >> 4) & 0x7F);
    s.pdo = static_cast<std::uint8_t>((entry & 0x0F) + 1);
    s.length = f.dlc;
    s.data = f.data;
    std::fill(s.data.begin() + f.dlc, s.data.end(), 0);
    bool notify_pdo = false;
    bool notify_event = false;
    {
      std::lock_guard lock(queue_mu_);
      // Re-read under the lock: EnableRxPdo flips the bit under it.
      const std::uint16_t now = rx_by_cob_[f.id].load(std::memory_order_acquire);
      if ((now & kRxEnabled) == 0) {
        held_[s.node][s.pdo - 1] = s;  // kept until the PDO is enabled
        return;
      }
      if (!pdo_queue_.Push(s)) {
        pdo_overruns_.fetch_add(1, std::memory_order_relaxed);
        if (!pdo_overflowed_) {
          pdo_overflowed_ = true;
          notify_event = PushEventLocked({kEventQueueOverrun, s.node, kQueuePdo, 0});
        }
      } else {
        notify_pdo = !pdo_signal_;
        pdo_signal_ = true;
      }
    }
    if (notify_pdo) pdo_cv_.notify_one();
    if (notify_event) event_cv_.notify_one();
  }

  void OnEmergency(int node, const CanFrame& f) {
    if (f.rtr || f.dlc != 8) {
      frames_rejected_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    EmcySample s;
    s.node = static_cast<std::uint8_t>(node);
    s.code = Le16(&f.data[0]);
    s.error_register = f.data[2];
    std::copy(f.data.begin() + 3, f.data.end(), s.data.begin());
    bool notify = false;
    {
      std::lock_guard lock(queue_mu_);
      if (emcy_queue_.Push(s)) {
        notify = SignalEventsLocked();
      } else {
        emcy_overruns_.fetch_add(1, std::memory_order_relaxed);
        if (!emcy_overflowed_) {
          emcy_overflowed_ = true;
          notify = PushEventLocked({kEventQueueOverrun, s.node, kQueueEmcy, 0});
        }
      }
    }
    if (notify) event_cv_.notify_one();
  }

  void OnSdoAnswer(int node, const CanFrame& f) {
    SdoChannel& ch = sdo_[node];
    {
      std::lock_guard lock(ch.mu);
      if (!ch.waiting || ch.answered) {
        sdo_stray_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      ch.answer = f;
      ch.answered = true;
    }
    ch.cv.notify_all();
  }

  void OnErrorControl(int node, std::uint8_t status) {
    const std::int64_t now = MonotonicMs();
    const std::uint8_t state = status & 0x7F;
    const std::uint8_t toggle = status & 0x80;
    bool notify = false;
    {
      std::lock_guard lock(nodes_mu_);
      Node& n = nodes_[node];
      if (state == static_cast<std::uint8_t>(NmtState::BootUp)) {
        n.hb_armed = false;
        n.guard_synced = false;
        n.guard_lost = false;
        n.guard_reply_ms = now;
        std::lock_guard qlock(queue_mu_);
        notify = PushEventLocked({kEventNodeState, kStateBootUp, static_cast<std::uint8_t>(node), 0});
      } else if (n.added && n.heartbeat && n.time_ms > 0) {
        n.hb_armed = true;
        n.hb_last_ms = now;
      } else if (n.guarding) {
        if (!n.guard_synced || toggle == n.guard_toggle) {
          n.guard_synced = true;
          n.guard_toggle = toggle ^ 0x80;
          n.guard_reply_ms = now;
          n.guard_lost = false;
        }
      }
    }
    if (notify) event_cv_.notify_one();
  }

  void OnControllerEvent(CanControllerEvent e) {
    if (!Initialised()) return;
    if (e == CanControllerEvent::BusOff) {
      std::lock_guard lock(nodes_mu_);
      bus_off_ = true;
      bus_off_until_ms_ = MonotonicMs() + bus_off_recovery_ms_.load(std::memory_order_relaxed);
      bus_off_flag_.store(true, std::memory_order_release);
    }
    bool notify = false;
    {
      std::lock_guard lock(queue_mu_);
      notify = PushEventLocked({kEventDataLink, static_cast<std::uint8_t>(e), 0, 0});
    }
    if (notify) event_cv_.notify_one();
  }

  // Queue helpers (queue_mu_ held); true when the callback thread must be woken.
  bool PushPdoLocked(const PdoSample& s) {
    if (!pdo_queue_.Push(s)) return false;
    const bool wake = !pdo_signal_;
    pdo_signal_ = true;
    return wake;
  }
  bool PushEventLocked(const NodeEvent& e) {
    if (!event_queue_.Push(e)) return false;
    return SignalEventsLocked();
  }
  bool SignalEventsLocked() {
    const bool wake = !event_signal_;
    event_signal_ = true;
    return wake;
  }

  // ---- the layer's threads ----
  void RunPdoCallbacks() {
    std::unique_lock lock(queue_mu_);
    while (!stopped_.load(std::memory_order_acquire)) {
      pdo_cv_.wait(lock, [this] { return pdo_signal_; });
      pdo_signal_ = false;
      if (stopped_.load(std::memory_order_acquire)) break;
      const Callback cb = rx_pdo_cb_.load();
      if (cb == nullptr) continue;
      lock.unlock();
      cb(handle_);
      lock.lock();
    }
  }

  void RunEventCallbacks() {
    std::unique_lock lock(queue_mu_);
    while (!stopped_.load(std::memory_order_acquire)) {
      event_cv_.wait(lock, [this] { return event_signal_; });
      event_signal_ = false;
      if (stopped_.load(std::memory_order_acquire)) break;
      const bool events = event_queue_.Size() > 0;
      const bool emcys = emcy_queue_.Size() > 0;
      const bool syncs = sync_queue_.Size() > 0;
      lock.unlock();
      if (const Callback cb = event_cb_.load(); events && cb) cb(handle_);
      if (const Callback cb = emcy_cb_.load(); emcys && cb && !stopped_.load()) cb(handle_);
      if (const Callback cb = sync_cb_.load(); syncs && cb && !stopped_.load()) cb(handle_);
      lock.lock();
    }
  }

  void RunSupervision() {
    std::unique_lock lock(supervision_mu_);
    while (!stopped_.load(std::memory_order_acquire)) {
      supervision_cv_.wait_for(lock, std::chrono::milliseconds(kSupervisionPeriodMs));
      if (stopped_.load(std::memory_order_acquire)) break;
      lock.unlock();
      if (Initialised()) Supervise(MonotonicMs());
      lock.lock();
    }
  }

  void Supervise(std::int64_t now) {
    CanFrame out[kMaxNode + 1];
    int count = 0;
    NodeEvent events[kMaxNode + 1];
    int event_count = 0;
    {
      std::lock_guard lock(nodes_mu_);
      if (bus_off_) {
        if (now < bus_off_until_ms_) return;
        bus_off_ = false;
        bus_off_flag_.store(false, std::memory_order_release);
      }
      for (int node = 1; node <= kMaxNode; ++node) {
        Node& n = nodes_[node];
        if (!n.added) continue;
        if (n.heartbeat && n.hb_armed && now - n.hb_last_ms > n.time_ms) {
          n.hb_armed = false;  // reported once; the next heartbeat arms it again
          events[event_count++] = {kEventNodeState, kStateHeartbeatFailure,
                                   static_cast<std::uint8_t>(node), 0};
        }
        if (!n.guarding) continue;
        if (!n.guard_lost && now - n.guard_reply_ms > std::int64_t{n.time_ms} * n.lifetime) {
          n.guard_lost = true;
          events[event_count++] = {kEventNodeState, kStateGuardingFailure,
                                   static_cast<std::uint8_t>(node), 0};
        }
        if (now >= n.guard_next_ms) {
          n.guard_next_ms = now + n.time_ms;
          CanFrame rtr;
          rtr.id = static_cast<std::uint16_t>(kCobErrorControl + node);
          rtr.rtr = true;
          rtr.dlc = 1;
          out[count++] = rtr;
        }
      }
      if (heartbeat_ms_ > 0 && now >= heartbeat_next_ms_) {
        heartbeat_next_ms_ = std::max(heartbeat_next_ms_ + heartbeat_ms_, now);
        out[count++] = MakeFrame(static_cast<std::uint16_t>(kCobErrorControl + master_node_),
                                 {static_cast<std::uint8_t>(NmtState::Operational)});
        heartbeats_sent_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    for (int i = 0; i < count; ++i) {
      if (out[i].rtr) guarding_requests_.fetch_add(1, std::memory_order_relaxed);
      Send(out[i]);
    }
    if (event_count > 0) {
      bool notify = false;
      {
        std::lock_guard lock(queue_mu_);
        for (int i = 0; i < event_count; ++i) notify |= PushEventLocked(events[i]);
      }
      if (notify) event_cv_.notify_one();
    }
  }

  const std::uint16_t handle_;
  std::unique_ptr<CanLink> link_;
  std::unique_ptr<CanPort> port_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint16_t> sdo_timeout_ms_{kDefaultSdoTimeoutMs};
  std::atomic<std::uint16_t> bus_off_recovery_ms_{1000};
  std::atomic<bool> bus_off_flag_{false};
  std::atomic<Callback> rx_pdo_cb_{nullptr};
  std::atomic<Callback> emcy_cb_{nullptr};
  std::atomic<Callback> event_cb_{nullptr};
  std::atomic<Callback> sync_cb_{nullptr};

  // Nodes and the master's own heartbeat.
  std::mutex nodes_mu_;
  std::array<Node, kMaxNode + 1> nodes_{};  // guarded by nodes_mu_
  std::uint8_t master_node_ = 0;           // guarded by nodes_mu_
  std::uint16_t heartbeat_ms_ = 0;         // guarded by nodes_mu_
  std::int64_t heartbeat_next_ms_ = 0;     // guarded by nodes_mu_
  bool bus_off_ = false;                   // guarded by nodes_mu_
  std::int64_t bus_off_until_ms_ = 0;      // guarded by nodes_mu_

  // PDO definitions: written under defs_mu_, read lock-free on the hot paths.
  std::mutex defs_mu_;
  std::array<std::atomic<std::uint16_t>, kCanMaxId + 1> rx_by_cob_;
  std::array<std::array<std::uint16_t, kMaxPdo>, kMaxNode + 1> rx_cob_of_{};  // defs_mu_
  std::array<std::array<std::atomic<std::uint16_t>, kMaxPdo>, kMaxNode + 1> tx_cob_;
  // Written before the PDO's identifier is published (release), read after it (acquire).
  std::array<std::array<std::uint8_t, kMaxPdo>, kMaxNode + 1> tx_length_{};

  // Queues to the callbacks.
  std::mutex queue_mu_;
  std::condition_variable pdo_cv_;
  std::condition_variable event_cv_;
  Ring<PdoSample, kPdoQueueSize> pdo_queue_;       // guarded by queue_mu_
  Ring<EmcySample, kEmcyQueueSize> emcy_queue_;    // guarded by queue_mu_
  Ring<NodeEvent, kEventQueueSize> event_queue_;   // guarded by queue_mu_
  Ring<std::uint8_t, kSyncQueueSize> sync_queue_;  // guarded by queue_mu_
  std::array<std::array<std::optional<PdoSample>, kMaxPdo>, kMaxNode + 1> held_{};  // queue_mu_
  bool pdo_signal_ = false;      // guarded by queue_mu_
  bool event_signal_ = false;    // guarded by queue_mu_
  bool pdo_overflowed_ = false;  // guarded by queue_mu_
  bool emcy_overflowed_ = false; // guarded by queue_mu_

  std::unique_ptr<SdoChannel[]> sdo_;

  std::mutex forced_mu_;
  std::deque<std::int16_t> forced_;  // guarded by forced_mu_
  std::atomic<int> forced_count_{0};

  std::atomic<std::uint64_t> frames_rejected_{0};
  std::atomic<std::uint64_t> sdo_stray_{0};
  std::atomic<std::uint64_t> pdo_overruns_{0};
  std::atomic<std::uint64_t> emcy_overruns_{0};
  std::atomic<std::uint64_t> guarding_requests_{0};
  std::atomic<std::uint64_t> heartbeats_sent_{0};

  std::mutex supervision_mu_;
  std::condition_variable supervision_cv_;
  Thread pdo_thread_;
  Thread event_thread_;
  Thread supervision_thread_;
  std::atomic<std::thread::id> pdo_thread_id_{};
  std::atomic<std::thread::id> event_thread_id_{};
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  int running_threads_ = 0;  // guarded by exit_mu_
};

// ---- the card ----

VirtualBoardConfig ConfigFromEnvironment() {
  VirtualBoardConfig c;
  if (const char* bus = std::getenv("PLX_CAN_BUS"); bus != nullptr && *bus != '\0') c.bus = bus;
  if (const char* port = std::getenv("PLX_CAN_LINK"); port != nullptr) {
    const long p = std::strtol(port, nullptr, 10);
    if (p > 0 && p < 65536) c.link_port = static_cast<std::uint16_t>(p);
  }
  return c;
}

struct Card {
  std::mutex mu;
  VirtualBoardConfig config = ConfigFromEnvironment();  // guarded by mu
  std::shared_ptr<Master> open;                          // guarded by mu
  std::uint16_t last_handle = 0;                         // guarded by mu
  std::uint16_t last_closed = 0;                         // guarded by mu
};

Card& TheCard() {
  static Card& card = *new Card;  // lives until the process ends, like the card
  return card;
}

std::shared_ptr<Master> Find(std::uint16_t board) {
  Card& card = TheCard();
  std::lock_guard lock(card.mu);
  if (card.open && board != 0 && card.open->Handle() == board) return card.open;
  return nullptr;
}

template <typename F>
std::int16_t With(std::uint16_t board, F&& f) {
  const std::shared_ptr<Master> m = Find(board);
  if (!m) return kBadBoard;
  return f(*m);
}

// The queues of a board that was just closed read as empty, so a callback that was running
// during the close ends quietly.
template <typename F>
std::int16_t Take(std::uint16_t board, F&& f) {
  const std::shared_ptr<Master> m = Find(board);
  if (m) return f(*m);
  Card& card = TheCard();
  std::lock_guard lock(card.mu);
  return board != 0 && board == card.last_closed ? kNoMoreData : kBadBoard;
}

}  // namespace

std::int16_t OpenBoard(std::uint16_t* board) {
  if (board == nullptr) return kBadParameter;
  Card& card = TheCard();
  std::lock_guard lock(card.mu);
  if (!card.config.present) return kInterfaceNotFound;
  if (card.open) return kBoardInUse;
  CanBus& bus = CanBusNamed(card.config.bus);
  std::unique_ptr<CanLink> link;
  if (card.config.link_port != 0) {
    link = CanLink::Join(bus, card.config.link_port);
    if (!link) return kInterfaceNotFound;
  }
  if (++card.last_handle == 0) card.last_handle = 1;
  card.open = std::make_shared<Master>(card.last_handle, bus, std::move(link));
  card.open->Start();
  *board = card.last_handle;
  return kOk;
}

std::int16_t CloseBoard(std::uint16_t board) {
  std::shared_ptr<Master> m;
  {
    Card& card = TheCard();
    std::lock_guard lock(card.mu);
    if (!card.open || board == 0 || card.open->Handle() != board) return kBadBoard;
    m = std::move(card.open);
    card.last_closed = board;
  }
  m->Shutdown();
  return kOk;
}

std::int16_t InitCan(std::uint16_t board, std::uint8_t line, std::uint8_t bitrate_index,
                     std::uint8_t master_node, std::uint16_t heartbeat_ms) {
  return With(board, [&](Master& m) { return m.InitCan(line, bitrate_index, master_node, heartbeat_ms); });
}

std::int16_t SetSdoTimeout(std::uint16_t board, std::uint16_t timeout_ms) {
  return With(board, [&](Master& m) { return m.SetSdoTimeout(timeout_ms); });
}

std::int16_t RegisterCallbacks(std::uint16_t board, Callback rx_pdo, Callback emergency,
                               Callback node_event, Callback sync) {
  return With(board, [&](Master& m) { return m.RegisterCallbacks(rx_pdo, emergency, node_event, sync); });
}

std::int16_t SetBusOffRecovery(std::uint16_t board, std::uint16_t recovery_ms) {
  return With(board, [&](Master& m) { return m.SetBusOffRecovery(recovery_ms); });
}

std::int16_t AddNode(std::uint16_t board, std::uint8_t node, std::uint8_t heartbeat,
                     std::uint16_t time_ms, std::uint8_t lifetime_factor) {
  return With(board, [&](Master& m) { return m.AddNode(node, heartbeat != 0, time_ms, lifetime_factor); });
}

std::int16_t DefinePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                       std::uint8_t direction, std::uint8_t /*mode*/, std::uint8_t length,
                       std::uint16_t cob_id) {
  return With(board, [&](Master& m) { return m.DefinePdo(node, pdo, direction, length, cob_id); });
}

std::int16_t ResetNode(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Master& m) { return m.ResetNode(node); });
}

std::int16_t ActivateNode(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Master& m) { return m.ActivateNode(node); });
}

std::int16_t StartNode(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Master& m) { return m.Nmt(NmtCommand::Start, node); });
}

std::int16_t StopNode(std::uint16_t board, std::uint8_t node) {
  if (node == 0) return kBadParameter;
  return With(board, [&](Master& m) { return m.Nmt(NmtCommand::Stop, node); });
}

std::int16_t NodeRequest(std::uint16_t board, std::uint8_t node, std::uint8_t command,
                         std::uint8_t /*second*/) {
  switch (static_cast<NmtCommand>(command)) {
    case NmtCommand::Start:
    case NmtCommand::Stop:
    case NmtCommand::EnterPreOperational:
    case NmtCommand::ResetNode:
    case NmtCommand::ResetCommunication:
      return With(board, [&](Master& m) { return m.Nmt(static_cast<NmtCommand>(command), node); });
  }
  return kBadParameter;
}

std::int16_t StopNodes(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Master& m) { return m.Nmt(NmtCommand::Stop, node); });
}

std::int16_t ReleaseNodes(std::uint16_t board, std::uint8_t node) {
  return With(board, [&](Master& m) { return m.ReleaseNodes(node); });
}

std::int16_t ReadSdo(std::uint16_t board, std::uint8_t node, std::uint8_t /*channel*/,
                     std::uint8_t /*mode*/, std::uint16_t index, std::uint8_t sub,
                     std::uint16_t* length, void* buffer, std::uint32_t* abort_code) {
  return With(board, [&](Master& m) { return m.ReadSdo(node, index, sub, length, buffer, abort_code); });
}

std::int16_t WriteSdo(std::uint16_t board, std::uint8_t node, std::uint8_t /*channel*/,
                      std::uint8_t /*mode*/, std::uint16_t index, std::uint8_t sub,
                      std::uint16_t length, const void* data, std::uint32_t* abort_code) {
  return With(board, [&](Master& m) { return m.WriteSdo(node, index, sub, length, data, abort_code); });
}

std::int16_t TakePdo(std::uint16_t board, std::uint8_t* node, std::uint8_t* pdo,
                     std::uint8_t* length, std::uint8_t* data, std::uint8_t* pending) {
  return Take(board, [&](Master& m) { return m.TakePdo(node, pdo, length, data, pending); });
}

std::int16_t EnableRxPdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo) {
  return With(board, [&](Master& m) { return m.EnableRxPdo(node, pdo); });
}

std::int16_t WritePdo(std::uint16_t board, std::uint8_t node, std::uint16_t pdo,
                      const std::uint8_t* data) {
  return With(board, [&](Master& m) { return m.WritePdo(node, pdo, data); });
}

std::int16_t TakeEmergency(std::uint16_t board, std::uint8_t* node, std::uint16_t* code,
                           std::uint8_t* error_register, std::uint8_t* data) {
  return Take(board, [&](Master& m) { return m.TakeEmergency(node, code, error_register, data); });
}

std::int16_t TakeEvent(std::uint16_t board, std::uint8_t* type, std::uint8_t* state,
                       std::uint8_t* node, std::uint8_t* extra) {
  return Take(board, [&](Master& m) { return m.TakeEvent(type, state, node, extra); });
}

std::int16_t TakeSync(std::uint16_t board, std::uint8_t* pending) {
  return Take(board, [&](Master& m) { return m.TakeSync(pending); });
}

VirtualBoardConfig VirtualBoard() {
  Card& card = TheCard();
  std::lock_guard lock(card.mu);
  return card.config;
}

void SetVirtualBoard(const VirtualBoardConfig& config) {
  Card& card = TheCard();
  std::lock_guard lock(card.mu);
  card.config = config;
}

void ForcePdoWriteResults(std::uint16_t board, std::vector<std::int16_t> results) {
  if (const auto m = Find(board)) m->ForcePdoWriteResults(std::move(results));
}

MasterStats Stats(std::uint16_t board) {
  const auto m = Find(board);
  return m ? m->GetStats() : MasterStats{};
}

}  // namespace platform::canopen
