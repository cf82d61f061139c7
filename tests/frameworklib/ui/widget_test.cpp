#include "frameworklib/ui/widget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/qelwnd.h"
#include "platform/clock.h"
#include "platform/display_window.h"

namespace {

// One clock serves all the tests and is not set back between them, so a test may rely on elapsed
// time but not on a starting time.
platform::FakeClock &TestClock() {
  static platform::FakeClock &clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

class CommandWindow : public QELwnd {
 public:
  // Stops the worker while events and the overrides still exist; by the time the base destructor
  // runs, both are gone.
  ~CommandWindow() override { StopWorker(); }
  std::vector<std::string> events;
  void OnValuesChanged() override { events.push_back("values"); }

 protected:
  void ExecuteCommand(int id, int, bool) override { events.push_back("cmd " + std::to_string(id)); }
};

// Option list and keyboard stand-ins: answer what the test set, record each
// call.
class FakePopups : public WidgetPopups {
 public:
  // 0 stands for a dismissed list, otherwise this is the option's number counted from 1: 3 makes a
  // button set its parameter to 2.
  int list_answer = 0;
  int list_sets = -1;  // when >= 0 the list writes this option into the parameter
  bool edit_answer = false;
  std::vector<std::string> *events = nullptr;
  int PopupList(QELwidget &, const std::string &, QELparm *parm, int) override {
    events->push_back("list");
    if (parm != nullptr && list_sets >= 0) parm->Set(list_sets, false);
    return list_answer;
  }
  bool EditParameter(QELwidget &, QELparm &) override {
    events->push_back("keyboard");
    return edit_answer;
  }
  void Login() override { events->push_back("login"); }
};

constexpr std::uint32_t kDown = platform::kWmLButtonDown;
constexpr std::uint32_t kUp = platform::kWmLButtonUp;
constexpr std::uint32_t kMove = platform::kWmMouseMove;
constexpr int kPx = 4096;  // placement in pixels

class WidgetTest : public ::testing::Test {
 protected:
  WidgetTest() : scoped_(TestClock()) {
    popups_.events = &window_.events;
    QELwidget::SetPopups(&popups_);
  }
  // The pointer is held for the class, not per widget, so without this it would outlive popups_.
  ~WidgetTest() override { QELwidget::SetPopups(nullptr); }

  // The widget covers x 100 to 299 and y 100 to 159, so the default click at (150, 120) lands on
  // it, and its id 7 shows up as "cmd 7". Widgets made in turn share that spot, so a test that
  // clicks clears the earlier ones first.
  QELwidget &Make(std::uint32_t style, QELparm *parm, const char *caption = "Go") {
    widgets_.emplace_back();
    QELwidget &w = widgets_.back();
    w.Setup(&window_, kPx + 100, kPx + 100, kPx + 200, kPx + 60, caption, nullptr, 7, "ID_GO",
            style, parm);
    w.active = true;
    window_.AddActiveWidget(&w);
    return w;
  }
  // A move carries the left-button flag, so it arrives as a drag.
  void Send(std::uint32_t message, int x, int y) {
    platform::WindowMessage m =
        platform::PointerMessage(message, x, y, message == kMove ? platform::kMkLButton : 0);
    window_.HandleMessage(m);
  }
  void Click(int x = 150, int y = 120) {
    Advance(1000);  // presses closer than a command's end are dropped
    Send(kDown, x, y);
    Send(kUp, x, y);
  }
  // Runs the timers after each 10 ms step, so that a repeating timer can fire at each of its due
  // times; after one big jump they would run just once.
  void Advance(int ms) {
    for (int t = 0; t < ms; t += 10) {
      TestClock().AdvanceMs(10);
      window_.RunTimers();
    }
  }
  // Joins the events with "|" and empties the list; called for that effect alone, it drops what
  // the setup logged.
  std::string Events() {
    std::string out;
    for (const std::string &e : window_.events) out += (out.empty() ? "" : "|") + e;
    window_.events.clear();
    return out;
  }

  // Declared first, so the fake clock is in place before the registry, window and widgets are
  // built and until they are destroyed.
  platform::ScopedClock scoped_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  CommandWindow window_;
  FakePopups popups_;
  // A list keeps its elements in place as it grows, which the window's pointers and the references
  // from Make depend on.
  std::list<QELwidget> widgets_;
};

TEST_F(WidgetTest, ButtonsEditTheirParameterAndDispatch) {
  std::uint8_t var = 0;
  const char *const kOptions[] = {"Off", "Low", "High", nullptr};
  const struct {
    const char *what;
    std::uint32_t style;
    bool options;
    int start;
    int list_answer;
    std::vector<int> wants;  // the parameter after each click
    const char *events;
  } cases[] = {
      {"toggle", UI_BUTTON, false, 0, 0, {1, 0}, "values|cmd 7|values|cmd 7"},
      {"three-state from 2",
       UI_BUTTON | UI_THREE_STATE,
       false,
       2,
       0,
       {0, 1},
       "values|cmd 7|values|cmd 7"},
      {"momentary resets on release",
       UI_BUTTON | UI_MOMENTARY,
       false,
       0,
       0,
       {0},
       "values|cmd 7|cmd 7"},
      {"option list dismissed: nothing", UI_BUTTON, true, 1, 0, {1}, "list"},
      {"option list picks the third", UI_BUTTON, true, 0, 3, {2}, "list|values|cmd 7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    widgets_.clear();
    // The window was handed pointers to the widgets just destroyed, so its list must be emptied
    // before the next message.
    window_.ClearActiveWidgets();
    QELparm parm("Widget.Parm", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{2}, &var, 0,
                 c.options ? kOptions : nullptr, "%.0lf");
    parm.Set(c.start, false);
    QELwidget &w = Make(c.style, &parm);
    popups_.list_answer = c.list_answer;
    Events();
    for (int want : c.wants) {
      Click();
      EXPECT_EQ(static_cast<int>(parm.Value()), want);
    }
    EXPECT_EQ(Events(), c.events);
    EXPECT_FALSE(w.pressed());
  }
}

TEST_F(WidgetTest, LongPressGuardsSwitchingOn) {
  std::uint8_t var = 0;
  QELparm parm("Widget.Long", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, &var, 0, nullptr,
               "%.0lf");
  QELwidget &w = Make(UI_BUTTON | UI_LONG_ON, &parm);
  Events();
  Click();  // short: not switched on
  EXPECT_EQ(parm.Value(), 0);
  EXPECT_EQ(Events(), "");
  // Send does not wait as Click does, so the gap after the previous press is made here.
  Advance(1000);
  Send(kDown, 150, 120);
  EXPECT_TRUE(w.pressed());
  Advance(2900);
  EXPECT_EQ(parm.Value(), 0);
  // Held for 3100 ms in total: the switch comes somewhere between 2900 and 3100 ms.
  Advance(200);
  EXPECT_EQ(parm.Value(), 1);
  Advance(4000);  // held on: the long press acted once
  Send(kUp, 150, 120);
  EXPECT_EQ(parm.Value(), 1);
  EXPECT_EQ(Events(), "values|cmd 7");
  Click();  // switching off needs no long press
  EXPECT_EQ(parm.Value(), 0);
}

TEST_F(WidgetTest, LevelGateOpensLoginAndChangesNothing) {
  QELapp app;
  app.SetLogin("op", 2, false, 0);
  std::uint8_t var = 0;
  QELparm parm("Widget.Gate", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, &var, 0, nullptr,
               "%.0lf");
  Make(UI_BUTTON | (3u << UI_LEVEL_SHIFT), &parm);
  Events();
  Click();
  EXPECT_EQ(parm.Value(), 0);
  EXPECT_EQ(Events(), "login");
  app.SetLogin("service", 3, false, 0);
  Click();
  EXPECT_EQ(parm.Value(), 1);
}

// For a field the list itself writes the parameter, here through list_sets. Picking the option
// already set therefore logs "list" alone, with no change and no command.
TEST_F(WidgetTest, InputFieldOpensListOrKeyboard) {
  std::uint8_t var = 0;
  const char *const kOptions[] = {"A", "B", nullptr};
  QELparm listed("Widget.Listed", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, &var, 0,
                 kOptions, "%.0lf");
  QELwidget &field = Make(UI_INPUT, &listed);
  const struct {
    const char *what;
    int answer, sets;
    const char *events;
  } cases[] = {
      {"dismissed", 0, -1, "list"},
      {"the option it has", 1, 0, "list"},
      {"another option", 2, 1, "list|values|cmd 7"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    popups_.list_answer = c.answer;
    popups_.list_sets = c.sets;
    Events();
    Click();
    EXPECT_EQ(Events(), c.events);
  }
  EXPECT_EQ(field.value_text(), "B");

  widgets_.clear();
  window_.ClearActiveWidgets();
  std::int32_t n = 0;
  QELparm number("Widget.Number", std::int32_t{0}, std::int32_t{5}, std::int32_t{100}, &n, 0,
                 "%.0lf");
  QELwidget &edit = Make(UI_INPUT, &number);
  EXPECT_EQ(edit.value_text(), "5");
  Events();
  popups_.edit_answer = false;
  Click();
  popups_.edit_answer = true;
  Click();
  EXPECT_EQ(Events(), "keyboard|keyboard|values|cmd 7");
}

TEST_F(WidgetTest, ScrollBarPartsClampAndDrag) {
  // 400 x 30 at (100, 100): arrows 30 pixels, a 316-pixel thumb over a 30-pixel
  // track.
  widgets_.emplace_back();
  QELwidget &bar = widgets_.back();
  bar.Setup(&window_, kPx + 100, kPx + 100, kPx + 400, kPx + 30, "", nullptr, 7, "ID_BAR",
            UI_SCROLLBAR, nullptr);
  bar.active = true;
  window_.AddActiveWidget(&bar);
  bar.scroll_total = 10;
  bar.scroll_page = 4;
  Events();
  // Page forward from 0: 4, then the last position 6, then nothing.
  for (int want : {4, 6, 6}) {
    // x 468 is just short of the forward arrow, which covers 470 to 499. The last position is 10 -
    // 4 = 6, so the second page stops there instead of at 8, and the third click issues no
    // command.
    Click(468, 110);
    EXPECT_EQ(bar.scroll_pos, want);
  }
  EXPECT_EQ(Events(), "cmd 7|cmd 7");
  Click(110, 110);  // the back arrow
  EXPECT_EQ(bar.scroll_pos, 5);
  // Held on the forward arrow: repeats after 400 ms, then every 100 ms.
  bar.scroll_pos = 0;
  Advance(1000);
  Send(kDown, 485, 110);
  EXPECT_EQ(bar.scroll_pos, 1);
  Advance(390);
  EXPECT_EQ(bar.scroll_pos, 1);
  // Now 610 ms after the press, the repeats at 400, 500 and 600 ms have run: 1 + 3 = 4.
  Advance(220);
  EXPECT_EQ(bar.scroll_pos, 4);
  Send(kUp, 485, 110);
  // Long enough for more repeats, had the release not ended them.
  Advance(500);
  EXPECT_EQ(bar.scroll_pos, 4);
  EXPECT_EQ(bar.scroll_part(), 0);
  // Dragging the thumb past either end gives the end positions.
  bar.scroll_pos = 0;
  Advance(1000);
  Send(kDown, 170, 110);
  EXPECT_EQ(bar.scroll_part(), 3);
  EXPECT_EQ(bar.scroll_pos, 0);
  // x 500 is just outside the bar, so the pressed bar must keep receiving moves that leave it.
  Send(kMove, 500, 110);
  EXPECT_EQ(bar.scroll_pos, 6);
  Send(kMove, 0, 110);
  EXPECT_EQ(bar.scroll_pos, 0);
  Send(kUp, 0, 110);
  // Not scrollable: a press does nothing.
  bar.scroll_page = 10;
  Events();
  // With total and page both 10 the last position is 0, so even the arrow has nowhere to go.
  Click(485, 110);
  EXPECT_EQ(bar.scroll_pos, 0);
  EXPECT_EQ(Events(), "");
}

TEST_F(WidgetTest, SettersRepaintOnlyOnChange) {
  QELwidget &w = Make(UI_BUTTON, nullptr);
  QELwidget &led = Make(UI_LED | 1, nullptr);
  w.SetValue(1);
  const int painted = w.paint_count();
  w.SetValue(2);  // same truth value: stays 1
  EXPECT_EQ(w.value(), 1);
  EXPECT_EQ(w.paint_count(), painted);
  // Unlike the button's value, an LED's is not reduced to 0 or 1.
  led.SetLed(2, 0, false);
  EXPECT_EQ(led.value(), 2);
  EXPECT_EQ(w.Printf("Speed %d", 5), 7);
  const int after_first = w.paint_count();
  EXPECT_EQ(w.Printf("Speed %d", 5), 7);
  EXPECT_EQ(w.paint_count(), after_first);
  EXPECT_EQ(w.main_text(), L"Speed 5");
  // The result is the full formatted length, although the stored caption is cut to kCaptionMax.
  EXPECT_EQ(w.Printf("%s", std::string(300, 'x').c_str()), 300);
  EXPECT_EQ(w.caption().size(), QELwidget::kCaptionMax);
  QELwidget &field = Make(UI_INPUT, nullptr);
  field.Printf("%s", std::string(100, 'y').c_str());
  EXPECT_EQ(field.value_text().size(), QELwidget::kValueTextMax);
  // Not bound to a shown control: Enable and Show do nothing.
  w.active = false;
  w.Enable(false);
  w.Show(false);
  EXPECT_TRUE(w.enabled());
  EXPECT_TRUE(w.visible);
  w.active = true;
  // Replaces just the bits under the mask, so the kind survives.
  w.SetStyle(UI_CENTER, UI_ALIGN_MASK);
  EXPECT_EQ(w.style() & UI_ALIGN_MASK, UI_CENTER);
  EXPECT_EQ(w.kind(), static_cast<int>(UI_BUTTON));
  // Without Setup, a widget ignores SetValue.
  QELwidget none;
  none.SetValue(1);
  EXPECT_EQ(none.value(), 0);
}

TEST_F(WidgetTest, SetupPlacesAndSplitsTheCaption) {
  QELwidget w;
  w.Setup(&window_, kPx + 10, kPx + 20, kPx + 150, kPx + 60, "Start\nPrint", "", 5, "ID_START",
          UI_BUTTON | (4u << UI_LEVEL_SHIFT), nullptr);
  EXPECT_EQ(w.left, 10);
  EXPECT_EQ(w.top, 20);
  EXPECT_EQ(w.width, 150);
  EXPECT_EQ(w.height, 60);
  EXPECT_EQ(w.upper_line(), L"Start");
  EXPECT_EQ(w.main_text(), L"Print");
  EXPECT_EQ(w.access_level(), 4);
  // An LED with right-aligned text keeps its LED at the given x.
  QELwidget led;
  led.Setup(&window_, kPx + 300, kPx + 20, kPx + 100, kPx + 20, "Ready", "", 6, "ID_READY",
            UI_LED | UI_RIGHT | 1, nullptr);
  // The box moves left so that its last 17 pixels begin at the given x: 300 - 83 = 217, and 217 +
  // 83 = 300.
  EXPECT_EQ(led.left, 300 - (100 - 17));
  EXPECT_EQ(led.value(), 1);
  // The result is a bit mask: 2 pixels in from the left and top sets two bits, a point well inside
  // sets all four, and one outside sets none.
  EXPECT_EQ(w.HitEdges(12, 22), 8 | 2);
  EXPECT_EQ(w.HitEdges(80, 50), 15);
  EXPECT_EQ(w.HitEdges(5, 5), 0);
}

}  // namespace
