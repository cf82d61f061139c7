#pragma once
// What the Modbus accessor and transport need of the device that owns a controller's TCP
// connection. The device (SchneiderPLC today) implements it; the accessor and the transport
// reach their controller only through it.
//
// Threads: Connect, Startup and SendCmd run on the thread that starts the fieldbus; the receive
// thread reads the socket and reconnects a lost link (Disconnect, Reconnect); the observers may
// be called from any thread.

#include <cstdint>
#include <span>
#include <string>

class QELsocket;

class ModbusController {
 public:
  // SendCmd's only command: read holding registers.
  static constexpr int kReadCommand = 3;

  virtual ~ModbusController() = default;

  // 1 connected, 0 failed (the error is recorded).
  virtual int Connect() = 0;
  // One bounded attempt for a lost link within limit_s seconds; no error recorded.
  virtual bool Reconnect(int limit_s) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() const = 0;
  // The device's start-up on the connected link; 0 ready.
  virtual int Startup() = 0;
  // Reads length / 2 holding registers from `start` into destination as received; the data
  // bytes read, 0 when the reply is not exactly what was asked.
  virtual int SendCmd(int command, int start, int length, std::span<std::uint8_t> destination) = 0;
  // Set by the transport while the receive thread reads the socket.
  virtual void SetReceiverRunning(bool on) = 0;

  virtual QELsocket& Socket() = 0;
  virtual const char* ControllerName() const = 0;
  // The controller's number (the errors' sub-value).
  virtual int Number() const = 0;
  virtual const std::string& AddressText() const = 0;
  // The log category of the connection; 0 before the first connection.
  virtual int ConnectionLog() const = 0;
};
