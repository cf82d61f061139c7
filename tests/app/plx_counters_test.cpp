/*
 * Checks machine data by writing binary files into a temporary folder, loading them and comparing
 * the bytes saved afterwards. The expected files are built by hand with the little-endian helpers,
 * so a change of layout shows up as a differing byte. A fake clock is in place before each data
 * object is created, which makes dates and power-on times predictable. Loading raises the cycle
 * count in memory; the file takes the raised count when the counters are saved.
 */
#include "app/core/plx_counters.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/file_time.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// The string must already reach past at + 3, because indexing does not grow it. The lowest byte
// comes first: 0x80000005 is stored as 05 00 00 80.
void Put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t Get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + i])) << (8 * i);
  return v;
}

constexpr std::int64_t kNow = 1'700'000'000;

TEST(NormaliseOrderNumber, Table) {
  struct Case {
    const char* in;
    int result;
    const char* out;
  };
  // Result 1 means the text was rewritten, 0 that it already had an accepted form, 2 that it was
  // refused and left as it was. "2019 2 15" and "2019 15 3" both end with the smaller of the last
  // two numbers behind the dash. The 20-digit number exceeds 64 bits and is refused.
  const Case cases[] = {
      {"2019 2 15", 1, "2019-02/15"},
      {"SN2019/2-15", 1, "2019-02/15"},
      {"2019/15", 0, "2019/15"},
      {"2019-02/15", 0, "2019-02/15"},
      {"15/2019", 2, "15/2019"},
      {"2019 31", 2, "2019 31"},
      {"2019/9", 1, "2019/09"},
      {"", 2, ""},
      {"99999999999999999999 15", 2, "99999999999999999999 15"},
      {"2019 15 3", 1, "2019-03/15"},
      {"2019 9 15 3", 1, "2019/15"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(NormaliseOrderNumber(text), c.result) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(PlxMachineData, FirstStartSetsInstallationDateAndCountsOneCycle) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock(kNow);
  platform::ScopedClock scoped(clock);
  const auto now = static_cast<std::uint32_t>(clock.Now().seconds);
  PlxMachineData data;
  data.LoadInfoAndCounters();
  std::string info(36, '\0');
  Put32(info, 16, now);
  EXPECT_EQ(dir.Read("info.dat"), info);
  EXPECT_EQ(data.counters().power_cycles.load(), 1);
  EXPECT_EQ(data.power_off_time(), 0);
  // Loading writes info.dat at once but leaves a first counters file to SaveCounters.
  EXPECT_FALSE(platform::FileExists("counters2.dat"));
  clock.AdvanceMs(120'000);
  ASSERT_TRUE(data.SaveCounters());
  std::string counters(2128, '\0');
  Put32(counters, 0, 1);
  Put32(counters, 4, 120);
  EXPECT_EQ(dir.Read("counters2.dat"), counters);
}

TEST(PlxMachineData, CountersRoundTripByteForByteWithReservedBytesKept) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock(kNow);
  platform::ScopedClock scoped(clock);
  std::string c(2128, '\0');
  // Filling the whole file with a pattern makes reserved bytes that are lost or zeroed on saving
  // differ from the expected content.
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 7 + 1);
  Put32(c, 0, 41);
  Put32(c, 4, 0x80000005);  // negative power-on time reads as 0
  Put64(c, 16, std::bit_cast<std::uint64_t>(123.5));
  dir.Write("counters2.dat", c);
  std::string info(36, '\0');
  info.replace(0, 5, "M-001");
  Put32(info, 16, 1'600'000'000);
  info.replace(20, 12, "2019 2 15\0zz", 12);
  dir.Write("info.dat", info);

  const auto mtime = platform::FileModifiedTime("counters2.dat");
  ASSERT_TRUE(mtime.has_value());

  PlxMachineData data;
  data.LoadInfoAndCounters();
  EXPECT_EQ(data.counters().power_cycles.load(), 42);
  EXPECT_EQ(data.counters().power_on_s.load(), 0);
  EXPECT_DOUBLE_EQ(data.counters().carriage_travel_mm.load(), 123.5);
  EXPECT_EQ(data.power_off_time(), *mtime);
  // The order number is normalised in memory only.
  const MachineInfo loaded = data.Info();
  EXPECT_STREQ(reinterpret_cast<const char*>(loaded.serial.data()), "2019-02/15");
  EXPECT_EQ(dir.Read("info.dat"), info);

  ASSERT_TRUE(data.SaveCounters());
  std::string expected = c;
  Put32(expected, 0, 42);
  // The negative stored time counted as 0 and the fake clock has not moved since, so 0 is saved.
  Put32(expected, 4, 0);
  EXPECT_EQ(dir.Read("counters2.dat"), expected);
}

TEST(PlxMachineData, OlderCountersAreConvertedOnce) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock(kNow);
  platform::ScopedClock scoped(clock);
  // The filler 0x55 would show up in the converted file if old bytes without a counterpart were
  // carried over.
  std::string old(64, '\x55');
  Put32(old, 0, 9);
  Put32(old, 4, 3600);
  Put32(old, 40, 10);
  Put32(old, 48, 4);
  Put32(old, 56, std::bit_cast<std::uint32_t>(2.5f));
  Put32(old, 60, std::bit_cast<std::uint32_t>(4.0f));
  dir.Write("counters.dat", old);
  PlxMachineData data;
  data.LoadInfoAndCounters();

  std::string expected(2128, '\0');
  Put32(expected, 0, 9);
  Put32(expected, 4, 3600);
  Put32(expected, 8, 10);
  Put64(expected, 16, std::bit_cast<std::uint64_t>(12000.0));
  Put32(expected, 24, 4);
  Put64(expected, 32, std::bit_cast<std::uint64_t>(2.5));
  Put64(expected, 40, std::bit_cast<std::uint64_t>(4.0));
  EXPECT_EQ(dir.Read("counters2.dat"), expected);
  EXPECT_EQ(data.counters().power_cycles.load(), 10);
  EXPECT_EQ(data.power_off_time(), 0);

  // Afterwards only the new file is read.
  Put32(old, 0, 500);
  dir.Write("counters.dat", old);
  PlxMachineData again;
  again.LoadInfoAndCounters();
  // The first object never saved, so counters2.dat still holds 9 and loading gives 10 again.
  // Reading the old file would give 501.
  EXPECT_EQ(again.counters().power_cycles.load(), 10);
}

TEST(PlxMachineData, ShortAndOverlongFilesLoadWhatFits) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock(kNow);
  platform::ScopedClock scoped(clock);
  // Only the low half of the cycle count is present; the missing bytes count as zero, so 7 becomes
  // 8 on loading.
  dir.Write("counters2.dat", std::string("\x07\x00", 2));
  dir.Write("info.dat", std::string(100, 'Z'));
  PlxMachineData data;
  data.LoadInfoAndCounters();
  EXPECT_EQ(data.counters().power_cycles.load(), 8);
  const MachineInfo info = data.Info();
  EXPECT_EQ(info.serial[15], 'Z');
  ASSERT_TRUE(data.SaveInfo());
  EXPECT_EQ(dir.Read("info.dat"), std::string(36, 'Z'));
  EXPECT_EQ(Get32(dir.Read("info.dat"), 16), 0x5A5A5A5Au);
}

}  // namespace
