#pragma once
// A stand-in head controller (the "Stravolin" program) on loopback: the command port (32-byte
// blocks, replies of one word or the command's own size), one data port per head channel
// (announced swathes as bytes or as the name of a shared-memory mapping, one-byte
// acknowledgements back) and the log port (128-byte text and data records).
//
// It keeps what the client told it (job format, masks, temperatures, waveforms), answers from
// what it was given (version, boot status, serials, swathe memory), records every block,
// payload and swathe (SHA-256), and misbehaves on request: refused or slow connects, silence or
// a closed connection on a command code, hostile acknowledgement bytes, withheld
// acknowledgements, cold heads.
//
// Its decoding is written here on its own, apart from the client's, so one mistake cannot hide
// on both sides.
//
// Threads: one accept thread per listening port and one thread per connection. Every public
// member may be called from any thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/address_map.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace hc_sim {

inline constexpr int kChannels = 8;
inline constexpr std::size_t kBlockSize = 32;
inline constexpr std::size_t kLogRecordSize = 128;

struct SimOptions {
  int controller = 1;  // 1 to 8 (only for texts)
  std::uint32_t ip = platform::kLoopbackAddress;
  std::uint16_t command_port = 0;  // 0: a free port
  std::uint16_t log_port = 0;
  std::array<std::uint16_t, kChannels> data_ports{};
  int nozzles = 2558;  // 664 with "-150dpi", 1328 with "-300dpi"
  std::string switch_option;
  std::int32_t version = 412;
  std::uint32_t board_version = 0x02050103;  // FW 2.5, FPGA 1.3
  std::string shm_prefix;  // put before "/" + the announced name when opening a mapping
  bool hash_swathes = true;  // off for benchmarks: the digest then stays empty
};

// The options of the program's own command line: "-vk<n>", "-small-switch",
// "-large-switch -mem=800", "-150dpi", "-300dpi". Ports: 50000, 50001 + c and 50100, each moved by
// (n - 1) x 1000 and by (port base - 50000).
SimOptions OptionsFromCommandLine(int argc, const char* const* argv, int port_base);
// The port base from PLX_HC_PORT_BASE, or 50000.
int PortBaseFromEnvironment();

struct SwatheRecord {
  int channel = 0;
  std::uint32_t announcement = 0;
  bool by_name = false;
  std::string name;  // the mapping's name when by_name
  std::size_t size = 0;
  std::string sha256;
};

// What a channel reports on the log port: the status word (record type 1), the error flags (2),
// the encoder count (3), the error count (5's word) and the data speed in MB/s (5's byte). The
// temperature (4) is the one it holds.
struct ChannelReport {
  std::int32_t status_word = 0;
  std::int32_t error_flags = 0;
  std::int32_t encoder = 0;
  std::int32_t errors = 0;
  std::int8_t speed = 0;
};

struct BlockRecord {
  std::array<std::uint8_t, kBlockSize> bytes{};
  std::int32_t Code() const;
  std::int32_t Word(int n) const;
  std::string payload_sha256;  // commands 18 and 25
  std::vector<std::uint8_t> payload;
};

class HeadControllerSim {
 public:
  explicit HeadControllerSim(SimOptions options = {});
  ~HeadControllerSim();
  HeadControllerSim(const HeadControllerSim&) = delete;
  HeadControllerSim& operator=(const HeadControllerSim&) = delete;

  bool Listening() const { return listening_; }
  std::uint16_t CommandPort() const { return command_port_; }
  std::uint16_t LogPort() const { return log_port_; }
  std::uint16_t DataPort(int channel) const { return data_ports_[channel]; }
  int Nozzles() const { return options_.nozzles; }

  // Adds the address-map entries that send controller n's virtual ("127.0.0.1", ports moved by
  // (n - 1) x 1000) and physical ("1.n.i.1") addresses here.
  void MapInto(platform::AddressMap& map, int n) const;

  // What it answers.
  void SetVersion(std::int32_t v);
  // The version it takes on once a package (command 25) has arrived; 0 keeps the old one.
  void SetVersionAfterPackage(std::int32_t v);
  void SetBootStatus(std::int32_t status);
  void SetUpdateProgress(std::int32_t reply);  // command 40's raw reply
  void SetHeadStatus(int channel, std::int32_t status);
  void SetSerial(int channel, std::int32_t serial, const std::string& text);
  void SetSwatheMemory(std::int32_t swathes);
  void SetReply(std::int32_t code, std::int32_t reply);  // a fixed reply for a code
  // Cold heads stay at 20 degrees whatever is asked.
  void SetColdHeads(bool cold);
  // The four drop counters command 31 reports for a channel (they also grow with every swathe).
  void SetDropCounters(int channel, const std::array<std::int64_t, 4>& counters);
  // A channel's report values; the reports go out as records of types 1 to 5 once when a report
  // interval above 0 is set (command 41) and at every SendReports.
  void SetReport(int channel, const ChannelReport& report);
  void SendReports();
  // Printed acknowledgements: after delay_ms (0 at once), or only on command 32 (-1).
  void SetPrintDelayMs(int delay_ms);

  // Faults.
  // The command port stops listening (connects are refused) until called with false.
  void RefuseConnects(bool refuse);
  void SilentOn(std::int32_t code);     // never answers that code
  void CloseOn(std::int32_t code);      // closes the command connection on that code
  void WithholdAck(std::uint8_t byte);  // 1, 2 or 4 are never sent
  void SendAckByte(int channel, std::uint8_t byte);
  void CloseData(int channel);  // drops the data connection
  // A data record of type 1 to 5 (or any other) on the log port; bytes only for type 5.
  void SendLogData(std::int32_t type, const std::array<std::int32_t, 8>& values,
                   const std::array<std::uint8_t, 8>& bytes = {});
  void SendLogText(const std::string& text, std::int32_t flag = 1);

  // What it was told.
  std::vector<BlockRecord> Blocks() const;
  std::vector<BlockRecord> BlocksOf(std::int32_t code) const;
  std::vector<std::int32_t> Codes() const;
  std::vector<SwatheRecord> Swathes(int channel) const;
  std::int32_t Temperature(int channel) const;  // the one it reports, hundredths
  std::int32_t EnableMask() const;
  std::int32_t ChannelMask() const;
  std::int32_t Version() const;
  std::int32_t ReportInterval() const;  // the last command 41's, 0 before
  std::int32_t HeadsPower() const;      // the last command 47's word 1, -1 before
  bool CommandConnected() const;
  bool LogConnected() const;
  bool DataConnected(int channel) const;
  int CommandConnections() const;  // accepted so far

  // Waits (real time) until the predicate over the sim holds; false after timeout_ms.
  bool WaitFor(const std::function<bool()>& pred, int timeout_ms) const;

 private:
  struct Conn {
    platform::Socket socket;
    platform::Thread thread;
  };
  struct Port {
    platform::Socket listener;
    platform::Thread accept;
    std::shared_ptr<Conn> conn;  // guarded by mu_
  };

  bool ListenOn(Port& port, std::uint16_t wanted, std::uint16_t& bound);
  void AcceptLoop(int which);
  void ServeCommands(platform::Socket& s);
  void ServeData(int channel, platform::Socket& s);
  void ServeLog(platform::Socket& s);
  bool Answer(platform::Socket& s, const BlockRecord& block);
  void SendAck(int channel, std::uint8_t byte);
  void SendLogRecord(const std::array<std::uint8_t, kLogRecordSize>& record);
  void PrintPending(int channel);
  void SendTemperatures();
  std::vector<std::uint8_t> DropCounters() const;
  std::shared_ptr<Conn> ConnOf(int which) const;
  void StopPort(int which);

  const SimOptions options_;
  std::uint16_t command_port_ = 0, log_port_ = 0;
  std::array<std::uint16_t, kChannels> data_ports_{};
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  std::array<Port, kChannels + 2> ports_;  // 0 command, 1 log, 2 + c data
  std::mutex send_mu_[kChannels + 2];      // one writer at a time per connection

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::int32_t version_;
  std::int32_t version_after_package_ = 0;
  std::int32_t boot_status_ = 1;
  std::int32_t update_progress_ = 0;
  std::array<std::int32_t, kChannels> head_status_{2, 2, 2, 2, 2, 2, 2, 2};
  std::array<std::int32_t, kChannels> serial_{};
  std::array<std::string, kChannels> serial_text_{};
  std::array<std::int32_t, kChannels> temperature_{};
  std::int32_t swathe_memory_ = 8;
  std::map<std::int32_t, std::int32_t> fixed_replies_;
  bool cold_ = false;
  int print_delay_ms_ = 0;
  bool refuse_ = false;
  std::set<std::int32_t> silent_, close_on_;
  std::set<std::uint8_t> withheld_;
  std::vector<BlockRecord> blocks_;
  std::vector<SwatheRecord> swathes_;
  std::array<int, kChannels> unprinted_{};
  std::array<std::array<std::int64_t, 4>, kChannels> drops_{};
  std::int32_t job_swathes_ = 0, data_width_ = 0, data_format_ = 0;
  std::int32_t enable_mask_ = 0, channel_mask_ = 0;
  std::array<ChannelReport, kChannels> reports_{};
  std::int32_t report_interval_ = 0, heads_power_ = -1;
  int command_connections_ = 0;
};

}  // namespace hc_sim
