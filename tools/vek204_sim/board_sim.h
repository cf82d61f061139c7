#pragma once
// A VEK204 board on loopback for the tests of the board's host side: the command channel (one
// 64-byte reply per 64-byte request, none to the watchdog frame) and the process channel (the
// host's 16-byte records in, packets of sub-messages out). Its nodes answer SDO requests from a
// per-node object dictionary. On request it misbehaves: a rejected command with a chosen status,
// a reply held back or never sent, the status and error-detail words the host analyses, raw
// (also hostile) packets on the process channel, and a boot-loader mode that listens only on the
// process port.
//
// Behind each CAN line it can have a virtual CAN bus with simulated nodes (AttachLine): it is
// then their CANopen master, turning SDO commands into SDO transfers, the host's records into
// receive PDOs and the nodes' transmit PDOs and emergencies into sub-messages for the host, and
// it supervises their heartbeats. Its function blocks run once per board cycle. Every cycle it
// streams what it has, and a heartbeat sub-message at its own period.
//
// Its frame decoding is written here on its own, apart from the host's code, so one mistake
// cannot hide on both sides.
//
// Threads: one accept thread per listening port and one thread per connection. Every public
// member may be called from any thread.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/socket.h"
#include "platform/thread.h"
#include "vek204_sim/can_line.h"
#include "vek204_sim/fb_engine.h"

namespace vek_sim {

using Frame = std::array<std::uint8_t, 64>;
using Record = std::array<std::uint8_t, 16>;

struct BoardOptions {
  std::uint32_t ip = platform::kLoopbackAddress;
  std::uint16_t command_port = 0;  // 0: a free port
  std::uint16_t process_port = 0;
  bool boot_loader = false;  // listen on the process port only
  std::uint32_t cpu_version = 1234;
  std::uint32_t can_version = 0x0102;
  int cycle_ms = 1;        // the board's process cycle
  int heartbeat_ms = 100;  // its heartbeat sub-message; 0: none
  // The board's work (command and process channels, streaming). A real board has processors of
  // its own; a simulator sharing the host's is raised above ordinary work to stand in for them.
  platform::ThreadPriority priority = platform::ThreadPriority::Normal;
  // Where a value stands on its way through the board, for the benchmarks' latency breakdown:
  // a host record taken, a node's transmit PDO taken off the line, its sub-message written to
  // the host. Called on the board's own threads; unset costs nothing.
  enum class Stage : std::uint8_t { RecordTaken, NodePdoTaken, PdoSent };
  std::function<void(Stage, int line, int node, int pdo, std::uint64_t value)> trace{};
};

// What the board says when asked after a rejected command.
struct LineFault {
  std::uint8_t general = 0;
  std::uint32_t line0_status = 0;
  std::uint32_t line1_status = 0;
  std::uint32_t level = 0;
  std::uint32_t detail_flags = 0;
  std::uint32_t node_flags = 0;
  std::uint8_t node = 0;
  std::uint8_t module = 0;
};

class BoardSim {
 public:
  explicit BoardSim(BoardOptions options = {});
  ~BoardSim();
  BoardSim(const BoardSim&) = delete;
  BoardSim& operator=(const BoardSim&) = delete;

  bool Listening() const { return listening_; }
  // How many of its process cycles have ended (any thread).
  std::uint64_t Cycles() const { return cycles_.load(std::memory_order_acquire); }
  std::uint16_t CommandPort() const { return command_port_; }
  std::uint16_t ProcessPort() const { return process_port_; }

  // Node objects answered by "#VEK_READ_SDO" and set by "#VEK_WRITE_SDO".
  void SetObject(int line, int node, int index, int sub, std::vector<std::uint8_t> value);
  std::vector<std::uint8_t> Object(int line, int node, int index, int sub) const;

  // Fault injection per command code: status byte of the reply (0 = accepted).
  void RejectCommand(std::uint32_t code, std::uint8_t status);
  // Hold the reply to the next request of this code for delay_ms (-1: never reply).
  void DelayReply(std::uint32_t code, int delay_ms);
  void SetLineFault(const LineFault& fault);

  // Every request frame received, in order (watchdog frames included), and the process records
  // received from the host: the latest kKeptFrames of each, so that a board serving for hours
  // keeps its memory.
  static constexpr std::size_t kKeptFrames = 1 << 16;
  std::vector<Frame> Requests() const;
  std::vector<Frame> RequestsOf(std::uint32_t code) const;
  std::vector<Record> Records() const;
  int CommandConnections() const;
  int ProcessConnections() const;

  // Puts simulated nodes behind CAN line 0 or 1 (before the host connects); the bus must outlive
  // the simulator.
  void AttachLine(int line, platform::CanBus& bus, std::uint32_t bitrate_kbit = 500);
  // The board stops streaming (no heartbeat, no process data) while the connection stays open.
  void StopHeartbeat(bool stop);
  // A cabling fault: the node is cut off the line (its SDOs are rejected, its PDOs lost).
  void CutCable(int line, int node, bool cut = true);
  std::vector<SimBlock> Blocks() const;
  struct MappedEntry {
    bool enabled = false;
    int line = 0, node = 0, pdo = 0, direction = 0, period = 0;
  };
  // By entry number (index 0 unused).
  std::vector<MappedEntry> MappedEntries() const;

  // Writes raw bytes on the open process connection; false when none.
  bool SendProcess(const std::vector<std::uint8_t>& bytes);
  // Drops every open connection (the board going away).
  void DropConnections();

  // The firmware uploads the boot loader took (one entry per start frame).
  struct Upload {
    std::uint32_t kind = 0;
    std::uint32_t lines = 0;
    std::array<std::uint8_t, 3> target{};  // bytes 8-10 of the start frame
    std::vector<int> blocks;               // line count of every block
    std::vector<std::string> text;         // the lines as received, CR LF included
    bool final_frame = false;
    std::uint32_t final_word = 0;
    bool checksum_ok = false;
  };
  std::vector<Upload> Uploads() const;
  // Answer the next start frame with this status instead of 1.
  void RejectUploadStart(std::uint8_t status);

  // Packet helpers: u16 body length, then the sub-messages.
  static std::vector<std::uint8_t> Packet(const std::vector<std::vector<std::uint8_t>>& subs);
  static std::vector<std::uint8_t> PdoMessage(int line, int node, int pdo, int direction,
                                              std::uint64_t value, bool stamped = false,
                                              std::uint32_t stamp_ms = 0);
  static std::vector<std::uint8_t> Heartbeat(bool failure, std::uint32_t temperature,
                                             std::uint16_t reset_counter);
  static std::vector<std::uint8_t> BridgeState(std::uint8_t error, std::uint32_t status,
                                               std::uint32_t power_error);

 private:
  struct Connection {
    platform::Socket socket;
    platform::Thread thread;
    bool process = false;
  };
  void AcceptLoop(platform::Socket& listener, bool process);
  void ServeCommands(Connection& c);
  void ServeProcess(Connection& c);
  void ServeUpload(Connection& c);
  Frame Answer(const Frame& request);
  bool AnswerOnLine(const Frame& request, Frame* reply);
  void Stream();
  void OnNodePdo(int line, int node, int pdo, std::uint64_t value);
  void TracePacket(const std::vector<std::uint8_t>& packet) const;
  void QueueSub(std::vector<std::uint8_t> sub);                                    // mu_ held
  void QueuePdo(int line, int node, int pdo, int direction, std::uint64_t value);  // mu_ held

  BoardOptions options_;
  bool listening_ = false;
  std::uint16_t command_port_ = 0;
  std::uint16_t process_port_ = 0;
  platform::Socket command_listener_;
  platform::Socket process_listener_;
  platform::Thread command_accept_;
  platform::Thread process_accept_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::condition_variable stream_cv_;  // the streamer's pacing (woken only to stop)
  bool stopping_ = false;
  std::atomic<std::uint64_t> cycles_{0};
  std::list<std::unique_ptr<Connection>> connections_;
  Connection* process_conn_ = nullptr;
  int command_connections_ = 0;
  int process_connections_ = 0;
  std::map<std::tuple<int, int, int, int>, std::vector<std::uint8_t>> objects_;
  std::map<std::uint32_t, std::uint8_t> rejects_;
  std::map<std::uint32_t, int> delays_;
  LineFault fault_;
  // Deques: the process channel appends under mu_ every cycle, and a vector's growth would copy
  // megabytes while holding it.
  std::deque<Frame> requests_;
  std::deque<Record> records_;
  std::vector<Upload> uploads_;
  std::uint8_t upload_start_status_ = 1;
  std::mutex send_mu_;  // one writer on the process connection at a time

  std::array<std::unique_ptr<CanLine>, 2> lines_;  // set before connections, then read-only
  FbEngine blocks_;                                // guarded by mu_
  std::vector<MappedEntry> entries_ = std::vector<MappedEntry>(1);  // guarded by mu_
  // Node process data as the board last saw it: [line][node][pdo 0-7].
  using PdoTable = std::array<std::array<std::uint64_t, 8>, 128>;
  std::array<PdoTable, 2> from_nodes_{};        // guarded by mu_
  std::array<PdoTable, 2> to_nodes_{};          // guarded by mu_
  std::array<std::array<bool, 128>, 2> cut_{};  // guarded by mu_
  struct Supervised {
    bool heartbeat = false;
    int consumer_ms = 0;
    std::int64_t last_ms = 0;
    bool lost = false;
  };
  std::array<std::array<Supervised, 128>, 2> supervised_{};  // guarded by mu_
  struct Reported {
    std::array<std::uint64_t, 4> words{};
    bool sent = false;
    std::int64_t last_ms = 0;
  };
  std::vector<Reported> reported_;     // by entry number, guarded by mu_
  std::vector<std::uint8_t> pending_;  // sub-messages for the next packet, guarded by mu_
  bool silent_ = false;                // guarded by mu_
  std::uint64_t pdo_messages_ = 0;     // guarded by mu_
  platform::Thread streamer_;
};

}  // namespace vek_sim
