// Every number option of the printer program follows the one option rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/plx_boot.h"
#include "app/plx_printer_ports.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/command_options.h"
#include "frameworklib/ui/panel.h"

namespace {

// The pattern with every '@' replaced by the option's name.
std::string With(const char* pattern, const std::string& name) {
  std::string out;
  // For -dump_source, the pattern "@_x @=2" becomes "-dump_source_x -dump_source=2".
  for (const char* p = pattern; *p != '\0'; ++p) out += *p == '@' ? name : std::string(1, *p);
  return out;
}

// Both ends of the range are accepted and the values one beyond are not. A refused value gives no
// result and one log line, while an absent option gives no result silently.
TEST(PlxOptionsTest, EveryNumberOptionReadsItsRangeAndRefusesTheRest) {
  const NumberOption options[] = {kLogWidthOption,
                                  kXPositionOption,
                                  kYPositionOption,
                                  plx_app::kPortClientsOption,
                                  plx_app::kCopyFileLimitOption,
                                  plx_app::kFwUpdateLimitOption};
  for (const NumberOption& option : options) {
    const std::string name(option.name);
    // Halves before adding, so that two large limits cannot overflow; the result is only needed to
    // lie inside the range.
    const std::string mid = std::to_string(option.low / 2 + option.high / 2);
    const struct {
      std::string line;
      std::optional<long long> want;
      bool logged;
    } cases[] = {
        {"-no_logs", std::nullopt, false},
        {"-no_logs " + name + "=" + std::to_string(option.low), option.low, false},
        {name + "=" + std::to_string(option.high) + " -no_logs", option.high, false},
        {name + "=" + std::to_string(option.low - 1), std::nullopt, true},
        {name + "=" + std::to_string(option.high + 1), std::nullopt, true},
        {name + "=" + mid + "x", std::nullopt, true},
        {name + "=", std::nullopt, true},
        {name + "_x=" + mid, std::nullopt, false},
        {name + "_x=1 " + name + "=" + mid, std::stoll(mid), false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      // Made anew for each line and before the call, so the count covers this one parse.
      const automation_test::LogCapture log;
      EXPECT_EQ(OptionValue(c.line, option), c.want);
      EXPECT_EQ(log.Lines().size(), c.logged ? 1u : 0u);
    }
  }
}

// An absent option gives level 0, the bare word 1 and "=2" gives 2. With "=2x" the level is 0 and
// one line is logged, so the 2 is not used. A longer word such as "-dump_source_x" neither counts
// nor hides the real option after it.
TEST(PlxOptionsTest, DumpLevelsIgnoreLongerWordsAndRefuseTrailingCharacters) {
  const struct {
    const char* line;
    int level;
    bool logged;
  } cases[] = {
      {"@_x", 0, false},
      {"@_x @=2", 2, false},
      {"@=2x", 0, true},
      {"@ -no_logs", 1, false},
  };
  for (const char* option : {"-dump_source", "-dump_swathe"}) {
    for (const auto& c : cases) {
      const std::string line = With(c.line, option);
      SCOPED_TRACE(line);
      const automation_test::LogCapture log;
      EXPECT_EQ(ParseDumpLevel(line, option), c.level);
      EXPECT_EQ(log.Lines().size(), c.logged ? 1u : 0u);
    }
  }
}

}  // namespace
