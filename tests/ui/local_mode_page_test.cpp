// The local-mode page: its layout over the machine, the warning line over the ticks, ignoring a
// warning, the remote key, the standby picture, the power-off question and the preset edits.

#include "ui/local_mode_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/core/media_store.h"
#include "app/core/plx_startup.h"
#include "frameworklib/automation/test_support.h"
#include "frameworklib/parm.h"
#include "machine/ctrl_control.h"
#include "machine/ink_channels.h"
#include "machine/model10_builder.h"
#include "machine/plotter.h"
#include "print/job_record.h"
#include "print/print_path.h"
#include "support/panel_driver.h"

namespace {

using testing_support::PanelDriver;
using testing_support::PanelDriverOptions;

// Returns a pointer into the caller's vector, so the layout must stay alive and unchanged while
// the result is used. It is null when no control has the id, which is how the table below tests
// for absence.
const StatusControl* Find(const std::vector<StatusControl>& layout, int id) {
  const auto it = std::find_if(layout.begin(), layout.end(),
                               [&](const StatusControl& c) { return c.id == id; });
  return it == layout.end() ? nullptr : &*it;
}

TEST(LocalModeLayoutTest, ControlsFollowTheMachine) {
  // Starts from a default input and applies one change, so a row differs from the plain machine
  // only in what its lambda sets.
  const auto with = [](auto change) {
    LocalModeLayoutInput in;
    change(in);
    return in;
  };
  const struct {
    const char* what;
    LocalModeLayoutInput in;
    // These list just the ids a row is about, not the whole layout; an empty list checks nothing.
    std::vector<int> present, absent;
    double name_width, status_y;
  } cases[] = {
      {"plain", with([](auto&) {}), {18, 20, 88, 91, 172, 181, 173, 22, 153, 209, 289, 40, 41, 171, 127},
       {7, 24, 29, 178, 179}, 3.5, 1.25},
      {"maintenance", with([](auto& i) { i.maintenance = true; }), {7}, {18, 20}, 3.5, 1.25},
      {"dryer panel shown", with([](auto& i) { i.dryer_panel_shown = true; }), {88}, {91}, 3.5, 1},
      {"UV", with([](auto& i) { i.uv = true, i.model = 10; }), {179}, {178}, 2.5, 1.25},
      {"model 10", with([](auto& i) { i.model = 10; }), {178}, {179}, 2.5, 1.25},
      {"model 14 with a winder type", with([](auto& i) { i.model = 14, i.winder_type = 1; }), {},
       {178}, 3.5, 1.25},
      {"model 11 with the built-in winder", with([](auto& i) { i.model = 11, i.builtin_winder = 1; }),
       {}, {178}, 3.5, 1.25},
      {"power control", with([](auto& i) { i.power_control = true; }), {24}, {22}, 3.5, 1.25},
      {"power control during a job", with([](auto& i) { i.power_control = i.job = true; }), {22},
       {24}, 3.5, 1.25},
      {"belt back-move offset", with([](auto& i) { i.belt_back_offset = 12.7; }), {29}, {}, 3.5, 1.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto layout = LocalModeLayout(c.in);
    for (int id : c.present) EXPECT_NE(Find(layout, id), nullptr) << id;
    for (int id : c.absent) EXPECT_EQ(Find(layout, id), nullptr) << id;
    // Controls 172 and 88 are read straight through the pointer, so they must be in the layout of
    // every row.
    EXPECT_EQ(Find(layout, 172)->w, c.name_width);
    EXPECT_EQ(Find(layout, 88)->y, c.status_y);
  }
}

// The shown warning over the ticks: one stays, several step every third tick and wrap.
TEST(LocalModeLayoutTest, TheShownWarningSteps) {
  const struct {
    const char* what;
    // A bit set, with warning n at bit n. With bits 5 and 9 set and 5 shown, a step gives 9; from
    // 9 there is nothing higher, so it wraps to 5. If the shown bit has gone, as with 7, the
    // search still goes upward from it and finds 9. Bit 31 is the edge: nothing can lie above it,
    // so the answer is the lowest bit, 0.
    std::uint32_t set;
    int shown;
    bool first, advance;
    // The expected bit number, or -1 when the set is empty. Without the step flag the shown
    // warning stays, even with another one waiting.
    int next;
  } cases[] = {
      {"nothing", 0, 5, false, true, -1},
      {"first sight", (1u << 9) | (1u << 5), 9, true, true, 5},
      {"one warning stays", 1u << 5, 5, false, true, 5},
      {"not the third tick", (1u << 9) | (1u << 5), 5, false, false, 5},
      {"the next above", (1u << 9) | (1u << 5), 5, false, true, 9},
      {"wraps", (1u << 9) | (1u << 5), 9, false, true, 5},
      {"the shown one went", (1u << 9) | (1u << 5), 7, false, true, 9},
      {"bit 31", (1u << 31) | 1u, 31, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NextShownWarning(c.set, c.shown, c.first, c.advance), c.next);
  }
}

TEST(LocalModeLayoutTest, TheIdleLineFollowsTheJobState) {
  const struct {
    int state;
    const char* extra;
    // The percentage is received over expected: 50 of 200 gives 25, and 500 of 200 is held at 100.
    // An expected count of 0 must give an empty text instead of a division by zero.
    std::uint32_t received, expected;
    const char* text;
    // Separates two kinds of empty text: state 2 with nothing expected returns an empty line to
    // show, while the unlisted state 9 asks for the present line to be kept.
    bool keep;
  } cases[] = {
      {0, "", 0, 0, "<Ready>", false},
      {0, "<Cleaning>...", 0, 0, "<Cleaning>...", false},
      {1, "", 0, 0, "<Starting print job...>", false},
      {2, "", 50, 200, "<Receiving data>: 25 %", false},
      {2, "", 500, 200, "<Receiving data>: 100 %", false},
      {2, "", 50, 0, "", false},
      {3, "", 0, 0, "<Ready to print...>", false},
      {5, "<End of media>", 0, 0, "<End of media>", false},
      {4, "", 0, 0, "<Warming up inks...>", false},
      {6, "", 0, 0, "<Aborting...>", false},
      {9, "", 0, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const WarningLineText t = IdleLineText(c.state, c.extra, c.received, c.expected);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.keep, c.keep);
  }
}

class LocalModePageTest : public ::testing::Test {
 protected:
  // The panel driver is a member, so it is built before this body runs and the values below
  // replace whatever its start-up left in these globals. Every test thus begins with no warning
  // and an idle job.
  explicit LocalModePageTest(int model = 0) : d(Options(model)) {
    Ctrl().StatusWord = 0;
    Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
    // Only bit 10 may be ignored here, so a tap on the line raises the question for that warning
    // and for no other.
    Ctrl().StatusMasks[kStatusMaskIgnorable] = 1u << 10;
    // Bits 0 and 10 are in this mask and bit 5 is not. The tests below rely on that when they
    // raise warning 0 or 10 to disable widget 20.
    Ctrl().StatusMasks[kStatusMaskRemoteMode] = 0x1FADDF;
    JobState = kJobIdle;
    Heads().state = 3;  // the head-controller link ready: no warning 16
  }
  // The body runs before the driver member is destroyed, so the shared globals are put back while
  // the panel still exists.
  ~LocalModePageTest() override {
    Heads().state = -1;
    Ctrl().StatusWord = 0;
    Ctrl().StatusMasks[kStatusMaskIgnored] = 0;
  }
  // Static because the constructor calls it while initialising the driver, before the fixture is
  // complete.
  static PanelDriverOptions Options(int model) {
    PanelDriverOptions o;
    o.model = model;
    return o;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which goes on with the failure
  // recorded. The same holds for Show.
  void Set(const char* name, double v) {
    QELparm* p = QELparm::FindExisting(name);
    ASSERT_NE(p, nullptr) << name;
    p->Set(v, false);
  }
  void Show() {
    ASSERT_TRUE(d.panel().ShowPage("LocalModePage"));
    d.Pump();
  }
  // Reads the widget afresh on each call, so call it after the tick whose result is wanted.
  std::string Line() { return d.Widget(88)->text; }
  PanelDriver d;
};

TEST_F(LocalModePageTest, TheWarningLineCyclesEveryThirdTick) {
  Show();
  d.Tick();
  EXPECT_EQ(Line(), "<Ready>");
  Ctrl().StatusWord = 1u << 5;
  std::vector<std::string> seen;
  // Four ticks are sure to include a third tick, whatever the counter's phase, so a lone warning
  // is tested against a step as well.
  for (int i = 0; i < 4; ++i) {
    d.Tick();
    seen.push_back(Line());
  }
  EXPECT_EQ(seen, std::vector<std::string>(4, "<Unwinder failure>")) << "one warning stays";

  Ctrl().StatusWord = (1u << 5) | (1u << 9) | (1u << 21);
  std::vector<std::string> cycle;
  // Nine ticks are three warnings of three ticks each, but the cycle may start partway through a
  // text. The runs can then be 2, 3, 3 and 1, with the first text coming back at the end.
  for (int i = 0; i < 9; ++i) {
    d.Tick();
    cycle.push_back(Line());
  }
  // Each text holds for three ticks, in ascending bit order, wrapping.
  std::vector<std::string> texts = cycle;
  // Collapses each run of equal texts to one entry, leaving the order in which the texts appeared.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  ASSERT_GE(texts.size(), 3u);
  const std::vector<std::string> order = {"<Unwinder failure>", "<Winder failure>", "<Low ink level>"};
  const auto at = std::find(order.begin(), order.end(), texts[0]);
  ASSERT_NE(at, order.end());
  // The start is whichever text came first, so the order is checked modulo 3: starting at index 1,
  // the expected indexes are 1, 2, 0, 1.
  for (std::size_t k = 0; k < texts.size(); ++k)
    EXPECT_EQ(texts[k], order[(static_cast<std::size_t>(at - order.begin()) + k) % 3]);
  // Skips the first and last runs, which the window may have cut short. Writing k + 1 < size
  // avoids an unsigned underflow in size - 1.
  for (std::size_t k = 1; k + 1 < texts.size(); ++k)
    EXPECT_EQ(std::count(cycle.begin(), cycle.end(), texts[k]), 3) << texts[k];

  Ctrl().StatusWord = 0;
  d.Tick();
  EXPECT_EQ(Line(), "<Ready>");
  // Bits the line has no text for are no warning of its own.
  Ctrl().StatusWord = 1u << 27;
  d.Tick();
  EXPECT_EQ(Line(), "<Ready>");
}

TEST_F(LocalModePageTest, TheReceiveFigureFollowsTheDataOverTicks) {
  JobState = kJobReceiving;
  Show();
  const struct {
    // The rows run in order on one page and build on each other: the last one proves something
    // only because the row before it left a warning on the line. 199 of 200 is 99.5 and must read
    // 99, so the figure rounds down and 100 appears only when all is received.
    std::uint32_t received, expected, word;
    const char* line;
  } ticks[] = {
      {0, 0, 0, ""},  // nothing expected yet: hidden
      {40, 0, 0, ""},
      {0, 200, 0, "<Receiving data>: 0 %"},
      {50, 200, 0, "<Receiving data>: 25 %"},
      {199, 200, 0, "<Receiving data>: 99 %"},
      {200, 200, 0, "<Receiving data>: 100 %"},
      {260, 200, 0, "<Receiving data>: 100 %"},  // more than expected: capped
      {0xFFFFFFFFu, 1, 0, "<Receiving data>: 100 %"},
      {100, 200, 1u << 5, "<Unwinder failure>"},  // a warning takes the line
      {100, 200, 0, "<Receiving data>: 50 %"},
      {100, 0, 1u << 5, "<Unwinder failure>"},
      {100, 0, 0, ""},  // no warning text left behind
  };
  for (std::size_t i = 0; i < std::size(ticks); ++i) {
    SCOPED_TRACE(i);
    print::Job().received_lines = ticks[i].received;
    print::Job().expected_lines = ticks[i].expected;
    Ctrl().StatusWord = ticks[i].word;
    d.Tick();
    EXPECT_EQ(Line(), ticks[i].line);
  }
  // The job record is global and the fixture does not reset it, so the counts are cleared here.
  print::ClearJobRecord();
}

TEST_F(LocalModePageTest, IgnoringTheWinderWarningFreesTheRemoteKey) {
  Show();
  Ctrl().StatusWord = 1u << 10;
  d.Tick();
  EXPECT_EQ(Line(), "<Winder not ready>");
  EXPECT_FALSE(d.Widget(20)->enabled);
  // The answer is scripted before the tap that opens the box; ScriptDone then confirms that the
  // question was really asked.
  d.AnswerBox(1);  // Yes
  ASSERT_TRUE(d.Tap(88));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_NE(Ctrl().StatusMasks[kStatusMaskIgnored].load() & (1u << 10), 0u);
  // The tap changes the mask at once, but the remote key is checked only after a tick has worked
  // out its state again.
  d.Tick();
  EXPECT_TRUE(d.Widget(20)->enabled);
  const auto line = d.Widget(88);
  EXPECT_TRUE(line->has_text_colour);
  // Full red and green without blue is yellow: the ignored warning stays on the line in this
  // colour.
  EXPECT_EQ(line->r, 255);
  EXPECT_EQ(line->g, 255);
  EXPECT_EQ(line->b, 0);

  // No takes it back.
  d.AnswerBox(0);
  ASSERT_TRUE(d.Tap(88));
  EXPECT_EQ(Ctrl().StatusMasks[kStatusMaskIgnored].load() & (1u << 10), 0u);
  d.Tick();
  EXPECT_FALSE(d.Widget(20)->enabled);

  // A warning the operator may not ignore asks nothing.
  Ctrl().StatusWord = 1u << 0;
  d.Tick();
  // Forgets the boxes recorded so far, so an empty list afterwards proves that this tap opened
  // none.
  d.ClearPopups();
  ASSERT_TRUE(d.Tap(88));
  EXPECT_TRUE(d.popups().empty());
}

TEST_F(LocalModePageTest, IgnoreWarningsKeepsTheRemoteKeyEnabled) {
  Show();
  Ctrl().StatusWord = 1u << 0;
  d.Tick();
  EXPECT_FALSE(d.Widget(20)->enabled);
  // The parameter overrides the key alone: warning 0 still stands and keeps its text on the line.
  Set("Devices.Debug.IgnoreWarnings", 1);
  d.Tick();
  EXPECT_TRUE(d.Widget(20)->enabled);
  EXPECT_FALSE(Line().empty()) << "the line still shows it";
  Set("Devices.Debug.IgnoreWarnings", 0);
}

TEST_F(LocalModePageTest, TheLinkBitIsSetWithoutLosingOthers) {
  Show();
  Ctrl().StatusWord = 1u << 5;
  Heads().state = 0;
  d.Tick();
  // The page's own tick writes bit 16 into the shared word, so it must set and clear just that
  // bit. Storing a whole value would drop bit 5, which stands here for a warning set elsewhere.
  EXPECT_EQ(Ctrl().StatusWord.load(), (1u << 5) | (1u << 16));
  Heads().state = 3;
  d.Tick();
  EXPECT_EQ(Ctrl().StatusWord.load(), 1u << 5);
}

TEST_F(LocalModePageTest, StandbyAndBack) {
  Show();
  QELpage* page = QELpage::Find("LocalModePage");
  ASSERT_NE(page, nullptr);
  // The command goes straight to the page instead of through a tap, and the pump that follows lets
  // the page change take effect.
  EXPECT_TRUE(page->OnCommand(UI_PAGE_LocalModePage::ID_STANDBY, false));
  d.Pump();
  EXPECT_EQ(d.Page(), "Standby");
  const auto standby = d.Widget(23);
  ASSERT_TRUE(standby);
  EXPECT_EQ(standby->width, 800);
  ASSERT_TRUE(d.Tap(23));
  EXPECT_EQ(d.Page(), "LocalModePage");
}

TEST_F(LocalModePageTest, PowerOffAsksAndSetsTheFlag) {
  // Set before the page is shown, because the layout has control 24 only with power control on and
  // no job running.
  Set("Devices.Enable.PowerControl", 1);
  Show();
  // Cleared first, so that a 1 can come only from the Yes answer; after No it must still be 0.
  Model10().power_off = 0;
  d.AnswerBox(0);  // No
  ASSERT_TRUE(d.Tap(24));
  EXPECT_EQ(Model10().power_off.Load(), 0);
  d.AnswerBox(1);
  ASSERT_TRUE(d.Tap(24));
  EXPECT_EQ(Model10().power_off.Load(), 1);
  EXPECT_TRUE(d.ScriptDone());
  Model10().power_off = 0;
}

class LocalModeModel12Test : public LocalModePageTest {
 protected:
  LocalModeModel12Test() : LocalModePageTest(12) {}
  ~LocalModeModel12Test() override {
    Ink().EnvValid = 0;
    Ink().EnvTemperature = 0;
    Ink().EnvHumidity = 0;
  }
};

// With nothing changed, a 500-ms tick presents no pixel, though the page sets its heaters' text
// colours (the belt heater's and the pressure roll's set points) on every tick; a changed value
// still presents.
TEST_F(LocalModeModel12Test, AnUnchangedTickPresentsNothing) {
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, double>>{
           {"HeadsLayout.NumberOfColors", 8},
           {"Options.EnableDryer", 1},
           {"Options.EnableBeltHeater", 1},
           {"Options.PressureRoll", 1},
           {"Status.PressureRollTemperatureSetpoint", 60},
           {"Settings.LeftInfoPane", 2},
           {"Settings.ShowMediaCounter", 1}})
    Set(name, value);
  Ink().EnvValid = 1;
  Ink().EnvTemperature = 25;
  Ink().EnvHumidity = 55;
  Show();
  // Lets the page settle after its first drawing, so the baseline does not include that.
  d.Tick(2);
  const std::int64_t before = d.PresentedPixels();
  // Four ticks also cover a whole three-tick step of the warning line.
  d.Tick(4);
  EXPECT_EQ(d.PresentedPixels() - before, 0);
  // Shows that the pixel count does rise when something changes; without this, a counter stuck at
  // its value would pass the check above.
  Ink().EnvHumidity = 40;
  d.Tick();
  EXPECT_GT(d.PresentedPixels() - before, 0) << "a changed value presents";
}

class LocalModeModel10Test : public LocalModePageTest {
 protected:
  LocalModeModel10Test() : LocalModePageTest(10) {}
};

TEST_F(LocalModeModel10Test, ATensionEditIsSaved) {
  Set("Motion.Winder.Type", 0);
  Set("Options.BuiltinWinderUnwinder", 0);
  MediaStore::RefreshList(&d.app(), false);
  // The edit is saved to the loaded preset's file, so Default must be current before the page is
  // used.
  ASSERT_EQ(MediaStore::Load(&d.app(), "Default"), 0);
  Show();
  // Started after the page is shown, so the capture covers just the edit.
  automation_test::LogCapture log;
  d.AnswerKeyboard("70");
  ASSERT_TRUE(d.Tap(UI_PAGE_LocalModePage::ID_MEDIA_TENSION));
  EXPECT_TRUE(d.ScriptDone());
  EXPECT_EQ(CurrentMediaPreset().tension, 70);
  // A byte of 70 streamed as a character would print as F, the mistake this check catches.
  EXPECT_EQ(log.Count("Media tension changed to '70'"), 1) << "the number, not a character";
  const std::string file = d.dir().Read("Media/Default");
  ASSERT_EQ(file.size(), 108u);
  // Fixes the place in the stored file: the tension is the single byte at offset 40 of 108.
  EXPECT_EQ(static_cast<std::uint8_t>(file[40]), 70);
}

// On a UV machine the lamp power is edited on the page, logged as a number and saved.
TEST_F(LocalModeModel10Test, AUvPowerEditIsSaved) {
  UvOption = true;
  MediaStore::RefreshList(&d.app(), false);
  ASSERT_EQ(MediaStore::Load(&d.app(), "Default"), 0);
  Show();
  automation_test::LogCapture log;
  d.AnswerKeyboard("80");
  ASSERT_TRUE(d.Tap(UI_PAGE_LocalModePage::ID_UV_LAMPS_POWER));
  EXPECT_TRUE(d.ScriptDone());
  // The option is a global, so it is switched off before the checks below, one of which can leave
  // the test early.
  UvOption = false;
  EXPECT_EQ(CurrentMediaPreset().uv_lamp_power, 80);
  EXPECT_EQ(log.Count("UV lamps power changed to '80'"), 1);
  const std::string file = d.dir().Read("Media/Default");
  ASSERT_EQ(file.size(), 108u);
  // The lamp power sits in the byte right after the tension, so a shifted field would show up
  // here.
  EXPECT_EQ(static_cast<std::uint8_t>(file[41]), 80);
}

// The wiper-water and waste tanks' status channels set and clear warnings 22 and 23 beside the
// warnings other threads set.
TEST_F(LocalModeModel10Test, TheTankBitsAreSetWithoutLosingOthers) {
  Show();
  const struct {
    int channel, bit;
  } cases[] = {{41, 22}, {42, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    // Reset for each row, so a bit left by the first channel cannot pass for the second's.
    Ctrl().StatusWord = 1u << 5;
    IoStore(Plotter().Io.byte[c.channel], std::uint8_t{1});
    d.Tick();
    // For channel 41 the word must be bit 5 plus bit 22; when the channel falls back to 0, just
    // bit 5 remains.
    EXPECT_EQ(Ctrl().StatusWord.load(), (1u << 5) | (1u << c.bit));
    IoStore(Plotter().Io.byte[c.channel], std::uint8_t{0});
    d.Tick();
    EXPECT_EQ(Ctrl().StatusWord.load(), 1u << 5);
  }
}

}  // namespace
