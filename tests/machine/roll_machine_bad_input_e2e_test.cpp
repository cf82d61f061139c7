// Bad input from the rolls end to end, on the big-roll wide machine (model 11) built through the
// program's drivers on its simulated machine and fed by the real loop on the test's clock: a stuck
// dancer, a diameter sensor at 0 or 65535, a drive that does not turn the roll and the media's end
// each end in the roll control's error or a logged reaction; the loop keeps cycling, no drive is
// given a speed beyond its range, and the machine stops cleanly.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_control.h"
#include "machine/model10_builder.h"
#include "machine/roll_control.h"
#include "machine_sim/roll_machine.h"
#include "print/print_path.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using machine_sim::RollMachine;
using machine_sim::RollModel;
using machine_testing::Raised;
using testing_support::WaitUntil;

struct Case {
  const char* name;
  // Done to the simulated machine before the feed starts, or once both rolls hold their dancers.
  bool before_feed;
  std::function<void(RollMachine&)> fault;
  // The outcome the roll control reaches (the test waits for it; null: the first error).
  std::function<bool()> reached;
  int feed_result;  // of the media feed command (an error during its roll search fails it)
  std::set<Raised> errors;  // each raised at least once, and nothing else
  const char* log_line;     // logged (a prefix); null: none asked for
  bool log_once;            // exactly once, else at least once
};

void OnUnwinder(RollMachine& m, const std::function<void(RollModel&)>& f) {
  ASSERT_TRUE(m.WithRoll(RollMachine::kUnwinder, f));
}

std::vector<Case> Cases() {
  return {
      // The dancer hangs at mid travel, outside the search window around the big roll's
      // setpoint (70 %): the search gives up after 10 s.
      {"StuckDancer", true,
       [](RollMachine& m) { OnUnwinder(m, [](RollModel& r) { r.StickDancer(true); }); },
       [] { return RollControl().unwinder.State() == RollUnit::kIdle; },
       0,
       {{66, 2, 0}},
       nullptr,
       false},
      // A shorted sensor: the diameter reads far below the core; the core's is used.
      {"DiameterSensorAt65535", true,
       [](RollMachine& m) {
         OnUnwinder(m, [](RollModel& r) { r.ForceSensor(RollModel::Sensor::kDiameter, 65535); });
       },
       [] { return RollControl().unwinder.State() == RollUnit::kAuto; },
       1,
       {},
       "Roll diameter -",
       true},
      // A broken wire: the sensor's top (2 x 660 + 74 mm), the largest roll it can read. The
      // big roll's proportional gain runs out below that diameter at the default gains: the
      // integral part alone does not hold the loop, and the belt stops at the dancer's limit.
      {"DiameterSensorAt0", true,
       [](RollMachine& m) {
         OnUnwinder(m, [](RollModel& r) { r.ForceSensor(RollModel::Sensor::kDiameter, 0); });
       },
       nullptr,
       1,
       {{66, 1, 0}},
       "Unwinder limit reached!",
       false},
      // The unwinder's motor turns, its roll does not: the belt draws the loop taut.
      {"UnwinderDriveDoesNotTurn", false,
       [](RollMachine& m) { OnUnwinder(m, [](RollModel& r) { r.BlockDrive(true); }); },
       nullptr,
       1,
       {{66, 1, 0}},
       "Unwinder limit reached!",
       false},
      // The roll runs out while a job prints in remote mode.
      {"MediaEnd", false,
       [](RollMachine& m) {
         JobState = kJobPrinting;
         Ctrl().RemoteMode = 1;
         OnUnwinder(m, [](RollModel& r) { r.SetMediaLeft(0.0); });
       },
       [] {
         // The job aborts and the roll's direction is forgotten for the next roll.
         return JobState.load() == kJobAborting && RollControl().unwinder_direction.Get() == 0;
       },
       1,
       {},
       "EnterLocalMode due to media end",
       true},
  };
}

class RollMachineBadInputE2E : public machine_e2e::SimMachineE2ETest,
                               public ::testing::WithParamInterface<Case> {
 protected:
  ~RollMachineBadInputE2E() override {
    JobState = kJobIdle;
    Ctrl().RemoteMode = 0;
    CTRL_SetStatusFlag(kStatusEndOfMedia, false);
  }
};

TEST_P(RollMachineBadInputE2E, EndsInTheRollErrorOrALoggedReactionWithTheLoopRunning) {
  const Case& c = GetParam();
  Start({.model = 11}, CTRL_BuildModel10Machine,
        {{"NVram.UnwinderRollDirection", 1}, {"NVram.WinderRollDirection", -1}});
  ASSERT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  auto& machine = static_cast<RollMachine&>(*machine_);
  RollControlRecord& rc = RollControl();
  automation_test::LogCapture log;
  const auto show_log = [&] {
    std::string text;
    for (const std::string& line : log.Lines(AppLogCategories[kLogAutomat]))
      text += line + "\n";
    return text;
  };

  CTRL_SetOutput(9, 1);  // the Y drive enabled, as a job does
  if (c.before_feed) c.fault(machine);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), c.feed_result) << show_log();
  if (!c.before_feed) {
    ASSERT_TRUE(WaitUntil([&] {
      return rc.unwinder.State() == RollUnit::kAuto && rc.winder.State() == RollUnit::kAuto &&
             machine.BeltSpeed() > 50.0;
    }, 120000)) << show_log();
    ASSERT_EQ(filter_.TakeRaised(), std::vector<Raised>{}) << show_log();
    c.fault(machine);
  }
  const auto reached = [&] {
    if (c.reached) return c.reached();
    std::lock_guard lock(filter_.mutex);
    return !filter_.raised.empty();
  };
  ASSERT_TRUE(WaitUntil(reached, 120000)) << show_log();
  // A few seconds more of the machine's time: the loop runs on, nothing more is raised.
  const std::int64_t after = platform::MonotonicMs();
  const std::uint32_t cycles = Plotter().Statistics().cycles;
  ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= after + 3000; }, 120000));
  EXPECT_GT(Plotter().Statistics().cycles, cycles + 2000) << "the loop keeps cycling";
  const std::vector<Raised> raised = filter_.TakeRaised();
  EXPECT_EQ(std::set<Raised>(raised.begin(), raised.end()), c.errors) << show_log();
  if (c.log_line != nullptr && c.log_once) {
    EXPECT_EQ(log.Count(c.log_line), 1) << show_log();
  } else if (c.log_line != nullptr) {
    EXPECT_GE(log.Count(c.log_line), 1) << show_log();
  }
  for (const char* name : {"Unwinder", "Winder", "Feeder", "Yaxis"}) {
    SCOPED_TRACE(name);
    cia402_sim::Cia402Drive* d = machine.Drive(name);
    ASSERT_NE(d, nullptr);
    const double rpm = d->With([](cia402_sim::DriveModel& m) { return m.Velocity(); });
    EXPECT_TRUE(std::isfinite(rpm));
    EXPECT_LE(std::fabs(rpm), 3000.0);
  }
  const double diameter = CTRL_SensorDiameter(Units().UnwinderDiameter);
  EXPECT_TRUE(std::isfinite(diameter));

  CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

INSTANTIATE_TEST_SUITE_P(Cases, RollMachineBadInputE2E, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
