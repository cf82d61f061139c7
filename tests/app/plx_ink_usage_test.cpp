/*
 * Checks the ink name renames, the ink usage list kept in inkusage.dat, and the refresh of the ink
 * set from the settings and the Inks folder. Usage is loaded from its file, or rebuilt from the
 * printed jobs if there is none, then changed by AddUsage or RefreshInkSet and written by Save.
 * Expected files are built from the same 96-byte records byte by byte, so the tests also fix the
 * layout on disk.
 */
#include "app/core/plx_ink_usage.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

#include "app/core/plx_ink_names.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

// Writes the low n bytes of v, lowest first, so the result does not depend on the machine's byte
// order. With n at most 8 the shift stays within the 64-bit value.
void Put(std::string& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

std::string Usage(const std::string& name, std::uint8_t colour, std::int32_t first,
                  std::int32_t last, double ml, std::int32_t soft = 0, std::int32_t normal = 0,
                  std::int32_t strong = 0, std::uint8_t channel = 0) {
  // Bytes 34 to 67 stay zero here; a test that needs to see them kept fills them itself.
  std::string r(96, '\0');
  r.replace(0, name.size(), name);
  r[32] = static_cast<char>(colour);
  r[33] = static_cast<char>(channel);
  Put(r, 68, static_cast<std::uint32_t>(first), 4);
  Put(r, 72, static_cast<std::uint32_t>(last), 4);
  Put(r, 76, static_cast<std::uint32_t>(soft), 4);
  Put(r, 80, static_cast<std::uint32_t>(normal), 4);
  Put(r, 84, static_cast<std::uint32_t>(strong), 4);
  Put(r, 88, std::bit_cast<std::uint64_t>(ml), 8);
  return r;
}

PrintedJobRecord JobWith(std::uint8_t rows,
                         const std::vector<std::pair<std::string, std::uint8_t>>& inks, float ml) {
  PrintedJobRecord j;
  // The row count is set apart from the inks given, so a job can claim fewer or more rows than it
  // fills.
  j.bytes[705] = rows;
  for (std::size_t i = 0; i < inks.size(); ++i) {
    j.set_ink_name(static_cast<int>(i), inks[i].first);
    j.bytes[224 + i * 60 + 48] = inks[i].second;
    // Every filled row gets one soft and two strong cleanings and no normal one, which makes the
    // sums in the rebuilt file easy to trace.
    j.bytes[224 + i * 60 + 49] = 1;
    j.bytes[224 + i * 60 + 51] = 2;
    j.set_ml_to_print(static_cast<int>(i), ml);
  }
  return j;
}

TEST(InkNameMigration, AllPairsChained) {
  for (const auto& pair : kInkNameMigration) {
    const std::string renamed = MigrateInkName(std::string(pair.old_name));
    // Renames chain: "[S] Nippon Kayaku" goes on to its own new name; every other result is final.
    EXPECT_EQ(MigrateInkName(renamed), renamed) << pair.old_name;
    if (pair.old_name != "[S] Nippon Kayaku") {
      EXPECT_EQ(renamed, pair.new_name);
    }
  }
  EXPECT_EQ(MigrateInkName("KC Default"), "[G] Kyocera Default");
  EXPECT_EQ(MigrateInkName("[S] Nippon Kayaku"), "[S] Nippon Kayaku QA");
  // Only a whole name matches: the trailing blank is enough to leave the old name alone.
  EXPECT_EQ(MigrateInkName("KC Default "), "KC Default ");
}

TEST(PlxInkUsage, RebuildsFromJobsWhenTheFileIsMissing) {
  testing_support::TempWorkDir dir;
  PlxInkUsage usage;
  usage.Load({});
  EXPECT_EQ(dir.Read("inkusage.dat"), "");

  // The file has to go before the second load, because an existing one is read as it is and the
  // jobs are then ignored.
  platform::RemoveFile("inkusage.dat");
  const std::vector<PrintedJobRecord> jobs = {
      JobWith(2, {{"KC Default", 1}, {"[A] Acid", 8}, {"unused row", 3}}, 2.5f),
      JobWith(1, {{"KC Default", 1}}, 1.0f),
      JobWith(200, {{"KC Default", 2}}, 4.0f),  // a corrupt row count reads all eight rows
  };
  usage.Load(jobs);
  // Usage is summed by renamed ink and colour together. Kyocera with colour 1 comes from two jobs:
  // 2.5 + 1.0 = 3.5 ml, 1 + 1 soft and 2 + 2 strong. Colour 2 has its own record, the third row of
  // the first job is beyond its count of 2, and the seven blank rows of the last job fall into one
  // nameless record.
  const std::string want = Usage("[G] Kyocera Default", 1, 0, 0, 3.5, 2, 0, 4) +
                           Usage("[A] Acid", 8, 0, 0, 2.5, 1, 0, 2) +
                           Usage("[G] Kyocera Default", 2, 0, 0, 4.0, 1, 0, 2) +
                           Usage("", 0, 0, 0, 0.0);
  EXPECT_EQ(dir.Read("inkusage.dat"), want);
}

TEST(PlxInkUsage, ExistingFileIsReadNotWrittenAndSavedWhole) {
  testing_support::TempWorkDir dir;
  std::string file = Usage("[R] Ink", 3, 100, 200, 12.25, 1, 2, 3, 4);
  for (int i = 34; i < 68; ++i) file[i] = static_cast<char>(i);  // kept as held
  dir.Write("inkusage.dat", file + "tail");
  PlxInkUsage usage;
  // The job passed in must leave no trace, since the file exists.
  usage.Load({JobWith(1, {{"X", 1}}, 1.0f)});
  EXPECT_EQ(dir.Read("inkusage.dat"), file + "tail");
  ASSERT_EQ(usage.Records().size(), 1u);
  // Name and colour find the existing record: 12.25 + 0.75 gives 13.0 ml and the soft count goes
  // from 1 to 2, while both times and the channel stay. The save then writes whole records only,
  // which drops the four bytes of tail.
  usage.AddUsage("[R] Ink", 3, 0.75, 1, 0, 0);
  ASSERT_TRUE(usage.Save());
  std::string want = Usage("[R] Ink", 3, 100, 200, 13.0, 2, 2, 3, 4);
  for (int i = 34; i < 68; ++i) want[i] = static_cast<char>(i);
  EXPECT_EQ(dir.Read("inkusage.dat"), want);
}

InkSetState Cmyk(const std::string& second_black) {
  InkSetState s;
  // The second half repeats the colours of the first, so index 4 pairs with index 0. Its ink name
  // alone decides whether the two halves match.
  const std::uint8_t colours[8] = {1, 8, 11, 6, 1, 8, 11, 6};
  for (int i = 0; i < 8; ++i) {
    s.colour_indices[i] = colours[i];
    s.ink_names[i] = "[R] Ink";
  }
  s.ink_names[4] = second_black;
  return s;
}

TEST(PlxInkUsage, DualCmykDecisionTable) {
  testing_support::TempWorkDir dir;
  struct Case {
    const char* name;
    std::string second_black;
    int colours;
    int force;
    int mode_before;
    std::uint8_t detected_before;
    bool follow;
    std::uint8_t want_detected;
    int want_mode;
  };
  // Detection needs eight colours and matching halves. Mode 2 means undecided and is settled by
  // the detection, to 1 or 0. A mode of 0 is kept unless follow is set and the detection has just
  // changed: from 0 to 1 it turns on, but with 1 before and after it stays off. Forcing sets the
  // mode to 1 and leaves the detection at 0.
  const Case cases[] = {
      {"detected, undecided", "[R] Ink", 8, 0, 2, 0, false, 1, 1},
      {"detected, kept off", "[R] Ink", 8, 0, 0, 0, false, 1, 0},
      {"detected, followed", "[R] Ink", 8, 0, 0, 0, true, 1, 1},
      {"same detection, not followed", "[R] Ink", 8, 0, 0, 1, true, 1, 0},
      {"two blacks differ", "[R] Other", 8, 0, 1, 1, false, 0, 0},
      {"forced", "[R] Other", 8, 1, 0, 0, false, 0, 1},
      {"six colours", "[R] Ink", 6, 0, 2, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    PlxInkUsage usage;
    InkSetState s = Cmyk(c.second_black);
    s.dual_cmyk_mode = c.mode_before;
    s.dual_cmyk_detected = c.detected_before;
    usage.RefreshInkSet(s, {.number_of_colors = c.colours, .force_dual_cmyk = c.force}, c.follow);
    EXPECT_EQ(s.dual_cmyk_detected, c.want_detected) << c.name;
    EXPECT_EQ(s.dual_cmyk_mode, c.want_mode) << c.name;
  }
}

TEST(PlxInkUsage, RefreshRenamesOffersInksAndMarksUsage) {
  testing_support::TempWorkDir dir;
  platform::FakeClock clock(1'700'000'000);
  platform::ScopedClock scoped(clock);
  // The fake clock stands still, so this is the very time the refresh stores; the record holds it
  // in four bytes.
  const auto now = static_cast<std::int32_t>(clock.Now().seconds);
  dir.Write("Inks/[R] Zeta.wf", "w");
  dir.Write("Inks/[A] Alpha.wf", "w");
  // This file and the next three must not be offered: an empty file, a hidden one, a name with a
  // second dot, and a name of 32 characters.
  dir.Write("Inks/Empty.wf", "");
  dir.Write("Inks/.hidden.wf", "w");
  dir.Write("Inks/notes.txt.wf", "w");
  dir.Write("Inks/" + std::string(32, 'L') + ".wf", "w");
  dir.Write("Inks/WFtest/[A] Test.wf", "w");
  dir.Write("Inks/[S] Sensient Elvajet SY170.wf", "w");
  dir.Write("inkusage.dat", Usage("[R] Zeta", 1, 5, 6, 1.0, 0, 0, 0, 3));
  PlxInkUsage usage;
  usage.Load({});
  InkSetState s;
  s.ink_names = {"KC Default", "[R] Zeta", "Not set", "[A] Alpha", "x", "x", "x", "x"};
  s.colour_indices = {2, 1, 6, 0, 9, 9, 9, 9};
  usage.RefreshInkSet(s, {.number_of_colors = 4}, false);

  EXPECT_FALSE(platform::FileExists("Inks/[S] Sensient Elvajet SY170.wf"));
  EXPECT_EQ(s.ink_names[0], "[G] Kyocera Default");
  // The order is fixed: Not set first, then the Inks folder sorted by name, then the inks from
  // WFtest.
  EXPECT_EQ(usage.AvailableInks(),
            (std::vector<std::string>{"Not set", "[A] Alpha", "[R] Zeta", "[A] Test"}));
  // A channel counts as installed when it has a real ink and a colour other than 0. Kyocera passes
  // without a file in the folder; Alpha fails because its colour is 0.
  EXPECT_EQ((std::vector<int>(s.installed.begin(), s.installed.begin() + 4)),
            (std::vector<int>{1, 1, 0, 0}));
  ASSERT_TRUE(usage.Save());
  // The known ink keeps its first time, gets the present as its last and moves from channel 3 to
  // 2, counted from one. New inks get a first time only. The x entries lie beyond the four colours
  // and add nothing.
  const std::string want = Usage("[R] Zeta", 1, 5, now, 1.0, 0, 0, 0, 2) +
                           Usage("[G] Kyocera Default", 2, now, 0, 0.0, 0, 0, 0, 1) +
                           Usage("Not set", 6, now, 0, 0.0, 0, 0, 0, 3) +
                           Usage("[A] Alpha", 0, now, 0, 0.0, 0, 0, 0, 4);
  EXPECT_EQ(dir.Read("inkusage.dat"), want);
}

TEST(PlxInkUsage, ModelEightWithTwoHeadsMirrorsChannels) {
  testing_support::TempWorkDir dir;
  PlxInkUsage usage;
  InkSetState s;
  s.ink_names = {"a", "b", "c", "d", "", "", "", ""};
  s.colour_indices = {1, 2, 3, 4, 0, 0, 0, 0};
  s.dual_cmyk_mode = 0;
  usage.RefreshInkSet(s, {.number_of_colors = 4, .model_id = 8, .number_of_heads = 2}, false);
  // Channel i of the upper half copies channel 7 - i: 4 takes d from 3, and 5 takes colour 3 from
  // 2. The mode goes to 1 although it was 0 before.
  EXPECT_EQ(s.ink_names[4], "d");
  EXPECT_EQ(s.ink_names[7], "a");
  EXPECT_EQ(s.colour_indices[5], 3);
  EXPECT_EQ(s.installed[6], 1);
  EXPECT_EQ(s.dual_cmyk_mode, 1);
}

}  // namespace
