#pragma once
// VEK204Board: the host side of one VEK204 Ethernet CAN master board. It owns the two TCP
// connections (command channel on port 50000, process channel on 50001), the command channel
// with its 64-byte request/reply frames, the single commands the accessor and the start-up use,
// the analysis of a command the board rejects, and the board's registered errors.
//
// Threads: Command and the operations over it may be called from any thread; the board mutex
// serialises every request/reply pair (and the watchdog frame). Connect, Disconnect and the
// configuration lists belong to the fieldbus start and stop thread. A reply that does not come
// within the reply time-out leaves the channel out of step, so the command socket is then shut
// down (later commands fail at once) and 443 is raised instead of taking the late reply as the
// answer to the next request.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fieldbus/vek/vek204_protocol.h"
#include "platform/socket.h"
#include "platform/thread.h"

class ACC_DEV;
class FieldBusManager;
class VEK_FB;

namespace vek {

struct BoardSettings {
  bool no_guarding = false;  // "-no_guarding" on the command line
  std::int64_t connect_window_ms = 40'000;
  std::int64_t reply_timeout_ms = 500;
  int connect_attempts = 5;
  int bitrate_code = 3;  // 1 125, 2 250, 3 500, 4 1000 kbit/s
  std::int64_t reset_wait_ms = 15'000;
  std::int64_t upload_reply_timeout_ms = 15'000;
  std::int64_t upload_restart_wait_ms = 10'000;
  bool no_watchdog = false;  // "-no_watchdog" or "-no_heartbeat" on the command line
};

// The board's figures from its heartbeat and the host's own maxima, for the board monitor.
struct BoardStatistics {
  std::atomic<std::uint32_t> temperature{0};
  std::atomic<std::uint32_t> loop_time{0};
  std::atomic<std::uint32_t> max_loop_time{0};
  std::atomic<int> largest_flush{0};
  std::atomic<int> most_pdo_messages{0};
  std::array<std::atomic<std::uint32_t>, 8> can{};  // line 0 then line 1: avg, high, max avg, max
  std::atomic<std::uint32_t> reset_counter{0};
  std::atomic<std::uint64_t> records_not_sent{0};  // process records dropped (sender behind)
};

// A node's supervision as the accessor knows it.
struct NodeSupervision {
  bool guarded = false;
  bool heartbeat = false;
};

class VEK204Board {
 public:
  enum State : int { kConnecting = 1, kRunning = 2, kUpdating = 3, kVersionFailed = 7 };
  enum ConnectResult : int { kConnectFailed = 0, kUserProgram = 1, kBootLoader = 2 };

  VEK204Board(FieldBusManager* manager, const char* name, int board, BoardSettings settings = {});
  ~VEK204Board();
  VEK204Board(const VEK204Board&) = delete;
  VEK204Board& operator=(const VEK204Board&) = delete;

  int Number() const { return board_; }
  const std::string& Name() const { return name_; }
  int LogCategory() const { return log_category_; }
  const BoardSettings& Settings() const { return settings_; }
  std::atomic<int> state{0};
  std::atomic<int> command_log_level{2};
  std::atomic<std::uint32_t> line_mask{0};
  std::atomic<int> cpu_version{0};
  std::atomic<int> can_version{0};  // bit n: an accessor on CAN line n

  // "FieldBus (<board name>)|<text>".
  std::string ErrorText(const char* text) const;

  int Connect();
  void Disconnect(bool send_stop);
  bool CommandOpen() const { return command_.IsOpen(); }
  platform::Socket& ProcessSocket() { return process_; }
  platform::Socket& CommandSocket() { return command_; }
  std::mutex& Mutex() { return mu_; }

  // One request/reply pair; false after a transport failure or a rejection (analysed).
  bool VEK204Command(const VEK204_FRAME& request, VEK204_FRAME* reply);

  int ReadSdo(int line, int node, int index, int sub, int len, void* buf);
  bool WriteSdo(int line, int node, int index, int sub, int len, const void* data);
  int ConfigureMappedInput(int line, int node, int direction, int pdo, int kind,
                           std::uint16_t period, bool enable);
  bool ReconfigureMappedInput(int entry, int pdo, int kind, std::uint16_t period, bool enable);
  bool MapPdoToPdo(std::uint32_t source, std::uint32_t destination);
  bool Reset();
  bool SetBoardMode();
  // "#VEK_LCAN_NODE_CONFIG" for one node: node type and seven PDO-mode bytes at 7-14.
  bool ConfigureNode(int line, int node, const std::array<std::uint8_t, 8>& modes,
                     NodeSupervision supervision);
  static VEK204_FRAME NodeConfigFrame(int line, int node, const std::array<std::uint8_t, 8>& modes,
                                      NodeSupervision supervision, bool no_guarding,
                                      int guard_time_ms, int lifetime_factor);

  struct MappedInput {
    std::uint8_t line = 0, node = 0, direction_pdo = 0;
  };
  const std::vector<MappedInput>& MappedInputs() const { return mapped_; }

  void AnalyseCommandError();

  // The command-line switches and the manager's bit rate, taken at each start.
  void ApplyStartSettings(bool no_guarding, bool no_watchdog, int bitrate_code) {
    settings_.no_guarding = no_guarding;
    settings_.no_watchdog = no_watchdog;
    settings_.bitrate_code = bitrate_code;
  }
  // The manager's start attempts, taken at each start; 0 keeps the board's own.
  void SetStartAttempts(int attempts) {
    if (attempts > 0) settings_.connect_attempts = attempts;
  }

  // Start-up (the fieldbus start's thread): 5 ready, 6 no connection, 7 a command failed, 4 a
  // device start-up asked for a restart (400).
  int Init();
  bool SetNetConfig();
  bool ConfigureNodes();
  // "VEK_LCAN_OPERATIONAL" when a line 0 or 1 is in use (its answer is ignored).
  void SetOperational();

  // Uploads a firmware file (Motorola S-records) on port 50001: kind 14 the CPU, 42 the CAN
  // controller, 48 a node (line, node and mode sent for 48 only). Closes the board's channels
  // first; true when the board accepted the firmware.
  bool UpdateFirmware(const char* name, const char* file, int kind, std::uint8_t line,
                      std::uint8_t node, std::uint8_t mode);

  // Process channel. The loop thread queues records during a cycle and flushes them once; a
  // full buffer (256 records) is flushed in between. With a sender attached (the running bus's
  // ProcessSender) a flush hands the buffer over, to be written as one send on the sender's
  // thread, so the cycle never waits on the socket; without one (the start-up's first PDOs) the
  // flush writes it itself. Should the sender fall 15 flushes behind, the records wait in the
  // buffer for the next flush; a record that finds it full replaces the value of the same PDO's
  // record waiting there, or, when there is none, is dropped, counted and logged.
  void QueueRecord(int line, int node, int number, std::uint64_t value);
  void FlushProcessData();
  // Loop thread: a flush was handed over since the last call (the sender needs waking).
  bool TakeHandedOver();
  // The sender's thread: writes what was handed over, in order. A failed write may have left
  // part of a record on the wire, so the rest is dropped until the sender attaches again.
  void WriteHandedOver();
  // Whether flushes go to a sender (the start or stop thread, with the loop not running).
  void AttachSender(bool attached);
  bool HandedOverPending() const {
    return out_head_.load(std::memory_order_acquire) != out_tail_.load(std::memory_order_acquire);
  }
  // Starts the callback thread (time-critical) and, unless switched off, the watchdog thread.
  void StartThreads();
  // Ends the watchdog (its last frame says so), then the callback thread by closing the
  // process socket.
  void StopThreads();
  // An accessor on this board is going away while the board stays (another accessor holds
  // it): the callback thread no longer finds it, nor is still delivering into it on return.
  void ForgetAccessor(const ACC_DEV* accessor);
  // Handles one packet body as the callback thread does (tests and the fuzzer drive it).
  void HandlePacket(std::span<const std::uint8_t> body, bool verbose, std::int64_t receipt_ns);
  BoardStatistics stats;
  // Raises through the manager without stopping the bus. The text is what the registered text
  // (RegisterErrors) cannot know: the registered text is shown with it, so it is never repeated.
  void Raise(int code, int sub, int node, int extra, const std::string& text);
  FieldBusManager* Manager() const { return manager_; }

  // Function blocks, in the order they were attached (machine building only). A block's
  // place is 1-based; a destroyed block leaves its place empty so later places keep theirs.
  static constexpr int kMaxBlocks = 64;
  // The block's place, or 0 when the list is full.
  int AddBlock(VEK_FB* block);
  void RemoveBlock(VEK_FB* block);
  int BlockCount() const { return block_count_.load(std::memory_order_acquire); }
  // The block at a 1-based place; null outside the list (any thread).
  VEK_FB* Block(int place) const;

  // Network scan: the cabling order of line 0 or 1 (node ids, 0 the board itself, 255 ends).
  void SetLineLayout(int line, const std::uint8_t (&layout)[17]);
  bool ScanNetwork();
  // Set when the operator chose the recovery answer; the scan then flashes a missing node.
  static void RequestRecovery(bool on);

 private:
  void RegisterErrors();
  bool SendMappedInput(int entry, int pdo, int kind, std::uint16_t period, bool enable);
  std::string DeviceText(int line, int node) const;

  friend class PacketHandler;
  void CallbackThread();
  void WatchdogThread();
  // Makes n bytes of the process stream (n at most its buffer) available from stream_begin_;
  // 0 or the error code (callback thread).
  int BufferStream(std::size_t n);
  // The accessor of a line and node as the manager has it: from the table the start filled
  // while the threads run, else from the manager (callback thread).
  ACC_DEV* FindAccessor(int line, int node) const;

  FieldBusManager* manager_;
  std::string name_;
  int board_;
  BoardSettings settings_;
  int log_category_ = 0;
  platform::Socket command_;
  platform::Socket process_;
  std::mutex mu_;
  std::vector<MappedInput> mapped_;

  // Flushes on their way to the sender, in a ring: the loop fills slot out_tail_ and publishes
  // it by a release store of out_tail_ + 1; the sender writes slots from out_head_ on and frees
  // each by a release store of out_head_.
  struct OutSlot {
    std::array<std::uint8_t, kReceiveBuffer> bytes{};
    std::size_t size = 0;
  };
  static constexpr std::uint32_t kOutSlots = 16;
  std::array<OutSlot, kOutSlots> out_slots_{};
  std::size_t process_fill_ = 0;  // bytes in slot out_tail_ (loop thread)
  bool handed_over_ = false;      // loop thread
  std::atomic<std::uint32_t> out_tail_{0};
  std::atomic<std::uint32_t> out_head_{0};
  std::atomic<bool> sender_attached_{false};
  bool sender_broken_ = false;  // the sender's thread
  std::atomic<std::uint64_t> dropped_records_{0};
  // The process stream as read (callback thread only): several packets per receive.
  std::array<std::uint8_t, 4 * kReceiveBuffer> stream_{};
  std::size_t stream_begin_ = 0;
  std::size_t stream_end_ = 0;
  // Accessors by line slot (0, 1, 3) and node, filled before the callback thread starts. The
  // callback thread handles each packet under accessors_mu_, which ForgetAccessor takes to
  // clear an accessor's entries.
  std::mutex accessors_mu_;
  std::array<ACC_DEV*, 3 * 128> accessors_{};
  bool accessors_ready_ = false;
  // Time-stamp averaging of stamped process data (callback thread only).
  struct StampRecord {
    std::int64_t host_ns = 0;
    std::uint32_t board_ms = 0;
    std::int64_t average_ms = 0;
    int samples = 0;
  } stamps_;
  platform::Thread callback_thread_;
  platform::Thread watchdog_thread_;
  std::atomic<bool> watchdog_running_{false};
  std::atomic<bool> stopping_{false};
  std::mutex watchdog_mu_;
  std::condition_variable watchdog_cv_;
  std::array<std::atomic<VEK_FB*>, kMaxBlocks> blocks_{};
  std::atomic<int> block_count_{0};
  std::array<std::vector<std::uint8_t>, 2> layouts_;
};

}  // namespace vek
