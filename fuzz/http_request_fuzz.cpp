// libFuzzer target over the web server's parsers (see http_fuzz_harness.h).
#include <cstddef>
#include <cstdint>

#include "http_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http_fuzz::FeedRequestStream({reinterpret_cast<const char*>(data), size});
  return 0;
}
