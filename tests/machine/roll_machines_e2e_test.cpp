// Models 10, 11 and 14 end to end: each machine built through the program's drivers on its
// whole simulated machine (tools/machine_sim) starts, passes the initialisation to state 3,
// runs its rolls in automatic mode while the belt feeds, and a restart and a stop release every
// device once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/ctrl_init.h"
#include "machine/model10_builder.h"
#include "machine_sim/roll_machine.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using machine_sim::MachineChoice;
using testing_support::WaitUntil;

struct Case {
  const char* name;
  MachineChoice choice;
};

class RollMachinesE2E : public machine_e2e::SimMachineE2ETest,
                        public ::testing::WithParamInterface<Case> {};

TEST_P(RollMachinesE2E, StartsInitialisesRestartsAndStops) {
  Start(GetParam().choice, CTRL_BuildModel10Machine);
  EXPECT_EQ(MissingDrivers(), std::vector<std::string>{});
  const std::size_t devices = factory_.Created().size();
  EXPECT_GE(devices, 7u);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  EXPECT_EQ(app_.MachineState(), 3);
  EXPECT_EQ(filter_.Take(), std::vector<int>{});

  // A restart releases the machine's drivers and makes them anew; the stop releases them again
  // (a driver released twice or never fails the sanitizers' run).
  CTRL_Control(2);  // carried out by the restart thread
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

INSTANTIATE_TEST_SUITE_P(
    Models, RollMachinesE2E,
    ::testing::Values(Case{"StandardNarrowUsb2can", {.model = 10, .usb2can = true}},
                      Case{"BigRollWide", {.model = 11}}, Case{"DualUnwinder", {.model = 14}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
