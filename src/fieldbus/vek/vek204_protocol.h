#pragma once
// The VEK204 board's wire formats: the 64-byte command frames of port 50000, the 16-byte process
// records the host writes on port 50001 and the packets of sub-messages the board streams back.
// Everything is little-endian and encoded field by field.
//
// The packet walk is pure: it checks every length against the body before it reads and hands
// each sub-message, decoded, to a visitor. Both sides (host and board simulator) use the frame
// helpers; the simulator decodes requests by its own code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vek {

constexpr int kCommandPort = 50000;
constexpr int kProcessPort = 50001;
constexpr std::size_t kFrameSize = 64;
constexpr std::size_t kRecordSize = 16;
constexpr std::size_t kReceiveBuffer = 4096;  // the host's packet buffer
constexpr std::size_t kOversizedPacket = 1500;
constexpr int kCommandCount = 31;
// The fixed code "VEK_RESET_BOARD" carries; the board resets only on this value.
constexpr std::uint32_t kResetCode = 0x52534554;  // "TESR"

enum VEK_CMD : std::uint32_t {
  kGetVersion = 0,
  kNodeConfig = 1,
  kWriteSdo = 2,
  kReadSdo = 3,
  kOperational = 4,
  kReinitAll = 5,
  kConfigDone = 6,
  kGetStatus = 7,
  kGetErrorDetails = 8,
  kConfMappedIn = 10,
  kEthWatchdog = 13,
  kUpdateMainFirmware = 14,
  kNetConfig = 15,
  kResetBoard = 16,
  kFbNew = 18,
  kStopConnection = 25,
  kPdoToPdoMap = 26,
  kSetBoardMode = 30,
};

// The command's name as logged ('#' first for a quiet command); "" outside 0-30.
const char* CommandName(std::uint32_t code);

struct VEK204_FRAME {
  std::array<std::uint8_t, kFrameSize> bytes{};

  static VEK204_FRAME Request(std::uint32_t code);
  std::uint32_t Code() const;
  std::uint8_t Status() const { return bytes[0]; }
  std::uint8_t U8(std::size_t at) const { return bytes[at]; }
  std::uint16_t U16(std::size_t at) const;
  std::uint32_t U32(std::size_t at) const;
  void SetU8(std::size_t at, std::uint8_t v) { bytes[at] = v; }
  void SetU16(std::size_t at, std::uint16_t v);
  void SetU32(std::size_t at, std::uint32_t v);
};

// One host-to-board process record (a transmit PDO, or a function-block input on line 5).
std::array<std::uint8_t, kRecordSize> EncodeProcessRecord(int line, int node, int number,
                                                          std::uint64_t value);

struct HeartbeatMsg {
  bool failure = false;
  std::array<std::uint32_t, 8> failure_words{};  // u32 at 8..36
  std::uint32_t temperature = 0;                 // u32 at 12
  std::array<std::uint32_t, 8> can_stats{};      // u32 at 16..44
  std::uint32_t loop_time = 0;
  std::uint32_t max_loop_time = 0;
  std::uint16_t reset_counter = 0;
};
struct LineStateMsg {
  std::uint8_t general = 0;
  std::uint32_t line0_status = 0, line0_error = 0, line1_status = 0, line1_error = 0;
  std::array<std::uint32_t, 3> info{};
};
struct BridgeStateMsg {
  std::uint8_t error = 0;
  std::uint32_t status = 0;
  std::uint32_t power_error = 0;
};
struct EmergencyMsg {
  int line = 0;
  int node = 0;
  std::uint16_t code = 0;
  std::uint8_t reg = 0;
  std::array<std::uint8_t, 5> data{};
};
struct PdoDataMsg {
  int line = 0;
  int node = 0;
  int pdo = 0;
  int direction = 0;
  int words = 1;  // 4 for PDO 255 on line 5
  std::array<std::uint64_t, 4> value{};
  bool stamped = false;
  std::uint32_t stamp_ms = 0;
};

// What the walk found wrong with a packet; the walk stops at the first of these.
enum class WalkStop : std::uint8_t { Done, ZeroLength, Overrun };

class PacketVisitor {
 public:
  virtual ~PacketVisitor() = default;
  virtual void OnHeartbeat(const HeartbeatMsg&) {}
  virtual void OnLineState(const LineStateMsg&) {}
  virtual void OnBridgeState(const BridgeStateMsg&) {}
  virtual void OnEmergency(const EmergencyMsg&) {}
  virtual void OnPdoData(const PdoDataMsg&) {}
  // An unknown code, or a known one shorter than its fields: the five first bytes (missing ones 0).
  virtual void OnUnknown(std::uint8_t code, std::span<const std::uint8_t> head) { (void)code, (void)head; }
  virtual void OnTooShort(std::uint8_t code, std::size_t length) { (void)code, (void)length; }
};

struct WalkResult {
  WalkStop stop = WalkStop::Done;
  std::size_t remaining = 0;  // body bytes left where the walk stopped
  int pdo_messages = 0;       // code-97 sub-messages dispatched
};

// Walks the sub-messages of one packet body. A sub-message of length 0 or one longer than the
// bytes left ends the walk; one shorter than its code's fields is reported and skipped.
WalkResult WalkPacket(std::span<const std::uint8_t> body, PacketVisitor& visitor);

}  // namespace vek
