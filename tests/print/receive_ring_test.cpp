/*
 * Checks how raster lines pass through a ring of per-channel line slots, and how ink volume is
 * tabulated and summed for them. A test starts the ring, takes a channel's slot with LineSlot,
 * writes bytes and calls CommitLine, which numbers the line, adds its ink and moves on to the next
 * slot. The reading side is played by Line, which looks lines up by number, WaitData, which takes
 * a release, and FreeLines, which gives room back. The global JobState affects the results too:
 * aborting ends a blocked commit and idle makes the fill read zero.
 */
#include "print/receive_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "print/print_path.h"
#include "support/wait_until.h"

namespace print {
namespace {

TEST(InkVolumeTableTest, VolumesPerWordByFamily) {
  // The word packs several pixels and the expected volume is their sum. For family 'A' a pixel is
  // two bits: 0x8000 holds one pixel of level 2, giving 7, and 0xFFFF holds eight of level 3,
  // giving 8 * 12 = 96. For 'B', 0x000E splits into level 2 (7) and level 3 (18).
  const std::int32_t codes[4] = {0, 1, 2, 4};
  const struct {
    char family;
    std::uint16_t word;
    std::uint16_t want;
  } cases[] = {
      {'A', 0x0000, 0},      {'A', 0xFFFF, 8 * 12}, {'A', 0x0001, 4},      {'A', 0x8000, 7},
      {'@', 0x0003, 18},     {'B', 0x0001, 4},      {'B', 0x000E, 7 + 18}, {'C', 0x7777, 4 * 24},
      {'H', 0xF001, 72 + 4}, {'X', 0x00A0, 56},     {'T', 0xFFFF, 0},      {'U', 0x0C00, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.family) + " " + std::to_string(c.word));
    EXPECT_EQ(BuildInkVolumeTable(c.family, codes)[c.word], c.want);
  }
}

// JobState is global, so it is set before a test and put back to idle after it. GoogleTest builds
// a new fixture for each test, so memory a ring keeps between jobs never reaches the next test.
class ReceiveRingTest : public ::testing::Test {
 protected:
  void SetUp() override { JobState.store(kJobReceiving); }
  void TearDown() override {
    ring_.Stop();
    JobState.store(kJobIdle);
  }
  ReceiveRing ring_;
};

TEST_F(ReceiveRingTest, SlotsAdvanceAndAreClearedForTheNextLine) {
  ring_.Start({.channels = 2, .ring_lines = 8, .line_size = 4, .lines_per_release = 2});
  EXPECT_EQ(ring_.LineSlot(2).size(), static_cast<std::size_t>(kScratchSlotBytes))
      << "a channel beyond the ring writes to the scratch slot";
  const std::int32_t codes[4] = {};
  ring_.SetInkTable(BuildInkVolumeTable('A', codes));
  ring_.SetInkColors(2);
  std::uint8_t* first = ring_.LineSlot(0).data();
  ring_.LineSlot(0)[0] = 0x03;  // one pixel of level 3: 12 pl
  ring_.LineSlot(1)[3] = 0xFF;  // four pixels of level 3
  // Nothing has been committed yet, so there is no release to take and the call returns false.
  EXPECT_FALSE(ring_.WaitData(0));
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_EQ(ring_.InkPicolitres(0), 12);
  EXPECT_EQ(ring_.InkPicolitres(1), 48);
  // A channel's successive lines lie line_size bytes apart, here 4.
  EXPECT_EQ(ring_.LineSlot(0).data(), first + 4);
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_TRUE(ring_.WaitData(0)) << "released every 2 lines";
  for (int i = 0; i < 6; ++i) {
    // Of the 8 lines, 8 - 5 = 3 start free and two are already used. Freeing one per turn keeps
    // this single thread from blocking in CommitLine.
    ring_.FreeLines(1);
    ring_.LineSlot(0)[1] = 9;
    ASSERT_TRUE(ring_.CommitLine());
  }
  EXPECT_EQ(ring_.LineSlot(0).data(), first) << "line 8 wraps to slot 0";
  EXPECT_EQ(ring_.LineSlot(0)[0], 0) << "cleared when the ring advanced";
  EXPECT_EQ(ring_.ReceivedLines(), 8u);
}

// Slots of the ring's later rounds hold older lines until they are cleared: a committed line reads
// what was written during it and zero elsewhere, however its slots were handed out.
TEST_F(ReceiveRingTest, CommittedLinesHoldNothingOfTheSlotsEarlierRounds) {
  const struct {
    const char* what;
    bool handed_out;
    // The length passed to LineSlot: the caller promises to overwrite that many bytes from the
    // start, so only the rest needs clearing. With 0 the whole slot is cleared.
    std::size_t overwritten;
    std::size_t written;  // bytes of 0xAB written from the slot's start
  } cases[] = {
      {"no data for the channel", false, 0, 0},
      {"a line filled whole", true, 4, 4},
      {"a short line", true, 2, 2},
      {"handed out without a length", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ring_.Start({.channels = 1, .ring_lines = 6, .line_size = 4, .lines_per_release = 1});
    // Room for the seven commits below, as nothing else frees lines in this test.
    ring_.FreeLines(20);
    for (int n = 0; n < 6; ++n) {  // the first round leaves stale bytes everywhere
      const auto slot = ring_.LineSlot(0, 4);
      std::fill(slot.begin(), slot.end(), std::uint8_t{0xCD});
      ASSERT_TRUE(ring_.CommitLine());
    }
    if (c.handed_out) {
      const auto slot = ring_.LineSlot(0, c.overwritten);
      std::fill_n(slot.begin(), c.written, std::uint8_t{0xAB});
    }
    ASSERT_TRUE(ring_.CommitLine());
    const std::uint8_t* line = ring_.Line(0, 6);
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(line[k], k < c.written ? 0xAB : 0) << "byte " << k;
  }
}

// The next job takes the last one's ring while it fits (its pages are mapped already); its first
// round reads nothing of the last job's bytes.
TEST_F(ReceiveRingTest, AKeptRingReadsOnlyTheNewJobsBytes) {
  ring_.Start({.channels = 2, .ring_lines = 6, .line_size = 4, .lines_per_release = 1});
  ring_.FreeLines(20);
  for (int n = 0; n < 6; ++n) {
    for (int c = 0; c < 2; ++c) {
      const auto slot = ring_.LineSlot(c, 4);
      std::fill(slot.begin(), slot.end(), std::uint8_t{0xCD});
    }
    ASSERT_TRUE(ring_.CommitLine());
  }
  const std::uint8_t* memory = ring_.Line(0, 0);
  const std::size_t held = ring_.HeldBytes();
  EXPECT_GE(held, 2u * 6 * 4);
  ring_.Stop();
  EXPECT_EQ(ring_.HeldBytes(), held) << "kept between jobs";

  // Needs 1 * 5 * 4 = 20 bytes, less than the 48 the first job needed, so the held memory is
  // reused with its 0xCD bytes still in it.
  ring_.Start({.channels = 1, .ring_lines = 5, .line_size = 4, .lines_per_release = 1});
  ring_.FreeLines(20);
  EXPECT_EQ(ring_.HeldBytes(), held) << "a smaller ring fits";
  ring_.LineSlot(0, 1)[0] = 0xAB;  // a short line
  ASSERT_TRUE(ring_.CommitLine());
  // Without a length the slot arrives zeroed, so a byte may be written anywhere in it and its
  // neighbours read as 0.
  ring_.LineSlot(0)[2] = 0xAB;  // handed out without a length
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_EQ(ring_.Line(0, 0), memory) << "the same memory";
  const std::uint8_t want[2][4] = {{0xAB, 0, 0, 0}, {0, 0, 0xAB, 0}};
  for (int n = 0; n < 2; ++n)
    for (int k = 0; k < 4; ++k) EXPECT_EQ(ring_.Line(0, n)[k], want[n][k]) << n << " " << k;
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_EQ(ring_.Line(0, 2), ring_.BlankLine()) << "no data came for it";
  ring_.Stop();

  ring_.Start({.channels = 2, .ring_lines = 8, .line_size = 4, .lines_per_release = 1});
  EXPECT_GE(ring_.HeldBytes(), 2u * 8 * 4) << "a bigger ring is allocated";
  // Stop keeps the memory for the next job, while Release gives it up. TearDown still calls Stop
  // after this.
  ring_.Release();
  EXPECT_EQ(ring_.HeldBytes(), 0u);
}

// A slot no data came for keeps its bytes; the line reads as the blank line and counts no ink.
TEST_F(ReceiveRingTest, LinesWithoutDataReadAsTheBlankLine) {
  ring_.Start({.channels = 2, .ring_lines = 4, .line_size = 4, .lines_per_release = 1});
  const std::int32_t codes[4] = {};
  ring_.SetInkTable(BuildInkVolumeTable('A', codes));
  ring_.SetInkColors(2);
  ring_.FreeLines(20);
  ASSERT_TRUE(ring_.CommitLine());  // a preload line
  EXPECT_EQ(ring_.Line(0, 0), ring_.BlankLine());
  // Line numbers below zero are valid to ask for and give the blank line.
  EXPECT_EQ(ring_.Line(1, -1), ring_.BlankLine()) << "not yet written";
  for (int n = 1; n <= 4; ++n) {  // line 4 takes slot 0
    for (int c = 0; c < 2; ++c) {
      const auto slot = ring_.LineSlot(c, 4);
      std::fill(slot.begin(), slot.end(), std::uint8_t{0xFF});
    }
    ASSERT_TRUE(ring_.CommitLine());
  }
  EXPECT_NE(ring_.Line(0, 4), ring_.BlankLine());
  const std::int64_t ink = ring_.InkPicolitres(1);
  ring_.LineSlot(0, 1)[0] = 0x03;  // colour 1 sends nothing
  ASSERT_TRUE(ring_.CommitLine());
  ASSERT_NE(ring_.Line(0, 5), ring_.BlankLine());
  EXPECT_EQ(ring_.Line(0, 5)[0], 0x03);
  EXPECT_EQ(ring_.Line(0, 5)[1], 0) << "the rest of a short line cleared";
  EXPECT_EQ(ring_.Line(1, 5), ring_.BlankLine()) << "its slot still holds line 1's bytes";
  EXPECT_EQ(ring_.InkPicolitres(1), ink);
  const std::uint8_t* blank = ring_.BlankLine();
  EXPECT_TRUE(std::all_of(blank, blank + ring_.LineSize(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ReceiveRingTest, FullRingBlocksUntilLinesAreFreedOrTheJobAborts) {
  ring_.Start({.channels = 1, .ring_lines = 7, .line_size = 2, .lines_per_release = 1});
  ASSERT_TRUE(ring_.CommitLine());
  ASSERT_TRUE(ring_.CommitLine());  // 7 - 5 lines start free
  std::atomic<int> committed{0};
  // The third commit waits for FreeLines and returns true, and the fourth waits until the abort
  // and returns false. The 10 marks that both calls returned, so 1 + 0 + 10 = 11 is the only
  // passing sum.
  std::thread receiver([&] {
    committed += ring_.CommitLine() ? 1 : 0;
    committed += ring_.CommitLine() ? 1 : 0;
    committed += 10;
  });
  ring_.FreeLines(1);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return ring_.ReceivedLines() == 3; }, 10000));
  JobState.store(kJobAborting);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return committed.load() == 11; }, 10000));
  receiver.join();
  EXPECT_EQ(ring_.ReceivedLines(), 3u);
}

TEST_F(ReceiveRingTest, LinesBeyondTheDataHeightAreDropped) {
  ring_.Start({.channels = 1, .ring_lines = 10, .line_size = 2, .data_height = 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ring_.CommitLine());
  // Only 10 - 5 - 3 = 2 free lines remain, so 20 refused commits can return only if dropped lines
  // use no room.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(ring_.CommitLine()) << "never blocks";
  EXPECT_EQ(ring_.ReceivedLines(), 3u);
}

// The print processor sleeps on the data semaphore; the data's last lines come off the period.
TEST_F(ReceiveRingTest, TheDataEndReleasesTheDataSemaphoreOffThePeriod) {
  ring_.Start(
      {.channels = 1, .ring_lines = 16, .line_size = 2, .lines_per_release = 4, .data_height = 6});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ring_.CommitLine());
  EXPECT_TRUE(ring_.WaitData(0)) << "line 4: the period";
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_FALSE(ring_.WaitData(0)) << "line 5: neither";
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_TRUE(ring_.WaitData(0)) << "line 6: the data's end";
  EXPECT_FALSE(ring_.WaitData(0));

  ring_.SetDataHeight(9);
  ASSERT_TRUE(ring_.CommitLine());
  EXPECT_FALSE(ring_.WaitData(0)) << "line 7 of 9";
  // Seven lines are already in, so lowering the height to 7 completes the data and releases the
  // semaphore without another commit.
  ring_.SetDataHeight(7);
  EXPECT_TRUE(ring_.WaitData(0)) << "the height cut to the lines there";
  ring_.SetDataHeight(12);
  EXPECT_FALSE(ring_.WaitData(0)) << "the height moved beyond them";
}

TEST_F(ReceiveRingTest, Fill) {
  // SetUp has made the job state receiving, so the zero comes from the missing ring and not from
  // an idle job.
  EXPECT_EQ(ring_.Fill(), 0u) << "no ring";
  ring_.Start({.channels = 1, .ring_lines = 456, .line_size = 1});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ring_.CommitLine());
  ring_.SetReleasedLines(10);
  EXPECT_EQ(ring_.Fill(), 20u);
  // The 50 received and 10 released lines are unchanged; the state alone turns the result to 0.
  JobState.store(kJobIdle);
  EXPECT_EQ(ring_.Fill(), 0u) << "between jobs";
}

}  // namespace
}  // namespace print
