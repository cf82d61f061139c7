#pragma once
// The socket routines the print path's services share, DataPort's buffered reader and the DataPort
// service (TCP 9100 through the address map): one thread that accepts one client at a time, waits
// until the machine is in remote mode and DataPort is enabled, and serves the connection's job
// (dataport_session.h).
//
// Threads: Start and Stop on the caller's thread, serialised against each other; Stop shuts the
// listener and the client being served down (a job in progress ends as on a lost connection) and
// joins the thread. The routines keep no shared state.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "print/dataport_session.h"

namespace print {

// What the print path asks of the machine control; the machine control plugs in behind it.
class PrintMachine {
 public:
  virtual ~PrintMachine() = default;
  virtual bool IsRemoteMode() = 0;
  virtual void EnterLocalMode(bool wait) = 0;
  // The application's machine state: 0 booting ... 3 ready ... 7 error.
  virtual int MachineState() { return 3; }
};
// Null (the default) answers local mode and machine state 0 (booting): no job is read until a
// machine control is plugged in.
void SetPrintMachine(PrintMachine* machine);
PrintMachine* CurrentPrintMachine();

// The DataPort enable flag (initially on); the internal test prints clear it while they run.
void EnableDataPort(bool on);
bool DataPortEnabled();

// The raw-data dump ("-dump_rawripdata"): every connection's bytes go to "RIP_raw_data.prn" in the
// working directory, replacing the last connection's.
void SetRawDataDump(bool on);
bool RawDataDump();

// TCP listener on every local address with a backlog of 5; port 0 binds a free port. On failure
// logs "bind() failed on socket %s" or "listen() failed on socket %s" and leaves it closed.
bool OpenListener(const char* name, int port, platform::Socket& listener);
// One connection into conn; with log set, "%s waiting connection..." and "%s connection accepted
// from %d.%d.%d.%d". False (after "accept() failed on socket %s") when the listener was closed.
bool AcceptClient(const char* name, platform::Socket& listener, platform::Socket& conn, bool log);
// n, or -1 when the peer closed or reset or another error occurred, 0 when the n bytes did not
// all arrive within the port services' receive time-out (PortLimits), counted from the call.
// Leaves the socket's receive time-out at that limit.
int RecvExact(platform::Socket& socket, void* buffer, int n);
// n, or -1 as soon as a send moves nothing (also when the socket's send time-out runs out).
int SendAll(platform::Socket& socket, const void* data, int n);

// Keep-alive probes after 10 s of silence, every 5 s, the peer dropped after 3 unanswered: a peer
// that vanished without a word (no FIN, no RST) is found within half a minute, while an idle one
// that still answers keeps its connection.
void SetPortKeepAlive(platform::Socket& socket);

// DataPort's reader: refills a 512 KiB buffer with one receive at a time; a receive time-out is
// retried unless the job aborts (then 0). Every block received is appended to the dump file when
// one is set.
class BufferedReader final : public DataPortReader {
 public:
  static constexpr int kBufferBytes = 524288;
  explicit BufferedReader(platform::Socket& socket);
  void SetDumpFile(std::FILE* dump) { dump_ = dump; }
  void Reset() override;
  int Read(void* destination, int n) override;

 private:
  platform::Socket& socket_;
  std::vector<std::uint8_t> buffer_;
  int position_ = 0;
  int unread_ = 0;
  std::FILE* dump_ = nullptr;
};

class DataPortService {
 public:
  ~DataPortService();
  // Listens on port (0: a free one) and starts the thread; false when the port cannot be opened.
  bool Start(int port, DataPortHost& host);
  void Stop();
  std::uint16_t Port() const { return port_.load(); }

 private:
  void Run();

  std::mutex control_mu_;  // Start against Stop
  platform::Socket listener_;
  platform::Socket client_;
  std::thread thread_;
  DataPortHost* host_ = nullptr;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> stopping_{false};
};

// Log lines of the network services, category "Network".
void NetworkLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace print
