/*
 * Encodes frames of several message types, parses them back and compares the result, then checks
 * exact byte positions and how ParseFrame classifies short or damaged input. The two frame
 * builders feed both the round trip and the damage table, where parts of an encoded frame are
 * overwritten. The sizes rest on one layout: a 24-byte header, followed by 2080 bytes for names
 * and descriptions, 100 for a value text, or nothing.
 */
#include "frameworklib/share_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using share::Frame;
using share::MessageType;
using share::ParseFrame;
using share::ParseStatus;

// The handle has eight different bytes, so a swapped, lost or truncated byte cannot come back as
// the same number in the round trip.
Frame NameFrame(MessageType type, const std::string& name) {
  Frame f;
  f.header.type = type;
  f.header.handle = 0x1122334455667788;
  f.name.name = name;
  f.name.type_code = 12;
  f.name.size = 4;
  f.name.access = 1;
  return f;
}

Frame DescriptionFrame() {
  Frame f;
  f.header.type = MessageType::ParmDescription;
  f.header.handle = 3;
  share::Description& d = f.description;
  d.type = 1;
  d.format = "%.1lf";
  // The numbers here are whole or binary fractions that floating point holds exactly, so the round
  // trip can compare them with EXPECT_EQ instead of a tolerance.
  d.min = -2.5;
  d.def = 1;
  d.max = 1e6;
  d.value = 0.125;
  d.default_text = "def";
  d.value_text = "Blue";
  d.rejected_chars = "+-";
  d.options = {"Red", "Blue", "<Green>"};
  return f;
}

TEST(ShareWire, FramesSurviveEncodeAndParse) {
  Frame value;
  value.header.type = MessageType::VarValue;
  value.header.handle = 7;
  value.header.SetData64(0xFEDCBA9876543210);
  Frame text;
  text.header.type = MessageType::ParmValue;
  text.header.handle = 2;
  text.text = "12.50";
  Frame state;
  state.header.type = MessageType::CommandState;
  state.header.state = 1;
  state.header.handle = 0xFFFF;

  // A name of 39 characters plus its terminator fills the 40-byte name field. The five characters
  // of "12.50" still cost 24 + 100 bytes, because the text travels in a field of fixed length.
  const struct {
    const char* what;
    Frame frame;
    std::size_t size;
  } cases[] = {
      {"hello", NameFrame(MessageType::Hello, "dryer"), 24 + 2080},
      {"subscribe variable", NameFrame(MessageType::SubscribeVar, std::string(39, 'v')), 24 + 2080},
      {"description", DescriptionFrame(), 24 + 2080},
      {"variable value", value, 24},
      {"parameter value", text, 124},
      {"command state", state, 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bytes = share::EncodeFrame(c.frame);
    ASSERT_EQ(bytes.size(), c.size);
    // Starts from defaults in each round, so for a type without a payload the name and text
    // comparisons show that parsing left them alone.
    Frame back;
    const share::ParseResult r = ParseFrame(bytes, back);
    ASSERT_EQ(r.status, ParseStatus::Complete) << r.error;
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(back.header.type, c.frame.header.type);
    EXPECT_EQ(back.header.handle, c.frame.header.handle);
    EXPECT_EQ(back.header.data, c.frame.header.data);
    EXPECT_EQ(back.header.state, c.frame.header.state);
    EXPECT_EQ(back.name.name, c.frame.name.name);
    EXPECT_EQ(back.name.type_code, c.frame.name.type_code);
    EXPECT_EQ(back.text, c.frame.text);
    const share::Description& d = back.description;
    const share::Description& want = c.frame.description;
    EXPECT_EQ(d.format, want.format);
    EXPECT_EQ(d.min, want.min);
    EXPECT_EQ(d.max, want.max);
    EXPECT_EQ(d.value, want.value);
    EXPECT_EQ(d.value_text, want.value_text);
    EXPECT_EQ(d.rejected_chars, want.rejected_chars);
    EXPECT_EQ(d.options, want.options);
  }
}

TEST(ShareWire, HeaderFieldsSitWhereThePeerReadsThem) {
  Frame f;
  f.header.type = MessageType::Error;
  f.header.handle = 0x0102030405060708;
  f.header.SetData64(903);
  const std::vector<std::uint8_t> bytes = share::EncodeFrame(f);
  // Integers are little-endian: the handle begins with its lowest byte, 8, at offset 8, and 903,
  // which is 0x0387, begins with 0x87 at offset 16.
  const std::vector<std::uint8_t> want = {9, 0, 0, 0, 0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1,
                                          0x87, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, want);
  Frame back;
  ASSERT_EQ(ParseFrame(bytes, back).status, ParseStatus::Complete);
  EXPECT_EQ(back.header.Data32(), 903);

  Frame text;
  text.header.type = MessageType::ParmValue;
  text.text = "5";
  const std::vector<std::uint8_t> value = share::EncodeFrame(text);
  EXPECT_EQ(value[2], 100);  // the payload length travels in bytes 2 and 3
  EXPECT_EQ(value[3], 0);
}

TEST(ShareWire, ReportsIncompleteAndInvalidFrames) {
  // Takes the bytes by value and returns the patched copy, so the source frames stay intact for
  // the next case. memcpy checks no bounds: at + put.size() must stay within the vector, and the
  // options patch ends exactly there, at 24 + 272 + 1808 = 2104.
  auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> put) {
    std::memcpy(&bytes[at], put.data(), put.size());
    return bytes;
  };
  const std::vector<std::uint8_t> hello = share::EncodeFrame(NameFrame(MessageType::Hello, "x"));
  const std::vector<std::uint8_t> desc = share::EncodeFrame(DescriptionFrame());
  std::vector<std::uint8_t> value_header(24, 0);
  value_header[0] = 11;

  // For incomplete input, size is the total the parser asks for: 24 until the header is whole,
  // then 24 + 2080 = 2104 once the type is readable. Invalid rows carry 0, which is not compared.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ParseStatus status;
    std::size_t size;
  } cases[] = {
      {"empty", {}, ParseStatus::Incomplete, 24},
      {"short header", std::vector<std::uint8_t>(23, 0), ParseStatus::Incomplete, 24},
      {"header of a hello", std::vector<std::uint8_t>(hello.begin(), hello.begin() + 24),
       ParseStatus::Incomplete, 2104},
      {"hello one byte short", std::vector<std::uint8_t>(hello.begin(), hello.end() - 1),
       ParseStatus::Incomplete, 2104},
      {"unknown type 13", with(value_header, 0, {13}), ParseStatus::Invalid, 0},
      {"unknown type 255", with(value_header, 0, {255}), ParseStatus::Invalid, 0},
      {"value text of 101 bytes", with(value_header, 2, {101, 0}), ParseStatus::Invalid, 0},
      {"value text of 65535 bytes", with(value_header, 2, {0xFF, 0xFF}), ParseStatus::Invalid, 0},
      {"value text of 0 bytes", value_header, ParseStatus::Invalid, 0},
      {"name without terminator", with(hello, 24, std::vector<std::uint8_t>(40, 'a')),
       ParseStatus::Invalid, 0},
      {"format without terminator", with(desc, 24 + 1, std::vector<std::uint8_t>(47, '%')),
       ParseStatus::Invalid, 0},
      {"value text field full", with(desc, 24 + 144, std::vector<std::uint8_t>(64, '1')),
       ParseStatus::Invalid, 0},
      {"options without their end", with(desc, 24 + 272, std::vector<std::uint8_t>(1808, 'o')),
       ParseStatus::Invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f;
    const share::ParseResult r = ParseFrame(c.bytes, f);
    EXPECT_EQ(r.status, c.status);
    if (c.status != ParseStatus::Invalid) {
      EXPECT_EQ(r.size, c.size);
    }
  }
}

}  // namespace
