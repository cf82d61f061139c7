// The skin image fuzzer's kept inputs (fuzz/skin_image_fuzz.cpp), fed through its harness,
// which checks sizes, the PNG round trip and the premultiplied bitmaps; the seeds themselves
// must decode, so that the fuzzer starts inside each decoder.
#include <gtest/gtest.h>

#include "../../../fuzz/skin_image_fuzz_harness.h"
#include "platform/files.h"
#include "support/fuzz_inputs.h"
#include "support/temp_dir.h"

namespace {

using testing_support::FuzzInputs;

TEST(SkinImageFuzzRegression, ImagesKeepTheirPromises) {
  testing_support::TempWorkDir dir;
  const auto inputs = FuzzInputs(PLX_FUZZ_DIR, "skin_image");
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.file);
    EXPECT_EQ(skin_image_fuzz::CheckImage(input.bytes), "");
    if (input.file.rfind("corpus/", 0) == 0) {
      EXPECT_TRUE(platform::DecodeImageFile("skin.img", {}).has_value()) << "a seed that does not decode";
    }
  }
}

}  // namespace
