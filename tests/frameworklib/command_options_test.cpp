/*
 * Runs table-driven checks of the option parser over literal command lines. FindOption locates an
 * option and its raw text, ParseDecimal turns text into a ranged number, and OptionValue and
 * ByteOptionValue give the typed results a caller would use. The last two report bad input through
 * the log, so their tests capture it around each call and check the returned value together with
 * the number of lines logged.
 */
#include "frameworklib/command_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"

namespace {

using automation_test::LogCapture;

// A match must end at a space, at "=" or at the end of the line, so "-dump_source_x" and
// "-dump_sources=3" are misses, while nothing is required in front of it.
TEST(CommandOptionsTest, FindsTheOptionAsAWordInsideTheLine) {
  const struct {
    const char* line;
    bool found;
    bool has_value;
    const char* value;
  } cases[] = {
      {"", false, false, ""},
      {"-dump_source", true, false, ""},
      {"-x -dump_source -y", true, false, ""},
      {"-dump_source=3 -y", true, true, "3"},
      {"-dump_source= -y", true, true, ""},
      {"-dump_source=3x", true, true, "3x"},
      {"-dump_source_x", false, false, ""},
      {"-dump_sources=3", false, false, ""},
      {"-dump_source_x -dump_source=7", true, true, "7"},  // the first that is this option
      {"x-dump_source=2", true, true, "2"},                // a substring of the whole line
      {"-dump_source=4 -dump_source=5", true, true, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto found = FindOption(c.line, "-dump_source");
    ASSERT_EQ(found.has_value(), c.found);
    // A miss leaves an empty optional, so it must not be dereferenced below.
    if (!found) continue;
    // The flag is what tells "-dump_source=" from a bare "-dump_source", as both give empty text.
    EXPECT_EQ(found->has_value, c.has_value);
    EXPECT_EQ(found->value, c.value);
  }
}

// Both bounds are inclusive: 1 and 256 pass, 0 and 257 do not. A leading space or plus sign,
// trailing letters and a number too long for the type all give an empty result.
TEST(CommandOptionsTest, ParsesOnlyAWholeDecimalNumberInRange) {
  const struct {
    const char* text;
    std::optional<long long> want;
  } cases[] = {
      {"8", 8},      {"1", 1},         {"256", 256}, {"0", std::nullopt}, {"257", std::nullopt},
      {"8x", std::nullopt},  {" 8", std::nullopt}, {"+8", std::nullopt}, {"", std::nullopt},
      {"0x10", std::nullopt}, {"99999999999999999999999", std::nullopt}, {"-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(c.text, 1, 256), c.want);
  }
  EXPECT_EQ(ParseDecimal("-3", -10, 10), -3);
}

// An absent option and a refused one both return nothing; only the log line tells them apart.
// "-port_clients_max=8" counts as absent and so stays silent.
TEST(CommandOptionsTest, RefusesABadNumberWithOneLogLineAndKeepsTheDefault) {
  constexpr NumberOption kOption{"-port_clients", 1, 256};
  const struct {
    const char* line;
    std::optional<long long> want;
    bool logged;
  } cases[] = {
      {"-a -b", std::nullopt, false},
      {"-port_clients=8", 8, false},
      {"-port_clients=8x", std::nullopt, true},
      {"-port_clients=257", std::nullopt, true},
      {"-port_clients=", std::nullopt, true},
      {"-port_clients", std::nullopt, true},
      {"-port_clients_max=8", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture for each row keeps an earlier row's refusal out of this row's count.
    LogCapture log;
    EXPECT_EQ(OptionValue(c.line, kOption), c.want);
    const auto lines = log.Lines();
    if (c.logged) {
      // This has to stop the test on a mismatch, since lines[0] is read next.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("-port_clients"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("refused"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("1 to 256"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// Too large a number is reduced, not refused: 300 gives 300 - 256 = 44, and the 23-digit number
// gives 255. A bare option yields the third argument, 1, but an absent one yields nothing.
TEST(CommandOptionsTest, AByteOptionKeepsTheLowByteOfItsNumber) {
  const struct {
    const char* line;
    std::optional<std::uint8_t> want;
    bool logged;
  } cases[] = {
      {"-x", std::nullopt, false},
      {"-dump_swathe", 1, false},
      {"-dump_swathe=3", 3, false},
      {"-dump_swathe=300", 44, false},
      {"-dump_swathe=99999999999999999999999", 255, false},
      {"-dump_swathe=", std::nullopt, true},
      {"-dump_swathe=3x", std::nullopt, true},
      {"-dump_swathe=-3", std::nullopt, true},
      {"-dump_swathe_x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    EXPECT_EQ(ByteOptionValue(c.line, "-dump_swathe", 1), c.want);
    EXPECT_EQ(log.Lines().size(), c.logged ? 1u : 0u);
  }
}

}  // namespace
