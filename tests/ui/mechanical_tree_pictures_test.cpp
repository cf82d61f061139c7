// The mechanical parameters tree with one node open per model class, the speed calibration when
// done and the X value keyboard, as the shipped skin draws them, against pictures kept in
// tests/ui/golden (PLX_UPDATE_GOLDEN=1 writes a missing or changed one, and still fails).

#include <gtest/gtest.h>

#include <memory>

#include "frameworklib/parm.h"
#include "frameworklib/ui/keyboard.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/machine_host.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "support/set_parm.h"
#include "ui/mechanical_tree.h"
#include "ui/service_stand_ins.h"

namespace {

using testing_support::PanelDriver;
using testing_support::ServiceRecorder;
using testing_support::SetParm;

// Draws each screen through a PanelDriver and compares the composed bitmap with the stored picture
// of the same name. The open node and the service machine live outside the driver, so tests that
// set them put them back at their end. The node is chosen before the page is shown, and the
// picture is taken after a tick.
TEST(MechanicalTreePicturesTest, TreeWithOneNodeOpenPerModelClass) {
  const struct {
    const char* name;
    int model;
    int open;
  } cases[] = {
      {"tree_legacy_carriage", 1, 1},
      {"tree_model8_feeding", 8, 3},
      {"tree_model10_rolls", 10, 7},
      {"tree_model12_cleaning", 12, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelDriver driver({.model = c.model, .access_level = 5});
    // Set for each case, so the pictured rows do not hang on what an earlier case or a default
    // left behind.
    SetParm("Options.BuiltinWinderUnwinder", 1);
    SetParm("Motion.Carriage.PrintingWidth", 3200);
    UI_PAGE_MechanicalParametersTree::SetOpenNode(c.open);
    ASSERT_TRUE(driver.panel().ShowPage("MechanicalParametersTree"));
    driver.Tick();
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
  }
  UI_PAGE_MechanicalParametersTree::SetOpenNode(0);
}

TEST(MechanicalTreePicturesTest, SpeedCalibrationDone) {
  PanelDriver driver({.model = 1, .access_level = 5});
  ServiceRecorder recorder;
  // Runs in place of the real calibration: it puts the progress entries at 1 (running), then at 3
  // (stored), and updates the pages after each, so the page passes through both states before the
  // picture. Returning 1 reports a completed run.
  recorder.calibrate = [] {
    for (auto& level : AxisSettings().CalibrationProgress) {
      for (auto& entry : level) entry = 1;
    }
    CTRL_Host().UpdatePages(false);
    for (auto& level : AxisSettings().CalibrationProgress) {
      for (auto& entry : level) entry = 3;
    }
    CTRL_Host().UpdatePages(false);
    return 1;
  };
  SetServiceMachine(&recorder);
  UI_PAGE_MechanicalParametersTree::SetOpenNode(1);
  ASSERT_TRUE(driver.panel().ShowPage("MechanicalParametersTree"));
  ASSERT_TRUE(driver.Hold(UI_PAGE_MechanicalParametersTree::ID_START_CALIBRATION, 3500));
  driver.Tick();
  EXPECT_TRUE(golden::Matches("speed_calibration_done", driver.panel().compose_bitmap()));
  // The recorder is local to this test, so the global pointer to it must go before it is
  // destroyed.
  SetServiceMachine(nullptr);
  UI_PAGE_MechanicalParametersTree::SetOpenNode(0);
}

TEST(MechanicalTreePicturesTest, XValueKeyboard) {
  PanelDriver driver({.model = 12, .access_level = 5});
  ASSERT_TRUE(driver.panel().ShowPage("MechanicalParametersTree"));
  QELparm* p = QELparm::FindExisting("Motion.Carriage.PrintingPosition");
  ASSERT_NE(p, nullptr);
  // Showing the tree attached this page to the parameter; the keyboard is then built straight from
  // the parameter, without a tap on the row.
  ASSERT_EQ(p->Page(), QELpage::Find("X_Encoder_Keyboard"));
  const auto kb = std::make_unique<QELkeyboard>("Print start position", p, 0);
  EXPECT_TRUE(golden::Matches("x_value_keyboard", kb->compose_bitmap()));
}

}  // namespace
