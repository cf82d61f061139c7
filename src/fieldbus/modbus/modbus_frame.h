#pragma once
// Modbus TCP frames as the host and its controllers exchange them: the poll (read holding
// registers, function 3), the write (write multiple registers, function 0x10), the start-up
// register read, and the replies to all three. Every field is big-endian on the wire. These are
// pure functions over byte spans; every length that comes from the peer is checked against what
// was asked and against the buffer before anything is copied.
//
// Application header (MBAP), 7 bytes: transaction id u16, protocol id u16 (0), length u16 (the
// bytes that follow it, unit id included), unit id u8. The PDU follows: function u8, then data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace fieldbus::modbus {

constexpr std::size_t kMbapSize = 7;
constexpr std::size_t kPollSize = 12;
constexpr std::size_t kWriteSize = 21;
// Unit id and the longest PDU (253 bytes) of the protocol.
constexpr std::size_t kMaxBodySize = 254;
// A reply body's length field is only logged above this (the peer's frames are never so long).
constexpr std::size_t kOversizedLength = 1500;

constexpr std::uint8_t kReadHoldingRegisters = 0x03;
constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
constexpr std::uint8_t kExceptionFlag = 0x80;
constexpr std::uint8_t kControllerUnitId = 255;
// The transaction id of the start-up register read; its high byte is no reply start byte, so a
// late answer is skipped by the receive thread.
constexpr std::uint16_t kStartupReadTransactionId = 0xD0D0;
// Process data of one PDO: four registers.
constexpr std::size_t kPdoBytes = 8;

// The 8 configured bytes of one PDO request, in wire order: transaction id (2), unit id,
// function, start register (2), register count (2).
using RequestBytes = std::array<std::uint8_t, 8>;

// A request packed most significant byte first into 64 bits (byte 0 of the request is the top
// byte), so that one atomic word holds it.
constexpr std::uint64_t PackRequest(const RequestBytes& bytes) {
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return v;
}
constexpr RequestBytes UnpackRequest(std::uint64_t v) {
  RequestBytes bytes{};
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return bytes;
}

// Poll of a receive PDO: the request's transaction id, protocol 0, length 6, then the request's
// unit id, function, start register and count as configured.
std::array<std::uint8_t, kPollSize> EncodePoll(const RequestBytes& request);

// Write of a transmit PDO: the request's transaction id, protocol 0, length 15, its unit id,
// function, start register and count, byte count 8, then the eight value bytes as four
// registers, each high byte first (value bytes 1, 0, 3, 2, 5, 4, 7, 6; value byte 0 is the
// least significant byte of the process data).
std::array<std::uint8_t, kWriteSize> EncodeWrite(const RequestBytes& request, std::uint64_t value);

// Read holding registers with the given transaction id and unit id.
std::array<std::uint8_t, kPollSize> EncodeReadHolding(std::uint16_t transaction_id,
                                                      std::uint8_t unit_id, std::uint16_t start,
                                                      std::uint16_t count);

// Replies as the receive thread reads them, field by field.

// The first byte of a transaction id that the receive thread accepts (0xE0-0xFF: the polls and
// writes of the controllers' PDOs).
constexpr bool IsReplyStartByte(std::uint8_t b) { return b >= 0xE0; }

// The receive PDO (0-based) that a reply's transaction id names: the low 4 bits of its first
// byte, 1-8. -1 for any other transaction id (low nibble 0 or above 8, or no reply start byte).
int ReplyPdoIndex(std::uint16_t transaction_id);

enum class BodyStatus : std::uint8_t {
  Ok,
  Truncated,    // the body ends before its fields (unit id, function, byte count, exception code)
  BadUnitId,    // not 255
  BadFunction,  // not 3, 0x10, 0x83 or 0x90
};

struct ReplyBody {
  std::uint8_t unit_id = 0;
  std::uint8_t function = 0;
  // Exception replies (function with bit 7 set): the exception code.
  std::uint8_t exception_code = 0;
  // Function 3: the byte count the peer announced, and the data bytes actually present in the
  // body up to that count and to the 8 bytes of a PDO; the rest of data is zero.
  std::uint8_t byte_count = 0;
  std::uint8_t data_size = 0;
  std::size_t present_size = 0;                // data bytes in the body after the byte count
  std::array<std::uint8_t, kPdoBytes> data{};  // as received: registers high byte first
  bool IsException() const { return (function & kExceptionFlag) != 0; }
};

struct BodyResult {
  BodyStatus status = BodyStatus::Truncated;
  ReplyBody body;
};

// Interprets the body that follows the length field (unit id, function, data).
BodyResult ParseReplyBody(std::span<const std::uint8_t> body);

// The eight data bytes of a read reply as the PDO's process data: every complete register of
// the byte count turned to host order (pairs 0-1, 2-3, 4-5, 6-7), the value least significant
// byte first. Bytes beyond data_size are zero.
std::uint64_t PdoValueFromReply(const ReplyBody& body);

// What a reply means for the accessor.
enum class ReplyKind : std::uint8_t {
  Exception,  // the controller refused the request: function and exception code
  PdoValue,   // a poll's answer: the value of receive PDO pdo_index
  WriteEcho,  // a write's answer
  Ignored,    // a poll's answer whose transaction id names no receive PDO 1-8
};

struct ReplyAction {
  ReplyKind kind = ReplyKind::Ignored;
  int pdo_index = -1;
  std::uint64_t value = 0;
};

// A read reply answers its poll when its byte count is twice the registers the poll asked
// (at most the 4 of a PDO) and the body holds every byte it announces. A reply that does not
// is refused whole: half of it would leave the rest of the PDO zero until the next poll.
bool ReplyFitsPoll(const ReplyBody& body, std::size_t registers_asked);

// Interprets a parsed body (status Ok) with its transaction id.
ReplyAction InterpretReply(std::uint16_t transaction_id, const ReplyBody& body);

// A whole reply frame.

enum class DecodeStatus : std::uint8_t {
  Ok,
  Incomplete,  // more bytes are needed
  Invalid,     // protocol id not 0, or a length field that no reply can have
};

struct DecodedReply {
  DecodeStatus status = DecodeStatus::Incomplete;
  std::size_t size = 0;  // bytes of the frame (Ok only)
  std::uint16_t transaction_id = 0;
  std::uint16_t protocol_id = 0;
  std::uint16_t length = 0;
  BodyResult body;  // Ok only
};

// Decodes the frame at the start of `in`.
DecodedReply DecodeReply(std::span<const std::uint8_t> in);

// The start-up register read.

enum class ReadReplyStatus : std::uint8_t {
  Ok,
  Incomplete,   // the 9 bytes of header, function and byte count are not all there
  Exception,    // function 0x83: the frame ends after the exception code
  WrongFrame,   // another transaction id, protocol, unit id or function
  BadLength,    // the length field does not match the byte count
  WrongCount,   // the byte count is not what was asked
};

struct ReadReplyHead {
  ReadReplyStatus status = ReadReplyStatus::Incomplete;
  std::uint8_t byte_count = 0;      // data bytes announced (Ok, WrongCount)
  std::size_t remaining = 0;        // bytes of the frame still to read after the first 9
  std::uint8_t exception_code = 0;  // Exception
};

constexpr std::size_t kReadReplyHeadSize = 9;

// Checks the first 9 bytes of the reply to a read of `expected_bytes` bytes (transaction id,
// protocol, length, unit id, function, byte count). `remaining` tells how many bytes the frame
// still holds (so that a reply that is refused is still read whole and the stream stays in
// step); it is 0 when the length field cannot be trusted.
ReadReplyHead CheckReadReplyHead(std::span<const std::uint8_t> head, std::uint16_t transaction_id,
                                 std::uint8_t unit_id, std::size_t expected_bytes);

}  // namespace fieldbus::modbus
