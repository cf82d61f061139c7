#include "frameworklib/ui/page.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/uieditor.h"
#include "frameworklib/ui/widget.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/files.h"
#include "platform/window_messages.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <unistd.h>

namespace {

platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

class TestPage : public QELpage {
 public:
  using QELpage::QELpage;
  std::vector<std::string>* journal = nullptr;
  std::function<void(QELpage*)> build;
  void Build(QELpage* target) override {
    ClearControls();
    if (build) build(target);
  }
  void OnEnter() override { Log("enter"); }
  void OnLeave() override { Log("leave"); }
  void Update(bool tick) override { Log(tick ? "tick" : "update"); }
  bool OnControl(int id, bool) override {
    Log("control " + std::to_string(id));
    return id < 1000 || id == 1296;
  }

 private:
  void Log(const std::string& what) {
    if (journal != nullptr) journal->push_back(name() + " " + what);
  }
};

class PageTest : public ::testing::Test {
 protected:
  PageTest() : scoped_(TestClock()) {
    QELpage::ClearRegistry();
    panel_.SetLayout(800, 600, 8, 10);
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    QELpage::Register(&start_, "StartupPage");
    QELpage::Register(&menu_, "MenuParms");
    QELpage::Register(&empty_, "Empty");
    for (TestPage* p : {&start_, &menu_, &empty_}) p->journal = &journal_;
  }
  ~PageTest() override { QELpage::ClearRegistry(); }
  // Shows a page with one button (id 5) and runs its command with blink on the worker, until
  // the worker has repainted the button once; painted: its paint count before.
  void StartABlinkingCommand(int* painted) {
    start_.journal = nullptr;  // the worker offers the command to the page
    start_.build = [&](QELpage* target) {
      target->AddControls(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON, 5, "ID_GO", "Go", nullptr);
    };
    ASSERT_TRUE(panel_.ShowPage("StartupPage"));
    QELwidget* table = panel_.widget_table();
    *painted = table[5].paint_count();
    ASSERT_NE(panel_.ExecuteAsync(5, true), 0);
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return table[5].paint_count() > *painted; }));
  }
  std::string Journal() {
    std::string out;
    for (const std::string& e : journal_) out += (out.empty() ? "" : "|") + e;
    journal_.clear();
    return out;
  }

  platform::ScopedClock scoped_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELpanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
  std::vector<std::string> journal_;
  TestPage start_, menu_, empty_;
};

TEST_F(PageTest, AddControlsNumbersNamesAndCaptions) {
  start_.AddControls(3, 1, 0, 0, 2, 1, 1, nullptr, UI_BUTTON, 300, "ID_KEY", "<A>", "<B>", nullptr);
  const std::vector<QELcontrol>& c = start_.controls();
  ASSERT_EQ(c.size(), 3u);
  const struct {
    int id;
    const char* name;
    double x;
    const char* caption;
  } want[] = {{300, "ID_KEY", 0, "<A>"}, {301, "ID_KEY+1", 1, "<B>"}, {302, "ID_KEY+2", 2, "<A>"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c[i].id, want[i].id);
    EXPECT_EQ(c[i].id_name, want[i].name);
    EXPECT_EQ(c[i].x, want[i].x);
    EXPECT_EQ(c[i].caption, want[i].caption);
    EXPECT_EQ(c[i].parent, &start_);
  }
  EXPECT_EQ(start_.extent_x(), 3);
  EXPECT_EQ(start_.extent_y(), 3);
  // Ids outside the table are refused; more than 15 captions are cut.
  start_.ClearControls();
  start_.AddControls(2, 0, 0, 0, 0, 1, 1, nullptr, 0, 2047, "ID_LAST", "x", nullptr);
  EXPECT_EQ(start_.controls().size(), 1u);
  start_.ClearControls();
  start_.AddControls(17, 1, 0, 0, 0, 1, 1, nullptr, 0, 1, "ID", "0", "1", "2", "3", "4", "5", "6",
                     "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", nullptr);
  ASSERT_EQ(start_.controls().size(), 17u);
  EXPECT_EQ(start_.controls()[14].caption, "14");
  EXPECT_EQ(start_.controls()[15].caption, "0");
}

TEST_F(PageTest, DescriptionTablesExpandRepeatsAndGroups) {
  static const QELcontrolDesc kNested[] = {
      {.id = 20, .repeat = 1, .x = 1, .y = 1, .w = 1, .h = 1, .id_name = "ID_IN", .caption = "in"},
      {}};
  static const QELcontrolDesc kTable[] = {
      {.id = 10,
       .repeat = 3,
       .dx = 1,
       .w = 1,
       .h = 1,
       .id_name = "ID_W",
       .caption = "one|two|three"},
      {.id = 15, .repeat = 0, .caption = "none"},
      {.id = 20, .style = -1, .x = 4, .y = 2, .caption = "", .nested = kNested},
      {}};
  start_.SetDescriptionTable(kTable);
  ASSERT_TRUE(panel_.ShowPage("StartupPage"));
  const std::vector<QELcontrol>& c = start_.controls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].caption, "one");
  EXPECT_EQ(c[1].caption, "two");
  EXPECT_EQ(c[2].caption, "three");
  EXPECT_EQ(c[2].id_name, "ID_W+2");
  EXPECT_EQ(c[2].x, 2);
  EXPECT_EQ(c[3].x, 5);
  EXPECT_EQ(c[3].y, 3);
  EXPECT_EQ(start_.selected_id(), 20);
  EXPECT_EQ(panel_.widget_table()[20].value(), 1);
}

TEST_F(PageTest, ShowPageSequenceIncludesAndCommands) {
  start_.build = [&](QELpage* target) {
    target->AddControls(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON, 5, "ID_GO", "Go", nullptr);
    target->IncludePage("MenuParms", 1296);
    EXPECT_EQ(target->IncludePage("NoSuchPage", 1), nullptr);
  };
  menu_.build = [&](QELpage* target) {
    target->AddControls(2, 1, 0, 0, 9, 1, 1, nullptr, UI_BUTTON, 1296, "ID_MENU", "Parms", "Info",
                        nullptr);
  };
  EXPECT_FALSE(panel_.ShowPage(nullptr));  // nothing shown yet
  EXPECT_FALSE(panel_.ShowPage("Unknown"));
  ASSERT_TRUE(panel_.ShowPage("StartupPage"));
  EXPECT_EQ(Journal(), "StartupPage enter|MenuParms enter|StartupPage update|MenuParms update");
  ASSERT_EQ(start_.controls().size(), 3u);
  EXPECT_EQ(start_.controls()[1].parent, &menu_);
  QELwidget* table = panel_.widget_table();
  EXPECT_EQ(table[1296].value(), 1);
  EXPECT_EQ(table[1297].value(), 0);
  EXPECT_TRUE(table[5].active);
  EXPECT_EQ(start_.GetWidget(1297), &table[1297]);
  EXPECT_EQ(start_.GetWidget(77)->id, 0);
  // A command goes to the shown pages in order until one takes it.
  panel_.DispatchCommand(1296, 0);
  EXPECT_EQ(Journal(), "StartupPage control 1296");
  panel_.DispatchCommand(1297, 0);
  EXPECT_EQ(Journal(), "StartupPage control 1297|MenuParms control 1297");
  // Showing again rebuilds the same controls; another page makes them inactive.
  ASSERT_TRUE(panel_.ShowPage(nullptr));
  EXPECT_EQ(start_.controls().size(), 3u);
  EXPECT_EQ(start_.controls()[2].id_name, "ID_MENU+1");
  Journal();
  ASSERT_TRUE(panel_.ShowPage("Empty"));
  EXPECT_EQ(Journal(), "StartupPage leave|MenuParms leave|Empty enter|Empty update");
  EXPECT_TRUE(empty_.controls().empty());
  EXPECT_FALSE(table[5].active);
  EXPECT_EQ(panel_.ShownPages().size(), 1u);
}

// A child takes a press inside it before the widget it lies in. A show binds every widget
// without a child, so a chain that an earlier page set cannot hand a press to a widget that no
// shown page holds any more.
TEST_F(PageTest, AChildTakesThePressFirstUntilAnotherPageIsShown) {
  start_.build = [&](QELpage* target) {
    target->AddControls(1, 0, 0, 0, 0, 4, 2, nullptr, UI_BUTTON, 5, "ID_UNIT", "Unit", nullptr);
    target->AddControls(1, 0, 0, 2, 0, 2, 1, nullptr, UI_BUTTON, 6, "ID_VALUE", "V", nullptr);
  };
  menu_.build = [&](QELpage* target) {
    target->AddControls(1, 0, 0, 0, 0, 4, 2, nullptr, UI_BUTTON, 5, "ID_UNIT", "Unit", nullptr);
  };
  ASSERT_TRUE(panel_.ShowPage("StartupPage"));
  QELwidget* table = panel_.widget_table();
  table[5].child = &table[6];  // as a page that nests its buttons does once they are bound
  const int x = table[6].left + table[6].width / 2, y = table[6].top + table[6].height / 2;
  const auto tap = [&] {
    for (std::uint32_t m : {platform::kWmLButtonDown, platform::kWmLButtonUp}) {
      TestClock().AdvanceMs(10);
      platform::WindowMessage msg = platform::PointerMessage(m, x, y, 0);
      panel_.HandleMessage(msg);
    }
    return Journal();
  };
  Journal();
  EXPECT_EQ(tap(), "StartupPage control 6");
  ASSERT_TRUE(panel_.ShowPage("MenuParms"));
  Journal();
  EXPECT_EQ(tap(), "MenuParms control 5");
}

// The UI editor draws the page again after a drag, on the user-interface thread, while the
// worker may still repaint the widget of its ended command into the same surface. Only the
// drawing mutex orders the two (the thread sanitizer reports any gap).
TEST_F(PageTest, AnEditorRedrawIsOrderedWithTheWorkersRepaint) {
  int painted = 0;
  ASSERT_NO_FATAL_FAILURE(StartABlinkingCommand(&painted));
  QELwidget* table = panel_.widget_table();
  panel_.editor()->Moved(table[5]);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return panel_.pending_command() == 0; }));
  EXPECT_GT(table[5].paint_count(), painted + 1) << "the redraw paints the widgets";
}

TEST_F(PageTest, BlinkingControlsAlternateEveryTick) {
  start_.build = [&](QELpage* target) {
    target->AddControls(1, 0, 0, 0, 0, 1, 1, nullptr, UI_BUTTON | UI_BLINK, 8, "ID_B", "B",
                        nullptr);
    target->AddControls(1, 0, 0, 1, 0, 1, 1, nullptr, UI_BUTTON, 9, "ID_C", "C", nullptr);
  };
  ASSERT_TRUE(panel_.ShowPage("StartupPage"));
  QELwidget* table = panel_.widget_table();
  std::vector<bool> phases;
  for (int i = 0; i < 4; ++i) {
    TestClock().AdvanceMs(500);
    panel_.RunTimers();
    phases.push_back(table[8].blink_off);
    EXPECT_FALSE(table[9].blink_off);
  }
  EXPECT_EQ(phases, (std::vector<bool>{true, false, true, false}));
  // Switching the blink off through the LED setter takes the id out of the set.
  table[8].SetLed(0, 0, false);
  TestClock().AdvanceMs(500);
  panel_.RunTimers();
  EXPECT_FALSE(table[8].blink_off);
}

TEST(LayoutFile, ReadsWritesAndSkipsBadLines) {
  const std::string longest =
      "UI_FONT_HUGE|UI_LEFT_ELLIPSIS|UI_ALTERNATE_SKIN|UI_SMALL|UI_SHADOW|UI_FILLED|UI_BLINK|"
      "UI_ICON_LEFT|UI_ICON_RIGHT|UI_LED_ROUND";
  int bad = 0, uncounted = 0;
  // Four counted lines (the blank one not among them), two of them broken; a fifth is not read.
  const auto entries = ParseLayout(
      "4\nID_X 4100 4100 4200 4150 UI_FONT_HUGE|UI_SHADOW|UI_NOPE\n"
      "broken line\nID_Y 1 2 x 4 UI_LEFT\n\nID_LONG 0 0 0 0 " +
          longest + "\r\nID_AFTER 1 2 3 4 UI_LEFT\n",
      &bad, &uncounted);
  EXPECT_EQ(bad, 2);
  EXPECT_EQ(uncounted, 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "ID_X");
  EXPECT_EQ(entries[0].w, 4200);
  EXPECT_EQ(entries[0].style, UI_FONT_HUGE | UI_SHADOW);
  EXPECT_EQ(StyleNames(entries[1].style), longest);
  EXPECT_EQ(FormatLayout({QELlayoutOverride{.name = "ID_Z"}}),
            "1\nID_Z 0 0 0 0 UI_FONT_DEFAULT|UI_BOTTOMLEFT\n");
  EXPECT_EQ(ParseLayout(FormatLayout(entries)).size(), 2u);

  // The count sizes the table: fewer lines than counted give the lines there are, a count
  // claiming more entries than any file holds makes none up, and a count line that is no
  // number gives no entries.
  const std::string two = "ID_A 1 2 3 4 UI_LEFT\nID_B 1 2 3 4 UI_LEFT\n";
  const struct {
    const char* count;
    std::size_t entries;
    int bad, uncounted;
  } counts[] = {
      {"0", 0, 0, 2}, {"1", 1, 0, 1}, {"2", 2, 0, 0}, {"2000000000", 2, 0, 0},
      {"x", 0, 1, 2}, {"-1", 0, 1, 2},
  };
  for (const auto& c : counts) {
    SCOPED_TRACE(c.count);
    int b = 0, u = 0;
    EXPECT_EQ(ParseLayout(std::string(c.count) + "\n" + two, &b, &u).size(), c.entries);
    EXPECT_EQ(b, c.bad);
    EXPECT_EQ(u, c.uncounted);
  }
}

// Two names of one field (font, alignment): the later replaces the earlier, so what is read
// is a style that the names write back; every overridable style survives a write and a read.
TEST(LayoutFile, LaterNameOfAFieldWinsAndStylesRoundTrip) {
  const struct {
    const char* flags;
    std::uint32_t style;
  } lines[] = {
      {"UI_LEFT_ELLIPSIS|UI_RIGHT", UI_RIGHT},
      {"UI_RIGHT|UI_LEFT_ELLIPSIS", UI_LEFT_ELLIPSIS},
      {"UI_TOPRIGHT|UI_BOTTOMLEFT|UI_SHADOW", UI_BOTTOMLEFT | UI_SHADOW},
      {"UI_FONT_BIG|UI_FONT_TINY|UI_CENTER", UI_FONT_TINY | UI_CENTER},
      {"UI_FONT_HUGE|UI_SHADOW|UI_FONT_DEFAULT|UI_SHADOW", UI_SHADOW},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.flags);
    const auto entries = ParseLayout(std::string("1\nID_A 1 2 3 4 ") + l.flags + "\n");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].style, l.style);
    EXPECT_EQ(ParseLayout(FormatLayout(entries))[0].style, l.style);
  }
  std::vector<QELlayoutOverride> table;
  for (std::uint32_t font = 0; font <= UI_FONT_MASK; font += UI_FONT_TINY) {
    for (std::uint32_t align = 0; align <= UI_LEFT_FIT; align += UI_BOTTOMCENTER) {
      table.push_back({.name = "ID_" + std::to_string(table.size()),
                       .style = font | align | (table.size() % 2 != 0 ? UI_SHADOW | UI_BLINK : 0u)});
    }
  }
  const auto read = ParseLayout(FormatLayout(table));
  ASSERT_EQ(read.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(StyleNames(table[i].style));
    EXPECT_EQ(read[i].style, table[i].style);
  }
}

// A skin's layout linked to a device that never ends is refused with a log line, and the page
// keeps no overrides; numbers with an explicit "+" read as "%d" reads them.
TEST_F(PageTest, LayoutFilesAreReadWithABound) {
  testing_support::TempWorkDir dir;
  ASSERT_TRUE(platform::CreateDirectories("Skin/Layout"));
  ASSERT_EQ(::symlink("/dev/zero", "Skin/Layout/StartupPage.pld"), 0);
  start_.LoadLayoutFile("Skin");
  EXPECT_TRUE(start_.overrides().empty());
  LogEntry e{};
  QELlog* log = GetLog();
  ASSERT_TRUE(log->ReadEntry(log->Produced() - 1, e));
  EXPECT_EQ(std::string(e.text),
            "File Skin/Layout/StartupPage.pld refused: larger than 1048576 bytes");

  const auto entries = ParseLayout("1\nID_START +4196 +4210 4295 +4155 UI_CENTER\n");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].x, 4196);
  EXPECT_EQ(entries[0].y, 4210);
  EXPECT_EQ(entries[0].h, 4155);
  int bad = 0;
  EXPECT_TRUE(ParseLayout("2\nID_X ++1 0 0 0 UI_CENTER\nID_Y +-1 0 0 0 UI_CENTER\n", &bad).empty());
  EXPECT_EQ(bad, 2);
}

TEST_F(PageTest, LayoutOverridesApplyByNameAndSave) {
  testing_support::TempWorkDir dir;
  ASSERT_TRUE(platform::CreateDirectories("Skin/Layout"));
  ASSERT_TRUE(platform::WriteTextFileAtomic(
      "Skin/Layout/StartupPage.pld", "1\nID_X 4100 4100 4200 4150 UI_FONT_HUGE|UI_SHADOW\n"));
  start_.LoadLayoutFile("Skin");
  start_.build = [&](QELpage* target) {
    target->AddControls(1, 0, 0, 1, 1, 1, 1, nullptr, UI_BUTTON | UI_CENTER | 2, 12, "ID_X", "X",
                        nullptr);
  };
  ASSERT_TRUE(panel_.ShowPage("StartupPage"));
  const QELwidget& w = panel_.widget_table()[12];
  EXPECT_EQ(w.left, 4);
  EXPECT_EQ(w.top, 4);
  EXPECT_EQ(w.width, 104);
  EXPECT_EQ(w.height, 54);
  EXPECT_EQ(w.style(), UI_BUTTON | 2 | UI_FONT_HUGE | UI_SHADOW);
  start_.SetOverride(12, "ID_X", 4110, 4110, 4200, 4150, UI_CENTER);
  ASSERT_TRUE(start_.SaveLayoutFile("Skin"));
  EXPECT_EQ(platform::ReadTextFile("Skin/Layout/StartupPage.pld").value_or(""),
            "1\nID_X 4110 4110 4200 4150 UI_FONT_DEFAULT|UI_CENTER\n");
  start_.RemoveOverride(12);
  EXPECT_TRUE(start_.overrides().empty());
  start_.LoadLayoutFile("NoSkin");  // missing file: no overrides
  EXPECT_TRUE(start_.overrides().empty());
}

TEST_F(PageTest, AShowAfterABlinkingCommandEndsIsOrderedWithItsLastRepaint) {
  // The command's end repaints its widget on the worker; the page, shown again on the
  // user-interface thread right after, rebuilds that widget. The paint count is read relaxed,
  // so only the window's own locking orders the two (the thread sanitizer reports any gap).
  int painted = 0;
  ASSERT_NO_FATAL_FAILURE(StartABlinkingCommand(&painted));
  QELwidget* table = panel_.widget_table();
  ASSERT_TRUE(panel_.ShowPage("StartupPage"));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return panel_.pending_command() == 0; }));
  EXPECT_TRUE(table[5].active);
  EXPECT_EQ(table[5].highlight(), 0);
}

}  // namespace
