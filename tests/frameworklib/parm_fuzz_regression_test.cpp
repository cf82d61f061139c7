// Inputs the parameter fuzzer (fuzz/parm_fuzz.cpp) once failed on, fed the same way again. The
// harness checks bounds and round trips itself, so a row fails without a sanitizer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../fuzz/parm_fuzz_harness.h"
#include "frameworklib/parm.h"
#include "support/temp_dir.h"

namespace {

std::string Input(char kind, const std::string& body) { return std::string(1, kind) + body; }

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
