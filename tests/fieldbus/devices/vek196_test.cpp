/*
 * Checks a VEK196 axis board with a simulated drive, recorded object writes and posted errors.
 * Options such as Brake, EncoderRoundUp and PowerTimeout go in through SetConfig before startup,
 * after which commands advance as the test calls Cycle. Startup writes the homing speeds and the
 * axis word; later cycles send a value again when it has changed. Cycle runs on the test's own
 * thread, so a call that waits for the cycle, like setting the encoder, comes from a second
 * thread.
 */
#include "fieldbus/devices/vek196.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "axis_harness.h"
#include "support/wait_until.h"

namespace axis_test {
namespace {

using Harness = AxisHarness<VEK196>;

AxisBoardConfig Board196(const char* version = "0106") {
  AxisBoardConfig c;
  c.vek196 = true;
  c.identity = "VK196 wiper";
  c.version = version;
  return c;
}

TEST(Vek196StartupTest, WritesSettingsAndTheAxisWord) {
  const struct {
    const char* what;
    const char* version;
    bool brake, reverse, invert;
    int min, max;
    std::uint64_t word;
    bool invert_written;
  } cases[] = {
      {"plain", "0106", false, false, true, 0, 0, 0x2800, true},
      {"brake and reverse", "0106", true, true, false, 0, 0, 0x2800 | 0x0008 | 0x4000, true},
      {"limits", "0105", false, false, true, -10, 5000, 0x2880, false},
  };
  // The axis word starts at 0x2800; the brake adds 0x0008, reversal 0x4000 and unequal limits
  // 0x0080, so brake and reversal together give 0x6808. Object 0x28 depends on the firmware, not
  // on the setting: 0106 gets it even for invert false, 0105 does not get it even for invert true.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(Board196(c.version));
    h.board->SetConfig("Brake", c.brake ? 1 : 0, {}, {});
    h.board->SetConfig("reversedirection", c.reverse ? 1 : 0, {}, {});
    h.board->SetConfig("InvertHomeSwitch", c.invert ? 1 : 0, {}, {});
    h.Axis().home_params[0] = 100;
    h.Axis().home_params[1] = 200;
    h.Axis().settings[QELaxis::kSoftLimitMin] = c.min;
    h.Axis().settings[QELaxis::kSoftLimitMax] = c.max;
    ASSERT_TRUE(h.Start()) << h.manager.FirstError().code;
    EXPECT_EQ(h.board->VersionText(), std::string("VEK196 V") + c.version);
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x05), std::vector<std::uint64_t>{10000});
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x07), std::vector<std::uint64_t>{2000});
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x0C), std::vector<std::uint64_t>{200});
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x0D), std::vector<std::uint64_t>{100});
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x28).size(), c.invert_written ? 1u : 0u);
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x03), std::vector<std::uint64_t>{c.word});
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x11).size(), c.min != c.max ? 1u : 0u);
    // Limits already sent are not sent again by the loop.
    h.Cycle(3);
    EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x11).size(), c.min != c.max ? 1u : 0u);
  }
}

TEST(Vek196StartupTest, UpdatesToAnyOtherFirmwareButKeeps999) {
  const struct {
    const char* version;
    const char* file;
    bool updated;
  } cases[] = {
      {"0106", "Updates/VEK196-105.mhx", true},
      {"0106", "Updates/VEK196-107.mhx", true},
      {"0106", "Updates/VEK196-106.mhx", false},
      {"0999", "Updates/VEK196-107.mhx", false},
  };
  // A differing number is enough here, so 106 goes forward to 107 but also back to 105. Firmware
  // 999 stays although file 107 differs from it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Harness h(Board196(c.version));
    h.dir_.Write(c.file, "S0");
    EXPECT_EQ(h.Start(), !c.updated);
    EXPECT_EQ(h.accessor->updates.size(), c.updated ? 2u : 0u);
  }
}

TEST(Vek196MoveTest, RoundUpTurnsOneWayAndFoldsTheCount) {
  AxisBoardConfig c = Board196();
  c.start_encoder = 3500;
  Harness h(c);
  h.model.SetReferenced(true);
  h.board->SetConfig("EncoderRoundUp", 3600, {}, {});
  h.StartReady();
  h.board->Move(0, 0, 100, 500, 0, 0, 0);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_TRUE(h.ErrorCodes().empty());
  // With a round-up of 3600 and the count at 3500, target 100 lies behind, so the board drives
  // forward to 100 + 3600 = 3700. Once there, a single encoder set folds the count to 3700 - 3600
  // = 100.
  EXPECT_EQ(h.model.LastTarget(), 3700);
  EXPECT_EQ(h.model.EncoderSets(), 1);
  EXPECT_EQ(h.model.Encoder(), 100);
  EXPECT_FALSE(h.board->IsMoving(0));
  h.Cycle(3);
  EXPECT_EQ(h.Axis().actual_value, 100);

  // Forward from below needs no adjustment; the fold leaves the count as it is.
  h.board->Move(0, 0, 900, 500, 0, 0, 0);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_EQ(h.model.LastTarget(), 900);
  EXPECT_EQ(h.model.Encoder(), 900);
}

TEST(Vek196MoveTest, PowerTimeoutDecidesWhetherCommandsAreKept) {
  // 0 drops the Run bit in the cycle that reports done, 1 keeps it. The wait must stop in that
  // very cycle, since one more sets Run again in both cases and hides the difference.
  for (int keep : {0, 1}) {
    SCOPED_TRACE(keep);
    Harness h(Board196());
    h.board->SetConfig("PowerTimeout", keep, {}, {});
    h.StartReady();
    EXPECT_NE(h.board->CommandWord() & AxisBoard::kCmdRun, 0);
    h.board->Move(0, 1, 50, 500, 0, 0, 0);
    // The end's cycle leaves the word as the rule says; the next idle cycle sets Run again.
    ASSERT_TRUE(h.CycleUntil([&] { return h.Axis().done.IsSet(); }, 5000));
    EXPECT_EQ(h.model.Encoder(), 50);
    EXPECT_EQ(h.board->CommandWord() & AxisBoard::kCmdRun, keep ? AxisBoard::kCmdRun : 0);
    h.Cycle(1);
    EXPECT_NE(h.board->CommandWord() & AxisBoard::kCmdRun, 0);
  }
}

TEST(Vek196MoveTest, LimitsChangedWhileMovingAreSentAtOnce) {
  Harness h(Board196());
  h.StartReady();
  // An endless move holds the board in kMoveWait, so the new limits have to go out from the motion
  // phase itself. The test sets no reference beforehand.
  h.model.Endless(true);
  h.board->Move(0, 1, 50, 500, 0, 0, 0);
  h.Cycle(10);
  ASSERT_EQ(h.board->PhaseState(), VEK196::kMoveWait);
  h.Axis().settings[QELaxis::kSoftLimitMin] = -20;
  h.Axis().settings[QELaxis::kSoftLimitMax] = 20;
  h.Cycle(5);
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x12), std::vector<std::uint64_t>{20});
  EXPECT_EQ(h.accessor->Value(0x2071, 0x03), 0x2880u);
}

TEST(Vek196HomeTest, BoardHomesByItself) {
  Harness h(Board196());
  h.StartReady();
  h.board->Home(0, 50, 300);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_TRUE(h.ErrorCodes().empty());
  EXPECT_EQ(h.model.Homings(), 1);
  EXPECT_EQ(h.model.Jogs(), 0);
  // The 0 was written at startup from the unset homing speed, the 300 by Home. The second Home
  // below repeats 300 and adds no write.
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x0C), (std::vector<std::uint64_t>{0, 300}));
  h.model.FailNextCommand(21);
  h.board->Home(0, 50, 300);
  ASSERT_TRUE(h.RunToDone());
  const auto errors = h.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 500);
  EXPECT_EQ(errors[0].sub1, 21);
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x0C).size(), 2u);  // unchanged speeds stay unsent
}

TEST(Vek196EncoderTest, SetEncoderWaitsForARunningJogToEnd) {
  Harness h(Board196());
  h.StartReady();
  h.board->Jog(0, 1, 1, 100, 0, 0);
  h.Cycle(30);
  ASSERT_EQ(h.board->PhaseState(), VEK196::kJogWaitRelease);
  std::atomic<int> result{-1};
  // The encoder request is carried out by the cycles, which run on this thread, so the call is
  // made from another one. The initial -1 marks that no result has come yet.
  std::thread caller([&] { result = h.board->SetConfig("Encoder", 1234, {}, {}); });
  // Waiting for the pending flag makes sure the request has arrived before the jog cycles run;
  // otherwise EncoderSets could be 0 merely because the thread had not started.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return h.board->SetEncoderPending(); }, 5000));
  h.Cycle(20);
  EXPECT_EQ(h.model.EncoderSets(), 0);  // not while the jog runs
  h.board->Jog(0, 0, 1, 100, 0, 0);
  ASSERT_TRUE(h.CycleUntil([&] { return !h.board->SetEncoderPending(); }, 2000));
  caller.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(h.model.EncoderSets(), 1);
  EXPECT_EQ(h.model.Encoder(), 1234);
  h.Cycle(3);
  EXPECT_EQ(h.board->CommandWord() & AxisBoard::kCmdSetEncoder, 0);
  EXPECT_EQ(h.Axis().actual_value, 1234);
}

TEST(Vek196Test, BindingsBrakeAndInputs) {
  Harness h(Board196());
  std::uint8_t in3 = 0, out2 = 1, stray = 0, brake = 1;
  h.board->BindDigitalInput(0, 3, &in3);
  h.board->BindDigitalOutput(0, 2, &out2);
  h.board->BindDigitalInput(0, 0, &stray);  // refused
  h.board->BindOutput(0, "UnlockBrake", &brake);
  h.board->SetConfig("BrakeOverride", 1, {}, {});
  // Channels count from 1, so 0x0004 is input 3, output 2 comes out as 0x02, and channel 0 is
  // refused.
  h.model.SetLowInputs(0x0004);
  h.StartReady();
  h.Cycle(3);
  EXPECT_EQ(in3, 1);
  EXPECT_EQ(h.model.Outputs() & 0xFF, 0x02u);
  EXPECT_EQ(h.board->CommandWord() & (AxisBoard::kCmdUnlockBrake | AxisBoard::kCmdBrakeOverride),
            AxisBoard::kCmdUnlockBrake | AxisBoard::kCmdBrakeOverride);
  EXPECT_EQ(h.Axis().ready, 1);
  EXPECT_EQ(h.Axis().home_input, 0);
  h.model.SetReady(false);
  h.model.SetEncoder(-60);  // at the home switch
  h.Cycle(3);
  EXPECT_EQ(h.Axis().ready, 0);
  EXPECT_EQ(h.Axis().halt_input, 1);
  EXPECT_EQ(h.Axis().home_input, 1);
  EXPECT_EQ(h.Axis().actual_value, -60);
}

}  // namespace
}  // namespace axis_test
