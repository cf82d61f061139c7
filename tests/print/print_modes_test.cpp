/*
 * Checks the print mode table: packed mode codes, passes scaled per machine, display texts, the
 * rows active for an ink set, and the choices offered for direction, ink level and head banks. The
 * table tests build a local PrintModeTable and feed it settings made by Machine. The last two go
 * through InitPrintModes, which works on process-wide state such as the settings source, JobState
 * and the receive ring, so they set that state before they look at it.
 */
#include "print/print_modes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "print/print_path.h"
#include "print/receive_ring.h"

namespace print {
namespace {

const PrintModeRow& RowOf(const PrintModeTable& t, int index) { return t.Rows()[index]; }

PrintModeSettings Machine(int model, bool uv = false, bool dual_cmyk = false) {
  PrintModeSettings s;
  s.model_id = model;
  s.uv = uv;
  s.dual_cmyk = dual_cmyk;
  return s;
}

TEST(PrintModeTableTest, CodesKeepTheFirstCharacterInTheLowByte) {
  // The characters are the bytes 51 48 32 41, so the first one, 'Q' = 0x51, ends up lowest; a
  // shorter code leaves the upper bytes 0.
  EXPECT_EQ(ModeCode("QH2A"), 0x41324851u);
  EXPECT_EQ(ModeCode("C"), 0x43u);
  EXPECT_EQ(ModeCodeText(ModeCode("4AQ2")), "4AQ2");
  PrintModeTable t;
  EXPECT_EQ(RowOf(t, 8).code, ModeCode("QH2A"));
  EXPECT_EQ(RowOf(t, kPrintModeRows).code, 0u) << "the table ends with a row of code 0";
}

TEST(PrintModeTableTest, ScalesPassesByTheMachinesPassFactorOnce) {
  const struct {
    int model;
    int a, two_a, s_at, test;
  } cases[] = {{0, 1, 2, 1, 1}, {4, 2, 4, 1, 1}, {8, 4, 8, 1, 1}, {10, 2, 4, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    PrintModeTable t;
    // The second Init must start again from the unscaled passes: on model 8 row 7 has 2 x 4 = 8
    // passes, and scaling that result once more would give 32.
    for (int call = 0; call < 2; ++call) {
      t.Init(Machine(c.model));
      EXPECT_EQ(RowOf(t, 6).passes, c.a);
      EXPECT_EQ(RowOf(t, 7).passes, c.two_a);
      EXPECT_EQ(RowOf(t, 0).passes, c.s_at) << "0 passes become 1";
      EXPECT_EQ(RowOf(t, 5).passes, c.s_at);
      EXPECT_EQ(RowOf(t, 72).passes, c.test) << "test modes are not scaled";
    }
  }
}

TEST(PrintModeTableTest, DisplayTexts) {
  const struct {
    int model, row;
    const char* want;
  } cases[] = {
      {0, 7, "A2: 2passes 4levels MaxSpeed"},  {0, 8, "A2: 2passes 4levels HiSpeed HQ"},
      {0, 6, "A: 1pass 4levels HiSpeed"},      {0, 0, "@s: 1pass 4levels MaxSpeed"},
      {8, 2, "@2: 8passes 4levels FastSpeed"}, {8, 10, "A4: 16passes 4levels MaxSpeed"},
      {4, 49, "H: 8passes 16levels StdSpeed"}, {0, 72, "SinglePass Test StdSpeed"},
      {8, 83, "SinglePass Test MaxSpeed"},
  };
  // The count in the text is the scaled one, so row 10 reads 16passes on model 8 (4 x 4), and a
  // count of 1 is written without the s.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    PrintModeTable t;
    t.Init(Machine(c.model));
    EXPECT_STREQ(RowOf(t, c.row).text, c.want);
  }
  PrintModeTable t;
  t.Init(Machine(0));
  EXPECT_EQ(RowOf(t, 10).speed_class, 2) << "class 3 becomes 2 on three-speed models";
}

TEST(PrintModeTableTest, ActiveRowsFollowMachineKindInkSetAndPassFactor) {
  const struct {
    const char* what;
    PrintModeSettings settings;
    int active, first_row, last_row, names;
  } cases[] = {
      // rows with 0x88 (33) and the 0xC1 test rows
      {"textile, single ink", Machine(0), 37, 1, 75, 33},
      // rows with 0x90 (14), 0xA0 (3) and the pass-factor 2 test rows
      {"model 4, dual CMYK", Machine(4, false, true), 21, 0, 79, 17},
      {"model 0, dual CMYK", Machine(0, false, true), 18, 12, 75, 14},
      // UV rows with 0x48 (15), 0xC1 test rows
      {"UV, single ink", Machine(0, true), 19, 50, 75, 15},
      {"model 8, single ink", Machine(8), 37, 1, 83, 33},
  };
  // The active rows exceed the named modes by the four test rows that fit the machine, as in 33 +
  // 4 = 37. Model 8 ends at row 83 and not 75 because its pass factor picks other test rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PrintModeTable t;
    t.Init(c.settings);
    ASSERT_EQ(static_cast<int>(t.Active().size()), c.active);
    EXPECT_EQ(t.Active().front() - t.Rows(), c.first_row);
    EXPECT_EQ(t.Active().back() - t.Rows(), c.last_row);
    ASSERT_EQ(static_cast<int>(t.ModeNames().size()), c.names + 1) << "ends at the first 1T";
    EXPECT_EQ(t.ModeNames().back(), nullptr);
  }
}

TEST(PrintModeTableTest, NameOfInactiveOrUnknownCode) {
  PrintModeTable t;
  t.Init(Machine(0));
  EXPECT_STREQ(t.Name(ModeCode("2A")), "A2: 2passes 4levels MaxSpeed");
  EXPECT_STREQ(t.Name(ModeCode("AQ2")), "Unknown print mode") << "dual-CMYK row, single ink set";
  EXPECT_STREQ(t.Name(ModeCode("ZZ")), "Unknown print mode");
  EXPECT_STREQ(t.Name(ModeCode("1T")), "SinglePass Test StdSpeed") << "the first 1T row";
}

TEST(PrintModeTableTest, SelectionListsAndCorrections) {
  // Active indices on model 0, single ink: 5 is row 7 (2A, 3 drops), 16 is row 27 (C, 7 drops).
  const struct {
    const char* what;
    int selected, direction, level;
    bool smart;
    int levels, want_direction, want_level;
  } cases[] = {
      {"C keeps smart bidirectional", 16, 2, 5, true, 8, -1, -1},
      {"A drops smart bidirectional", 5, 2, 3, false, 4, 0, -1},
      {"level above the mode's drops", 5, 1, 9, false, 4, -1, 3},
      {"selection out of the list", 99, 2, 9, false, 1, -1, -1},
  };
  // A hook that is not called leaves its variable at -1, so -1 means that nothing was corrected.
  // Row 7 has 3 drops and offers levels 0 to 3: level 9 is moved to 3, and direction 2, which
  // needs the smart entry, goes back to 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int direction = -1, level = -1;
    PrintModeTable t;
    PrintModeSettings s = Machine(0);
    s.selected_mode = c.selected;
    s.selected_direction = c.direction;
    s.selected_level = c.level;
    s.set_direction = [&](int v) { direction = v; };
    s.set_level = [&](int v) { level = v; };
    t.Init(s);
    EXPECT_EQ(t.DirectionNames().size(), c.smart ? 4u : 3u);
    if (c.smart) {
      EXPECT_STREQ(t.DirectionNames()[2], "SmartBidi");
    }
    ASSERT_EQ(static_cast<int>(t.LevelNames().size()), c.levels + 1);
    EXPECT_STREQ(t.LevelNames()[static_cast<std::size_t>(c.levels - 1)],
                 std::to_string(c.levels - 1).c_str());
    EXPECT_EQ(direction, c.want_direction);
    EXPECT_EQ(level, c.want_level);
  }
}

TEST(PrintModeTableTest, BankConfigurations) {
  int reset = -1;
  PrintModeTable t;
  PrintModeSettings s = Machine(0);
  s.heads_per_color = 4;
  s.active_heads_rows = 9;
  s.set_active_heads_rows = [&](int v) { reset = v; };
  t.Init(s);
  const char* const want[] = {"4: 1..4", "3: 1..3", "3: 2..4", "2: 1..2", "2: 2..3",
                              "2: 3..4", "1: 1..1", "1: 2..2", "1: 3..3", "1: 4..4"};
  // Four heads give every run of neighbouring banks, longest first: 1 + 2 + 3 + 4 = 10 entries, so
  // the selected index 9 is the last one. Two heads give 1 + 2 = 3 entries; index 3 lies past them
  // and the selection is reset to 0.
  ASSERT_EQ(t.Banks().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(t.Banks()[i].text, want[i]);
  EXPECT_EQ(t.Banks()[2].banks, 3);
  EXPECT_EQ(t.Banks()[2].offset, 1);
  EXPECT_EQ(reset, -1) << "the last entry is still valid";
  s.heads_per_color = 2;
  s.active_heads_rows = 3;
  t.Init(s);
  EXPECT_EQ(t.Banks().size(), 3u);
  EXPECT_EQ(reset, 0);
}

TEST(PrintModeTableTest, InitPrintModesSetsTheWorkersAndSelectsTheBanks) {
  ClearCalls();
  JobState.store(kJobIdle);
  SetPrintModeSettingsSource([] { return Machine(0); });
  EXPECT_EQ(InitPrintModes(), 2558);  // the usable nozzles of model 0's heads
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1; the worker
  // count stops at 16.
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(ComputeWorkerCount(), std::min(cpus, 16));
  EXPECT_STREQ(PrintModeName(ModeCode("2A")), "A2: 2passes 4levels MaxSpeed");
  EXPECT_EQ(Calls(), std::vector<std::string>{"HEAD_SelectBanks()"});
  SetPrintModeSettingsSource(nullptr);
}

TEST(PrintModeTableTest, InitPrintModesLeavesARunningJobsRingAlone) {
  ClearCalls();
  ReceiveRing& ring = TheReceiveRing();
  ring.Start({.channels = 1, .ring_lines = 300, .line_size = 4});
  // While a job is being received the ring belongs to it, so setting up the modes again must
  // neither resize nor free it.
  JobState.store(kJobReceiving);
  InitPrintModes();
  EXPECT_EQ(ring.RingLines(), 300);
  EXPECT_EQ(ring.LineSlot(0).size(), 4u);
  JobState.store(kJobIdle);
  InitPrintModes();
  EXPECT_EQ(ring.RingLines(), 0) << "emptied between jobs";
  EXPECT_EQ(ring.HeldBytes(), 0u) << "its memory given back";
  // With no lines left, LineSlot still hands out a scratch slot to write into, while CommitLine
  // refuses the line and the fill stays 0.
  EXPECT_EQ(ring.LineSlot(0).size(), static_cast<std::size_t>(kScratchSlotBytes));
  EXPECT_FALSE(ring.CommitLine());
  EXPECT_EQ(GetReceiveBufferFill(), 0u);
}

}  // namespace
}  // namespace print
