#pragma once
// StatusPort (TCP 9101), ControlPort (TCP 9102) and the discovery responder
// (UDP 9101): the services through which the RIP and other tools on the
// printer's network query the printer, send it control commands and find it.
// All numbers on the wire are little-endian; log lines go to the category
// "Network".
//
// Threads: one listener thread per TCP service and one thread per accepted
// client; the responder has one thread for the life of the process. The records
// are built from shared state read without locks (atomics and the parameters'
// own guards), so a record may mix values from before and after a concurrent
// change.

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace print {

struct InkChannelInfo {
  int colour_code = 0;
  std::string name;
  bool installed = false;  // an ink is loaded and the channel has a colour
};

struct MachineInfoTexts {
  std::string serial;
  std::string order_number;
  std::int32_t installation_date = 0;  // seconds since 1970
};

// What a peer may ask of the services at most.
struct PortLimits {
  int clients = 8;                           // connections each TCP service serves at once
  std::uint32_t copy_bytes = 64u << 20;      // a "copyfile" payload
  std::uint32_t update_bytes = 1024u << 20;  // a "fw_update" package
  // The longest wait for a request or for the next piece of one; a silent peer is then dropped.
  int receive_timeout_ms = 10000;
};

// What the port services ask of the application beyond the machine seam
// (network.h). The base answers as a printer without an application would; the
// application plugs in its own.
class PrinterPortsHost {
 public:
  virtual ~PrinterPortsHost() = default;
  // A parameter's current text and number; "" and 0 for a name that does not
  // exist.
  virtual std::string ParmText(const char* name);
  virtual double ParmValue(const char* name);
  // Ink channel 0 to 7 of the ink set.
  virtual InkChannelInfo InkChannel(int channel);
  // The level state of an installed ink channel: 0 ink end, 1 ink low, 2 ink present (the base
  // knows no ink side and answers 0).
  virtual int InkLevelState(int channel);
  virtual std::string ModelName();
  virtual MachineInfoTexts MachineInfo();
  // The low four bytes of the DataPort adapter's hardware address, found at
  // start-up.
  virtual std::uint32_t DataPortAdapterId();
  // The backup blob of the printer's backup list, described by the printer
  // name; empty when none can be built.
  virtual std::vector<std::uint8_t> MakeBackup();
  // Ends the main panel's modal loop with the code (5: install the update
  // package).
  virtual void EndPanelLoop(int code);
  virtual bool IsAdminsFileNewer(const char* path);
  virtual void ReloadUsers();
  virtual void SetVersion(const char* name, const char* version);
  // Whether a peer may replace "users.dat" and "Passwords.par" through
  // "copyfile".
  virtual bool AccountFileCopyAllowed();
  // The peers that may send "fw_update" and copy the account files and "QEL.par" (the access
  // settings): the parameter kControlPortAllowParameter (base: loopback until it exists).
  virtual std::string ControlPortAllowList();
  virtual PortLimits Limits();
};
void SetPrinterPortsHost(PrinterPortsHost* host);
PrinterPortsHost& CurrentPrinterPortsHost();

// The ControlPort allow-list's parameter and default (addresses or address/prefix, separated by
// commas or blanks, as the remote panel's).
inline constexpr const char* kControlPortAllowParameter = "QEL.ControlPortAllow";
inline constexpr const char* kControlPortDefaultAllow = "127.0.0.0/8";

inline constexpr int kPrinterStatusRecordSize = 52;
inline constexpr int kInkConfigRecordSize = 514;
inline constexpr int kPrinterInfoRecordSize = 152;
inline constexpr int kPrintModeEntrySize = 52;
inline constexpr int kSettingsRecordSize = 256;
inline constexpr int kLinkStatusRecordSize = 256;
inline constexpr const char* kApplicationVersion = "7.68.3";

// The StatusPort records (request 1, 2, 4, 5 and 7) from the current state.
std::array<std::uint8_t, kPrinterStatusRecordSize> BuildPrinterStatusRecord();
std::array<std::uint8_t, kInkConfigRecordSize> BuildInkConfigRecord();
std::array<std::uint8_t, kPrinterInfoRecordSize> BuildPrinterInfoRecord();
std::vector<std::uint8_t> BuildPrintModeEntries();
// The settings record of request 7; with the time set, ControlPort's link-unit
// status record, which adds the universal time at offset 132.
std::array<std::uint8_t, kSettingsRecordSize> BuildSettingsRecord(bool with_time);

// The client conversations; each closes its socket at the end.
void StatusPortClient(platform::Socket& socket);
void ControlPortClient(platform::Socket& socket);

// A TCP listener whose thread starts one client thread per connection. Stop
// closes the listener and joins its thread; the connections accepted so far run
// on until their client leaves (or ShutdownClients, at process end and in
// tests).
class PortService {
 public:
  using Client = void (*)(platform::Socket& socket);
  PortService(const char* name, Client client);
  ~PortService();
  PortService(const PortService&) = delete;
  PortService& operator=(const PortService&) = delete;

  // Listens on the port (0: a free one); false when it cannot be opened.
  bool Start(int port);
  void Stop();
  void ShutdownClients();
  std::uint16_t Port() const { return port_.load(); }

 private:
  struct Connection {
    platform::Socket socket;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Run();
  void ReapFinished();

  const char* name_;
  Client client_;
  std::mutex control_mu_;  // Start against Stop
  platform::Socket listener_;
  std::thread thread_;
  std::atomic<std::uint16_t> port_{0};
  std::mutex clients_mu_;
  std::list<Connection> clients_;
};

// True while ShutdownClients ends the conversations; a stream waiting for a
// wake-up stops.
bool PortClientsClosing();

PortService& StatusPortService();
PortService& ControlPortService();

// Starts the discovery responder on the UDP port once per process (later calls
// do nothing); 0 binds a free port. The port bound, 0 before the start or when
// it failed.
void StartResponder(int port);
// At the program's end: the responder's thread ended and joined.
void StopResponder();
std::uint16_t ResponderPort();

}  // namespace print
