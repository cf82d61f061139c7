// libFuzzer target: the head-controller package found by its versioned name, read from any
// bytes and unpacked by the embedded edition.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "hc_package_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "hc-package-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      hc_package_fuzz::CheckPackage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "hc_package_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
