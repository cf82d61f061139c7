// The washer unit of the older machines stepped cycle by cycle on the fake clock: its waits,
// the done event only at the end, a washer already there, any non-zero target raising, and the
// time-out task it registers.

#include "machine/units/legacy_washer.h"

#include <gtest/gtest.h>

#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/plotter.h"
#include "platform/clock.h"

namespace {

constexpr int K = QELdrv::kKeep;
constexpr int kCycleMs = 5;

class LegacyWasherTest : public ::testing::Test {
 protected:
  LegacyWasherTest() {
    platform::SetClock(&clock_);
    UnitCommands().WasherUp = 1;
    LegacyWasherRaiseCommand() = 1;
    unit_ = std::make_unique<Legacy_WasherUnit>("Washer", 0);
  }
  ~LegacyWasherTest() override {
    Plotter().ClearDevices();
    unit_.reset();
    UnitCommands().WasherUp = 0;
    platform::SetClock(nullptr);
  }
  // Requests a move and runs 5-ms cycles until the done event is set (at most 10 s); the time
  // from the request's first cycle to its end, or -1.
  int MoveAndTime(int target) {
    unit_->Move(0, 0, target, K, K, K, K);
    EXPECT_FALSE(unit_->Axis(0)->done.IsSet());
    for (int ms = 0; ms <= 10000; ms += kCycleMs) {
      unit_->Execute();
      if (unit_->Axis(0)->done.IsSet()) return ms;
      clock_.AdvanceMs(kCycleMs);
    }
    return -1;
  }

  platform::FakeClock& clock_ = automation_test::TestClock();
  std::unique_ptr<Legacy_WasherUnit> unit_;
};

TEST_F(LegacyWasherTest, WaitsOrFindsItThere) {
  EXPECT_EQ(UnitCommands().WasherUp, 0) << "the constructor forgets the position";
  EXPECT_EQ(LegacyWasherRaiseCommand(), 0);
  EXPECT_EQ(Plotter().CallbackCount(), 1) << "the washer time-out task";

  // Raising takes 3.5 s after the first waiting cycle, lowering 5.5 s; the state and the command
  // follow only at the end, the command at the start.
  const int up = MoveAndTime(1);
  EXPECT_GE(up, 3500 + kCycleMs);
  EXPECT_LE(up, 3500 + 2 * kCycleMs);
  EXPECT_EQ(UnitCommands().WasherUp, 1);
  EXPECT_EQ(LegacyWasherRaiseCommand(), 1);
  EXPECT_FALSE(unit_->RequestPending(0, QELdrv::kMoveRequest));
  EXPECT_EQ(unit_->PhaseState(), Legacy_WasherUnit::kIdle);

  // Another non-zero target means raise too: already there, done in the next cycle.
  EXPECT_EQ(MoveAndTime(7), kCycleMs);
  EXPECT_EQ(UnitCommands().WasherUp, 1);

  unit_->Move(0, 0, 0, K, K, K, K);
  unit_->Execute();
  EXPECT_EQ(LegacyWasherRaiseCommand(), 0) << "the command goes out at once";
  EXPECT_EQ(UnitCommands().WasherUp, 1) << "the state only at the end";
  int down = kCycleMs;
  while (!unit_->Axis(0)->done.IsSet() && down < 10000) {
    clock_.AdvanceMs(kCycleMs);
    unit_->Execute();
    down += kCycleMs;
  }
  EXPECT_GE(down, 5500 + kCycleMs);
  EXPECT_LE(down, 5500 + 2 * kCycleMs);
  EXPECT_EQ(UnitCommands().WasherUp, 0);
  EXPECT_EQ(MoveAndTime(0), kCycleMs);

  // Without a request the unit does nothing.
  for (int i = 0; i < 10; ++i) unit_->Execute();
  EXPECT_EQ(unit_->PhaseState(), Legacy_WasherUnit::kIdle);
}

}  // namespace
