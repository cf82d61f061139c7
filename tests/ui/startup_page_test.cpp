/*
 * Drives the start-up page through a simulated panel and checks what it shows under given machine
 * conditions. The tests write those conditions straight into the machine's global state, show or
 * tick the page, then read back widgets, popups, log entries and stored parameters. Where the page
 * needs a safety controller to talk to, a fake is bound through the plotter's device pointer.
 * Because the state is global, the fixture clears it around each test and the table tests clear it
 * again for each row. A condition has to be set before the show or tick that is meant to notice
 * it.
 */
#include "ui/startup_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "app/core/plx_panel_flags.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/qeldrv.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_supervision.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "machine/safety_controller.h"
#include "print/head_control.h"
#include "support/panel_driver.h"
#include "support/wait_until.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

// The safety controller as the page asks it: its version, its status list and "Teach".
class FakeSafetyPlc final : public QELdrv {
 public:
  FakeSafetyPlc() : QELdrv("FLEXI", 1) {}
  // An unknown key is not an error here: it gives an empty text and still returns 1. The read
  // counters let a test prove how often the page asked.
  int GetText(const char* key, std::span<char> out, int) override {
    std::string text;
    if (std::string(key) == "Version") {
      text = std::to_string(version);
      ++version_reads;
    } else if (std::string(key) == "Status") {
      // The newline goes between entries, not after the last, so {"a", "b"} becomes "a\nb" and an
      // empty list becomes an empty text.
      for (std::size_t i = 0; i < status.size(); ++i) text += (i ? "\n" : "") + status[i];
      ++status_reads;
    }
    // Cuts the text to the caller's buffer and terminates it, so a long status list arrives
    // shortened instead of overrunning.
    std::snprintf(out.data(), out.size(), "%s", text.c_str());
    return 1;
  }
  // Counts "Teach" requests and accepts other keys without effect.
  int SetConfig(const char* key, ConfigArg, ConfigArg, ConfigArg) override {
    if (std::string(key) == "Teach") ++teaches;
    return 1;
  }
  int version = 2;
  std::vector<std::string> status;
  int version_reads = 0;
  int teaches = 0;
  // Atomic because the restart test's builder polls it on the restart's thread while page updates
  // increment it on the test's thread.
  std::atomic<int> status_reads{0};
};

// The machine's flags the page reads, all clear; put back after each test.
void ClearMachineFlags() {
  Units().StatusImage[1] = 0;
  Units().StatusImage[83] = 0;
  Supervision().CoversOpen = 0;
  Supervision().RearProtection = 0;
  Units().ExternalUnitFailure = 0;
  SafetyControllerInputs& s = SafetyController();
  s.RestartEnabled = 0;
  s.FlexiLineStatus = 0;
  s.TeachRequired = 0;
  s.Operational = 0;
  for (auto& unit : s.UnitTexts)
    for (auto& text : unit) text = nullptr;
  for (auto& unit : Plotter().ExternalUnitRecords) unit.status = 0;
  for (auto& text : Plotter().Safety.UnitFailureTexts) text = nullptr;
  Plotter().StatusLine.MachineReadyFlag = 0;
  Plotter().StatusLine.MachineBusyFlag = 0;
  Plotter().StatusLine.Set("", false, -1);
  HEAD_SetStatusText("", false, -1);
  // Several tests bind a fake that lives on their stack, so the pointer must not carry over into
  // the next test.
  Plotter().SafetyPlcDevice = nullptr;
  // The page remembers the version beyond one page or driver. Without this a later test would find
  // it already known and the controller would not be asked again.
  UI_PAGE_StartupPage::ForgetSafetyPlcVersion();
  TestPmu = false;
}

class StartupPageTest : public ::testing::Test {
 protected:
  // Clearing before as well as after means a test does not depend on what ran earlier in the
  // process, even code outside this fixture.
  StartupPageTest() { ClearMachineFlags(); }
  ~StartupPageTest() override { ClearMachineFlags(); }
  // A driver on the start-up page in machine state `state`.
  std::unique_ptr<PanelDriver> Open(PanelDriverOptions options, int state) {
    auto driver = std::make_unique<PanelDriver>(options);
    // The state is set ahead of the show because the layout is chosen from it; state 0 and state 1
    // give different controls.
    driver->app().SetMachineState(state);
    EXPECT_TRUE(driver->panel().ShowPage("StartupPage"));
    return driver;
  }
};

// One control as the layout gives it: id, name, image or caption, cell position and size (0:
// the image's own), style.
struct Control {
  // The id finds the widget and also goes into the set of ids that may be on the page. The name is
  // used just to label failures.
  int id;
  const char* id_name;
  const char* image;
  // Null means the text is not compared; an empty string means the widget must have no text.
  const char* caption;
  double x, y, w, h;
  unsigned style;
};

constexpr Control kInitialize{1, "ID_INITIALIZE", "Initialize", "", 1, 5, 0, 0, 0};
constexpr Control kMaintenance{2, "ID_ENTER_MAINTENANCE", "Maintenance", "", 6, 1, 0, 0, 0};
// Shares id, position and style with the emergency control below, so the image alone tells which
// of the two the page chose. A layout has at most one of them.
constexpr Control kBusBroken{3, "ID_EMERGENCY", "SafetyBusBroken", "", 0.5, 3.65, 0, 0, 0xC800000};
constexpr Control kEmergency{3, "ID_EMERGENCY", "Emergency", "", 0.5, 3.65, 0, 0, 0xC800000};
constexpr Control kStatus{5, "ID_INIT_STATUS", "", nullptr, 0.5, 9, 5, 0.55, 0x30};
constexpr Control kModel{6, "ID_MODEL", "", "Select model", 6.6, 0, 1.4, 0.45, 0x8500};
constexpr Control kRestore{160, "ID_PARAMETERS_RESTORE", "", "Load parameters", 6.6, 0.5, 1.4, 0.45,
                           0x8500};
constexpr Control kTeach{4, "ID_FLEXILINE_TEACH", "", "Update safety bus configuration", 0.5, 8, 4,
                         0.75, 0xC808018};
constexpr Control kText30{1645, "ID_TEXT30", "",
                          "One or more previously configured units are not available anymore.",
                          0.5, 8.25, 5, 0.3, 0x8000C0};
constexpr Control kText31{1646, "ID_TEXT31", "",
                          "Please check if the linked units are switched on and the cable is "
                          "plugged in.",
                          0.5, 8.55, 5, 0.3, 0x8000C0};

// Checks both directions: each wanted control is present with its geometry and look, and nothing
// else is on the page. A failed ASSERT leaves this helper, not the calling test, so a table test
// goes on with its next row.
void ExpectControls(PanelDriver& driver, const std::vector<Control>& want) {
  PlxPanel& panel = driver.panel();
  std::set<int> ids;
  for (const Control& c : want) {
    SCOPED_TRACE(c.id_name);
    ids.insert(c.id);
    const auto s = driver.Widget(c.id);
    ASSERT_TRUE(s);
    int x = 0, y = 0, w = 0, h = 0;
    // Expected pixels come from the panel's own conversion, so the tables stay in cells whatever
    // the panel's resolution.
    panel.CellToPixel(c.x, c.y, &x, &y);
    EXPECT_EQ(s->left, x);
    EXPECT_EQ(s->top, y);
    if (c.w != 0) {
      panel.SizeToPixel(c.w, c.h, &w, &h);
      EXPECT_EQ(s->width, w);
      EXPECT_EQ(s->height, h);
    } else {
      EXPECT_GT(s->width, 0) << "the image's own size";
    }
    EXPECT_EQ(s->image, c.image);
    if (c.caption != nullptr) {  // the status line's text is Update's
      EXPECT_EQ(s->text, c.caption);
    }
    // The low three bits are masked out and so may hold anything: 0x35 would pass as 0x30. The
    // expected styles must therefore have those bits clear.
    EXPECT_EQ(s->style & ~7u, c.style);
  }
  // The 24 status lines, always.
  for (int i = 0; i < 24; ++i) {
    const auto s = driver.Widget(1616 + i);
    ASSERT_TRUE(s) << i;
    int x = 0, y = 0, w = 0, h = 0;
    panel.CellToPixel(3.2, 0.3 * i, &x, &y);
    panel.SizeToPixel(2.8, 0.3, &w, &h);
    EXPECT_EQ((std::vector<int>{s->left, s->top, s->width, s->height}),
              (std::vector<int>{x, y, w, h}))
        << i;
    ids.insert(1616 + i);
  }
  std::set<int> shown;
  for (const auto& s : driver.Widgets()) shown.insert(s.id);
  // Comparing whole sets catches a control that should have been left out, which the loops above
  // cannot see. Two widgets with the same id would count as one.
  EXPECT_EQ(shown, ids);
}

TEST_F(StartupPageTest, LayoutFollowsTheMachineAndTheSafetyController) {
  // One bit per condition, so a row can combine them freely; the loop below turns the bits into
  // machine state.
  enum Flag : unsigned {
    kStarted = 1, kBusy = 2, kEmergencyOn = 4, kCovers = 8, kOperational = 16, kFlexiStatus = 32,
    kTeachRequired = 64, kShowAll = 128, kUnitNotReady = 256, kRollCover = 512,
  };
  // The early rows start from one that offers "Initialize" and change one condition at a time,
  // each of which takes the button away. The later rows cover the controller: a bus without status
  // shows the broken-bus image unless a teach is required, and the two hint texts come with it for
  // model 12 but not for model 10.
  const struct {
    const char* what;
    bool simulator;
    int model, state;
    unsigned flags;
    std::vector<Control> want;
  } cases[] = {
      {"simulator, initialisation required", true, 10, 1, kStarted,
       {kInitialize, kMaintenance, kStatus, kModel, kRestore}},
      {"control not started", true, 10, 1, 0, {kMaintenance, kStatus, kModel, kRestore}},
      {"control busy", true, 10, 1, kStarted | kBusy, {kMaintenance, kStatus, kModel, kRestore}},
      {"booting", true, 10, 0, kStarted, {kMaintenance, kStatus, kModel, kRestore}},
      {"emergency", true, 10, 1, kStarted | kEmergencyOn, {kMaintenance, kStatus, kModel, kRestore}},
      {"covers open", true, 10, 1, kStarted | kCovers, {kMaintenance, kStatus, kModel, kRestore}},
      {"pressure-roll cover", true, 10, 1, kStarted | kRollCover,
       {kMaintenance, kStatus, kModel, kRestore}},
      {"unit not ready", true, 10, 1, kStarted | kUnitNotReady,
       {kMaintenance, kStatus, kModel, kRestore}},
      {"show all while booting", true, 10, 0, kShowAll,
       {kInitialize, kMaintenance, kEmergency, kStatus, kModel, kRestore}},
      {"model 12, bus without status", false, 12, 1, kStarted | kOperational,
       {kInitialize, kMaintenance, kBusBroken, kStatus, kText30, kText31}},
      {"model 13, teach required", false, 13, 1, kStarted | kOperational | kTeachRequired,
       {kInitialize, kMaintenance, kStatus, kTeach}},
      {"model 13, teach required and emergency", false, 13, 1,
       kStarted | kOperational | kTeachRequired | kEmergencyOn, {kMaintenance, kEmergency, kStatus, kTeach}},
      {"model 12, status set, emergency", false, 12, 1,
       kStarted | kOperational | kFlexiStatus | kEmergencyOn, {kMaintenance, kEmergency, kStatus}},
      {"model 12, status set", false, 12, 1, kStarted | kOperational | kFlexiStatus,
       {kInitialize, kMaintenance, kStatus}},
      {"model 10 with a controller", false, 10, 1, kStarted | kOperational,
       {kInitialize, kMaintenance, kBusBroken, kStatus}},
      {"not operational", false, 12, 1, kStarted | kEmergencyOn, {kMaintenance, kStatus}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one test body, so the fixture's clearing does not run between them.
    ClearMachineFlags();
    Plotter().StatusLine.MachineReadyFlag = (c.flags & kStarted) ? 1 : 0;
    Plotter().StatusLine.MachineBusyFlag = (c.flags & kBusy) ? 1 : 0;
    Units().StatusImage[1] = (c.flags & kEmergencyOn) ? 1 : 0;
    Supervision().CoversOpen = (c.flags & kCovers) ? 1 : 0;
    Supervision().RearProtection = (c.flags & kRollCover) ? 1 : 0;
    Units().ExternalUnitFailure = (c.flags & kUnitNotReady) ? 1 : 0;
    SafetyController().Operational = (c.flags & kOperational) ? 1 : 0;
    SafetyController().FlexiLineStatus = (c.flags & kFlexiStatus) ? 1 : 0;
    SafetyController().TeachRequired = (c.flags & kTeachRequired) ? 1 : 0;
    // A new driver per row, since model and simulator mode are fixed when it is constructed.
    PanelDriver driver({.model = c.model, .simulator = c.simulator});
    // Must come before the show, as it affects which widgets the page creates.
    if (c.flags & kShowAll) driver.ShowAllWidgets(true);
    driver.app().SetMachineState(c.state);
    ASSERT_TRUE(driver.panel().ShowPage("StartupPage"));
    ExpectControls(driver, c.want);
  }
}

TEST_F(StartupPageTest, StatusLineTakesTheFirstRuleThatApplies) {
  // Static, because the machine state keeps pointers to these strings rather than taking copies.
  static const char* const kUnitTexts[] = {"Unit 2 stop", "Unit 2 door", "Unit 2 cause 3"};
  enum Flag : unsigned {
    kEmergencyOn = 1, kDevice = 2, kRestart = 4, kFlexiStatus = 8, kCovers = 16, kBusy = 32,
    kRollCover = 64, kFold = 128, kOperational = 256, kUnitNotReady = 512, kUnitEmergency = 1024,
    kUnitCauses = 2048, kUnitSilent = 4096, kProgress = 8192, kHeads = 16384,
  };
  // Rows are in order of precedence, and many also set a lower-ranking condition to prove that it
  // loses. For example, roll cover plus fold must give the roll cover's text. Being busy removes
  // the covers warning, so the progress text shows instead.
  const struct {
    const char* what;
    unsigned flags;
    int r, g, b;
    const char* text;
  } cases[] = {
      {"emergency without a controller", kEmergencyOn | kCovers, 255, 64, 64,
       "<Emergency button engaged!>"},
      {"ready to restart", kEmergencyOn | kDevice | kRestart | kFlexiStatus, 255, 255, 255,
       "<Ready to restart>"},
      {"a unit's highest cause", kEmergencyOn | kDevice | kFlexiStatus | kUnitEmergency | kUnitCauses,
       255, 64, 64, "Unit 2 cause 3"},
      {"a unit's own text", kEmergencyOn | kDevice | kFlexiStatus | kUnitEmergency, 255, 64, 64,
       "Unit 2 stop"},
      {"a unit without a text", kEmergencyOn | kDevice | kFlexiStatus | kUnitSilent, 255, 64, 64,
       "<Emergency from external unit>"},
      {"status without a unit", kEmergencyOn | kDevice | kFlexiStatus, 255, 64, 64,
       "<Emergency button engaged!>"},
      {"bus failure", kEmergencyOn | kDevice, 255, 64, 64, "<Safety bus connection failure>"},
      {"covers", kCovers | kRollCover | kFold, 255, 255, 0, "<Covers open!>"},
      {"covers while busy", kCovers | kBusy | kProgress, 255, 255, 255, "Initialising X"},
      {"pressure-roll cover", kRollCover | kFold, 255, 255, 0, "<Pressure roll cover open!>"},
      {"fold", kFold | kOperational | kUnitNotReady, 255, 255, 0, "<Fold detected!>"},
      {"unit not ready", kOperational | kUnitNotReady | kProgress, 255, 255, 0, "Dryer off"},
      {"unit not ready, controller down", kUnitNotReady | kProgress, 255, 255, 255,
       "Initialising X"},
      {"progress", kProgress | kHeads, 255, 255, 255, "Initialising X"},
      {"the heads' text", kHeads, 255, 255, 255, "Heads booting"},
  };
  FakeSafetyPlc plc;
  // One driver serves all rows; the page is shown again for each, which rebuilds it from the row's
  // state.
  auto driver = Open({}, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearMachineFlags();
    const unsigned f = c.flags;
    Units().StatusImage[1] = (f & kEmergencyOn) ? 1 : 0;
    if (f & kDevice) Plotter().SafetyPlcDevice = &plc;
    SafetyController().RestartEnabled = (f & kRestart) ? 1 : 0;
    SafetyController().FlexiLineStatus = (f & kFlexiStatus) ? 1 : 0;
    Supervision().CoversOpen = (f & kCovers) ? 1 : 0;
    Supervision().RearProtection = (f & kRollCover) ? 1 : 0;
    Units().StatusImage[83] = (f & kFold) ? 1 : 0;
    Plotter().StatusLine.MachineBusyFlag = (f & kBusy) ? 1 : 0;
    Units().ExternalUnitFailure = (f & kUnitNotReady) ? 1 : 0;
    if (f & kUnitNotReady) {
      // The failing unit is number 3, and its message is looked up under the same index in the
      // failure texts.
      Plotter().ExternalUnitRecords[3].status = 1u << 6;
      Plotter().Safety.UnitFailureTexts[3] = "Dryer off";
    }
    if (f & (kUnitEmergency | kUnitSilent)) {
      // With causes set the status is 27, bits 0, 1, 3 and 4. Bit 4 has no text, so the highest
      // cause that has one is 3 and the line reads "Unit 2 cause 3". Without them the status is 1
      // and the text of cause 0, "Unit 2 stop", is used.
      Plotter().ExternalUnitRecords[2].status = (f & kUnitCauses) ? (1u | 2u | 8u | 16u) : 1u;
      Plotter().ExternalUnitRecords[4].status = 1u;  // a later unit is not looked at
      // Gives the later unit a text as well. In the silent case unit 2 has none, and the generic
      // message must appear rather than this one.
      SafetyController().UnitTexts[4][0] = "Unit 4 stop";
    }
    if (f & kUnitEmergency) {
      SafetyController().UnitTexts[2][0] = kUnitTexts[0];
      SafetyController().UnitTexts[2][1] = kUnitTexts[1];
      SafetyController().UnitTexts[2][3] = kUnitTexts[2];  // cause 4 is set and has no text
    }
    if (f & kProgress) Plotter().StatusLine.Set("Initialising X", false, -1);
    if (f & kHeads) HEAD_SetStatusText("Heads booting", false, -1);
    // The operational flag changes the layout: the page is shown with it set.
    SafetyController().Operational = (f & kOperational) ? 1 : 0;
    ASSERT_TRUE(driver->panel().ShowPage("StartupPage"));
    // The text is filled in by an update, so the line is read after a tick.
    driver->Tick();
    const auto line = driver->Widget(5);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.text);
    EXPECT_TRUE(line->has_text_colour);
    EXPECT_EQ((std::vector<int>{line->r, line->g, line->b}), (std::vector<int>{c.r, c.g, c.b}));
  }
}

TEST_F(StartupPageTest, RebuildsOnAWatchedChangeAndHandsOverWhenOperational) {
  // Without the ready flag "Initialize" would not be offered, and its coming and going is what
  // shows the rebuilds here.
  Plotter().StatusLine.MachineReadyFlag = 1;
  auto driver = Open({}, 1);
  EXPECT_TRUE(driver->Widget(1));
  EXPECT_TRUE(PowerOffAllowed);
  // Emergency pressed while shown: rebuilt without "Initialize", the status line red.
  Units().StatusImage[1] = 1;
  driver->Tick();
  EXPECT_FALSE(driver->Widget(1));
  // The first tick is asked just for the new layout; text and colour are checked after a second
  // one.
  driver->Tick();
  EXPECT_EQ(driver->Widget(5)->text, "<Emergency button engaged!>");
  // Green is enough to recognise the alarm colour: it is 64 there and 255 in both yellow and
  // white.
  EXPECT_EQ(driver->Widget(5)->g, 64);
  Units().StatusImage[1] = 0;
  driver->Tick();
  EXPECT_TRUE(driver->Widget(1));

  // Left for a page that leaves the flag alone: cleared.
  ASSERT_TRUE(driver->panel().ShowPage("Standby"));
  EXPECT_FALSE(PowerOffAllowed) << "cleared when the page is left";
  ASSERT_TRUE(driver->panel().ShowPage("StartupPage"));
  driver->Tick();
  EXPECT_TRUE(PowerOffAllowed);

  // The state reaching 3 together with a watched change: straight to the local-mode page, which
  // allows the power off while no job is active.
  Supervision().CoversOpen = 1;
  // Both changes are made before a single tick, so that one update has to choose between
  // rebuilding and handing over, and handing over must win.
  driver->app().SetMachineState(3);
  driver->Tick();
  EXPECT_EQ(driver->Page(), "LocalModePage");
  EXPECT_TRUE(PowerOffAllowed);
}

// With the machine control simulated (-no_ctrl) the sequence succeeds at once: state 3, and the
// page hands over to the local-mode page.
TEST_F(StartupPageTest, InitializeRunsTheSequenceToStateThreeAndLocalMode) {
  Plotter().StatusLine.MachineReadyFlag = 1;
  auto driver = Open({}, 1);
  // Must be on before the tap, because the tap starts the sequence.
  CtrlSimulation = true;
  ASSERT_TRUE(driver->Tap(1));
  // No tick lies between the tap and this check, so the tap itself has to bring the new layout.
  EXPECT_FALSE(driver->Widget(1)) << "rebuilt for state 2";
  // The sequence can outlast the tap. The simulation flag is put back, and the final state read,
  // after it has ended.
  EXPECT_TRUE(testing_support::WaitUntil([] { return !CTRL_InitSequenceRunning(); }));
  CtrlSimulation = false;
  EXPECT_EQ(driver->app().MachineState(), 3);
  // Reaching state 3 does not change the page by itself; the next update does.
  driver->Tick();
  EXPECT_EQ(driver->Page(), "LocalModePage");
}

TEST_F(StartupPageTest, TeachNeedsTheHoldAndTheController) {
  FakeSafetyPlc plc;
  // Operational together with a required teach is what puts the teach button on the page.
  SafetyController().Operational = 1;
  SafetyController().TeachRequired = 1;
  auto driver = Open({.model = 12, .simulator = false, .access_level = 4}, 1);
  ASSERT_TRUE(driver->Widget(4));
  // Long enough to count as a hold, which leaves the absent controller as the reason why nothing
  // is taught.
  driver->Hold(4, 3100);
  EXPECT_EQ(plc.teaches, 0) << "no controller: nothing";
  // A version that differs from the stored one makes the page restart machine control, which
  // releases the bound device. Here that device is a stack object, so the two must match before it
  // is bound.
  QELparm::Find("Options.SafetyPLCvers")->Set(plc.version, false);  // no version change
  Plotter().SafetyPlcDevice = &plc;
  driver->Hold(4, 1000);
  EXPECT_EQ(plc.teaches, 0) << "let go too early";
  driver->Hold(4, 3100);
  EXPECT_EQ(plc.teaches, 1);
  // Unbinds the fake before the driver and the fake itself go out of scope.
  Plotter().SafetyPlcDevice = nullptr;
}

TEST_F(StartupPageTest, ModelListEndsTheLoopToStartAgainAsThatModel) {
  auto driver = Open({.model = 3}, 1);
  // The answer is put in place first, because the tap opens the list and its outcome is checked as
  // soon as the tap returns.
  driver->AnswerList(7);
  ASSERT_TRUE(driver->Tap(6));
  EXPECT_EQ(QELparm::Find("Settings.Simulator.Model")->Value(), 7);
  EXPECT_EQ(driver->panel().ended_loop_code(), 2);
}

TEST_F(StartupPageTest, LoadParametersListsTheBackupsAndKeepsTheModel) {
  auto driver = Open({.model = 3}, 1);
  driver->dir().Write("a.vzbk", "not a backup");
  // A file under drives/d stands for one on drive d:, so the list is expected to name it
  // "d:\\b.vzx".
  driver->dir().Write("drives/d/b.vzx", "not a backup");
  // Has neither of the two backup extensions and must be absent from the list.
  driver->dir().Write("c.txt", "");
  QELparm::Find("Settings.Simulator.Model")->Set(3, false);
  automation_test::LogCapture log;
  // Choices count from 0, so 1 picks the second entry, the file on drive d:. Its content is no
  // backup, which leads to the refusal checked below.
  driver->AnswerList(1);
  ASSERT_TRUE(driver->Tap(160));
  ASSERT_FALSE(driver->popups().empty());
  EXPECT_EQ(driver->popups().back().choices, (std::vector<std::string>{"a.vzbk", "d:\\b.vzx"}));
  EXPECT_EQ(log.Count("Load parms: d:\\b.vzx refused"), 1) << "a refused restore is logged";
  EXPECT_EQ(QELparm::Find("Settings.Simulator.Model")->Value(), 3);
  EXPECT_FALSE(driver->panel().ended_loop_code()) << "the program goes on after a refusal";
}

TEST_F(StartupPageTest, SafetyControllerVersionAndStatusLines) {
  FakeSafetyPlc plc;
  SafetyController().Operational = 1;
  SafetyController().FlexiLineStatus = 1;
  {
    auto driver = Open({.model = 12, .simulator = false}, 1);
    // Equal to the fake's version, so reading it causes no restart in this part.
    QELparm::Find("Options.SafetyPLCvers")->Set(2, false);
    Plotter().SafetyPlcDevice = &plc;
    // The sizes lie around the page's 24 lines: none, some, exactly full, one too many and far too
    // many. 200 entries join to 1689 characters, and the first 24 must still come out right.
    const struct {
      std::size_t entries;
    } lists[] = {{0}, {5}, {24}, {25}, {200}};
    for (const auto& c : lists) {
      SCOPED_TRACE(c.entries);
      plc.status.clear();
      for (std::size_t i = 0; i < c.entries; ++i) plc.status.push_back("line " + std::to_string(i));
      driver->Tick();
      for (int i = 0; i < 24; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        EXPECT_EQ(driver->Widget(1616 + i)->text, k < c.entries ? plc.status[k] : "") << i;
        EXPECT_EQ(driver->Widget(1616 + i)->b, 0) << "yellow";
      }
    }
    // Five ticks have passed with the device bound, so a page that asked on each update would have
    // counted 5.
    EXPECT_EQ(plc.version_reads, 1) << "the version is read once";
    EXPECT_EQ(UI_PAGE_StartupPage::SafetyPlcVersion(), 2);
    Plotter().SafetyPlcDevice = nullptr;
  }
  // Version 3: error 206; and it differs from the stored 0: stored, the message, and machine
  // control restarts 2 s later. The restart releases the device (the machine owns it).
  Plotter().SafetyPlcDevice = nullptr;
  // The first part left version 2 remembered; unless it is forgotten, the new controller's version
  // would not be read.
  UI_PAGE_StartupPage::ForgetSafetyPlcVersion();
  automation_test::LogCapture log;
  PanelDriver driver_object({.model = 12, .simulator = false});
  PanelDriver* driver = &driver_object;
  driver->app().SetMachineState(1);
  // Error 206 is shown by the error dialog as soon as it is raised.
  driver->AnswerBox(0);
  // On the heap because the restart deletes it. The pointer must not be used once the restart may
  // have run.
  auto* owned = new FakeSafetyPlc;
  owned->version = 3;
  Plotter().SafetyPlcDevice = owned;
  // Taken before the show, since showing the page already reads the version and starts the delay.
  const std::int64_t before = platform::MonotonicMs();
  ASSERT_TRUE(driver->panel().ShowPage("StartupPage"));
  CTRL_Control(0);  // waits for the restart, which released the device
  EXPECT_EQ(Plotter().SafetyPlcDevice, nullptr);
  EXPECT_EQ(log.Count("SafePLC version: 3"), 1);
  EXPECT_EQ(log.Count("SafePLC version changed. Old=0 New=3"), 1);
  EXPECT_EQ(log.Count("Restart"), 0) << "the restart was not refused";
  EXPECT_EQ(QELparm::Find("Options.SafetyPLCvers")->Value(), 3);
  EXPECT_GE(platform::MonotonicMs() - before, 2000);
  driver->Pump();
  ASSERT_FALSE(driver->popups().empty());
  EXPECT_NE(driver->popups().front().text.find("SafetyPLC need to be updated"), std::string::npos);
}

// The model's builder as machine control runs it at each start: a new controller whose status
// names the build. While a restart builds it, the build waits until the page has read the new
// controller or has been updated three times, so the page updates while the device is released
// and bound on the restart's thread.
std::atomic<int> g_builds{0};
// Raised by the test after each tick and read by the builder on the restart's thread.
std::atomic<int> g_page_updates{0};
// Off for the first start: the test is then inside CTRL_Control and does not tick, so a waiting
// builder would see no progress.
std::atomic<bool> g_wait_for_page{false};

bool BuildSafetyPlcBesideThePage(PLOTTER& m) {
  auto* plc = new FakeSafetyPlc;
  plc->status = {"Build " + std::to_string(++g_builds)};
  // Bound before the wait, since the page can read the new controller only through this pointer.
  m.SafetyPlcDevice = plc;
  if (g_wait_for_page.load()) {
    // The limit is relative to the count at this moment: if 7 updates have been seen, the wait
    // ends at 10 even if the page never reads the status.
    const int seen = g_page_updates.load();
    testing_support::WaitUntil(
        [&] { return plc->status_reads.load() > 0 || g_page_updates.load() >= seen + 3; });
  }
  return true;
}

TEST_F(StartupPageTest, RestartRebuildsTheSafetyControllerWhileThePageUpdates) {
  g_builds = 0;
  // The builder is registered for the whole process, so the previous one is kept and put back at
  // the end.
  const MachineBuilder before =
      CTRL_SetMachineBuilder(kBuilderModel12, {.build = BuildSafetyPlcBesideThePage});
  SafetyController().Operational = 1;
  SafetyController().FlexiLineStatus = 1;
  auto driver = Open({.model = 12, .simulator = false}, 1);
  QELparm::Find("Options.SafetyPLCvers")->Set(2, false);  // the fake's: no restart of its own
  // The build is complete when this returns, so one tick is enough to show its status.
  ASSERT_EQ(CTRL_Control(1), 1);
  driver->Tick();
  EXPECT_EQ(driver->Widget(1616)->text, "Build 1");
  g_wait_for_page = true;
  // Starts at 2 because the first start made build 1; from then on the loop number equals the
  // build number.
  for (int restart = 2; restart <= 4; ++restart) {
    SCOPED_TRACE(restart);
    CTRL_Control(2);
    EXPECT_TRUE(testing_support::WaitUntil([&] {
      // The condition does the work here: each poll is a page update, so the page keeps running
      // for as long as the restart takes, and the waiting builder gets the updates it counts.
      driver->Tick();
      ++g_page_updates;
      return !CTRL_Busy();
    }));
    // The builder may have stopped waiting after three updates without a status read, so one more
    // tick makes sure the page has read the finished controller.
    driver->Tick();
    EXPECT_EQ(driver->Widget(1616)->text, "Build " + std::to_string(restart));
  }
  g_wait_for_page = false;
  EXPECT_EQ(CTRL_Control(0), 1);
  // Releases the last controller built, which the machine owns, before the previous builder is put
  // back.
  CTRL_ReleaseDevices();
  EXPECT_EQ(Plotter().SafetyPlcDevice, nullptr);
  CTRL_SetMachineBuilder(kBuilderModel12, before);
}

TEST_F(StartupPageTest, PmuTestModeShowsTheInkSupplyOnceOnTheFifthUpdate) {
  TestPmu = true;
  // This counter is not reset between tests, so the expectation depends on its value at the start:
  // from 5 upwards the fifth update is already past and the ink page must not appear.
  const int before = UI_PAGE_StartupPage::PmuTestUpdates();
  auto driver = Open({}, 1);  // the show's own update counts
  int shown = 0;
  for (int i = 0; i < 8; ++i) {
    // Checked before the tick because the show in Open may itself be the fifth update. Starting
    // from 0, the show counts 1 and four ticks bring it to 5, so the switch is seen when i is 4.
    if (driver->Page() == "InkSupplyParms3") {
      ++shown;
      // Goes back so that the remaining ticks reach the start-up page again and would reveal a
      // second switch.
      ASSERT_TRUE(driver->panel().ShowPage("StartupPage"));
    }
    driver->Tick();
  }
  EXPECT_EQ(shown, before < 5 ? 1 : 0);
  EXPECT_GE(UI_PAGE_StartupPage::PmuTestUpdates() - before, 8) << "every update counted";
  TestPmu = false;
}

}  // namespace
