/*
 * Exercises a VEK183 axis board against a simulated drive. The harness supplies the board object,
 * the drive model and an accessor that records object writes. A test fills a board configuration,
 * starts the harness, gives a Home, Jog or Move and cycles until the axis reports done. It then
 * compares several views of the same motion: the values written under 0x2071, the model's counters
 * and encoder, and the posted error codes.
 */
#include "fieldbus/devices/vek183.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "axis_harness.h"

namespace axis_test {
namespace {

using Harness = AxisHarness<VEK183>;

AxisBoardConfig Board183(const char* version = "0105") {
  AxisBoardConfig c;
  c.identity = "VK183 carriage";
  c.version = version;
  return c;
}

TEST(Vek183StartupTest, WritesTheObjectListAndTakesTheBoardsRamps) {
  Harness h(Board183());
  ASSERT_TRUE(h.Start()) << h.manager.FirstError().code;
  EXPECT_EQ(h.board->VersionText(), "VEK183 V0105");
  const struct {
    std::uint8_t sub;
    std::uint64_t value;
  } objects[] = {{0x04, 1}, {0x05, 1250}, {0x0B, 100}, {0x1C, 55}, {0x03, 0x2803}};
  // Comparing with a one-element list checks the count as well as the value: a second write of the
  // same object during startup would fail here.
  for (const auto& o : objects) {
    SCOPED_TRACE(o.sub);
    EXPECT_EQ(h.accessor->WritesTo(0x2071, o.sub), std::vector<std::uint64_t>{o.value});
  }
  // Ramps left at 0 by the machine take the board's own.
  EXPECT_EQ(h.Axis().jog_acc, 500);
  EXPECT_EQ(h.Axis().move_dec, 500);
  EXPECT_EQ(h.Axis().homing_acc, 500);
  EXPECT_TRUE(h.accessor->WritesTo(0x2011, 0x10).empty());
}

TEST(Vek183StartupTest, RefusesAnotherBoard) {
  // VK18 is the accepted VK183 cut short by one character, so a compare limited to the reported
  // length would let it through.
  const char* names[] = {"VK184 ink", "VK18", ""};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    AxisBoardConfig c = Board183();
    c.identity = name;
    Harness h(c);
    EXPECT_FALSE(h.Start());
    const auto errors = h.ErrorCodes();
    EXPECT_NE(std::find(errors.begin(), errors.end(), 435), errors.end());
    // A refused board must not receive the axis configuration word, so startup has to settle the
    // identity before it writes 0x2071:03.
    EXPECT_TRUE(h.accessor->WritesTo(0x2071, 0x03).empty());
  }
}

TEST(Vek183StartupTest, FirmwareDecidesReadyBitAndUpdate) {
  const struct {
    const char* version;
    const char* file;  // in "Updates", or null
    std::uint8_t mask;
    bool updated;
  } cases[] = {
      {"0103", "Updates/VEK183-200.mhx", 0x01, false},
      {"9999", "Updates/VEK183-10000.mhx", 0x01, false},
      {"0105", "Updates/VEK183-107.mhx", 0x20, true},
      {"0105", "Updates/VEK183-104.mhx", 0x20, false},
      {"0104", nullptr, 0x20, false},
      {"01", "Updates/VEK183-200.mhx", 0x01, false},  // a version object of two bytes
  };
  // Version and file number are compared as numbers: 0105 updates with file 107 but not with file
  // 104. 0103, 9999 and the two-byte 01 keep mask 0x01 and are left alone even though the file
  // number is higher, while 0104 is the lowest version here with mask 0x20.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.file ? c.file : "-"));
    Harness h(Board183(c.version));
    if (c.file != nullptr) h.dir_.Write(c.file, "S0");
    EXPECT_EQ(h.Start(), !c.updated);
    EXPECT_EQ(h.board->ReadyMask(), c.mask);
    EXPECT_EQ(h.accessor->updates.size(), c.updated ? 2u : 0u);
    if (c.updated) {
      EXPECT_EQ(h.manager.FirstError().code, 400);
    }
  }
}

// Two boards of different firmware generations each read Ready from their own bit, whichever
// started last.
TEST(Vek183StartupTest, ReadyMaskIsKeptPerBoard) {
  // The 0103 board starts first and reads bit 0, the 0106 board starts second and reads bit 5.
  // Were the mask shared, the second start would leave 0x20 behind and the old board, whose drive
  // sets 0x01, would read not ready.
  AxisBoardConfig old_config = Board183("0103");
  Harness old_board(old_config);
  old_board.model.SetReadyBits(0x01);
  ASSERT_TRUE(old_board.Start());
  Harness new_board(Board183("0106"));
  new_board.model.SetReadyBits(0x20);
  ASSERT_TRUE(new_board.Start());
  old_board.Cycle(3);
  new_board.Cycle(3);
  EXPECT_EQ(old_board.Axis().ready, 1);
  EXPECT_EQ(new_board.Axis().ready, 1);
  old_board.model.SetReady(false);
  old_board.Cycle(3);
  EXPECT_EQ(old_board.Axis().ready, 0);
  EXPECT_EQ(old_board.Axis().halt_input, 1);
  char text[64] = "x";
  old_board.board->GetText("WarningMessage", text, 0);
  EXPECT_STREQ(text, "Motor disabled");
}

TEST(Vek183HomeTest, SearchesTheSensorThenHomesOnTheBoard) {
  Harness h(Board183());
  h.StartReady();
  // The third argument, 400, ends up in object 0x0C and the second, 100, in 0x0D.
  h.board->Home(0, 100, 400);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_TRUE(h.ErrorCodes().empty());
  EXPECT_EQ(h.model.Jogs(), 1);  // the reverse search jog
  EXPECT_EQ(h.model.Homings(), 1);
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x0C), std::vector<std::uint64_t>{400});
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x0D), std::vector<std::uint64_t>{100});
  h.Cycle(2);
  EXPECT_EQ(h.Axis().ref_done, 1);
  EXPECT_EQ(h.Axis().actual_value, 0);
  EXPECT_EQ(h.board->PhaseState(), VEK183::kIdle);
  EXPECT_EQ(h.board->CommandWord() & (AxisBoard::kCmdHome | AxisBoard::kCmdStartJog), 0);
}

TEST(Vek183HomeTest, SensorAlreadyActiveSkipsTheSearch) {
  AxisBoardConfig c = Board183();
  c.start_encoder = -80;
  Harness h(c);
  h.StartReady();
  h.board->Home(0, 100, 400);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_TRUE(h.ErrorCodes().empty());
  EXPECT_EQ(h.model.Jogs(), 0);
  EXPECT_EQ(h.model.Homings(), 1);
}

TEST(Vek183JogTest, RunsUntilReleasedAndStops) {
  Harness h(Board183());
  h.StartReady();
  // The second and third arguments are on and direction. The jog stays in kJogWaitRelease until
  // the call is repeated with the second argument 0, and without that release RunToDone could not
  // finish.
  h.board->Jog(0, 1, 1, 300, 500, 500);
  h.Cycle(50);
  EXPECT_EQ(h.board->PhaseState(), VEK183::kJogWaitRelease);
  EXPECT_EQ(h.board->SpeedWord(), 300);
  h.board->Jog(0, 0, 1, 300, 500, 500);
  ASSERT_TRUE(h.RunToDone(2000));
  EXPECT_TRUE(h.ErrorCodes().empty());
  EXPECT_GT(h.model.Encoder(), 100);
  EXPECT_EQ(h.board->PhaseState(), VEK183::kIdle);

  // Negative: bit 15 of the speed word.
  h.board->Jog(0, 1, 0, 200, 500, 500);
  h.Cycle(20);
  // With bit 15 as the sign, 200 (0x00C8) in reverse becomes 0x80C8; the speed stays a magnitude
  // and is not negated.
  EXPECT_EQ(h.board->SpeedWord(), 200 | AxisBoard::kSpeedReverse);
  h.board->Jog(0, 0, 0, 200, 500, 500);
  ASSERT_TRUE(h.RunToDone(2000));
}

TEST(Vek183JogTest, JogBeyondASoftwareLimitEndsAtOnce) {
  AxisBoardConfig c = Board183();
  // The axis stands at 150, past the upper limit of 100, and the jog points further out. Done must
  // come within one cycle, without an error and without the drive starting, so that a caller
  // waiting for done is not left hanging.
  c.start_encoder = 150;
  Harness h(c);
  h.model.SetReferenced(true);
  h.StartReady();
  h.Axis().settings[QELaxis::kSoftLimitMin] = -100;
  h.Axis().settings[QELaxis::kSoftLimitMax] = 100;
  h.Cycle(5);
  EXPECT_NE(h.board->AxisConfigWord() & AxisBoard::kLimitsOn, 0);
  h.board->Jog(0, 1, 1, 300, 0, 0);
  h.Cycle(1);
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_FALSE(h.board->IsJogging(0));
  h.Cycle(20);
  EXPECT_EQ(h.model.Jogs(), 0);
  EXPECT_TRUE(h.ErrorCodes().empty());
}

TEST(Vek183LimitTest, SentOnlyWhenReferencedAndEqualLimitsSwitchThemOff) {
  Harness h(Board183());
  h.StartReady();
  h.Axis().settings[QELaxis::kSoftLimitMin] = -100;
  h.Axis().settings[QELaxis::kSoftLimitMax] = 900;
  h.Cycle(5);
  EXPECT_TRUE(h.accessor->WritesTo(0x2071, 0x11).empty());  // not referenced yet
  h.model.SetReferenced(true);
  h.Cycle(5);
  // A negative limit goes out as 32-bit two's complement: -100 is 0x100000000 - 100 = 0xFFFFFF9C.
  // The axis word then gains 0x80, from 0x2803 to 0x2883.
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x11), std::vector<std::uint64_t>{0xFFFFFF9C});
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x12), std::vector<std::uint64_t>{900});
  EXPECT_EQ(h.accessor->Value(0x2071, 0x03), 0x2883u);
  h.Axis().settings[QELaxis::kSoftLimitMin] = 0;
  h.Axis().settings[QELaxis::kSoftLimitMax] = 0;
  h.Cycle(8);
  EXPECT_EQ(h.accessor->Value(0x2071, 0x03), 0x2803u);
  EXPECT_EQ(h.board->AxisConfigWord() & AxisBoard::kLimitsOn, 0);
}

TEST(Vek183MoveTest, AbsoluteMoveNeedsTheReference) {
  Harness h(Board183());
  h.StartReady();
  // Move returns true although the board will not carry it out. The refusal arrives through done
  // and error 508, so callers have to look at the errors, not at the return value.
  EXPECT_TRUE(h.board->Move(0, 0, 500, 1000, 0, 0, 0));
  ASSERT_TRUE(h.RunToDone(10));
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{508});
  EXPECT_EQ(h.model.Positionings(), 0);

  h.model.SetReferenced(true);
  h.Cycle(2);
  // Ramps 700 and 800 differ from the board's own 500, so they are written, once each, to 0x07 and
  // 0x08.
  h.board->Move(0, 0, 500, 1000, 700, 800, 0);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_TRUE(h.ErrorCodes().empty());
  EXPECT_EQ(h.model.Encoder(), 500);
  EXPECT_EQ(h.Axis().actual_value, 500);
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x07), std::vector<std::uint64_t>{700});
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x08), std::vector<std::uint64_t>{800});
  EXPECT_EQ(h.board->CommandWord() & (AxisBoard::kCmdAbsolutePos | AxisBoard::kCmdRelativePos), 0);

  // The same ramps again are not written again; a relative move adds to the count.
  h.board->Move(0, 1, -200, 1000, 700, 800, 0);
  ASSERT_TRUE(h.RunToDone());
  EXPECT_EQ(h.model.Encoder(), 300);
  EXPECT_EQ(h.accessor->WritesTo(0x2071, 0x07).size(), 1u);
}

TEST(Vek183MoveTest, BoardErrorEndsTheMoveAndIsAcknowledged) {
  Harness h(Board183());
  h.StartReady();
  automation_test::LogCapture log;
  // The 8 comes back as sub1 of error 500, while 17 appears in the log line as the number of the
  // parameter.
  h.model.FailNextCommand(8, 17);
  h.board->Move(0, 1, 100, 1000, 0, 0, 0);
  ASSERT_TRUE(h.RunToDone(100));
  const auto errors = h.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 500);
  EXPECT_EQ(errors[0].sub1, 8);
  EXPECT_EQ(log.Count("Move Execution Parameter 17 invalid"), 1);
  // "Reset Error" follows the board's error bit.
  EXPECT_TRUE(h.CycleUntil([&] { return h.model.ErrorCode() == 0; }, 10));
  h.Cycle(3);
  EXPECT_EQ(h.board->CommandWord() & AxisBoard::kCmdResetError, 0);
}

TEST(Vek183MoveTest, TimeOutsEndEachMachineWithItsError) {
  const struct {
    const char* what;
    bool ignore;
    bool endless;
    int kind;  // 0 move, 1 jog, 2 home
    int code, sub;
  } cases[] = {
      {"move not started", true, false, 0, 503, 0},
      {"move never ends", false, true, 0, 506, 0},
      {"jog not started", true, false, 1, 501, 0},
      {"home search not started", true, false, 2, 502, 0},
  };
  // A motion that times out reports the phase it was stuck in: 503 and 506 for a move that did not
  // start or did not end, 501 for a jog, 502 for the home search. Each case must post one error,
  // set done and return the phase to kIdle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(Board183());
    h.StartReady();
    h.Axis().settings[QELaxis::kMotionTimeoutMs] = 3000;
    h.model.IgnoreCommands(c.ignore);
    h.model.Endless(c.endless);
    if (c.kind == 0) h.board->Move(0, 1, 100, 1000, 0, 0, 0);
    if (c.kind == 1) {
      h.board->Jog(0, 1, 1, 100, 0, 0);
      h.Cycle(1);  // the jog counts as started
    }
    if (c.kind == 2) h.board->Home(0, 100, 400);
    ASSERT_TRUE(h.CycleUntil([&] { return !h.board->IsBusy(0); }, 10000));
    EXPECT_TRUE(h.Axis().done.IsSet());
    const auto errors = h.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, c.code);
    EXPECT_EQ(errors[0].sub1, c.sub);
    EXPECT_EQ(h.board->PhaseState(), VEK183::kIdle);
  }
}

TEST(Vek183Test, RefusedConfigurationWriteRaises434WithItsName) {
  Harness h(Board183());
  h.StartReady();
  // The abort takes effect when the object is written, so the jog passes ramp 650, which differs
  // from the board's own 500 and forces that write.
  h.accessor->aborts[BoardAccessor::Key(0x2071, 0x07)] = platform::canopen::kAbortReadOnly;
  h.board->Jog(0, 1, 1, 100, 650, 0);
  h.Cycle(10);
  h.board->Jog(0, 0, 1, 100, 650, 0);
  ASSERT_TRUE(h.RunToDone(2000));
  bool found = false;
  for (const auto& e : h.Errors())
    if (e.code == 434 && e.sub1 == 0x2071 && e.sub2 == 7) found = true;
  EXPECT_TRUE(found);
}

TEST(Vek183Test, BindingsAndTexts) {
  Harness h(Board183());
  std::uint8_t level = 0, home = 0, limit = 0, valve = 1, stray = 0;
  std::uint16_t temperature = 0, humidity = 0;
  h.board->BindDigitalInput(0, 3, &level);  // "Min Level 2"
  h.board->BindInput(0, "home", &home);
  h.board->BindInput(0, "Limit H", &limit);
  h.board->BindDigitalOutput(0, 16, &valve);  // "Vr 8"
  h.board->BindDigitalOutput(0, 65, &stray);  // outside the image: refused
  h.board->BindAnalogInput(0, 1, &temperature);
  h.board->BindAnalogInput(0, 2, &humidity);
  h.board->BindAnalogInput(0, 3, &temperature);  // refused
  // Digital channels count from 1: input 3 is bit 2 (0x0004), and output 16 is bit 15, which gives
  // valve word 0x8000.
  h.model.SetLowInputs(0x0004);
  h.model.SetEnvironment(23, 41);
  h.StartReady();
  h.Cycle(3);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(home, 0);
  EXPECT_EQ(temperature, 23);
  EXPECT_EQ(humidity, 41);
  EXPECT_EQ(h.board->ValveWord(), 0x8000);
  EXPECT_EQ(h.model.Outputs() & 0xFFFF, 0x8000u);

  const std::uint8_t* address = nullptr;
  // This entry returns the bytes of a pointer, not text, so the cell is one pointer wide and
  // memcpy turns it back into an address. The first byte found there is the 0x04 of the inputs set
  // above.
  char cell[sizeof address] = {};
  h.board->GetText("D.IN PDO Address", cell, 0);
  std::memcpy(&address, cell, sizeof address);
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address[0], 0x04);
  char text[64] = "x";
  EXPECT_EQ(h.board->GetText("WarningMessage", text, 0), 0);
  EXPECT_STREQ(text, "");
  h.model.SetEmergency(true);
  h.Cycle(3);
  h.board->GetText("WarningMessage", text, 0);
  EXPECT_STREQ(text, "Driver power missing");
}

}  // namespace
}  // namespace axis_test
