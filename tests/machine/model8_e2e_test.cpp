// Model 8 end to end: the machine built by its builder through the program's drivers on its
// simulated nodes (the X and Y drives, the two inverters with the rolls, wiper and dryer behind
// them) starts, passes the initialisation to state 3 and runs a minute of machine time: rolls to
// automatic mode, 40 s of media feed holding both loops, a wiping, the dryer on and off,
// the feed stopped, the rolls back to manual; a restart and a stop release every device once.
// The same machine also runs on the loop's real timer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/model8_machine.h"
#include "frameworklib/automation/test_support.h"
#include "model8_bus_machine.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace {

using machine_sim::Model8Sim;
using machine_testing::FastForward;
using testing_support::WaitUntil;
using Roll = Model8Sim::Roll;

constexpr double kYCountsPerMm = 2540.0 / 25.4;  // "Motion.Belt.EncoderResolution" per inch

class Model8E2ETest : public machine_testing::Model8BusTest {
 protected:
  explicit Model8E2ETest(machine_testing::Model8BusOptions options = {.drives = true,
                                                                      .paced = true})
      : Model8BusTest(options) {
    // The belt feeds the media as far as the Y drive has turned.
    sim_->SetBelt([this] {
      return y_->With([](cia402_sim::DriveModel& d) { return d.PhysicalPosition(); }) /
             kYCountsPerMm;
    });
  }
  // Runs the loop's clock on to ms after the machine's start of the minute.
  void RunUntil(std::int64_t at_ms, const std::function<void()>& each = {}) {
    FastForward ff(10);
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (each) each();
          return platform::MonotonicMs() - minute_start_ >= at_ms;
        },
        120000));
  }
  void NoDeviceFault() {
    for (const auto& d : factory_.Created()) {
      SCOPED_TRACE(d.name);
      ASSERT_NE(d.driver, nullptr);
      EXPECT_FALSE(d.driver->Axis(0) != nullptr && d.driver->Axis(0)->fault);
    }
  }
  std::int64_t minute_start_ = 0;
  double lowest_ = 1e9, highest_ = 0;
  void WatchLoops() {
    for (Roll r : {Roll::Unwinder, Roll::Winder}) {
      lowest_ = std::min(lowest_, Sim().Slack(r));
      highest_ = std::max(highest_, Sim().Slack(r));
    }
  }
};

class Model8UnwinderUnlearnedTest : public Model8E2ETest {
 protected:
  Model8UnwinderUnlearnedTest()
      : Model8E2ETest({.drives = true, .paced = true, .unwinder_direction = 0}) {}
};

class Model8RealTimerTest : public Model8E2ETest {
 protected:
  Model8RealTimerTest() : Model8E2ETest({.drives = true, .real_clock = true}) {}
};

TEST_F(Model8E2ETest, StartsInitialisesRunsAMinuteRestartsAndStops) {
  Start();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  const std::size_t devices = factory_.Created().size();
  EXPECT_EQ(devices, 5u);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  EXPECT_EQ(app_.MachineState(), 3);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  // One minute of machine time.
  minute_start_ = platform::MonotonicMs();
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  Units().OutputImage[72] = 1;  // the dryer
  const double wound_before = Sim().WoundUp();
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  RunUntil(40000, [&] { WatchLoops(); });
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0), 1);
  const double fed = Sim().WoundUp() - wound_before;
  EXPECT_GT(fed, 100.0) << "the belt fed and the winder took it up";
  EXPECT_GT(lowest_, 0.0) << "no loop ran taut";
  EXPECT_LT(highest_, machine_sim::Model8SimConfig{}.max_slack_mm) << "no loop ran over";
  EXPECT_GT(Sim().DryerTemperature(), 40.0) << "the dryer heated";
  Units().OutputImage[72] = 0;

  const int strokes = Sim().WiperStrokes();
  {
    FastForward ff(10);
    EXPECT_EQ(CTRL_ExecuteCommand(CMD_WIPING | kCtrlWaitFlag), 1);
  }
  EXPECT_EQ(Sim().WiperStrokes(), strokes + 1);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  EXPECT_FALSE(Sim().Unwinder().TerminalControl());
  RunUntil(60000);
  EXPECT_EQ(MachineTasks().DryerHeater, 0) << "the dryer off";
  EXPECT_EQ(Direction("NVram.UnwinderRollDirection"), -1);
  EXPECT_EQ(Direction("NVram.WinderRollDirection"), 1);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});
  NoDeviceFault();

  // A restart releases the machine's drivers and makes them anew; the stop releases them again
  // (a driver released twice or never fails the sanitizers' run).
  CTRL_Control(2);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !CTRL_Busy() && Plotter().Running() && factory_.Created().size() == 2 * devices;
      },
      60000));
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  EXPECT_EQ(filter_.Take(), std::vector<int>{});
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

// Five seconds of the loop's real timer: rolls in automatic mode, the feed and the dryer on.
TEST_F(Model8RealTimerTest, RunsFiveSecondsOnTheRealTimer) {
  Start();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  Units().OutputImage[72] = 1;
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  const std::int64_t until = platform::MonotonicMs() + 5000;
  EXPECT_TRUE(WaitUntil(
      [&] {
        WatchLoops();
        return platform::MonotonicMs() >= until;
      },
      20000));
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0), 1);
  Units().OutputImage[72] = 0;
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  EXPECT_GT(lowest_, 0.0) << "no loop ran taut";
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(filter_.Take(), std::vector<int>{});
  NoDeviceFault();
  EXPECT_EQ(CTRL_Control(0), 1);
}

std::int64_t YCounts() { return Plotter().YAxisDevice->Axis(0)->actual_value; }

// A printing job in remote mode runs out of media: the unwinder's loop runs taut, and 80 mm of
// belt later the machine enters local mode, marks the media end, forgets the unwinder's
// direction and aborts the job.
TEST_F(Model8E2ETest, MediaEndAfter80MillimetresInRemoteMode) {
  Start();
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 1), 1);
  Sim().SetMediaLeft(0);
  JobState = kJobPrinting;
  CurrentJob().flags = 0;
  Ctrl().RemoteMode = 1;
  automation_test::LogCapture log;
  std::int64_t taut_at = INT64_MIN;
  {
    FastForward ff(10);
    EXPECT_TRUE(WaitUntil(
        [&] {
          if (taut_at == INT64_MIN && !Sim().DancerSwitch(Roll::Unwinder)) taut_at = YCounts();
          return JobState.load() == kJobAborting;
        },
        60000));
  }
  ASSERT_NE(taut_at, INT64_MIN);
  const double travelled_mm = static_cast<double>(YCounts() - taut_at) / kYCountsPerMm;
  // From where this thread saw the dancer open, which the loop may have seen a cycle earlier.
  EXPECT_GE(travelled_mm, 78.0);
  EXPECT_LT(travelled_mm, 90.0);
  EXPECT_EQ(log.Count("EnterLocalMode due to media end"), 1);
  EXPECT_NE(Ctrl().StatusWord.load() & (1u << kStatusEndOfMedia), 0u);
  EXPECT_TRUE(WaitUntil([] { return Ctrl().RemoteMode.load() == 0; }));
  EXPECT_EQ(Direction("NVram.UnwinderRollDirection"), 0);
  JobState = kJobIdle;
  CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  CTRL_SetStatusFlag(kStatusEndOfMedia, false);
}

// A belt jog that would pull against a roll stops with the media feed (panel command 105):
// forward with the unwinder unlearned on its closed dancer, backward with the winder's open.
TEST_F(Model8UnwinderUnlearnedTest, BeltJogStopsAtTheDancers) {
  Start();
  while (platform::MainWindowQueue().Get(0)) {
  }
  const struct {
    const char* what;
    int direction;
  } cases[] = {{"forward, unwinder unlearned and slack", 1}, {"backward, winder taut", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Sim().DancerSwitch(Roll::Unwinder));
    ASSERT_FALSE(Sim().DancerSwitch(Roll::Winder));
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, c.direction);
    std::vector<std::pair<int, int>> posted;
    EXPECT_TRUE(WaitUntil([&] {
      while (auto m = platform::MainWindowQueue().Get(0))
        if (m->message == QELpanel::kCommandMessage)
          posted.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
      return !posted.empty();
    }));
    EXPECT_EQ(posted, (std::vector<std::pair<int, int>>{{PlxPanel::kCommandMediaFeedStop, 0}}));
    EXPECT_TRUE(WaitUntil([] { return !Plotter().YAxisDevice->IsJogging(0); }));
    CTRL_ExecuteCommand(CMD_MEDIA_FEED | kCtrlWaitFlag, 0);
  }
}

}  // namespace
