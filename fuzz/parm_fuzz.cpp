// libFuzzer target: parameter files, SetText of every type and peers' descriptions.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "parm_fuzz_harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The harness writes its file and the log folder into a folder of its own.
  static std::string dir = "/tmp/plx-parm-fuzz-XXXXXX";
  if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) std::perror("parm_fuzz working folder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ParmFuzzHarness harness;
  const std::string problem = harness.Feed(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "parm_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
