// libFuzzer target: a whole device configuration file read from any bytes, loaded into a node,
// dumped and loaded again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ccr_file_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "ccr-file-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      ccr_fuzz::CheckConfigFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "ccr_file_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
