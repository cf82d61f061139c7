// Models 12 and 13 end to end: the machine built by its builder through the program's drivers
// on its whole simulated machine (tools/machine_sim: board 1 with both lines, the external
// rolls' boards 4 and 5, the winder's PLC) starts with every device made, passes the
// initialisation to state 3, runs with no error, and a restart and a stop release every device
// once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "machine/ctrl_init.h"
#include "machine/model12_builder.h"
#include "machine_sim/model12_machine.h"
#include "platform/clock.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using machine_sim::MachineChoice;
using testing_support::WaitUntil;

struct Case {
  const char* name;
  MachineChoice choice;
};

class Model12MachinesE2E : public machine_e2e::SimMachineE2ETest,
                           public ::testing::WithParamInterface<Case> {
 protected:
  void StartMachine12() {
    Start(GetParam().choice, CTRL_BuildModel12Machine,
          {{"NVram.ExtUnwinderRollDirection", 1}, {"NVram.ExtWinderRollDirection", -1}});
  }
  std::string ShowLog() const { return machine_e2e::MachineLog(log_); }
  automation_test::LogCapture log_;
};

TEST_P(Model12MachinesE2E, StartsInitialisesRestartsAndStops) {
  StartMachine12();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  const std::size_t devices = factory_.Created().size();
  EXPECT_GE(devices, 15u);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // Every board and node answers: the loop runs on with no error.
  const std::uint32_t cycles = Plotter().Statistics().cycles;
  ASSERT_TRUE(WaitUntil([&] { return Plotter().Statistics().cycles > cycles + 2000; }));
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // The initialisation homes the Z axis (model 12's two motors each to its own sensor), the
  // carriage, the wiper and the moving roll.
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  ASSERT_EQ(app_.MachineState(), 3) << testing::PrintToString(filter_.Take()) << ShowLog();
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // A restart releases the machine's drivers and makes them anew; the stop releases them again
  // (a driver released twice or never fails the sanitizers' run).
  ASSERT_TRUE(RestartMachine(devices));
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

INSTANTIATE_TEST_SUITE_P(
    Models, Model12MachinesE2E,
    ::testing::Values(Case{"Model12", {.model = 12}}, Case{"Model13", {.model = 13}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
