/*
 * Runs the panel's modal pop-ups (message and error boxes, option list, floating page, on-screen
 * keyboard, login) headlessly. A test first pushes a step, then calls the panel function that
 * opens the pop-up. OnPopupReady runs the step inside that call, the step queues clicks and
 * characters in the process-wide main window queue, and the modal loop consumes them until the
 * pop-up ends and the call returns its result. The queue, the page registry, the parameter
 * registry and the clock are shared state, so the fixture resets or replaces them around every
 * test.
 */
#include "frameworklib/ui/popups.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/errors.h"
#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/keyboard.h"
#include "frameworklib/ui/logwnd.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "platform/clock.h"
#include "platform/display_window.h"

namespace {

using Script = std::function<void(QELwnd&)>;

// Each pop-up, once built, runs the next step of the script, which posts the input that the
// pop-up's modal loop then handles.
class ScriptedPanel : public QELpanel {
 public:
  // Steps are used up in order, one per pop-up. They mostly capture test locals by reference, so a
  // step must have run before those locals go out of scope.
  std::deque<Script> steps;
  // The pointers are not owned here; tests read only the size, to count how many pop-ups were
  // opened.
  std::vector<QELwnd*> opened;
  using QELpanel::Dispatch;

 protected:
  // The step is moved out and removed before it runs, so a pop-up opened from within a step would
  // take the following step instead of running the same one again.
  void OnPopupReady(QELwnd& window) override {
    opened.push_back(&window);
    if (steps.empty()) {
      window.EndModal(-2);  // an unscripted pop-up ends at once
      return;
    }
    Script step = std::move(steps.front());
    steps.pop_front();
    step(window);
  }
};

// The message goes to the shared queue, not to a given window: whichever modal loop reads the
// queue next gets it. The button state is 0 for a release because the left button is already up by
// then.
void Post(std::uint32_t message, int x, int y) {
  (void)platform::MainWindowQueue().Post(platform::PointerMessage(
      message, x, y, message == platform::kWmLButtonUp ? 0 : platform::kMkLButton));
}

// Returns with both messages still queued. Code after a Click inside a step therefore still sees
// the pop-up as it was before the press.
void Click(int x, int y) {
  Post(platform::kWmLButtonDown, x, y);
  Post(platform::kWmLButtonUp, x, y);
}

// Invisible widgets are skipped, so a hidden widget counts as missing and gives null.
QELwidget* Find(QELwnd& w, int id) {
  for (QELwidget* widget : w.active_widgets()) {
    if (widget->id == id && widget->visible) return widget;
  }
  return nullptr;
}

// Aims at the widget's centre as it lies when the click is queued; a widget at left 100 with width
// 57 is pressed at x 128. If an earlier queued click moves the widget, this one still goes to the
// old place. A failed assert leaves only this function: no click is posted and the step goes on.
void ClickWidget(QELwnd& w, int id) {
  QELwidget* widget = Find(w, id);
  ASSERT_NE(widget, nullptr) << id;
  Click(widget->left + widget->width / 2, widget->top + widget->height / 2);
}

// The cast to unsigned char keeps bytes above 127 positive when they are widened into the message.
void Type(const std::string& text) {
  for (char c : text) {
    (void)platform::MainWindowQueue().Post(
        platform::KeyMessage(platform::kWmChar, static_cast<unsigned char>(c)));
  }
}

// Counts the calls the panel makes, so a test can tell that the page was really entered and
// updated.
class FloatPage : public QELpage {
 public:
  using QELpage::QELpage;
  int entered = 0, updates = 0;
  void Build(QELpage*) override {
    ClearControls();
    // Positions are written as 4096 plus an offset: 4096 + 10 ends up 10 pixels from the floating
    // window's left edge, which the floating page test checks.
    AddControls(1, 0, 0, 4096 + 10, 4096 + 10, 4096 + 80, 4096 + 40, nullptr, UI_BUTTON, 40, "ID_F",
                "F", nullptr);
  }
  void OnEnter() override { ++entered; }
  void Update(bool) override { ++updates; }
};

// Scripted input is queued at once: on a clock that stands still no press is older than the
// command before it, so none is dropped as a press queued while a command ran.
platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

// Members are built in declaration order and destroyed in reverse. The still clock comes first so
// that the registry, the application and the panel live entirely under it, and registry_ must
// exist before use_registry_ puts it to use.
class PopupsTest : public ::testing::Test {
 protected:
  PopupsTest() : scoped_(TestClock()) {
    QELpage::ClearRegistry();
    // Input left over from an earlier test would otherwise reach the first pop-up of this one.
    // Get(0) comes back empty once nothing is queued, which ends the loop.
    while (platform::MainWindowQueue().Get(0)) {
    }
    panel_.SetLayout(800, 600, 8, 10);
    panel_.UpdateGrid();
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    panel_.SetPresenting(true);
  }
  // Registry and queue outlive a single test, so both are emptied again for whatever runs next in
  // the process.
  ~PopupsTest() override {
    QELpage::ClearRegistry();
    while (platform::MainWindowQueue().Get(0)) {
    }
  }

  platform::ScopedClock scoped_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELapp app_;
  ScriptedPanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
};

// Button i of the null-terminated list gets the widget id 10000 + i, and ConfirmBox returns i:
// pressing 10001 gives 1. The button positions are copied out within the step, while the box is
// open, and compared after the call.
TEST_F(PopupsTest, ConfirmBoxCoversTheLayoutAndReturnsTheButtonPressed) {
  const char* buttons[] = {"<Yes>", "<No>", nullptr};
  int yes_left = 0, no_left = 0;
  panel_.steps.push_back([&](QELwnd& w) {
    yes_left = Find(w, 10000)->left;
    no_left = Find(w, 10001)->left;
    const auto& box = static_cast<QELmsgbox&>(w).box();
    EXPECT_EQ((std::vector<int>{box.x, box.y, box.w, box.h}), (std::vector<int>{0, 0, 800, 600}));
    ClickWidget(w, 10001);
  });
  EXPECT_EQ(panel_.ConfirmBox("Really?", buttons, nullptr), 1);
  EXPECT_GT(yes_left, no_left) << "<Yes> is rightmost";
  EXPECT_EQ(panel_.FrontWindow(), &panel_) << "the box is gone";
}

// A page's update under a box repaints the panel: the screen keeps showing the box, as the remote
// panel does, and gets the panel back whole when the box closes.
TEST_F(PopupsTest, ACoveredPanelLeavesTheScreenToItsPopup) {
  // Reads back what the screen really shows, as opposed to picture, which reads the bitmap a
  // window has composed for itself.
  const auto shown = [&] {
    std::vector<std::uint32_t> pixels(800 * 600);
    screen_->ReadShown(pixels.data(), 800, 800, 600);
    return pixels;
  };
  const auto picture = [](const QELwnd& w) {
    const ui::Bitmap& b = w.compose_bitmap();
    return std::vector<std::uint32_t>(b.data(), b.data() + 800 * 600);
  };
  const char* buttons[] = {"<Ok>", nullptr};
  panel_.steps.push_back([&](QELwnd& w) {
    const std::vector<std::uint32_t> box = shown();
    EXPECT_EQ(box, picture(w));
    // Box and panel must differ here, or the later check that the screen still shows the box would
    // also pass if the panel had been painted over it.
    EXPECT_NE(box, picture(panel_));
    panel_.Present(0, 0, 0, 0);
    // This rectangle ends exactly at the layout's corner: 640 + 160 = 800 and 450 + 150 = 600.
    panel_.Present(640, 450, 160, 150);
    EXPECT_EQ(shown(), box);
    ClickWidget(w, 10000);
  });
  EXPECT_EQ(panel_.ConfirmBox("Covered", buttons, nullptr), 0);
  EXPECT_EQ(shown(), picture(panel_));
}

// Each flag bit that stands for an answer gives one button, lowest bit first, and ErrorPopup
// returns the bit of the button pressed. With 2 | 8 | 512 there are three buttons and button 2
// returns 512. Flag 64 alone gives no button, and ending that box with -1 returns 0.
TEST_F(PopupsTest, ErrorRecordsGiveOneButtonPerAllowedAnswer) {
  const struct {
    int flags;
    int pressed;  // button index
    int result;
    int buttons;
  } cases[] = {{1 | 16, 1, 16, 2}, {1 | 16, 0, 1, 2}, {2 | 8 | 512, 2, 512, 3}, {64, -1, 0, 0}};
  for (const auto& c : cases) {
    ErrorRecord record;
    std::snprintf(record.messageText, sizeof record.messageText, "Pump failure");
    std::snprintf(record.idTextBuffer, sizeof record.idTextBuffer, "E 42/1");
    record.flags = c.flags;
    // Starts at -1 so that a pop-up that never opened is not taken for a box with 0 buttons.
    int count = -1;
    panel_.steps.push_back([&](QELwnd& w) {
      count = static_cast<int>(w.active_widgets().size());
      if (c.pressed >= 0) {
        ClickWidget(w, 10000 + c.pressed);
      } else {
        w.EndModal(-1);  // a box without buttons ends only by the program
      }
    });
    EXPECT_EQ(panel_.ErrorPopup(&record), c.result) << c.flags;
    EXPECT_EQ(count, c.buttons);
  }
  // A raised error reaches the panel as a message: the default ShowEvent is the error pop-up.
  auto record = std::make_unique<ErrorRecord>();
  record->flags = 1;
  bool shown = false;
  panel_.steps.push_back([&](QELwnd& w) {
    shown = true;
    w.EndModal(0);
  });
  platform::WindowMessage msg;
  msg.message = QELpanel::kErrorMessage;
  msg.wparam = QELpanel::kErrorTag;
  msg.payload = std::move(record);
  // The pop-up opens within Dispatch, so the step has already run when shown is checked. The
  // record was moved into the message and must not be used through the local pointer any more.
  panel_.Dispatch(msg);
  EXPECT_TRUE(shown);
}

TEST_F(PopupsTest, MessagesWrapAndAreCutToTheirLimits) {
  // Text is only measured here, so a 10 by 10 bitmap is enough; the font must be selected before
  // Wrap and FitLine, since their widths depend on it.
  QELdc dc;
  ui::Bitmap b(10, 10);
  dc.SelectBitmap(&b);
  dc.SelectFont(static_cast<int>(UI_FONT_BIG));
  const std::wstring words = L"one two three four five six seven eight nine ten eleven twelve";
  const auto lines = QELmsgbox::Wrap(dc, words, 200);
  ASSERT_GT(lines.size(), 1u);
  std::wstring joined;
  for (const std::wstring& l : lines) {
    EXPECT_LE(dc.GetTextSize(l.c_str(), static_cast<int>(l.size())).cx, 200) << l.size();
    // Wrap drops the blank at each break, so joining the lines with one blank has to give the
    // original text back, with no word lost or doubled.
    joined += (joined.empty() ? L"" : L" ") + l;
  }
  EXPECT_EQ(joined, words);
  // Both the vertical bar and the newline force a break, even though the text would fit in the
  // width.
  EXPECT_EQ(QELmsgbox::Wrap(dc, L"a|b\nc", 400), (std::vector<std::wstring>{L"a", L"b", L"c"}));
  EXPECT_EQ(QELmsgbox::Wrap(dc, L"Supercalifragilistic", 10).size(), 1u) << "a long word stays";

  // A line too wide for the text is cut at a blank, a single word at a character, and ended
  // with an ellipsis; a line that fits stays.
  const struct {
    const wchar_t* line;
    const wchar_t* cut;  // how it is cut: "" not at all, " ..." at a blank, "..." in the word
  } fits[] = {
      {L"one two", L""},
      {L"one two three four five six seven eight", L" ..."},
      {L"Supercalifragilisticexpialidocious", L"..."},
  };
  for (const auto& f : fits) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(f.line)));
    const std::wstring line = f.line, cut = f.cut;
    const std::wstring shown = QELmsgbox::FitLine(dc, line, 140);
    EXPECT_LE(dc.GetTextSize(shown.c_str(), static_cast<int>(shown.size())).cx, 140);
    if (cut.empty()) {
      EXPECT_EQ(shown, line);
      continue;
    }
    ASSERT_TRUE(shown.ends_with(cut)) << testing::PrintToString(shown);
    // Taking off the expected ending leaves the part of the line that was kept. It must be a true
    // beginning of the line, and for a cut at a blank the next character of the line is that
    // blank: if "one two ..." were shown, kept would be "one two" and line[7] the blank before
    // "three".
    const std::wstring kept = shown.substr(0, shown.size() - cut.size());
    EXPECT_GT(kept.size(), 3u);
    EXPECT_TRUE(line.starts_with(kept));
    if (cut == L" ...") {
      EXPECT_EQ(line[kept.size()], L' ') << "cut at a blank";
    }
  }

  // Too long and too many lines: cut and logged, never drawn past the box's frame: the lines
  // that end inside it, the last marked as cut, each no wider than the text.
  automation_test::LogCapture capture;
  // Runs into both limits at once. The 416 characters are too many, so the message is shortened,
  // but some of the x remain as a ninth line after 1 to 8; then only six lines are shown and the
  // sixth carries the ellipsis.
  const std::string many = "1|2|3|4|5|6|7|8|" + std::string(400, 'x');
  const char* ok[] = {"<OK>", nullptr};
  std::vector<std::wstring> shown_lines;
  panel_.steps.push_back([&](QELwnd& w) {
    // The lines are copied out while the box is open and compared once InfoBox has returned.
    shown_lines = static_cast<QELmsgbox&>(w).lines();
    w.EndModal(0);
  });
  panel_.InfoBox(many.c_str(), ok, nullptr);
  EXPECT_EQ(shown_lines, (std::vector<std::wstring>{L"1", L"2", L"3", L"4", L"5", L"6 ..."}));
  EXPECT_EQ(capture.Count("Message box: message cut"), 1);
  EXPECT_EQ(capture.Count("Message box: 9 lines cut to 6"), 1);

  shown_lines.clear();
  panel_.steps.push_back([&](QELwnd& w) {
    shown_lines = static_cast<QELmsgbox&>(w).lines();
    w.EndModal(0);
  });
  // Wrap leaves a word without blanks on one line, so the size stays 1 and the line is shortened
  // at a character instead.
  panel_.InfoBox(std::string(100, 'y').c_str(), ok, nullptr);
  ASSERT_EQ(shown_lines.size(), 1u);
  EXPECT_TRUE(shown_lines[0].ends_with(L"...")) << "a word wider than the text";
}

TEST_F(PopupsTest, OptionListGeometryPagingAndPicks) {
  std::vector<std::string> options;
  for (int i = 0; i < 30; ++i) options.push_back("Opt " + std::to_string(i));
  QELwidget anchor;
  anchor.left = 10, anchor.top = 20, anchor.width = 100, anchor.height = 40;
  {
    // The last argument is the row height in pixels. 14 rows of 35 take 490 of the 600 pixels, and
    // 30 options need three columns of 14.
    QELpopup list(anchor, "Title", options, nullptr, 35);
    EXPECT_EQ(list.rows(), 14);
    EXPECT_EQ(list.columns(), 3);
    EXPECT_FALSE(list.paged());
  }
  std::vector<std::string> wide;
  for (int i = 0; i < 30; ++i)
    wide.push_back("A rather long option text number " + std::to_string(i));
  {
    // Long texts leave room for one column, so the 30 options are split into pages of 14, 14 and
    // 2, and the last page starts at option 28.
    QELpopup list(anchor, "Title", wide, nullptr, 35);
    EXPECT_TRUE(list.paged());
    EXPECT_EQ(list.pages(), 3);
    EXPECT_EQ(list.columns(), 1);
    // The strip's lower end turns the page; the upper end turns it back.
    const ui::Rect& r = list.list_rect();
    // The four clicks are all queued before Run handles the first. The third one asks for a page
    // beyond the last and must change nothing, otherwise the final click would not land on option
    // 28.
    panel_.steps.push_back([&](QELwnd& w) {
      Click(r.right - 5, r.bottom - 5);
      Click(r.right - 5, r.bottom - 5);
      Click(r.right - 5, r.bottom - 5);  // no page after the last: stays
      Click(r.left + 5, r.top + 5);      // the first option of the third page
      (void)w;
    });
    // Without a parameter the result is the option's index plus one: index 28 gives 29, which
    // keeps 0 apart from a pick.
    EXPECT_EQ(list.Run(), 29);
    EXPECT_EQ(list.first_shown(), 28);
  }
  // With a parameter: picking its own value gives 0, another gives 1 and writes it.
  std::uint8_t var = 2;
  const char* const kNames[] = {"Zero", "One", "Two", "Three", nullptr};
  QELparm parm("Popup.Choice", std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{3}, &var, 0, kNames,
               "%.0lf");
  // The rows share one parameter and depend on their order: picking 2 while the value is 2 gives
  // 0, picking 3 writes it and gives 1, and the dismissed list then still finds 3.
  const struct {
    int row;
    int result;
    int value;
  } picks[] = {{2, 0, 2}, {3, 1, 3}, {-5, 0, 3}};
  for (const auto& p : picks) {
    QELpopup list(anchor, "", parm.Options(), &parm, 35);
    const ui::Rect r = list.list_rect();
    panel_.steps.push_back([&](QELwnd&) {
      if (p.row < 0)
        Click(r.right + 50, r.bottom + 50);  // outside: dismissed
      else
        Click(r.left + 5, r.top + p.row * 35 + 5);
    });
    EXPECT_EQ(list.Run(), p.result) << p.row;
    EXPECT_EQ(parm.Value(), p.value);
  }
}

TEST_F(PopupsTest, FloatingPageClosesOnAPressOutsideOnly) {
  FloatPage page;
  QELpage::Register(&page, "Float");
  int inside_presses = 0;
  panel_.steps.push_back([&](QELwnd& w) {
    auto& f = static_cast<QELfloatpage&>(w);
    // The size is given in grid cells, and a cell of this layout is 99 by 59 pixels, so 4 by 3
    // cells make 396 by 177.
    EXPECT_EQ(f.rect().Width(), 99 * 4);
    EXPECT_EQ(f.rect().Height(), 59 * 3);
    QELwidget* button = Find(w, 40);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->left, f.rect().left + 10) << "placed from the window's origin";
    Click(f.rect().right - 3, f.rect().bottom - 3);  // inside, on no widget
    (void)platform::MainWindowQueue().Post(platform::KeyMessage(platform::kWmChar, 'x'));
    Click(f.rect().left - 5, f.rect().top - 5);  // the shadow: closes
    // Set last, so a 1 after the call shows that the step got past its assert and queued
    // everything, including the press that closes the page.
    inside_presses = 1;
  });
  panel_.ShowFloatingPage("Float", 4, 3);
  EXPECT_EQ(inside_presses, 1);
  EXPECT_EQ(page.entered, 1);
  EXPECT_GE(page.updates, 1);
  EXPECT_EQ(panel_.FrontWindow(), &panel_);
  panel_.ShowFloatingPage("Unknown", 0, 0);  // nothing happens
  // Still the one window from the first call: an unregistered name opens no pop-up and so asks for
  // no step.
  EXPECT_EQ(panel_.opened.size(), 1u);
}

// The variables stand before the parameters bound to them, so they already hold their values when
// a parameter is built and are still there when it is destroyed. The base fixture's registry is in
// use for the whole life of both parameters.
class KeyboardTest : public PopupsTest {
 protected:
  std::int16_t number_ = 12;
  QELparm numeric_{
      "Kbd.Number", std::int16_t{-100}, std::int16_t{50}, std::int16_t{100}, &number_, 0, "%.0lf"};
  char text_[32] = "abc";
  QELparm text_parm_{"Kbd.Text", "abc", text_, 0, "%s", nullptr};
};

TEST_F(KeyboardTest, NumericKeypadSignsDefaultEnterAndEsc) {
  std::vector<std::string> seen;
  const auto look = [&](QELwnd& w) {
    auto& k = static_cast<QELkeyboard&>(w);
    seen.push_back(k.text() + "/" + (k.IsValueValid() ? "v" : "x"));
  };
  panel_.steps.push_back([&](QELwnd& w) {
    auto& k = static_cast<QELkeyboard&>(w);
    EXPECT_TRUE(k.numeric());
    EXPECT_EQ(k.text(), "") << "the first digit replaces the value";
    EXPECT_TRUE(k.Key(QELkeyboard::kEnter)->enabled());
    // The minus after a digit is ignored, leaving "1", which the Clear key then removes; after
    // that a minus is accepted as the first character.
    Type("1-");  // a sign only first
    ClickWidget(w, QELkeyboard::kClear);
    ClickWidget(w, QELkeyboard::kCharBase + '-');
    ClickWidget(w, QELkeyboard::kCharBase + '7');
    // Default leaves the typed "-7" in place, so the 5 that follows makes "-75", and that is what
    // Enter stores in the parameter and its variable.
    ClickWidget(w, QELkeyboard::kDefault);
    ClickWidget(w, QELkeyboard::kCharBase + '5');  // appends to the typed text
    ClickWidget(w, QELkeyboard::kEnter);
  });
  EXPECT_TRUE(panel_.EditParameter("Number", &numeric_, false));
  EXPECT_EQ(numeric_.Value(), -75);
  EXPECT_EQ(number_, -75);

  panel_.steps.push_back([&](QELwnd& w) {
    Type("99");
    ClickWidget(w, QELkeyboard::kEsc);
    look(w);
  });
  EXPECT_FALSE(panel_.EditParameter("Number", &numeric_, false));
  EXPECT_EQ(numeric_.Value(), -75) << "Esc restores";
  // Text past the limits: Enter is refused while the value is invalid.
  panel_.steps.push_back([&](QELwnd& w) {
    auto& k = static_cast<QELkeyboard&>(w);
    // 5000 is above the limit of 100, so the Enter character (13) must not end the keyboard; the
    // Esc character (27) behind it does. EditParameter returning false tells the two endings
    // apart.
    Type("5000");
    (void)platform::MainWindowQueue().Post(platform::KeyMessage(platform::kWmChar, 13));
    (void)platform::MainWindowQueue().Post(platform::KeyMessage(platform::kWmChar, 27));
    (void)k;
  });
  EXPECT_FALSE(panel_.EditParameter("Number", &numeric_, false));
  EXPECT_EQ(numeric_.Value(), -75);
}

TEST_F(KeyboardTest, TextKeyboardShiftCapsLockAndPasswordMode) {
  panel_.steps.push_back([&](QELwnd& w) {
    auto& k = static_cast<QELkeyboard&>(w);
    EXPECT_FALSE(k.numeric());
    EXPECT_EQ(k.text(), "abc");
    QELwidget* one = Find(w, QELkeyboard::kCharBase + '1');
    ASSERT_NE(one, nullptr);
    // The digit 1 starts one and a half keys from the left: 1 + 57 + 28 = 86.
    EXPECT_EQ(one->left, 1 + 57 + 57 / 2) << "keys of 800 / 14 pixels from x 1";
    EXPECT_EQ(one->width, 57);
    // The place of the key is read once, before any shift, so the four presses hit the same spot
    // whatever shift does to the key. Together they add "AaAa" to "abc".
    const int ax = Find(w, QELkeyboard::kCharBase + 'a')->left + 5;
    const int ay = Find(w, QELkeyboard::kCharBase + 'a')->top + 5;
    ClickWidget(w, QELkeyboard::kShift1);
    Click(ax, ay);  // "A"; shift ends with the release
    Click(ax, ay);  // "a"
    ClickWidget(w, QELkeyboard::kCapsLock);
    Click(ax, ay);  // "A", caps lock stays
    ClickWidget(w, QELkeyboard::kShift2);
    Click(ax, ay);  // caps lock with shift: "a"
    ClickWidget(w, QELkeyboard::kEnter);
  });
  EXPECT_TRUE(panel_.EditParameter("Text", &text_parm_, false));
  EXPECT_EQ(text_parm_.Text(), "abcAaAa");

  automation_test::LogCapture capture;
  panel_.steps.push_back([&](QELwnd& w) {
    // The clear icon at the right end of the value field empties the text.
    const QELkeyboard::Geometry& g = static_cast<QELkeyboard&>(w).geometry();
    // Works out the value field: two columns narrower than the grid, centred in the window, one
    // cell below the grid's top. With 14 columns of 57 pixels its width is 684, and the click goes
    // 30 pixels left of its right end.
    const int a = (g.columns - 2) * g.cell_w, x = g.x + (g.w - a) / 2,
              y = g.y + g.grid_y + g.cell_h;
    Click(x + a - 30, y + g.cell_h / 2);
    Type("s3cret");
    ClickWidget(w, QELkeyboard::kEnter);
  });
  EXPECT_TRUE(panel_.EditParameter("Password", &text_parm_, true));
  EXPECT_EQ(text_parm_.Text(), "s3cret");
  // Neither the new nor the old text may appear in the log when editing in password mode, though
  // the change itself is still logged once.
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("abcAaAa"), std::string::npos) << line;
  }
  EXPECT_EQ(capture.Count("Kbd.Text changed"), 1);
}

TEST_F(KeyboardTest, PasswordShowsBulletsAndKeysStopAtTheFieldsLimit) {
  // No modal loop here: the characters go straight into the keyboard object, so each result can be
  // checked at once.
  QELkeyboard k("Password", &text_parm_, 1);
  for (char c : std::string("secret")) k.OnChar(c);
  EXPECT_EQ(k.text(), "abcsecret");
  // One byte 0x95 per character: "abc" and "secret" make nine.
  EXPECT_EQ(k.shown_value(), std::string(9, '\x95'));
  // 60 more characters are far more than the 32 byte buffer takes; those past the parameter's
  // input limit are dropped.
  for (int i = 0; i < 60; ++i) k.OnChar('x');
  EXPECT_EQ(static_cast<int>(k.text().size()), text_parm_.MaxInputLength());
  k.OnChar(27);  // Esc restores
  EXPECT_TRUE(k.modal_ended());
  EXPECT_EQ(text_parm_.Text(), "abc");
}

// The password is made from weekday, day, month and a word. The loop checks that 28 days of one
// month give 28 different ones of 9 to 11 characters, and the comparisons below that the word
// matters and that equal input gives equal output.
TEST_F(PopupsTest, ServicePasswordChangesDailyAndLogsIn) {
  std::set<std::string> seen;
  for (int day = 1; day <= 28; ++day) {
    const std::string p = QELpanel::ServicePassword(day % 7, day, 3, "Plexa");
    EXPECT_GE(p.size(), 9u);
    EXPECT_LE(p.size(), 11u);
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 28u);
  EXPECT_NE(QELpanel::ServicePassword(1, 2, 3, "Plexa"),
            QELpanel::ServicePassword(1, 2, 3, "Other"));
  EXPECT_EQ(QELpanel::ServicePassword(1, 2, 3, ""), QELpanel::ServicePassword(1, 2, 3, "")) << "";

  // The date comes from the platform clock, which stands still in this fixture, so the day cannot
  // change between working out the password and logging in.
  const std::time_t now = static_cast<std::time_t>(platform::Clock().Now().seconds);
  std::tm t{};
  localtime_r(&now, &t);
  const std::string today = QELpanel::ServicePassword(t.tm_wday, t.tm_mday, t.tm_mon + 1, "Plexa");
  const std::time_t before = now - 86400;
  std::tm y{};
  localtime_r(&before, &y);
  const std::string yesterday =
      QELpanel::ServicePassword(y.tm_wday, y.tm_mday, y.tm_mon + 1, "Plexa");
  // Login(true) opens the keyboard and returns when it ends, so the level can be checked right
  // after the call. Login(false) asks for nothing and logs out.
  const auto login = [&](const std::string& password, bool cancel) {
    panel_.steps.push_back([password, cancel](QELwnd& w) {
      Type(password);
      ClickWidget(w, cancel ? QELkeyboard::kEsc : QELkeyboard::kEnter);
    });
    panel_.Login(true);
  };
  automation_test::LogCapture capture;
  login(today, false);
  EXPECT_EQ(app_.CurrentLevel(), 3);
  EXPECT_EQ(app_.CurrentLogin().user, "tAdmin");
  EXPECT_EQ(capture.Count("Service password used"), 1);
  login("whatever", true);  // cancelled: still logged in
  EXPECT_EQ(app_.CurrentLevel(), 3);
  // Unlike a cancelled keyboard, which leaves the login as it was, a wrong password drops the
  // level from 3 to 0.
  login(yesterday, false);
  EXPECT_EQ(app_.CurrentLevel(), 0);
  EXPECT_EQ(capture.Count("Access denied, authentication failed"), 1);
  for (const std::string& line : capture.Lines()) EXPECT_EQ(line.find(today), std::string::npos);
  // Logging in at level 2 first makes sure that the 0 below comes from Login(false) and not from
  // the refused password before it.
  app_.SetLogin("op", 2, false, 0);
  panel_.Login(false);
  EXPECT_EQ(app_.CurrentLevel(), 0);

  // A machine whose environment sets its own word takes only that word's password.
  ::setenv("PLX_SERVICE_WORD", "Other", 1);
  // The same password was accepted above; with the variable set it is refused, and the one made
  // from the other word for the same date gives level 3.
  login(today, false);
  EXPECT_EQ(app_.CurrentLevel(), 0);
  login(QELpanel::ServicePassword(t.tm_wday, t.tm_mday, t.tm_mon + 1, "Other"), false);
  EXPECT_EQ(app_.CurrentLevel(), 3);
  ::unsetenv("PLX_SERVICE_WORD");
  panel_.Login(false);
}

}  // namespace
