#pragma once
// Helpers of the Modbus tests: the PLC's address mapped onto a loopback port, a rig of manager,
// transport and PLC device, and the Modbus servers that play the PLC: our simulator in-process,
// or one of the independent servers (pymodbus, jsmodbus) started as a program on a free port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fieldbus/devices/schneider_plc.h"
#include "fieldbus/fieldbus_manager.h"
#include "fieldbus/modbus/acc_dev_modbus.h"
#include "fieldbus/modbus/modbus_transport.h"
#include "frameworklib/automation/test_support.h"
#include "modbus_plc_sim/plc_sim.h"
#include "platform/address_map.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "support/wait_until.h"

namespace modbus_test {

// The controller "modbus:54" without a "NetAddress:" option is 2.1.1.54, port 502.
inline constexpr const char* kPlcAddress = "modbus:54";
inline constexpr const char* kPlcMachineHost = "2.1.1.54";

// Maps the PLC's machine address onto 127.0.0.1:port for the life of the object.
class MappedPlc {
 public:
  explicit MappedPlc(std::uint16_t port, const char* host = kPlcMachineHost) {
    platform::AddressMap::Instance().Add({host, SchneiderPLC::kPort}, {"127.0.0.1", port});
  }
  ~MappedPlc() { platform::AddressMap::Instance().Clear(); }
  MappedPlc(const MappedPlc&) = delete;
  MappedPlc& operator=(const MappedPlc&) = delete;
};

// A port that was free a moment ago.
inline std::uint16_t FreePort() {
  platform::Socket s;
  if (s.Open(platform::SocketKind::Tcp) != 0) return 0;
  if (s.Bind({platform::kLoopbackAddress, 0}) != 0) return 0;
  return s.LocalAddress().value_or(platform::SocketAddress{}).port;
}

// True once a TCP connection to 127.0.0.1:port succeeds.
inline bool Accepts(std::uint16_t port) {
  platform::Socket s;
  return s.Open(platform::SocketKind::Tcp) == 0 &&
         s.Connect({platform::kLoopbackAddress, port}, 500) == 0;
}

enum class ServerKind { PlcSim, Pymodbus, Jsmodbus };

inline const char* ServerName(ServerKind kind) {
  switch (kind) {
    case ServerKind::PlcSim: return "PlcSim";
    case ServerKind::Pymodbus: return "Pymodbus";
    case ServerKind::Jsmodbus: return "Jsmodbus";
  }
  return "?";
}

inline void PrintTo(ServerKind kind, std::ostream* os) { *os << ServerName(kind); }

// A server that plays the PLC on a loopback port.
class PlcServer {
 public:
  // Starts it, or says in *why what kept it from starting.
  static std::unique_ptr<PlcServer> Start(ServerKind kind, std::string* why) {
    auto server = std::unique_ptr<PlcServer>(new PlcServer(kind));
    for (int attempt = 0; attempt < 3; ++attempt) {  // another program may take the free port
      if (server->Launch(FreePort(), why)) return server;
    }
    return nullptr;
  }

  // The PLC is switched off and on again: the server ends and serves the same port anew, with
  // its map as at power-on.
  bool Restart(std::string* why) {
    Stop();
    return Launch(port_, why);
  }

  ~PlcServer() { Stop(); }

  std::uint16_t Port() const { return port_; }
  modbus_sim::PlcSim* Sim() const { return sim_.get(); }

 private:
  explicit PlcServer(ServerKind kind) : kind_(kind) {}

  bool Launch(std::uint16_t port, std::string* why) {
    port_ = port;
    if (kind_ == ServerKind::PlcSim) {
      sim_ = std::make_unique<modbus_sim::PlcSim>(port);
      if (sim_->Listening()) return true;
      sim_.reset();
      *why = "the simulator cannot listen on port " + std::to_string(port);
      return false;
    }
    const std::string dir = std::string(PLX_SOURCE_DIR) + "/tools/modbus_servers/";
    std::vector<std::string> argv;
    if (kind_ == ServerKind::Pymodbus) {
      // Debian's interpreter, which has python3-pymodbus, whatever else is first on the path.
      const bool debian = std::filesystem::exists("/usr/bin/python3");
      argv = {debian ? "/usr/bin/python3" : "python3", dir + "pymodbus_plc.py",
              std::to_string(port)};
    } else {
      argv = {"node", dir + "jsmodbus_plc.js", std::to_string(port)};
    }
    const std::string command = platform::JoinCommandLine(argv);
    if (!process_.Start(argv, true)) {
      *why = "cannot run " + command;
      return false;
    }
    // The server's own start-up is outside our clock: wait for it on the real one.
    platform::Event pause;
    for (int i = 0; i < 300; ++i) {
      if (Accepts(port)) return true;
      if (process_.Wait(0).has_value()) break;  // it ended: a missing module, the port taken
      pause.Wait(50);
    }
    Stop();
    *why = "\"" + command + "\" did not serve its port (run scripts/setup.sh)";
    return false;
  }

  void Stop() {
    sim_.reset();
    if (process_.Running()) process_.Kill();
  }

  ServerKind kind_;
  std::unique_ptr<modbus_sim::PlcSim> sim_;
  platform::Process process_;
  std::uint16_t port_ = 0;
};

// Starts a server, or fails the calling test: set-up installs every server, so one that cannot
// start is a fault of the machine. The caller returns when *server stays null.
inline void StartServer(ServerKind kind, std::unique_ptr<PlcServer>* server) {
  std::string why;
  *server = PlcServer::Start(kind, &why);
  if (!*server) FAIL() << ServerName(kind) << " could not be started: " << why;
}

// A manager with the Modbus transport. The transport is declared after the manager, so that it
// ends its receive threads before the manager deletes the accessors they use.
struct ModbusBus {
  FieldBusManager manager;
  ModbusTransport transport;
  ModbusBus() { InstallModbus(manager, transport); }
  ~ModbusBus() { manager.Stop(); }
};

inline ACC_DEV_MODBUS* ModbusAccessor(QELdrv& device) {
  return static_cast<ACC_DEV_MODBUS*>(device.accessor());
}

using testing_support::WaitUntil;

}  // namespace modbus_test
