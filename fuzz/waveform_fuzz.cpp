// libFuzzer target: waveform files read from any bytes into the block sent to a head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "temp_workdir.h"
#include "waveform_fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "waveform-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      waveform_fuzz::CheckWaveform(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "waveform_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
