// libFuzzer target: the update-package reader and its extraction over any bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "package_reader_fuzz_harness.h"

namespace fs = std::filesystem;

// Works in a temporary folder of its own; corpus folders named relative to the starting folder
// are made absolute first (the fuzzer reads its arguments after this).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<std::string> absolute_args;
  absolute_args.reserve(static_cast<std::size_t>(*argc));
  for (int i = 1; i < *argc; ++i) {
    const char* arg = (*argv)[i];
    if (arg[0] == '-' || !fs::exists(arg)) continue;
    absolute_args.push_back(fs::absolute(arg).string());
    (*argv)[i] = absolute_args.back().data();
  }
  std::string dir = (fs::temp_directory_path() / "plx-pkg-fuzz-XXXXXX").string();
  if (!mkdtemp(dir.data())) std::abort();
  fs::current_path(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = package_fuzz::CheckPackage(std::span<const std::uint8_t>(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "package_reader_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
