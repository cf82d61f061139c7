// The media preset and head-controller package fuzzers' kept inputs
// (fuzz/media_preset_fuzz.cpp, fuzz/hc_package_fuzz.cpp), fed through their harnesses.
#include <gtest/gtest.h>

#include "../../fuzz/hc_package_fuzz_harness.h"
#include "../../fuzz/media_preset_fuzz_harness.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FuzzInputs;

// CheckPreset returns an empty string for a pass, so any other text is the failure report, printed
// with the input's file name. The assertion on the list stops the test from passing without having
// checked a single input.
TEST(PresetPackageFuzzRegression, MediaPresetsKeepTheirPromises) {
  testing_support::TempWorkDir dir;
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "media_preset");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(media_fuzz::CheckPreset(input.bytes), "");
  }
}

// One temporary directory spans the whole loop. EXPECT_EQ lets the loop go on after a failure, so
// one run names each failing package.
TEST(PresetPackageFuzzRegression, HeadControllerPackagesKeepTheirPromises) {
  testing_support::TempWorkDir dir;
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "hc_package");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(hc_package_fuzz::CheckPackage(input.bytes), "");
  }
}

}  // namespace
