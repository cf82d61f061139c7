// libFuzzer target: the sharing receiver's frame parser over a peer's byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "share_frame_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = share_fuzz::FeedShareFrames(std::span<const std::uint8_t>(data, size));
  if (!problem.empty()) {
    std::fprintf(stderr, "share_frame_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
