/*
 * Checks the log of environment samples and the history built from it. Each eight-byte sample is
 * appended to envlog.dat, and the history sorts samples into days of 96 quarter-hour slots. The
 * table feeds bytes straight to BuildEnvironmentHistory, while LoadHistory goes through the file;
 * the last test requires both ways to give the same days.
 */
#include "app/core/plx_environment_log.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// The time is kept in 32 bits, lowest byte first, so a negative time is stored as its two's
// complement. The last two bytes stay zero.
std::string Sample(std::int64_t time, std::uint8_t t, std::uint8_t h) {
  std::string s(8, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(static_cast<std::uint32_t>(time) >> (8 * i));
  s[4] = static_cast<char>(t);
  s[5] = static_cast<char>(h);
  return s;
}

constexpr std::int64_t kDay = 86400;

TEST(PlxEnvironmentLog, AppendWritesSamplesExceptInTheSimulator) {
  testing_support::TempWorkDir dir;
  PlxEnvironmentLog log;
  ASSERT_TRUE(log.AppendSample(19000 * kDay, 0x116, 45));  // the low byte of the value
  ASSERT_TRUE(log.AppendSample(19000 * kDay + 900, 23, 46));
  EXPECT_EQ(dir.Read("envlog.dat"),
            Sample(19000 * kDay, 0x16, 45) + Sample(19000 * kDay + 900, 23, 46));
  PlxEnvironmentLog simulated(true);
  // The simulator refuses the sample, so the file keeps the 16 bytes of the two earlier ones.
  EXPECT_FALSE(simulated.AppendSample(19001 * kDay, 20, 40));
  EXPECT_EQ(dir.Read("envlog.dat").size(), 16u);
}

TEST(PlxEnvironmentLog, HistoryTable) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::int32_t> days;
    // (day index, slot, temperature) expected set
    std::vector<std::array<int, 3>> slots;
  };
  // A slot is the second of the day divided by 900: 3600 s gives slot 4, and 95 * 900 s gives slot
  // 95. Days without samples are filled in between. A sample older than the current day stays in
  // that day, at its own time of day. For -900 s the day is 0 but the slot is 95, counted back
  // from midnight.
  const Case cases[] = {
      {"seven bytes", std::string(7, '\x01'), {}, {}},
      {"twelve bytes", Sample(19000 * kDay + 900, 20, 50) + "abcd", {19000}, {{0, 1, 20}}},
      {"gap of one day",
       Sample(19000 * kDay, 20, 50) + Sample(19002 * kDay + 3600, 21, 51),
       {19000, 19001, 19002},
       {{0, 0, 20}, {2, 4, 21}}},
      {"23:45 and midnight",
       Sample(19000 * kDay + 95 * 900, 22, 52) + Sample(19001 * kDay, 23, 53),
       {19000, 19001},
       {{0, 95, 22}, {1, 0, 23}}},
      {"clock went back",
       Sample(19001 * kDay, 20, 50) + Sample(19000 * kDay + 900, 24, 54),
       {19001},
       {{0, 0, 20}, {0, 1, 24}}},
      {"before 1970", Sample(-900, 25, 55), {0}, {{0, 95, 25}}},
  };
  for (const auto& c : cases) {
    const auto days = BuildEnvironmentHistory(reinterpret_cast<const std::uint8_t*>(c.file.data()),
                                              c.file.size());
    ASSERT_EQ(days.size(), c.days.size()) << c.name;
    int filled = 0;
    for (std::size_t i = 0; i < days.size(); ++i) {
      EXPECT_EQ(days[i].day, c.days[i]) << c.name;
      // Each slot takes two bytes, the temperature first. Counting the non-zero ones catches
      // values in unexpected slots, so the table's temperatures must not be 0.
      for (int s = 0; s < 96; ++s) filled += days[i].slots[s * 2] != 0 ? 1 : 0;
    }
    EXPECT_EQ(filled, static_cast<int>(c.slots.size())) << c.name;
    for (const auto& [day, slot, t] : c.slots) EXPECT_EQ(days[day].slots[slot * 2], t) << c.name;
  }
}

TEST(PlxEnvironmentLog, MissingFileGivesNoHistory) {
  testing_support::TempWorkDir dir;
  EXPECT_TRUE(PlxEnvironmentLog().LoadHistory().empty());
  dir.Write("envlog.dat", Sample(19000 * kDay, 20, 50));
  EXPECT_EQ(PlxEnvironmentLog().LoadHistory().size(), 1u);
}

}  // namespace

namespace {

// The file is read in pieces: days spanning the pieces, an odd tail and times going back and far
// ahead come out as from the whole file at once.
TEST(PlxEnvironmentLog, HistoryFromTheFileMatchesTheWholeBytes) {
  testing_support::TempWorkDir dir;
  std::string bytes;
  const auto add = [&](std::int64_t t, int temperature) {
    bytes += Sample(t, static_cast<std::uint8_t>(temperature), 40);
  };
  // 20,000 samples 900 s apart cover a little over 208 days and fill 160,000 bytes.
  for (int i = 0; i < 20'000; ++i) add(1'700'000'000 + i * 900, i % 50);
  add(1'600'000'000, 7);   // the clock went back
  add(-1'000, 8);          // before 1970
  add(1'700'000'000 + 40 * 86400, 9);
  bytes += "tail";  // half a sample
  dir.Write("envlog.dat", bytes);
  const auto from_file = PlxEnvironmentLog().LoadHistory();
  const auto whole =
      BuildEnvironmentHistory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  ASSERT_EQ(from_file.size(), whole.size());
  ASSERT_GT(whole.size(), 200u);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(from_file[i].day, whole[i].day) << i;
    EXPECT_EQ(from_file[i].slots, whole[i].slots) << i;
  }
}

}  // namespace
