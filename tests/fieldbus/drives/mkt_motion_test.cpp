/*
 * Tests the MKT's jog, move and homing sequences by playing the drive: a test sets status word and
 * mode display with Drive, runs cycles and checks the control word, mode and phase the device
 * answers with. The status words follow the CiA 402 power states: 0x21 ready to switch on, 0x23
 * switched on, 0x27 operation enabled, 0x07 quick stop active. The device advances on these
 * answers, so the order of Drive and Cycle calls matters. Object writes run on a worker, hence the
 * polling loops.
 */
#include <gtest/gtest.h>

#include "fieldbus/devices/mkt.h"
#include "inverter_harness.h"
#include "support/wait_until.h"

namespace {

using drive_test::InverterHarness;

// The drive answers the device by hand: status word and mode display in receive
// PDO 1.
class MktMotion : public ::testing::Test {
protected:
  MktMotion()
      : h([](FieldBusManager &m) {
          return MKT::Create("Z1", 8, "ixxat_can:31", m);
        }) {
    h.device->SetDebugLevel(0);
    h.Axis().settings[QELaxis::kJogSpeedMax] = 3000;
    h.Axis().power = 1;
  }
  void Drive(std::uint16_t status, std::uint8_t mode,
             std::int32_t position = 0) {
    // The position is made unsigned before widening; otherwise a negative one would sign-extend
    // over the status word at bit 32 and the mode at bit 48.
    h.Send(0, static_cast<std::uint32_t>(position) |
                  std::uint64_t{status} << 32 | std::uint64_t{mode} << 48);
    h.Send(1, static_cast<std::uint32_t>(position));
  }
  std::uint16_t Cw() { return static_cast<std::uint16_t>(h.TxValue(2) >> 32); }
  std::uint8_t Mode() { return static_cast<std::uint8_t>(h.TxValue(2) >> 48); }
  std::int32_t TargetVelocity() {
    return static_cast<std::int32_t>(h.TxValue(2));
  }
  int State() { return h.device->PhaseState(); }
  InverterHarness<MKT> h;
};

TEST_F(MktMotion, JogIsDoneAtOnceRunsAtSpeedAndStopsAtStandstill) {
  h.device->Jog(0, 1, 0, 600, 100, 100);
  h.Cycle();
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_EQ(State(), MKT::kJogWaitPower1);
  Drive(0x21, 0);
  h.Cycle();
  EXPECT_EQ(Cw(), 0x0F);
  EXPECT_EQ(Mode(), 3);
  Drive(0x27, 3);
  h.Cycle(3);
  EXPECT_EQ(State(), MKT::kJogWaitRelease);
  // At 4096 counts per turn, 600 turns a minute are 600 * 4096 / 60 = 40960 counts a second.
  EXPECT_EQ(TargetVelocity(), -600 * 4096 / 60); // negative jog
  h.Axis().jog_speed = 300; // a speed change keeps the direction
  h.Cycle();
  EXPECT_EQ(TargetVelocity(), -300 * 4096 / 60);
  h.device->Jog(0, 0, 0, 0, 0, 0);
  h.Cycle();
  EXPECT_EQ(TargetVelocity(), 0);
  EXPECT_EQ(State(), MKT::kJogWaitEnd);
  // The meaning of bit 12 depends on the mode: zero speed in mode 3, set-point acknowledged in
  // mode 1, homing attained in mode 6.
  Drive(0x1027, 3); // standstill
  h.Cycle(2);
  EXPECT_EQ(State(), MKT::kIdle);
  EXPECT_FALSE(h.device->IsJogging(0));
}

TEST_F(MktMotion, JogTimeoutsRaiseTheirErrors) {
  h.device->Jog(0, 1, 1, 600, 100, 100);
  Drive(0x27, 0); // never shows velocity mode: waits without time-out in
                  // JOG_WAIT_OPMODE
  h.Cycle(400);
  EXPECT_EQ(State(), MKT::kJogWaitOpmode);
  Drive(0x27, 3);
  h.Cycle(2);
  h.device->Jog(0, 0, 1, 0, 0, 0);
  h.Cycle(5001); // never stands still
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{504});
  EXPECT_EQ(State(), MKT::kIdle);
}

TEST_F(MktMotion, MoveRefusalsAndRelativeZero) {
  struct Case {
    int type, target, min, max;
    std::uint8_t ref_done;
    std::vector<int> errors;
  } cases[] = {
      {0, 100, 0, 0, 0, {508}},     // absolute without reference
      {0, 5000, 0, 1000, 1, {509}}, // outside the software limits
      {1, 0, 0, 0, 0, {}},          // relative 0: ends without moving
  };
  // The cases share one device, so a refused move must also leave it ready for the next, and
  // ErrorCodes must hand over only codes posted since its last call.
  for (const Case &c : cases) {
    h.Axis().ref_done = c.ref_done;
    h.Axis().settings[QELaxis::kSoftLimitMin] = c.min;
    h.Axis().settings[QELaxis::kSoftLimitMax] = c.max;
    h.device->Move(0, c.type, c.target, 100, 100, 100, 0);
    h.Cycle(3);
    EXPECT_TRUE(h.Axis().done.IsSet());
    EXPECT_FALSE(h.device->IsMoving(0));
    EXPECT_EQ(h.ErrorCodes(), c.errors);
  }
}

TEST_F(MktMotion, AbsoluteMoveReachesTargetAndQuickStopAborts) {
  h.Axis().ref_done = 1;
  h.device->Move(0, 0, 4000, 100, 100, 100, 0);
  Drive(0x21, 0);
  h.Cycle();
  EXPECT_EQ(State(), MKT::kMoveWaitOpmode);
  Drive(0x21, 1);
  h.Cycle();
  // 0x26 and 0x27 are the shutdown and switch-on commands with bit 5 already set, which lets a new
  // set-point take over at once. Here they follow only after the drive shows mode 1.
  EXPECT_EQ(Cw(), 0x26);
  h.Cycle();
  EXPECT_EQ(Cw(), 0x27);
  Drive(0x23, 1);
  h.Cycle();
  Drive(0x27, 1);
  h.Cycle();
  EXPECT_EQ(Cw() & 0x30, 0x30);
  Drive(0x1027, 1); // set-point acknowledged
  h.Cycle();
  EXPECT_EQ(State(), MKT::kMoveWait);
  EXPECT_FALSE(h.Axis().done.IsSet());
  Drive(0x0427, 1, 4000);
  h.Cycle();
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_TRUE(h.ErrorCodes().empty());

  h.device->Move(0, 0, 9000, 100, 100, 100, 0);
  Drive(0x1027, 1);
  h.Cycle(2);
  Drive(0x0027, 1);
  h.Cycle();
  ASSERT_EQ(State(), MKT::kMoveWait);
  h.device->Abort(0);
  h.Cycle();
  // Quick stop is commanded by clearing bit 2. The abort is not finished by that: done follows
  // once the drive reports 0x0007.
  EXPECT_EQ(Cw() & 0x04, 0);
  EXPECT_EQ(State(), MKT::kMoveQstopAck);
  Drive(0x0007, 1); // quick stop active
  h.Cycle();
  EXPECT_TRUE(h.Axis().done.IsSet());
}

TEST_F(MktMotion, HomingMarksTheDriveHomedAndPowerDropsAfterTheTimeout) {
  h.device->Home(0, 10, 50);
  Drive(0x21, 0);
  h.Cycle(2);
  EXPECT_EQ(Mode(), 6);
  Drive(0x27, 6);
  // The homing starts once the drive holds its homing speeds.
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        h.Cycle();
        return Cw() == 0x1F;
      },
      10000));
  Drive(0x0027, 6);
  h.Cycle();
  Drive(0x0427, 6);
  h.Cycle(2);
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_EQ(h.Axis().ref_done, 1);
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        h.Cycle();
        // Only read the record while no transfer is in flight (the worker
        // writes it).
        if (h.accessor->SdoChannelState() != ACC_DEV::SdoState::Idle)
          return false;
        return !h.WritesTo(0x30B1, 0).empty() &&
               h.WritesTo(0x30B1, 0).back() == 0x484D;
      },
      10000));

  h.Axis().power = 0;
  // The control word survives 400 cycles and is gone by 600, so a brief loss of the power request
  // does not switch the drive off.
  h.Cycle(400);
  EXPECT_NE(Cw(), 0);
  h.Cycle(200);
  EXPECT_EQ(Cw(), 0);
  EXPECT_TRUE(h.device->PowerOffLatched());
  Drive(0x0021, 1); // switched off
  h.Cycle();
  EXPECT_FALSE(h.device->PowerOffLatched());
}

// The homing method and home offset go by SDO: the drive is told to start only once it holds
// them, or it would search by its previous method.
TEST_F(MktMotion, HomingOnAPositionStartsOnlyOnceTheMethodIsWritten) {
  platform::Event gate(true);
  // Holds the object transfers back, so the 20 cycles below run with the method unwritten although
  // the drive already shows mode 6.
  h.accessor->hold = &gate;
  // Setting this key starts the homing by itself, without a Home call. The 35 expected below is
  // the CiA 402 method that takes the current position as home, and 120 is the offset.
  h.device->SetConfig("HomePosition", 120, {}, {});
  Drive(0x21, 0);
  h.Cycle(2);
  Drive(0x27, 6);
  h.Cycle(20);
  EXPECT_EQ(State(), MKT::kHomeWaitOpmode);
  EXPECT_EQ(Cw(), 0x0F);
  gate.Set();
  ASSERT_TRUE(testing_support::WaitUntil(
      [&] {
        h.Cycle();
        return Cw() == 0x1F;
      },
      10000));
  ASSERT_EQ(h.accessor->SdoChannelState(), ACC_DEV::SdoState::Idle);
  EXPECT_EQ(h.WritesTo(0x6098, 0), std::vector<std::uint64_t>{35});
  EXPECT_EQ(h.WritesTo(0x607C, 0), std::vector<std::uint64_t>{120});
  Drive(0x0027, 6); // homing runs
  h.Cycle();
  Drive(0x1427, 6); // attained
  h.Cycle(2);
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_EQ(h.Axis().ref_done, 1);
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{});
}

TEST_F(MktMotion, HomingRetriesPowerUpThenFails) {
  h.device->Home(0, 10, 50);
  Drive(0x00, 0);
  // Room for four power-up waits of 1001 cycles each plus a margin of 10, 4014 in all, during
  // which the status word stays 0.
  h.Cycle(4 * 1001 + 10);
  EXPECT_EQ(h.ErrorCodes(), std::vector<int>{502});
  EXPECT_TRUE(h.Axis().done.IsSet());
  EXPECT_EQ(h.Axis().ref_done, 0);
}

} // namespace
