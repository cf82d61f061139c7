#include "fieldbus/vek/vek204_board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fieldbus/fieldbus_manager.h"
#include "platform/address_map.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "vek204_sim/board_sim.h"

namespace vek {
namespace {

// An S-record file of `lines` lines: an S0 header, data records, and the given end record.
std::string SRecords(int lines, const char* end = "S70500000000FA", const char* eol = "\n") {
  std::string text = std::string("S00600004844521B") + eol;
  for (int i = 1; i < lines - 1; ++i) {
    char rec[64];
    std::snprintf(rec, sizeof rec, "S1070%03X00112233%02X", i, (0x5A + i) & 0xFF);
    text += std::string(rec) + eol;
  }
  return text + end + eol;
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    platform::AddressMap::Instance().Add({"2.1.1.9", kProcessPort},
                                         {"127.0.0.1", sim_.ProcessPort()});
  }
  void TearDown() override { platform::AddressMap::Instance().Clear(); }
  bool Upload(const std::string& text, int kind = 14, int line = 0, int node = 0) {
    dir_.Write("fw.mhx", text);
    return board_.UpdateFirmware("VEK204[9] CPU", (dir_.path() + "/fw.mhx").c_str(), kind,
                                 static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(node),
                                 3);
  }

  platform::FakeClock clock_;
  platform::ScopedClock scoped_{clock_};
  testing_support::TempWorkDir dir_;
  vek_sim::BoardSim sim_{{.boot_loader = true}};
  FieldBusManager manager_;
  VEK204Board board_{&manager_, "VEK204[9]", 9};
};

TEST_F(UploadTest, BlockSplitFollowsTheLineCount) {
  struct Case {
    int lines;
    std::vector<std::vector<int>> attempts;  // blocks per start frame
  };
  const Case cases[] = {
      {25, {{10, 10, 5}}},
      {30, {{9, 9, 9, 3}}},
      {90, {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9}, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 2}}},
      // 10, 9 and 8 all divide 360: the last attempt goes on to 7 and completes.
      {360, {std::vector<int>(40, 9), [] {
               std::vector<int> v(51, 7);
               v.push_back(3);
               return v;
             }()}},
  };
  for (const Case& c : cases) {
    vek_sim::BoardSim sim({.boot_loader = true});
    platform::AddressMap::Instance().Add({"2.1.1.9", kProcessPort},
                                         {"127.0.0.1", sim.ProcessPort()});
    VEK204Board board(&manager_, "VEK204[9]", 9);
    dir_.Write("fw.mhx", SRecords(c.lines));
    ASSERT_TRUE(board.UpdateFirmware("x", (dir_.path() + "/fw.mhx").c_str(), 14, 0, 0, 3))
        << c.lines;
    const auto uploads = sim.Uploads();
    ASSERT_EQ(uploads.size(), c.attempts.size()) << c.lines;
    for (std::size_t i = 0; i < uploads.size(); ++i)
      EXPECT_EQ(uploads[i].blocks, c.attempts[i]) << c.lines << " attempt " << i;
    EXPECT_TRUE(uploads.back().final_frame);
    EXPECT_TRUE(uploads.back().checksum_ok);
    EXPECT_EQ(uploads.back().final_word, 37u);
  }
}

TEST_F(UploadTest, KindSetsTargetBytesAndFinalWord) {
  ASSERT_TRUE(Upload(SRecords(5), 48, 1, 12));
  ASSERT_TRUE(Upload(SRecords(5), 42, 1, 12));
  const auto u = sim_.Uploads();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].kind, 48u);
  EXPECT_EQ(u[0].target, (std::array<std::uint8_t, 3>{1, 12, 3}));
  EXPECT_EQ(u[0].final_word, 43u);
  EXPECT_EQ(u[1].target, (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(u[1].final_word, 43u);
}

TEST_F(UploadTest, EveryLineEndsInCrLfWhateverTheFileUsed) {
  std::string text = SRecords(3, "S70500000000FA", "\r\n");
  text.pop_back();  // the last line without a line end
  ASSERT_TRUE(Upload(text));
  const auto u = sim_.Uploads().back();
  ASSERT_EQ(u.text.size(), 3u);
  for (const auto& line : u.text) EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
  EXPECT_EQ(u.text.back(), "S70500000000FA\r\n");
}

TEST_F(UploadTest, BadFilesAndRefusalsFail) {
  EXPECT_FALSE(Upload(SRecords(12, "S9030000FC"))) << "no S7/S8 end record";
  EXPECT_FALSE(Upload(std::string(300, 'S') + "\n")) << "over-long line";
  EXPECT_FALSE(board_.UpdateFirmware("x", (dir_.path() + "/missing.mhx").c_str(), 14, 0, 0, 3));
  sim_.RejectUploadStart(0);
  EXPECT_FALSE(Upload(SRecords(5)));
  EXPECT_EQ(manager_.FirstError().code, 0);
}

TEST_F(UploadTest, NoBootLoaderListeningRaisesConnectionFailed) {
  platform::Socket refusing;
  refusing.Open(platform::SocketKind::Tcp);
  refusing.Bind({platform::kLoopbackAddress, 0});
  platform::AddressMap::Instance().Add(
      {"2.1.1.9", kProcessPort},
      {"127.0.0.1", refusing.LocalAddress().value_or(platform::SocketAddress{}).port});
  EXPECT_FALSE(Upload(SRecords(5)));
  EXPECT_EQ(manager_.FirstError().code, 441);
}

}  // namespace
}  // namespace vek
