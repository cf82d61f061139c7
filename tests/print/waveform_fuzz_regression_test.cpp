// The waveform fuzzer's kept inputs (fuzz/waveform_fuzz.cpp), fed through its harness.
#include <gtest/gtest.h>

#include "../../fuzz/waveform_fuzz_harness.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

TEST(WaveformFuzzRegression, WaveformFilesKeepTheirPromises) {
  testing_support::TempWorkDir dir;
  const auto inputs = testing_support::FuzzInputs(PLX_FUZZ_DIR, "waveform");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(waveform_fuzz::CheckWaveform(input.bytes), "");
  }
}

}  // namespace
