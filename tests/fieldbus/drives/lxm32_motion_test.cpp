// The Lexium 32 motion machines against the drive model, cycle by cycle on the fake clock:
// outcomes, the errors of a drive that misbehaves, halts, aborts and the done event.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "drive_harness.h"
#include "fieldbus/devices/lxm32.h"

namespace drive_test {
namespace {

using State = DriveModel::State;
using Model = cia402_sim::DriveModel;

// A test has to call Init before it touches any accessor, because harness_ is empty until then.
// Table tests call Init again for each row, so a row starts with a new drive model and keeps no
// forced status, stall or error from the row before.
class Lxm32Motion : public ::testing::Test {
 protected:
  // Builds a powered drive at rest. The errors of the start-up are fetched and dropped before the
  // test begins, so that checks on the exact error list see what the request raised. Settings made
  // by a test must follow this call, as it replaces the whole harness, and the 3000 ms set last is
  // the bound that the jog time-out test expects back.
  void Init(const HarnessOptions& o = {}, bool referenced = true) {
    harness_.reset();  // one harness at a time: each installs the clock and a working folder
    harness_ = std::make_unique<DriveHarness>(o);
    h().StartPowered();
    if (referenced) Reference();
    h().Errors();
    Axis().settings[QELaxis::kMotionTimeoutMs] = 3000;
  }
  DriveHarness& h() { return *harness_; }
  LXM32& d() { return *harness_->drive; }
  QELaxis& Axis() { return harness_->Axis(); }
  Model& M() { return harness_->model; }

  // Marks the model as referenced, then cycles until the driver itself sees the bit in its status
  // word; a move asked for earlier could still be refused with 508. ForceStatus takes the bits to
  // set and the bits to clear, so two zeros leave the model's own status untouched. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void Reference() {
    M().SetReferenced(true);
    M().ForceStatus(0, 0);
    ASSERT_TRUE(h().CycleUntil([&] { return d().StatusWord() & LXM32::kStatusReferenced; }, 50));
  }

  // Runs until the request's done event is set and the machine is idle again, counting the
  // rises of the done event; false when that takes more than max cycles.
  struct Run {
    bool finished = false;
    int done_rises = 0;
    int cycles = 0;
  };
  // Looks at the state before each cycle, so a request that is already over costs 0 cycles, and
  // the state after the very last cycle is not looked at. The callback gets the number of cycles
  // run so far and may change the drive or issue a new request. One cycle stands for 1 ms, which
  // lets the jog time-out test compare cycles with milliseconds.
  Run RunRequest(int max_cycles = 20000, const std::function<void(int)>& each = {}) {
    Run r;
    // Sampled before the loop so that an event left set at entry is not counted as a rise.
    bool was_set = Axis().done.IsSet();
    for (; r.cycles < max_cycles; ++r.cycles) {
      const bool set = Axis().done.IsSet();
      if (set && !was_set) ++r.done_rises;
      was_set = set;
      // The done event alone is not enough: a jog sets it while the motor still turns, and
      // anticipation sets it ahead of the target. Only with the idle phase and the cleared busy
      // state is the motion really over.
      if (set && d().PhaseState() == LXM32::kIdle && !d().IsBusy(0)) {
        r.finished = true;
        break;
      }
      if (each) each(r.cycles);
      h().Cycle();
    }
    return r;
  }

  // Type 0 is absolute, type 1 relative; both ramps are fixed at 100000. The extra value matters
  // with anticipation, where it is the distance before the target at which done is set.
  void Move(int type, int target, int speed = 20000, int extra = 0) {
    d().Move(0, type, target, speed, 100000, 100000, extra);
  }

  std::unique_ptr<DriveHarness> harness_;
};

// The relative move must be recorded by its absolute target: from 5000, -1500 gives 3500, for the
// requested and the end position alike. Each request raises no error.
TEST_F(Lxm32Motion, MovesReachTheirTargetsAndEndOnce) {
  Init();
  Move(0, 5000);
  Run r = RunRequest();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.done_rises, 1);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_DOUBLE_EQ(M().Position(), 5000);
  EXPECT_EQ(Axis().actual_value, 5000);
  EXPECT_TRUE(d().LastRequestedValid());
  EXPECT_EQ(d().LastRequestedPosition(), 5000);

  Move(1, -1500);  // relative to where it stands
  r = RunRequest();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_DOUBLE_EQ(M().Position(), 3500);
  EXPECT_EQ(d().LastRequestedPosition(), 3500);
  EXPECT_EQ(d().LastEndPosition(), 3500);
  EXPECT_TRUE(h().Errors().empty());
}

// A refused request must still end through the done event, exactly once, or a caller waiting for
// it would hang. An end position of 0 shows that the motor never moved.
TEST_F(Lxm32Motion, MovesTheDriverRefuses) {
  // The power stage when the move is asked for: on; dropped after the idle time-out; dropped,
  // with the axis powered in the same breath as the request; dropped and never coming back.
  enum class Stage { On, Dropped, PoweredWithRequest, NeverUp };
  const struct {
    const char* what;
    bool referenced;
    int lower, upper;
    bool allow_without_home;
    Stage stage;
    int type, target;
    int error;
    double end_position;
  } cases[] = {
      {"absolute on an unreferenced drive", false, 0, 0, false, Stage::On, 0, 4000, 508, 0},
      {"target beyond the upper limit", true, -1000, 1000, false, Stage::On, 0, 4000, 509, 0},
      {"equal limits check nothing", true, 0, 0, false, Stage::On, 0, 4000, 0, 4000},
      {"relative move of 0", true, 0, 0, false, Stage::On, 1, 0, 0, 0},
      {"allowed without home", false, -10, 10, true, Stage::On, 0, 4000, 0, 4000},
      {"stage switched off", true, 0, 0, false, Stage::Dropped, 0, 4000, 510, 0},
      {"stage powered with the request", true, 0, 0, false, Stage::PoweredWithRequest, 0, 4000,
       0, 4000},
      {"stage that never comes up", true, 0, 0, false, Stage::NeverUp, 0, 4000, 510, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Init({}, c.referenced);
    // Two equal limits switch the check off, which is why the rows with 0 and 0 can reach 4000.
    // The row allowed without home also reaches 4000 with limits of -10 and 10: on an unreferenced
    // axis they do not stop the move.
    Axis().settings[QELaxis::kSoftLimitMin] = c.lower;
    Axis().settings[QELaxis::kSoftLimitMax] = c.upper;
    if (c.allow_without_home) d().SetConfig("AllowAbsolutePositioningWithoutHome", 0, 0, 0);
    // Taking the power command away does not drop the stage at once; the driver holds it for the
    // idle time-out first. The wait makes sure the request really meets a stage that is off.
    if (c.stage != Stage::On) {
      Axis().power = 0;
      ASSERT_TRUE(
          h().CycleUntil([&] { return M().CurrentState() == State::SwitchOnDisabled; }, 2000));
    }
    // No cycle runs between this and the request, so the driver sees the power command and the
    // move together and has to wait for the stage instead of refusing with 510.
    if (c.stage == Stage::PoweredWithRequest || c.stage == Stage::NeverUp) Axis().power = 1;
    // Holds the switch-on-disabled bit set whatever the model does, so the wait for the stage can
    // only end by its time-out.
    if (c.stage == Stage::NeverUp) M().ForceStatus(LXM32::kStatusSwitchOnDisabled, 0);
    Move(c.type, c.target);
    const Run r = RunRequest();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done_rises, 1);
    EXPECT_EQ(Axis().error_code, c.error);
    EXPECT_DOUBLE_EQ(M().Position(), c.end_position);
    // Compares the whole list, so a second error, or one raised by a move that succeeded, fails
    // the row too.
    const auto codes = h().ErrorCodes();
    EXPECT_EQ(codes, c.error ? std::vector<int>{c.error} : std::vector<int>{});
  }
}

// The error code tells who noticed the failure: 503 and 506 come from the driver's own waits, 500
// carries the drive's code as sub code, as in 0x7121, and 511 stands for an error or fault bit
// with no code behind it.
TEST_F(Lxm32Motion, ADriveThatFailsTheMoveEndsItWithAnError) {
  const struct {
    const char* what;
    std::function<void(DriveHarness&)> before;  // before the request
    std::function<void(DriveHarness&)> moving;  // once the motor turns
    int error;
    int sub;
  } cases[] = {
      {"never reaches the target", nullptr, [](DriveHarness& h) { h.model.Stall(true); }, 506, 0},
      {"never shows the mode", [](DriveHarness& h) { h.model.RefuseModeChanges(true); }, nullptr,
       503, 0},
      {"never acknowledges the set-point", [](DriveHarness& h) { h.model.IgnoreSetpoints(true); },
       nullptr, 503, 0},
      {"refuses the mode by SDO abort",
       [](DriveHarness& h) { h.accessor->aborts[ModelAccessor::Key(0x6060, 0)] = 0x06090030; },
       nullptr, 503, 0},
      {"faults while moving", nullptr, [](DriveHarness& h) { h.model.InjectFault(0x7121); }, 500,
       0x7121},
      {"following error with a code", nullptr,
       [](DriveHarness& h) { h.model.SetModeError(true, 0xA320); }, 500, 0xA320},
      {"error bit without a code", nullptr, [](DriveHarness& h) { h.model.SetModeError(true); },
       511, 0},
      {"fault bit without a code", nullptr,
       [](DriveHarness& h) { h.model.ForceStatus(LXM32::kStatusFault, 0); }, 511, 0},
      {"every status bit set: halted and disabled",
       [](DriveHarness& h) { h.model.ForceStatus(0xFFFF, 0); }, nullptr, 510, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Init();
    // Applied after Init, since a drive that refuses modes or reports every status bit could not
    // be expected to get through the power-up.
    if (c.before) c.before(h());
    Move(0, 100000);
    bool injected = false;
    const Run r = RunRequest(20000, [&](int) {
      // Waits for a first movement, so the fault hits a running move and not its preparation. The
      // flag keeps the injection to a single time.
      if (c.moving && !injected && std::abs(M().Velocity()) > 0) {
        c.moving(h());
        injected = true;
      }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done_rises, 1);
    EXPECT_EQ(Axis().error_code, c.error);
    const auto errors = h().Errors();
    ASSERT_FALSE(errors.empty());
    bool found = false;
    // Code and sub code must match in the same entry. Other errors may stand beside it, so the
    // list is searched and not compared as a whole.
    for (const auto& e : errors) found = found || (e.code == c.error && e.sub1 == c.sub);
    EXPECT_TRUE(found);
    EXPECT_LT(M().Position(), 100000);
  }
}

// Each way to stop has its own result: a halt ends the move with 510, a plain abort or a move of
// type 3 with 0, and an abort with error with the code it was given. In each case the motor must
// stand still before the request counts as ended.
TEST_F(Lxm32Motion, HaltAndAbortStopTheMove) {
  const struct {
    const char* what;
    std::function<void(LXM32&)> stop;
    int error;
  } cases[] = {
      {"halt command", [](LXM32& d) { d.Axis(0)->halt = 1; }, 510},
      {"fault-reset request halts", [](LXM32& d) { d.RequestFaultReset(0); }, 510},
      {"abort", [](LXM32& d) { d.Abort(0); }, 0},
      {"abort with error", [](LXM32& d) { d.AbortWithError(0, 507); }, 507},
      {"move type 3", [](LXM32& d) { d.Move(0, 3, 0, 0, 0, 0, 0); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Init();
    Move(0, 100000);
    bool stopped = false;
    const Run r = RunRequest(20000, [&](int) {
      // Above 1000 the move is well under way, so the stop has to brake a turning motor.
      if (!stopped && M().Velocity() > 1000) {
        c.stop(d());
        stopped = true;
      }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done_rises, 1);
    EXPECT_EQ(Axis().error_code, c.error);
    EXPECT_EQ(M().Velocity(), 0);
    EXPECT_LT(M().Position(), 100000);
    // The abort request must be used up by the move it ended, otherwise it would still be pending
    // for the next one.
    EXPECT_EQ(Axis().abort_kind, 0);
    EXPECT_EQ(h().ErrorCodes(), c.error ? std::vector<int>{c.error} : std::vector<int>{});
    Axis().halt = 0;
  }
}

// The wait for the power stage must itself react to an abort. Ten cycles are far below the 3000 ms
// motion time-out, so only the abort can have ended it, and no set-point may have reached the
// drive.
TEST_F(Lxm32Motion, AbortEndsAWaitWithoutTimeOut) {
  Init();
  M().ForceStatus(0, 0x7);  // the stage never reports enabled
  Move(0, 5000);
  h().Cycle(50);
  EXPECT_EQ(d().PhaseState(), LXM32::kMoveWaitPower);
  d().Abort(0);
  const Run r = RunRequest(10);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_EQ(M().SetpointsAccepted(), 0);
}

// At speed 20000 and a ramp of 100000 the braking distance is 20000² / (2 * 100000) = 2000. A
// change just past 10000 therefore leaves enough way to stop at 20000 without turning back. Two
// accepted set-points show that the new target went out as a second one of its own.
TEST_F(Lxm32Motion, TargetChangedWhileMovingIsSentAtOnce) {
  Init();
  Move(0, 80000);
  bool changed = false;
  const Run r = RunRequest(20000, [&](int) {
    if (!changed && M().Position() > 10000) {
      Move(0, 20000);
      changed = true;
    }
  });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_DOUBLE_EQ(M().Position(), 20000);
  EXPECT_EQ(M().SetpointsAccepted(), 2);
}

// With a target of 40000 and a distance of 10000, done is due at 40000 - 10000 = 30000, while the
// motor still runs.
TEST_F(Lxm32Motion, AnticipationSetsDoneAtThePositionRegister) {
  HarnessOptions o;
  o.options = "EnableAnticipation";
  Init(o);
  Move(0, 40000, 20000, 10000);
  double done_at = -1;
  const Run r = RunRequest(20000, [&](int) {
    // The -1 means not seen yet; this move never goes below 0, so it cannot be mistaken for a
    // position. Only the first cycle with done set is recorded.
    if (done_at < 0 && Axis().done.IsSet()) done_at = M().Position();
  });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.done_rises, 1);
  EXPECT_GE(done_at, 30000);
  EXPECT_LT(done_at, 40000);
  EXPECT_DOUBLE_EQ(M().Position(), 40000);  // the machine still ended on target
  // The ramps went by SDO, once while they stayed the same.
  Move(0, 0, 20000, 0);
  ASSERT_TRUE(RunRequest().finished);
  EXPECT_EQ(h().accessor->WritesTo(0x6083, 0), std::vector<std::uint64_t>{100000});
  EXPECT_EQ(Axis().error_code, 0);
}

// The two speeds go to separate sub-indexes: 30000 to 0x6099:1 and 200 to 0x6099:2. The write
// lists at the end cover both homings, so {35, 7} also shows that the search itself wrote no
// method. The position value 1234 is likewise followed by a 0.
TEST_F(Lxm32Motion, HomingBySearchAndByPositionSetting) {
  Init({}, false);
  M().SetPhysicalPosition(20000);
  d().Home(0, 200, 30000);
  Run r = RunRequest();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.done_rises, 1);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_TRUE(M().Referenced());
  EXPECT_NEAR(M().Position(), 0, 1);
  EXPECT_EQ(h().accessor->WritesTo(0x6099, 1), std::vector<std::uint64_t>{30000});
  EXPECT_EQ(h().accessor->WritesTo(0x6099, 2), std::vector<std::uint64_t>{200});
  EXPECT_EQ(Axis().ref_done, 1);

  // "HomePosition" sets the position by method 35 and puts the method back.
  d().SetConfig("HomePosition", 1234, 0, 0);
  r = RunRequest();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_DOUBLE_EQ(M().Position(), 1234);
  EXPECT_EQ(h().accessor->WritesTo(0x6098, 0), (std::vector<std::uint64_t>{35, 7}));
  EXPECT_EQ(h().accessor->WritesTo(0x3028, 11), (std::vector<std::uint64_t>{1234, 0}));
  EXPECT_EQ(M().HomingsStarted(), 2);
}

// Whatever goes wrong, the axis must end standing still and unreferenced, even after an abort,
// which reports no error.
TEST_F(Lxm32Motion, HomingFailures) {
  const struct {
    const char* what;
    std::function<void(DriveHarness&)> before;
    std::function<void(LXM32&, DriveHarness&)> searching;
    int error;
  } cases[] = {
      {"never starts", [](DriveHarness& h) { h.model.IgnoreSetpoints(true); }, nullptr, 502},
      {"homing error at the start", [](DriveHarness& h) { h.model.SetModeError(true); }, nullptr,
       502},
      {"never ends", nullptr, [](LXM32&, DriveHarness& h) { h.model.Stall(true); }, 505},
      {"aborted while searching", nullptr, [](LXM32& d, DriveHarness&) { d.Abort(0); }, 0},
      {"fault while searching", nullptr,
       [](LXM32&, DriveHarness& h) { h.model.InjectFault(0x5200); }, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Init({}, false);
    M().SetPhysicalPosition(20000);
    if (c.before) c.before(h());
    // From 20000 at a speed of 8000 the search takes about 2.5 s, which leaves time to interfere
    // while it runs.
    d().Home(0, 200, 8000);
    bool done = false;
    const Run r = RunRequest(20000, [&](int) {
      // The search runs in the negative direction, hence the negative threshold.
      if (c.searching && !done && M().Velocity() < -1000) {
        c.searching(d(), h());
        done = true;
      }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.done_rises, 1);
    EXPECT_EQ(Axis().error_code, c.error);
    EXPECT_FALSE(M().Referenced());
    EXPECT_EQ(M().Velocity(), 0);
  }
}

// An unreferenced axis has no positions to trust, so the jog runs by velocity, in mode 3. The
// third argument of Jog is the direction: 1 is positive, 0 negative.
TEST_F(Lxm32Motion, JogInProfileVelocityIsDoneAtOnceAndStopsOnRelease) {
  Init({}, false);
  d().Jog(0, 1, 1, 3000, 30000, 30000);
  Run r = RunRequest(50);
  EXPECT_FALSE(r.finished);  // still jogging
  EXPECT_TRUE(Axis().done.IsSet());
  EXPECT_TRUE(d().IsJogging(0));
  ASSERT_TRUE(h().CycleUntil([&] { return M().Velocity() == 3000; }, 1000));
  EXPECT_EQ(M().Mode(), 3);
  d().Jog(0, 0, 0, 0, 0, 0);
  // The release takes the event back within the call, before any cycle, so RunRequest waits for
  // the real standstill and not for the event of the jog's start.
  EXPECT_FALSE(Axis().done.IsSet());
  r = RunRequest();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_EQ(M().Velocity(), 0);
  EXPECT_GT(M().Position(), 0);
  EXPECT_FALSE(d().IsJogging(0));
  EXPECT_FALSE(d().LastRequestedValid());
  // The stage stays enabled without any velocity asked for.
  h().Cycle(100);
  EXPECT_EQ(M().Velocity(), 0);
}

// A referenced axis jogs as a positioning to the soft limit, so the drive itself ends the motion
// there if no release comes. Releasing early has to break off that positioning, which goes through
// a quick stop and then back to the enabled state.
TEST_F(Lxm32Motion, JogOnAReferencedAxisRunsToTheLimitAndQuickStops) {
  Init();
  Axis().settings[QELaxis::kSoftLimitMin] = -50000;
  Axis().settings[QELaxis::kSoftLimitMax] = 50000;
  d().Jog(0, 1, 1, 5000, 50000, 50000);
  ASSERT_TRUE(h().CycleUntil([&] { return M().Velocity() == 5000; }, 1000));
  EXPECT_EQ(M().Mode(), 1);  // a positioning toward the upper limit
  bool quick_stop_seen = false;
  d().Jog(0, 0, 0, 0, 0, 0);
  const Run r = RunRequest(20000, [&](int) {
    // The quick stop is a passing state, gone again by the end of the run, so it is remembered as
    // soon as one cycle shows it.
    quick_stop_seen = quick_stop_seen || M().CurrentState() == State::QuickStopActive;
  });
  ASSERT_TRUE(r.finished);
  EXPECT_TRUE(quick_stop_seen);
  EXPECT_EQ(M().CurrentState(), State::OperationEnabled);
  EXPECT_EQ(Axis().error_code, 0);
  EXPECT_LT(M().Position(), 50000);
  EXPECT_EQ(M().Velocity(), 0);
}

// After the halt is lifted the stage is enabled again, and the old jog speed must not come back
// with it.
TEST_F(Lxm32Motion, HaltDuringAJogRaises510) {
  Init({}, false);
  d().Jog(0, 1, 0, 3000, 30000, 30000);
  ASSERT_TRUE(h().CycleUntil([&] { return M().Velocity() == -3000; }, 1000));
  Axis().halt = 1;
  const Run r = RunRequest();
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(Axis().error_code, 510);
  EXPECT_EQ(M().Velocity(), 0);
  Axis().halt = 0;
  h().Cycle(50);  // enabled again with no velocity asked for
  EXPECT_EQ(M().Velocity(), 0);
}

// The jog's end time-out divides by the jog deceleration; a deceleration of 0 is bounded by the
// motion time-out instead.
TEST_F(Lxm32Motion, JogEndTimeOutWithoutDecelerationIsBounded) {
  // At 3000, a deceleration of 1000 takes 3000 ms to stop, and the bound is 250 ms longer. At
  // 20000 the ramp takes only 150 ms, yet 1000 ms is still allowed. Values of 0 and below give no
  // ramp time at all.
  const struct {
    int deceleration;
    int timeout_ms;  // expected
  } cases[] = {{0, 3000}, {-5, 3000}, {20000, 1000}, {1000, 3250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deceleration);
    Init({}, false);
    d().Jog(0, 1, 1, 3000, 30000, c.deceleration);
    ASSERT_TRUE(h().CycleUntil([&] { return M().Velocity() == 3000; }, 1000));
    M().Stall(true);
    M().ForceStatus(0, LXM32::kStatusModeBit12);  // speed zero never reported
    d().Jog(0, 0, 0, 0, 0, c.deceleration);
    // The limit of 10000 cycles lies above the longest expected time-out, so the driver's own
    // bound is what ends the run.
    const Run r = RunRequest(10000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(Axis().error_code, 504);
    EXPECT_NEAR(r.cycles, c.timeout_ms, 5);
  }
}

// A ramp of 1000000 changes the velocity by 1000 per cycle, so a step of 2 * 100 = 200 shows in
// full within one cycle. The sign follows the direction, while jog_speed holds the magnitude.
TEST_F(Lxm32Motion, AdjustJogSpeedStepsTheRunningJog) {
  Init({}, false);
  Axis().settings[QELaxis::kJogSpeedMin] = 100;
  Axis().settings[QELaxis::kJogSpeedMax] = 10240;  // steps of 100
  d().Jog(0, 1, 0, 1000, 1000000, 1000000);
  ASSERT_TRUE(h().CycleUntil([&] { return M().Velocity() == -1000; }, 100));
  d().SetConfig("AdjustJogSpeed", 0, 2, 0);
  h().Cycle(2);
  EXPECT_EQ(M().Velocity(), -1200);  // at once
  h().Cycle(52);
  EXPECT_EQ(M().Velocity(), -1400);  // and every 50 ms
  d().SetConfig("AdjustJogSpeed", 0, 0, 0);
  // Longer than two periods of 50 ms, so an adjustment still running would show.
  h().Cycle(120);
  EXPECT_EQ(M().Velocity(), -1400);
  EXPECT_EQ(Axis().jog_speed, 1400);
  Axis().jog_speed = 50000;  // a new speed is kept within the jog speed range
  // From 1400 to 10240 takes 9 cycles at 1000 per cycle; 50 leave ample room.
  EXPECT_TRUE(h().CycleUntil([&] { return M().Velocity() == -10240; }, 50));
  EXPECT_EQ(Axis().jog_speed, 10240);
  d().Jog(0, 0, 0, 0, 0, 0);
  ASSERT_TRUE(RunRequest().finished);
}

// Releasing and aborting must both end without an error. The release passes a slope of 0, and the
// single write of 100000 shows that this 0 is not sent to the drive.
TEST_F(Lxm32Motion, TorqueRunsUntilReleasedOrAborted) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort);
    Init({}, false);
    d().RunVelocity(0, 1, 0, 20, 100000);
    ASSERT_TRUE(h().CycleUntil([&] { return M().Velocity() == -2000; }, 1000));
    EXPECT_TRUE(Axis().done.IsSet());
    EXPECT_EQ(M().Mode(), 4);
    if (abort)
      d().Abort(0);
    else
      d().RunVelocity(0, 0, 0, 0, 0);
    const Run r = RunRequest();
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(Axis().error_code, 0);
    EXPECT_EQ(M().Velocity(), 0);
    EXPECT_EQ(h().accessor->WritesTo(0x6087, 0), std::vector<std::uint64_t>{100000});
  }
}

// The move is accepted although the power command is already gone, because the stage is still on
// from the start. Compare the dropped-stage row above, where the time-out had run out first and
// the answer was 510.
TEST_F(Lxm32Motion, PowerCommandAndTimeOut) {
  Init();
  Axis().power = 0;
  Move(0, 2000);
  ASSERT_TRUE(RunRequest().finished);
  EXPECT_EQ(Axis().error_code, 0);
  // The stage stays on for the power time-out after the move, then goes off.
  h().Cycle(400);
  EXPECT_EQ(M().CurrentState(), State::OperationEnabled);
  ASSERT_TRUE(h().CycleUntil([&] { return M().CurrentState() == State::SwitchOnDisabled; }, 300));
  EXPECT_EQ(M().ControlWord(), 0);
  Axis().power = 1;
  ASSERT_TRUE(h().CycleUntil([&] { return M().CurrentState() == State::OperationEnabled; }, 50));
}

TEST_F(Lxm32Motion, EncoderRefreshGoesToTheDriveWhenItChanges) {
  Init();
  // Drops the start-up writes, so the list holds just what the change caused. Five cycles give a
  // single write: 4 is sent as 40, and not again while it stays the same.
  h().accessor->writes.clear();
  Axis().settings[QELaxis::kPositionRefreshMs] = 4;
  h().Cycle(5);
  EXPECT_EQ(h().accessor->WritesTo(0x1802, 5), std::vector<std::uint64_t>{40});
}

// The range decides whether the drive may move at all: shifted from 5000 to 5300 it is 300 away,
// so a range of 100 does nothing and 500 brings it back.
TEST_F(Lxm32Motion, MoveBackToTheLastRequestedPosition) {
  Init();
  Move(0, 5000);
  ASSERT_TRUE(RunRequest().finished);
  // SetConfig returns only after the motion for these keys, while the fake clock moves only when
  // this thread cycles. The call therefore runs on a second thread, with an atomic flag to tell
  // when it is back.
  const auto call = [&](const char* key, int range) {
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      d().SetConfig(key, range, 10000, 0);
      returned = true;
    });
    const bool ok = h().CycleUntil([&] { return returned.load(); }, 20000);
    caller.join();
    return ok;
  };
  M().SetPhysicalPosition(5300);
  h().accessor->force_all = true;
  h().Cycle(3);
  ASSERT_TRUE(call("MoveToLastRequestedPosition", 100));  // out of range: nothing
  EXPECT_DOUBLE_EQ(M().Position(), 5300);
  ASSERT_TRUE(call("MoveToLastRequestedPosition", 500));
  EXPECT_DOUBLE_EQ(M().Position(), 5000);
  // Forgets the requested position but not the place where the last motion ended, so the first key
  // now does nothing while the second still returns to 5000.
  d().SetConfig("InvalidateLastRequestedPosition", 0, 0, 0);
  M().SetPhysicalPosition(5300);
  h().accessor->force_all = true;
  h().Cycle(3);
  ASSERT_TRUE(call("MoveToLastRequestedPosition", 500));
  EXPECT_DOUBLE_EQ(M().Position(), 5300);
  // Back to where the last motion ended, relative.
  ASSERT_TRUE(call("MoveToLastPositionIfWithinRange", 500));
  EXPECT_DOUBLE_EQ(M().Position(), 5000);
}

}  // namespace
}  // namespace drive_test
