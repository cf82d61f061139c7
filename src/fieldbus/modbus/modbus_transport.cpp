#include "fieldbus/modbus/modbus_transport.h"

#include <array>

#include "fieldbus/modbus/acc_dev_modbus.h"
#include "fieldbus/modbus/modbus_controller.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/qelsocket.h"

namespace {

constexpr int kStartupReceiveTimeoutMs = 5000;
constexpr int kErrorFlags = 18;

// The transport's own texts for 461 and 462, registered the first time a controller index is
// used in the process.
void RegisterTransportTexts(std::size_t index, int n) {
  static std::array<std::atomic<bool>, 64> registered{};
  if (index < registered.size() && registered[index].exchange(true)) return;
  RegisterError(461, n, "<modbus PLC connection failed>", kErrorFlags);
  RegisterError(462, n, "<Unknown ModBus error>", kErrorFlags);
}

}  // namespace

ModbusTransport::~ModbusTransport() { EndReceivers(); }

ModbusTransport& ModbusTransport::Instance() {
  static ModbusTransport transport;
  return transport;
}

void InstallModbus(FieldBusManager& manager, ModbusTransport& transport) {
  manager.RegisterAccessorFactory("modbus:", &ACC_DEV_MODBUS::Create);
  manager.RegisterTransport(ACC_DEV::kTransportModbus, &transport);
}

void ModbusTransport::EndReceivers() {
  for (auto& c : controllers_) {
    c->stop.store(true, std::memory_order_release);
    c->wake.Set();
    // Wakes a read blocked on the socket; the thread then sees the stop.
    c->plc->Socket().NativeSocket().Shutdown();
  }
  for (auto& c : controllers_) {
    c->receiver.Join();
    c->plc->SetReceiverRunning(false);
  }
}

bool ModbusTransport::ModBusPLC(FieldBusManager& manager) {
  EndReceivers();
  controllers_.clear();
  for (int i = 0; i < manager.AccessorCount(); ++i) {
    ACC_DEV* a = manager.Accessor(i);
    if (a == nullptr || !a->Enabled() || a->Transport() != ACC_DEV::kTransportModbus) continue;
    auto* accessor = static_cast<ACC_DEV_MODBUS*>(a);  // the "modbus:" factory made it
    auto* plc = dynamic_cast<ModbusController*>(a->owner);
    if (plc == nullptr) {
      LogPrint(GetLog(), manager.LogCategory(), "ModBusPLC: %s has no Modbus controller",
               a->DeviceName());
      manager.RaiseError(0, 462, a->node, 0, 0, nullptr);
      return false;
    }
    RegisterTransportTexts(controllers_.size(), plc->Number());
    accessor->BindController(plc);
    // Listed before it is started, so that the stop also closes a controller whose start failed.
    auto& c = *controllers_.emplace_back(std::make_unique<Controller>());
    c.plc = plc;
    c.accessor = accessor;
    if (!plc->IsConnected() && plc->Connect() != 1) return false;
    if (!plc->IsConnected()) continue;
    plc->Socket().SetReceiveTimeout(kStartupReceiveTimeoutMs);
    LogPrint(GetLog(), accessor->log_category,
             "ModBusPLC: Log fatto con devs[n]->debug.log_module");
    LogPrint(GetLog(), plc->ConnectionLog(),
             "ModBusPLC: Log fatto con modbus_list[modbus_count]->log_module");
    accessor->SetOperational(true);
    accessor->SetLinkUp(true);
    if (const int result = plc->Startup(); result != 0) {
      accessor->ReportStartupResult(result);
      return false;
    }
    accessor->SendPDOs();
    plc->SetReceiverRunning(true);
    c.receiver = platform::Thread(std::string("modbus ") + plc->AddressText(),
                                  platform::ThreadPriority::TimeCritical,
                                  [&c] { c.accessor->RunReceiver(c.stop, c.wake); });
  }
  return true;
}

void ModbusTransport::StopModbusPLCs(FieldBusManager& manager) {
  for (int i = 0; i < manager.AccessorCount(); ++i)
    if (ACC_DEV* a = manager.Accessor(i)) a->GoOffline();
  EndReceivers();
  for (auto& c : controllers_) {
    c->accessor->SetLinkUp(false);
    if (c->plc->IsConnected()) c->plc->Disconnect();
  }
  controllers_.clear();
}
