#include "platform/srecord.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform
