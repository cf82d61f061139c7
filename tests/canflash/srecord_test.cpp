#include "platform/srecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

TEST(SRecordTest, ChecksEveryRecordBeforeUse) {
  const struct {
    const char* line;
    SRecordError want;
  } cases[] = {
      {"S1130000285F245F2212226A000424290008237C2A\r\n", SRecordError::None},
      {"S9030000FC\n", SRecordError::None},
      {"S10100FE", SRecordError::BadLength},  // count 1 holds only the checksum: one pair
      {"S101FE", SRecordError::None},
      {"S1130000285F245F2212226A000424290008237C2B\r\n", SRecordError::BadChecksum},
      {"S1130000285F245F2212226A000424290008237C\r\n", SRecordError::BadLength},
      {"S1130000285F245F2212226A000424290008237C2A00\r\n", SRecordError::BadLength},
      {"S11300G0285F245F2212226A000424290008237C2A\r\n", SRecordError::BadDigit},
      {"S1130000285F245F2212226A000424290008237C2A \r\n", SRecordError::BadDigit},
      {"S100FF", SRecordError::BadLength},
      {"SX030000FC", SRecordError::NotARecord},
      {":10000000", SRecordError::NotARecord},
      {"", SRecordError::NotARecord},
      {"S129" "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00D6",
       SRecordError::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SRecord record;
    EXPECT_EQ(ParseSRecord(c.line, &record), c.want);
  }
  SRecord record;
  ASSERT_EQ(ParseSRecord("S9030000FC", &record), SRecordError::None);
  EXPECT_EQ(record.type, '9');
  EXPECT_EQ(record.count, 3);
  EXPECT_EQ(record.length(), 2);
}

// A record of type t with the given bytes after its count, checksum appended, in upper or
// lower case.
std::string Record(char type, const std::vector<std::uint8_t>& bytes, bool lower = false) {
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string line = {'S', type};
  unsigned sum = static_cast<unsigned>(bytes.size() + 1);
  const auto put = [&](unsigned b) {
    line += digits[b >> 4 & 0xF];
    line += digits[b & 0xF];
  };
  put(static_cast<unsigned>(bytes.size() + 1));
  for (std::uint8_t b : bytes) {
    put(b);
    sum += b;
  }
  put(~sum & 0xFF);
  return line;
}

SRecordFileError AsFileError(SRecordError e) {
  if (e == SRecordError::None) return SRecordFileError::None;
  return e == SRecordError::BadChecksum ? SRecordFileError::BadChecksum
                                        : SRecordFileError::BadRecord;
}

// The file check takes its digits sixteen at a time, the last block overlapping the one before;
// the record parse one pair at a time. Every length, and every digit changed to a neighbour of
// the digit ranges or to another digit, must come out the same in both.
TEST(SRecordTest, TheFileCheckAgreesWithTheRecordParse) {
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(seed >> 16);
  };
  for (int count = 1; count <= kMaxRecordBytes; ++count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count - 1));
    for (auto& b : bytes) b = next();
    for (bool lower : {false, true}) {
      const std::string good = Record('4', bytes, lower);  // type 4: any length
      SCOPED_TRACE(good);
      bool end = true;
      ASSERT_EQ(CheckSRecordLine(good, &end), SRecordFileError::None);
      EXPECT_FALSE(end);
      for (std::size_t at = 2; at < good.size(); ++at) {
        for (char c : {'/', ':', '@', 'G', '`', 'g', '\r', '\0', '\xB0', '0', '9', 'F'}) {
          std::string line = good;
          line[at] = c;
          SRecord record;
          EXPECT_EQ(CheckSRecordLine(line, &end), AsFileError(ParseSRecord(line, &record)))
              << "digit " << at << " made '" << c << "'";
        }
      }
    }
  }
}

TEST(SRecordTest, ALineEndsAtItsFirstLineFeed) {
  const struct {
    const char* text;
    std::size_t end;
  } cases[] = {
      {"S9030000FC\nS9", 10},        // from the count
      {"S9030000FC\r\nS9", 11},     // the same with CR
      {"S9030000\nFC\nS9", 8},      // a line feed before the count's end
      {"S9040000FC\nS9", 10},        // a count the line does not match: searched
      {"S9030000FC", std::string_view::npos},
      {"S9", std::string_view::npos},
      {"", std::string_view::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SRecordLineEnd(c.text), c.end);
  }
}

// Read in pieces of any size, the text gets the verdict it gets whole, on the same line.
TEST(SRecordTest, AFileCheckedInPiecesGetsTheWholeTextsVerdict) {
  const std::string s1 = Record('1', {0x00, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                      15, 16, 17, 18, 19, 20});
  const std::string texts[] = {
      "S00600004844521B\r\n" + s1 + "\r\n" + s1 + "\nS9030000FC\r\ntrailing",
      s1 + "\r\n" + s1 + "\r\n",                        // no end record
      s1 + "\r\n" + s1.substr(0, 20) + "\r\nS9030000FC\r\n",  // a cut line
      s1 + "\r\nS9030000FC",                              // the end record without its LF
  };
  for (const std::string& text : texts) {
    const SRecordFileCheck whole = CheckSRecordText(text);
    for (std::size_t piece = 1; piece <= text.size(); ++piece) {
      SCOPED_TRACE(text + " in pieces of " + std::to_string(piece));
      SRecordScan scan;
      std::string pending;
      for (std::size_t at = 0; !scan.done; at += piece) {
        const bool at_end = at >= text.size();
        if (!at_end) pending += text.substr(at, piece);
        pending.erase(0, CheckSRecordLines(pending, at_end, &scan));
        if (at_end) break;
      }
      EXPECT_EQ(scan.error, whole.error);
      EXPECT_EQ(scan.lines, whole.line);
    }
  }
}

}  // namespace
}  // namespace platform
