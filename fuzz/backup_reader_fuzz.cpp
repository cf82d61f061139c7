// libFuzzer target: the backup reader over any bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "backup_reader_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = backup_fuzz::CheckBackupBlob(std::span<const std::uint8_t>(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "backup_reader_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
