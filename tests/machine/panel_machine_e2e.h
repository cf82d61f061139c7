#pragma once
// The printer's real main panel beside a whole simulated machine: both read one parameter set,
// and the panel's timers run on the clock the machine's loop steps.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_init.h"
#include "sim_machine_e2e.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"
#include "ui/plx_panel.h"

namespace machine_e2e {

class PanelMachineE2ETest : public SimMachineE2ETest {
 protected:
  ~PanelMachineE2ETest() override {
    // Machine control stops reaching the panel's host, and the panel's parameters, before they go.
    StopMachine();
    driver_.reset();
  }

  // The panel of the model's printer beside its simulated machine; the machine initialised to
  // state 3 and the local-mode page shown.
  void StartWithPanel(int model, bool (*builder)(PLOTTER&),
                      const std::map<std::string, double>& overrides) {
    const machine_sim::MachineChoice choice{.model = model};
    std::map<std::string, double> parms = MachineParms(choice, overrides);
    // The printer's soft limits are the real machines' counts: none on the simulated axes.
    for (const char* limit :
         {"Motion.Carriage.MinPulsesLimit", "Motion.Carriage.MaxPulsesLimit",
          "Motion.CarriageHeight.MinPulsesLimit", "Motion.CarriageHeight.MaxPulsesLimit"})
      parms.try_emplace(limit, 0);
    // No pause reason asked when remote mode is entered.
    parms.try_emplace("Settings.EventLog.EnableLog", 0);
    testing_support::PanelDriverOptions o;
    o.model = model;
    o.own_clock = false;
    o.before_load = [&] { MakeMachineParms(parms); };
    driver_ = std::make_unique<testing_support::PanelDriver>(o);
    // The printer's own definitions come first: they take the simulation's values.
    for (const auto& [name, value] : parms)
      if (QELparm* p = QELparm::FindExisting(name.c_str())) {
        p->Set(value, false);
        if (p->Value() != value) ADD_FAILURE() << name << " " << value << " -> " << p->Value();
      }
    GetErrorRegistry().SetApplicationFilter(&filter_);
    StartLoaded(choice, builder);
    ASSERT_TRUE(CTRL_StartInitSequence());
    ASSERT_TRUE(testing_support::WaitUntil([] { return !CTRL_InitSequenceRunning(); }, 120000));
    ASSERT_EQ(driver_->app().MachineState(), 3)
        << testing::PrintToString(filter_.TakeRaised()) << MachineLog(log_);
    filter_.TakeRaised();
    ASSERT_TRUE(driver_->panel().ShowPage("LocalModePage"));
    driver_->Pump();
  }

  std::unique_ptr<testing_support::PanelDriver> driver_;
  automation_test::LogCapture log_;
};

}  // namespace machine_e2e
