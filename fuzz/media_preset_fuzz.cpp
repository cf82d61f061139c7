// libFuzzer target: a media preset file read from any bytes, saved, read again and upgraded.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "media_preset_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "media-preset-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      media_fuzz::CheckPreset(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "media_preset_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
