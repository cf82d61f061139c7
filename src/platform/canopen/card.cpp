/*
 * Runs a CANopen master on one port of a CanBus. The bus's delivery thread brings frames to
 * OnFrame, which sorts them into the PDO table, the SDO client, the supervision and the event
 * queues; the Take calls empty these from the user's side. Of three threads, one calls the PDO
 * callback, one the event callbacks and one steps the supervision. Start needs a card already
 * owned by a shared_ptr. InitCan raises the flag that incoming frames and most commands check,
 * while Shutdown sets the stop flag that ends the threads and makes Send and the Take calls
 * refuse.
 */
#include "platform/canopen/card.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/canopen/cia301.h"
#include "platform/clock.h"

namespace platform::canopen {
namespace {

constexpr std::int64_t kSupervisionPeriodMs = 2;
// Longest time Shutdown waits for the threads together, not for each; after it they are detached.
constexpr std::int64_t kCloseWaitMs = 1000;

// Node 0 fails here, so calls that give 0 a meaning of its own (Nmt, ReleaseNodes) test their
// range themselves.
bool ValidNode(int node) { return node >= 1 && node <= kMaxNode; }

}  // namespace

// The SDO client sends through Send, so its frames meet the same stop and bus-off checks as the
// rest. The port is attached in the body, when the other members exist, because its handlers may
// run at once. The 500 kbit holds until InitCan sets the rate.
Card::Card(std::uint16_t handle, CanBus& bus, std::unique_ptr<CanLink> link)
    : handle_(handle), link_(std::move(link)), sdo_([this](const CanFrame& f) { return Send(f); }) {
  port_ = bus.Attach(
      "canopen-master", [this](const CanFrame& f) { OnFrame(f); }, 500,
      [this](CanControllerEvent e) { OnControllerEvent(e); });
}

// The port goes first: once it is gone no handler runs, and the members the handlers use can be
// destroyed.
Card::~Card() { port_.reset(); }

void Card::Start() {
  // Each thread keeps a reference, so one that Shutdown had to detach still has a living card to
  // finish on.
  auto self = shared_from_this();
  // Set before the first thread starts, since each thread counts itself down when it ends.
  running_threads_ = 3;
  pdo_thread_ = Thread("cop-pdo", ThreadPriority::TimeCritical, [self] {
    // Stored before any callback can run, so a Shutdown called from a callback recognises its own
    // thread.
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

// May be called from a callback. The stop flag is set before the wake-ups, so a thread that wakes
// sees it and leaves its loop.
void Card::Shutdown() {
  stopped_.store(true, std::memory_order_release);
  initialised_.store(false, std::memory_order_release);
  pdo_wakeup_.Set();
  event_wakeup_.Set();
  { std::lock_guard lock(supervision_mu_); }
  // The supervision thread holds the mutex from its stop check until it waits, so the empty lock
  // above keeps this notify from falling between the two.
  supervision_cv_.notify_all();
  sdo_.Stop();
  const auto me = std::this_thread::get_id();
  // A callback's thread cannot end before this call returns, so from inside the wait is for one
  // thread left, not none; otherwise it would always run its full time.
  const bool inside = me == pdo_thread_id_.load() || me == event_thread_id_.load();
  {
    std::unique_lock lock(exit_mu_);
    exit_cv_.wait_for(lock, std::chrono::milliseconds(kCloseWaitMs),
                      [&] { return running_threads_ <= (inside ? 1 : 0); });
    for (Thread* t : {&pdo_thread_, &event_thread_, &supervision_thread_}) {
      if (!t->Joinable()) continue;
      const bool own = (t == &pdo_thread_ && me == pdo_thread_id_.load()) ||
                       (t == &event_thread_ && me == event_thread_id_.load());
      // A thread cannot join itself. When the wait ran out, the count does not tell which thread
      // hangs, so all three are detached: one stuck callback leaves 1 > 0 for a caller outside.
      // Holding exit_mu_ keeps the count the same for all three.
      if (own || running_threads_ > (inside ? 1 : 0)) t->Detach();
    }
  }
  // What is still joinable has already counted itself out, so these joins are short.
  for (Thread* t : {&pdo_thread_, &event_thread_, &supervision_thread_})
    if (t->Joinable()) t->Join();
  link_.reset();
}

std::int16_t Card::InitCan(std::uint8_t line, std::uint8_t bitrate_index, std::uint8_t master_node,
                           std::uint16_t heartbeat_ms) {
  const std::uint32_t rate = BitRateOfIndex(bitrate_index);
  if (line != 0 || rate == 0 || master_node > kMaxNode) return kBadParameter;
  port_->SetBitRate(rate);
  supervision_.Configure(master_node, heartbeat_ms, MonotonicMs());
  // Raised last, so that frames and supervision steps let through by the flag find the rate and
  // the configuration in place.
  initialised_.store(true, std::memory_order_release);
  return kOk;
}

std::int16_t Card::SetSdoTimeout(std::uint16_t ms) {
  if (ms == 0) return kBadParameter;
  sdo_.SetTimeoutMs(ms);
  return kOk;
}

// A null callback is skipped by the threads; the data still queues and can be polled with the Take
// calls.
std::int16_t Card::RegisterCallbacks(Callback rx_pdo, Callback emergency, Callback node_event,
                                     Callback sync) {
  rx_pdo_cb_.store(rx_pdo);
  emcy_cb_.store(emergency);
  event_cb_.store(node_event);
  sync_cb_.store(sync);
  // What arrived before the callbacks were known is handed to them now.
  pdo_wakeup_.Set();
  event_wakeup_.Set();
  return kOk;
}

std::int16_t Card::SetBusOffRecovery(std::uint16_t ms) {
  // Read when a BusOff event arrives, so a change counts from the next one.
  bus_off_recovery_ms_.store(ms, std::memory_order_relaxed);
  return kOk;
}

std::int16_t Card::AddNode(int node, bool heartbeat, std::uint16_t time_ms, std::uint8_t lifetime) {
  if (!ValidNode(node)) return kBadParameter;
  if (!Initialised()) return kNotInitialised;
  supervision_.AddNode(node, heartbeat, time_ms, lifetime);
  return kOk;
}

std::int16_t Card::DefinePdo(int node, int pdo, int direction, std::uint8_t length,
                             std::uint16_t cob) {
  if (!ValidNode(node) || pdo < 1 || pdo > kMaxPdo) return kBadParameter;
  if (!Initialised()) return kNotInitialised;
  return pdos_.Define(node, pdo, direction, length, cob);
}

std::int16_t Card::EnableRxPdo(int node, int pdo) {
  bool queued = false;
  const std::int16_t r = pdos_.Enable(node, pdo, &queued);
  // OnFrame wakes nobody for a frame reported as Held, so when Enable queues a sample the wake-up
  // has to come from here.
  if (queued) pdo_wakeup_.Set();
  return r;
}

// Node 0 is allowed: in CANopen it addresses every node.
std::int16_t Card::Nmt(NmtCommand command, int node) {
  if (node < 0 || node > kMaxNode) return kBadParameter;
  if (!Initialised()) return kNotInitialised;
  return Send(NmtFrame(command, node));
}

std::int16_t Card::ResetNode(int node) {
  if (!ValidNode(node)) return kBadParameter;
  // Told before the command goes out, because the node's boot-up message may follow at once.
  supervision_.ResetNode(node);
  return Nmt(NmtCommand::ResetNode, node);
}

// NMT commands are not confirmed, so the node's presence is proved by reading its device type; the
// value itself is not used.
std::int16_t Card::ActivateNode(int node) {
  if (!ValidNode(node)) return kBadParameter;
  if (const std::int16_t r = Nmt(NmtCommand::EnterPreOperational, node); r != kOk) return r;
  std::uint8_t device_type[4];
  std::uint16_t length = sizeof device_type;
  std::uint32_t abort_code = 0;
  const std::int16_t r = ReadSdo(node, k1000DeviceType, 0, &length, device_type, &abort_code);
  // Any answer, an abort included, shows that the node is there.
  if (r != kOk && r != kSdoAborted && r != kSdoProtocol) return kNodeNotFound;
  supervision_.Activated(node, MonotonicMs());
  return kOk;
}

std::int16_t Card::ReleaseNodes(int node) {
  if (node < 0 || node > kMaxNode) return kBadParameter;
  // 0 stands for all nodes: 0 gives 1 to kMaxNode, 5 gives 5 to 5.
  const int first = node == 0 ? 1 : node;
  const int last = node == 0 ? kMaxNode : node;
  supervision_.Release(first, last);
  pdos_.Release(first, last);
  return kOk;
}

// On entry *length is the buffer's size and must not be 0. The abort code is cleared before the
// checks, so a refused call leaves it 0.
std::int16_t Card::ReadSdo(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t* length,
                           void* buffer, std::uint32_t* abort_code) {
  std::uint32_t scratch = 0;
  if (abort_code == nullptr) abort_code = &scratch;
  *abort_code = 0;
  if (!ValidNode(node) || length == nullptr || buffer == nullptr || *length == 0)
    return kBadParameter;
  if (!Initialised()) return kNotInitialised;
  return sdo_.Read(node, index, sub, length, buffer, abort_code);
}

std::int16_t Card::WriteSdo(int node, std::uint16_t index, std::uint8_t sub, std::uint16_t length,
                            const void* data, std::uint32_t* abort_code) {
  std::uint32_t scratch = 0;
  if (abort_code == nullptr) abort_code = &scratch;
  *abort_code = 0;
  if (!ValidNode(node) || length == 0 || data == nullptr) return kBadParameter;
  if (!Initialised()) return kNotInitialised;
  return sdo_.Write(node, index, sub, length, data, abort_code);
}

bool Card::TakeForcedResult(std::int16_t* result) {
  // Spares ordinary PDO writes the lock. The list is tested again under it, as another writer may
  // have taken the last result in between.
  if (forced_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(forced_mu_);
  if (forced_.empty()) return false;
  *result = forced_.front();
  forced_.pop_front();
  forced_count_.store(static_cast<int>(forced_.size()), std::memory_order_release);
  return true;
}

std::int16_t Card::WritePdo(int node, int pdo, const std::uint8_t* data) {
  if (!Initialised()) return kNotInitialised;
  if (!ValidNode(node) || pdo < 1 || pdo > kMaxPdo || data == nullptr) return kBadParameter;
  // A forced kOk uses up its entry and lets the write go on. With {kOk, kRefused} the first write
  // is sent, the second returns kRefused unsent and the third is sent again.
  if (std::int16_t forced = kOk; TakeForcedResult(&forced) && forced != kOk) return forced;
  CanFrame f;
  if (const std::int16_t r = pdos_.TransmitFrame(node, pdo, data, &f); r != kOk) return r;
  return Send(f);
}

std::int16_t Card::TakePdo(std::uint8_t* node, std::uint8_t* pdo, std::uint8_t* length,
                           std::uint8_t* data, std::uint8_t* pending) {
  if (Stopped()) return kNoMoreData;
  if (node == nullptr || pdo == nullptr || length == nullptr || data == nullptr)
    return kBadParameter;
  PdoSample s;
  std::size_t left = 0;
  if (!pdos_.Take(s, &left)) return kNoMoreData;
  if (left == 0) queues_.PdoDrained();
  *node = s.node;
  *pdo = s.pdo;
  *length = s.length;
  // Copies 8 bytes whatever the PDO's length, so the caller's buffer must hold 8.
  std::memcpy(data, s.data.data(), 8);
  // The count left after this sample, capped to fit a byte: 300 reads as 255.
  if (pending) *pending = static_cast<std::uint8_t>(std::min<std::size_t>(left, 255));
  return kOk;
}

std::int16_t Card::TakeEmergency(std::uint8_t* node, std::uint16_t* code, std::uint8_t* reg,
                                 std::uint8_t* data) {
  if (Stopped()) return kNoMoreData;
  if (node == nullptr || code == nullptr || reg == nullptr || data == nullptr) return kBadParameter;
  EmcySample s;
  if (!queues_.TakeEmergency(s)) return kNoMoreData;
  *node = s.node;
  *code = s.code;
  *reg = s.error_register;
  std::memcpy(data, s.data.data(), s.data.size());
  return kOk;
}

std::int16_t Card::TakeEvent(std::uint8_t* type, std::uint8_t* state, std::uint8_t* node,
                             std::uint8_t* extra) {
  if (Stopped()) return kNoMoreData;
  if (type == nullptr || state == nullptr || node == nullptr || extra == nullptr)
    return kBadParameter;
  NodeEvent e;
  if (!queues_.TakeEvent(e)) return kNoMoreData;
  *type = e.type;
  *state = e.state;
  *node = e.node;
  *extra = e.extra;
  return kOk;
}

std::int16_t Card::TakeSync(std::uint8_t* pending) {
  if (Stopped()) return kNoMoreData;
  return queues_.TakeSync(pending) ? kOk : kNoMoreData;
}

// Replaces what is left of an earlier list; an empty list ends the forcing.
void Card::ForcePdoWriteResults(std::vector<std::int16_t> results) {
  std::lock_guard lock(forced_mu_);
  forced_.assign(results.begin(), results.end());
  forced_count_.store(static_cast<int>(forced_.size()), std::memory_order_release);
}

// The counters are read one after another, so they need not belong to the same instant.
MasterStats Card::Stats() const {
  MasterStats s;
  s.frames_rejected = frames_rejected_.load();
  s.sdo_stray = sdo_.StrayAnswers();
  s.pdo_overruns = pdo_overruns_.load();
  s.emcy_overruns = queues_.EmergencyOverruns();
  s.guarding_requests = supervision_.GuardingRequests();
  s.guarding_replies = supervision_.GuardingReplies();
  s.heartbeats_sent = supervision_.HeartbeatsSent();
  return s;
}

// The way out for NMT, PDO, SDO and supervision frames alike. kOk means that the bus queued the
// frame, not that a node received it.
std::int16_t Card::Send(const CanFrame& f) {
  if (Stopped()) return kBadBoard;
  if (supervision_.BusOff()) return kBusOff;
  switch (port_->Send(f)) {
    case CanSendResult::Sent:
      return kOk;
    case CanSendResult::QueueFull:
      return kRefused;
    case CanSendResult::Invalid:
      return kBadParameter;
    case CanSendResult::Detached:
      return kBadBoard;
  }
  return kBadBoard;
}

// Called from the delivery thread and from the supervision thread.
void Card::PushEvent(const NodeEvent& e) {
  if (queues_.PushEvent(e)) event_wakeup_.Set();
}

// Runs on the bus's delivery thread, so it only stores and wakes; user callbacks run on the card's
// own threads. The PDO table is asked first, so an identifier it claims never reaches the fixed
// meanings below.
void Card::OnFrame(const CanFrame& f) {
  if (!Initialised() || supervision_.BusOff()) return;
  PdoSample sample;
  switch (pdos_.Receive(f, &sample)) {
    case PdoReceived::NotPdo:
      break;
    case PdoReceived::Queued:
      pdo_wakeup_.Set();
      return;
    case PdoReceived::Held:
      return;
    case PdoReceived::Lost:
      pdo_overruns_.fetch_add(1, std::memory_order_relaxed);
      if (queues_.PdoOverrun(sample.node)) event_wakeup_.Set();
      return;
  }
  // Must come before the node split: SYNC (0x080) shares its upper bits with emergencies and has
  // node bits 0, so it would be dropped there.
  if (f.id == kCobSync) {
    if (queues_.PushSync()) event_wakeup_.Set();
    return;
  }
  // The low 7 bits are the node, the upper 4 the function: 0x585 is an SDO answer (0x580) from
  // node 5.
  const int node = f.id & 0x7F;
  if (node == 0) return;
  switch (f.id & 0x780) {
    case kCobEmcy:
      OnEmergency(node, f);
      break;
    case kCobSdoResponse:
      if (f.rtr)
        frames_rejected_.fetch_add(1, std::memory_order_relaxed);
      else
        sdo_.OnAnswer(node, f);
      break;
    case kCobErrorControl: {
      if (f.rtr) break;  // another master's guarding request
      if (f.dlc != 1) {
        frames_rejected_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      NodeEvent e;
      if (supervision_.OnErrorControl(node, f.data[0], MonotonicMs(), &e)) PushEvent(e);
      break;
    }
    default:
      break;
  }
}

// Bytes 0 and 1 are the code, low byte first, byte 2 the error register, the other five the
// device's own data: 10 81 11 gives code 0x8110 and register 0x11.
void Card::OnEmergency(int node, const CanFrame& f) {
  if (f.rtr || f.dlc != 8) {
    frames_rejected_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  EmcySample s;
  s.node = static_cast<std::uint8_t>(node);
  s.code = LoadLe16(&f.data[0]);
  s.error_register = f.data[2];
  std::copy(f.data.begin() + 3, f.data.end(), s.data.begin());
  if (queues_.PushEmergency(s)) event_wakeup_.Set();
}

void Card::OnControllerEvent(CanControllerEvent e) {
  if (!Initialised()) return;
  // The supervision learns of it before the event is queued, so a callback woken by the event
  // finds it informed.
  if (e == CanControllerEvent::BusOff)
    supervision_.OnBusOff(MonotonicMs(), bus_off_recovery_ms_.load(std::memory_order_relaxed));
  PushEvent({kEventDataLink, static_cast<std::uint8_t>(e), 0, 0});
}

void Card::RunPdoCallbacks() {
  while (!Stopped()) {
    pdo_wakeup_.Wait();
    // Keeps the wake-up sent by Shutdown from reaching the callback.
    if (Stopped()) break;
    // Called once per wake-up without a look at the queue. RegisterCallbacks wakes too, so a
    // callback must cope with TakePdo returning kNoMoreData.
    if (const Callback cb = rx_pdo_cb_.load()) cb(handle_);
  }
}

void Card::RunEventCallbacks() {
  while (!Stopped()) {
    event_wakeup_.Wait();
    if (Stopped()) break;
    const EventQueues::Pending what = queues_.What();
    if (const Callback cb = event_cb_.load(); what.events && cb) cb(handle_);
    // Stopped is asked again before this and the next call, since the callback before may have
    // shut the card down.
    if (const Callback cb = emcy_cb_.load(); what.emergencies && cb && !Stopped()) cb(handle_);
    if (const Callback cb = sync_cb_.load(); what.syncs && cb && !Stopped()) cb(handle_);
  }
}

void Card::RunSupervision() {
  NodeSupervision::Due due;
  std::unique_lock lock(supervision_mu_);
  while (!Stopped()) {
    supervision_cv_.wait_for(lock, std::chrono::milliseconds(kSupervisionPeriodMs));
    if (Stopped()) break;
    // Released while stepping and sending, so Shutdown does not wait for that work at its empty
    // lock.
    lock.unlock();
    if (Initialised()) {
      supervision_.Step(MonotonicMs(), due);
      for (int i = 0; i < due.frame_count; ++i) Send(due.frames[i]);
      for (int i = 0; i < due.event_count; ++i) PushEvent(due.events[i]);
    }
    // Taken again before the loop's stop check, which the notify in Shutdown relies on.
    lock.lock();
  }
}

void Card::ThreadEnded() {
  {
    std::lock_guard lock(exit_mu_);
    --running_threads_;
  }
  // The card still exists here although Shutdown may already have returned: the thread's own
  // reference holds it.
  exit_cv_.notify_all();
}

}  // namespace platform::canopen
