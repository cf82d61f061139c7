// libFuzzer target: "admins.dat" and "users.dat" read from any bytes and written back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "accounts_fuzz_harness.h"
#include "temp_workdir.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_support::EnterTempWorkDir(argc, argv, "accounts-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem =
      accounts_fuzz::CheckAccounts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "accounts_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
