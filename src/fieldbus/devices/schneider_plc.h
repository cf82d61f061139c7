#pragma once
// SchneiderPLC, the device of a Modicon M221 controller that the machine reaches by Modbus TCP
// ("Zav-Link::Dryer" at "modbus:52" ...). It owns the TCP connection "sckModBus" to the
// controller at 2.1.<NetAddress>.<n> port 502; its accessor (ACC_DEV_MODBUS) turns its three
// receive and three transmit PDOs into register reads and writes. It offers the controller's
// digital and analog inputs and outputs as points, the diagnostic text "IO_Alarms", and the
// Modbus errors 460-465.
//
// Register map (each PDO is four consecutive holding registers, host byte order in the PDO):
//   receive 1: 0-3 (register 0: "D.IN:1".."D.IN:9"; 1: "A.IN:1"; 2: "A.IN:2";
//              3: "D.IN:1:1".."D.IN:1:16"), receive 2: 4-7 ("A.IN:3:1".."4"),
//   receive 3: 8-11 ("A.IN:4:1".."4"); transmit 1: 100-103 (register 100: "D.OUT:1".."D.OUT:8",
//   whose bit 7 is the host's alive bit; 101: "A.OUT:1"; 102: "A.OUT:2";
//   103: "D.OUT:2:1".."16"), transmit 2: 104-107 ("A.OUT:5:x"), transmit 3: 108-111 ("A.OUT:6:x").
//   Registers 12-29 hold the analog I/O diagnostics read at start-up.
//
// Threads: built, bound and configured by the machine set-up before the loop runs. Connect,
// Startup and SendCmd run on the thread that starts the fieldbus (Connect also on the receive
// thread when it reconnects a lost link). The loop thread copies the bindings. GetText may be
// called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fieldbus/acc_dev.h"
#include "fieldbus/modbus/modbus_controller.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/qelsocket.h"

class FieldBusManager;

class SchneiderPLC : public QELdrv, public ModbusController {
 public:
  static constexpr int kPort = 502;
  // The first connection is given this long.
  static constexpr int kConnectLimitS = 10;
  static constexpr int kPdos = 3;
  static constexpr int kInhibitTimes = 8;
  static constexpr int kDiagnosticChars = 18;
  static constexpr int kDiagnosticFirstRegister = 12;
  using ModbusController::kReadCommand;

  // A device of the process-wide fieldbus manager (the machine set-up's form); the Modbus
  // transport is installed on that manager on first use. The unit id is not used (0).
  static SchneiderPLC* Create(const char* name, int unitId, const char* address,
                              const char* options);
  // A device whose accessor joins `manager`, which must have the Modbus transport installed.
  // options may hold "NetAddress:<third address byte>" (1 when absent).
  SchneiderPLC(FieldBusManager& manager, const char* name, const char* address,
               const char* options);
  ~SchneiderPLC() override;

  // Slots.
  // "Inhibit Time <n>" (n 1-8, any case): inhibit time n := value, applied to receive PDO n at
  // the next start-up when above 0. Always 1.
  int SetConfig(const char* key, ConfigArg first, ConfigArg second, ConfigArg third) override;
  // "IO_Alarms" (any case): the diagnostic text; 1. Other keys 0.
  int GetText(const char* key, std::span<char> out, int axis) override;
  // Module 0: "D.IN:1".."D.IN:9"; module 1: "D.IN:1:1".."D.IN:1:16". Others bind nothing.
  void BindDigitalInput(int module, int point, std::uint8_t* variable) override;
  // Module 0: "D.OUT:1".."D.OUT:8"; module 2: "D.OUT:2:1".."D.OUT:2:16".
  void BindDigitalOutput(int module, int point, std::uint8_t* variable) override;
  // Module 0: "A.IN:1", "A.IN:2"; modules 3 and 4: "A.IN:3:1".."4", "A.IN:4:1".."4".
  void BindAnalogInput(int module, int point, std::uint16_t* variable) override;
  // Module 0: "A.OUT:1", "A.OUT:2"; modules 5 and 6: "A.OUT:5:1".."4", "A.OUT:6:1".."4".
  void BindAnalogOutput(int module, int point, std::uint16_t* variable) override;
  // Downloads the PDO parameters and mapping (with the inhibit times), reads the diagnostic
  // registers 12-29 (465 on failure) and builds the diagnostic text. 0.
  int Startup() override;

  // The connection (Modbus transport)
  // Connects to 2.1.<net address>.<n>:502, retrying for kConnectLimitS; 1 connected, 0 failed
  // (error 461 recorded).
  int Connect() override;
  // One bounded attempt for a lost link: connects within limit_s seconds; no error recorded.
  bool Reconnect(int limit_s) override;
  void Disconnect() override;
  bool IsConnected() const override { return socket_.IsConnected(); }
  // Reads length / 2 holding registers from `start` (0-255) under the mutex and copies the
  // registers as received (high byte first) to destination. The data bytes read, or 0 when not
  // connected, while the receive thread owns the socket, or when the reply is not exactly what
  // was asked (it is still read whole). command must be kReadCommand.
  int SendCmd(int command, int start, int length, std::span<std::uint8_t> destination) override;
  // Set by the transport while the receive thread reads the socket.
  void SetReceiverRunning(bool on) override {
    receiver_running_.store(on, std::memory_order_release);
  }

  QELsocket& Socket() override { return socket_; }
  const char* ControllerName() const override { return Name(); }
  FieldBusManager& Manager() const { return manager_; }
  int NetAddress() const { return net_address_; }
  // The number after "modbus:" (fourth address byte, the errors' sub-value).
  int Number() const override { return n_; }
  // "2.1.<net address>.<n>".
  const std::string& AddressText() const override { return address_text_; }
  // The log category of the connection ("2.1.x.y"), registered by Connect; 0 before.
  int ConnectionLog() const override { return connection_log_.load(std::memory_order_acquire); }
  std::string DiagnosticText() const;
  int InhibitTime(int n) const;

  // The PDO parameters that all controllers of this kind share (receive PDOs 1-3), as the next
  // start-up downloads them.
  static std::vector<PdoCommRecord> SharedPdoParameters();

 private:
  void RegisterErrors();
  void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  bool ApplySocketOptions();
  // The byte and bit of a register bit inside a PDO's data.
  std::uint8_t* RxByte(int pdo, int reg, int bit);
  std::uint8_t* TxByte(int pdo, int reg, int bit);

  FieldBusManager& manager_;
  QELsocket socket_;
  int net_address_ = 1;
  int n_ = 0;
  std::string address_text_;
  std::atomic<int> connection_log_{0};
  std::mutex command_mutex_;  // serialises SendCmd
  std::atomic<bool> receiver_running_{false};
  // Process data: receive and transmit PDOs 1-3, four registers each.
  alignas(8) std::uint16_t rx_[kPdos][4] = {};
  alignas(8) std::uint16_t tx_[kPdos][4] = {};
  std::atomic<int> inhibit_[kInhibitTimes] = {};
  mutable std::mutex diagnostic_mutex_;
  char diagnostic_[kDiagnosticChars + 1] = {};  // guarded by diagnostic_mutex_
};
