/*
 * Shows pages by name on the real panel, run headless by PanelDriver, and compares the resulting
 * widget table, page list and image names with the expected ones. The three menu tests go through
 * ExpectMenu, which checks a whole button column and then the total number of controls; the two
 * image tests go through ExpectSkinHolds, which looks names up in the skin. What a page contains
 * depends on shared state such as parameters, the login, Ink().EnvValid and LogsPageOrigin, so the
 * tests set that state first and show the page afterwards.
 */
#include "ui/plx_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/plx_startup.h"
#include "frameworklib/parm.h"
#include "frameworklib/ui/images.h"
#include "frameworklib/ui/page.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "support/panel_driver.h"
#include "ui/menu_pages.h"

namespace {

using testing_support::ForEveryPageOfEveryModel;
using testing_support::PanelDriver;
using testing_support::WidgetState;

// A menu button as the page layouts give it: the row of column 0, the id, its name, and its
// caption or image.
struct Button {
  int row;
  int id;
  const char* id_name;
  // Null here or in image means that the widget must have an empty string there; the tables give
  // each button one of the two.
  const char* caption;
  const char* image;
};

// Checks that exactly these buttons are shown, each one grid cell at (0, row), a push button.
// others: the page's own controls beside the menu.
void ExpectMenu(PanelDriver& driver, const std::vector<Button>& want, int marked, int others = 0) {
  PlxPanel& panel = driver.panel();
  int x = 0, y = 0, w = 0, h = 0;
  panel.SizeToPixel(1, 1, &w, &h);
  for (const Button& b : want) {
    SCOPED_TRACE(b.id_name);
    const auto s = driver.Widget(b.id);
    // A missing button ends this function but not the calling test, which goes on with its next
    // step.
    ASSERT_TRUE(s);
    panel.CellToPixel(0, b.row, &x, &y);
    EXPECT_TRUE(s->shown);
    EXPECT_EQ((std::vector<int>{s->left, s->top, s->width, s->height}),
              (std::vector<int>{x, y, w, h}));
    // The mask keeps bits 10 to 12 of the style, so 0x400 means bit 10 set and the other two
    // clear; the remaining style bits are not checked.
    EXPECT_EQ(s->style & 0x1C00u, 0x400u) << "a push button";
    EXPECT_EQ(s->text, b.caption ? b.caption : "");
    EXPECT_EQ(s->image, b.image ? b.image : "");
    // Passing 0 as marked matches no id in the tables and so demands that no button is marked.
    EXPECT_EQ(s->value, b.id == marked ? 1 : 0);
  }
  // The loop finds missing or wrong buttons, the count finds surplus ones. Hidden controls count
  // too: the ink set page's five menu buttons and one hidden control make 6.
  EXPECT_EQ(driver.Widgets().size(), want.size() + static_cast<std::size_t>(others))
      << "no other control";
}

const std::vector<Button> kParmsWithVoltages = {
    {0, 1339, "ID_DEBUG", "Motion\nDiagnostics", nullptr},
    {1, 1334, "ID_HEADS_DIAGNOSTICS", "Heads\nDiagnostics", nullptr},
    {2, 1091, "ID_INKSUPPLYPARMS", "Ink supply", nullptr},
    {3, 290, "ID_HEADS_LAYOUT", "Heads\nlayout", nullptr},
    {4, 432, "ID_HEADS_ALIGNMENT_PAGE", "Heads\nalignment", nullptr},
    {5, 585, "ID_HEADS_VOLTAGES", "Heads\nvoltages", nullptr},
    {6, 909, "ID_MECHPARMS", "Mechanical\nparameters", nullptr},
    {7, 1296, "ID_ADVANCEDTEST", "Test", nullptr},
    {8, 1437, "ID_DEBUG_VIEWLOG_FROM_PARMS", "Logs", nullptr},
    {9, 1469, "ID_SAVEPARMS", nullptr, "Icon_Back"},
};
// Without the voltages entry, the ones after the alignment move up a row and row 8 stays empty;
// the Back button keeps row 9 in both tables.
const std::vector<Button> kParmsWithoutVoltages = {
    {0, 1339, "ID_DEBUG", "Motion\nDiagnostics", nullptr},
    {1, 1334, "ID_HEADS_DIAGNOSTICS", "Heads\nDiagnostics", nullptr},
    {2, 1091, "ID_INKSUPPLYPARMS", "Ink supply", nullptr},
    {3, 290, "ID_HEADS_LAYOUT", "Heads\nlayout", nullptr},
    {4, 432, "ID_HEADS_ALIGNMENT_PAGE", "Heads\nalignment", nullptr},
    {5, 909, "ID_MECHPARMS", "Mechanical\nparameters", nullptr},
    {6, 1296, "ID_ADVANCEDTEST", "Test", nullptr},
    {7, 1437, "ID_DEBUG_VIEWLOG_FROM_PARMS", "Logs", nullptr},
    {9, 1469, "ID_SAVEPARMS", nullptr, "Icon_Back"},
};

TEST(PlxPagesTest, ParametersMenuLeavesOutTheVoltagesOnFiveModels) {
  for (int model = 0; model < 15; ++model) {
    SCOPED_TRACE(model);
    PanelDriver driver({.model = model});
    const bool without = model == 4 || model == 7 || model == 8 || model == 10 || model == 14;
    ASSERT_TRUE(driver.panel().ShowPage("MenuParms"));
    ExpectMenu(driver, without ? kParmsWithoutVoltages : kParmsWithVoltages, 0);
    // Included by a parameter page, the bar marks that page's entry.
    ASSERT_TRUE(driver.panel().ShowPage("HeadsLayout2"));
    // The layout page's own controls without head columns: counts, Fire6, sections, buttons.
    const int own = 15 + (model == 8 ? 1 : 0) + (parms[293].Value() > 1 ? 1 : 0);
    // For model 8 with parms[293] at 1 or less, own is 15 + 1 + 0 = 16, and with the nine menu
    // buttons the page must hold 25 controls.
    ExpectMenu(driver, without ? kParmsWithoutVoltages : kParmsWithVoltages, 290, own);
  }
}

TEST(PlxPagesTest, InformationMenuStartsWithTheEntriesThatApply) {
  PanelDriver driver;
  // All four combinations of the two switches. Printed jobs needs the list enabled and Environment
  // needs the sensor; the entries below close up, so Firmware stands in row 2, 1 or 0, while Back
  // stays in row 9.
  const struct {
    bool list_disabled, sensor;
    std::vector<Button> want;
  } cases[] = {
      {false,
       true,
       {{0, 155, "ID_PRINTEDJOBS", "<Printed jobs>", nullptr},
        {1, 154, "ID_ENVHISTORY", "<Environment>", nullptr},
        {2, 157, "ID_FIRMWARE", "Firmware", nullptr},
        {3, 170, "ID_INSTALLED_HEADS", "Heads", nullptr},
        {9, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back"}}},
      {true,
       false,
       {{0, 157, "ID_FIRMWARE", "Firmware", nullptr},
        {1, 170, "ID_INSTALLED_HEADS", "Heads", nullptr},
        {9, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back"}}},
      {true,
       true,
       {{0, 154, "ID_ENVHISTORY", "<Environment>", nullptr},
        {1, 157, "ID_FIRMWARE", "Firmware", nullptr},
        {2, 170, "ID_INSTALLED_HEADS", "Heads", nullptr},
        {9, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back"}}},
      {false,
       false,
       {{0, 155, "ID_PRINTEDJOBS", "<Printed jobs>", nullptr},
        {1, 157, "ID_FIRMWARE", "Firmware", nullptr},
        {2, 170, "ID_INSTALLED_HEADS", "Heads", nullptr},
        {9, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.list_disabled) + " " + std::to_string(c.sensor));
    QELparm::Find("Settings.DisablePrintjobList")->Set(c.list_disabled ? 1 : 0, false);
    Ink().EnvValid = c.sensor ? 1 : 0;
    // The firmware page brings the menu in with it, so entry 157 is the marked one. In the first
    // case 5 + 13 = 18 controls are due.
    ASSERT_TRUE(driver.panel().ShowPage("Info_Firmware"));
    // Beside the menu, the firmware page's own 10 lines (one version) and 3 drive buttons.
    ExpectMenu(driver, c.want, 157, 13);
  }
  Ink().EnvValid = 0;
}

TEST(PlxPagesTest, SettingsMenuAndTheLogsPageUnderTheMenuItWasOpenedFrom) {
  PanelDriver driver;
  const std::vector<Button> settings = {
      {0, 210, "ID_SETTINGS", nullptr, "Icon_Settings"},
      {1, 236, "ID_INKSET", nullptr, "Icon_Inkset"},
      {2, 270, "ID_PASSWORDS", nullptr, "Icon_Key"},
      {3, 224, "ID_SYSTEM_SETTINGS", nullptr, "Icon_Parameters"},
      {9, 110, "ID_LOCALMODEPAGE", nullptr, "Icon_Back"},
  };
  // Without colours and without a login the ink set page has only its hidden install button.
  QELparm::Find("HeadsLayout.NumberOfColors")->Set(0, false);
  driver.app().Logout();
  ASSERT_TRUE(driver.panel().ShowPage("InkSet"));
  ExpectMenu(driver, settings, 236, 1);
  EXPECT_FALSE(driver.Widget(161)->shown);

  // The origin picks the menu shown beside the logs, so it is set before each show. The page name
  // is the same both times; ids found in one menu alone tell which was included: 157 for
  // information, 1339 and 1437 for parameters.
  LogsPageOrigin = kLogsFromInfo;
  ASSERT_TRUE(driver.panel().ShowPage("LogsPage"));
  EXPECT_TRUE(driver.Widget(157)) << "the information menu";
  EXPECT_FALSE(driver.Widget(1339));
  LogsPageOrigin = kLogsFromParms;
  ASSERT_TRUE(driver.panel().ShowPage("LogsPage"));
  EXPECT_EQ(driver.Widget(1437)->value, 1) << "the parameters menu, its entry marked";
  EXPECT_FALSE(driver.Widget(157));
}

TEST(PlxPagesTest, FortyOnePagesRegisteredInOrderBeforeTheFirstShow) {
  const std::vector<std::string> want = {
      "AdvancedTests",       "AdvancedZdiag",
      "Diagnostics",         "HeadsDiagnostics",
      "LogsPage",            "HeadsAlignment2",
      "HeadsLayout2",        "HeadsVoltages",
      "Info_EnvHistory",     "Info_Firmware",
      "Info_Installed_Heads", "Info_PrintedJobs",
      "Cleaning",            "InkSupplyParms3",
      "PMU_calibration_page", "FeedCompAndWasher",
      "HeadGap_Keyboard",    "LocalModePage",
      "RemoteModePage",      "Standby",
      "StartupPage",         "StatusAndControls",
      "TestPrintPage",       "WasherOptions",
      "FoldSensor_Abort_Keyboard", "FoldSensor_Pause_Keyboard",
      "MechanicalParametersTree", "S_Encoder_Keyboard",
      "SpeedCalibration",    "UnWinderTestPage",
      "Wiper_Encoder_Keyboard", "X_Encoder_Keyboard",
      "Z_Encoder_Keyboard",  "MediaAndAlignments",
      "GeneralSettings",     "InkSet",
      "Passwords2",          "SystemSettings",
      "MenuInfo",            "MenuParms",
      "MenuSettings"};
  // This must end the test on a mismatch, since the loop below indexes want up to kPlxPageCount.
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kPlxPageCount));
  // The registry may hold pages from earlier tests in the same process; emptying it makes the Find
  // calls below prove what RegisterPlxPages added. The driver is created after those checks, so
  // the pages are found before this test has a panel.
  QELpage::ClearRegistry();
  RegisterPlxPages();
  RegisterPlxPages();  // a second call changes nothing
  for (int i = 0; i < kPlxPageCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(PlxPageName(i), want[static_cast<std::size_t>(i)]);
    EXPECT_NE(QELpage::Find(want[static_cast<std::size_t>(i)].c_str()), nullptr);
  }
  EXPECT_EQ(PlxPageName(kPlxPageCount), nullptr);

  PanelDriver driver;
  // The blocks the screens are made of are shown with them (the remote-mode page only stays
  // shown in remote mode).
  CTRL_EnterRemoteMode();
  ASSERT_TRUE(driver.panel().ShowPage("RemoteModePage"));
  std::vector<std::string> shown;
  // The names are copied while remote mode lasts, so the comparison holds whatever the switch back
  // to local mode does to the shown pages.
  for (QELpage* p : driver.panel().ShownPages()) shown.push_back(p->name());
  CTRL_EnterLocalMode(0);
  EXPECT_EQ(shown, (std::vector<std::string>{"RemoteModePage", "StatusAndControls",
                                             "FeedCompAndWasher"}));
  ASSERT_TRUE(driver.panel().ShowPage("MechanicalParametersTree"));
  shown.clear();
  for (QELpage* p : driver.panel().ShownPages()) shown.push_back(p->name());
  // The winder test buttons join the tree only on the models with built-in rolls.
  EXPECT_EQ(shown, (std::vector<std::string>{"MechanicalParametersTree", "MenuParms"}));
  EXPECT_FALSE(driver.panel().ShowPage("NoSuchPage"));
  EXPECT_EQ(driver.Page(), "MechanicalParametersTree");
}

// Every image name that a page or the panel uses, each part of a composite, resolves to a file
// of the shipped skin.
void ExpectSkinHolds(PlxPanel& panel, const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = name.find('+', start);
    // In "Icon_InkDrop#FF00e6e6+InkBig_Closed" the plus is at index 21: the first pass takes 21
    // characters and moves start to 22, the second finds no plus, takes the rest and ends the
    // loop. An empty name would be looked up as one empty part, so the callers skip empty names.
    const std::string part = name.substr(start, plus == std::string::npos ? plus : plus - start);
    bool found = false;
    // Just the part field of the parsed name is looked up. A miss does not stop the loop, so the
    // remaining parts are still checked.
    panel.skin().FindFile(ui::ParseImageName(part).part, &found);
    EXPECT_TRUE(found) << "\"" << name << "\": no image " << ui::ParseImageName(part).part;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
}

TEST(PlxPagesTest, ShowAllOfEveryPageOfEveryModelNamesOnlyImagesTheSkinHolds) {
  ForEveryPageOfEveryModel(
      [](PanelDriver& driver, const char*) {
        for (const WidgetState& w : driver.Widgets()) {
          if (!w.image.empty()) ExpectSkinHolds(driver.panel(), w.image);
        }
      },
      [](PanelDriver& driver, int model) {
        // The boot background of the model's rows.
        for (const ModelRow& row : ModelTable) {
          if (row.id == model && row.boot_background[0] != '\0')
            ExpectSkinHolds(driver.panel(), row.boot_background);
        }
      });
}

// The images the main panel draws itself: the status images, the LEDs, the head map, the ink
// drops and tanks, the direction keypad and the boxes' icons.
TEST(PlxPagesTest, TheSkinHoldsThePanelsOwnImages) {
  PanelDriver driver;
  // The test above sees the images of widgets and the boot backgrounds; an image drawn in another
  // way has to be added to this list by hand.
  const char* names[] = {
      "Emergency",
      "Led_Round[13,13]#80C0C0C0",
      "Led_Round[13,13]#FF00FF00",
      "Led_PrintHead#FF808080",
      "Led_PrintHead#FFFFFF00",
      "Icon_InkDrop#FF404040[20,28]",
      "Icon_InkDrop#6040FFF0[40,35]",
      "Icon_InkDrop#FF00e6e6+InkBig_Closed",
      "Icon_InkDrop#FF00e6e6+InkBig_Disabled",
      "Icon_InkDrop#FF00e6e6+InkBig_Cleaning",
      "Icon_InkDrop#FF00e6e6+InkBig_Warmup",
      "Icon_Temp_Low",
      "Icon_Temp_High",
      "Icon_Pressure_Low",
      "Icon_Pressure_High",
      "Icon_LowInk",
      "Icon_more",
      "Icon_less",
      "Arrow_up",
      "Arrow_down",
      "Arrow_left",
      "Arrow_right",
      "Icon_Home",
      "Arrow_up_small",
      "Arrow_down_small",
      "QEL/Icon_Cancel[40,40]",
      "QEL/Icon_OK[40,40]",
      "BackGround-Standby",
      "Initialize",
      "Maintenance",
      "SafetyBusBroken",
  };
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ExpectSkinHolds(driver.panel(), name);
  }
}

}  // namespace
