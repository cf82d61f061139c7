/*
 * Drives the shell's window through its handlers and reads the outcome back from its getters and
 * from the files it writes. Presses, releases and keys are direct calls, and time moves when a
 * test advances the clock and runs the due timers, so a count of seconds here is exact. Target
 * folders must be created before StartShell, which reads them. A test that starts several shells
 * ends each with ExitInstance and a reset before the next one starts.
 */
#include "shell/shell_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "shell_fixture.h"

namespace {

using shell::ShellButton;

class ShellWindowTest : public ShellFixture {
 protected:
  // A member, so that it is already in place when a test body calls StartShell.
  FakeFbwf fbwf_;
  // Presses two pixels inside the button's top left corner, at its present place. The id must
  // belong to an existing button.
  void Press(int id) {
    const ShellButton* b = window().Button(id);
    window().OnLButtonDown(b->left() + 2, b->top() + 2);
  }
  // Lets go at the point Press used, moved right by dx. With dx 0 the release is over the button;
  // the tests pass 500 to land well beside it.
  void Release(int id, int dx = 0) {
    const ShellButton* b = window().Button(id);
    window().OnLButtonUp(b->left() + 2 + dx, b->top() + 2);
  }
  // Advances the clock in one step and runs the due timers once, so a timer that fell due several
  // times still ticks once. Tests that count ticks therefore loop over Tick(1000) instead of
  // calling Tick(5000).
  void Tick(int ms) {
    clock_.AdvanceMs(ms);
    window().RunDueTimers();
  }
};

// The first fifteen buttons form five rows of three, 99 pixels apart across and 59 down, measured
// from the bottom edge: at 800x600 button 6 is at top 301 and button 17 at 537. Buttons 11, 10 and
// 18 hang from the right edge instead, so several screen sizes are needed to tell the two anchors
// apart.
TEST_F(ShellWindowTest, PlacesTheButtonsAsOneTable) {
  const struct {
    int W, H;
  } screens[] = {{1024, 768}, {1920, 1080}, {800, 600}};
  for (const auto& s : screens) {
    SCOPED_TRACE(std::to_string(s.W) + "x" + std::to_string(s.H));
    StartShell("-no_start -size=" + std::to_string(s.W) + "x" + std::to_string(s.H));
    const struct {
      int id, left, top, width, height;
    } want[] = {
        {6, 6, s.H - 299, 97, 51},  {7, 105, s.H - 299, 97, 51},  {3, 204, s.H - 299, 97, 51},
        {4, 6, s.H - 240, 97, 51},  {5, 105, s.H - 240, 97, 51},  {8, 204, s.H - 240, 97, 51},
        {1, 6, s.H - 181, 97, 51},  {2, 105, s.H - 181, 97, 51},  {9, 204, s.H - 181, 97, 51},
        {12, 6, s.H - 122, 97, 51}, {13, 105, s.H - 122, 97, 51}, {14, 204, s.H - 122, 97, 51},
        {17, 6, s.H - 63, 97, 51},  {15, 105, s.H - 63, 97, 51},  {16, 204, s.H - 63, 97, 51},
        {11, s.W - 400, s.H - 63, 295, 51}, {10, s.W - 103, s.H - 63, 97, 51},
        {18, s.W - 200, 50, 190, 30},
    };
    for (const auto& w : want) {
      SCOPED_TRACE(w.id);
      const ShellButton* b = window().Button(w.id);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->left(), w.left);
      EXPECT_EQ(b->top(), w.top);
      EXPECT_EQ(b->width(), w.width);
      EXPECT_EQ(b->height(), w.height);
    }
    // The button's window ends one pixel before its placed size: x -1 ends 7 pixels before
    // the right edge.
    const ShellButton* b10 = window().Button(10);
    // At width 1024 the button starts at 921 and is 97 wide: x 1016 is still inside, 1017 is not.
    EXPECT_TRUE(b10->Contains(s.W - 8, s.H - 62));
    EXPECT_FALSE(b10->Contains(s.W - 7, s.H - 62));
    app_->ExitInstance();
    app_.reset();
  }
}

TEST_F(ShellWindowTest, TargetListFillsColumnsOfThirtyPixelRows) {
  // Twenty folders for an expected count of 21: one target is there without being made here.
  // Adding 100 gives all names the same length, so name order is also number order.
  for (int i = 1; i < 21; ++i) platform::CreateDirectories("targets/t" + std::to_string(100 + i));
  StartShell("-no_start -size=1024x768");
  ASSERT_EQ(app_->targets().size(), 21u);
  // (768 - 150) / 30 = 20 rows: the 21st target opens a second column 190 pixels to the left.
  const ShellButton* first = window().Button(shell::kFirstTargetId);
  const ShellButton* twentieth = window().Button(shell::kFirstTargetId + 19);
  const ShellButton* last = window().Button(shell::kFirstTargetId + 20);
  EXPECT_EQ(first->left(), 1024 - 200);
  EXPECT_EQ(first->top(), 80);
  // Row n, counted from 1, has its top at 50 + 30n: the first is at 80, the twentieth at 650. The
  // next target starts again at 80 in the new column.
  EXPECT_EQ(twentieth->top(), 20 * 30 + 50);
  EXPECT_EQ(last->left(), 1024 - 390);
  EXPECT_EQ(last->top(), 80);
  EXPECT_FALSE(first->centred());
}

// The second pass adds a folder before its shell starts, which raises the count from one target to
// two.
TEST_F(ShellWindowTest, ChangeTargetButtonOnlyWithTwoTargets) {
  for (int targets : {1, 2}) {
    SCOPED_TRACE(targets);
    if (targets == 2) platform::CreateDirectories("targets/1 Other");
    StartShell("-no_start");
    EXPECT_TRUE(window().Button(1)->visible());
    EXPECT_EQ(window().Button(shell::kChangeTargetId)->visible(), targets == 2);
    app_->ExitInstance();
    app_.reset();
  }
}

// The sum is kept to eight bits per channel, so bright fills wrap to dark borders: 140 + 64 = 204
// and 50 + 64 = 114, but 255 + 64 = 319, less 256, gives 63.
TEST_F(ShellWindowTest, ColourStatesBorderIsFillPlus64) {
  const struct {
    int state;
    int fill[3];
    int border[3];
  } cases[] = {{0, {140, 140, 140}, {204, 204, 204}},
               {1, {255, 255, 255}, {63, 63, 63}},
               {2, {255, 50, 50}, {63, 114, 114}},
               {3, {255, 255, 50}, {63, 63, 114}},
               {4, {50, 255, 50}, {114, 63, 114}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const shell::ButtonColours got = shell::ButtonColour(c.state);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(got.fill[i], c.fill[i]);
      EXPECT_EQ(got.border[i], c.border[i]);
    }
  }
}

TEST_F(ShellWindowTest, LongPressOnceOnTheFifthTickThenTheClickOnRelease) {
  platform::CreateDirectories("targets/1 Other");
  StartShell("-no_start");
  // Held 6 s on the change-target button: the list opens once, between 4 and 5 s.
  Press(shell::kChangeTargetId);
  for (int s = 0; s < 4; ++s) Tick(1000);
  EXPECT_FALSE(window().target_list_shown());
  Tick(1000);
  EXPECT_TRUE(window().target_list_shown());
  // The list is hidden while the button stays held, so that a long press firing again on the sixth
  // tick would show.
  window().ShowTargetList(false, false);
  Tick(1000);
  EXPECT_FALSE(window().target_list_shown());
  Release(shell::kChangeTargetId);

  // A click on the autostart toggle: released over it runs it, released beside it does not.
  Press(10);
  Release(10);
  EXPECT_EQ(dir_.Read("autostart"), "ON");
  EXPECT_EQ(window().Button(10)->state(), 4);
  Press(10);
  // This release is beside the button. Had the toggle run, the file would no longer read ON.
  Release(10, 500);
  EXPECT_EQ(dir_.Read("autostart"), "ON");
  // A second press starts the count again.
  Press(shell::kChangeTargetId);
  Tick(3000);
  Release(shell::kChangeTargetId);
  Press(shell::kChangeTargetId);
  Tick(3000);
  EXPECT_FALSE(window().target_list_shown());
  Release(shell::kChangeTargetId);
}

TEST_F(ShellWindowTest, OpenTargetListSwallowsTheNextActionAndKey) {
  platform::CreateDirectories("targets/1 Other");
  StartShell("-no_start");
  window().OnTargetSelect(shell::kChangeTargetId);
  // With the list open the key only closes it, so no autostart file appears. The same letter in
  // upper case then reaches the toggle.
  window().OnChar('a');
  EXPECT_FALSE(window().target_list_shown());
  EXPECT_FALSE(platform::FileExists("autostart"));
  window().OnChar('A');
  EXPECT_EQ(dir_.Read("autostart"), "ON");
  window().OnChar(27);
  EXPECT_TRUE(window().closed());
}

TEST_F(ShellWindowTest, StatusLineBlinksErrorsAndExpiresOthers) {
  StartShell("-no_start");
  window().SetStatus("note", false, 0);
  Tick(2000);
  EXPECT_FALSE(window().blink_phase());
  // Expiry goes by the age on the clock, not by the number of ticks: at 18 s the note is still
  // shown, at 20 s it is gone. An error outlasts the 60 s below.
  Tick(16000);
  EXPECT_TRUE(window().status_visible());
  Tick(2000);  // 20 s
  EXPECT_FALSE(window().status_visible());
  window().SetStatus("fault", true, 0);
  for (int i = 0; i < 30; ++i) Tick(2000);
  EXPECT_TRUE(window().status_visible());
  EXPECT_TRUE(window().status_is_error());
  // A pause holds the thread on the clock.
  const std::int64_t before = platform::MonotonicMs();
  window().SetStatus("wait", false, 3000);
  EXPECT_EQ(platform::MonotonicMs() - before, 3000);
}

TEST_F(ShellWindowTest, StatusRectangleFollowsTheButtons) {
  StartShell("-no_start -size=1000x800");
  // With the buttons shown the line starts 31 pixels above their first row, which is at height -
  // 299. Without them it moves down to 86 pixels above the bottom edge.
  EXPECT_EQ(window().StatusRect().top, 800 - 330);
  window().ShowButtons(false);
  EXPECT_EQ(window().StatusRect().left, 66);
  EXPECT_EQ(window().StatusRect().top, 714);
}

TEST_F(ShellWindowTest, BackgroundClicksCountTheCursorAndEveryFifthDoubleClickCalibrates) {
  StartShell("-no_start");
  window().ShowButtons(false);
  EXPECT_EQ(window().cursor_count(), -1);
  window().OnLButtonDown(500, 300);
  EXPECT_TRUE(window().Button(1)->visible());
  EXPECT_EQ(window().cursor_count(), 0);
  for (int i = 0; i < 4; ++i) window().OnLButtonDblClk();
  EXPECT_EQ(window().double_click_count(), 4);
  EXPECT_EQ(window().status_text(), "");
  // The fifth double click sets the count back to 0 and starts the calibration, which fails here
  // for want of a file. The failure appears both as an error status and as a log line.
  window().OnLButtonDblClk();
  EXPECT_EQ(window().double_click_count(), 0);
  EXPECT_EQ(window().status_text(), "the specified file was not found");
  EXPECT_TRUE(window().status_is_error());
  EXPECT_EQ(dir_.Read("error.log"), "the specified file was not found\r\n");
  // Two presses close in time and place are one double click.
  Tick(1000);
  window().OnLButtonDown(10, 10);
  // No time has passed and the point is only 2 and 1 pixels away, so the window itself makes a
  // double click of two plain presses.
  window().OnLButtonDown(12, 11);
  EXPECT_EQ(window().double_click_count(), 1);
}

TEST_F(ShellWindowTest, SetStateOrTextWithTheSameValueAsksNoRedraw) {
  ShellButton b(true);
  // A new button is already in state 0, so the first call changes nothing. The result tells the
  // caller whether a redraw is due.
  EXPECT_FALSE(b.SetState(0));
  EXPECT_TRUE(b.SetState(3));
  EXPECT_FALSE(b.SetState(3));
  EXPECT_TRUE(b.SetText("x"));
  EXPECT_FALSE(b.SetText("x"));
}

// Covers zero, negative and huge sizes. 100000x100000 would be ten thousand million pixels, so the
// requested size has to be limited before a surface is made from it.
TEST_F(ShellWindowTest, OddSizesGiveAWindowTheDrawingCanHold) {
  for (const char* size : {"-size=0x0", "-size=-5x-5", "-size=100000x100000"}) {
    SCOPED_TRACE(size);
    StartShell(std::string("-no_start ") + size);
    const ui::Bitmap& surface = window().surface();
    EXPECT_TRUE(ui::BitmapSizeAllowed(surface.width(), surface.height()));
    EXPECT_GE(surface.width(), 1);
    EXPECT_GE(surface.height(), 1);
    app_->ExitInstance();
    app_.reset();
  }
}

// Each change draws again only the part of the window it concerns: the status line for a status
// and the 2-s tick, a button for its press, release and colour, the whole window when the buttons
// come or go; a value set again draws nothing. What is shown after these partial paints is what
// a whole paint shows.
TEST_F(ShellWindowTest, ChangesRepaintOnlyWhatTheyConcern) {
  constexpr int W = 800, H = 600;
  StartShell("-no_start -size=800x600");
  std::vector<shell::ShellWindow::Rect> painted;
  window().SetPaintObserver([&](const shell::ShellWindow::Rect& r) { painted.push_back(r); });
  using R = std::tuple<int, int, int, int>;
  const auto as_tuple = [](const shell::ShellWindow::Rect& r) {
    return R{r.left, r.top, r.right, r.bottom};
  };
  // The painted rectangle is one pixel short of the placed size on the right and bottom: button 6
  // at 800x600 gives 6, 301, 102, 351.
  const auto button = [&](int id) {
    const ShellButton* b = window().Button(id);
    return R{b->left(), b->top(), b->left() + b->width() - 1, b->top() + b->height() - 1};
  };
  const R status{5, H - 330, W, H};
  const struct {
    const char* what;
    std::function<void()> change;
    // SetStatus paints by itself, while the other changes only mark an area that waits for
    // UpdateWindow.
    bool painted_at_once;  // before the loop's idle paint
    std::vector<R> want;
  } cases[] = {
      {"nothing pending", [] {}, false, {}},
      {"status text", [&] { window().SetStatus("note", false, 0); }, true, {status}},
      {"target poll tick", [&] { Tick(500); }, false, {}},
      {"status tick", [&] { Tick(1500); }, false, {status}},
      {"error status", [&] { window().SetStatus("fault", true, 0); }, true, {status}},
      {"press", [&] { Press(6); }, false, {button(6)}},
      {"release beside", [&] { Release(6, 500); }, false, {button(6)}},
      {"autostart colour", [&] { window().OnChar('a'); }, false, {button(10)}},
      {"same colour again", [&] { window().Button(10)->SetState(4); }, false, {}},
      {"same caption again",
       [&] { window().Button(11)->SetText(window().Button(11)->caption()); }, false, {}},
      {"hidden buttons", [&] { window().ShowButtons(false); }, false, {R{0, 0, W, H}}},
  };
  // The cases build on each other and must keep their order: the ticks of 500 and 1500 ms together
  // make the 2 s of the status timer, a release needs the press before it, and the repeated state
  // 4 needs the autostart toggle.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    painted.clear();
    c.change();
    std::vector<R> got;
    for (const auto& r : painted) got.push_back(as_tuple(r));
    EXPECT_EQ(got, c.painted_at_once ? c.want : std::vector<R>{});
    // The list is not cleared before this, so a change that was painted at once must not be
    // painted a second time here.
    window().UpdateWindow();
    got.clear();
    for (const auto& r : painted) got.push_back(as_tuple(r));
    EXPECT_EQ(got, c.want);
  }
  // Two changes before the idle paint are painted together: the bounds of both.
  window().ShowButtons(true);
  // Uses up the whole-window paint that showing the buttons asked for, so that only the two
  // presses are recorded.
  window().UpdateWindow();
  painted.clear();
  Press(13);
  Press(14);
  window().UpdateWindow();
  ASSERT_EQ(painted.size(), 1u);
  // Buttons 13 and 14 are neighbours in one row, so the bounds run from 105 to 300 across and 478
  // to 528 down, with the gap between them included.
  EXPECT_EQ(as_tuple(painted[0]), (R{std::get<0>(button(13)), std::get<1>(button(13)),
                                     std::get<2>(button(14)), std::get<3>(button(14))}));

  const auto shown = [&] {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(W) * H);
    window().display()->ReadShown(pixels.data(), W, W, H);
    return pixels;
  };
  // Must be read before InvalidateAll, as the full paint replaces what the partial ones left on
  // the display.
  const std::vector<std::uint32_t> partial = shown();
  window().InvalidateAll();
  window().UpdateWindow();
  EXPECT_TRUE(partial == shown());
}

// At height 120 the row formula gives (120 - 150) / 30 = -1, yet each column still has to take one
// row. The second target therefore opens a second column, at 320 - 390 = -70, partly off the left
// edge.
TEST_F(ShellWindowTest, ScreenBelow180PixelsStillListsTargets) {
  platform::CreateDirectories("targets/1 Other");
  StartShell("-no_start -size=320x120");
  EXPECT_EQ(window().Button(shell::kFirstTargetId)->top(), 80);
  EXPECT_EQ(window().Button(shell::kFirstTargetId + 1)->left(), 320 - 390);
}

}  // namespace
