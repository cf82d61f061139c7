/*
 * Owns the accessors and drives them together with the registered transports. Factories and
 * transports are registered first; Create then picks a factory by address prefix, and the
 * transport bits collected from the accessors decide which transports Start, the stop and the
 * cyclic send touch. RaiseError keeps one first error, which makes LatchRxPDOs report false until
 * it is cleared, and a fatal one can stop the bus directly. The error record and the stop sequence
 * have separate mutexes, so errors can still be recorded while a stop is running.
 */
#include "fieldbus/fieldbus_manager.h"

#include <cstdio>
#include <cstring>

#include "fieldbus/vek/acc_dev_vek.h"
#include "fieldbus/virtual_accessor.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "platform/can_bus.h"
#include "platform/clock.h"

namespace {

// The address prefixes in the order they are searched.
constexpr const char* kPrefixes[] = {"ixxat_can:", "vantel_vek:", "modbus:", "virtual_can:"};
// A prefix's position is also its index in factories_, which has three entries. The virtual prefix
// must therefore stay last, just past that array.
constexpr int kVirtualPrefix = 3;

std::uint32_t LookupKey(int board, int line, int node) {
  return (static_cast<std::uint32_t>(board & 0xFF) << 16) |
         (static_cast<std::uint32_t>(line & 0xFF) << 8) | static_cast<std::uint32_t>(node & 0xFF);
}

// Maps a transport bit to its slot in transports_. The bits in kTransportOrder all have a slot, so
// loops over that table index without testing for -1.
int TransportIndex(std::uint16_t bit) {
  switch (bit) {
    case ACC_DEV::kTransportCanOpen:
      return 0;
    case ACC_DEV::kTransportBoard:
      return 1;
    case ACC_DEV::kTransportModbus:
      return 2;
    default:
      return -1;
  }
}

// Starting, stopping, closing and flushing all go through the transports in this same order.
constexpr std::uint16_t kTransportOrder[] = {ACC_DEV::kTransportCanOpen, ACC_DEV::kTransportBoard,
                                             ACC_DEV::kTransportModbus};

// RaiseError tests the code after its rewrite to 427, so a transfer error that became 427 counts
// as fatal.
bool IsFatal(int code) { return code == 427 || (code >= 419 && code <= 425); }

// Whole seconds of the monotonic clock: the spacing after a stop must not follow a wall clock
// that is set back or forward.
std::int64_t MonotonicSeconds() { return platform::MonotonicMs() / 1000; }

}  // namespace

FieldBusManager::FieldBusManager() {
  for (int b = 0; b < kBoards; ++b) {
    char name[40];
    std::snprintf(name, sizeof name, "VEK204[%d]", b);
    board_names_[b] = name;
  }
}

FieldBusManager::~FieldBusManager() { DeleteAccessors(); }

FieldBusManager& FieldBusManager::Instance() {
  // Function-local statics are initialized once, even with concurrent first calls, and in this
  // order, so the manager exists before the boards join it. A manager constructed elsewhere does
  // not pass through this step.
  static FieldBusManager manager;
  // The boards' accessors and transport live in this library: they join the program's manager.
  [[maybe_unused]] static const bool boards = (vek::InstallVek(manager), true);
  return manager;
}

// The prefix must match in full, colon included. The loop ends before the virtual prefix, so its
// built-in accessor cannot be replaced; registering another prefix again replaces its factory.
bool FieldBusManager::RegisterAccessorFactory(std::string_view prefix, AccessorFactory factory) {
  for (int i = 0; i < kVirtualPrefix; ++i) {
    if (prefix == kPrefixes[i]) {
      factories_[i] = factory;
      return true;
    }
  }
  return false;
}

void FieldBusManager::RegisterTransport(std::uint16_t bit, FieldBusTransport* transport) {
  // An unknown bit is ignored. The pointer is not owned and is never deleted here.
  if (const int i = TransportIndex(bit); i >= 0) transports_[i] = transport;
}

// The prefix may stand anywhere in the address, and if several occur, the earlier one in kPrefixes
// wins. Each failure is logged and returns null before the manager has changed. On success the
// manager owns the accessor and the caller gets a plain pointer, valid until DeleteAccessors.
ACC_DEV* FieldBusManager::Create(const char* device_name, const char* address, QELdrv* owner) {
  const char* name = device_name ? device_name : "";
  if (address == nullptr) address = "";
  int kind = -1;
  for (int i = 0; i < 4 && kind < 0; ++i)
    if (std::strstr(address, kPrefixes[i]) != nullptr) kind = i;
  if (kind < 0) {
    LogPrint(GetLog(), log_category_, "CreateAccessor: %s: no accessor for address \"%s\"", name,
             address);
    return nullptr;
  }
  if (static_cast<int>(accessors_.size()) >= kMaxAccessors) {
    LogPrint(GetLog(), log_category_, "CreateAccessor: %s: more than %d accessors", name,
             kMaxAccessors);
    return nullptr;
  }
  std::unique_ptr<ACC_DEV> accessor;
  if (kind == kVirtualPrefix)
    accessor = std::make_unique<ACC_DEV_VIRTUAL>(address);
  else if (factories_[kind] != nullptr)
    accessor = factories_[kind](*this, address);
  if (accessor == nullptr) {
    LogPrint(GetLog(), log_category_, "CreateAccessor: %s: no %s accessor in this program", name,
             kPrefixes[kind]);
    return nullptr;
  }
  // The plain pointer is taken now because the unique_ptr is emptied by the move below.
  ACC_DEV* a = accessor.get();
  // A second accessor with the same board, line and node takes over the lookup entry; the first
  // stays in accessors_ and is still latched and sent.
  lookup_[LookupKey(a->board, a->line, a->node)] = a;
  a->SetDeviceName(name);
  a->SetManager(this);
  transport_bits_ |= a->Transport();
  a->SetEnabled(!framework_link::DebugAutomation());
  accessors_.push_back(std::move(accessor));
  if (owner != nullptr) owner->AttachAccessor(a, a);
  return a;
}

ACC_DEV* FieldBusManager::Accessor(int index) const {
  if (index < 0 || index >= AccessorCount()) return nullptr;
  return accessors_[index].get();
}

ACC_DEV* FieldBusManager::FindAccessor(int board, int line, int node) const {
  const auto it = lookup_.find(LookupKey(board, line, node));
  return it == lookup_.end() ? nullptr : it->second;
}

void FieldBusManager::DeleteAccessors() {
  // A running bus delivers into its accessors from the transports' threads: it stops first.
  if (started_.load(std::memory_order_acquire)) Stop();
  // The SDO workers call into the accessors' overrides: they end before any accessor goes.
  for (auto& a : accessors_) a->StopSdoWorker();
  accessors_.clear();  // each accessor detaches its device
  // The lookup holds plain pointers to the accessors just destroyed, so it has to be emptied with
  // them.
  lookup_.clear();
  // With no bits left, a later Start returns true at once until new accessors are made.
  transport_bits_ = 0;
}

void FieldBusManager::EnableRxPDOs() {
  // Receive PDOs are numbered from 1, so the count itself is the last valid number.
  for (auto& a : accessors_)
    for (int pdo = 1; pdo <= a->RxPdoCount(); ++pdo) a->EnableRxPDO(pdo);
}

// Without transport bits there is nothing to start, and the old first error stays as it is.
// Otherwise the error is cleared, the pause after the last stop is waited out, and the transports
// start one by one before SDO workers and receive PDOs are enabled. A transport that fails ends
// the sequence, leaving started_ set so that DeleteAccessors still stops whatever is running.
bool FieldBusManager::Start(void (*progress)(const char*)) {
  if (transport_bits_ == 0) return true;
  if (log_category_ == 0) log_category_ = RegisterLogCategory(GetLog(), "FieldBus");
  progress_ = progress;
  {
    std::lock_guard lock(first_error_mutex_);
    // This also removes the codes that ClearFirstError refuses to clear; a new start is the way
    // past them.
    first_error_ = {};
    first_error_set_.store(false, std::memory_order_release);
  }
  while (WithinOfLastStop(3)) platform::SleepMs(100);
  // From here a transport may have threads running, even when the start fails part way.
  started_.store(true, std::memory_order_release);
  if (guard_time_ms == 0) guard_time_ms = 500;
  if (lifetime_factor == 0) lifetime_factor = 4;
  if (board_bitrate_code == 0) board_bitrate_code = 3;

  for (std::uint16_t bit : kTransportOrder) {
    if (!(transport_bits_ & bit)) continue;
    FieldBusTransport* transport = transports_[TransportIndex(bit)];
    // An unregistered transport is only logged; the others still start, and the result can be
    // true.
    if (transport == nullptr) {
      LogPrint(GetLog(), log_category_, "StartFieldBus: transport %d not in this program", bit);
      continue;
    }
    if (!transport->Start(*this)) return false;
  }
  // CANopen drives transfer objects at run time; their workers exist before the loop runs.
  for (auto& a : accessors_)
    if (a->Enabled() && a->Transport() == ACC_DEV::kTransportCanOpen) a->StartSdoWorker();
  EnableRxPDOs();
  return true;
}

void FieldBusManager::Stop() {
  std::lock_guard lock(stop_mutex_);
  StopLocked();
}

// The caller holds stop_mutex_. Each phase finishes for all accessors or transports before the
// next begins: accessors shut down while the bus still runs, go offline after StopBus, and the
// interfaces close last.
void FieldBusManager::StopLocked() {
  for (auto& a : accessors_) a->Shutdown();
  for (std::uint16_t bit : kTransportOrder)
    if ((transport_bits_ & bit) && transports_[TransportIndex(bit)])
      transports_[TransportIndex(bit)]->StopBus(*this);
  for (auto& a : accessors_) a->GoOffline();
  for (std::uint16_t bit : kTransportOrder)
    if ((transport_bits_ & bit) && transports_[TransportIndex(bit)])
      transports_[TransportIndex(bit)]->Close(*this);
  last_stop_s_ = MonotonicSeconds();
  started_.store(false, std::memory_order_release);
}

void FieldBusManager::WaitAfterStop() {
  while (WithinOfLastStop(3)) platform::SleepMs(100);
}

// Works in whole seconds, so a wait of 3 lasts more than 2 and up to 3 real seconds: a stop at
// 10.9 s is stored as 10 and the wait ends at 13.0 s. The initial INT64_MIN / 2 lies far in the
// past, yet subtracting it does not overflow.
bool FieldBusManager::WithinOfLastStop(std::int64_t seconds) const {
  // A stop the clock places in the future was taken on a clock since replaced: no wait for it,
  // else the wait would last as long as that clock was ahead.
  const std::int64_t since = MonotonicSeconds() - last_stop_s_;
  return since >= 0 && since < seconds;
}

// All accessors are latched even when an error is set; the result only tells the loop whether a
// first error is waiting.
bool FieldBusManager::LatchRxPDOs() {
  for (auto& a : accessors_) a->Latch();
  return !FirstErrorSet();
}

bool FieldBusManager::SendTxPDOs() {
  const std::int64_t start = platform::PerfCounter();
  bool result = true;
  // The cycle's frames reach the CAN bus's delivery thread with one wake-up at the end.
  platform::CanWakeHold hold;
  // SendPDOs stands before the && so that it is called even after another accessor failed;
  // swapped, the first failure would skip the remaining sends. The flush below runs in either
  // case.
  for (auto& a : accessors_) {
    if (a->Operational())
      result = a->SendPDOs() && result;
    else
      a->TrackUnsentPDOs();
  }
  for (std::uint16_t bit : kTransportOrder)
    if ((transport_bits_ & bit) && transports_[TransportIndex(bit)])
      transports_[TransportIndex(bit)]->Flush(*this);
  // Taken before the wake hold is released at the return, so the time for that release is not
  // included.
  send_ticks_ = platform::PerfCounter() - start;
  return result;
}

// Clears the six SDO counters only; the PDO totals keep running.
void FieldBusManager::ResetCycleCounters() {
  rx_sdo_count_.store(0, std::memory_order_relaxed);
  rx_sdo_ticks_.store(0, std::memory_order_relaxed);
  rx_sdo_bytes_.store(0, std::memory_order_relaxed);
  tx_sdo_count_.store(0, std::memory_order_relaxed);
  tx_sdo_ticks_.store(0, std::memory_order_relaxed);
  tx_sdo_bytes_.store(0, std::memory_order_relaxed);
}

SdoCycleCounters FieldBusManager::CycleCounters() const {
  SdoCycleCounters c;
  c.rx_count = rx_sdo_count_.load(std::memory_order_relaxed);
  c.rx_ticks = rx_sdo_ticks_.load(std::memory_order_relaxed);
  c.rx_bytes = rx_sdo_bytes_.load(std::memory_order_relaxed);
  c.tx_count = tx_sdo_count_.load(std::memory_order_relaxed);
  c.tx_ticks = tx_sdo_ticks_.load(std::memory_order_relaxed);
  c.tx_bytes = tx_sdo_bytes_.load(std::memory_order_relaxed);
  return c;
}

void FieldBusManager::CountRxSdo(int bytes, std::int64_t ticks) {
  rx_sdo_count_.fetch_add(1, std::memory_order_relaxed);
  rx_sdo_ticks_.fetch_add(ticks, std::memory_order_relaxed);
  // A zero or negative length still counts as a transfer but adds no bytes; cast directly, -1
  // would add 4294967295.
  rx_sdo_bytes_.fetch_add(static_cast<std::uint32_t>(bytes > 0 ? bytes : 0),
                          std::memory_order_relaxed);
}

void FieldBusManager::CountTxSdo(int bytes, std::int64_t ticks) {
  tx_sdo_count_.fetch_add(1, std::memory_order_relaxed);
  tx_sdo_ticks_.fetch_add(ticks, std::memory_order_relaxed);
  tx_sdo_bytes_.fetch_add(static_cast<std::uint32_t>(bytes > 0 ? bytes : 0),
                          std::memory_order_relaxed);
}

void FieldBusManager::RaiseError(int stop, int code, int sub, int node, int extra,
                                 const char* text) {
  bool fatal = false;
  {
    std::lock_guard lock(first_error_mutex_);
    // Tested under the lock, so of two threads raising at once only one records its error and the
    // other's is dropped.
    if (first_error_set_.load(std::memory_order_relaxed)) return;
    first_error_ = {};
    first_error_.code = code;
    first_error_.sub = sub;
    first_error_.node = node;
    first_error_.extra = extra;
    if (text != nullptr) std::snprintf(first_error_.text, sizeof first_error_.text, "%s", text);
    // The library's firmware time-out on a transfer means the node's link is gone.
    if (code >= 411 && code <= 414 && sub == -38) {
      // Code 412 with sub -38 is stored as code 427, node 412, sub -38; the caller's node number
      // is overwritten.
      first_error_.code = 427;
      first_error_.node = code;
    }
    fatal = IsFatal(first_error_.code);
    // Set after the record is filled, so a thread that sees the flag and then calls FirstError
    // gets the complete error.
    first_error_set_.store(true, std::memory_order_release);
  }
  // The error lock is released by now; a stop that raises or reads errors needs to take it again.
  if (fatal && stop == 1) {
    // A stop already under way (on this thread or another) covers this error too.
    std::unique_lock lock(stop_mutex_, std::try_to_lock);
    if (lock.owns_lock()) StopLocked();
  }
}

FieldBusFirstError FieldBusManager::FirstError() const {
  std::lock_guard lock(first_error_mutex_);
  return first_error_;
}

bool FieldBusManager::ClearFirstError() {
  std::lock_guard lock(first_error_mutex_);
  const int code = first_error_.code;
  // These codes stay set until the next start. The other fatal ones, 422 to 425, can be cleared
  // here, and clearing when no error is set also returns true.
  if (code == 419 || code == 420 || code == 421 || code == 427) return false;
  first_error_ = {};
  first_error_set_.store(false, std::memory_order_release);
  return true;
}

void FieldBusManager::SetBoardName(int board, const char* name) {
  if (board < 0 || board >= kBoards || name == nullptr) return;
  std::lock_guard lock(board_mutex_);
  // Longer names are cut to 39 characters; a bad index or null name leaves the old name in place.
  board_names_[board] = std::string(name).substr(0, 39);
}

// Returns a copy, since a reference would be used after the lock is gone.
std::string FieldBusManager::BoardName(int board) const {
  if (board < 0 || board >= kBoards) return {};
  std::lock_guard lock(board_mutex_);
  return board_names_[board];
}

// The free forms accept a null manager: those with a result return null or false, the others do
// nothing.
ACC_DEV* CreateAccessor(FieldBusManager* manager, const char* device_name, const char* address,
                        QELdrv* owner) {
  return manager ? manager->Create(device_name, address, owner) : nullptr;
}

bool StartFieldBus(FieldBusManager* manager, void (*progress)(const char*)) {
  return manager ? manager->Start(progress) : false;
}

void StopFieldBus(FieldBusManager* manager) {
  if (manager) manager->Stop();
}

bool LatchRxPDOs(FieldBusManager* manager) { return manager ? manager->LatchRxPDOs() : false; }

bool SendTxPDOs(FieldBusManager* manager) { return manager ? manager->SendTxPDOs() : false; }

void RaiseFieldBusError(FieldBusManager* manager, int stop, int code, int sub, int node, int extra,
                        const char* text) {
  if (manager) manager->RaiseError(stop, code, sub, node, extra, text);
}

// Bypasses Create, so the accessor gets no lookup entry, device name or manager, and the manager's
// cycle calls do not reach it.
std::unique_ptr<ACC_DEV_VIRTUAL> CreateVirtualAccessor(const char* address) {
  return std::make_unique<ACC_DEV_VIRTUAL>(address);
}
