// Inputs the parameter fuzzer (fuzz/parm_fuzz.cpp) once failed on, fed the same way again. The
// harness checks bounds and round trips itself, so a row fails without a sanitizer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "../../fuzz/parm_fuzz_harness.h"
#include "frameworklib/parm.h"
#include "support/temp_dir.h"

namespace {

std::string Input(char kind, const std::string& body) { return std::string(1, kind) + body; }

// A peer's description of the mirror: type, value, min, default, max, then the texts.
std::string Description(ParmType type, double value, double min, double def, double max,
                        const std::string& texts) {
  std::string out(1, static_cast<char>(type));
  for (double d : {value, min, def, max}) {
    char bytes[sizeof d];
    std::memcpy(bytes, &d, sizeof d);
    out.append(bytes, sizeof d);
  }
  return Input('\2', out + texts);
}

TEST(ParmFuzzRegression, FindingsStayMended) {
  const struct {
    const char* what;
    std::string input;
  } findings[] = {
      // A peer's description with an empty default text copied from a null view.
      {"empty text from a null view",
       std::string("\x02\x08"
                   "AAAAAAAABBBBBBBBCCCCCCBCDDy\n\x05s\n\nOne\0Two\0",
                   42)},
      {"parameter file of every kind of line",
       Input('\0', "F.I8=-11\nF.U8=Auto\nF.I16=7.5\nF.U16=901\nF.I32=abc\nF.Flt=0.5\n"
                   "F.Dbl=1e300\nF.Str=<x>y\nF.Ip=300.1.1.1\nF.Time=250000\n")},
      {"text beyond every limit", Input('\1', "99999999999999999999999999")},
      {"negative number for unsigned types", Input('\1', "-1")},
      {"sign only", Input('\1', "-")},
      {"not a number", Input('\1', "nan")},
      {"text longer than a field", Input('\1', std::string(200, '7'))},
      // The mirror keeps limits that are not numbers; they limit nothing.
      {"limit that is not a number",
       Description(ParmType::Double, 0, 0, 0, std::numeric_limits<double>::quiet_NaN(),
                   "1\n1\n%.1lf\n\n")},
      {"a text for the mirror without limits", Input('\1', ".2[..")},
      {"limits swapped", Description(ParmType::Int32, 5, 10, 5, 0, "5\n5\n%.0lf\n\n")},
      {"a text for the mirror with swapped limits", Input('\1', "7")},
      // A whole type with limits that are not whole: 0.7 is taken, its file text "0" is not.
      {"limits that are not whole", Description(ParmType::Int32, 1, 0.5, 1, 1.5, "1\n1\n%.0lf\n\n")},
      {"a text for the mirror between its limits", Input('\1', std::string(".7\x05\x05=", 5))},
      {"option below the lower limit",
       Description(ParmType::Double, 0, 1e-300, 0, 1e300, std::string("0\n0\n%.1lf\n\n\t\0\0", 14))},
      {"the option's text", Input('\1', "\t")},
  };
  testing_support::TempWorkDir dir;
  ParmFuzzHarness harness;
  for (const auto& f : findings) {
    SCOPED_TRACE(f.what);
    EXPECT_EQ(harness.Feed(reinterpret_cast<const std::uint8_t*>(f.input.data()), f.input.size()),
              "");
  }
}

}  // namespace
