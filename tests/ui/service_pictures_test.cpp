// The motion service pages, the test-print menu and the logs page as the shipped skin draws them,
// against pictures kept in tests/ui/golden (PLX_UPDATE_GOLDEN=1 writes a missing or changed one,
// and still fails).

#include <gtest/gtest.h>

#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "print/head_control.h"
#include "print/print_path.h"
#include "support/golden.h"
#include "support/panel_driver.h"
#include "ui/plx_pages.h"

namespace {

using testing_support::PanelDriver;

TEST(ServicePicturesTest, MotionAndTestPagesAtTheShippedSkin) {
  const struct {
    const char* name;
    const char* page;
    int model;
  } cases[] = {
      {"diagnostics_model1", "Diagnostics", 1},
      {"diagnostics_model10", "Diagnostics", 10},
      {"diagnostics_model12", "Diagnostics", 12},
      {"zaxis_diagnostics", "AdvancedZdiag", 12},
      {"test_prints_menu", "AdvancedTests", 12},
      {"logs_page", "LogsPage", 12},
  };
  // The machine control simulated: every row ready, as a service engineer first sees them.
  CtrlSimulation = true;
  Heads().state = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PanelDriver driver({.model = c.model});
    if (c.model == 10) {
      QELparm::Find("Options.BuiltinWinderUnwinder")->Set(1, false);
    }
    ASSERT_TRUE(driver.panel().ShowPage(c.page));
    driver.Tick();
    EXPECT_TRUE(golden::Matches(c.name, driver.panel().compose_bitmap()));
  }
  Heads().state = -1;
  CtrlSimulation = false;
}

}  // namespace
