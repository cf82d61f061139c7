/*
 * Checks the list of event reasons and the operator event log, both kept as fixed-size records in
 * a temporary folder. The list holds 40 entries of 40 bytes in events2.dat, which is made from the
 * older events.dat when only that exists. The log grows by 128-byte records in events.log, and
 * appending returns the record's index. Several tests rely on that index matching the record's
 * place, also with many threads and after a damaged end.
 */
#include "app/core/plx_events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// One byte of id, one flag for required notes, then 38 bytes of name padded with zeros. A longer
// name would make the entry outgrow its 40 bytes.
std::string Entry(std::uint8_t id, std::uint8_t notes, const std::string& name) {
  std::string e(40, '\0');
  e[0] = static_cast<char>(id);
  e[1] = static_cast<char>(notes);
  e.replace(2, name.size(), name);
  return e;
}

std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(PlxEventList, NeitherFileGivesEmptyListAndWritesNothing) {
  testing_support::TempWorkDir dir;
  PlxEventList list;
  list.Load();
  EXPECT_EQ(list.Id(0), 0);
  EXPECT_FALSE(platform::FileExists("events2.dat"));
}

TEST(PlxEventList, OldListIsConvertedOnceBehindTheDefaults) {
  testing_support::TempWorkDir dir;
  std::string old;
  // The 35 old entries fill 1400 bytes; with the five defaults in front they make the 40 entries
  // of the new file. Old entry 34 has id 10 + 34 = 44 and moves to index 39.
  for (int i = 0; i < 35; ++i)
    old += Entry(static_cast<std::uint8_t>(10 + i), i % 2, "Reason " + std::to_string(i));
  dir.Write("events.dat", old);
  PlxEventList list;
  list.Load();
  const std::string expected = Entry(1, 0, "Pausa programmata") +
                               Entry(2, 1, "Pausa non programmata") + Entry(3, 0, "Pulizia teste") +
                               Entry(4, 0, "Salto piega") + Entry(5, 0, "Salto cucitura") + old;
  EXPECT_EQ(dir.Read("events2.dat"), expected);
  EXPECT_EQ(list.Name(5), "Reason 0");
  EXPECT_TRUE(list.NotesRequired(1));

  // The next start reads the new file only.
  dir.Write("events.dat", std::string(1400, '\x7f'));
  PlxEventList again;
  again.Load();
  EXPECT_EQ(again.Name(39), "Reason 34");
  EXPECT_EQ(again.Id(39), 44);
}

TEST(PlxEventList, ShortOrOverlongListFileKeepsWhatFits) {
  testing_support::TempWorkDir dir;
  // One whole entry and a single byte of the next: that byte is still taken as an id, and the
  // entries after it are empty.
  dir.Write("events2.dat", Entry(7, 1, "Filo rotto") + "\x08");
  PlxEventList list;
  list.Load();
  EXPECT_EQ(list.Name(0), "Filo rotto");
  EXPECT_EQ(list.Id(1), 8);
  EXPECT_EQ(list.Id(2), 0);
  // A name without terminator stops at its field.
  dir.Write("events2.dat", std::string(1700, 'A'));
  list.Load();
  EXPECT_EQ(list.Name(39), std::string(38, 'A'));
  ASSERT_TRUE(list.Save());
  // Saving writes 40 * 40 = 1600 bytes, so the 100 surplus bytes are gone.
  EXPECT_EQ(dir.Read("events2.dat"), std::string(1600, 'A'));
}

TEST(PlxEventList, AppendStampsTimeAndReturnsIndices) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock(1'700'000'000);
  platform::ScopedClock scoped(clock);
  PlxEventList list;
  OperatorEventRecord r;
  r.duration = 60;
  r.metres = 1.5f;
  r.code = 3;
  r.description = "Pulizia teste";
  r.notes = "ugelli";
  EXPECT_EQ(list.Append(r, 1'600'000'000), 0);
  EXPECT_EQ(r.time, 1'600'000'000);
  EXPECT_EQ(list.LogEvent(kEventError, std::string(50, 'd'), std::string(100, 'n')), 1);

  // The record starts with time, duration and metres, four bytes each; 0x3FC00000 is 1.5 as a
  // float. The code is at offset 12, the description at 13 and the notes at 51. Both texts keep
  // room for a terminator: 51 - 13 leaves 37 characters, 128 - 51 leaves 76.
  std::string first = Le32(1'600'000'000) + Le32(60) + Le32(0x3FC00000) + "\x03" + "Pulizia teste";
  first.resize(51, '\0');
  first += "ugelli";
  first.resize(128, '\0');
  const auto now = static_cast<std::uint32_t>(clock.Now().seconds);
  std::string second = Le32(now) + Le32(0) + Le32(0) + "\xC8" + std::string(37, 'd');
  second.resize(51, '\0');
  second += std::string(76, 'n');
  second.resize(128, '\0');
  EXPECT_EQ(dir.Read("events.log"), first + second);

  // A partial last record is left out of the count.
  dir.Write("events.log", first + second + "xyz");
  const auto log = list.ReadLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].notes, "ugelli");
  EXPECT_FLOAT_EQ(log[0].metres, 1.5f);
  EXPECT_EQ(log[1].description, std::string(37, 'd'));
}

TEST(PlxEventList, AppendsFromSeveralThreadsGetConsecutiveIndicesMatchingTheirRecords) {
  testing_support::TempWorkDir dir;
  PlxEventList list;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<int>> indices(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Each thread
    // appends to its own index vector, so these need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int index =
            list.LogEvent(static_cast<std::uint8_t>(t + 1),
                          std::string("t").append(std::to_string(t)), std::to_string(i));
        indices[t].push_back(index);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto log = list.ReadLog();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<bool> seen(log.size(), false);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const int index = indices[t][i];
      // The range is checked with ASSERT because the index is used to access both vectors next.
      ASSERT_GE(index, 0);
      ASSERT_LT(index, kThreads * kEach);
      EXPECT_FALSE(seen[index]);
      seen[index] = true;
      EXPECT_EQ(log[index].code, t + 1);
      EXPECT_EQ(log[index].notes, std::to_string(i));
    }
  }
}

// A record cut short by a power cut is cut off (kept beside the log) before the next one is
// appended: the new record lands on its place and its index is its place.
TEST(PlxEventList, AppendAfterATornRecordCutsItOffFirst) {
  testing_support::TempWorkDir dir;
  PlxEventList list;
  EXPECT_EQ(list.LogEvent(3, "first", ""), 0);
  EXPECT_EQ(list.LogEvent(4, "second", ""), 1);
  const std::string whole = dir.Read("events.log");
  // The 50 bytes stand for a record whose writing stopped midway. They must move to the partial
  // file, or the third record would start 50 bytes late and be misread.
  dir.Write("events.log", whole + std::string(50, '\x07'));
  EXPECT_EQ(list.LogEvent(5, "third", ""), 2);
  EXPECT_EQ(dir.Read("events.log.partial"), std::string(50, '\x07'));
  const auto log = list.ReadLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].code, 5);
  EXPECT_EQ(log[2].description, "third");
  EXPECT_EQ(dir.Read("events.log").size(), 3 * OperatorEventRecord::kSize);
}

TEST(PlxEventList, MissingLogReadsEmpty) {
  testing_support::TempWorkDir dir;
  PlxEventList list;
  // A log file that does not exist counts as a log without records.
  EXPECT_TRUE(list.ReadLog().empty());
}

}  // namespace
