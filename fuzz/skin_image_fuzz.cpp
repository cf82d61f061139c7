// libFuzzer target: a skin's image file decoded from any bytes and made into its bitmaps.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "skin_image_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "skin-image-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      skin_image_fuzz::CheckImage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "skin_image_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
