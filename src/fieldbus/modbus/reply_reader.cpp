#include "fieldbus/modbus/reply_reader.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace fieldbus::modbus {

ReplyRead ReplyReader::ReadNext(ByteSource& source) {
  ReplyRead r;
  int st = source.ReadExactly(std::span(r.head).first(1));
  if (st != 1) {
    r.status = st;
    r.outcome = ReadOutcome::FirstByteFailed;
    return r;
  }
  if (!IsReplyStartByte(r.head[0])) {
    r.outcome = ReadOutcome::NotStartByte;
    return r;
  }
  st = source.ReadExactly(std::span(r.head).subspan(1, 3));
  if (st != 3) {
    r.status = st;
    r.outcome = ReadOutcome::HeaderFailed;
    return r;
  }
  r.transaction_id = platform::LoadBe16(r.head.data());
  if (platform::LoadBe16(r.head.data() + 2) != 0) {
    r.outcome = ReadOutcome::BadProtocol;
    return r;
  }
  std::array<std::uint8_t, 2> length{};
  st = source.ReadExactly(length);
  if (st != 2) {
    r.status = st;
    r.outcome = ReadOutcome::LengthFailed;
    return r;
  }
  r.length = platform::LoadBe16(length.data());
  r.oversized = r.length > kOversizedLength;
  // The body goes into the buffer; what lies beyond it is read and dropped.
  const std::size_t kept = std::min(r.length, body_.size());
  if (kept > 0) {
    st = source.ReadExactly(std::span(body_).first(kept));
    if (st != static_cast<int>(kept)) {
      r.status = st;
      r.outcome = ReadOutcome::BodyFailed;
      return r;
    }
  }
  std::array<std::uint8_t, 64> drop{};
  for (std::size_t left = r.length - kept; left > 0;) {
    const std::size_t n = std::min(left, drop.size());
    st = source.ReadExactly(std::span(drop).first(n));
    if (st != static_cast<int>(n)) {
      r.status = st;
      r.outcome = ReadOutcome::BodyFailed;
      return r;
    }
    left -= n;
  }
  r.body = std::span<const std::uint8_t>(body_).first(kept);
  r.outcome = ReadOutcome::Reply;
  return r;
}

}  // namespace fieldbus::modbus
