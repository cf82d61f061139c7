// A model's machine initialised with nothing set by hand: the program's own parameters for the
// model plus those `machine_sim --write-parameters` writes, the machine built by the model's
// builder through the program's drivers on its whole simulated machine (tools/machine_sim). The
// initialisation ends in the operational state with no error raised; with a unit switched off the
// start ends in the fieldbus's error instead.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/plx_config.h"
#include "app/core/plx_parms.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/model10_builder.h"
#include "machine/model12_builder.h"
#include "machine/units/legacy_builder.h"
#include "machine_sim/legacy_machine.h"
#include "machine_sim/model12_machine.h"
#include "machine_sim/roll_machine.h"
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

class ProgramDefaultsE2E : protected ProgramParameters, public machine_e2e::SimMachineE2ETest {
 protected:
  // The program's parameters for the model, loaded, with what --write-parameters writes.
  void LoadProgramParameters(const machine_sim::MachineChoice& choice) {
    const machine_sim::MachineModel* model = machine_sim::FindMachineModel(choice.model);
    ASSERT_NE(model, nullptr);
    ModelId = static_cast<std::int8_t>(choice.model);
    parameters_.Define(config_, choice.model);
    LoadParms();
    for (const auto& [name, value] : model->parameters(choice)) {
      QELparm* p = QELparm::FindExisting(name.c_str());
      ASSERT_NE(p, nullptr) << name;
      p->Set(value, false);
    }
  }
};

class DefaultsInitE2E : public ProgramDefaultsE2E, public ::testing::WithParamInterface<Case> {};

TEST_P(DefaultsInitE2E, InitialisesToTheOperationalState) {
  const Case& c = GetParam();
  const machine_sim::MachineChoice choice{.model = c.model};
  LoadProgramParameters(choice);
  StartLoaded(choice, c.builder);
  automation_test::LogCapture log;
  ASSERT_TRUE(CTRL_StartInitSequence());
  ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
  EXPECT_EQ(app_.MachineState(), 3)
      << testing::PrintToString(filter_.Take()) << machine_e2e::MachineLog(log);
  EXPECT_EQ(filter_.Take(), std::vector<int>{}) << machine_e2e::MachineLog(log);
  // Nothing keeps the operator from remote mode: the rolls know their directions as on the
  // commissioned machine. The dual unwinder's roll control forgets the winder's at its first
  // call, so there the operator jogs the winder first.
  if (c.model == 14) return;
  std::uint32_t blocking = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        blocking = CTRL_ActiveStatusFlags(kStatusMaskRemoteMode);
        return blocking == 0;
      },
      10000))
      << "status flags 0x" << std::hex << blocking;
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

// A machine that lacks a unit (its node switched off in the simulator): the machine control's
// start ends, without waiting for ever, in the fieldbus's error and no loop runs. The older unit
// on the card's bus is not found (407); a board behind the Ethernet CAN master gives no identity
// (413) and so is not the device the builder made (435).
struct MissingCase {
  const char* name;
  int model;
  bool (*builder)(PLOTTER&);
  std::function<void(machine_sim::SimulatedMachine&)> switch_off;
  std::vector<int> errors;
};

class MissingUnitE2E : public ProgramDefaultsE2E,
                       public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingUnitE2E, StartEndsInItsError) {
  const MissingCase& c = GetParam();
  const machine_sim::MachineChoice choice{.model = c.model};
  LoadProgramParameters(choice);
  on_machine_made_ = c.switch_off;
  automation_test::LogCapture log;
  StartLoaded(choice, c.builder, 0);
  EXPECT_EQ(filter_.Take(), c.errors) << machine_e2e::MachineLog(log);
  EXPECT_NE(app_.MachineState(), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Units, MissingUnitE2E,
    ::testing::Values(
        MissingCase{"Model4MotionUnit", 4, CTRL_BuildLegacyMachine,
                    [](machine_sim::SimulatedMachine& m) {
                      static_cast<machine_sim::LegacyMachine&>(m).Units().motion.Node().SetSilent(
                          true);
                    },
                    {407}},
        MissingCase{"Model10Wiper", 10, CTRL_BuildModel10Machine,
                    [](machine_sim::SimulatedMachine& m) {
                      static_cast<machine_sim::RollMachine&>(m).Wiper().Node().SetSilent(true);
                    },
                    {435, 413}},
        MissingCase{"Model12Wiper", 12, CTRL_BuildModel12Machine,
                    [](machine_sim::SimulatedMachine& m) {
                      static_cast<machine_sim::Model12Machine&>(m).Wiper().Node().SetSilent(true);
                    },
                    {435, 413}}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

}  // namespace
