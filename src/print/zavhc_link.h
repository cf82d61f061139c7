#pragma once
// The link to the head controllers (`ZavHC`): per controller one command connection (32-byte
// blocks answered by one little-endian word or the command's own bytes), one log connection
// (128-byte records) and one data connection per head channel, addressed "1.<n>.<i>.1" or, with
// virtual controllers, "127.0.0.1" with the ports moved by (n - 1) x 1000; every address goes
// through the address map. Controllers are numbered 1 to 8 in texts and indexed 0 to 7 here.
//
// Command sockets time out (a silent controller cannot hold its lock, a broadcast or the
// disconnect), and a command socket whose exchange timed out is closed: its stream is out of
// step. Data sockets time out on sending only (their acknowledgement thread waits between jobs).
// Connects back off between tries. A package that a controller does not take is sent a limited
// number of times, after which the controller goes on with its own version.
//
// Threads: the connect threads of ZavHC_ConnectAll, one log thread per controller and one
// acknowledgement thread per data channel; exchanges from any thread under the controller's lock
// (broadcasts under all eight, taken in one wait). The tables are atomics or guarded.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/socket.h"
#include "platform/sync.h"
#include "print/head_host.h"

namespace print {

using SocketPtr = std::shared_ptr<platform::Socket>;

inline constexpr int kCommandPort = 50000;
inline constexpr int kLogPort = 50100;
inline constexpr int kFirstDataPort = 50001;
inline constexpr std::size_t kCommandBlockSize = 32;
inline constexpr std::size_t kLogRecordSize = 128;

// Eight little-endian words, word 0 the command code.
struct HeadControllerCommandBlock {
  std::array<std::uint8_t, kCommandBlockSize> bytes{};
  explicit HeadControllerCommandBlock(std::int32_t code = 0) { SetWord(0, code); }
  void SetWord(int n, std::int32_t value);
  std::int32_t Word(int n) const;
};

// Where a connection of controller n (1 to 8) on interface i goes, before the address map.
struct HeadAddress {
  std::string host;
  int port = 0;
};
HeadAddress ControllerAddress(int controller_number, int interface_number, int port,
                              bool virtual_heads);
// Decodes a head position code: controller index and channel from the digits 1 to 8 only; any
// other code (a zero digit, 9, above 88) is no head.
bool DecodeHeadCode(int code, int* controller, int* channel);

// The interface of a channel's data port: (channel AND 1) + 1.
inline int DataInterface(int channel) { return (channel & 1) + 1; }

// The link's process-wide state.
struct ZavHcLink {
  std::mutex lock[kHeadControllers];  // one controller's command exchange

  std::mutex sockets_mu;  // the socket slots below
  SocketPtr command[kHeadControllers];
  SocketPtr log[kHeadControllers];
  SocketPtr data[kHeadControllers][kHeadChannels];

  std::atomic<std::int32_t> channel_mask[kHeadControllers]{};
  // The heads switched on by the heads diagnostics' heads-power command (bit c = channel c).
  std::atomic<std::int32_t> heads_power_mask[kHeadControllers]{};
  std::atomic<std::int32_t> colour_rows{0};
  std::atomic<std::uint8_t> channel_state[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> status_words[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> error_flags[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> report3[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> temperature[kHeadControllers][kHeadChannels]{};
  std::atomic<std::int32_t> report5[kHeadControllers][kHeadChannels]{};
  std::atomic<std::uint8_t> report5_bytes[kHeadControllers][kHeadChannels]{};
  std::atomic<int> log_category[kHeadControllers]{};
  // Copied from the settings when the link starts, for threads that must not read them all.
  std::atomic<bool> virtual_heads{false};
  std::atomic<int> number_of_colors{1};
  std::atomic<bool> boards_power{true};

  platform::Event ack_event[kHeadControllers][kHeadChannels];  // auto-reset, set by byte 4

  // The package in memory while ZavHC_ConnectAll runs.
  std::atomic<std::int32_t> package_version{0};
  std::vector<std::uint8_t> package;  // written before the connect threads start

  // Log and acknowledgement threads running (ZavHC_Disconnect waits for them to end).
  std::atomic<int> threads{0};

  // Time-outs (milliseconds): a command's reply, a data send.
  std::atomic<int> command_timeout_ms{10'000};
  std::atomic<int> data_send_timeout_ms{30'000};
  std::atomic<int> package_tries{3};
  std::atomic<int> package_retry_ms{12'000};
  // Connect time-outs in seconds of the command, log and data ports.
  std::atomic<int> command_connect_s{120};
  std::atomic<int> log_connect_s{10};
  std::atomic<int> data_connect_s{60};
};
ZavHcLink& Link();

// The head state and status text (head_control.h has their values).
std::int32_t HeadState();
void SetHeadState(std::int32_t state);

// The socket in a slot now (null when not connected).
SocketPtr CommandSocket(int k);
SocketPtr DataSocket(int k, int c);
// Closes and clears a command socket whose stream is out of step (a time-out).
void DropCommandSocket(int k, const SocketPtr& socket);

// True when the address map should move the link's ports: PLX_HC_PORT_BASE (read once) moves
// 127.0.0.1 port p of every controller to p + base - 50000. Applied by ZavHC_ConnectAll.
void ApplyHeadControllerPortBase();

}  // namespace print

// Connects controller n on interface i to a port, trying until the time-out; null on failure.
print::SocketPtr ZavHC_Connect(int controller_number, int interface_number, int port,
                               int timeout_s);
// Reads or writes exactly count bytes; the count, or 0 on failure (a time-out included, which
// *timed_out tells when given). k is the controller index for the log, -1 for none.
int ZavHC_Read(platform::Socket& socket, void* buffer, int count, int k, bool* timed_out = nullptr);
int ZavHC_Write(platform::Socket& socket, const void* buffer, int count, int k,
                bool* timed_out = nullptr);
// Starts the head-controller programs (virtual mode), connects every controller in use and
// returns when every connect thread has ended.
void ZavHC_ConnectAll();
int ZavHC_ConnectThread(int k);
int ZavHC_LogThread(int k);
// Handles one record of the log channel of controller k (the log thread's body, exposed for
// record-level tests).
void ZavHC_HandleLogRecord(int k, std::span<const std::uint8_t> record);
void ZavHC_Disconnect();
void ZavHC_ReleaseLocks(int first, int end);
