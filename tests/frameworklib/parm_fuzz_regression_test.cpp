// Inputs the parameter fuzzer (fuzz/parm_fuzz.cpp) once failed on, fed the same way again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "../../fuzz/parm_fuzz_harness.h"
#include "frameworklib/parm.h"
#include "support/temp_dir.h"

namespace {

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
  };
  testing_support::TempWorkDir dir;
  ParmFuzzHarness harness;
  for (const auto& f : findings) {
    SCOPED_TRACE(f.what);
    harness.Feed(reinterpret_cast<const std::uint8_t*>(f.input.data()), f.input.size());
  }
}

}  // namespace
