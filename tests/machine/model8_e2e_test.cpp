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
#include <vector>

#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/ctrl_units.h"
#include "machine/machine_tasks.h"
#include "machine/model8_machine.h"
#include "model8_bus_machine.h"
#include "platform/clock.h"
#include "support/wait_until.h"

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

class Model8RealTimerTest : public Model8E2ETest {
 protected:
  Model8RealTimerTest() : Model8E2ETest({.drives = true, .real_clock = true}) {}
};

TEST_F(Model8E2ETest, StartsInitialisesRunsAMinuteRestartsAndStops) {
  Start();
  EXPECT_EQ(MissingDrivers(), std::vector<std::string>{});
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
  EXPECT_EQ(MissingDrivers(), std::vector<std::string>{});
  EXPECT_EQ(filter_.Take(), std::vector<int>{});
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

// Five seconds of the loop's real timer: rolls in automatic mode, the feed and the dryer on.
TEST_F(Model8RealTimerTest, RunsFiveSecondsOnTheRealTimer) {
  Start();
  EXPECT_EQ(MissingDrivers(), std::vector<std::string>{});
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

}  // namespace
