// A model's machine initialised with nothing set by hand: the program's own parameters for the
// model plus those `machine_sim --write-parameters` writes, the machine built by the model's
// builder through the program's drivers on its whole simulated machine (tools/machine_sim). The
// initialisation ends in the operational state with no error raised.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/plx_config.h"
#include "app/core/plx_parms.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_init.h"
#include "machine/legacy_builder.h"
#include "machine/model10_builder.h"
#include "sim_machine_e2e.h"
#include "support/wait_until.h"

namespace {

using testing_support::WaitUntil;

struct Case {
  const char* name;
  int model;
  bool (*builder)(PLOTTER&);
};

// The program's parameter set, a base made before the machine's fixture and gone after it: the
// fixture's stops read them, and the registry keeps pointers to them until it goes.
struct ProgramParameters {
  PlxMachineConfig config_;
  PlxParameters parameters_;
};

class DefaultsInitE2E : protected ProgramParameters,
                        public machine_e2e::SimMachineE2ETest,
                        public ::testing::WithParamInterface<Case> {};

TEST_P(DefaultsInitE2E, InitialisesToTheOperationalState) {
  const Case& c = GetParam();
  const machine_sim::MachineChoice choice{.model = c.model};
  const machine_sim::MachineModel* model = machine_sim::FindMachineModel(c.model);
  ASSERT_NE(model, nullptr);
  ModelId = static_cast<std::int8_t>(c.model);
  parameters_.Define(config_, c.model);
  LoadParms();
  for (const auto& [name, value] : model->parameters(choice)) {
    QELparm* p = QELparm::FindExisting(name.c_str());
    ASSERT_NE(p, nullptr) << name;
    p->Set(value, false);
  }
  StartLoaded(choice, c.builder);
  automation_test::LogCapture log;
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  EXPECT_EQ(app_.MachineState(), 3)
      << testing::PrintToString(filter_.Take()) << machine_e2e::MachineLog(log);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << machine_e2e::MachineLog(log);
}

// The models whose wiper once kept the carriage from homing: the older machines whose wiper's
// stroke to its end is its way down, and the machines of turning wipers.
INSTANTIATE_TEST_SUITE_P(
    Models, DefaultsInitE2E,
    ::testing::Values(Case{"Model4", 4, CTRL_BuildLegacyMachine},
                      Case{"Model7", 7, CTRL_BuildLegacyMachine},
                      Case{"Model9", 9, CTRL_BuildLegacyMachine},
                      Case{"Model10", 10, CTRL_BuildModel10Machine},
                      Case{"Model11", 11, CTRL_BuildModel10Machine},
                      Case{"Model14", 14, CTRL_BuildModel10Machine}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
