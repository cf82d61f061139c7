#pragma once
// The Modbus transport (transport bit 4) as the fieldbus manager drives it: ModBusPLC connects
// and starts every controller of an enabled "modbus:" accessor and starts one receive thread
// per controller at time-critical priority; StopModbusPLCs ends those threads and closes the
// connections.
//
// Threads: Start and Close run on the thread that starts and stops the fieldbus. The receive
// threads live between the two.

#include <atomic>
#include <memory>
#include <vector>

#include "fieldbus/fieldbus_manager.h"
#include "platform/sync.h"
#include "platform/thread.h"

class ACC_DEV_MODBUS;
class ModbusController;

class ModbusTransport final : public FieldBusTransport {
 public:
  ModbusTransport() = default;
  // Ends receive threads that still run (a manager that was never stopped).
  ~ModbusTransport() override;
  ModbusTransport(const ModbusTransport&) = delete;
  ModbusTransport& operator=(const ModbusTransport&) = delete;

  // The transport of the process-wide fieldbus manager.
  static ModbusTransport& Instance();

  bool Start(FieldBusManager& manager) override { return ModBusPLC(manager); }
  void Close(FieldBusManager& manager) override { StopModbusPLCs(manager); }

  // Transport start: for every enabled accessor of transport 4 in list order, connect its
  // controller (10 s), run the device's start-up, send the first PDOs and start the receive
  // thread. False at the first failure (the first error says why).
  bool ModBusPLC(FieldBusManager& manager);
  // Transport stop: every accessor goes offline, the receive threads end, the connections close.
  void StopModbusPLCs(FieldBusManager& manager);

  int ControllerCount() const { return static_cast<int>(controllers_.size()); }

 private:
  struct Controller {
    ModbusController* plc = nullptr;
    ACC_DEV_MODBUS* accessor = nullptr;
    std::atomic<bool> stop{false};
    platform::Event wake{true, false};
    platform::Thread receiver;
  };
  void EndReceivers();

  std::vector<std::unique_ptr<Controller>> controllers_;
};

// Registers the "modbus:" accessor factory and the transport with a manager (again: no harm).
void InstallModbus(FieldBusManager& manager, ModbusTransport& transport);
