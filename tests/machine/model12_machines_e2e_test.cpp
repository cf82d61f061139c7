// Model 12 end to end: the machine built by its builder through the program's drivers on
// its whole simulated machine (tools/machine_sim: board 1 with both lines, the external rolls'
// boards 4 and 5, the winder's PLC) starts with every device made, its loop runs with no error,
// and it stops.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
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
  std::string ShowLog() const {
    std::string text;
    for (const std::string& line : log_.Lines())
      if (line.find("Cycle Abs") == std::string::npos && line.find("Slp:") == std::string::npos &&
          line.find("TxSdo") == std::string::npos)
        text += line + "\n";
    return text;
  }
  automation_test::LogCapture log_;
};

TEST_P(Model12MachinesE2E, StartsRunsAndStops) {
  StartMachine12();
  EXPECT_EQ(factory_.MissingDrivers(), std::vector<std::string>{});
  EXPECT_GE(factory_.Created().size(), 15u);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // Every board and node answers: the loop runs on with no error.
  const std::uint32_t cycles = Plotter().Statistics().cycles;
  ASSERT_TRUE(WaitUntil([&] { return Plotter().Statistics().cycles > cycles + 2000; }));
  EXPECT_TRUE(Plotter().Running());
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << ShowLog();

  // The stop ends the loop; the fixture then releases every device (a driver released twice or
  // never fails the sanitizers' run).
  EXPECT_EQ(CTRL_Control(0), 1);
  EXPECT_FALSE(Plotter().Running());
}

INSTANTIATE_TEST_SUITE_P(
    Models, Model12MachinesE2E,
    ::testing::Values(Case{"Model12", {.model = 12}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
