/*
 * Checks the waveform path against a simulated head controller: the scrambling, the lookup of ink
 * files, and the download that joins them. The download tests write ink files into a temporary
 * work folder, call HEAD_DownloadWaveform and read back the code 18 blocks the controller
 * recorded, comparing digests, sizes and channel words. The ink code kept in a head's slot carries
 * over from call to call, so the order of calls inside a test matters.
 */
#include "print/waveform.h"

#include <gtest/gtest.h>

#include <cstring>

#include "head_test_support.h"
#include "rip_client/sha256.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;

std::string Sha(const std::string& bytes) {
  rip::Sha256 h;
  h.Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return h.HexFinal();
}

// Byte i is seed + 3 * i cut to eight bits, so Block(3) starts 3, 6, 9. As 3 is odd, no value
// repeats within 256 bytes, and blocks of different seeds have different digests.
std::string Block(char seed, std::size_t size = print::kWaveformSize) {
  std::string b(size, '\0');
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>(seed + i * 3);
  return b;
}

TEST(WaveformTest, ScramblingTwiceGivesTheBlockBack) {
  std::uint8_t plain[224], scrambled[224], back[224];
  for (int i = 0; i < 224; ++i) plain[i] = static_cast<std::uint8_t>(i);
  WaveformXor(plain, scrambled);
  EXPECT_NE(std::memcmp(plain, scrambled, 224), 0);
  WaveformXor(scrambled, back);
  EXPECT_EQ(std::memcmp(plain, back, 224), 0);
  // Source and destination may be the same buffer; back holds the plain bytes here, so one more
  // pass must give the scrambled ones.
  WaveformXor(back, back);  // in place
  EXPECT_EQ(std::memcmp(scrambled, back, 224), 0);
}

TEST(WaveformTest, FileNamesInLookupOrderAndColourNames) {
  EXPECT_EQ(
      print::WaveformFileNames("Ink-A", 8),
      (std::vector<std::string>{"Inks/Ink-A.wf.Cyan", "Inks/Ink-A.wf", "Inks/WFtest/Ink-A.wf"}));
  EXPECT_STREQ(print::InkColourName(0), "Unused");
  EXPECT_STREQ(print::InkColourName(24), "Flavine");
  EXPECT_STREQ(print::InkColourName(25), "");
  const struct { int index; const char* html; } colours[] = {
      {0, ""}, {1, "#404040"}, {7, "#04e904"}, {13, "#40FFF080"}, {21, "#A0A0FF"},
      {24, "#FFFF00"}, {25, ""}, {-1, ""}};
  for (const auto& c : colours) {
    SCOPED_TRACE(c.index);
    EXPECT_STREQ(print::InkColourHtml(c.index), c.html);
  }
  for (const char* bad : {"", "../etc", "a/b", "a\\b", "C:x", ".."})
    EXPECT_FALSE(print::IsSafeInkName(bad)) << bad;
  EXPECT_TRUE(print::IsSafeInkName("[R] Huntsman Novacron XKS"));
}

class WaveformDownloadTest : public ::testing::Test {
 protected:
  WaveformDownloadTest() : rig_(1, 8, 8) {}
  void SetUp() override { ASSERT_TRUE(rig_.BringUp()); }
  std::vector<hc_sim::BlockRecord> Downloads() { return rig_.Sim(1).BlocksOf(18); }

  // Declared before the rig, so the folder exists before the rig is built and is removed after the
  // rig is gone.
  testing_support::TempWorkDir dir_;
  HeadRig rig_;
};

TEST_F(WaveformDownloadTest, TheFirstReadableFileIsSentOnceUnlessForced) {
  // Files appear from the last place of the lookup order to the first, so every new file takes
  // precedence over the one before: blocks 3, 5 and 7 go out in turn. The unforced call in between
  // adds no block, which leaves four with Ink-B's.
  dir_.Write("Inks/WFtest/Ink-A.wf", Block(3));
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, false), 1);
  dir_.Write("Inks/Ink-A.wf", Block(5));
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, false), 0);  // the head holds "Ink-A#8"
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, true), 1);
  dir_.Write("Inks/Ink-A.wf.Cyan", Block(7));
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, true), 1);
  dir_.Write("Inks/Ink-B.wf", Block(9, 100));  // short
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-B", 8, false), 1);
  const auto d = Downloads();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].payload_sha256, Sha(Block(3)));
  EXPECT_EQ(d[1].payload_sha256, Sha(Block(5)));
  EXPECT_EQ(d[2].payload_sha256, Sha(Block(7)));
  EXPECT_EQ(d[3].Word(2), 100);
  EXPECT_EQ(d[3].Word(1), 0);  // channel 1
  EXPECT_EQ(rig_.host.WaveformCode(print::HeadRecordAt(0, 0), 0), "Ink-B#8");
}

TEST_F(WaveformDownloadTest, NothingIsSentWithoutAFileAHeadPowerOrAnInk) {
  dir_.Write("Inks/Ink-A.wf", Block(1));
  // This file is where Inks/../secret.wf would lead, so the zero for that name comes from refusing
  // the name and not from a file that is absent. The calls up to the empty check are forced, so a
  // code already held cannot explain their zeros either.
  dir_.Write("secret.wf", Block(1));
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Missing", 8, true), 0);
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "../secret", 8, true), 0);
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "..\\secret", 8, true), 0);
  EXPECT_EQ(HEAD_DownloadWaveform(0, 3, "Ink-A", 8, true), 0);  // position without a head
  rig_.host.Edit([](print::HeadSettings& s) { s.ink_installed[1] = false; });
  EXPECT_EQ(HEAD_DownloadWaveform(1, 0, "Ink-A", 8, true), 0);
  rig_.host.status[68].store(0);
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, true), 0);
  EXPECT_TRUE(Downloads().empty());
  // A refused download leaves the code slot, so the next call tries again.
  rig_.host.status[68].store(1);
  rig_.Sim(1).SetReply(18, 0);
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, false), 0);
  rig_.Sim(1).SetReply(18, 1);
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, false), 1);
}

TEST_F(WaveformDownloadTest, Fire6PulsesArePatchedIntoThePlainBlock) {
  dir_.Write("Inks/Ink-A.wf", Block(11));
  rig_.host.Edit([](print::HeadSettings& s) { s.fire6_pulses = 2; });
  ASSERT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, true), 1);
  std::vector<std::uint8_t> sent = Downloads().back().payload;
  ASSERT_EQ(sent.size(), 224u);
  std::uint8_t plain[224];
  // The block travels scrambled, so the patched bytes can be compared only after undoing that on
  // both sides. With two pulses, bytes 193 and 194 hold 10 and 80, 195 and 196 hold them again,
  // and the rest from 192 on is zero.
  WaveformXor(sent.data(), plain);
  std::uint8_t want[224];
  WaveformXor(reinterpret_cast<const std::uint8_t*>(Block(11).data()), want);
  EXPECT_EQ(std::memcmp(plain, want, 192), 0);  // the rest passes unchanged
  for (int i = 192; i < 224; ++i) {
    const int expected = i == 193 || i == 195 ? 10 : i == 194 || i == 196 ? 80 : 0;
    EXPECT_EQ(plain[i], expected) << i;
  }
}

TEST_F(WaveformDownloadTest, Model8DownloadsTheMirroredRowAndSkipsOddRows) {
  dir_.Write("Inks/Ink-A.wf", Block(2));
  rig_.host.Edit([](print::HeadSettings& s) { s.model_id = 8; });
  // Row r is paired with row 7 - r, and the odd one of the pair is skipped: 1 pairs with 6, 0 with
  // 7. This call returns 0 although row 6's block went out, so the result does not tell whether
  // something was sent.
  EXPECT_EQ(HEAD_DownloadWaveform(1, 0, "Ink-A", 8, false), 0);  // row 1 is odd; row 6 is sent
  auto d = Downloads();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Word(1), 6);  // row 6 sits on channel 7
  EXPECT_EQ(rig_.host.WaveformCode(print::HeadRecordAt(6, 0), 1), "Ink-A#8");  // second slot
  EXPECT_EQ(HEAD_DownloadWaveform(0, 0, "Ink-A", 8, false), 1);  // row 7 is odd: only row 0
  d = Downloads();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].Word(1), 0);
  EXPECT_EQ(rig_.host.WaveformCode(print::HeadRecordAt(0, 0), 0), "Ink-A#8");
}

}  // namespace
