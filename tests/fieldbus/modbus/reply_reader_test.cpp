#include "fieldbus/modbus/reply_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iterator>
#include <vector>

namespace {

using namespace fieldbus::modbus;
using Bytes = std::vector<std::uint8_t>;

// A stream whose reads fail as scripted: a time-out before the n-th read, then the bytes go on.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(Bytes bytes) : bytes_(bytes.begin(), bytes.end()) {}
  int ReadExactly(std::span<std::uint8_t> buffer) override {
    ++reads_;
    if (reads_ == timeout_at_read) return 0;
    if (buffer.size() > bytes_.size()) return -1;
    for (std::uint8_t& b : buffer) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    return static_cast<int>(buffer.size());
  }
  std::size_t Left() const { return bytes_.size(); }
  int timeout_at_read = -1;

 private:
  std::deque<std::uint8_t> bytes_;
  int reads_ = 0;
};

TEST(ReplyReader, SkipsForeignBytesOneByOneAndReadsTheNextReply) {
  // An answer to the start-up read (0xD0D0) left in the stream, then a poll's answer.
  ScriptedSource source({0xD0, 0xD0, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03, 0x02, 0x00, 0x01,
                         0xE1, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03, 0x02, 0x12, 0x34});
  ReplyReader reader;
  // Its unit id 0xFF looks like a start byte: the header after it fails the protocol check.
  std::vector<ReadOutcome> outcomes;
  ReplyRead r;
  while ((r = reader.ReadNext(source)).outcome != ReadOutcome::Reply) outcomes.push_back(r.outcome);
  const std::vector<ReadOutcome> expected = {
      ReadOutcome::NotStartByte, ReadOutcome::NotStartByte, ReadOutcome::NotStartByte,
      ReadOutcome::NotStartByte, ReadOutcome::NotStartByte, ReadOutcome::NotStartByte,
      ReadOutcome::BadProtocol,  ReadOutcome::NotStartByte};
  EXPECT_EQ(outcomes, expected);
  ASSERT_EQ(r.outcome, ReadOutcome::Reply);
  EXPECT_EQ(r.transaction_id, 0xE100);
  EXPECT_EQ(r.length, 5u);
  EXPECT_EQ(Bytes(r.body.begin(), r.body.end()), (Bytes{0xFF, 0x03, 0x02, 0x12, 0x34}));
}

TEST(ReplyReader, KeepsABufferOfBodyAndReadsTheRestOfALongOne) {
  // Length 2000: unit, function and a byte, then filler; a short frame after it. Copied into
  // place, as GCC 12 misreads an insert after a resize as an overflow in Release.
  Bytes frame(6 + 2000 + 9, 0xAB);
  const std::uint8_t first[] = {0xE1, 0x00, 0x00, 0x00, 0x07, 0xD0, 0xFF, 0x03, 0xFF};
  const std::uint8_t second[] = {0xE2, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0x83, 0x02};
  std::copy(std::begin(first), std::end(first), frame.begin());
  std::copy(std::begin(second), std::end(second), frame.begin() + 6 + 2000);
  ScriptedSource source(frame);
  ReplyReader reader;
  const ReplyRead big = reader.ReadNext(source);
  ASSERT_EQ(big.outcome, ReadOutcome::Reply);
  EXPECT_TRUE(big.oversized);
  EXPECT_EQ(big.length, 2000u);
  EXPECT_EQ(big.body.size(), ReplyReader::kBufferSize);
  const ReplyRead next = reader.ReadNext(source);
  ASSERT_EQ(next.outcome, ReadOutcome::Reply);  // the stream stayed in step
  EXPECT_EQ(next.transaction_id, 0xE200);
  EXPECT_EQ(source.Left(), 0u);
}

TEST(ReplyReader, NamesTheStepThatFailed) {
  const Bytes poll = {0xE1, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03, 0x02, 0x12, 0x34};
  const struct {
    const char* what;
    Bytes bytes;
    int timeout_at_read;
    ReadOutcome outcome;
    int status;
  } cases[] = {
      {"nothing arrives", poll, 1, ReadOutcome::FirstByteFailed, 0},
      {"peer closed", {}, -1, ReadOutcome::FirstByteFailed, -1},
      {"header cut", {0xE1, 0x00}, -1, ReadOutcome::HeaderFailed, -1},
      {"header times out", poll, 2, ReadOutcome::HeaderFailed, 0},
      {"protocol 1", {0xE1, 0x00, 0x00, 0x01, 0x00, 0x03}, -1, ReadOutcome::BadProtocol, 0},
      {"length cut", {0xE1, 0x00, 0x00, 0x00, 0x00}, -1, ReadOutcome::LengthFailed, -1},
      {"body cut",
       {0xE1, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03},
       -1,
       ReadOutcome::BodyFailed,
       -1},
      {"long body cut",
       {0xE1, 0x00, 0x00, 0x00, 0x02, 0x00, 0xFF},
       -1,
       ReadOutcome::BodyFailed,
       -1},
      {"whole", poll, -1, ReadOutcome::Reply, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSource source(c.bytes);
    source.timeout_at_read = c.timeout_at_read;
    ReplyReader reader;
    const ReplyRead r = reader.ReadNext(source);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace
