#include "fieldbus/modbus/modbus_frame.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace fieldbus::modbus {

namespace {

constexpr std::uint16_t kPollLength = 6;    // unit id, function, start (2), count (2)
constexpr std::uint16_t kWriteLength = 15;  // the same, byte count, 8 value bytes
constexpr std::uint8_t kWriteByteCount = 8;

// MBAP fields of a request; the unit id is written by the caller.
void PutHeader(std::span<std::uint8_t> out, std::uint16_t transaction_id, std::uint16_t length) {
  platform::StoreBe16(out.data() + 0, transaction_id);
  platform::StoreBe16(out.data() + 2, 0);
  platform::StoreBe16(out.data() + 4, length);
}

}  // namespace

std::array<std::uint8_t, kPollSize> EncodePoll(const RequestBytes& request) {
  std::array<std::uint8_t, kPollSize> frame{};
  PutHeader(frame, static_cast<std::uint16_t>((request[0] << 8) | request[1]), kPollLength);
  std::copy(request.begin() + 2, request.end(), frame.begin() + 6);
  return frame;
}

std::array<std::uint8_t, kWriteSize> EncodeWrite(const RequestBytes& request, std::uint64_t value) {
  std::array<std::uint8_t, kWriteSize> frame{};
  PutHeader(frame, static_cast<std::uint16_t>((request[0] << 8) | request[1]), kWriteLength);
  std::copy(request.begin() + 2, request.end(), frame.begin() + 6);
  frame[12] = kWriteByteCount;
  for (std::size_t reg = 0; reg < 4; ++reg) {
    const auto word = static_cast<std::uint16_t>(value >> (16 * reg));
    platform::StoreBe16(frame.data() + 13 + 2 * reg, word);
  }
  return frame;
}

std::array<std::uint8_t, kPollSize> EncodeReadHolding(std::uint16_t transaction_id,
                                                      std::uint8_t unit_id, std::uint16_t start,
                                                      std::uint16_t count) {
  std::array<std::uint8_t, kPollSize> frame{};
  PutHeader(frame, transaction_id, kPollLength);
  frame[6] = unit_id;
  frame[7] = kReadHoldingRegisters;
  platform::StoreBe16(frame.data() + 8, start);
  platform::StoreBe16(frame.data() + 10, count);
  return frame;
}

int ReplyPdoIndex(std::uint16_t transaction_id) {
  const auto first = static_cast<std::uint8_t>(transaction_id >> 8);
  if (!IsReplyStartByte(first)) return -1;
  const int pdo = first & 0x0F;
  return pdo >= 1 && pdo <= 8 ? pdo - 1 : -1;
}

BodyResult ParseReplyBody(std::span<const std::uint8_t> body) {
  BodyResult r;
  if (body.size() < 2) return r;  // Truncated
  r.body.unit_id = body[0];
  r.body.function = body[1];
  if (r.body.unit_id != kControllerUnitId) {
    r.status = BodyStatus::BadUnitId;
    return r;
  }
  switch (r.body.function) {
    case kReadHoldingRegisters:
    case kWriteMultipleRegisters:
    case kReadHoldingRegisters | kExceptionFlag:
    case kWriteMultipleRegisters | kExceptionFlag:
      break;
    default:
      r.status = BodyStatus::BadFunction;
      return r;
  }
  if (r.body.IsException()) {
    if (body.size() < 3) return r;  // Truncated
    r.body.exception_code = body[2];
  } else if (r.body.function == kReadHoldingRegisters) {
    if (body.size() < 3) return r;  // Truncated
    r.body.byte_count = body[2];
    // The peer's byte count bounds nothing until it is checked against the body and the PDO.
    const std::size_t present = body.size() - 3;
    r.body.present_size = present;
    const std::size_t n =
        std::min({static_cast<std::size_t>(r.body.byte_count), present, kPdoBytes});
    std::copy_n(body.begin() + 3, n, r.body.data.begin());
    r.body.data_size = static_cast<std::uint8_t>(n);
  }
  r.status = BodyStatus::Ok;
  return r;
}

std::uint64_t PdoValueFromReply(const ReplyBody& body) {
  std::array<std::uint8_t, kPdoBytes> bytes = body.data;
  for (std::size_t i = 0; i + 1 < kPdoBytes; i += 2) {
    if (body.byte_count >= i + 2) std::swap(bytes[i], bytes[i + 1]);
  }
  std::uint64_t v = 0;
  for (std::size_t i = kPdoBytes; i-- > 0;) v = (v << 8) | bytes[i];
  return v;
}

bool ReplyFitsPoll(const ReplyBody& body, std::size_t registers_asked) {
  const std::size_t announced = body.byte_count;
  return registers_asked * 2 <= kPdoBytes && announced == registers_asked * 2 &&
         body.present_size >= announced;
}

ReplyAction InterpretReply(std::uint16_t transaction_id, const ReplyBody& body) {
  ReplyAction a;
  if (body.IsException()) {
    a.kind = ReplyKind::Exception;
    return a;
  }
  if (body.function == kWriteMultipleRegisters) {
    a.kind = ReplyKind::WriteEcho;
    return a;
  }
  a.pdo_index = ReplyPdoIndex(transaction_id);
  if (a.pdo_index < 0) return a;  // Ignored
  a.kind = ReplyKind::PdoValue;
  a.value = PdoValueFromReply(body);
  return a;
}

DecodedReply DecodeReply(std::span<const std::uint8_t> in) {
  DecodedReply r;
  if (in.size() < 6) return r;  // Incomplete
  r.transaction_id = platform::LoadBe16(in.data());
  r.protocol_id = platform::LoadBe16(in.data() + 2);
  r.length = platform::LoadBe16(in.data() + 4);
  if (r.protocol_id != 0 || r.length < 2 || r.length > kMaxBodySize) {
    r.status = DecodeStatus::Invalid;
    return r;
  }
  if (in.size() < 6u + r.length) return r;  // Incomplete
  r.body = ParseReplyBody(in.subspan(6, r.length));
  r.size = 6u + r.length;
  r.status = DecodeStatus::Ok;
  return r;
}

ReadReplyHead CheckReadReplyHead(std::span<const std::uint8_t> head, std::uint16_t transaction_id,
                                 std::uint8_t unit_id, std::size_t expected_bytes) {
  ReadReplyHead r;
  if (head.size() < kReadReplyHeadSize) return r;  // Incomplete
  const std::uint16_t length = platform::LoadBe16(head.data() + 4);
  const std::uint8_t function = head[7];
  // The frame's bytes after the first 9, when its length field is plausible at all.
  if (length >= 3 && length <= kMaxBodySize) r.remaining = length - 3u;
  if (platform::LoadBe16(head.data()) != transaction_id ||
      platform::LoadBe16(head.data() + 2) != 0 || head[6] != unit_id) {
    r.status = ReadReplyStatus::WrongFrame;
    return r;
  }
  if (function == (kReadHoldingRegisters | kExceptionFlag)) {
    r.exception_code = head[8];
    r.status = length == 3 ? ReadReplyStatus::Exception : ReadReplyStatus::BadLength;
    return r;
  }
  if (function != kReadHoldingRegisters) {
    r.status = ReadReplyStatus::WrongFrame;
    return r;
  }
  r.byte_count = head[8];
  if (length != r.byte_count + 3u) {
    r.status = ReadReplyStatus::BadLength;
    return r;
  }
  r.status = r.byte_count == expected_bytes ? ReadReplyStatus::Ok : ReadReplyStatus::WrongCount;
  return r;
}

}  // namespace fieldbus::modbus
