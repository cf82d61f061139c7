// libFuzzer target: "Languages.csv" read from any bytes, then every key looked up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "languages_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "languages-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      languages_fuzz::CheckLanguages(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "languages_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
