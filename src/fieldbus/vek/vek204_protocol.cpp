/*
 * Translates between the board's little-endian byte layouts and the program's structures. Outgoing
 * commands are built as frames with a code in front and fields at fixed offsets, and process
 * values as fixed-size records. Incoming packets are walked sub-message by sub-message; each is
 * checked for length, decoded and passed to a visitor before the next is looked at. A sub-message
 * too short for its code is reported and skipped, while a bad length field ends the walk, because
 * the start of the next one is then unknown.
 */
#include "fieldbus/vek/vek204_protocol.h"

#include "platform/byte_order.h"

namespace vek {
namespace {

// Indexed by command code, so the order is fixed and the plain numbers hold the places of codes
// without a name.
constexpr const char* kNames[kCommandCount] = {
    "VEK_GET_VERSION",
    "#VEK_LCAN_NODE_CONFIG",
    "#VEK_WRITE_SDO",
    "#VEK_READ_SDO",
    "VEK_LCAN_OPERATIONAL",
    "VEK_LCAN_REINIT_ALL",
    "VEK_LCAN_CONFIG_DONE",
    "VEK_LCAN_GET_STATUS",
    "VEK_LCAN_GET_ERROR_DETAILS",
    "VEK_BRIDGE_CAN_CONFIG",
    "#VEK_CONF_MAPPED_IN",
    "VEK_BRIDGE_CAN_NG_START",
    "VEK_BRIDGE_NMT_COMMAND",
    "VEK_ETH_WATCHDOG",
    "VEK_UPDATE_MAIN_FIRMWARE",
    "VEK_LCAN_NET_CONFIG",
    "VEK_RESET_BOARD",
    "17",
    "#VEK_FB_NEW",
    "VEK_FB_DELETE",
    "VEK_GET_SET_TEMPERATURE",
    "VEK_GET_SET_DATE_AND_TIME",
    "VEK_WRITE_EEPROM",
    "VEK_READ_EEPROM",
    "VEK_REFRESH_MAPPED_OBJECT",
    "VEK_STOP_CONNECTION",
    "VEK_PDO_TO_PDO_MAP",
    "27",
    "28",
    "29",
    "VEK_SET_BOARD_MODE",
};

// Shortest sub-message that holds every field its code carries.
constexpr std::size_t kHeartbeatSize = 58;
// The sizes follow from the last field read: here three words from offset 28, 28 + 12 = 40.
constexpr std::size_t kLineStateSize = 40;
constexpr std::size_t kBridgeStateSize = 20;
constexpr std::size_t kEmergencySize = 18;
constexpr std::size_t kPdoSize = 16;
// Also compared for equality in WalkPacket, where a length of exactly 20 marks a stamped PDO.
constexpr std::size_t kStampedPdoSize = 20;
constexpr std::size_t kBlockWordsSize = 40;

// Does no bounds check; the caller must have tested the sub-message length first.
std::uint32_t U32(const std::uint8_t* p, std::size_t at) { return platform::LoadLe32(p + at); }

}  // namespace

// An unknown code gives an empty string, not null, so the result can be printed directly.
const char* CommandName(std::uint32_t code) { return code < kCommandCount ? kNames[code] : ""; }

// The code fills the first four bytes, so a request's own fields start at offset 4.
VEK204_FRAME VEK204_FRAME::Request(std::uint32_t code) {
  VEK204_FRAME f;
  f.SetU32(0, code);
  return f;
}
std::uint32_t VEK204_FRAME::Code() const { return platform::LoadLe32(bytes.data()); }
std::uint16_t VEK204_FRAME::U16(std::size_t at) const {
  return platform::LoadLe16(bytes.data() + at);
}
std::uint32_t VEK204_FRAME::U32(std::size_t at) const {
  return platform::LoadLe32(bytes.data() + at);
}
void VEK204_FRAME::SetU16(std::size_t at, std::uint16_t v) {
  platform::StoreLe16(bytes.data() + at, v);
}
void VEK204_FRAME::SetU32(std::size_t at, std::uint32_t v) {
  platform::StoreLe32(bytes.data() + at, v);
}

std::array<std::uint8_t, kRecordSize> EncodeProcessRecord(int line, int node, int number,
                                                          std::uint64_t value) {
  // Zero-filling matters for bytes 6 and 7: QueueRecord compares the first eight bytes to
  // recognise records of the same PDO.
  std::array<std::uint8_t, kRecordSize> r{};
  r[0] = 0x62;
  r[1] = 0x0E;
  r[2] = static_cast<std::uint8_t>(line);
  r[3] = static_cast<std::uint8_t>(node);
  r[4] = static_cast<std::uint8_t>(number);
  r[5] = 8;
  platform::StoreLe64(r.data() + 8, value);
  return r;
}

WalkResult WalkPacket(std::span<const std::uint8_t> body, PacketVisitor& visitor) {
  WalkResult result;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t left = body.size() - at;
    const std::uint8_t* m = body.data() + at;
    const std::uint8_t code = m[0];
    // The length byte counts the whole sub-message, header included. A single byte left at the end
    // has no length and is treated as zero, which also keeps the loop from standing still.
    const std::size_t length = left >= 2 ? m[1] : 0;
    if (length == 0) {
      result.stop = WalkStop::ZeroLength;
      result.remaining = left;
      return result;
    }
    if (length > left) {
      result.stop = WalkStop::Overrun;
      result.remaining = left;
      return result;
    }
    auto too_short = [&](std::size_t need) {
      if (length >= need) return false;
      visitor.OnTooShort(code, length);
      return true;
    };
    switch (code) {
      case 91:
        if (too_short(kHeartbeatSize)) break;
        {
          HeartbeatMsg h;
          h.failure = m[8] != 0;
          // These words start at offset 8 and overlap the temperature and CAN counters; the
          // failure flag tells the visitor which reading applies.
          for (std::size_t i = 0; i < 8; ++i) h.failure_words[i] = U32(m, 8 + 4 * i);
          h.temperature = U32(m, 12);
          for (std::size_t i = 0; i < 8; ++i) h.can_stats[i] = U32(m, 16 + 4 * i);
          h.loop_time = U32(m, 48);
          h.max_loop_time = U32(m, 52);
          h.reset_counter = platform::LoadLe16(m + 56);
          visitor.OnHeartbeat(h);
        }
        break;
      case 94:
        if (too_short(kLineStateSize)) break;
        {
          LineStateMsg s;
          s.general = m[8];
          s.line0_status = U32(m, 12);
          s.line0_error = U32(m, 16);
          s.line1_status = U32(m, 20);
          s.line1_error = U32(m, 24);
          for (std::size_t i = 0; i < 3; ++i) s.info[i] = U32(m, 28 + 4 * i);
          visitor.OnLineState(s);
        }
        break;
      case 95:
        if (too_short(kBridgeStateSize)) break;
        visitor.OnBridgeState({m[8], U32(m, 12), U32(m, 16)});
        break;
      case 96:
        if (too_short(kEmergencySize)) break;
        {
          EmergencyMsg e;
          e.line = m[3];
          e.node = m[4];
          e.code = platform::LoadLe16(m + 10);
          e.reg = m[12];
          for (std::size_t i = 0; i < 5; ++i) e.data[i] = m[13 + i];
          visitor.OnEmergency(e);
        }
        break;
      case 97: {
        if (too_short(kPdoSize)) break;
        PdoDataMsg p;
        p.line = m[3];
        p.node = m[4];
        p.pdo = m[5];
        p.direction = m[6];
        if (p.line == 5 && p.pdo == 255) {
          if (too_short(kBlockWordsSize)) break;
          p.words = 4;
          for (std::size_t i = 0; i < 4; ++i) p.value[i] = platform::LoadLe64(m + 8 + 8 * i);
        } else {
          p.value[0] = platform::LoadLe64(m + 8);
          if (length == kStampedPdoSize) {
            p.stamped = true;
            p.stamp_ms = U32(m, 16);
          }
        }
        // Counts decoded messages, including those the visitor then refuses.
        ++result.pdo_messages;
        visitor.OnPdoData(p);
        break;
      }
      default: {
        const std::size_t n = length < 5 ? length : 5;
        visitor.OnUnknown(code, std::span<const std::uint8_t>(m, n));
        break;
      }
    }
    // Advances by the stated length, not by the bytes decoded, so extra bytes at the end of a
    // sub-message are passed over.
    at += length;
  }
  return result;
}

}  // namespace vek
