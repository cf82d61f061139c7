// The start-up page and the three menus as the shipped skin draws them, against pictures kept
// in tests/ui/golden (PLX_UPDATE_GOLDEN=1 writes a missing or changed one, and still fails).

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "frameworklib/automation/qeldrv.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/safety_controller.h"
#include "print/head_control.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "ui/startup_page.h"

namespace {

using testing_support::PanelDriver;

// A safety PLC that answers from fixed texts: "2" for the key "Version", and the same three status
// lines for every other key. The start-up page can thus be drawn without a real device.
class StatusListPlc final : public QELdrv {
 public:
  StatusListPlc() : QELdrv("FLEXI", 1) {}
  int GetText(const char* key, std::span<char> out, int) override {
    const std::string text = std::string(key) == "Version"
                                 ? "2"
                                 : "Module 3: input 7 open\nChain 2: unit missing\nDryer: ready";
    // Cuts the text to the caller's buffer and ends it with a null; the answer is 1 even when the
    // text was cut.
    std::snprintf(out.data(), out.size(), "%s", text.c_str());
    return 1;
  }
};

// Puts back the machine-wide state that the cases change. It outlives each PanelDriver, so without
// this a flag set for one picture, such as the emergency bit, would show up in the next.
void ClearFlags() {
  Units().StatusImage[1] = 0;
  Supervision().CoversOpen = 0;
  SafetyController().Operational = 0;
  SafetyController().FlexiLineStatus = 0;
  SafetyController().TeachRequired = 0;
  Plotter().StatusLine.MachineReadyFlag = 0;
  Plotter().StatusLine.Set("", false, -1);
  HEAD_SetStatusText("", false, -1);
  // The pointer may refer to a test's local StatusListPlc, so it must be dropped before that
  // object goes away.
  Plotter().SafetyPlcDevice = nullptr;
  // Otherwise a version read from the device in one case could still count in a later case that
  // has none.
  UI_PAGE_StartupPage::ForgetSafetyPlcVersion();
}

TEST(OperatorPicturesTest, StartupPageAtTheShippedSkin) {
  StatusListPlc plc;
  const struct {
    const char* name;
    int model;
    bool simulator;
    int state;
    // A plain function pointer takes only lambdas without captures, so the PLC is handed over as
    // an argument.
    void (*set)(StatusListPlc&);
  } cases[] = {
      {"startup_booting", 10, true, 0,
       [](StatusListPlc&) { Plotter().StatusLine.Set("<Starting up>", true, 40); }},
      {"startup_initialise", 10, true, 1,
       [](StatusListPlc&) { Plotter().StatusLine.MachineReadyFlag = 1; }},
      {"startup_emergency", 8, false, 1, [](StatusListPlc&) { Units().StatusImage[1] = 1; }},
      {"startup_safety_bus", 12, false, 1,
       [](StatusListPlc&) {
         SafetyController().Operational = 1;
         Plotter().StatusLine.MachineReadyFlag = 1;
       }},
      {"startup_flexi_status", 13, false, 1,
       [](StatusListPlc& p) {
         SafetyController().Operational = 1;
         SafetyController().FlexiLineStatus = 1;
         Plotter().StatusLine.MachineReadyFlag = 1;
         Plotter().SafetyPlcDevice = &p;
       }},
  };
  // Indexed by the model number, 0 to 14: model 8 takes the ninth entry, VZ3, and model 10 the
  // eleventh, VZ4'16. A case with a higher model needs a new entry here.
  const char* backgrounds[] = {"BootGround+BootGround-VZK", "BootGround+BootGround-VZ6",
                               "BootGround+BootGround-VZ4", "BootGround+BootGround-VZ3",
                               "BootGround+BootGround-VZ5e", "BootGround+BootGround-VZ6e",
                               "BootGround+BootGround-VZ7", "BootGround+BootGround-VZ4",
                               "BootGround+BootGround-VZ3", "BootGround+BootGround-VZ4x",
                               "BootGround+BootGround-VZ4'16", "BootGround+BootGround-VZ4e'17",
                               "BootGround+BootGround-VZKOV", "BootGround+BootGround-VZK4",
                               "BootGround+BootGround-VZ3e"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before the driver is built, while the case's own flags are set after it and before
    // ShowPage, so the page opens with them already in place.
    ClearFlags();
    PanelDriver driver({.model = c.model, .simulator = c.simulator});
    driver.panel().SetBootBackground(backgrounds[c.model]);
    QELparm::Find("Options.SafetyPLCvers")->Set(2, false);
    c.set(plc);
    driver.app().SetMachineState(c.state);
    ASSERT_TRUE(driver.panel().ShowPage("StartupPage"));
    driver.Tick();
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
  }
  // Leaves nothing behind for later tests, above all no pointer to plc, which ends with this
  // function.
  ClearFlags();
}

TEST(OperatorPicturesTest, TheThreeMenusAtTheShippedSkin) {
  const struct {
    const char* name;
    const char* page;
  } cases[] = {{"menu_info", "Info_Firmware"},
               {"menu_parms", "HeadsLayout2"},
               {"menu_settings", "InkSet"}};
  // One driver serves all three pages, so colours and login are reset in every round rather than
  // relying on what the page before left.
  PanelDriver driver({.model = 10});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ink set page without colours and without a login shows the settings menu alone.
    QELparm::Find("HeadsLayout.NumberOfColors")->Set(0, false);
    driver.app().Logout();
    ASSERT_TRUE(driver.panel().ShowPage(c.page));
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
  }
}

}  // namespace
