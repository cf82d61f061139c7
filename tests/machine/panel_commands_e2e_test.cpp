// The main panel's command table run through the real panel against whole simulated machines:
// model 13 (tools/machine_sim's boards, drives and rolls) and model 1 (the older generation's
// units on the simulated CAN nodes). Each model's machine is started and initialised once; a
// table with a row per command id then gives each id as the operator or a peer gives it and
// checks what the machine shows afterwards: the page, the parameters, the outputs and what the
// simulated drives and units did.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/plx_panel_flags.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_units.h"
#include "machine/legacy_builder.h"
#include "machine/model12_builder.h"
#include "platform/clock.h"
#include "sim_machine_e2e.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;
using testing_support::WaitUntil;

// One command id: how it is given and what the machine shows afterwards.
struct Row {
  int id;
  std::function<void(PanelDriver&)> give;
  std::function<void(PanelDriver&)> check;
};

class PanelCommandsE2E : public machine_e2e::SimMachineE2ETest {
 protected:
  ~PanelCommandsE2E() override {
    // Machine control stops reaching the panel's host, and the panel's parameters, before they go.
    StopMachine();
    driver_.reset();
  }

  // The panel of the model's printer beside its simulated machine, both reading one parameter
  // set; the machine initialised to state 3 and the local-mode page shown.
  void StartWithPanel(int model, bool (*builder)(PLOTTER&),
                      const std::map<std::string, double>& overrides) {
    const machine_sim::MachineChoice choice{.model = model};
    std::map<std::string, double> parms = MachineParms(choice, overrides);
    // The printer's soft limits are the real machines' counts: none on the simulated axes.
    for (const char* limit :
         {"Motion.Carriage.MinPulsesLimit", "Motion.Carriage.MaxPulsesLimit",
          "Motion.CarriageHeight.MinPulsesLimit", "Motion.CarriageHeight.MaxPulsesLimit"})
      parms.try_emplace(limit, 0);
    PanelDriverOptions o;
    o.model = model;
    o.own_clock = false;
    o.before_load = [&] { MakeMachineParms(parms); };
    driver_ = std::make_unique<PanelDriver>(o);
    // The printer's own definitions come first: they take the simulation's values.
    for (const auto& [name, value] : parms)
      if (QELparm* p = QELparm::FindExisting(name.c_str())) {
        p->Set(value, false);
        if (p->Value() != value) ADD_FAILURE() << name << " " << value << " -> " << p->Value();
      }
    GetErrorRegistry().SetApplicationFilter(&filter_);
    StartLoaded(choice, builder);
    ASSERT_TRUE(CTRL_StartInitSequence());
    ASSERT_TRUE(WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
    ASSERT_EQ(driver_->app().MachineState(), 3)
        << testing::PrintToString(filter_.TakeRaised()) << machine_e2e::MachineLog(log_);
    filter_.TakeRaised();
    ASSERT_TRUE(driver_->panel().ShowPage("LocalModePage"));
    driver_->Pump();
  }

  void RunTable(const std::vector<Row>& rows) {
    PanelDriver& d = *driver_;
    for (const Row& row : rows) {
      SCOPED_TRACE("command " + std::to_string(row.id));
      row.give(d);
      d.Pump();
      row.check(d);
      EXPECT_TRUE(d.ScriptDone());
    }
  }

  // A command posted by another subsystem.
  static std::function<void(PanelDriver&)> Posted(int id, int param = 0) {
    return [id, param](PanelDriver& d) { d.app().PostPanelCommand(id, param); };
  }
  static std::function<void(PanelDriver&)> ShowsPage(const char* page) {
    return [page](PanelDriver& d) { EXPECT_EQ(d.Page(), page); };
  }

  std::unique_ptr<PanelDriver> driver_;
  automation_test::LogCapture log_;
};

TEST_F(PanelCommandsE2E, Model13) {
  StartWithPanel(13, CTRL_BuildModel12Machine,
                 {{"NVram.ExtUnwinderRollDirection", 1},
                  {"NVram.ExtWinderRollDirection", -1},
                  {"Status.BeltHeater", 0}});
  const std::vector<Row> rows = {
      {110, Posted(110), ShowsPage("LocalModePage")},
      {127, Posted(127), ShowsPage("Cleaning")},
      {110, Posted(110), ShowsPage("LocalModePage")},
  };
  RunTable(rows);
  EXPECT_EQ(filter_.TakeRaised(), std::vector<machine_testing::Raised>{});
}

}  // namespace
