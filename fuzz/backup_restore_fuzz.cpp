// libFuzzer target: the restore of a backup's files into a folder, from any bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "backup_restore_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "backup-restore");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      backup_restore_fuzz::CheckRestore(std::span<const std::uint8_t>(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "backup_restore_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
