#pragma once
// Reads the controller's replies from a byte stream the way the receive thread does: the first
// byte of the transaction id (0xE0-0xFF, else the byte is skipped and the stream resynchronised
// byte by byte), the rest of the header, the length, then the body into a buffer of its own.
// A length beyond the buffer is read whole all the same (so the stream stays in step) but only
// the buffer's worth is kept. No socket and no log here: the caller reads from its socket through
// a ByteSource and logs by the outcome.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fieldbus/modbus/modbus_frame.h"

namespace fieldbus::modbus {

// A blocking stream of bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills the whole buffer: its size on success, 0 when the receive time-out ran out, -1 on an
  // error or when the peer closed. Bytes that arrived before a time-out are delivered first by
  // the next call.
  virtual int ReadExactly(std::span<std::uint8_t> buffer) = 0;
};

enum class ReadOutcome : std::uint8_t {
  Reply,             // a whole frame was read
  FirstByteFailed,   // the first byte could not be read (time-out or error)
  NotStartByte,      // the first byte is no reply start byte; it is dropped
  HeaderFailed,      // the 3 bytes after it could not be read
  BadProtocol,       // protocol id not 0
  LengthFailed,      // the length could not be read
  BodyFailed,        // the body could not be read whole
};

struct ReplyRead {
  ReadOutcome outcome = ReadOutcome::FirstByteFailed;
  int status = 0;                   // the failing read's result (0 time-out, -1 error)
  std::array<std::uint8_t, 4> head{};  // transaction id and protocol id as read so far
  std::uint16_t transaction_id = 0;
  std::size_t length = 0;           // the length field
  bool oversized = false;           // length above kOversizedLength
  std::span<const std::uint8_t> body;  // the kept part of the body (Reply only)
};

class ReplyReader {
 public:
  static constexpr std::size_t kBufferSize = 260;

  // Reads one reply, or fails at the first step that fails. The body stays valid until the next
  // call.
  ReplyRead ReadNext(ByteSource& source);

 private:
  std::array<std::uint8_t, kBufferSize> body_{};
};

}  // namespace fieldbus::modbus
