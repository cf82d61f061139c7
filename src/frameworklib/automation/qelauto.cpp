#include "frameworklib/automation/qelauto.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/automation/framework_link.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/writefilter.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

// One row of the error texts the automation object registers.
struct ErrorText {
  int code;
  int sub1;
  int flags;
  const char* message;
};

std::atomic<QELauto*>& TheAutomation() {
  static std::atomic<QELauto*> automation{nullptr};
  return automation;
}

// A fieldbus with no transport: nothing to start, latch or send.
class NoFieldBus final : public FieldBusLink {
 public:
  bool Start(void (*)(const char*)) override { return true; }
  void Stop() override {}
  void DeleteAccessors() override {}
  bool LatchRxPDOs() override { return true; }
  bool SendTxPDOs() override { return true; }
  void ResetCycleCounters() override {}
  SdoCycleCounters CycleCounters() const override { return {}; }
  std::uint32_t RxPdoTotal() const override { return 0; }
  std::uint32_t TxPdoTotal() const override { return 0; }
  platform::Waitable& CycleEvent() override { return event_; }
  FieldBusFirstError FirstError() const override { return {}; }
  bool ClearFirstError() override { return true; }

 private:
  platform::Event event_;
};

FieldBusLink* OrNoFieldBus(FieldBusLink* fieldbus) {
  static NoFieldBus none;
  return fieldbus ? fieldbus : &none;
}

constexpr const char* kDebugFile = "debug.dat";
constexpr std::uint8_t kDefaultDebugByte = 2;

// The debug block's byte of a CAN line and node; -1 where the block has none (line 3 and nodes
// above 127 keep the defaults and are not saved).
int DebugIndex(const AccessorCore& accessor) {
  if (accessor.line > 2 || accessor.node > 127) return -1;
  return accessor.line * 128 + accessor.node;
}

}  // namespace

QELauto::QELauto(FieldBusLink* fieldbus) : fieldbus_(OrNoFieldBus(fieldbus)), filter_(this) {
  debug_block_.fill(kDefaultDebugByte);
  MakeCurrent();
}

void QELauto::MakeCurrent() {
  TheAutomation().store(this, std::memory_order_release);
  GetErrorRegistry().SetAutomationFilter(&filter_);
}

QELauto::~QELauto() {
  Stop();
  QELauto* self = this;
  if (TheAutomation().compare_exchange_strong(self, nullptr, std::memory_order_acq_rel))
    GetErrorRegistry().SetAutomationFilter(nullptr);
}

bool QELauto::AutomationFilter::FilterError(ErrorRecord* record) { return owner_->OnError(record); }

QELauto* QELauto::Instance() { return TheAutomation().load(std::memory_order_acquire); }

bool QELauto::OnError(ErrorRecord*) { return true; }
void QELauto::OnProgress(const char*) {}
bool QELauto::QueryFlag() { return false; }

void AutoProgressText(const char* text) {
  if (QELauto* automation = QELauto::Instance()) automation->OnProgress(text);
}

QELdrv* QELauto::AddDevice(QELdrv* device) {
  if (device == nullptr) return nullptr;
  const int count = device_count_.load(std::memory_order_acquire);
  if (count >= kMaxDevices) {
    LogPrint(GetLog(), log_category_, "AddDevice: device table full, %s not registered",
             device->Name());
    return device;
  }
  const int category = RegisterLogCategory(GetLog(), device->Name());
  device->SetLogCategory(category);
  if (AccessorCore* accessor = device->accessor_core()) accessor->log_category = category;
  devices_[count].store(device, std::memory_order_release);
  device_count_.store(count + 1, std::memory_order_release);
  return device;
}

QELdrv* QELauto::UseDevice(QELdrv* device) {
  if (device) device->AddUser();
  return device;
}

void QELauto::ReleaseDevice(QELdrv** device) {
  if (device == nullptr) return;
  if (*device != nullptr && (*device)->RemoveUser() == 0) delete *device;
  *device = nullptr;
}

QELdrv* QELauto::GetDevice(int index) const {
  if (index < 0 || index >= kMaxDevices || index >= DeviceCount()) return nullptr;
  return devices_[index].load(std::memory_order_acquire);
}

void QELauto::AddCycleCallback(CycleCallback function, void* argument) {
  if (function == nullptr) return;
  for (Callback& c : callbacks_) {
    if (c.function == function && c.argument == argument) return;
    if (c.function == nullptr) {
      c = {function, argument};
      return;
    }
  }
}

int QELauto::CallbackCount() const {
  int n = 0;
  while (n < kMaxCallbacks && callbacks_[n].function != nullptr) ++n;
  return n;
}

void QELauto::ClearDevices() {
  const int count = DeviceCount();
  for (int i = 0; i < count; ++i)
    if (QELdrv* d = devices_[i].load(std::memory_order_acquire)) d->Unload();
  callbacks_.fill({});
  for (auto& d : devices_) d.store(nullptr, std::memory_order_release);
  device_count_.store(0, std::memory_order_release);
}

int QELauto::Move(int timeout_ms, QELdrv* device, int axis, int type, int target, int speed,
                  int acc, int dec, int extra) {
  if (device == nullptr || !QELdrv::ValidAxis(axis)) return -2;
  device->Move(axis, type, target, speed, acc, dec, extra);
  if (timeout_ms == 0) return 2;
  return WaitAny(timeout_ms, {device->Axis(axis)});
}

int QELauto::Home(int timeout_ms, QELdrv* device, int axis, int p1, int p2) {
  if (device == nullptr || !QELdrv::ValidAxis(axis)) return -2;
  device->Home(axis, p1, p2);
  if (timeout_ms == 0) return 2;
  return WaitAny(timeout_ms, {device->Axis(axis)});
}

int QELauto::Jog(int timeout_ms, QELdrv* device, int axis, int on, int direction, int speed,
                 int acc, int dec) {
  if (device == nullptr || !QELdrv::ValidAxis(axis)) return -2;
  device->Jog(axis, on, direction, speed, acc, dec);
  if (timeout_ms == 0) return 2;
  return WaitAny(timeout_ms, {device->Axis(axis)});
}

int QELauto::WaitAll(int timeout_ms, std::initializer_list<WaitItem> items) {
  return WaitItems(timeout_ms, items, true);
}

int QELauto::WaitAny(int timeout_ms, std::initializer_list<WaitItem> items) {
  return WaitItems(timeout_ms, items, false);
}

int QELauto::WaitItems(int timeout_ms, std::initializer_list<WaitItem> items, bool wait_all) {
  QELaxis* axes[kMaxWaitItems];
  int count = 0;
  for (const WaitItem& item : items) {
    if (item.axis() == nullptr || count == kMaxWaitItems) break;  // a null item ends the list
    axes[count++] = item.axis();
  }
  return WaitAxes(timeout_ms, axes, count, wait_all);
}

int QELauto::WaitAxes(int timeout_ms, QELaxis* const* axes, int count, bool wait_all) {
  count = std::clamp(count, 0, kMaxWaitItems);
  platform::Waitable* events[kMaxWaitItems];
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (axes[i] != nullptr) events[n++] = &axes[i]->done;
  if (n == 0) return 1;
  std::int64_t timeout = timeout_ms < 0 ? platform::kInfinite : timeout_ms;
  if (timeout != 0 && OnLoopThread()) {
    LogPrint(GetLog(), log_category_, "Wait on the automation loop's thread: not waited");
    timeout = 0;
  }
  bool timed_out = false;
  if (wait_all) {
    // Manual-reset events stay set once done, so waiting for each in turn within one deadline
    // waits for all of them.
    const std::int64_t deadline = platform::MonotonicMs() + timeout;
    for (int i = 0; i < n && !timed_out; ++i) {
      std::int64_t left = platform::kInfinite;
      if (timeout >= 0) left = std::max<std::int64_t>(deadline - platform::MonotonicMs(), 0);
      timed_out = platform::WaitAny(std::span<platform::Waitable* const>(&events[i], 1), left) < 0;
    }
  } else {
    timed_out = platform::WaitAny(std::span<platform::Waitable* const>(events, n), timeout) < 0;
  }
  for (int i = 0; i < count; ++i)
    if (axes[i] != nullptr && axes[i]->error_code != 0) return -1;
  return timed_out ? 0 : 1;
}

std::uint32_t QELauto::GetReadyMask(std::initializer_list<std::pair<QELdrv*, int>> pairs) const {
  std::uint32_t mask = 0;
  int bit = 0;
  for (const auto& [device, axis] : pairs) {
    if (bit == 32) break;
    const QELaxis* a = device ? device->Axis(axis) : nullptr;
    if (a != nullptr && a->ready) mask |= 1u << bit;
    ++bit;
  }
  return mask;
}

std::uint32_t QELauto::GetDeviceReadyMask(std::initializer_list<QELdrv*> devices) const {
  std::uint32_t mask = 0;
  int bit = 0;
  for (QELdrv* device : devices) {
    if (bit == 32) break;
    if (device != nullptr && device->Axis(0)->ready) mask |= 1u << bit;
    ++bit;
  }
  return mask;
}

const char* QELauto::GetAxisStatusText(QELdrv* device, int axis, int* code) {
  QELaxis* a = device ? device->Axis(axis) : nullptr;
  int result = -1;
  const char* text = "Offline";
  if (a != nullptr) {
    char message[128] = {};
    std::lock_guard lock(a->status_mutex);
    if (device->GetText("ErrorMessage", message, axis)) {
      result = -3;
      std::snprintf(a->status_text, sizeof a->status_text, "Error: %.72s", message);
      text = a->status_text;
    } else if (device->GetText("WarningMessage", message, axis)) {
      result = -2;
      std::snprintf(a->status_text, sizeof a->status_text, "Warning: %.70s", message);
      text = a->status_text;
    } else if (a->ready) {
      result = 1;
      text = "Ready";
    } else {
      result = 0;
      text = "Not ready!";
    }
  }
  if (code) *code = result;
  return text;
}

const char* QELauto::GetErrorText(QELdrv* device) {
  thread_local char text[128];
  text[0] = '\0';
  if (device && !device->GetText("ErrorMessage", text, 0)) text[0] = '\0';
  text[sizeof text - 1] = '\0';
  return text;
}

const char* QELauto::GetWarningText(QELdrv* device) {
  thread_local char text[128];
  text[0] = '\0';
  if (device && !device->GetText("WarningMessage", text, 0)) text[0] = '\0';
  text[sizeof text - 1] = '\0';
  return text;
}

bool QELauto::RaiseError(int code, int sub1, int sub2, int sub3, const char* text) {
  const bool cleared = fieldbus_->ClearFirstError();
  framework_link::PostAutomationError(ErrorRegistry::GlobalKey(code, sub1, sub2, sub3, text));
  return cleared;
}

void QELauto::RegisterFieldBusErrors() {
  using framework_link::RegisterGlobalError;
  static constexpr ErrorText kFieldBusErrors[] = {
      {401, -38, 0x90, "<FieldBus Init failure>|<Firmware timeout>"},
      {401, -37, 0x90, "<FieldBus Init failure>|<Board already in use>"},
      {401, -35, 0x90, "<FieldBus Init failure>|<Unsupported interface type>"},
      {401, -34, 0x90, "<FieldBus Init failure>|<Interface not found>"},
      {401, -32, 0x90, "<FieldBus Init failure>|<Firmware mismatch>"},
      {401, -31, 0x90, "<FieldBus Init failure>|<Interface already in use>"},
      {401, -30, 0x90, "<FieldBus Init failure>|<Interface communication failed>"},
      {401, -29, 0x90, "<FieldBus Init failure>|<Firmware download error>"},
      {401, -25, 0x90, "<FieldBus Init failure>|<VCI Driver error>"},
      {401, -24, 0x90, "<FieldBus Init failure>|<Interface error>"},
      {401, 0, 0x90, "<FieldBus Init failure>"},
      {402, 0, 0x90, "<FieldBus Init failure>|<InitInterface failed>"},
      {403, 0, 0x90, "<FieldBus Init failure>|<Can't set SDO timeout>"},
      {404, 0, 0x90, "<FieldBus Init failure>|<Can't add node>"},
      {405, 0, 0x90, "<FieldBus Init failure>|<Can't create TxPDO>"},
      {406, 0, 0x90, "<FieldBus Init failure>|<Can't create RxPDO>"},
      {407, 0, 0x90, "<FieldBus>|<Node not found>"},
      {408, 0, 0x90, "<FieldBus>|<Can't set nodeguarding refresh>"},
      {409, 0, 0x90, "<FieldBus>|<Can't set nodeguarding retry>"},
      {450, 0, 0x90, "<FieldBus>|<Can't set producer heartbeat time>"},
      {451, 0, 0x90, "<FieldBus>|<Can't set consumer heartbeat time>"},
      {410, 0, 0x90, "<FieldBus>|<Can't start node>"},
      {411, 0, 0, "<FieldBus>|<PDO read failure>"},
      {412, 0, 0, "<FieldBus>|<PDO write failure>"},
      {413, 0, 0, "<FieldBus>|<SDO read failure>"},
      {414, 4, 0, "<FieldBus>|<SDO write failure>|<Invalid parameter>"},
      {414, 0, 0, "<FieldBus>|<SDO write failure>"},
      {415, 0, 0, "<FieldBus>|<EMCY read failure>"},
      {416, 0, 0, "<FieldBus>|<SYNC read failure>"},
      {417, 0, 0, "<FieldBus>|<EVENT read failure>"},
      {418, 0, 0, "<FieldBus>|<Device failure>"},
      {419, 0, 0, "<FieldBus>|<Nodeguard failure>"},
      {420, 0, 0, "<FieldBus>|<Heartbeat failure>"},
      {421, 1, 0x90, "<FieldBus>|<Data Link Layer failure>|<Rx Queue Overrun>"},
      {421, 2, 0x90, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Overrun>"},
      {421, 4, 0x90, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Bus Off>"},
      {421, 8, 0x90, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Error Bit Set>"},
      {421, 16, 0x90, "<FieldBus>|<Data Link Layer failure>|<CAN-CTRL: Error Bit Reset>"},
      {421, 32, 0x90, "<FieldBus>|<Data Link Layer failure>|<Tx Queue Overrun>"},
      {421, 0, 0x90, "<FieldBus>|<Data Link Layer failure>"},
      {422, 0, 0x90, "<FieldBus>|<TxPDO event triggered>"},
      {423, 0, 0x90, "<FieldBus>|<RxPDO event triggered>"},
      {424, 0, 0x90, "<FieldBus>|<Queue overrun>"},
      {425, 0, 0x90, "<FieldBus>|<Internal queue overrun>"},
      {426, 0, 0, "<FieldBus>|<Node not connected>"},
  };
  for (const ErrorText& e : kFieldBusErrors) RegisterGlobalError(e.code, e.sub1, e.message, e.flags);

  static constexpr ErrorText kDeviceErrors[] = {
      {428, 0, 16, "$u|<Initialization failed>"},
      {429, 0, 16, "$u|<Invalid firmware>"},
      {430, 0, 16, "$u|<Upgrade failed>"},
      {431, 0, 16, "$u|<Missing configuration file>"},
      {432, 0, 16, "$u|<Device has an invalid configuration>"},
      {433, 0, 16, "$u|<Invalid configuration data>"},
      {434, 0, 0x10030, "$u|<Invalid parameter>|"},
      {435, 0, 16, "$u|<Device mismatch>"},
  };
  for (const ErrorText& e : kDeviceErrors)
    framework_link::RegisterAnyDeviceError(e.code, e.sub1, e.message, e.flags);
}

void QELauto::RegisterDriveErrors() {
  static constexpr ErrorText kDriveErrors[] = {
      {501, 0, 0, "$d|<Jog not started>"},
      {502, 0, 0, "$d|<Home not started>"},
      {503, 0, 0, "$d|<Move not started>"},
      {504, 0, 0, "$d|<Jog timeout>"},
      {505, 0, 0, "$d|<Home timeout>"},
      {506, 0, 0, "$d|<Move timeout>"},
      {507, 0, 16, "$d|<Following error>"},
      {508, 0, 16, "$d|<Home not executed>"},
      {509, 0, 0, "$d|<Requested position out of range>"},
      {510, 0, 256, "$d|<Driver halted!>"},
      {511, 0, 0, "$d|<Driver fault!>"},
      {512, 0, 0, "$d|<Limit switch reached>"},
      {512, 1, 0, "$d|<Min. limit switch reached>"},
      {512, 2, 0, "$d|<Max. limit switch reached>"},
      {513, 1, 0, "$d|<Min. software limit reached>"},
      {513, 2, 0, "$d|<Max. software limit reached>"},
      {514, 0, 0, "$d|<Invalid parameter>"},
      {515, 0, 0, "$d|<STO activated while powered>"},
  };
  for (const ErrorText& e : kDriveErrors)
    framework_link::RegisterAnyAxisError(e.code, e.sub1, e.message, e.flags);
}

void QELauto::LoadDebugSettings() {
  std::lock_guard lock(debug_mutex_);
  debug_block_.fill(kDefaultDebugByte);
  const std::optional<std::string> bytes = platform::ReadFile(kDebugFile);
  if (!bytes) return;
  if (bytes->size() != kDebugBlockSize) {
    LogPrint(GetLog(), log_category_, "%s: %zu bytes instead of %d, defaults used", kDebugFile,
             bytes->size(), kDebugBlockSize);
    return;
  }
  std::copy(bytes->begin(), bytes->end(), debug_block_.begin());
}

void QELauto::ApplyDebugSettings() {
  std::lock_guard lock(debug_mutex_);
  const int count = std::min(DeviceCount(), kDebugDevices);
  for (int i = 0; i < count; ++i) {
    QELdrv* device = devices_[i].load(std::memory_order_acquire);
    AccessorCore* accessor = device ? device->accessor_core() : nullptr;
    if (accessor == nullptr) continue;
    const int index = DebugIndex(*accessor);
    const std::uint8_t byte = index >= 0 ? debug_block_[index] : kDefaultDebugByte;
    device->SetDebugLevel(byte & 7);
    accessor->log_rx_pdos = (byte & 0x20) != 0;
    accessor->log_tx_pdos = (byte & 0x10) != 0;
  }
}

bool QELauto::SaveDebugSettings() {
  std::lock_guard lock(debug_mutex_);
  const int count = std::min(DeviceCount(), kDebugDevices);
  for (int i = 0; i < count; ++i) {
    QELdrv* device = devices_[i].load(std::memory_order_acquire);
    AccessorCore* accessor = device ? device->accessor_core() : nullptr;
    if (accessor == nullptr) continue;
    const int index = DebugIndex(*accessor);
    if (index < 0) continue;
    std::uint8_t byte = debug_block_[index] & ~0x37;
    byte |= static_cast<std::uint8_t>(device->DebugLevel() & 7);
    if (accessor->log_tx_pdos) byte |= 0x10;
    if (accessor->log_rx_pdos) byte |= 0x20;
    debug_block_[index] = byte;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(debug_block_.data()),
                               debug_block_.size());
  if (platform::WriteFileAtomic(kDebugFile, bytes)) CommitFile(kDebugFile);
  return true;
}

bool QELauto::StartFieldBus() {
  for (;;) {
    if (fieldbus_->Start(AutoProgressText)) return true;
    const FieldBusFirstError first = fieldbus_->FirstError();
    if (first.code == 400) {
      LogPrint(GetLog(), log_category_, "Acc.Connect: restart required...");
      if (framework_link::NoAutomation()) return true;  // asked to run without automation
      continue;
    }
    RaiseError(first.code, first.sub, first.node, first.extra,
               first.text[0] ? first.text : nullptr);
    ClearDevices();
    fieldbus_->Stop();
    fieldbus_->DeleteAccessors();
    return false;
  }
}

bool QELauto::Start() {
  if (loop_thread_.Joinable()) {
    LogPrint(GetLog(), log_category_, "Start: automation loop already running");
    return false;
  }
  log_category_ = RegisterLogCategory(GetLog(), "A.Loop");
  LoadDebugSettings();
  ApplyDebugSettings();
  RegisterFieldBusErrors();

  bool run_loop = !framework_link::NoAutomation();
  if (run_loop && !framework_link::DebugAutomation()) {
    if (!StartFieldBus()) return false;
    run_loop = !framework_link::NoAutomation();
  }
  if (run_loop) {
    platform::SleepMs(500);
    LogPrint(GetLog(), log_category_, "Starting automation loop");
    running_.store(true, std::memory_order_release);
    loop_thread_ =
        platform::Thread("A.Loop", platform::ThreadPriority::Highest, [this] { LoopThread(this); });
  }
  for (int i = 0; i < DeviceCount(); ++i) {
    QELdrv* device = devices_[i].load(std::memory_order_acquire);
    if (device == nullptr) break;
    const std::string version = device->VersionText();
    if (!version.empty()) framework_link::SetVersion(device->Name(), version.c_str());
  }
  return true;
}

void QELauto::Stop() {
  if (!loop_thread_.Joinable()) return;
  running_.store(false, std::memory_order_release);
  loop_thread_.Join();
  loop_thread_ = platform::Thread();
  fieldbus_->Stop();
  fieldbus_->DeleteAccessors();
}
