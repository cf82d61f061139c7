#include "ui/bit_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace {

TEST(BitWatchTest, ReportsEachChangeOnceAndKeepsSixteenBytes) {
  std::atomic<std::uint8_t> bytes[17] = {};
  BitWatch watch;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(watch.Add([&bytes, i] { return bytes[i].load() != 0; }));
  }
  EXPECT_FALSE(watch.Add([&bytes] { return bytes[16].load() != 0; })) << "a seventeenth byte";
  EXPECT_FALSE(watch.Add(nullptr));
  EXPECT_EQ(watch.count(), 16);
  EXPECT_FALSE(watch.Changed());

  bytes[16] = 1;  // not watched
  EXPECT_FALSE(watch.Changed());

  const struct {
    int byte;
    std::uint8_t value;
    bool changed;
  } steps[] = {{0, 1, true}, {0, 7, false}, {15, 2, true}, {15, 2, false}, {0, 0, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "byte " << s.byte << " := " << int{s.value});
    bytes[s.byte] = s.value;
    EXPECT_EQ(watch.Changed(), s.changed);
    EXPECT_FALSE(watch.Changed()) << "reported once";
  }
  EXPECT_EQ(watch.Read(), 0x8000);

  watch.Clear();
  EXPECT_EQ(watch.count(), 0);
  EXPECT_EQ(watch.Read(), 0);
  EXPECT_FALSE(watch.Changed());
}

}  // namespace
