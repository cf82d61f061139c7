// Model 8's wiper cycle and roll control through the program's own inverter driver on two
// simulated Altivar 312 nodes, run by the real automation loop on the test's clock, with the
// machine's physics behind the nodes: the wiper's cam on relay 1, the rolls' dancer loops.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_unit_commands.h"
#include "machine/model8_machine.h"
#include "machine/wiper_task.h"
#include "model8_bus_machine.h"
#include "platform/clock.h"
#include "platform/window_messages.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace {

using machine_sim::Model8Sim;
using machine_testing::FastForward;
using testing_support::WaitUntil;
using Roll = Model8Sim::Roll;

constexpr std::uint16_t kRelay1 = 0x0100;

class Model8BusTest : public machine_testing::Model8BusTest {
 protected:
  explicit Model8BusTest(machine_testing::Model8BusOptions options = {})
      : machine_testing::Model8BusTest(options) {
    Start();
    // The inverters report the wiper down, and the loop runs its cycle callbacks (the roll task
    // has seen the inputs on its first call).
    EXPECT_TRUE(WaitUntil([] { return WiperCycle().WiperDown != 0; }));
    RunFor(10);
  }
  bool RelayOn() { return (Sim().Winder().Relays() & kRelay1) != 0; }
  // Waits until the loop's clock has run ms on.
  static void RunFor(std::int64_t ms) {
    const std::int64_t until = platform::MonotonicMs() + ms;
    ASSERT_TRUE(WaitUntil([&] { return platform::MonotonicMs() >= until; }));
  }
  // Feeds the belt mm at 50 mm/s of the loop's clock (the rolls run at 100 mm/s).
  void Feed(double mm) {
    for (double fed = 0; fed < mm; fed += 1.0) {
      FeedBelt(1.0);
      RunFor(20);
    }
  }
};

class Model8UnlearnedTest : public Model8BusTest {
 protected:
  Model8UnlearnedTest() : Model8BusTest({.unwinder_direction = 0, .winder_direction = 0}) {}
};

TEST_F(Model8BusTest, WiperStrokeOnTheInverterRelay) {
  const struct {
    const char* what;
    Model8Sim::WiperFault fault;
    int result;
    int strokes;
    std::int64_t relay_off_after_ms;  // at least
    std::vector<int> errors;
  } cases[] = {
      {"comes home", Model8Sim::WiperFault::None, 1, 1, 1500, {}},
      {"never leaves its switch: off after 2 s", Model8Sim::WiperFault::NeverLeaves, 1, 0, 2000,
       {}},
      {"never comes back: off after 10 s", Model8Sim::WiperFault::NeverReturns, 0, 1, 10000,
       {kWiperOutOfPositionError}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim().SetWiperFault(c.fault);
    const int strokes = Sim().WiperStrokes();
    automation_test::LogCapture log;
    const std::int64_t start = platform::MonotonicMs();
    int result;
    {
      FastForward ff(10);
      result = CTRL_ExecuteCommand(CMD_WIPER_MOVETO | kCtrlWaitFlag, 0);
    }
    EXPECT_EQ(result, c.result);
    EXPECT_GE(platform::MonotonicMs() - start, c.relay_off_after_ms);
    EXPECT_TRUE(WaitUntil([&] { return !RelayOn(); })) << "the relay let go";
    EXPECT_EQ(Sim().WiperStrokes() - strokes, c.strokes);
    EXPECT_EQ(filter_.Take(), c.errors);
    EXPECT_EQ(log.Count("Wiper out of position!"), c.errors.empty() ? 0 : 1);
    // The waiter is released as the stroke ends; the cycle goes idle on the loop's next pass.
    EXPECT_TRUE(WaitUntil([] { return CTRL_WiperCycleState() == 0; }));
    CTRL_ClearCommandError();
  }
}

TEST_F(Model8BusTest, ManualWiperJogEndsOncePerOffEdge) {
  const auto jog = [](int on) { return CTRL_ExecuteCommand(CMD_WIPER_JOG | kCtrlWaitFlag, on); };
  ASSERT_EQ(jog(1), 1);
  ASSERT_TRUE(WaitUntil([&] { return RelayOn(); }));
  // The cam turns under the relay; the cycle stays idle while it is on.
  ASSERT_TRUE(WaitUntil([&] { return Sim().WiperStrokes() >= 1; }));
  EXPECT_EQ(CTRL_WiperCycleState(), 0);
  ASSERT_EQ(jog(0), 1);
  EXPECT_TRUE(WaitUntil([] { return CTRL_WiperCycleState() == 4; })) << "JOG END";
  EXPECT_TRUE(WaitUntil([] { return CTRL_WiperCycleState() == 0; }));
  EXPECT_FALSE(RelayOn());
  // Off again without an on: no edge, no JOG END.
  ASSERT_EQ(jog(0), 1);
  const std::int64_t until = platform::MonotonicMs() + 400;
  bool ended = false;
  ASSERT_TRUE(WaitUntil([&] {
    ended = ended || CTRL_WiperCycleState() != 0;
    return platform::MonotonicMs() >= until;
  }));
  EXPECT_FALSE(ended);
}

// Automatic mode: both inverters under terminal control at 2000 in their learned direction; the
// dancers then hold their loops while the belt runs, each inverter started by its own dancer.
TEST_F(Model8BusTest, AutomaticModeHoldsTheLoopsByTerminalControl) {
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  // The command completes once the program has commanded it; the inverters take it off the bus.
  EXPECT_TRUE(WaitUntil([this] { return Sim().Unwinder().TerminalControl(); }));
  EXPECT_TRUE(WaitUntil([this] { return Sim().Winder().TerminalControl(); }));
  EXPECT_EQ(Sim().Unwinder().Reference(), -2000);
  EXPECT_EQ(Sim().Winder().Reference(), 2000);
  const machine_sim::Model8SimConfig physics;
  double lowest = physics.max_slack_mm, highest = 0.0;
  for (int i = 0; i < 20; ++i) {
    Feed(10);
    lowest = std::min({lowest, Sim().Slack(Roll::Unwinder), Sim().Slack(Roll::Winder)});
    highest = std::max({highest, Sim().Slack(Roll::Unwinder), Sim().Slack(Roll::Winder)});
  }
  EXPECT_GT(lowest, 0.0) << "neither loop ran taut";
  EXPECT_LT(highest, physics.max_slack_mm) << "neither loop ran over";
  EXPECT_GT(Sim().WoundUp(), 150.0);
  EXPECT_EQ(Direction("NVram.UnwinderRollDirection"), -1);
  EXPECT_EQ(Direction("NVram.WinderRollDirection"), 1);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
  EXPECT_TRUE(WaitUntil([this] { return !Sim().Unwinder().TerminalControl(); }));
  EXPECT_TRUE(WaitUntil([this] { return !Sim().Winder().TerminalControl(); }));
  EXPECT_EQ(CTRL_Model8RollMode(), 0);
}

TEST_F(Model8UnlearnedTest, AutomaticModeWithoutDirectionsTurnsNothing) {
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  EXPECT_TRUE(WaitUntil([this] { return Sim().Unwinder().TerminalControl(); }));
  EXPECT_EQ(Sim().Unwinder().Reference(), 0);
  EXPECT_EQ(Sim().Winder().Reference(), 0);
  Feed(20);
  EXPECT_EQ(Sim().Unwinder().Speed(), 0);
  EXPECT_EQ(Sim().Winder().Speed(), 0);
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 0), 1);
}

// Back to manual with the unwinder's loop taut: the unwinder is jogged (MOVING) until its dancer
// switch closes, and only then does the command complete.
TEST_F(Model8BusTest, ManualModeJogsTheUnwinderBackToItsDancer) {
  ASSERT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE | kCtrlWaitFlag, 1), 1);
  Sim().Unwinder().Stall(true);
  Feed(50);
  ASSERT_FALSE(Sim().DancerSwitch(Roll::Unwinder));
  Sim().Unwinder().Stall(false);
  Sim().StickDancer(Roll::Unwinder, false);
  // Held open: the unwinder turns in MOVING and the command waits.
  EXPECT_EQ(CTRL_ExecuteCommand(CMD_UW_SETOPMODE, 0), 0);
  ASSERT_TRUE(WaitUntil([] { return CTRL_Model8RollMode() == 5; })) << "MOVING";
  ASSERT_TRUE(WaitUntil([&] { return Sim().Unwinder().Speed() > 0; })) << "forward jog";
  Sim().StickDancer(Roll::Unwinder, std::nullopt);
  EXPECT_EQ(CTRL_WaitPending(CMD_UW_SETOPMODE, 30), 1);
  EXPECT_TRUE(Sim().DancerSwitch(Roll::Unwinder));
  EXPECT_TRUE(WaitUntil([&] { return Sim().Unwinder().Speed() == 0; }));
  EXPECT_EQ(CTRL_Model8RollMode(), 0);
}

// The jog keys on the inverters' own inputs: learning each roll's direction from its dancer, and
// the critical stops. Each case starts from the loop it names (slack: switch on).
TEST_F(Model8UnlearnedTest, KeysLearnDirectionsOrStopCritically) {
  constexpr double kTaut = 10, kSlack = 60;
  const struct {
    const char* what;
    Roll roll;
    double slack_mm;
    const char* log;
    int (*phase)();
    const char* direction;
    int learned;
  } cases[] = {
      {"winder, loop taut, unlearned: slow for 1 s", Roll::Winder, kTaut,
       "=== WINDER CRITICAL STOP!!", CTRL_Model8WinderKeys, "NVram.WinderRollDirection", 0},
      {"winder, loop slack: taken up, direction confirmed", Roll::Winder, kSlack,
       "=== WINDER DIRECTION CONFIRMED = 1", CTRL_Model8WinderKeys, "NVram.WinderRollDirection",
       1},
      {"unwinder, loop slack, unlearned: slow for 1 s", Roll::Unwinder, kSlack,
       "=== UNWINDER CRITICAL STOP!!", CTRL_Model8UnwinderKeys, "NVram.UnwinderRollDirection", 0},
      {"unwinder, loop taut: paid out, direction learned", Roll::Unwinder, kTaut,
       "=== UnwinderRollDirection=-1", CTRL_Model8UnwinderKeys, "NVram.UnwinderRollDirection",
       -1},
      {"unwinder, learned, loop slack, against it: fast critical stop", Roll::Unwinder, kSlack,
       "=== UNWINDER FAST CRITICAL STOP!!", CTRL_Model8UnwinderKeys,
       "NVram.UnwinderRollDirection", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim().SetSlack(c.roll, c.slack_mm);
    RunFor(20);
    automation_test::LogCapture log;
    Sim().SetKey(c.roll, Model8Sim::Key::Forward, true);
    {
      FastForward ff(5);
      EXPECT_TRUE(WaitUntil([&] { return c.phase() == 3; })) << "WAIT RELEASE";
    }
    EXPECT_EQ(log.Count(c.log), 1);
    EXPECT_EQ(Direction(c.direction), c.learned);
    Sim().SetKey(c.roll, Model8Sim::Key::Forward, false);
    EXPECT_TRUE(WaitUntil([&] { return c.phase() == 0; }));
    canopen_sim::Atv312Node& node = c.roll == Roll::Winder ? Sim().Winder() : Sim().Unwinder();
    EXPECT_TRUE(WaitUntil([&] { return node.Speed() == 0; }));
  }
}

// With no job: the winder's dancer closed for 15 s forgets the winder's direction, the
// unwinder's open for 3 s the unwinder's.
TEST_F(Model8BusTest, WatchdogsForgetTheDirections) {
  const struct {
    const char* what;
    Roll roll;
    bool stuck;
    std::int64_t limit_ms;
    const char* direction;
  } cases[] = {
      {"winder closed", Roll::Winder, true, 15000, "NVram.WinderRollDirection"},
      {"unwinder open", Roll::Unwinder, false, 3000, "NVram.UnwinderRollDirection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sim().StickDancer(c.roll, c.stuck);
    const std::int64_t start = platform::MonotonicMs();
    {
      FastForward ff(20);
      EXPECT_TRUE(WaitUntil([&] { return Direction(c.direction) == 0; }));
    }
    const std::int64_t took = platform::MonotonicMs() - start;
    EXPECT_GE(took, c.limit_ms);
    EXPECT_LT(took, c.limit_ms + 1000);
    Sim().StickDancer(c.roll, std::nullopt);
  }
}

// The front buttons on the unwinder's inputs reach the main panel's command queue: media forward
// (103) in local mode only, pause (9) in either, once per press however long it is held.
TEST_F(Model8BusTest, FrontButtonsReachThePanel) {
  const auto drain = [] {
    std::vector<std::pair<int, int>> commands;
    while (auto m = platform::MainWindowQueue().Get(0))
      if (m->message == QELpanel::kCommandMessage)
        commands.emplace_back(static_cast<int>(m->wparam), static_cast<int>(m->lparam));
    return commands;
  };
  drain();
  PlxPanel panel;
  app_.SetMachineState(1);
  using Button = Model8Sim::Button;
  const struct {
    const char* what;
    bool remote;
    Button button;
    int channel;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"media forward, local", false, Button::MediaForward, 185,
       {{PlxPanel::ID_MEDIA_FEED_FWD, 1}}},
      {"pause, local", false, Button::Pause, 188, {{PlxPanel::kCommandPause, 1}}},
      {"media forward, remote", true, Button::MediaForward, 185, {}},
      {"pause, remote", true, Button::Pause, 188, {{PlxPanel::kCommandPause, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ctrl().RemoteMode = c.remote ? 1 : 0;
    Sim().SetButton(c.button, true);
    ASSERT_TRUE(WaitUntil([&] { return Units().StatusImage[c.channel] != 0; }));
    RunFor(50);
    Sim().SetButton(c.button, false);
    ASSERT_TRUE(WaitUntil([&] { return Units().StatusImage[c.channel] == 0; }));
    RunFor(5);
    EXPECT_EQ(PeekPanelMessage(&panel), !c.want.empty());
    EXPECT_EQ(drain(), c.want);
  }
  Ctrl().RemoteMode = 0;
}

}  // namespace
