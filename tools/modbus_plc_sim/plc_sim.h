#pragma once
// A Modbus TCP server that plays the machine's PLC (a Modicon M221 as the host sees it) on
// loopback, for the tests of the Modbus accessor and the PLC device. It serves the same register
// map as the independent test servers (tools/modbus_servers/) and, on request, misbehaves in the
// ways those servers cannot: wrong lengths and byte counts, exceptions, silence, held (slow)
// answers, wrong transaction ids, unit ids or functions, bytes before a reply, and a connection
// closed in the middle of a frame.
//
// Its request decoding is written here on its own, apart from the host's framing code, so that
// one mistake cannot hide on both sides.
//
// Threads: one accept thread and one thread per connection. Every public member may be called
// from any thread.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"

namespace modbus_sim {

constexpr int kRegisters = 200;
using RegisterMap = std::array<std::uint16_t, kRegisters>;

// The PLC's map: inputs in registers 0-11, the diagnostic registers 12-29 (0, 1, 2 ... 17),
// outputs in 100-111. Its program answers the outputs on the inputs: register 0 = 0x0100 (input
// 9 on) | the low byte of register 100; registers 1, 3 and 4-11 repeat 101, 103 and 104-111;
// register 2 holds 0xBEEF.
RegisterMap InitialRegisters();
// Runs the program once over the map (after every write).
void RunPlcProgram(RegisterMap& registers);

struct Request {
  std::uint16_t transaction_id = 0;
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;
  std::uint16_t start = 0;
  std::uint16_t count = 0;
  std::vector<std::uint16_t> values;  // function 0x10
};

enum class FaultKind : std::uint8_t {
  None,       // the normal answer, changed by the overrides of the fault
  Silent,     // no answer
  Hold,       // answers wait until ReleaseHeld()
  Exception,  // an exception answer with code `value`
  CutAfter,   // only the first `value` bytes of the answer go out, then the connection closes
};

// How the next answers misbehave. The overrides apply to the answer's fields after the kind.
struct Fault {
  FaultKind kind = FaultKind::None;
  int value = 0;
  std::optional<std::uint16_t> transaction_id;
  std::optional<std::uint16_t> length;  // the header's length field
  std::optional<std::uint8_t> unit_id;
  std::optional<std::uint8_t> function;
  std::optional<std::uint8_t> byte_count;  // read answers only
  std::vector<std::uint8_t> prefix;  // bytes before the answer
  std::vector<std::uint8_t> suffix;  // bytes after it
  int only_function = 0;  // 0: every request; else requests of this function only
  int times = -1;         // answers affected; -1: all

  bool Changes() const {
    return kind != FaultKind::None || transaction_id || length || unit_id || function ||
           byte_count || !prefix.empty() || !suffix.empty();
  }
};

class PlcSim {
 public:
  // Listens on ip (127.0.0.1 by default); port 0 takes a free one.
  explicit PlcSim(std::uint16_t port = 0, std::uint32_t ip = platform::kLoopbackAddress);
  ~PlcSim();
  PlcSim(const PlcSim&) = delete;
  PlcSim& operator=(const PlcSim&) = delete;

  bool Listening() const { return port_ != 0; }
  std::uint16_t Port() const { return port_; }

  void SetFault(const Fault& fault);
  // Sends the answers held back under FaultKind::Hold, in order.
  void ReleaseHeld();

  std::uint16_t Register(int address) const;
  void SetRegister(int address, std::uint16_t value);

  std::vector<Request> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least n requests arrived in all; false when timeout_ms passed first.
  bool WaitForRequests(std::size_t n, std::int64_t timeout_ms) const;
  // Connections accepted since the start.
  int Connections() const;
  // The PLC goes away for its peers: every open connection is closed; the listener stays.
  void DropConnections();

 private:
  struct Connection {
    platform::Socket socket;
    platform::Thread thread;
    bool finished = false;  // guarded by mu_
  };
  struct Held {
    Connection* connection;
    std::vector<std::uint8_t> bytes;
  };

  void AcceptLoop();
  void Serve(Connection& c);
  // The normal answer to one request (PDU after the 7-byte header).
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& header,
                                   const std::vector<std::uint8_t>& pdu, Request& request);
  // Applies the fault; false when the connection is to close after sending.
  bool Deliver(Connection& c, std::uint8_t function, std::vector<std::uint8_t> reply);
  static void SendAll(Connection& c, const std::vector<std::uint8_t>& bytes);

  platform::Socket listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  RegisterMap registers_;           // guarded by mu_
  Fault fault_;                     // guarded by mu_
  std::vector<Held> held_;          // guarded by mu_
  std::vector<Request> requests_;   // guarded by mu_
  int connections_ = 0;             // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  // Every connection since the start, kept until the end so that held answers never outlive
  // theirs; a finished one has its socket shut down.
  std::list<std::unique_ptr<Connection>> connections_list_;  // guarded by mu_
  platform::Thread accept_thread_;
};

}  // namespace modbus_sim
