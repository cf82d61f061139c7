// libFuzzer target: the sharing receiver's frame parser over a peer's byte stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "share_frame_fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  share_fuzz::FeedShareFrames(std::span<const std::uint8_t>(data, size));
  return 0;
}
