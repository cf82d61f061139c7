#include "platform/large_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform {
namespace {

// Pages of the buffer that are mapped in, looked at without touching them.
std::size_t ResidentPages(const LargeBuffer& b) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(b.data());
  const std::uintptr_t first = address / page * page;
  const std::size_t length = address + b.size() - first;
  std::vector<unsigned char> in((length + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(first), length, in.data()) != 0) return 0;
  return static_cast<std::size_t>(
      std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// Either kind gives zeroed, writable bytes of the size asked; committed pages are all there before
// the first touch, and a second allocation replaces the first.
TEST(LargeBufferTest, CommittedPagesAreMappedZeroedByTheAllocation) {
  constexpr std::size_t kSize = (8u << 20) + 123;
  for (const auto pages : {LargeBuffer::Pages::kHugeOnTouch, LargeBuffer::Pages::kCommitted}) {
    SCOPED_TRACE(static_cast<int>(pages));
    LargeBuffer b;
    ASSERT_TRUE(b.Allocate(kSize, pages));
    ASSERT_EQ(b.size(), kSize);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (pages == LargeBuffer::Pages::kCommitted) {
      EXPECT_EQ(ResidentPages(b), (kSize + page - 1) / page);
    }
    EXPECT_TRUE(std::all_of(b.data(), b.data() + kSize, [](std::uint8_t v) { return v == 0; }));
    b.data()[0] = 1;
    b.data()[kSize - 1] = 2;
    ASSERT_TRUE(b.Allocate(page, pages));
    EXPECT_EQ(b.size(), page);
    EXPECT_EQ(b.data()[0], 0);
    b.Release();
    EXPECT_TRUE(b.empty());
  }
}

}  // namespace
}  // namespace platform
