/*
 * Checks the command layer by calling its operations and comparing the blocks that three simulated
 * controllers record with the expected words, along with the combined or returned replies. The
 * C-style calls count controllers from 0 while Sim counts from 1, so controller index 1 is Sim(2).
 * The fixture remembers how many blocks of a code it has already looked at, and Last waits for a
 * newer one, which ties a call to its own block when a code is used repeatedly. Later tests cover
 * broadcasts that fail midway, calls that must send nothing, and the ink usage worked out from
 * drop counters.
 */
#include "print/zavhc_commands.h"

#include <gtest/gtest.h>

#include <cstring>

#include "head_test_support.h"
#include "platform/byte_order.h"
#include "print/head_setup.h"
#include "print/print_path.h"
#include "rip_client/sha256.h"
#include "support/temp_dir.h"

namespace {

using head_test::HeadRig;
using testing_support::WaitUntil;

// Voltages travel as the raw bits of the float, so they are compared as integers: 26.25f is
// 0x41D20000. The memcpy avoids reading a float through an integer pointer, which the language
// does not allow.
std::int32_t Bits(float f) {
  std::int32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Three controllers, one head each on channel 1.
class ZavHcCommandsTest : public ::testing::Test {
 protected:
  ZavHcCommandsTest() : rig_(3, 3, 1) {
    // The XT case below expects a final word of 1 that its call does not pass.
    rig_.host.Edit([](print::HeadSettings& s) { s.xt_clk1_40mhz = 1; });
  }
  void SetUp() override { ASSERT_TRUE(rig_.BringUp()); }

  // The newest block of a code that sim n received, once it has arrived.
  hc_sim::BlockRecord Last(int n, std::int32_t code) {
    // The block may be recorded after the call has returned, hence the wait. A time-out is
    // reported but does not stop the test: the newest old block, or an empty one, is then returned
    // and compared. An ASSERT cannot be used here because the method returns a value.
    EXPECT_TRUE(WaitUntil([&] { return rig_.Sim(n).BlocksOf(code).size() > seen_[n][code]; }))
        << "code " << code << " to controller " << n;
    const auto blocks = rig_.Sim(n).BlocksOf(code);
    // Moves past everything received so far, so two blocks of one code sent before a single Last
    // count as one look.
    seen_[n][code] = blocks.size();
    return blocks.empty() ? hc_sim::BlockRecord{} : blocks.back();
  }
  // Blocks that arrived earlier, during bring-up for instance, count as unseen until this is
  // called, and Last would return at once with one of them.
  void Mark(int n, std::int32_t code) { seen_[n][code] = rig_.Sim(n).BlocksOf(code).size(); }

  testing_support::TempWorkDir dir_;
  HeadRig rig_;
  std::map<int, std::map<std::int32_t, std::size_t>> seen_;
};

TEST_F(ZavHcCommandsTest, EverySingleControllerOperationSendsItsBlockAndReturnsItsReply) {
  std::uint8_t waveform[224];
  for (int i = 0; i < 224; ++i) waveform[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint8_t trims[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char serial_text[10];
  float voltage = 0, voltage_trims[4] = {};
  std::int32_t version = 0;
  std::uint32_t boards = 0;
  // Bytes are packed low byte first: trims 1, 2, 3, 4 become 0x04030201, and the text "7373"
  // (0x37, 0x33, 0x37, 0x33) becomes 0x33373337. Some blocks carry words the caller does not give,
  // such as the two leading zeros of the grey levels and the closing 1 of command 22.
  const struct {
    const char* what;
    std::function<std::int64_t()> call;
    std::int32_t code;
    std::vector<std::int32_t> words;  // words 1 onwards
    std::int64_t result;
  } cases[] = {
      {"version", [] { return ZavHC_GetVersion(1); }, 0, {}, 412},
      {"boot status", [] { return ZavHC_GetBootStatus(1); }, 1, {}, 1},
      {"head status", [] { return ZavHC_GetHeadStatus(1, 5); }, 3, {5}, 2},
      {"job format",
       [] { return ZavHC_SetJobFormat(1, 10, 4800, 2, 600, 1); },
       5,
       {10, 4800, 2, 600, 1},
       1},
      {"grey levels", [] { return ZavHC_SetGreyLevels(1, 3, 5, 7); }, 6, {0, 0, 3, 5, 7}, 1},
      {"reset encoder", [] { return ZavHC_ResetEncoder(1, -77); }, 7, {-77}, 1},
      {"command 8", [] { return ZavHC_Command8(1); }, 8, {}, 1},
      {"encoder ratio", [] { return ZavHC_SetEncoderRatio(1, 613, 1022); }, 9, {613, 1022}, 1},
      {"set temperature", [] { return ZavHC_SetHeadTemperature(1, 2, 3150); }, 12, {2, 3150}, 1},
      {"get temperature", [] { return ZavHC_GetHeadTemperature(1, 2); }, 11, {2}, 3150},
      {"swathe memory", [] { return ZavHC_GetSwatheMemory(1); }, 13, {0}, 8},
      {"waveform", [&] { return ZavHC_DownloadWaveform(1, 4, waveform, 224); }, 18, {4, 224}, 1},
      {"enable channels", [] { return ZavHC_EnableChannels(1, 0x81); }, 19, {0x81}, 1},
      {"command 22", [] { return ZavHC_Command22(1, 30000); }, 22, {30000, 1}, 1},
      {"command 23", [] { return ZavHC_Command23(1, 9); }, 23, {9}, 1},
      {"read voltage",
       [&] { return ZavHC_ReadHeadVoltage(1, 0, &voltage, voltage_trims); },
       26,
       {0},
       1},
      {"set voltage", [] { return ZavHC_SetHeadVoltage(1, 3, 26.25f); }, 27, {3, Bits(26.25f)}, 1},
      {"request status", [] { return ZavHC_RequestStatus(1); }, 29, {}, 0},
      {"fire 6", [] { return ZavHC_SetFire6(1, 256, 4, 75); }, 34, {256, 4, 75}, 1},
      {"command 35", [] { return ZavHC_Command35(1, 6); }, 35, {6}, 1},
      {"command 36", [] { return ZavHC_Command36(1, 6, 0x55); }, 36, {6, 0x55}, 1},
      {"trims",
       [&] { return ZavHC_SetHeadTrims(1, 2, trims); },
       39,
       {2, 0x04030201, 0x08070605, 0x0C0B0A09, 0x100F0E0D},
       1},
      {"XT",
       [] { return ZavHC_SetHeadXT(1, 7, "7373", 20, 336); },
       44,
       {7, 0x33373337, 20, 336, 1},
       1},
      {"serial", [&] { return ZavHC_ReadHeadSerial(1, 3, serial_text); }, 45, {3}, 10204},
      {"versions", [&] { return ZavHC_GetVersions(1, &version, &boards); }, 21, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    const hc_sim::BlockRecord block = Last(2, c.code);
    // The list starts at word 1, so entry i is held against word i + 1; an empty list checks only
    // that a block of the code arrived.
    for (std::size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(block.Word(static_cast<int>(i) + 1), c.words[i]) << i;
  }
  // The calls in the loop filled these through their pointers, so they can be checked only after
  // it. The serial call returns the number 10204 and writes the text with its prefix.
  EXPECT_EQ(std::string(serial_text), "SN10204");
  EXPECT_FLOAT_EQ(voltage, 26.5f);
  EXPECT_FLOAT_EQ(voltage_trims[3], -0.5f);
  EXPECT_EQ(version, 412);
  EXPECT_EQ(boards, 0x02050103u);
  rip::Sha256 sha;
  sha.Update({waveform, 224});
  // This layer sends the waveform bytes as given; the digest would differ if it scrambled them.
  EXPECT_EQ(rig_.Sim(2).BlocksOf(18).back().payload_sha256, sha.HexFinal());
  EXPECT_TRUE(rig_.Sim(1).BlocksOf(27).empty());  // nothing went to the others
}

TEST_F(ZavHcCommandsTest, EveryBroadcastReachesEachControllerInUse) {
  rig_.Sim(1).SetUpdateProgress(0);
  rig_.Sim(2).SetUpdateProgress(51);
  // The expected 75 fits 51 and 101 each taken less one and averaged, with the controller at 0
  // left out: (50 + 100) / 2.
  rig_.Sim(3).SetUpdateProgress(101);
  // These settings reach the spit blocks: Spit(3, 1234) carries 1234, count 33, divider 25 and dot
  // 3, while Spit(5, 99) carries count 44 and a first word of 0 in place of the 99. The driver
  // time-out must be set, since at -1 the driver and heater call sends nothing.
  rig_.host.Edit([](print::HeadSettings& s) {
    s.heads_driver_timeout = 30;
    s.spit_print_count = 33;
    s.spit_print_dot = 3;
    s.spit_power_count = 44;
    s.spit_clock_div = 25;
  });
  const std::int16_t masks[8] = {1, 2, 4};
  std::uint8_t counters[8 * 384];
  const struct {
    const char* what;
    std::function<std::int64_t()> call;
    std::int32_t code;
    // Takes the controller number because the print enable words differ: controller n gets its own
    // mask, 1, 2 or 4.
    std::function<std::vector<std::int32_t>(int n)> words;
    std::int64_t result;
  } cases[] = {
      {"print enable", [&] { return ZavHC_PrintEnable(masks); }, 4,
       [](int n) {
         return std::vector<std::int32_t>{-1, 1 << (n - 1)};
       },
       1},
      {"print disable", [] { return ZavHC_PrintEnable(nullptr); }, 4,
       [](int) {
         return std::vector<std::int32_t>{0, 0};
       },
       1},
      {"command 14", [] { return ZavHC_Command14(); }, 14,
       [](int) { return std::vector<std::int32_t>{}; }, 1},
      {"suspend", [] { return ZavHC_SuspendPrinting(1); }, 16,
       [](int) { return std::vector<std::int32_t>{1}; }, 1},
      {"drop counters", [&] { return ZavHC_ReadDropCounters(counters); }, 31,
       [](int) { return std::vector<std::int32_t>{}; }, 1},
      {"update progress", [] { return ZavHC_GetUpdateProgress(); }, 40,
       [](int) { return std::vector<std::int32_t>{}; }, 75},
      {"report interval",
       [] {
         ZavHC_SetReportInterval(250);
         return 0;
       },
       41, [](int) { return std::vector<std::int32_t>{250}; }, 0},
      {"command 42 raised to 2000",
       [] {
         ZavHC_Command42(500);
         return 0;
       },
       42, [](int) { return std::vector<std::int32_t>{2000}; }, 0},
      {"spit ready", [] { return ZavHC_GetHeadSpit() ? 1 : 0; }, 46,
       [](int) { return std::vector<std::int32_t>{0, 0, 0, 0, 0, 1}; }, 1},
      {"spit on print", [] { return ZavHC_Spit(3, 1234) ? 1 : 0; }, 46,
       [](int) { return std::vector<std::int32_t>{1234, 10, 33, 25, 3, 3, 1}; }, 1},
      {"power spit", [] { return ZavHC_Spit(5, 99) ? 1 : 0; }, 46,
       [](int) { return std::vector<std::int32_t>{0, 10, 44, 25, 3, 2, 1}; }, 1},
      {"abort spit", [] { return ZavHC_Spit(4, 99) ? 1 : 0; }, 46,
       [](int) { return std::vector<std::int32_t>{0, 10, 0, 25, 0, 4, 1}; }, 1},
      {"heads power", [] { return ZavHC_SetHeadsPower(1); }, 47,
       [](int) { return std::vector<std::int32_t>{1}; }, 1},
      {"driver and heater", [] { return ZavHC_SetHeadDriverAndHeater(1, 0); }, 48,
       [](int) {
         return std::vector<std::int32_t>{1, 0};
       },
       1},
      {"stop",
       [] {
         ZavHC_StopPrinting(1);
         return 0;
       },
       15, [](int) { return std::vector<std::int32_t>{1}; }, 0},
      {"command 32",
       [] {
         ZavHC_Command32();
         return 0;
       },
       32, [](int) { return std::vector<std::int32_t>{}; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.result);
    for (int n = 1; n <= 3; ++n) {
      // Code 46 is sent by four cases and code 4 by two, so the comparison relies on Last waiting
      // for a block newer than the previous case's.
      const hc_sim::BlockRecord block = Last(n, c.code);
      const auto words = c.words(n);
      for (std::size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(block.Word(static_cast<int>(i) + 1), words[i]) << n;
    }
  }
  // The link is still in step after the 384-byte and the missing replies.
  EXPECT_EQ(ZavHC_GetVersion(2), 412);
}

TEST_F(ZavHcCommandsTest, SomeBroadcastsGiveUpAtTheFirstFailure) {
  print::DropCommandSocket(1, print::CommandSocket(1));  // controller 2 in use, unreachable
  for (int n = 1; n <= 3; ++n) {
    Mark(n, 14);
    Mark(n, 42);
  }
  EXPECT_EQ(ZavHC_Command14(), 0);
  EXPECT_EQ(ZavHC_SuspendPrinting(0), 0);
  std::uint8_t counters[8 * 384];
  EXPECT_EQ(ZavHC_ReadDropCounters(counters), 0);
  EXPECT_EQ(ZavHC_SetHeadsPower(1), 0);
  ZavHC_Command42(3000);  // goes on past the failure
  // Command 42 was sent after the others on the same connection, so once it has arrived at
  // controller 3, an earlier command 14 would have arrived too. Without this wait the empty list
  // below could just mean that the block was late.
  Last(3, 42);
  Last(1, 14);
  EXPECT_TRUE(rig_.Sim(3).BlocksOf(14).empty());
}

TEST_F(ZavHcCommandsTest, CombinedResultsFollowTheReplies) {
  // One zero reply makes the combined result 0; with nonzero replies, the last of them 9, it is 9.
  rig_.Sim(2).SetReply(47, 0);
  EXPECT_EQ(ZavHC_SetHeadsPower(1), 0);
  rig_.Sim(2).SetReply(47, 5);
  rig_.Sim(3).SetReply(47, 9);
  EXPECT_EQ(ZavHC_SetHeadsPower(1), 9);
  rig_.Sim(3).SetReply(46, 0x0001);  // ready bit without the upper half
  EXPECT_FALSE(ZavHC_GetHeadSpit());
}

TEST_F(ZavHcCommandsTest, OperationsThatSendNothing) {
  // The total over every code is kept, so a block of an unexpected code would show as well. Only
  // controller 1's count is compared.
  const std::size_t before = rig_.Sim(1).Blocks().size();
  EXPECT_FALSE(ZavHC_Spit(1, 0));
  EXPECT_FALSE(ZavHC_Spit(7, 0));
  EXPECT_EQ(ZavHC_SetHeadDriverAndHeater(1, 1), 0);  // driver time-out -1
  rig_.host.Edit([](print::HeadSettings& s) {
    s.layout[0][1].port = 20;  // channel digit 0
    s.layout[0][2].port = 19;  // channel 9 names no channel
  });
  HEAD_SetHeadVoltage(0, 1, 25.0f);
  HEAD_SetHeadVoltage(0, 2, 25.0f);
  EXPECT_EQ(HEAD_SetHeadTemperature(0, 1, 30.0f), 0);
  EXPECT_EQ(HEAD_GetHeadTemperature(0, 2), 0.0f);
  rig_.host.status[1].store(1);  // emergency stop
  EXPECT_EQ(ZavHC_PollStatus(), 0);
  EXPECT_EQ(rig_.Sim(1).Blocks().size(), before);
  rig_.host.Edit([](print::HeadSettings& s) { s.no_heads = true; });
  // The simulated controller also answers 8, so the value cannot show whether it was asked; the
  // unchanged block count below does.
  EXPECT_EQ(ZavHC_GetSwatheMemory(0), 8);
  EXPECT_EQ(rig_.Sim(1).Blocks().size(), before);
}

TEST_F(ZavHcCommandsTest, HeadLevelOperationsGoToThePositionsController) {
  HEAD_SetHeadVoltage(2, 0, 24.5f);
  EXPECT_EQ(Last(3, 27).Word(2), Bits(24.5f));
  EXPECT_EQ(HEAD_SetHeadTemperature(1, 0, 31.256f), 1);
  // Temperatures travel in hundredths of a degree and the rest is cut off, not rounded: 31.256
  // becomes 3125, where rounding would give 3126.
  EXPECT_EQ(Last(2, 12).Word(2), 3125);
  EXPECT_FLOAT_EQ(HEAD_GetHeadTemperature(1, 0), 31.25f);
  const std::uint8_t trims[16] = {9};
  HEAD_SetHeadVoltageTrims(0, 0, trims);
  // Byte 8 is the first trim: the code and the channel take four bytes each before it.
  EXPECT_EQ(Last(1, 39).bytes[8], 9);
  EXPECT_EQ(HEAD_SuspendPrinting(1), 1);
  ResetEncoder(1234);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(Last(n, 7).Word(1), 1234);
}

TEST_F(ZavHcCommandsTest, TemperaturesOfEveryPositionFollowTheInkAndTheBanks) {
  rig_.host.Edit([](print::HeadSettings& s) {
    s.ink_installed[1] = false;
    s.target_temperature[0] = 40;
    s.target_temperature[2] = 35;
  });
  // Given a nonzero value first, so that the zero checked below must come from the call.
  print::JobSetup().heater_countdown.store(50);
  HEAD_SetHeadTemperatures(1);
  EXPECT_EQ(Last(1, 12).Word(2), 4000);
  EXPECT_EQ(Last(2, 12).Word(2), 0);  // ink not installed
  EXPECT_EQ(Last(3, 12).Word(2), 3500);
  EXPECT_EQ(print::JobSetup().heater_countdown.load(), 0);
  HEAD_SetHeadTemperatures(0);
  EXPECT_EQ(Last(1, 12).Word(2), 0);
}

TEST_F(ZavHcCommandsTest, InkUsageWeighsTheDropCountersOfEachRowsHeads) {
  // The counters weigh 4, 7 and 18 per thousand million drops for the first, second and fourth, so
  // these give 4 + 14 + 18 = 36. The cleaning counts give the second figure: 2 * 1 + 1 * 5 = 7.
  rig_.Sim(2).SetDropCounters(0, {1'000'000'000, 2'000'000'000, 0, 1'000'000'000});
  rig_.host.cleaning[1][0] = 2;
  rig_.host.cleaning[1][2] = 1;
  // Maps row r to controller index r, channel 0, so only row 1 sees the counters set on Sim(2).
  for (int r = 0; r < 3; ++r) {
    print::JobSetup().bank_controller[r][0].store(static_cast<std::int16_t>(r));
    print::JobSetup().bank_channel[r][0].store(0);
  }
  Heads().bank_count.store(1);
  rig_.host.Edit([](print::HeadSettings& s) { s.simulator = true; });
  ZavHC_ReadInkUsage();  // not in the simulator
  {
    // The lock ends with this block, before the next read books into the same map.
    std::lock_guard lock(rig_.host.mu);
    EXPECT_TRUE(rig_.host.usage.empty());
  }
  rig_.host.Edit([](print::HeadSettings& s) { s.simulator = false; });
  ZavHC_ReadInkUsage();
  std::lock_guard lock(rig_.host.mu);
  EXPECT_FLOAT_EQ(rig_.host.usage[1].first, 4 + 2 * 7 + 18);
  EXPECT_FLOAT_EQ(rig_.host.usage[1].second, 2 * 1 + 5);
  EXPECT_FLOAT_EQ(rig_.host.usage[0].first, 0);
}

// The drop counters run on from job to job: a job books what they counted since its start, and
// a controller that cleared them since gives what it holds.
TEST_F(ZavHcCommandsTest, InkUsageBooksTheDropsSinceTheJobsStart) {
  print::JobSetup().bank_controller[1][0].store(1);
  print::JobSetup().bank_channel[1][0].store(0);
  Heads().bank_count.store(1);
  rig_.host.Edit([](print::HeadSettings& s) { s.simulator = false; });
  const auto usage = [&] {
    ZavHC_ReadInkUsage();
    std::lock_guard lock(rig_.host.mu);
    return rig_.host.usage[1].first;
  };
  // 3'000'000'000 and 4'000'000'000 fit 32 bits only when unsigned. From this mark the first
  // counter gains one thousand million and the second goes from 0 to the same, so the job books 4
  // + 7 = 11.
  rig_.Sim(2).SetDropCounters(0, {3'000'000'000, 0, 0, 0});
  ZavHC_MarkInkUsageStart();
  rig_.Sim(2).SetDropCounters(0, {4'000'000'000, 1'000'000'000, 0, 0});
  EXPECT_FLOAT_EQ(usage(), 4 + 7) << "the second job: only its own drops";
  ZavHC_MarkInkUsageStart();
  // The first counter is now below its mark of 4'000'000'000, so the difference would be negative
  // and the whole 2'000'000'000 is booked: 2 * 4 = 8. The second, back at 0 from 1'000'000'000,
  // adds nothing.
  rig_.Sim(2).SetDropCounters(0, {2'000'000'000, 0, 0, 0});
  EXPECT_FLOAT_EQ(usage(), 2 * 4) << "cleared since the start: all of it is this job's";
  rig_.Sim(2).SetDropCounters(0, {0, 0, 0, 0});
  ZavHC_MarkInkUsageStart();  // the next test's jobs count from zero
}

}  // namespace
