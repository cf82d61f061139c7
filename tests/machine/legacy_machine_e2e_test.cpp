// The older generation end to end: a model-3 machine built by the legacy builder through the
// program's drivers (the motion unit with both parameter pages, the ink-supply unit, the washer)
// on tools/machine_sim's simulated units starts, passes the initialisation to state 3 with no
// error, and a restart and a stop release every device once; a Z home the unit never ends fails
// the initialisation with 505 after its 90 s.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_init.h"
#include "machine/legacy_builder.h"
#include "machine_sim/legacy_machine.h"
#include "platform/clock.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using canopen_sim::LegacyMotionNode;
using machine_testing::FastForward;
using testing_support::WaitUntil;

class LegacyMachineE2E : public machine_e2e::SimMachineE2ETest {
 protected:
  void StartModel3() { Start({.model = 3}, CTRL_BuildLegacyMachine); }
  canopen_sim::LegacyUnits& Units() {
    return static_cast<machine_sim::LegacyMachine&>(*machine_).Units();
  }
  std::string ShowLog() const { return machine_e2e::MachineLog(log_); }
  // Runs the initialisation to its end; the machine state it left.
  int Initialise() {
    EXPECT_TRUE(CTRL_StartInitSequence());
    EXPECT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
    return app_.MachineState();
  }
  automation_test::LogCapture log_;
};

TEST_F(LegacyMachineE2E, Model3StartsInitialisesRestartsAndStops) {
  StartModel3();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  std::vector<std::string> models;
  for (const auto& d : factory_.Created()) models.push_back(d.model);
  EXPECT_EQ(models, (std::vector<std::string>{"Motion3", "InkSupply3", "Legacy_WasherUnit"}));
  const std::size_t devices = factory_.Created().size();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  // The start sent both parameter pages.
  const auto pages = Units().motion.Parameters();
  ASSERT_GE(pages.size(), 2u);
  EXPECT_EQ(pages[0][99], 0);
  EXPECT_EQ(pages[1][99], 1);
  for (const char* unit : {"Motion", "InkSupply"}) {
    ASSERT_NE(factory_.FindDriver(unit), nullptr) << unit;
    EXPECT_EQ(factory_.FindDriver(unit)->VersionText(), "VEK801 V2.16") << unit;
  }

  // Both units answer: the loop runs on with no error.
  const std::uint32_t cycles = Plotter().Statistics().cycles;
  ASSERT_TRUE(WaitUntil([&] { return Plotter().Statistics().cycles > cycles + 400; }));
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // Z homed and lifted to the wiper, the wiper down, the belt checked, the carriage calibrated,
  // homed, parked over the capping and the capping closed.
  ASSERT_EQ(Initialise(), 3) << testing::PrintToString(filter_.Take()) << ShowLog();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  for (auto job : {LegacyMotionNode::kZHome, LegacyMotionNode::kXHome, LegacyMotionNode::kYMove,
                   LegacyMotionNode::kXMove})
    EXPECT_GE(Units().motion.Started(job), 1) << job;

  // A restart releases the units and makes them anew; the stop releases them again (a unit
  // released twice or never fails the sanitizers' run).
  ASSERT_TRUE(RestartMachine(devices)) << ShowLog();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

// The executor gives up its wait after 45 s, which fails the initialisation; the unit's Z home
// runs on until its own 90 s and then reports 505.
TEST_F(LegacyMachineE2E, ZHomeNeverEndingFailsTheInitialisationWith505After90s) {
  StartModel3();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  Units().motion.SetTiming(LegacyMotionNode::kZHome, {10, LegacyMotionNode::kNever});
  const std::int64_t start = platform::MonotonicMs();
  FastForward ff;
  EXPECT_EQ(Initialise(), 1);
  std::vector<int> raised;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int code : filter_.Take()) raised.push_back(code);
        return std::find(raised.begin(), raised.end(), 505) != raised.end();
      },
      120000))
      << testing::PrintToString(raised) << ShowLog();
  EXPECT_GE(platform::MonotonicMs() - start, 90000);
  EXPECT_EQ(app_.MachineState(), 1);
  EXPECT_EQ(Units().motion.Started(LegacyMotionNode::kXHome), 0);
}

}  // namespace
