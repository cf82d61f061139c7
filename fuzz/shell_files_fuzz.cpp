// libFuzzer target: the shell's own files ("target.cmd", "cmdline.txt", "version.txt",
// "autostart", a program's installer version) from any bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell_files_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "shell-files");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = shell_files_fuzz::CheckShellFiles(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "shell_files_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
