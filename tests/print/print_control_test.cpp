#include "print/print_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "scripted_machine.h"
#include "support/wait_until.h"

namespace {

using print_test::Move;
using print_test::ScriptedMachine;

class PrintControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    print::ClearJobRecord();
    print::PrintedRecord().fill(0);
  }
  void TearDown() override { print::ClearJobRecord(); }

  // A job of the given swathes with every swathe already delivered.
  void SetJob(int passes, int direction, int swathes, std::vector<std::int32_t> feeds) {
    print::JobParameters& p = print::Job().p;
    p.passes = passes;
    p.direction = direction;
    p.total_swathes = swathes;
    for (std::size_t k = 0; k < feeds.size(); ++k) p.pass_feeds[k] = feeds[k];
    p.first_feed = 500;
    p.start_position = 1000;
    p.end_position = 9000;
    p.park_at_end = 1;
    p.width = 1270;
    p.x_resolution = 635;
    p.swathe_feed = std::accumulate(feeds.begin(), feeds.end(), 0);
    p.plan_results[print::kPlanPrintSpeed] = 3000;
    p.plan_results[print::kPlanReturnSpeed] = 4000;
    print::Job().swathes_in_flight.store(100);
    machine.ready = swathes;
    JobState.store(kJobReceiving);
  }

  platform::FakeClock clock;
  platform::ScopedClock scoped{clock};
  ScriptedMachine machine{clock};
  print::PrintJobControl control{machine, nullptr};
};

TEST_F(PrintControlTest, OnePassTwoSwathesParksAtCappingAndCloses) {
  SetJob(1, 0, 2, {1000});
  control.Run();
  EXPECT_EQ(print::Job().printed_swathes.load(), 2);
  EXPECT_EQ(machine.released.load(), 2);
  // Start at half the jog speed, two passes, the last return to the capping, the end's park.
  EXPECT_EQ(machine.XTargets(), (std::vector<std::int32_t>{1000, 9000, 1000, 9000, -2000, -2000}));
  // The first swathe did not wait: the start released the printed semaphore once.
  EXPECT_TRUE(machine.errors.empty());
  bool capped = false;
  for (const Move& m : machine.moves)
    if (m.code == print::kCmdSetCapping && m.args[0] == 1) capped = true;
  EXPECT_TRUE(capped);
  EXPECT_EQ(machine.carriage_passes, 4);
  EXPECT_EQ(machine.outputs[3], 0);
  EXPECT_FALSE(machine.Logged("Loop aborted"));
}

TEST_F(PrintControlTest, NoPrintedSignalWithinEightSecondsRaises225AndAborts) {
  SetJob(1, 0, 3, {1000});
  machine.controllers_print = false;
  const std::int64_t t0 = platform::MonotonicMs();
  control.Run();
  EXPECT_EQ(JobState.load(), kJobAborting);
  ASSERT_EQ(machine.errors.size(), 1u);
  EXPECT_EQ(machine.errors[0], (std::pair<int, int>{225, 1}));
  EXPECT_EQ(machine.command_error_cleared.load(), 1);
  EXPECT_EQ(print::Job().printed_swathes.load(), 1);
  EXPECT_GE(platform::MonotonicMs() - t0, 8000);
}

TEST_F(PrintControlTest, AbortWhileWaitingForASwatheEndsWithinOneSliceAndRunsTheEnd) {
  SetJob(1, 0, 4, {1000});
  machine.ready = 1;
  control.StartThread();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return machine.ready_waits.load() >= 3; }, 10000));
  const int waits_before = machine.ready_waits.load();
  JobState.store(kJobAborting);
  EXPECT_FALSE(control.WaitPrintingComplete());
  EXPECT_LE(machine.ready_waits.load() - waits_before, 1);
  EXPECT_TRUE(machine.Logged("PrintJobControl::EndJob "));
  EXPECT_FALSE(machine.Logged("Loop aborted"));
  EXPECT_TRUE(machine.Logged("Printing aborted"));
  EXPECT_FALSE(control.ThreadRunning());
}

// An abort that comes before the printer-control thread starts prints no pass and stays an abort.
TEST_F(PrintControlTest, AnAbortBeforeTheThreadStartsPrintsNothing) {
  SetJob(1, 0, 2, {1000});
  JobState.store(kJobAborting);
  control.Run();
  EXPECT_EQ(JobState.load(), kJobAborting);
  EXPECT_EQ(print::Job().printed_swathes.load(), 0);
  EXPECT_EQ(machine.carriage_passes, 0);
}

TEST_F(PrintControlTest, WaitPrintingCompleteWithoutThreadReturnsAtOnceOnAbort) {
  SetJob(1, 0, 4, {1000});
  JobState.store(kJobAborting);
  EXPECT_FALSE(control.WaitPrintingComplete());
  EXPECT_EQ(control.SwatheReady(), kJobAborting);
}

TEST_F(PrintControlTest, Flag0x10FeedsOnlyAfterOddPasses) {
  SetJob(2, 0, 4, {1000, 3000});
  print::Job().p.job_flags = 0x10;
  control.Run();
  // Before pass 0 and after passes 0 and 2 nothing; after pass 1 the feed of pass 1; none after
  // the last.
  EXPECT_EQ(machine.YFeeds(), (std::vector<std::int32_t>{3000}));
  EXPECT_EQ(print::Job().printed_swathes.load(), 4);
}

TEST_F(PrintControlTest, PassOrderAndFeedsPerDirection) {
  struct Case {
    int direction;
    std::vector<std::int32_t> x;
  };
  const Case cases[] = {
      {0, {1000, 9000, 1000, 9000, 1000, 9000, 1000, 9000, -2000, -2000}},
      {1, {1000, 9000, 1000, 9000, -2000, -2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction);
    SetUp();
    machine.moves.clear();
    machine.y = 0;
    machine.settings.feed_correction = 1.5;
    SetJob(2, c.direction, 4, {1001, 2999});
    control.Run();
    EXPECT_EQ(machine.XTargets(), c.x);
    const auto corrected = [](std::int32_t f) { return static_cast<std::int32_t>(f * 1.005); };
    const std::vector<std::int32_t> feeds{corrected(500), corrected(1001), corrected(2999),
                                          corrected(1001)};
    EXPECT_EQ(machine.YFeeds(), feeds);
    EXPECT_EQ(machine.y, std::accumulate(feeds.begin(), feeds.end(), 0));
    // The printed length counts the uncorrected feed of each of the four passes.
    EXPECT_NEAR(print::Job().printed_length_m.load(), (1001 + 2999) * 2 * 25.4 / 2540 / 1000, 1e-5);
  }
}

TEST_F(PrintControlTest, SimulationCountsMetresAndSleepsPerPass) {
  SetJob(1, 0, 3, {2540});
  machine.no_ctrl = true;
  control.Run();
  EXPECT_EQ(print::Job().printed_swathes.load(), 3);
  EXPECT_NEAR(print::Job().printed_length_m.load(), 0.0762, 1e-6);
  EXPECT_NEAR(machine.media_metres, 0.0762, 1e-9);
  EXPECT_EQ(machine.command32.load(), 0);
  EXPECT_EQ(std::count(machine.sleeps.begin(), machine.sleeps.end(), 100), 3);
  EXPECT_TRUE(machine.Logged("PrintJobControl::SIMULATION"));
}

TEST_F(PrintControlTest, LocalModeHoldsTheLoopAndRemoteResumesIt) {
  SetJob(1, 0, 3, {1000});
  machine.go_local_after_command32 = 1;
  control.StartThread();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return machine.local_waits.load() >= 5; }, 10000));
  EXPECT_EQ(machine.command32.load(), 1);
  machine.SetRemoteEvent(true);
  EXPECT_TRUE(control.WaitPrintingComplete());
  EXPECT_EQ(print::Job().printed_swathes.load(), 3);
}

TEST_F(PrintControlTest, FailedMoveAbortsThroughTheEndSequence) {
  SetJob(1, 0, 2, {1000});
  machine.fail_x = true;
  control.Run();
  EXPECT_TRUE(machine.Logged("PrintJobControl::Loop aborted - Fail to move X axis to starting"));
  EXPECT_TRUE(machine.Logged("PrintJobControl::EndJob aborting"));
  EXPECT_EQ(JobState.load(), kJobAborting);
}

TEST_F(PrintControlTest, PressureRollWaitIsBoundedAndSeesTheAbort) {
  SetJob(1, 0, 2, {1000});
  machine.pressure_roll = true;
  machine.roll_answers = false;
  const std::int64_t t0 = platform::MonotonicMs();
  control.Run();
  EXPECT_TRUE(machine.Logged("Loop aborted - Pressure roll: sensor down not active"));
  EXPECT_GE(platform::MonotonicMs() - t0, 30000);
  EXPECT_EQ(JobState.load(), kJobAborting);

  SetUp();
  machine.log.clear();
  SetJob(1, 0, 2, {1000});
  machine.abort_in_roll_wait = true;
  control.Run();
  EXPECT_FALSE(machine.Logged("Loop aborted"));
  EXPECT_TRUE(machine.Logged("PrintJobControl::EndJob "));
  EXPECT_EQ(print::Job().printed_swathes.load(), 0);

  // Model 12's washer blade that never stops moving holds the first feed for 30 s at most.
  SetUp();
  machine.log.clear();
  machine.model = 12;
  machine.pressure_roll = false;
  machine.blade_stuck = true;
  SetJob(1, 0, 2, {1000});
  const std::int64_t t1 = platform::MonotonicMs();
  control.Run();
  EXPECT_TRUE(machine.Logged("Loop aborted - Error while feeding media"));
  EXPECT_GE(platform::MonotonicMs() - t1, 30000);
  machine.model = 10;
  machine.blade_stuck = false;
  machine.pressure_roll = true;

  // A unit that answers lowers the roll and the job prints.
  SetUp();
  machine.log.clear();
  machine.abort_in_roll_wait = false;
  machine.roll_answers = true;
  SetJob(1, 0, 2, {1000});
  control.Run();
  EXPECT_TRUE(machine.roll_down);
  EXPECT_EQ(print::Job().printed_swathes.load(), 2);
}

TEST_F(PrintControlTest, SpittingOnPrintAndAutomaticCleaningDuringTheJob) {
  machine.parms["InkSupply.Spitting.OnPrintEnable"] = 1;
  SetJob(1, 0, 6, {1000});
  print::Job().spit_interval.store(2);
  control.Run();
  // Spitting is due on passes 2 and 4: the return goes to the capping, where the heads spit.
  EXPECT_EQ(machine.XTargets(),
            (std::vector<std::int32_t>{1000, 9000, 1000, 9000, 1000, 9000, -2000, 9000, 1000, 9000,
                                       -2000, 9000, -2000, -2000}));
  EXPECT_EQ(machine.spits, (std::vector<int>{6, 6}));

  SetUp();
  machine.moves.clear();
  machine.spits.clear();
  machine.settings.auto_clean = 2;
  SetJob(1, 0, 5, {1000});
  print::Job().spit_interval.store(2);
  print::Job().auto_clean_interval.store(2);
  control.Run();
  // Pass 2 cleans instead of spitting: to the capping at the jog speed and back to the start.
  EXPECT_EQ(machine.cleanings, (std::vector<int>{1}));
  EXPECT_EQ(machine.XTargets(),
            (std::vector<std::int32_t>{1000, 9000, 1000, 9000, 1000, 9000, 1000, -2000, 1000, 9000,
                                       -2000, 9000, -2000, -2000}));
  // The cleaning does not clear the spitting count: pass 3 spits.
  EXPECT_EQ(machine.spits, (std::vector<int>{6}));
  EXPECT_TRUE(machine.remote);
}

TEST_F(PrintControlTest, BackToBackJobsCarryRaisedZAndMovingRoll) {
  machine.model = 0;
  machine.parms["Options.EnableMovingRoll"] = 1;
  machine.parms["Motion.CarriageHeight.EncoderResolution"] = 1000;
  machine.settings.media_head_height_mm = 2.54;
  machine.status[print::kStatusFoldDetected] = 1;
  SetJob(1, 0, 2, {1000});
  control.Run();
  // A fold at the end lowers Z to 0 and leaves the capping open.
  EXPECT_TRUE(machine.raised_z);
  for (const Move& m : machine.moves) EXPECT_FALSE(m.code == print::kCmdSetCapping && m.args[0]);

  SetUp();
  machine.status[print::kStatusFoldDetected] = 0;
  machine.moves.clear();
  SetJob(4, 0, 2, {1000, 1000, 1000, 1000});
  const std::int64_t t0 = platform::MonotonicMs();
  control.Run();
  // From 1 to 4 passes the moving roll moves and the first pass waits 10 s for it; the move to
  // the start restores Z to the media head height.
  EXPECT_EQ(machine.moving_roll_requests, 1);
  EXPECT_GE(platform::MonotonicMs() - t0, 10000);
  EXPECT_FALSE(machine.raised_z);
  bool z_restored = false;
  for (const Move& m : machine.moves)
    if (m.code == print::kCmdZPosition && m.wait && m.args[0] == 100) z_restored = true;
  EXPECT_TRUE(z_restored);

  // From 4 to 2 passes nothing moves.
  SetUp();
  SetJob(2, 0, 2, {1000, 1000});
  const std::int64_t t1 = platform::MonotonicMs();
  control.Run();
  EXPECT_EQ(machine.moving_roll_requests, 1);
  EXPECT_LT(platform::MonotonicMs() - t1, 10000);
}

TEST_F(PrintControlTest, InkRateWasherRunsAndTheMediaRestartOfTheNextJob) {
  machine.model = 5;
  machine.parms["Status.Washer"] = 1;
  machine.parms["Motion.Belt.SlowSpeed"] = 10;
  machine.settings.washer_run_seconds = 20;
  machine.settings.washer_run_interval_m = 1;
  machine.washer_up = true;
  machine.x_move_ms = 1000;
  // Each pass feeds 1 m: the washer runs before the passes at 0, 1 and 2 m.
  SetJob(1, 0, 3, {100000});
  print::Job().p.first_feed = 0;
  control.Run();
  EXPECT_EQ(machine.washer_runs, (std::vector<int>{20000, 20000, 20000}));
  // A pass set (one pass) takes two carriage moves of 1 s: 3600 / 2 x 1 m x "Options.Trk".
  EXPECT_EQ(machine.ink_rates, (std::vector<std::int32_t>{0, 1800, 1800}));
  EXPECT_EQ(print::Job().ink_rate_copy.load(), 0);  // cleared on the last swathe
  // The washer stood up at the end: the next job starts its first feed slowly, 15 mm first.
  EXPECT_TRUE(machine.media_restart);

  SetUp();
  machine.moves.clear();
  SetJob(1, 0, 2, {100000});
  print::Job().p.first_feed = 3000;
  print::Job().control_flags[0].store(1);
  control.Run();
  // 15 mm (2540 counts an inch) at the slow speed and waited for, then the rest.
  EXPECT_EQ(machine.YFeeds(), (std::vector<std::int32_t>{1500, 1500, 100000}));
  bool slow = false;
  for (const Move& m : machine.moves)
    if (m.code == print::kCmdYPosition && m.wait && m.args[0] == 1500 && m.args[2] == 100)
      slow = true;
  EXPECT_TRUE(slow);
  EXPECT_EQ(print::Job().control_flags[0].load(), 0);
}

// The plan's machine: model 10 with its drives; records the errors raised.
class PlanBench : public print::PlanMachine {
 public:
  double Parm(const char* name) override { return parms.count(name) ? parms[name] : 0.0; }
  void SetParm(const char* name, double value) override { parms[name] = value; }
  int ModelId() override { return 10; }
  bool IsUv() override { return false; }
  bool NoControl() override { return false; }
  bool HasDrive(print::PlanDrive) override { return true; }
  double DriveText(print::PlanDrive, const char* key) override {
    return std::string(key) == "EncoderResolution" ? 10000 : 0;
  }
  void DriveConfig(print::PlanDrive, const char*, std::initializer_list<double>) override {}
  int DriveAcceleration(print::PlanDrive) override { return 6000; }
  int DriveDeceleration(print::PlanDrive) override { return 6000; }
  int LegacyRamp(int, double, double, double) override { return -1; }
  void MediaFeedOff() override {}
  void ApplyAxisSettings() override {}
  void ApplyInkSettings() override {}
  bool MediaPresent() override { return false; }
  int HeadBanksInUse() override { return 1; }
  double LargestHeadOffsetMm() override { return 0; }
  int HeadSpan600() override { return 0; }
  void SetUvState(int, const std::int32_t[4]) override {}
  void RaiseError(int code) override { errors.push_back(code); }
  void Log(const std::string&) override {}

  std::map<std::string, double> parms{{"Motion.Carriage.EncoderResolution", 1270},
                                      {"Motion.Belt.EncoderResolution", 2540},
                                      {"Motion.Belt.MaxSpeed", 50},
                                      {"Motion.Belt.MaxSpeedRange", 3000},
                                      {"Motion.Carriage.Width", 500},
                                      {"Motion.Carriage.PrintingWidth", 3200},
                                      {"Settings.Carriage.SpeedLimit", 100}};
  std::vector<int> errors;
};

TEST_F(PrintControlTest, PlannedJobAndTheSpeedRampOfFlag0x8000) {
  PlanBench plan;
  print::PrintJobControl planned(machine, &plan);
  SetJob(2, 1, 6, {1000, 1000});
  print::JobParameters& p = print::Job().p;
  p.speed_class = 3;
  p.job_flags = 0x8000;
  planned.PlanJob();
  ASSERT_NE(JobState.load(), kJobAborting);
  EXPECT_LT(p.start_position, p.end_position);
  EXPECT_EQ(p.plan_results[print::kPlanPrintSpeed], 6000);
  planned.Run();
  // Each backward pass slows the print speed by one class: 3, 2, 1.
  std::vector<std::int32_t> forward;
  for (const Move& m : machine.moves)
    if (m.code == print::kCmdXPosition && !m.wait && m.args[0] == p.end_position)
      forward.push_back(m.args[2]);
  EXPECT_EQ(forward, (std::vector<std::int32_t>{6000, 4233, 3175}));

  // A job without x resolution is refused.
  SetUp();
  SetJob(1, 0, 2, {1000});
  print::Job().p.x_resolution = 0;
  planned.PlanJob();
  EXPECT_EQ(JobState.load(), kJobAborting);
}

TEST_F(PrintControlTest, BeltBackMoveBeforeTheFirstPass) {
  machine.model = 5;
  machine.parms["Status.Washer"] = 1;
  machine.settings.belt_back_move = 1;
  machine.settings.belt_back_move_mm = 10;
  SetJob(1, 0, 2, {1000});
  print::Job().p.job_flags = 0x10000;
  control.Run();
  // The washer goes down and the belt moves back 10 mm before the first feed.
  const std::vector<std::int32_t> feeds = machine.YFeeds();
  ASSERT_EQ(feeds.size(), 3u);
  EXPECT_EQ(feeds[0], -1000);
  EXPECT_EQ(machine.Parm("Status.Washer"), 0);
  EXPECT_EQ(print::Job().printed_swathes.load(), 2);
}

}  // namespace
