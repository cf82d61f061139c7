/*
 * Drives a window and a panel through pointer messages, timers, commands and presents, and checks
 * the outcome as journal text, coordinates and pixels. The test widget and window override the
 * base classes' callbacks to write into a shared Journal, whose joined text shows which calls came
 * and in what order. In the fixtures time is a fake clock that a test moves by hand before running
 * the window's timers, so intervals are exact. Asynchronous commands run on a worker thread, where
 * events or an atomic gate hold them while the test thread looks at the window. The panel tests
 * present to a headless screen and read its pixels back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/widget.h"
#include "support/golden.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/sync.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

using platform::PointerMessage;

// Threads of the logger read the clock at any time: the test clock outlives them all.
platform::FakeClock& TestClock() {
  // Allocated and not deleted, so no destructor runs for it when the program exits.
  static platform::FakeClock& clock = *new platform::FakeClock;
  return clock;
}

// The lock is needed because asynchronous commands add lines on the worker while the test thread
// reads or clears them.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string out;
    // The separator is left out while the result is still empty: entries a and b give "a|b", and
    // an empty journal gives an empty string.
    for (const std::string& l : lines_) out += (out.empty() ? "" : "|") + l;
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class TestWidget : public QELwidget {
 public:
  TestWidget(Journal* j, int widget_id, int l, int t, int w, int h) : journal(j) {
    id = widget_id;
    left = l, top = t, width = w, height = h;
  }
  Journal* journal;
  // Runs inside the press, after its journal line, so a test can start a timer just as the widget
  // goes down.
  std::function<void()> on_down;
  void OnPointerDown(int, int x, int y) override {
    journal->Add("down " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y));
    if (on_down) on_down();
  }
  void OnPointerMove(int, int x, int) override { journal->Add("move " + std::to_string(x)); }
  void Press() override { journal->Add("action " + std::to_string(id)); }
  void Release() override { journal->Add("up " + std::to_string(id)); }
  // Writes the highlight state rather than the id, so a blinking widget shows up as a sequence of
  // different paint lines.
  void Paint() override { journal->Add("paint " + std::to_string(highlight())); }
};

class TestWindow : public QELwnd {
 public:
  explicit TestWindow(Journal* j) : journal(j) {}
  // The worker calls the overridden ExecuteCommand, which uses journal and on_command. It has to
  // be stopped here, before those members are destroyed and the object falls back to its base
  // class.
  ~TestWindow() override { StopWorker(); }
  Journal* journal;
  std::function<void(int, bool)> on_command;
  std::function<void()> on_free_press;
  void OnPress(bool free, int x, int y) override {
    journal->Add(std::string("press ") + (free ? "free " : "") + std::to_string(x) + " " +
                 std::to_string(y));
    if (free && on_free_press) on_free_press();
  }
  // Writes its own line and still passes the call on, so the base class's handling of a double
  // press stays part of the tested behaviour.
  void OnDoublePress(bool free, int x, int y) override {
    journal->Add("double");
    QELwnd::OnDoublePress(free, x, y);
  }
  void OnLongPress(bool, int x, int y) override {
    journal->Add("long " + std::to_string(x) + " " + std::to_string(y));
  }
  void OnDrag(bool free, int x, int) override {
    journal->Add(std::string("drag ") + (free ? "free " : "") + std::to_string(x));
  }
  void OnRelease(bool free, int, int) override {
    journal->Add(std::string("release") + (free ? " free" : ""));
  }
  // The countdown has already been lowered when this is called: a timer started with 3 reports 2,
  // 1 and 0.
  void OnUserTimer(int id) override {
    journal->Add("user " + std::to_string(id) + " " + std::to_string(Countdown(id)));
  }
  void ShowLogWindow() override { journal->Add("log window"); }
  // With async set this runs on the worker, so on_command must be assigned before the command is
  // started and may touch just what both threads can share.
  void ExecuteCommand(int id, int param, bool async) override {
    journal->Add("command " + std::to_string(id) + " " + std::to_string(param) +
                 (async ? " async" : ""));
    if (on_command) on_command(id, async);
  }
};

class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : scoped_(TestClock()) {}
  // The order of these members matters: the window is destroyed first, and its destructor stops
  // the worker while the journal and the scoped clock still exist.
  platform::ScopedClock scoped_;
  Journal journal_;
  TestWindow window_{&journal_};

  // Steps the clock in 10-ms steps, running the timers after each, as the loop does.
  void Advance(int ms) {
    // Rounds up to whole steps: 310 ms makes 31 steps, 15 ms makes two, and 0 returns without
    // running the timers.
    for (int t = 0; t < ms; t += 10) {
      TestClock().AdvanceMs(10);
      window_.RunTimers();
    }
  }
  // Builds the message at the current test time and handles it on the calling thread, without a
  // queue between.
  void Send(std::uint32_t message, int x, int y, std::intptr_t flags = 0) {
    platform::WindowMessage m = PointerMessage(message, x, y, flags);
    window_.HandleMessage(m);
  }
};

// One step of an input sequence: wait, then a message (0: none).
struct Step {
  // The wait comes before the message, so a last step with message 0 just lets the timers run on
  // after the input.
  int wait_ms;
  std::uint32_t message;
  int x, y;
  std::intptr_t flags = 0;
};
constexpr std::uint32_t kDown = platform::kWmLButtonDown;
constexpr std::uint32_t kUp = platform::kWmLButtonUp;
constexpr std::uint32_t kMove = platform::kWmMouseMove;
constexpr std::intptr_t kHeld = platform::kMkLButton;

// The expected texts also fix the order of calls: on a press and a move the window's line comes
// before the widget's, on a release the widget's comes first.
TEST_F(WindowTest, InputSequences) {
  // Covers x from 100 to 180. A press at x 120 hits it, while one at x 100, right on the edge,
  // counts as a free press.
  TestWidget button(&journal_, 7, 100, 100, 80, 40);
  TestWidget repeating(&journal_, 8, 300, 100, 80, 40);
  // The delay starts with the press. With the button held for 650 ms the widget acts at 400, 500
  // and 600 ms, which gives the three actions the case expects.
  repeating.on_down = [&] { window_.SetTimer(QELwnd::kTimerRepeatDelay, 400); };
  TestWidget held(&journal_, 9, 500, 100, 80, 40);
  // A period of 3000 ms fits twice into the 7 s hold. Each expiry gives an action and an up, and
  // letting go adds one more up before the window's release.
  held.on_down = [&] { window_.StartTimer(QELwnd::kTimerLongPress, 3000, 0); };
  window_.AddActiveWidget(&button);
  window_.AddActiveWidget(&repeating);
  window_.AddActiveWidget(&held);
  // Free presses ask for a period of 0 where the held widget asks for 3000. The case that waits
  // 2100 ms expects the long press by then, at the point of the press and not of the pointer.
  window_.on_free_press = [&] { window_.StartTimer(QELwnd::kTimerLongPress, 0, 0); };
  // Several cases sit on either side of a limit: presses 150 and 200 ms apart, a swipe of 360
  // pixels with 79 or 80 pixels of vertical drift, and a pointer 9 or 10 pixels away from a long
  // press.
  const struct {
    const char* what;
    std::vector<Step> steps;
    const char* want;
  } cases[] = {
      {"free presses 150 ms apart: single, double, single",
       {{0, kDown, 10, 10},
        {0, kUp, 10, 10},
        {150, kDown, 10, 10},
        {0, kUp, 10, 10},
        {150, kDown, 10, 10},
        {0, kUp, 10, 10}},
       "press free 10 10|release free|double|press free 10 10|release free|press free 10 10|"
       "release free"},
      {"free presses exactly 200 ms apart: two singles",
       {{0, kDown, 10, 10}, {0, kUp, 10, 10}, {200, kDown, 10, 10}, {0, kUp, 10, 10}},
       "press free 10 10|release free|press free 10 10|release free"},
      {"a press on a widget, strictly inside",
       {{0, kDown, 120, 110},
        {0, kMove, 125, 110, kHeld},
        {0, kUp, 125, 110},
        {0, kDown, 100, 110},
        {0, kUp, 100, 110}},
       "press 120 110|down 7 120 110|drag 125|move 125|up 7|release|press free 100 110|"
       "release free"},
      {"a release without a press is ignored", {{0, kUp, 5, 5}, {0, kUp, 5, 5}}, ""},
      {"a swipe left with less than 80 pixels of slack shows the log window",
       {{0, kDown, 700, 300}, {0, kMove, 340, 379, kHeld}, {0, kUp, 340, 379}},
       "press free 700 300|log window|drag free 340|release free"},
      {"the same swipe with 80 pixels does not",
       {{0, kDown, 700, 300}, {0, kMove, 340, 380, kHeld}, {0, kUp, 340, 380}},
       "press free 700 300|drag free 340|release free"},
      {"moves without the button do not drag", {{0, kMove, 340, 380}}, ""},
      {"a widget held for 7 s with a 3-s long press acts at 3 s and 6 s",
       {{0, kDown, 520, 110}, {7000, kUp, 520, 110}, {4000, 0, 0, 0}},
       "press 520 110|down 9 520 110|action 9|up 9|action 9|up 9|up 9|release"},
      {"auto-repeat after 400 ms, then every 100 ms",
       {{0, kDown, 320, 110}, {650, kUp, 320, 110}, {500, 0, 0, 0}},
       "press 320 110|down 8 320 110|action 8|action 8|action 8|up 8|release"},
      {"a free long press with the pointer 9 pixels away",
       {{0, kDown, 20, 400}, {0, kMove, 29, 409, kHeld}, {2100, 0, 0, 0}},
       "press free 20 400|drag free 29|long 20 400"},
      {"a free long press with the pointer 10 pixels away",
       {{0, kDown, 20, 400}, {0, kMove, 30, 400, kHeld}, {2100, 0, 0, 0}},
       "press free 20 400|drag free 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Advance(1000);  // no double press across cases
    if (window_.TimerRunning(QELwnd::kTimerLongPress)) window_.StopTimer(QELwnd::kTimerLongPress);
    // Anything this release or the timers before it wrote is wiped by the Clear below, so the case
    // starts with the button up and an empty journal.
    Send(kUp, 0, 0);
    journal_.Clear();
    for (const Step& s : c.steps) {
      Advance(s.wait_ms);
      if (s.message != 0) Send(s.message, s.x, s.y, s.flags);
    }
    // Free presses start this timer too, and many cases end before it expires, so it is stopped
    // here along with the button.
    if (window_.TimerRunning(QELwnd::kTimerLongPress)) window_.StopTimer(QELwnd::kTimerLongPress);
    Send(kUp, 0, 0);  // leave no button down for the next case
    std::string got = journal_.Text();
    // The cleanup release of a case that left the button down.
    EXPECT_EQ(got.substr(0, std::strlen(c.want)), c.want);
  }
}

TEST_F(WindowTest, CountdownsTickAndStop) {
  // Three periods of 100 ms: the timer reports 2, 1 and 0 and then stops by itself, well within
  // the 1000 ms that follow.
  window_.StartTimer(680, 100, 3);
  window_.StartTimer(681, 100, 0);  // below 1: runs until stopped
  Advance(1000);
  const std::string got = journal_.Text();
  // The first 22 characters are the first tick of both timers, 10 characters and a separator each,
  // in the order the timers were started.
  EXPECT_EQ(got.substr(0, 22), "user 680 2|user 681 0|");
  EXPECT_NE(got.find("user 680 0"), std::string::npos);
  // A line with -1 would mean that the countdown ticked once more after reaching 0.
  EXPECT_EQ(got.find("user 680 -1"), std::string::npos);
  EXPECT_FALSE(window_.TimerRunning(680));
  EXPECT_TRUE(window_.TimerRunning(681));
  window_.StopTimer(681);
  EXPECT_FALSE(window_.TimerRunning(681));
  // StartTimer ignores an id outside the countdown range instead of running it without a count.
  window_.StartTimer(600, 100, 3);  // not a countdown id
  EXPECT_FALSE(window_.TimerRunning(600));
}

TEST_F(WindowTest, PressesQueuedDuringADispatchAreDropped) {
  TestWidget button(&journal_, 7, 100, 100, 80, 40);
  window_.AddActiveWidget(&button);
  // The press was stamped before the slow command ended.
  platform::WindowMessage early = PointerMessage(kDown, 120, 110, 0);
  // Moving the clock inside the command makes it last 300 ms of test time, so the message built
  // above is older than the command's end.
  window_.on_command = [&](int, bool) { TestClock().AdvanceMs(300); };
  window_.DispatchCommand(5, 0);
  window_.HandleMessage(early);
  // The press was dropped, so its release has nothing to end and leaves no line either.
  Send(kUp, 120, 110);
  EXPECT_EQ(journal_.Text(), "command 5 0");
  // The same press with a fresh time stamp is taken, which shows that the age of the first one,
  // not its place, was the reason.
  Send(kDown, 120, 110);
  EXPECT_EQ(journal_.Text(), "command 5 0|press 120 110|down 7 120 110");
}

class TakingPage : public QELpage {
 public:
  explicit TakingPage(Journal* j, int takes) : journal(j), takes_(takes) {}
  Journal* journal;
  // Writes its line before answering, so offers that a page turns down are visible too. Returning
  // true ends the dispatch.
  bool OnCommand(int id, bool async) override {
    journal->Add("page " + std::to_string(id) + (async ? " async" : ""));
    return id == takes_;
  }

 private:
  int takes_;
};

TEST_F(WindowTest, DispatchOffersTheShownPagesFirst) {
  TakingPage first(&journal_, 1), second(&journal_, 2);
  window_.SetShownPages({&first, &second});
  window_.DispatchCommand(2, 0);
  window_.DispatchCommand(3, 0);
  // Command 2 is turned down by the first page and taken by the second, so ExecuteCommand does not
  // run for it. Command 3 is turned down by both and falls through to the window.
  EXPECT_EQ(journal_.Text(), "page 2|page 2|page 3|page 3|command 3 0");
}

TEST_F(WindowTest, BlinkingCommandBlocksPressesUntilItEnds) {
  // The id equals that of the command started below, which is how the window finds the widget to
  // blink.
  TestWidget button(&journal_, 1321, 100, 100, 80, 40);
  window_.AddActiveWidget(&button);
  platform::Event release(true, false), started(true, false);
  window_.on_command = [&](int, bool async) {
    if (!async) return;
    started.Set();
    // The limit keeps the worker from blocking for good if release is not set.
    release.Wait(10'000);
  };
  EXPECT_NE(window_.ExecuteAsync(1321, true), 0);
  ASSERT_TRUE(started.Wait(10'000));
  EXPECT_TRUE(window_.async_busy());
  // The worker writes its command line before it sets started, so that line is already in the
  // journal and goes away here.
  journal_.Clear();
  Advance(310);  // two blink ticks
  EXPECT_EQ(journal_.Text(), "paint 1|paint 2");
  journal_.Clear();
  Send(kDown, 120, 110);  // the widget cannot be hit: a free press
  Send(kUp, 120, 110);
  EXPECT_EQ(journal_.Text(), "press free 120 110|release free");
  journal_.Clear();
  release.Set();
  // The worker has to reset the highlight and repaint before it clears the pending command, since
  // the checks below read both as soon as this wait ends.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return window_.pending_command() == 0; }, 10'000));
  EXPECT_FALSE(window_.async_busy());
  EXPECT_EQ(button.highlight(), 0);
  EXPECT_EQ(journal_.Text(), "paint 0");
  Advance(200);  // the blink timer stops with no widget left
  EXPECT_FALSE(window_.TimerRunning(QELwnd::kTimerBlink));
}

TEST_F(WindowTest, SecondAsyncCommandIsRefusedWhileTheFirstRuns) {
  platform::Event release(true, false), started(true, false);
  window_.on_command = [&](int id, bool async) {
    // Only command 10 blocks; anything else returns at once.
    if (!async || id != 10) return;
    started.Set();
    release.Wait(10'000);
  };
  window_.ExecuteAsync(10, false);
  ASSERT_TRUE(started.Wait(10'000));
  // A refused call returns the id of the command still running, 10, and not the one it was given.
  EXPECT_EQ(window_.ExecuteAsync(11, false), 10);  // after half a second of waiting
  release.Set();
  ASSERT_TRUE(testing_support::WaitUntil([&] { return window_.pending_command() == 0; }, 10'000));
  const std::string got = journal_.Text();
  EXPECT_NE(got.find("command 10 0 async"), std::string::npos);
  EXPECT_EQ(got.find("command 11"), std::string::npos);
  // The log line of the worker.
  QELlog* log = GetLog();
  bool found = false;
  // Goes back from the newest entry over at most about 200: with 500 produced, n runs from 500
  // down to 301 and reads entries 499 to 300. Adding 200 to n, rather than subtracting it from the
  // unsigned total, avoids a wrap when fewer entries exist.
  for (std::uint64_t n = log->Produced(); n > 0 && n + 200 > log->Produced(); --n) {
    LogEntry e;
    if (log->ReadEntry(n - 1, e) && std::strcmp(e.text, "Start async execution ID:10.0") == 0) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(WindowWorker, DestroyedWindowWaitsForItsRunningCommand) {
  Journal journal;
  platform::Event release(true, false), started(true, false);
  // Declared after the journal and the events, so it is destroyed before them even when an
  // assertion leaves the test early.
  auto window = std::make_unique<TestWindow>(&journal);
  window->on_command = [&](int, bool async) {
    if (!async) return;
    started.Set();
    release.Wait(10'000);
  };
  window->ExecuteAsync(4, false);
  ASSERT_TRUE(started.Wait(10'000));
  std::atomic<bool> destroyed{false};
  // The destructor blocks in StopWorker until the command returns, and the command waits for this
  // thread to set release. Destroying the window right here would keep that from happening.
  std::thread closer([&] {
    window.reset();
    destroyed = true;
  });
  release.Set();
  closer.join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(journal.Text(), "command 4 0 async");
}

// Holds no window: each test makes a panel of the size it needs, which as a local is gone before
// the clock and the directory.
class PanelWindowTest : public ::testing::Test {
 protected:
  PanelWindowTest() : scoped_(TestClock()) {}
  platform::ScopedClock scoped_;
  testing_support::TempWorkDir dir_;
};

TEST_F(PanelWindowTest, GridAndPlacement) {
  // A cell is the rounded-down share less one pixel, and a margin is half of what remains: 768 /
  // 10 gives 76, so 75 high, and (768 - 10 * 75) / 2 = 9.
  const struct {
    int w, h, cols, rows, cell_w, cell_h, mx, my;
  } grids[] = {{800, 600, 8, 10, 99, 59, 4, 5}, {1024, 768, 8, 10, 127, 75, 4, 9}};
  for (const auto& g : grids) {
    QELpanel panel;
    panel.SetLayout(g.w, g.h, g.cols, g.rows);
    panel.UpdateGrid();
    EXPECT_EQ(panel.cell_width(), g.cell_w);
    EXPECT_EQ(panel.cell_height(), g.cell_h);
    EXPECT_EQ(panel.x_margin(), g.mx);
    EXPECT_EQ(panel.y_margin(), g.my);
  }
  QELpanel panel;
  panel.SetLayout(800, 600, 8, 10);
  panel.UpdateGrid();
  QELwnd popup;
  popup.SetOrigin(50, 20);
  popup.SetContinue(300, 200);
  // From 4096 up a coordinate is a pixel offset from the window's origin: 250 + 50 = 300. The pair
  // -1, -1 stands for the continue point. Other values count cells of the panel's grid, margin
  // included: column 2 is 4 + 2 * 99 = 202, and column 0.5 is 53.5, cut to 53.
  const struct {
    double x, y;
    int px, py;
  } cells[] = {{4096 + 250, 4096 + 10, 300, 30},
               {-1, -1, 300, 200},
               {2, 1, 50 + 202, 20 + 64},
               {0.5, 0, 50 + 53, 20 + 5}};
  for (const auto& c : cells) {
    int px = 0, py = 0;
    popup.CellToPixel(c.x, c.y, &px, &py);
    EXPECT_EQ(px, c.px) << c.x;
    EXPECT_EQ(py, c.py) << c.y;
  }
  int pw = 0, ph = 0;
  // Sizes leave out origin and margin. Zero means one cell, 99 wide, and 2.5 rows of 59 make
  // 147.5, cut to 147.
  popup.SizeToPixel(0, 2.5, &pw, &ph);
  EXPECT_EQ(pw, 99);
  EXPECT_EQ(ph, 147);
  popup.SizeToPixel(4096 + 17, 4096 + 4095, &pw, &ph);
  EXPECT_EQ(pw, 17);
  EXPECT_EQ(ph, 4095);
}

TEST_F(PanelWindowTest, WindowStackPresentAndBackdrops) {
  QELpanel panel;
  panel.SetLayout(240, 140, 8, 10);
  platform::WindowSpec spec;
  spec.width = 240;
  spec.height = 140;
  auto screen = platform::DisplayWindow::CreateHeadless(spec, nullptr);
  ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
  EXPECT_EQ(panel.FrontWindow(), &panel);
  // The panel's picture: a grid the backdrops blur.
  for (int y = 0; y < 140; ++y) {
    for (int x = 0; x < 240; ++x) {
      // White lines two pixels wide every 12 pixels give the blur sharp edges to soften, over
      // colours that differ from place to place.
      const bool line = x % 12 < 2 || y % 12 < 2;
      panel.compose().FillSolid(x, y, 1, 1,
                                line ? ui::Pixel(255, 255, 255, 255) : ui::Pixel(x, y, 90, 255));
    }
  }
  // Zero width and height ask for the whole picture, as the full comparison after the second call
  // shows.
  panel.Present(0, 0, 0, 0);
  std::vector<std::uint32_t> shown(240 * 140);
  screen->ReadShown(shown.data(), 240, 240, 140);
  // Pixel 0 lies on a white line, so a zero there means that nothing of the picture arrived.
  EXPECT_EQ(shown[0], 0u) << "presented while the presenting flag was off";
  panel.SetPresenting(true);
  panel.Present(0, 0, 0, 0);
  screen->ReadShown(shown.data(), 240, 240, 140);
  EXPECT_EQ(0, std::memcmp(shown.data(), panel.compose_bitmap().data(), shown.size() * 4));
  {
    QELwnd popup;
    ASSERT_TRUE(popup.CreateSystemWindow(screen.get()));
    EXPECT_EQ(panel.FrontWindow(), &popup);
    EXPECT_EQ(panel.WindowCount(), 2u);
    ui::Bitmap ground(60, 40);
    // Half transparent, so the blurred picture still shows through where the ground is laid over
    // it.
    ground.Fill(ui::Pixel(0, 0, 128, 128));
    // One case passes zero width and height for the whole area. The last rectangle would end at
    // (320, 180), beyond the 240 x 140 picture, so it has to be cut at the border.
    const struct {
      const char* name;
      int radius;
      int x, y, w, h;
      const ui::Bitmap* ground;
    } backdrops[] = {
        {"backdrop_r10_rect", 10, 60, 30, 120, 80, nullptr},
        {"backdrop_r5_whole_with_ground", 5, 0, 0, 0, 0, &ground},
        {"backdrop_no_blur", 0, 20, 20, 60, 40, &ground},
        {"backdrop_rect_outside", 10, 200, 100, 120, 80, nullptr},
    };
    for (const auto& b : backdrops) {
      SCOPED_TRACE(b.name);
      popup.PrepareBackground(b.ground, b.radius, b.x, b.y, b.w, b.h);
      EXPECT_TRUE(golden::Matches(b.name, popup.compose_bitmap()));
    }
  }
  EXPECT_EQ(panel.FrontWindow(), &panel);
  EXPECT_EQ(panel.WindowCount(), 1u);
}

TEST_F(PanelWindowTest, BackdropBlursOnThreeThreadsWhenWide) {
  // Above 1024 pixels the three channels run on three threads: the same picture.
  QELpanel panel;
  panel.SetLayout(1280, 64, 8, 2);
  platform::WindowSpec spec;
  spec.width = 1280;
  spec.height = 64;
  auto screen = platform::DisplayWindow::CreateHeadless(spec, nullptr);
  std::vector<std::uint32_t> picture(1280 * 64);
  // Scrambles the index so that neighbouring pixels differ and a mixed-up channel or row shows.
  // The OR sets alpha to 255: index 1 gives 0xFF9E3779.
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = 0xFF000000u | (i * 2654435761u >> 8);
  // The picture goes straight to the screen, not through the panel, so the backdrop has to be
  // taken from what the screen shows.
  screen->Present(picture.data(), 1280, 0, 0, 1280, 64);
  ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
  panel.PrepareBackground(nullptr, 5, 100, 10, 1000, 40);
  ui::Bitmap want(1280, 64);
  std::memcpy(want.data(), picture.data(), picture.size() * 4);
  // Both bitmaps start as the picture. The full comparison below therefore also demands that
  // pixels outside the rectangle stay as they were.
  ui::Bitmap scratch = want;
  // The reference blurs the three colour channels one after another on this thread and leaves
  // alpha alone.
  for (int c = 0; c < 3; ++c)
    ui::BlurChannel(scratch.Channel(c), want.Channel(c), 100, 10, 1000, 40, 5, 1280);
  EXPECT_EQ(0, std::memcmp(want.data(), panel.compose_bitmap().data(), picture.size() * 4));
}

// A panel whose asynchronous command waits for a relaxed go: nothing orders what the
// user-interface thread did before the go with what the worker does after it.
class GatedPanel : public QELpanel {
 public:
  // The worker spins on this class's own go flag, so it must have ended before the members are
  // destroyed.
  ~GatedPanel() override { StopWorker(); }
  std::atomic<bool> started{false}, go{false};

 protected:
  void ExecuteCommand(int, int, bool async) override {
    if (!async) return;
    // The default memory order lets the test thread see what the worker did up to here; just the
    // way back, through go, is left unordered.
    started.store(true);
    while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
};

TEST_F(PanelWindowTest, APresentOnTheUiThreadIsOrderedWithTheWorkersRepaint) {
  // A page shown while a blinking command runs presents the whole picture on the
  // user-interface thread; the command's end then repaints its widget on the worker. Only the
  // window's drawing lock orders the two (the thread sanitizer reports any gap).
  GatedPanel panel;
  panel.SetLayout(240, 140, 8, 10);
  platform::WindowSpec spec;
  spec.width = 240;
  spec.height = 140;
  auto screen = platform::DisplayWindow::CreateHeadless(spec, nullptr);
  ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
  panel.background().FillSolid(0, 0, 240, 140, ui::Pixel(20, 40, 60, 255));
  // Placed in pixels through the 4096 offset: 80 x 40 at (40, 30). The id 5 ties it to the command
  // started below.
  QELwidget* button = panel.AddWidget(4096 + 40, 4096 + 30, 4096 + 80, 4096 + 40, "", "", 5,
                                      "ID_FIELD", 0, true);
  panel.SetPresenting(true);
  panel.PaintWidgets();
  // Taken before the command starts, so any later repaint raises the count above it.
  const int painted = button->paint_count();
  ASSERT_NE(panel.ExecuteAsync(5, true), 0);
  ASSERT_TRUE(testing_support::WaitUntil([&] { return panel.started.load(); }, 10'000));
  panel.Present(0, 0, 0, 0);
  panel.go.store(true, std::memory_order_relaxed);
  // The pending command is cleared after the worker's repaint, so from here on the widget, the
  // composed picture and the screen can be read on this thread.
  ASSERT_TRUE(testing_support::WaitUntil([&] { return panel.pending_command() == 0; }, 10'000));
  EXPECT_GT(button->paint_count(), painted);
  std::vector<std::uint32_t> shown(240 * 140);
  screen->ReadShown(shown.data(), 240, 240, 140);
  EXPECT_EQ(0, std::memcmp(shown.data(), panel.compose_bitmap().data(), shown.size() * 4));
}

}  // namespace
