/*
 * Checks the byte-level half of the Modbus TCP exchange on literal byte strings, with no socket,
 * thread or clock. Requests are encoded and compared byte for byte. Replies go the other way: a
 * transaction id is mapped to a PDO index, a body is parsed with its sizes bounded, and a whole
 * frame is cut from a stream. The head of the start-up read's reply is judged before its data is
 * read. The tests share just the two request constants and ToVector, so they can run in any order.
 */
#include "fieldbus/modbus/modbus_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace fieldbus::modbus;
using Bytes = std::vector<std::uint8_t>;

// The encoders return arrays whose length depends on the request (12 bytes for a read, 21 for a
// write of four registers). As vectors they all compare with a Bytes literal.
template <std::size_t N>
Bytes ToVector(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Receive PDO 1 of the controller: transaction 0xE100, unit 255, function 3, start 0, count 4.
constexpr RequestBytes kPoll1 = {0xE1, 0x00, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x04};
// Transmit PDO 2: 0xF200, unit 255, function 0x10, start 104, count 4.
constexpr RequestBytes kWrite2 = {0xF2, 0x00, 0xFF, 0x10, 0x00, 0x68, 0x00, 0x04};

// The length field counts what follows it: 6 for a read (unit, function, start, count), and 6 + 1
// + 8 = 15 = 0x0F for a write with its byte count and four registers.
TEST(ModbusFrame, RequestsCarryTheConfiguredBytesBigEndian) {
  EXPECT_EQ(ToVector(EncodePoll(kPoll1)),
            (Bytes{0xE1, 0x00, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x04}));
  // Process data bytes 0..7 = 11 22 33 44 55 66 77 88 (value byte 0 least significant) go out
  // as registers high byte first: bytes 1, 0, 3, 2, 5, 4, 7, 6.
  EXPECT_EQ(ToVector(EncodeWrite(kWrite2, 0x8877665544332211ull)),
            (Bytes{0xF2, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFF, 0x10, 0x00, 0x68, 0x00, 0x04, 0x08,
                   0x22, 0x11, 0x44, 0x33, 0x66, 0x55, 0x88, 0x77}));
  EXPECT_EQ(ToVector(EncodeReadHolding(kStartupReadTransactionId, 255, 12, 18)),
            (Bytes{0xD0, 0xD0, 0x00, 0x00, 0x00, 0x06, 0xFF, 0x03, 0x00, 0x0C, 0x00, 0x12}));
  EXPECT_EQ(UnpackRequest(PackRequest(kWrite2)), kWrite2);
  // Byte 0 of the request becomes the most significant byte of the packed value, so the constant
  // reads in wire order.
  EXPECT_EQ(PackRequest(kPoll1), 0xE100FF0300000004ull);
}

// The index is the nibble less one, and the low byte of the id plays no part: 0xE2FF gives 2 - 1 =
// 1. The high nibble counts too: 0x0100 has a valid low nibble and still yields -1.
TEST(ModbusFrame, ReplyPdoComesFromTheLowNibbleOfTheFirstTransactionByte) {
  const struct { std::uint16_t id; int pdo; } cases[] = {
      {0xE100, 0}, {0xE2FF, 1}, {0xE800, 7}, {0xF100, 0}, {0xF300, 2},
      {0xE000, -1},  // low nibble 0 would be PDO index -1
      {0xE900, -1}, {0xEF00, -1}, {0xD0D0, -1}, {0x0100, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ReplyPdoIndex(c.id), c.pdo);
  }
}

// A body starts at the unit id, after the six header bytes. The usable size is the smallest of the
// claimed byte count, the bytes present and the 8 a PDO holds: 250 claimed with 2 present gives 2,
// and 10 with 10 present gives 8.
TEST(ModbusFrame, ReplyBodiesAreBoundedByTheirOwnLengthAndThePdo) {
  const struct {
    const char* what;
    Bytes body;
    BodyStatus status;
    // byte_count is what the reply claims, data_size what may really be used; they differ when the
    // claim is too large.
    std::uint8_t byte_count, data_size;
    std::uint64_t value;
  } cases[] = {
      {"four registers", {0xFF, 0x03, 0x08, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
       BodyStatus::Ok, 8, 8, 0x0708050603040102ull},
      {"byte count 250 for a body of 2 data bytes", {0xFF, 0x03, 250, 0x12, 0x34},
       BodyStatus::Ok, 250, 2, 0x1234},
      {"more data than a PDO holds", {0xFF, 0x03, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       BodyStatus::Ok, 10, 8, 0x0708050603040102ull},
      {"odd byte count: the last byte stays as received", {0xFF, 0x03, 3, 0xAA, 0xBB, 0xCC},
       BodyStatus::Ok, 3, 3, 0xCCAABBull},
      {"byte count 0", {0xFF, 0x03, 0}, BodyStatus::Ok, 0, 0, 0},
      {"write echo", {0xFF, 0x10, 0x00, 0x64, 0x00, 0x04}, BodyStatus::Ok, 0, 0, 0},
      {"empty body", {}, BodyStatus::Truncated, 0, 0, 0},
      {"unit id only", {0xFF}, BodyStatus::Truncated, 0, 0, 0},
      {"read without byte count", {0xFF, 0x03}, BodyStatus::Truncated, 0, 0, 0},
      {"exception without code", {0xFF, 0x83}, BodyStatus::Truncated, 0, 0, 0},
      {"unit id 1", {0x01, 0x03, 0x02, 0, 0}, BodyStatus::BadUnitId, 0, 0, 0},
      {"function 4", {0xFF, 0x04, 0x02, 0, 0}, BodyStatus::BadFunction, 0, 0, 0},
      {"exception of function 4", {0xFF, 0x84, 0x02}, BodyStatus::BadFunction, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BodyResult r = ParseReplyBody(c.body);
    ASSERT_EQ(r.status, c.status);
    // After a refused body only the status is checked, so the remaining columns of those rows are
    // not compared.
    if (r.status != BodyStatus::Ok) continue;
    EXPECT_EQ(r.body.byte_count, c.byte_count);
    EXPECT_EQ(r.body.data_size, c.data_size);
    EXPECT_EQ(PdoValueFromReply(r.body), c.value);
  }
  // An exception reply sets the top bit of the function code (0x03 becomes 0x83), and the next
  // byte is the exception code instead of a byte count.
  const BodyResult ex = ParseReplyBody(Bytes{0xFF, 0x83, 0x02});
  ASSERT_EQ(ex.status, BodyStatus::Ok);
  EXPECT_TRUE(ex.body.IsException());
  EXPECT_EQ(ex.body.function, 0x83);
  EXPECT_EQ(ex.body.exception_code, 2);
}

TEST(ModbusFrame, DecodeReplyNeedsTheWholeFrameAndAPlausibleLength) {
  const Bytes frame = {0xE2, 0x00, 0x00, 0x00, 0x00, 0x07, 0xFF,
                       0x03, 0x04, 0x12, 0x34, 0x56, 0x78};
  // Each proper prefix, from 0 to 12 of the 13 bytes, must ask for more data rather than be
  // refused, since TCP may deliver a frame in pieces.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(DecodeReply(std::span(frame).first(n)).status, DecodeStatus::Incomplete);
  }
  // With two frames back to back, the reported size must stop at 13, where the second one begins.
  Bytes two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  const DecodedReply r = DecodeReply(two);
  ASSERT_EQ(r.status, DecodeStatus::Ok);
  EXPECT_EQ(r.size, frame.size());
  EXPECT_EQ(r.transaction_id, 0xE200);
  EXPECT_EQ(PdoValueFromReply(r.body.body), 0x56781234ull);  // registers 0x1234, 0x5678

  // The header alone is enough to refuse: three rows end after the length field and are still
  // Invalid, not Incomplete. Length 1 cannot hold both unit id and function; 255 is one above the
  // protocol's limit of 254.
  const struct { const char* what; Bytes frame; } invalid[] = {
      {"protocol 1", {0xE1, 0x00, 0x00, 0x01, 0x00, 0x03, 0xFF, 0x83, 0x02}},
      {"length 1", {0xE1, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF}},
      {"length 0", {0xE1, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"length 255", {0xE1, 0x00, 0x00, 0x00, 0x00, 0xFF}},
      {"length 65535", {0xE1, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DecodeReply(c.frame).status, DecodeStatus::Invalid);
  }
}

// The nine head bytes already include three that the length field counts, so the rest is length -
// 3: 39 leaves 36, and 253 leaves 250. Refused replies report it too, so that a caller can read
// them to their end and stay in step. Where length and byte count disagree, the length decides: 9
// leaves 6. A length beyond any frame leaves 0.
TEST(ModbusFrame, StartupReadReplyIsCheckedBeforeItsDataIsTrusted) {
  // The reply to a read of 36 bytes (18 registers).
  const struct {
    const char* what;
    Bytes head;
    ReadReplyStatus status;
    std::size_t remaining;
  } cases[] = {
      {"as asked", {0xD0, 0xD0, 0, 0, 0, 39, 0xFF, 0x03, 36}, ReadReplyStatus::Ok, 36},
      {"byte count 250 for 36", {0xD0, 0xD0, 0, 0, 0, 253, 0xFF, 0x03, 250},
       ReadReplyStatus::WrongCount, 250},
      {"byte count 2 for 36", {0xD0, 0xD0, 0, 0, 0, 5, 0xFF, 0x03, 2},
       ReadReplyStatus::WrongCount, 2},
      {"length disagrees with the byte count", {0xD0, 0xD0, 0, 0, 0, 9, 0xFF, 0x03, 36},
       ReadReplyStatus::BadLength, 6},
      {"length beyond any frame", {0xD0, 0xD0, 0, 0, 0xFF, 0xFF, 0xFF, 0x03, 36},
       ReadReplyStatus::BadLength, 0},
      {"exception 2", {0xD0, 0xD0, 0, 0, 0, 3, 0xFF, 0x83, 0x02}, ReadReplyStatus::Exception, 0},
      {"a poll's reply", {0xE1, 0x00, 0, 0, 0, 11, 0xFF, 0x03, 8}, ReadReplyStatus::WrongFrame, 8},
      {"protocol 1", {0xD0, 0xD0, 0, 1, 0, 39, 0xFF, 0x03, 36}, ReadReplyStatus::WrongFrame, 36},
      {"unit id 1", {0xD0, 0xD0, 0, 0, 0, 39, 0x01, 0x03, 36}, ReadReplyStatus::WrongFrame, 36},
      {"function 4", {0xD0, 0xD0, 0, 0, 0, 39, 0xFF, 0x04, 36}, ReadReplyStatus::WrongFrame, 36},
      {"8 bytes only", {0xD0, 0xD0, 0, 0, 0, 39, 0xFF, 0x03}, ReadReplyStatus::Incomplete, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReadReplyHead r = CheckReadReplyHead(c.head, kStartupReadTransactionId, 255, 36);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.remaining, c.remaining);
  }
}

}  // namespace

// Three conditions must hold together: the byte count is twice the registers asked, that many
// bytes are present, and they fit in a PDO. Five registers with a matching count of 10 still fail,
// as a PDO holds 8 bytes.
TEST(ModbusFrame, ReadRepliesFitTheirPollOnlyWithTwiceTheRegistersAsked) {
  const struct {
    const char* what;
    Bytes body;
    std::size_t asked;
    bool fits;
  } cases[] = {
      {"4 registers, 8 bytes", {0xFF, 0x03, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 4, true},
      {"2 registers, 4 bytes", {0xFF, 0x03, 4, 1, 2, 3, 4}, 2, true},
      {"4 registers, byte count 4", {0xFF, 0x03, 4, 1, 2, 3, 4, 5, 6, 7, 8}, 4, false},
      {"4 registers, byte count 250", {0xFF, 0x03, 250, 1, 2, 3, 4, 5, 6, 7, 8}, 4, false},
      {"byte count beyond the body", {0xFF, 0x03, 8, 1, 2, 3, 4}, 4, false},
      {"more registers than a PDO", {0xFF, 0x03, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BodyResult r = ParseReplyBody(c.body);
    // Parsing accepts every row, even the misfits, because it does not know what was asked; only
    // the comparison with the poll can refuse them.
    ASSERT_EQ(r.status, BodyStatus::Ok);
    EXPECT_EQ(ReplyFitsPoll(r.body, c.asked), c.fits);
  }
}
