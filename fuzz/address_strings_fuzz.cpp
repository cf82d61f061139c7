// libFuzzer target: the fieldbus address strings (VEK204 addresses, Modbus numbers, VEK112
// module lists), the first byte choosing the parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "address_strings_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = address_fuzz::CheckAddress(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "address_strings_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
