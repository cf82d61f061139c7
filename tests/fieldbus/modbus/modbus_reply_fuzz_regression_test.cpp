// The Modbus reply fuzzer's harness on the inputs that once broke a bound, and on the shapes
// its corpus started from.
#include "../../../fuzz/modbus_reply_fuzz_harness.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ModbusReplyFuzzRegression, HarnessSurvivesKnownInputs) {
  const struct { const char* what; Bytes input;
  } cases[] = {
      {"poll answer",
       {0xE1, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xFF, 0x03, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"byte count beyond the body", {0xE1, 0x00, 0x00, 0x00, 0x00, 0x04, 0xFF, 0x03, 0xFA, 0x01}},
      {"length 65535 with nothing after", {0xE1, 0x00, 0x00, 0x00, 0xFF, 0xFF}},
      {"length 0", {0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE1, 0x00}},
      {"transaction id 0xE000", {0xE0, 0x00, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x03, 0x02, 0x12, 0x34}},
      {"start-up read answer", {0x24, 0xD0, 0xD0, 0x00, 0x00, 0x00, 0x27, 0xFF, 0x03, 0x24}},
      {"single byte", {0xFF}},
      {"empty", {}},
  };
  ModbusReplyFuzzHarness harness;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    harness.Feed(c.input.data(), c.input.size());
  }
}

}  // namespace
