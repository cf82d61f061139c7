// The test-print menu: its enabling over the head link, the covers and the access level, the
// colours without ink, every test button reaching the test prints with its id, and the dual X
// encoder check on the worker.

#include "ui/test_prints_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/plx_app_core.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_axis_settings.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_supervision.h"
#include "print/head_control.h"
#include "print/print_modes.h"
#include "print/print_path.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

TEST(TestPrintsLayoutTest, EnablingByLinkCoversAndLevel) {
  const struct {
    int link;
    bool cover;
    int level;
    bool tests, full_density, level5;
  } cases[] = {
      {3, false, 4, true, true, false},  {3, false, 5, true, true, true},
      {3, true, 5, false, false, false}, {0, false, 4, false, true, false},
      {7, false, 4, false, true, false}, {2, false, 4, false, false, false},
      {2, false, 5, false, false, true}, {2, true, 5, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.link << " " << c.cover << " " << c.level);
    const TestPrintEnables e = TestPrintsEnabling(c.link, c.cover, c.level);
    EXPECT_EQ(e.tests, c.tests);
    EXPECT_EQ(e.full_density, c.full_density);
    EXPECT_EQ(e.level5_draws, c.level5);
  }
  const auto has = [](const std::vector<StatusControl>& l, int id) {
    return std::any_of(l.begin(), l.end(), [&](const StatusControl& c) { return c.id == id; });
  };
  EXPECT_TRUE(has(TestPrintsLayout({12, 4}), 442));
  EXPECT_TRUE(has(TestPrintsLayout({12, 4}), 455)) << "WF above level 3";
  EXPECT_FALSE(has(TestPrintsLayout({12, 3}), 455));
  EXPECT_FALSE(has(TestPrintsLayout({10, 5}), 442)) << "dual X on models 12 and 13 only";
}

class TestPrintsPageTest : public ::testing::Test {
 protected:
  explicit TestPrintsPageTest(int level = 5) : d(Options(level)) {
    Heads().state = 3;
    Supervision().CoversOpen = 0;
    Supervision().RearProtection = 0;
  }
  ~TestPrintsPageTest() override {
    Heads().state = -1;
    Supervision().CoversOpen = 0;
    JobState = kJobIdle;
    AxisSettings().DualEncoderCheckRunning = 0;
    CtrlSimulation = false;
  }
  static PanelDriverOptions Options(int level) {
    PanelDriverOptions o;
    o.model = 12;
    o.access_level = level;
    return o;
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("AdvancedTests"));
    d.Tick();
  }
  PanelDriver d;
};

class TestPrintsLevel4Test : public TestPrintsPageTest {
 protected:
  TestPrintsLevel4Test() : TestPrintsPageTest(4) {}
};

// A colour without ink is disabled and its flag cleared on entry; a cover open disables every
// test button, also at level 5.
TEST_F(TestPrintsPageTest, ColoursWithoutInkAndCovers) {
  QELparm::Find("HeadsLayout.NumberOfColors")->Set(4, false);
  d.app().RefreshInkSet(false);
  const InkSetState inks = d.app().InkSet();
  int missing = 0;
  for (int i = 0; i < 8; ++i) {
    QELparm::ById(1297 + i).Set(1, false);
    missing += inks.installed[static_cast<std::size_t>(i)] == 0;
  }
  ASSERT_GT(missing, 0);
  Show();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const bool installed = inks.installed[static_cast<std::size_t>(i)] != 0;
    EXPECT_EQ(d.Widget(1297 + i)->enabled, installed);
    EXPECT_EQ(QELparm::ById(1297 + i).Value(), installed ? 1 : 0);
  }
  EXPECT_TRUE(d.Widget(1332)->shown) << "Bitmap above level 4";
  for (int id : kTestPrintButtons) EXPECT_TRUE(d.Widget(id)->enabled) << id;
  Supervision().RearProtection = 1;
  d.Tick();
  for (int id : kTestPrintButtons) EXPECT_FALSE(d.Widget(id)->enabled) << id;
  EXPECT_FALSE(d.Widget(1319)->enabled);
}

TEST_F(TestPrintsLevel4Test, BitmapHiddenAtLevelFour) {
  Show();
  EXPECT_FALSE(d.Widget(1332)->shown);
  EXPECT_TRUE(d.Widget(455)) << "WF above level 3";
}

// Every test button reaches the test prints with its own id (refused here, while a job runs,
// which names the id).
TEST_F(TestPrintsPageTest, EveryTestButtonReachesTheTestPrints) {
  Show();
  JobState = kJobPrinting;
  for (int id : {1315, 25, 439, 440, 445, 1316, 1317, 1318, 438, 1320, 441, 1332, 1329, 1319, 455,
                 197}) {
    SCOPED_TRACE(id);
    automation_test::LogCapture log;
    ASSERT_TRUE(d.Tap(id));
    EXPECT_EQ(log.Count("TestDraw " + std::to_string(id) + " refused"), 1);
  }
}

// The dual X encoder check runs on the worker; a press while it runs only stops it.
TEST_F(TestPrintsPageTest, TheDualXCheckRunsOnTheWorkerAndASecondPressStopsIt) {
  Show();
  CtrlSimulation = true;
  QELparm::Find("Motion.Carriage.PrintingWidth")->Set(401, false);
  ASSERT_TRUE(d.Tap(UI_PAGE_AdvancedTests::ID_DUAL_X_CHECK));
  EXPECT_TRUE(testing_support::WaitUntil([&] {
    return std::filesystem::exists("dual_x_enc_check.txt") &&
           AxisSettings().DualEncoderCheckRunning == 0;
  })) << "the check ran and, ended, lets the next press start again";
  d.Pump();
  std::filesystem::remove("dual_x_enc_check.txt");
  AxisSettings().DualEncoderCheckRunning = 1;  // a check in progress
  ASSERT_TRUE(d.Tap(UI_PAGE_AdvancedTests::ID_DUAL_X_CHECK));
  EXPECT_EQ(AxisSettings().DualEncoderCheckRunning, 0);
  EXPECT_FALSE(std::filesystem::exists("dual_x_enc_check.txt")) << "not started again";
}

// A print mode chosen refreshes the print modes (their option lists with them) for that mode.
TEST_F(TestPrintsPageTest, ChoosingAPrintModeRefreshesThePrintModes) {
  QELparm& mode = QELparm::ById(1321);
  mode.SetOptions({"Mode 0", "Mode 1", "Mode 2"});
  mode.Set(0, false);
  Show();
  int refreshes = 0, lists = 0;
  double mode_seen = -1;
  print::SetPrintModeSettingsSource([&] {
    ++refreshes;
    mode_seen = mode.Value();
    print::PrintModeSettings settings;
    settings.set_lists = [&](const print::PrintModeTable&) { ++lists; };
    return settings;
  });
  d.AnswerList(2);
  ASSERT_TRUE(d.Tap(1321));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(lists, 1);
  EXPECT_EQ(mode_seen, 2) << "refreshed for the chosen mode";
  EXPECT_EQ(d.Page(), "AdvancedTests");
  print::SetPrintModeSettingsSource(nullptr);
  InitPrintModes();
}

}  // namespace
