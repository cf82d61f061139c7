// The address-string and configuration-file fuzzers' kept inputs
// (fuzz/address_strings_fuzz.cpp, fuzz/ccr_file_fuzz.cpp), fed through their harnesses.
#include <gtest/gtest.h>

#include "../../fuzz/address_strings_fuzz_harness.h"
#include "../../fuzz/ccr_file_fuzz_harness.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FuzzInputs;

TEST(FieldbusFuzzRegression, AddressStringsKeepTheirPromises) {
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "address_strings");
  // An empty list would let the loop below pass without one check, so finding no kept inputs is
  // itself a failure.
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    // The harness returns its complaint as text; comparing that text instead of a flag puts the
    // complaint into the test output, next to the traced file name.
    EXPECT_EQ(address_fuzz::CheckAddress(reinterpret_cast<const std::uint8_t*>(input.bytes.data()),
                                         input.bytes.size()),
              "");
  }
}

TEST(FieldbusFuzzRegression, ConfigurationFilesKeepTheirPromises) {
  // Created before the loop, so one directory serves every input and outlives the checks.
  testing_support::TempWorkDir dir;
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "ccr_file");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(ccr_fuzz::CheckConfigFile(input.bytes), "");
  }
}

}  // namespace
