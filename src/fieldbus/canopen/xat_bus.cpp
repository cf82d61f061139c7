#include "fieldbus/canopen/xat_bus.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "fieldbus/canopen/xat_accessor.h"
#include "fieldbus/canopen/xat_binding.h"
#include "fieldbus/fieldbus_manager.h"
#include "frameworklib/automation/framework_link.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/log.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/sysutils.h"
#include "platform/byte_order.h"
#include "platform/canopen/master.h"
#include "platform/clock.h"

namespace co = platform::canopen;

namespace {

constexpr std::uint16_t kSdoTimeoutMs = 400;
constexpr std::uint16_t kBusOffRecoveryMs = 1000;
constexpr std::uint16_t kMasterHeartbeatMs = 500;
constexpr std::uint16_t kNodeHeartbeatMs = 500;       // object 1017h
constexpr std::uint32_t kConsumerHeartbeat = 0x007F03E8;  // object 1016h: node 127, 1000 ms
constexpr std::uint16_t kConsumerTimeMs = 1000;
constexpr int kBootUpWaitMs = 1000;
constexpr int kBootUpStepMs = 10;

class XatTransport final : public FieldBusTransport {
 public:
  bool Start(FieldBusManager& manager) override { return StartXatBus(&manager); }
  void StopBus(FieldBusManager& manager) override { StopXatBus(&manager); }
  void Close(FieldBusManager& manager) override { CloseXatBoard(&manager); }
};

// The process-wide state of the one card: the board handle, the stopping flag, the manager
// whose accessors the callbacks feed, and the installed binding.
struct XatState {
  std::atomic<std::uint16_t> board{0};
  std::atomic<bool> stopping{false};
  std::atomic<FieldBusManager*> manager{nullptr};
  std::atomic<const XatBinding*> binding{nullptr};
  XatTransport transport;
};

XatState& State() {
  static XatState& state = *new XatState;  // the card outlives static objects that stop it
  return state;
}

std::unique_ptr<ACC_DEV> MakeAccessor(FieldBusManager&, const char* address) {
  return ACC_DEV_XAT::Create(address);
}

bool NoGuarding() {
  const QELapp* app = GetApp();
  return app != nullptr && app->HasOption("-no_guarding");
}

// The library's bit-rate index for the manager's CANopen bit-rate code.
std::uint8_t BitRateIndex(int code) {
  switch (code) {
    case 1: return 4;  // 125 kbit/s
    case 2: return 3;  // 250 kbit/s
    case 4: return 0;  // 1000 kbit/s
    default: return 2;  // 500 kbit/s
  }
}

bool OnCanOpenBus(const ACC_DEV& a) {
  return a.Enabled() && a.Transport() == ACC_DEV::kTransportCanOpen;
}

bool Fail(FieldBusManager* manager, int code, int sub, int node) {
  RaiseFieldBusError(manager, 1, code, sub, node, 0, nullptr);
  return false;
}

// The accessor of a node the library reports, or null.
ACC_DEV* NodeAccessor(FieldBusManager* manager, int node) {
  if (manager == nullptr) return nullptr;
  ACC_DEV* a = manager->FindAccessor(0, 0, node);
  return a != nullptr && a->Transport() == ACC_DEV::kTransportCanOpen ? a : nullptr;
}

bool OpenCard(FieldBusManager* manager, const XatBinding& binding) {
  XatState& s = State();
  if (s.board.load() != 0) return true;
  const int attempts = binding.OpenAttempts();
  std::int16_t r = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    std::uint16_t handle = 0;
    r = binding.OpenBoard(&handle);
    if (r == co::kOk && handle != 0) {
      s.board.store(handle);
      return true;
    }
    if (attempt < attempts) platform::SleepMs(1000);
  }
  return Fail(manager, 401, r, 0);
}

// Takes one node into operation: adds it with its supervision, defines its PDOs, resets it
// when asked and waits for its boot-up, activates it and runs its device's start-up.
bool BringUpNode(FieldBusManager* manager, ACC_DEV& a, std::uint16_t board, bool no_guarding) {
  const std::uint8_t node = a.node;
  std::int16_t r = co::kOk;
  if (no_guarding) {
    r = co::AddNode(board, node, 0, 0, 0);
  } else if (a.supervision & ACC_DEV::kHeartbeat) {
    r = co::AddNode(board, node, 1, kConsumerTimeMs, 0);
  } else if (a.supervision & ACC_DEV::kNodeGuarding) {
    r = co::AddNode(board, node, 0, static_cast<std::uint16_t>(manager->guard_time_ms),
                    static_cast<std::uint8_t>(manager->lifetime_factor));
  }
  if (r != co::kOk) return Fail(manager, 404, r, node);

  for (int i = 0; i < a.RxPdoCount(); ++i) {
    r = co::DefinePdo(board, node, static_cast<std::uint16_t>(i + 1), 0, 1, 8,
                      static_cast<std::uint16_t>(a.Rx(i).cob_base + node));
    if (r != co::kOk) return Fail(manager, 406, r, node);
  }
  for (int i = 0; i < a.TxPdoCount(); ++i) {
    r = co::DefinePdo(board, node, static_cast<std::uint16_t>(i + 1), 1, 1, 8,
                      static_cast<std::uint16_t>(a.Tx(i).cob_base + node));
    if (r != co::kOk) return Fail(manager, 405, r, node);
  }

  if (a.supervision & ACC_DEV::kResetNode) {
    a.boot_up_seen = false;
    co::ResetNode(board, node);
    for (int waited = 0; waited < kBootUpWaitMs && !a.boot_up_seen; waited += kBootUpStepMs)
      platform::SleepMs(kBootUpStepMs);
  }

  r = co::ActivateNode(board, node);
  if (r != co::kOk) return Fail(manager, 407, r, node);

  a.SetOperational(true);
  if (FieldBusManager::ProgressCallback progress = manager->Progress()) {
    char text[96];
    std::snprintf(text, sizeof text, "<Initializing %s>...", a.DeviceName());
    progress(text);
  }
  if (a.owner != nullptr) {
    if (const int result = a.owner->Startup(); result != 0) {
      a.ReportStartupResult(result);
      return false;
    }
  }
  return true;
}

// Writes one node's supervision objects: heartbeat producer and consumer, guard time and
// life-time factor.
bool WriteSupervision(FieldBusManager* manager, const ACC_DEV& a, std::uint16_t board,
                      bool no_guarding) {
  const std::uint8_t node = a.node;
  const auto write = [&](std::uint16_t index, std::uint8_t sub, int length, std::uint32_t value) {
    std::uint8_t bytes[4];
    platform::StoreLeBytes(bytes, value, length);
    std::uint32_t abort_code = 0;
    return co::WriteSdo(board, node, 1, 0, index, sub, static_cast<std::uint16_t>(length), bytes,
                        &abort_code);
  };
  if (a.supervision & ACC_DEV::kHeartbeat) {
    if (const auto r = write(0x1017, 0, 2, no_guarding ? 0 : kNodeHeartbeatMs); r != co::kOk)
      return Fail(manager, 450, r, node);
    if (const auto r = write(0x1016, 1, 4, no_guarding ? kConsumerHeartbeat & 0xFFFF0000u : kConsumerHeartbeat);
        r != co::kOk)
      return Fail(manager, 451, r, node);
  } else if (a.supervision & ACC_DEV::kNodeGuarding) {
    if (const auto r = write(0x100C, 0, 2, no_guarding ? 0 : static_cast<std::uint32_t>(manager->guard_time_ms));
        r != co::kOk)
      return Fail(manager, 408, r, node);
    if (const auto r = write(0x100D, 0, 1, no_guarding ? 0 : static_cast<std::uint32_t>(manager->lifetime_factor));
        r != co::kOk)
      return Fail(manager, 409, r, node);
  }
  return true;
}

}  // namespace

std::uint16_t XatBoard() { return State().board.load(); }

const XatBinding* InstalledXatBinding() { return State().binding.load(); }

void InstallXatBinding(const XatBinding& binding, FieldBusManager& manager) {
  State().binding.store(&binding);
  manager.RegisterAccessorFactory(ACC_DEV_XAT::kPrefix, MakeAccessor);
  manager.RegisterTransport(ACC_DEV::kTransportCanOpen, &State().transport);
}

bool StartXatBus(FieldBusManager* manager) {
  XatState& s = State();
  const XatBinding* binding = s.binding.load();
  if (manager == nullptr || binding == nullptr) return false;
  const bool no_guarding = NoGuarding();
  char version[kVersionTextSize];
  if (GetFileVersionText(binding->LibraryFile(), version))
    framework_link::SetVersion("CANopen Library", version);
  s.manager.store(manager);
  s.stopping.store(false);
  const std::uint8_t bitrate = BitRateIndex(manager->canopen_bitrate_code);

  if (!OpenCard(manager, *binding)) return false;
  const std::uint16_t board = s.board.load();

  bool any_heartbeat = false;
  for (int i = 0; i < manager->AccessorCount(); ++i) {
    const ACC_DEV* a = manager->Accessor(i);
    if (OnCanOpenBus(*a) && (a->supervision & ACC_DEV::kHeartbeat)) any_heartbeat = true;
  }
  const std::uint16_t heartbeat = any_heartbeat && !no_guarding ? kMasterHeartbeatMs : 0;
  if (const auto r = binding->InitCan(board, bitrate, heartbeat); r != co::kOk)
    return Fail(manager, 402, r, 0);
  if (const auto r = co::SetSdoTimeout(board, kSdoTimeoutMs); r != co::kOk)
    return Fail(manager, 403, r, 0);
  co::RegisterCallbacks(board, XatRxPdoCallback, XatEmcyCallback, XatEventCallback,
                        XatSyncCallback);
  co::SetBusOffRecovery(board, kBusOffRecoveryMs);

  for (int i = 0; i < manager->AccessorCount(); ++i) {
    ACC_DEV* a = manager->Accessor(i);
    if (OnCanOpenBus(*a) && !BringUpNode(manager, *a, board, no_guarding)) return false;
  }
  for (int i = 0; i < manager->AccessorCount(); ++i) {
    const ACC_DEV* a = manager->Accessor(i);
    if (OnCanOpenBus(*a) && !WriteSupervision(manager, *a, board, no_guarding)) return false;
  }
  if (const auto r = co::StartNode(board, 0); r != co::kOk) return Fail(manager, 410, r, 0);
  return true;
}

bool StopXatBus(FieldBusManager* manager) {
  XatState& s = State();
  const std::uint16_t board = s.board.load();
  if (manager == nullptr || !(manager->TransportBits() & ACC_DEV::kTransportCanOpen) || board == 0)
    return true;
  s.stopping.store(true);
  if (!manager->keep_nodes_at_stop) {
    co::StopNodes(board, 0);
    co::ReleaseNodes(board, 0);
  }
  return true;
}

bool CloseXatBoard(FieldBusManager* manager) {
  XatState& s = State();
  if (manager == nullptr || !(manager->TransportBits() & ACC_DEV::kTransportCanOpen)) return true;
  const std::uint16_t board = s.board.exchange(0);
  if (board != 0) co::CloseBoard(board);
  return true;
}

bool ProbeIxxatBoard(const char* address) {
  const XatBinding* binding = InstalledXatBinding();
  if (address == nullptr || std::strstr(address, "ixxat_can") == nullptr || binding == nullptr)
    return false;
  XatState& s = State();
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (s.board.load() != 0) return true;
    std::uint16_t handle = 0;
    if (binding->OpenBoard(&handle) == co::kOk && handle != 0) {
      s.board.store(handle);
      return true;
    }
    if (attempt < 9) platform::SleepMs(1000);
  }
  return false;
}

void XatRxPdoCallback(std::uint16_t board) {
  XatState& s = State();
  FieldBusManager* manager = s.manager.load();
  const XatBinding* binding = s.binding.load();
  if (binding == nullptr) return;
  std::int16_t r;
  std::uint8_t node = 0, pdo = 0, length = 0, data[8];
  bool delivered = false;
  while ((r = binding->TakePdo(board, &node, &pdo, &length, data)) == co::kOk) {
    ACC_DEV* a = NodeAccessor(manager, node);
    if (a == nullptr || pdo == 0) continue;
    const int index = pdo - 1;
    const std::uint64_t value = platform::LoadLe64(data);
    const ACC_DEV::Delivery delivery = a->DeliverRxPDO(index, value, manager->RxPdoTotal());
    if (delivery == ACC_DEV::Delivery::NoSuchPdo) continue;
    if (a->log_rx_pdos && value != a->Rx(index).last_logged) {
      LogPrint(GetLog(), a->log_category, "RxPDO%d=0x%016llX", pdo,
               static_cast<unsigned long long>(value));
      a->Rx(index).last_logged = value;
    }
    delivered = true;
    a->rx_count += 1;
    manager->CountRxPdo();
    if (delivery == ACC_DEV::Delivery::Overrun) {
      std::uint64_t recent[8];
      const int n = a->RecentRxSamples(recent, 8);
      for (int i = 0; i < n; ++i)
        LogPrint(GetLog(), a->log_category, "RxPDO%d=0x%016llX", pdo,
                 static_cast<unsigned long long>(recent[i]));
      // Fatal: the bus may be stopped on this thread and the accessors deleted after it, so the
      // accessor is not touched again.
      RaiseFieldBusError(manager, 1, 425, node, pdo, 0, nullptr);
    }
  }
  // One wake-up of the loop for what this call delivered: setting the event for every PDO of a
  // burst would run the loop on part of it.
  if (delivered) manager->SignalCycleEvent();
  if (r != co::kNoMoreData) RaiseFieldBusError(manager, 1, 411, r, 0, 0, nullptr);
}

void XatEmcyCallback(std::uint16_t board) {
  FieldBusManager* manager = State().manager.load();
  std::int16_t r;
  std::uint8_t node = 0, error_register = 0, data[5];
  std::uint16_t code = 0;
  while ((r = co::TakeEmergency(board, &node, &code, &error_register, data)) == co::kOk) {
    ACC_DEV* a = NodeAccessor(manager, node);
    if (a == nullptr) continue;
    if (code != 0)
      LogPrint(GetLog(), a->log_category,
               "EMCY: value=0x%04X, register=%d, err_data=%02X,%02X,%02X,%02X,%02X", code,
               error_register, data[0], data[1], data[2], data[3], data[4]);
    EmergencyMessage m;
    m.code = code;
    m.error_register = error_register;
    std::memcpy(m.data, data, 5);
    a->StoreEmergency(m);
  }
  if (r != co::kNoMoreData) RaiseFieldBusError(manager, 1, 415, r, 0, 0, nullptr);
}

void XatEventCallback(std::uint16_t board) {
  XatState& s = State();
  FieldBusManager* manager = s.manager.load();
  std::int16_t r;
  std::uint8_t type = 0, state = 0, node = 0, extra = 0;
  while ((r = co::TakeEvent(board, &type, &state, &node, &extra)) == co::kOk) {
    switch (type) {
      case co::kEventNodeState: {
        ACC_DEV* a = NodeAccessor(manager, node);
        if (a == nullptr) break;
        if (state == co::kStateGuardingFailure) {
          a->SetOperational(false);
          RaiseFieldBusError(manager, 1, 419, 0, node, 0, nullptr);
        } else if (state == co::kStateBootUp) {
          a->boot_up_seen = true;
        } else if (state == co::kStateHeartbeatFailure) {
          a->SetOperational(false);
          RaiseFieldBusError(manager, 1, 420, 0, node, 0, nullptr);
        }
        break;
      }
      case co::kEventDataLink: RaiseFieldBusError(manager, 1, 421, state, node, 0, nullptr); break;
      case co::kEventTxPdo: RaiseFieldBusError(manager, 1, 422, state, node, 0, nullptr); break;
      case co::kEventRxPdo: RaiseFieldBusError(manager, 1, 423, state, node, 0, nullptr); break;
      case co::kEventQueueOverrun: RaiseFieldBusError(manager, 1, 424, node, state, 0, nullptr); break;
      default: break;
    }
  }
  if (r != co::kNoMoreData && !s.stopping.load()) RaiseFieldBusError(manager, 1, 417, r, 0, 0, nullptr);
}

void XatSyncCallback(std::uint16_t board) {
  XatState& s = State();
  const XatBinding* binding = s.binding.load();
  if (binding == nullptr) return;
  std::int16_t r;
  while ((r = binding->TakeSync(board)) == co::kOk) {
  }
  if (r != co::kNoMoreData) RaiseFieldBusError(s.manager.load(), 1, 416, r, 0, 0, nullptr);
}
