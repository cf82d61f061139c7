// The main panel's own decisions and services: the refresh's key states, the ink tanks, the drop
// of backup files, the boxes, the error dialog and the posting of drawing requests.

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/plx_app_core.h"
#include "app/core/plx_panel_flags.h"
#include "app/core/plx_parms.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/rpanel.h"
#include "frameworklib/log.h"
#include "platform/sync.h"
#include "frameworklib/ui/widget.h"
#include "machine/ctrl_control.h"
#include "machine/ctrl_units.h"
#include "machine/plotter.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/window_messages.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "support/temp_dir.h"
#include "ui/plx_error_dialog.h"
#include "ui/plx_operator_events.h"
#include "machine/ctrl_init.h"
#include "machine/ctrl_supervision.h"
#include "print/job_record.h"
#include "app/core/plx_events.h"
#include "ui/plx_panel.h"
#include "ui/plx_panel_commands.h"
#include "ui/plx_panel_internal.h"

namespace {

using Script = std::function<void(QELwnd&)>;

// One clock serves the whole program and is deliberately never destroyed. Time that one test
// advances stays advanced for the next, so tests measure differences from a starting value instead
// of expecting absolute times.
platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

// Keeps the widget order and skips widgets without a caption, so a comparison with this list
// checks the order of the buttons as well as their text.
std::vector<std::string> Captions(QELwnd& w) {
  std::vector<std::string> out;
  for (QELwidget* widget : w.active_widgets()) {
    if (!widget->caption().empty()) out.push_back(widget->caption());
  }
  return out;
}

// A PlxPanel whose pop-ups run a script: each pop-up, once built, takes the next step; an
// unscripted one ends at once without an answer.
class ScriptedPlxPanel : public PlxPanel {
 public:
  using PlxPanel::ExecuteCommand;
  using PlxPanel::OnRefresh;
  using PlxPanel::ShowEvent;
  // Fill this before the call under test: the pop-up runs inside that call, and a missing step
  // counts as a dismissal.
  std::deque<Script> steps;
  // Counts scripted and unscripted pop-ups alike and is never reset, so a test that expects no
  // further pop-up compares it with a value saved earlier.
  int opened = 0;
  // Entry i holds the captions of pop-up i, taken before its step runs, so nothing a step types or
  // presses can alter it.
  std::vector<std::vector<std::string>> captions;

 protected:
  void OnPopupReady(QELwnd& window) override {
    ++opened;
    captions.push_back(Captions(window));
    if (steps.empty()) {
      window.EndModal(-2);
      return;
    }
    // The step leaves the queue before it runs, so a pop-up opened from within it would take the
    // following step and not the same one again.
    Script step = std::move(steps.front());
    steps.pop_front();
    step(window);
  }
};

// The index is what the modal call ends with. In the error dialog it is the button's position in
// the list, not its answer bit: for flags 1 | 16 the buttons are Retry and Maintenance, and
// Maintenance is 1.
Script Answer(int index) {
  return [index](QELwnd& w) { w.EndModal(index); };
}

// The application part the panel reaches: records the restores it is asked for.
class RestoreApp : public PlxAppCore {
 public:
  std::vector<std::string> restored;
  // Reports failure whatever it is given and touches no file, so the tests see both the path that
  // was asked for and how the panel logs a failed restore.
  bool RestoreBackup(const char* path, const std::uint8_t*, std::string& error) override {
    restored.emplace_back(path);
    error = "not a backup";
    return false;
  }
};

// Builds a panel on a headless window with its own parameter registry and working directory. Much
// of the machine state is global and outlives the fixture, which is why the destructor puts back
// what the tests change.
class PanelCoreTest : public ::testing::Test {
 protected:
  PanelCoreTest() : scoped_(TestClock()) {
    // The main window's queue is shared by the whole process; messages left by an earlier test
    // would otherwise reach this panel.
    while (platform::MainWindowQueue().Get(0)) {
    }
    PlxMachineConfig config;
    // Parameters are defined before they are loaded, so that loading finds them registered.
    AppParameters().Define(config_, 10);
    QELparm::Load();
    panel_.SetLayout(800, 600, 8, 10);
    panel_.UpdateGrid();
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    panel_.SetPresenting(true);
    JobState = kJobIdle;
  }
  ~PanelCoreTest() override {
    while (platform::MainWindowQueue().Get(0)) {
    }
    // Pages a test registered on its own stack end with it.
    QELpage::ClearRegistry();
    JobState = kJobIdle;
    // An emergency stop's abort reason; a job's start clears it in the program.
    CurrentJob().abort_code = 0;
    DryerPanelShown = false;
    ZLiftedForError = false;
    ShowEventBusy = false;
    Units().StatusImage[2] = 0;
    Ctrl().StatusWord = 0;
    // Number 0 makes a row unused. Without this, an input dropped by the safety-stop test would
    // still be there as a cause for later tests.
    for (SafetyInput& row : Units().SafetyInputs) {
      row.number = 0;
      row.delayed_output = 1;
    }
  }

  // Member order matters: members are destroyed in reverse, so the window and panel go first, then
  // the application, the registry and the clock scope, and the working directory they may write to
  // goes last.
  testing_support::TempWorkDir dir_;
  platform::ScopedClock scoped_;
  // No saver thread runs, so nothing writes parameters in the background while a test changes
  // them.
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  PlxMachineConfig config_;
  RestoreApp app_;
  ScriptedPlxPanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
};

// ---- refresh decisions ----

TEST(PanelRefreshTest, CarriageAndMediaKeysFollowAlarmsJobAndMode) {
  // Both functions are checked as plain tables of inputs and results, without a panel. For the
  // carriage, capping makes no difference when idle, but while printing in local mode it also
  // takes away the home key, the one key left there.
  const struct {
    std::uint32_t alarms;
    int job;
    bool remote, capped;
    bool left_right, home;
  } carriage[] = {
      {0x1, kJobIdle, false, false, false, false},    // covers open
      {0x4, kJobIdle, false, false, false, false},    // fold detected
      {0x2, kJobIdle, false, false, true, true},      // rear cover: not a blocking bit here
      {0, kJobIdle, false, true, true, true},
      {0, kJobPrinting, false, false, false, true},   // local mode while printing
      {0, kJobPrinting, false, true, false, false},   // ... capped
      {0, kJobPrinting, true, false, false, false},   // remote mode
      {0, kJobReceiving, false, false, false, false},
  };
  for (const auto& c : carriage) {
    SCOPED_TRACE(testing::Message() << c.alarms << " job " << c.job << " remote " << c.remote
                                    << " capped " << c.capped);
    const CarriageKeys k = CarriageKeyStates(c.alarms, c.job, c.remote, c.capped);
    EXPECT_EQ(k.left_right, c.left_right);
    EXPECT_EQ(k.home, c.home);
  }
  // A block switches off the three keys only while the media stands still: with feed 1 and
  // blocked, down and reverse stay on. Printing removes reverse at either level, while up returns
  // at level 4 but not at level 0.
  const struct {
    int feed;
    bool blocked;
    int job, level, model;
    bool down, reverse, up;
  } media[] = {
      {0, false, kJobIdle, 0, 1, true, true, true},
      {0, true, kJobIdle, 5, 1, false, false, false},
      {1, true, kJobIdle, 0, 1, true, true, false},
      {0, false, kJobPrinting, 0, 1, true, false, false},
      {0, false, kJobPrinting, 4, 1, true, false, true},   // level above 3
      {0, false, kJobIdle, 0, 8, true, true, false},       // model 8 with the media stopped
      {-1, false, kJobIdle, 0, 9, true, true, true},       // model 9 feeding
  };
  for (const auto& c : media) {
    SCOPED_TRACE(testing::Message() << "feed " << c.feed << " blocked " << c.blocked << " job "
                                    << c.job << " level " << c.level << " model " << c.model);
    const MediaKeys k = MediaKeyStates(c.feed, c.blocked, c.job, c.level, c.model);
    EXPECT_EQ(k.down_and_forward, c.down);
    EXPECT_EQ(k.reverse, c.reverse);
    EXPECT_EQ(k.up, c.up);
  }
  // 1999 pixels at 600 dpi are 3 whole inches.
  EXPECT_DOUBLE_EQ(SquareMetresPerHour(100, 1999 / 600), 100 * 3 * 25.4 / 1000);
}

TEST_F(PanelCoreTest, InkTanksComposeTheirImageNames) {
  // The expected names below are built on this one, so those rows check only what is added to or
  // put in place of the plain drop.
  const std::string black = panel_.InkDropIconName(1, 2);
  EXPECT_EQ(black, "Icon_InkDrop#FF404040");
  // A second argument of 0 gives another form of the name with a size in brackets. Colour numbers
  // 0 and 25 give an empty name.
  EXPECT_EQ(std::string(panel_.InkDropIconName(13, 0)), "Icon_InkDrop#6040FFF0[20,28]");
  EXPECT_EQ(std::string(panel_.InkDropIconName(0, 1)), "");
  EXPECT_EQ(std::string(panel_.InkDropIconName(25, 1)), "");
  // Overlays are joined to the drop's name with "+", while some alarms replace the name
  // altogether. State 255 goes with an empty name. With bits 3 and 1 both set the result is state
  // 4, not the 1 that bit 3 gives alone; in the off phase of blinking the alarm is left out and
  // the state is 0.
  const struct {
    const char* what;
    InkTankInputs in;
    int state;
    std::string name;
  } cases[] = {
      {"no ink", {false, 1}, 255, ""},
      {"no colour", {true, 0}, 255, ""},
      {"plain", {true, 1}, 0, black},
      {"dual CMYK: two drops", {.installed = true, .colour_index = 1, .dual_cmyk = true}, 0,
       black + "+Icon_InkDrop#FF404040[40,35](24,0)"},
      {"loading disabled", {.installed = true, .colour_index = 1, .loading_disabled = true}, 0,
       black + "+InkBig_Closed"},
      {"channel disabled", {.installed = true, .colour_index = 1, .channel_disabled = true}, 0,
       black + "+InkBig_Disabled"},
      {"cleaning", {.installed = true, .colour_index = 1, .cleaning_type = true,
                    .cleaning_selected = true}, 0, black + "+InkBig_Cleaning"},
      {"temperature low", {.installed = true, .colour_index = 1, .alarm_bits = 1u << 3}, 1,
       "Icon_Temp_Low"},
      {"pressure high over low temperature", {.installed = true, .colour_index = 1,
                                              .alarm_bits = (1u << 3) | (1u << 1)}, 4,
       "Icon_Pressure_High"},
      {"ink low", {.installed = true, .colour_index = 1, .alarm_bits = 1u, .level_state = 1}, 7,
       "Icon_LowInk"},
      {"warming up last", {.installed = true, .colour_index = 1, .alarm_bits = 0x80,
                           .level_state = 0}, 8, black + "+InkBig_Warmup"},
      {"blink phase shows the plain tank", {.installed = true, .colour_index = 1,
                                            .alarm_bits = 1u, .blink_off = true}, 0, black},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InkTankImage image = ComposeInkTank(c.in, panel_);
    EXPECT_EQ(image.state, c.state);
    EXPECT_EQ(image.name, c.name);
  }
}

// ---- boxes ----

TEST_F(PanelCoreTest, YesNoAndOkBoxes) {
  // The answers are queued ahead and used in order, one for each box. The No button stands first,
  // so 0 means no and 1 means yes.
  panel_.steps.push_back(Answer(1));
  panel_.steps.push_back(Answer(0));
  panel_.steps.push_back(Answer(0));
  EXPECT_TRUE(panel_.YesNoBox("Question"));
  EXPECT_FALSE(panel_.YesNoBox("Question"));
  EXPECT_EQ(panel_.OkBox("Info"), 0);
  ASSERT_EQ(panel_.captions.size(), 3u);
  EXPECT_EQ(panel_.captions[0], (std::vector<std::string>{"<No>  ", "<Yes>  "}));
  EXPECT_EQ(panel_.captions[2], (std::vector<std::string>{"Ok"}));
}

// ---- drop of backup files ----

TEST_F(PanelCoreTest, DroppedBackupAsksAndNeedsAnAdministrator) {
  automation_test::LogCapture log;
  // 300 letters and the five-character extension make 305 characters, so the name is refused for
  // its length although its extension would do.
  const std::string long_path = std::string(300, 'a') + ".vzbk";
  // Not asked at all: no backup extension, an over-long path, a path that is not text.
  panel_.OnDropFiles({"photo.png", "setup.vzx"});
  panel_.OnDropFiles({long_path});
  panel_.OnDropFiles({std::string("bad\xFF.vzx")});
  panel_.OnDropFiles({});
  // The later count of two refusals covers the over-long path and the one with the stray byte. The
  // picture and the empty drop are passed over without that message, and setup.vzx behind the
  // picture raises no question either.
  EXPECT_EQ(panel_.opened, 0);
  EXPECT_EQ(log.Count("Dropped file refused"), 2);

  // Asked, answered no: nothing restored.
  panel_.steps.push_back(Answer(0));
  panel_.OnDropFiles({"D:/old/setup.vzbk.txt"});
  EXPECT_EQ(panel_.opened, 1);
  EXPECT_TRUE(app_.restored.empty());

  // Yes, nobody logged in: the login is asked for and cancelled; refused and logged.
  panel_.steps.push_back(Answer(1));
  // The second pop-up is the login keyboard, which the cast relies on; character 27 is Escape. If
  // another kind of window came up second, the cast would be invalid.
  panel_.steps.push_back([](QELwnd& w) { static_cast<QELkeyboard&>(w).OnChar(27); });
  panel_.OnDropFiles({"D:/old/setup.vzbk.txt"});
  EXPECT_TRUE(app_.restored.empty());
  EXPECT_EQ(log.Count("Restore of D:/old/setup.vzbk.txt refused"), 1);

  // An administrator: the restore runs (the extension matches anywhere in the path) and who
  // restored what is logged.
  app_.SetLogin("chief", 3, false, 0);
  // With a user already logged in only the question appears, so one step is enough.
  panel_.steps.push_back(Answer(1));
  panel_.OnDropFiles({"D:/old/setup.vzbk.txt", "second.vzx"});
  // One restore for two dropped files: the second path is not acted on.
  ASSERT_EQ(app_.restored.size(), 1u);
  EXPECT_EQ(app_.restored[0], "D:/old/setup.vzbk.txt");
  EXPECT_EQ(log.Count("User chief (level 3) restores D:/old/setup.vzbk.txt"), 1);
  EXPECT_EQ(log.Count("Restore of D:/old/setup.vzbk.txt failed: not a backup"), 1);
  app_.Logout();
}

// Paths must be well-formed UTF-8 without control characters. C0 AF is an overlong encoding and E2
// 82 a three-byte sequence cut short, so both fail, while the complete four-byte F0 9F 98 80
// passes. Tab and 7F fail as control characters; an empty path passes.
TEST(PanelDropTest, DroppedPathsMustBeText) {
  const struct {
    std::string path;
    bool ok;
  } cases[] = {{"C:\\a\\b.vzx", true},       {"Müller.vzbk", true}, {"a\tb.vzx", false},
               {"a\x7F.vzx", false},          {"\xC0\xAF.vzx", false}, {"\xE2\x82", false},
               {"\xF0\x9F\x98\x80.vzx", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ValidDropText(c.path), c.ok);
  }
}

// ---- parameter changes ----

TEST_F(PanelCoreTest, EveryParameterChangeSwitchesPigmentMaintenanceOff) {
  // The values are first set to 1, so the zeros checked afterwards can only come from the change
  // hook. The hook is given no argument saying what changed, so it switches them off whichever
  // parameter it was.
  for (int id : {1279, 1284, 1289, 1291}) QELparm::ById(id).Set(1, false);
  QELparm::Find("InkSupply.Pigments.Enable")->Set(1, false);
  panel_.OnValuesChanged();
  for (int id : {1279, 1284, 1289, 1291}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(QELparm::ById(id).Value(), 0);
  }
  EXPECT_EQ(QELparm::Find("InkSupply.Pigments.Enable")->Value(), 0);
}

// ---- error dialog ----

std::unique_ptr<ErrorRecord> Record(int unit, int code, int sub1, int flags) {
  // Only these fields are set; the rest, sub2 included, keep the record's defaults. The text is
  // cut to the size of the buffer.
  auto r = std::make_unique<ErrorRecord>();
  r->unit = unit;
  r->code = code;
  r->sub1 = sub1;
  r->flags = flags;
  std::snprintf(r->messageText, sizeof r->messageText, "Error %d", code);
  return r;
}

TEST(ErrorDialogTest, ButtonsFollowTheAllowedAnswers) {
  // Buttons come out in ascending order of their bits. Flags 0 fall back to Restart and
  // Maintenance, 2 and 16, and so does 0x10000 alone. 8 | 64 | 0x4000 gives no buttons at all, so
  // an empty list by itself does not bring the fallback.
  const struct {
    int flags;
    std::vector<std::string> captions;
    std::vector<int> bits;
  } cases[] = {
      {0, {"<Restart>", "<Maintenance>"}, {2, 16}},
      {0x10000, {"<Restart>", "<Maintenance>"}, {2, 16}},
      {1 | 4 | 32, {"<Retry>", "<Power off>", "<Continue>"}, {1, 4, 32}},
      {128 | 256 | 512 | 1024 | 2048,
       {"<Restart>", "<Reset>", "<Reinit>", "Recovery", "<Heads|diagnostic>"},
       {128, 256, 512, 1024, 2048}},
      {8 | 64 | 0x4000, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // One entry more than there are bits, because the list of captions ends with a null pointer
    // even when it is full; the check after the loop looks for that end.
    const char* captions[17] = {};
    int bits[16] = {};
    const int n = ErrorButtons(ErrorAnswerFlags(c.flags), captions, bits);
    ASSERT_EQ(n, static_cast<int>(c.captions.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(captions[i], c.captions[static_cast<std::size_t>(i)]);
      EXPECT_EQ(bits[i], c.bits[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(captions[n], nullptr);
  }
  ErrorRecord r;
  // Flag 8 silences a record whatever else is set. Record 104/500/31 is silent only while the ink
  // page shows, and 0/64 is silent with sub-code 31 but not with 30.
  const struct {
    int unit, code, sub1, flags;
    bool ink_page, silent;
  } silent[] = {
      {0, 5, 0, 1 | 8, false, true},     {104, 500, 31, 1, true, true},
      {104, 500, 31, 1, false, false},   {0, 64, 31, 1, false, true},
      {0, 64, 30, 1, false, false},
  };
  for (const auto& c : silent) {
    SCOPED_TRACE(testing::Message() << c.unit << "/" << c.code << "/" << c.sub1);
    r.unit = c.unit, r.code = c.code, r.sub1 = c.sub1, r.flags = c.flags;
    EXPECT_EQ(SilentRecord(r, c.ink_page), c.silent);
  }
}

TEST_F(PanelCoreTest, SafetyStopNamesItsCause) {
  // Alarm bits give sub1 directly: bit 14 gives 2, bit 5 gives 4 and bit 9 gives 5, and where two
  // are set the first in that order wins. A dropped input gives sub1 1 and its number in sub2,
  // where 12 becomes 11 and 20 becomes 19 but 7 stays 7.
  const struct {
    std::uint32_t alarms;
    int dropped_input;  // 0: none
    bool refined;
    int sub1, sub2;
  } cases[] = {
      {(1u << 5) | (1u << 9), 0, true, 4, 0},   // unwinder before winder
      {(1u << 14) | (1u << 5), 0, true, 2, 0},  // dryer first
      {1u << 9, 0, true, 5, 0},
      {0, 12, true, 1, 11},
      {0, 20, true, 1, 19},
      {0, 7, true, 1, 7},
      {0, 0, false, 0, 0},
  };
  // Row 0 is an input in use whose output is not cleared here. It must never be named as the
  // cause, and the last case shows that it is not.
  Units().SafetyInputs[0].number = 3;
  Units().SafetyInputs[1].number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.alarms << " input " << c.dropped_input);
    Ctrl().StatusWord = c.alarms;
    Units().SafetyInputs[1].number = static_cast<std::uint8_t>(c.dropped_input);
    // Cleared even in the cases without a dropped input. There the row's number is 0, which shows
    // that an unused row is skipped whatever its output says.
    Units().SafetyInputs[1].delayed_output = 0;
    Units().SafetyInputs[2].number = 0;
    auto r = Record(0, 72, 0, 1);
    EXPECT_EQ(RefineSafetyStop(*r), c.refined);
    EXPECT_EQ(r->sub1, c.sub1);
    EXPECT_EQ(r->sub2, c.sub2);
  }
}

TEST_F(PanelCoreTest, AnswersActAndOneDialogAtATime) {
  QELpage diagnostics, heads;
  QELpage::Register(&diagnostics, "Diagnostics");
  QELpage::Register(&heads, "HeadsDiagnostics");
  automation_test::LogCapture log;
  // The button column is the position in the dialog's list, which depends on the flags:
  // Maintenance is 0 when it stands alone but 1 behind Retry. From state 1 it leads to the
  // diagnostics page, while from state 3 the page stays.
  const struct {
    int flags;
    int state_before;
    int button;
    int state_after;
    const char* page;
  } cases[] = {
      {16, 1, 0, 5, "Diagnostics"},   // maintenance before operation: event 122 too
      {16 | 1, 3, 1, 5, "LocalModePage"},
      {512, 3, 0, 1, "StartupPage"},
      {2048, 3, 0, 3, "HeadsDiagnostics"},
      {32, 3, 0, 3, "LocalModePage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    // Each case starts from the same page, so the page found afterwards is the result of this
    // answer and not of the previous one.
    panel_.ShowPage("LocalModePage");
    app_.SetMachineState(c.state_before);
    panel_.steps.push_back(Answer(c.button));
    auto r = Record(0, 5, 0, c.flags);
    panel_.ShowEvent(*r);
    EXPECT_EQ(app_.MachineState(), c.state_after);
    EXPECT_EQ(panel_.CurrentPage(), c.page);
    // The flag must be free again once the dialog has closed, or later errors would be dropped.
    EXPECT_FALSE(ShowEventBusy.load());
  }
  EXPECT_EQ(app_.ReadEventLog().size(), 1u) << "the maintenance event of the first case";

  // Code 0 and records while a dialog is open are dropped.
  const int opened = panel_.opened;
  auto zero = Record(0, 0, 0, 1);
  panel_.ShowEvent(*zero);
  // Set by hand to stand for a dialog that is already open. The call returns without a pop-up, and
  // the test clears the flag itself so that the following records are not dropped for the same
  // reason.
  ShowEventBusy = true;
  auto second = Record(0, 5, 0, 1);
  panel_.ShowEvent(*second);
  ShowEventBusy = false;
  // Silent: only the command error is cleared.
  auto silent = Record(0, 5, 0, 1 | 8);
  panel_.ShowEvent(*silent);
  // One comparison covers the three calls above: code 0, the busy dialog and the silent record.
  EXPECT_EQ(panel_.opened, opened);

  // The dryer's own panel is hidden before the box.
  DryerPanelShown = true;
  panel_.steps.push_back(Answer(0));
  auto dryer = Record(0, 5, 0, 1);
  panel_.ShowEvent(*dryer);
  EXPECT_FALSE(DryerPanelShown.load());
}

TEST_F(PanelCoreTest, RestartAtBootTwiceThenTheDialog) {
  QELparm& retries = *QELparm::Find("Status.StartupRetryCount");
  // The count decides between restarting and asking. From 0, two rounds raise it to 2, and the
  // third error then opens the dialog.
  retries.Set(0, false);
  app_.SetMachineState(0);
  automation_test::LogCapture log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The previous round leaves the flag set. Without clearing it the next record would be dropped
    // as if a dialog were open, and the counter would not move.
    ShowEventBusy = false;
    auto r = Record(0, 400, 0, 128);
    panel_.ShowEvent(*r);
    EXPECT_EQ(panel_.opened, 0);
    EXPECT_EQ(retries.Value(), round + 1);
    EXPECT_TRUE(ShowEventBusy.load()) << "stays set until the program ends";
  }
  EXPECT_EQ(log.Count("Error requiring restart during boot!"), 2);
  ShowEventBusy = false;
  panel_.steps.push_back(Answer(-2));
  auto r = Record(0, 400, 0, 128);
  panel_.ShowEvent(*r);
  ASSERT_EQ(panel_.opened, 1);
  EXPECT_EQ(panel_.captions[0], (std::vector<std::string>{"<Restart>"}));
}

// The ink-supply error waits for the machine to allow the lift, at most 30 s: then the dialog
// shows without lifting the heads.
TEST_F(PanelCoreTest, InkSupplyErrorLiftWaitIsBounded) {
  automation_test::LogCapture log;
  Units().StatusImage[2] = 1;
  // Only the difference from this start is checked, since the clock carries time over from other
  // tests.
  const std::int64_t start = platform::MonotonicMs();
  panel_.steps.push_back(Answer(0));
  auto r = Record(103, 500, 38, 1);
  panel_.ShowEvent(*r);
  EXPECT_EQ(panel_.opened, 1);
  EXPECT_GE(platform::MonotonicMs() - start, 30000);
  // The upper bound leaves less than two seconds beyond the 30 for the steps of the wait, so a
  // wait that runs on after its limit fails the test.
  EXPECT_LT(platform::MonotonicMs() - start, 32000);
  EXPECT_FALSE(ZLiftedForError.load());
  EXPECT_EQ(log.Count("Heads not lifted"), 1);

  // Allowed at once: the heads are lifted and the move to home will lower them.
  Units().StatusImage[2] = 0;
  panel_.steps.push_back(Answer(0));
  // Sub-code 89 lifts the heads just as 38 would; with the status byte at 0 there is nothing to
  // wait for.
  auto allowed = Record(103, 500, 89, 1);
  panel_.ShowEvent(*allowed);
  EXPECT_TRUE(ZLiftedForError.load());
}

// ---- emergency input ----

// Engaging the emergency input while a job prints: local mode, state 4, the start-up page, the
// job aborted with -1 and, on the older machine builder's models, the heads off; releasing it:
// state 1 and the heads' initialisation. The first reading is only remembered.
TEST_F(PanelCoreTest, EmergencyEdgesStopAndReinitialise) {
  QELpage local;
  // The two models belong to different builder groups: the head calls are expected for model 1 and
  // must be absent for model 8.
  for (int model : {1, 8}) {
    SCOPED_TRACE(model);
    ModelId = static_cast<std::int8_t>(model);
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(model), {[](PLOTTER&) { return true; }, nullptr});
    ASSERT_EQ(CTRL_Control(1), 1);
    ASSERT_TRUE(Plotter().Running());
    // Forgets the calls made while control was starting, so the head calls found later come from
    // the emergency edges.
    ClearCalls();
    app_.SetMachineState(3);
    JobState = kJobPrinting;
    // The input is already engaged at the first reading, so there is no edge and state 3 stays. In
    // the second round the value last read was also 1, so again nothing happens.
    Units().StatusImage[1] = 1;
    panel_.ShowPage("LocalModePage");  // its refresh takes the first reading: remembered only
    panel_.OnRefresh(true);
    EXPECT_EQ(app_.MachineState(), 3);
    Units().StatusImage[1] = 0;
    panel_.OnRefresh(true);  // released
    EXPECT_EQ(app_.MachineState(), 1);
    panel_.ShowPage("LocalModePage");
    // Remote mode is entered with the job idle and the job is then set printing again, so the
    // engaging edge meets both remote mode and a running job and has to end both.
    JobState = kJobIdle;
    CTRL_EnterRemoteMode();
    JobState = kJobPrinting;
    Units().StatusImage[1] = 1;
    panel_.OnRefresh(true);  // engaged
    EXPECT_EQ(app_.MachineState(), 4);
    EXPECT_EQ(panel_.CurrentPage(), "StartupPage");
    EXPECT_EQ(CTRL_IsRemoteMode(), 0);
    EXPECT_EQ(JobState.load(), kJobAborting);
    EXPECT_EQ(CurrentJob().abort_code.load(), -1);
    const std::vector<std::string> calls = Calls();
    const auto called = [&](const char* call) {
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    // An equality and not a plain expectation, so it also fails if the heads are switched on model
    // 8. The order of the two calls is not checked.
    EXPECT_EQ(called("HEAD_Control(0)"), model == 1);
    EXPECT_EQ(called("HEAD_Control(1)"), model == 1);
    EXPECT_FALSE(print::TestPrintRunning());
    Units().StatusImage[1] = 0;
    JobState = kJobIdle;
    CTRL_Control(0);
    CTRL_ReleaseDevices();
    CTRL_SetMachineBuilder(CTRL_BuilderGroup(model), {});
  }
  ModelId = 0;
}

// ---- commands ----

TEST(PanelCommandsTest, PagesAndCleanAllPairing) {
  EXPECT_STREQ(PageOfCommand(110), "LocalModePage");
  EXPECT_STREQ(PageOfCommand(1339), "Diagnostics");
  EXPECT_STREQ(PageOfCommand(1437), "LogsPage");
  EXPECT_EQ(PageOfCommand(20), nullptr);
  EXPECT_TRUE(TestPrintCommand(25));
  EXPECT_TRUE(TestPrintCommand(1332));
  EXPECT_FALSE(TestPrintCommand(437));
  const auto cleanable = [](int k) { return k != 1; };
  // The filter rejects index 1, so that entry is 0 in each result. A third argument of 4 also
  // takes out index 6, and 0 leaves it in. With a count of 4 the entries from index 4 on stay 0,
  // yet the result still has eight entries.
  EXPECT_EQ(CleanAllSelection(10, 8, 4, cleanable), (std::vector<int>{1, 0, 1, 1, 1, 1, 0, 1}));
  EXPECT_EQ(CleanAllSelection(10, 8, 0, cleanable), (std::vector<int>{1, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(CleanAllSelection(1, 4, 4, cleanable), (std::vector<int>{1, 0, 1, 1, 0, 0, 0, 0}));
}

TEST_F(PanelCoreTest, CommandsOutOfRangeAreRefused) {
  automation_test::LogCapture log;
  // One negative number and two from 2048 upwards, each refused with one log line and without an
  // action.
  for (int id : {-5, 2048, 1 << 20}) panel_.ExecuteCommand(id, 0, false);
  EXPECT_EQ(log.Count("Panel command"), 3);
}

// The belt-speed keys of the keypad: command 16 steps the Y drive's jog speed by the keys held.
TEST_F(PanelCoreTest, BeltSpeedKeysStepTheYJogSpeed) {
  class Drive final : public QELdrv {
   public:
    Drive() : QELdrv("Yaxis", 112) {}
    int SetConfig(const char* key, ConfigArg, ConfigArg second, ConfigArg) override {
      // Only the jog-speed key is recorded; other settings are accepted and ignored, so they
      // cannot disturb the expected list.
      if (std::strcmp(key, "AdjustJogSpeed") == 0) steps.push_back(static_cast<int>(second.Int()));
      return 0;
    }
    std::vector<int> steps;
  } drive;
  PLOTTER& m = Plotter();
  m.YAxisDevice = &drive;
  // The step is the "more" key minus the "less" key: 0 and 1 give 1, 1 and 0 give -1, and both
  // held cancel to 0. A release also sends a step of 0, so the five commands produce five entries.
  const struct {
    std::uint8_t less, more;
    int param, step;
  } cases[] = {{0, 1, 1, 1}, {0, 0, 0, 0}, {1, 0, 1, -1}, {0, 0, 0, 0}, {1, 1, 1, 0}};
  for (const auto& c : cases) {
    Units().StatusImage[186] = c.less;
    Units().StatusImage[187] = c.more;
    panel_.ExecuteCommand(16, c.param, false);
  }
  EXPECT_EQ(drive.steps, (std::vector<int>{1, 0, -1, 0, 0}));
  Units().StatusImage[186] = 0;
  Units().StatusImage[187] = 0;
  // The plotter points at a drive on this test's stack; the pointer must be cleared before the
  // drive goes out of scope.
  m.YAxisDevice = nullptr;
}

// ---- operator events ----

std::vector<std::uint8_t> FileBytes(const char* path) {
  // Reads the file unchanged, byte for byte. A file that cannot be opened gives an empty result,
  // which then fails the comparison.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins the records without header or separator. Comparing this with the whole file therefore also
// proves that nothing extra was written and that the order is right.
std::vector<std::uint8_t> Encoded(std::initializer_list<OperatorEventRecord> records) {
  std::vector<std::uint8_t> out;
  for (const OperatorEventRecord& r : records) {
    const auto bytes = r.Encode();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

OperatorEventRecord Event(std::int64_t time, int duration, int code, const char* description,
                          const char* notes = "", float metres = 0) {
  OperatorEventRecord r;
  r.time = static_cast<std::int32_t>(time);
  r.duration = duration;
  r.code = static_cast<std::uint8_t>(code);
  r.description = description;
  r.notes = notes;
  r.metres = metres;
  return r;
}

// The text is captured by value because the script runs after the caller's argument is gone.
// Character 13 is Enter and confirms the entry. The next pop-up must be a keyboard, since the cast
// does not check.
Script Type(const std::string& text) {
  return [text](QELwnd& w) {
    auto& k = static_cast<QELkeyboard&>(w);
    for (char c : text) k.OnChar(static_cast<unsigned char>(c));
    k.OnChar(13);
  };
}

class OperatorEventsPanelTest : public PanelCoreTest {
 protected:
  OperatorEventsPanelTest() {
    QELparm::Find("Settings.EventLog.EnableLog")->Set(1, false);
    QELparm::Find("Settings.EventLog.MinimumPauseTime")->Set(60, false);
    // A million seconds forward, so that times such as now_ - 600 stay positive even from a clock
    // at zero. The expected records use now_ exactly, so it is read only after the advance.
    TestClock().AdvanceMs(1'000'000'000);
    now_ = platform::Clock().Now().seconds;
    PlxEventList& list = *app_.EventList();
    // The list is emptied before two entries are set, which leaves a gap at entry 1 and makes a
    // line's position differ from its entry number. The flag on the last one makes it ask for
    // notes.
    for (int i = 0; i < PlxEventList::kEntries; ++i) list.SetEntry(i, 0, false, "");
    list.SetEntry(0, 7, false, "Changing roll");
    list.SetEntry(2, 9, true, "Maintenance");
  }
  // Runs before the base fixture is taken down, while the registry still exists. The order number
  // is global and would otherwise keep the next test from being asked for one.
  ~OperatorEventsPanelTest() override {
    std::memset(print::Job().p.order_number, 0, sizeof print::Job().p.order_number);
    QELparm::Find("Status.CurrentMediaCode")->SetText("", false);
  }
  std::int64_t now_ = 0;
};

TEST_F(OperatorEventsPanelTest, JobStartEndAndMediaCodeRecords) {
  // With a media code set, a job start writes two records, 102 and then 104 with the code in its
  // notes.
  QELparm::Find("Status.CurrentMediaCode")->SetText("M-17", false);
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(34, 0));
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(35, 0));
  // Aborted without a reason: the end is stamped with the pause start.
  CTRL_SetPauseStartTime(now_ - 50);
  JobState = kJobAborting;
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(35, 0));
  JobState = kJobIdle;
  QELparm::Find("Status.CurrentMediaCode")->SetText("", false);
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(34, 0));  // no media code: one record
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(37, 0));  // nothing
  EXPECT_EQ(FileBytes("events.log"),
            Encoded({Event(now_, 0, 102, "Start job"), Event(now_, 0, 104, "Media code", "M-17"),
                     Event(now_, 0, 103, "End job"), Event(now_ - 50, 0, 103, "End job"),
                     Event(now_, 0, 102, "Start job")}));
  // Five records were written, so 4 is the position, counted from 0, of the last job start.
  EXPECT_EQ(JobPauses().event_index.load(), 4);
}

TEST_F(OperatorEventsPanelTest, PauseReasonPromptsByScript) {
  // Too short a pause: no prompt, no record.
  CTRL_SetPauseStartTime(now_ - 59);
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(20, 0));
  EXPECT_EQ(panel_.opened, 0);

  // Two non-empty entries listed; the second line is entry 2, which asks for notes (cut to 40).
  CTRL_SetPauseStartTime(now_ - 600);
  // Entry 1 is empty: the second line is entry 2.
  panel_.steps.push_back(Answer(2));
  panel_.steps.push_back(Type(std::string(50, 'n')));
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(20, 0));
  // The record starts at the beginning of the pause, and its duration is the 600 seconds since
  // then, not the time of the answer.
  EXPECT_EQ(FileBytes("events.log"),
            Encoded({Event(now_ - 600, 600, 9, "Maintenance", std::string(40, 'n').c_str())}));

  // Dismissed list: false, nothing more written.
  panel_.steps.push_back(Answer(0));
  EXPECT_FALSE(PlxPanel::RecordOperatorEvent(20, 0));
  EXPECT_EQ(app_.ReadEventLog().size(), 1u);
}

TEST_F(OperatorEventsPanelTest, OrderNumbersOfSevenDigits) {
  QELparm::Find("Options.Fennaro.OrderNumberRequired")->Set(1, false);
  // With the event log off no pause reason is asked for, so the order number is the only prompt to
  // script.
  QELparm::Find("Settings.EventLog.EnableLog")->Set(0, false);
  JobState = kJobPrinting;
  const struct {
    const char* typed;
    bool ok;
  } cases[] = {{"123456", false}, {"12a4567", false}, {"1234567", true}};
  // A refused number returns false and leaves the field empty, so the next case is asked again.
  // Six digits fail for length and 12a4567 for its letter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    panel_.steps.push_back(Type(c.typed));
    EXPECT_EQ(PlxPanel::RecordOperatorEvent(20, 0), c.ok);
    EXPECT_EQ(std::string(print::Job().p.order_number), c.ok ? c.typed : "");
  }
  // Set once: not asked again.
  const int opened = panel_.opened;
  EXPECT_TRUE(PlxPanel::RecordOperatorEvent(20, 0));
  EXPECT_EQ(panel_.opened, opened);
  JobState = kJobIdle;
  // More than seven digits are allowed: fifteen nines pass, while the same digits followed by a
  // letter fail.
  EXPECT_FALSE(ValidOrderNumber(std::string(15, '9') + "x"));
  EXPECT_TRUE(ValidOrderNumber(std::string(15, '9')));
}

// ---- remote-mode entry ----

// A cancelled pause reason leaves the printer in local mode without the time-out stamp; an
// accepted one stamps the moment remote mode was entered.
TEST_F(OperatorEventsPanelTest, RemoteEntryStampsTheTimeOutStart) {
  QELpage remote;
  QELpage::Register(&remote, "RemoteModePage");
  QELparm::Find("Options.PressureRoll")->Set(0, false);
  // Zero stands for no stamp, so a stamp set by a refused entry would show.
  Supervision().RemoteIdleStamp = 0;
  CTRL_SetPauseStartTime(now_ - 600);
  panel_.steps.push_back(Answer(0));  // the pause-reason list dismissed
  panel_.ExecuteCommand(20, 0, false);
  EXPECT_EQ(panel_.opened, 1);
  EXPECT_EQ(Supervision().RemoteIdleStamp, 0);
  EXPECT_EQ(CTRL_IsRemoteMode(), 0);

  // The first line, "Changing roll", asks for no notes, so this one step completes the prompt and
  // the entry to remote mode goes on.
  panel_.steps.push_back(Answer(1));
  panel_.ExecuteCommand(20, 0, false);
  EXPECT_EQ(Supervision().RemoteIdleStamp, now_);
  EXPECT_EQ(RemoteModeStartTime(), now_);
  EXPECT_EQ(panel_.CurrentPage(), "RemoteModePage");
  // The mode is global; going back to local keeps it from reaching the next test.
  CTRL_EnterLocalMode(0);
}

// The head map is drawn by the user-interface thread: the heads' initialisation thread (here the
// boot thread) posts its request, which the loop carries out.
class LoopPanel : public PlxPanel {
 public:
  // Kept from the creation hook and compared with the thread that carries out the request. The ids
  // are read after the loop has ended.
  std::thread::id ui;
  std::thread::id drawn_on;
  std::atomic<int> requests{0};

 protected:
  void OnCreatePanel() override {
    ui = std::this_thread::get_id();
    set_remote_panel_number(-QELrpanel::kBasePort);  // a free port
    PlxPanel::OnCreatePanel();
  }
  void ExecuteCommand(int id, int param, bool async) override {
    // The base class carries out the command first, so the thread is noted and the loop ended only
    // once the head map has been handled.
    PlxPanel::ExecuteCommand(id, param, async);
    if (id == kRequestHeadMap) {
      drawn_on = std::this_thread::get_id();
      ++requests;
      // This 5 is what RunWindowed returns, so the test also proves that the loop ended through
      // this request and not for another reason.
      EndLoop(5);
    }
  }
};

class BootApp : public PlxAppCore {
 public:
  // Waits up to ten seconds for the boot thread while the members it uses still exist; a thread
  // that has not finished by then fails the test.
  ~BootApp() override { EXPECT_TRUE(booted_.Wait(10'000)); }
  void CreateParameters() override {}
  void BootThread() override {
    if (boot_work) boot_work();
    // Released last, after the work, so the waiting destructor cannot go on while the work still
    // uses the test's variables.
    booted_.Release();
  }
  std::function<void()> boot_work;

 private:
  platform::Semaphore booted_{0, 10};
};

TEST(PanelLoopTest, HeadMapFromAnotherThreadIsDrawnByTheLoop) {
  testing_support::TempWorkDir dir;
  platform::ScopedClock clock(TestClock());
  ParmRegistry registry{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use(registry);
  while (platform::MainWindowQueue().Get(0)) {
  }
  // Declared before the application and so destroyed after it: the application's destructor waits
  // for the boot thread, whose work uses this panel.
  LoopPanel panel;
  BootApp app;
  app.SetCommandLine("-no_logs");
  std::thread::id boot;
  app.boot_work = [&] {
    boot = std::this_thread::get_id();
    // Called on the boot thread, where it may only post. Drawing directly here would leave no
    // request for the loop, which would then not end with 5.
    panel.DrawHeadMap(true);
  };
  EXPECT_EQ(panel.RunWindowed("Test"), 5);
  EXPECT_EQ(panel.requests.load(), 1);
  EXPECT_EQ(panel.drawn_on, panel.ui);
  EXPECT_NE(boot, panel.ui);
  EXPECT_EQ(panel.CurrentPage(), "StartupPage") << "the creation hook shows the start-up page";
  ASSERT_NE(panel.remote_panel(), nullptr);
  CloseLog(GetLog());
}

}  // namespace
