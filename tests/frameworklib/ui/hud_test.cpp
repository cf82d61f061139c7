/*
 * Drives overlay windows, the on-screen layout editor and the trace graph through a panel attached
 * to a headless display window. The tests feed pointer and key messages to the panel's Dispatch,
 * or call the windows directly, and read back positions, recorded events, saved layout files and
 * pixels. Time comes from one shared fake clock, except for the graph's sampler thread, which runs
 * on the real timer. Steps within a test build on each other, so moving a click changes what later
 * checks see.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/parm_registry.h"
#include "frameworklib/ui/hudwnd.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qelgraph.h"
#include "frameworklib/ui/uieditor.h"
#include "frameworklib/ui/widget.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace {

platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

class TestPanel : public QELpanel {
 public:
  using QELpanel::Dispatch;
  using QELpanel::UpdatePages;
};

// Turns the base class's callbacks into strings in one list, so a test checks the order of events
// as well as their contents.
class ProbeHud : public HUDwnd {
 public:
  std::vector<std::string> events;
  int refreshes = 0;
  void DrawBackground(QELdc& dc) override {
    DrawTabs(dc, {"LOG", "RUN", "x1"}, {false, true, false});
    Text(dc, "near black", 5, 40, 100, 54, DT_LEFT, kNearBlack);
  }
  void DrawContent(QELdc&) override {
    // Full paints are left out, so the count shows only the repaints caused by the timer step.
    if (!full_paint()) ++refreshes;
  }
  void OnBodyClick(int, int x, int y) override {
    events.push_back("body " + std::to_string(x) + "," + std::to_string(y));
  }
  void SelectTab(int index) override { events.push_back("tab " + std::to_string(index)); }
};

class MenuPage : public QELpage {
 public:
  using QELpage::QELpage;
  // Adds to the target it is handed, which may be a page that includes this one, and so does not
  // clear the target's controls first. Positions and sizes carry an offset of 4096: this button
  // covers x 600 to 750 and y 500 to 560.
  void Build(QELpage* target) override {
    target->AddControls(1, 0, 0, 4096 + 600, 4096 + 500, 4096 + 150, 4096 + 60, nullptr, UI_BUTTON,
                        30, "ID_MENU", "Menu", nullptr);
  }
};

class EditPage : public QELpage {
 public:
  using QELpage::QELpage;
  int commands = 0;
  bool hide = false;
  void Build(QELpage* target) override {
    target->ClearControls();
    target->AddControls(1, 0, 0, 4096 + 100, 4096 + 100, 4096 + 150, 4096 + 60, nullptr, UI_BUTTON,
                        20, "ID_EDIT", "Edit", nullptr);
    target->AddControls(1, 0, 0, 4096 + 300, 4096 + 100, 4096 + 150, 4096 + 60, nullptr, UI_BUTTON,
                        21, "ID_HIDDEN", "Hidden", nullptr);
    target->IncludePage("Menu", 0);
  }
  // Runs as part of a page update, so setting hide shows no effect until UpdatePages is called.
  void Update(bool) override {
    if (hide) GetWidget(21)->Show(false);
  }
  bool OnControl(int, bool) override {
    ++commands;
    return true;
  }
};

class HudTest : public ::testing::Test {
 protected:
  HudTest() : scoped_(TestClock()) {
    // Tests register pages by the address of their own locals, so the registry is emptied here and
    // in the destructor to keep one test's pages out of the next.
    QELpage::ClearRegistry();
    panel_.SetLayout(800, 600, 8, 10);
    panel_.UpdateGrid();
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    panel_.SetPresenting(true);
  }
  ~HudTest() override { QELpage::ClearRegistry(); }
  void Send(std::uint32_t message, int x, int y, int flags = platform::kMkLButton) {
    platform::WindowMessage m = platform::PointerMessage(message, x, y, flags);
    panel_.Dispatch(m);
  }
  void Click(int x, int y) {
    Send(platform::kWmLButtonDown, x, y);
    Send(platform::kWmLButtonUp, x, y, 0);
  }

  // Members are destroyed in reverse order: screen and panel first, then the parameter registry
  // and the clock they ran under, and the working directory last.
  testing_support::TempWorkDir dir_;
  platform::ScopedClock scoped_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  TestPanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
};

TEST_F(HudTest, OpensFromTheEdgesClosesDragsAndClicks) {
  ProbeHud hud;
  // Negative coordinates count from the far edges: with a width of 200 on the 800 pixel layout,
  // -10 gives x = 590, and y becomes 600 - 10 - 100 = 490.
  hud.Open(-10, -10, 200, 100, "Probe");
  EXPECT_EQ(hud.x(), 800 - 10 - 200);
  EXPECT_EQ(hud.y(), 600 - 10 - 100);
  hud.Open(0, 0, 50, 50, "Again");  // already open: nothing changes
  EXPECT_EQ(hud.width(), 200);
  const int x0 = hud.x(), y0 = hud.y();
  Click(x0 + 10, y0 + 25);
  // The leftmost tab is index 0; its range was stored right to left.
  Click(x0 + 200 - 10 - 4, y0 + 8);  // inside "x1", the rightmost
  EXPECT_EQ(hud.events, (std::vector<std::string>{"body 10,25", "tab 2"}));
  Send(platform::kWmLButtonDown, x0 + 60, y0 + 10);  // the bar: a drag
  Send(platform::kWmMouseMove, x0 + 40, y0 - 20);
  Send(platform::kWmLButtonUp, x0 + 40, y0 - 20, 0);
  // Only the difference between press and move counts: from (60, 10) to (40, -20) is a shift of
  // -20 and -30.
  EXPECT_EQ(hud.x(), x0 - 20);
  EXPECT_EQ(hud.y(), y0 - 30);
  // Refreshes come from the panel's loop every 500 ms.
  TestClock().AdvanceMs(500);
  // Walks a copy of the list, so an overlay that opens or closes in its timer cannot invalidate
  // the iteration.
  for (HUDwnd* o : std::vector<HUDwnd*>(panel_.overlays())) o->RunTimers();
  EXPECT_EQ(hud.refreshes, 1);
  // Black is transparent, near-black is seen.
  ui::Bitmap picture(800, 600);
  picture.Fill(0xFF00FF00u);
  panel_.ComposeOverlays(picture);
  EXPECT_EQ(picture.Row(hud.y() + 98)[hud.x()], 0xFF00FF00u) << "a corner outside the rounding";
  EXPECT_NE(picture.Row(hud.y() + 50)[hud.x() + 100], 0xFF00FF00u);
  Click(hud.x() + 10, hud.y() + 10);
  EXPECT_FALSE(hud.IsOpen());
  EXPECT_TRUE(panel_.overlays().empty());
  hud.Close();  // closing a closed overlay does nothing
}

TEST_F(HudTest, UiEditorSelectsRestylesSavesAndRemovesOverrides) {
  EditPage page;
  MenuPage menu;
  QELpage::Register(&page, "Edit");
  QELpage::Register(&menu, "Menu");
  ASSERT_TRUE(panel_.ShowPage("Edit"));
  // The dereferenced temporary is an lvalue that lives until the call is over, so it can bind to a
  // non-const reference. The key is F4, which switches the editor on here and off again at the
  // end.
  panel_.Dispatch(*std::make_unique<platform::WindowMessage>(
      platform::KeyMessage(platform::kWmKeyDown, platform::kVkF1 + 3)));
  UIeditor* editor = panel_.editor();
  ASSERT_TRUE(editor->Active());
  EXPECT_EQ(editor->x(), 810);
  EXPECT_EQ(editor->LineText(1).rfind("Page: Edit", 0), 0u);

  Click(170, 130);  // selects, does not act
  EXPECT_EQ(editor->SelectionId(), 20);
  EXPECT_EQ(page.commands, 0);
  EXPECT_EQ(editor->LineText(UIeditor::kPosX), "POS X: 100     ");
  editor->ClickLine(18);  // UI_SHADOW
  EXPECT_NE(panel_.widget_table()[20].style() & UI_SHADOW, 0u);
  EXPECT_TRUE(editor->LineOn(UIeditor::kRemoveOverride)) << editor->LineText(24);
  editor->ClickLine(UIeditor::kSaveLayout);
  const std::string file =
      platform::ReadTextFile(panel_.skin().folder() + "/Layout/Edit.pld").value_or("");
  // The file keeps the raw values with their offset: 4096 + 100 = 4196 for both coordinates, then
  // 4246 for the width of 150 and 4156 for the height of 60.
  EXPECT_NE(file.find("ID_EDIT 4196 4196 4246 4156 "), std::string::npos) << file;
  EXPECT_NE(file.find("UI_SHADOW"), std::string::npos) << file;
  editor->ClickLine(UIeditor::kRemoveOverride);
  EXPECT_EQ(panel_.widget_table()[20].style() & UI_SHADOW, 0u);
  editor->Paint();
  EXPECT_FALSE(editor->LineOn(UIeditor::kRemoveOverride));

  // A drag of the selection moves it; the release shows the page with the override.
  Send(platform::kWmLButtonDown, 170, 130);
  Send(platform::kWmMouseMove, 190, 140);
  Send(platform::kWmLButtonUp, 190, 140, 0);
  // The pointer went from (170, 130) to (190, 140), so the control moves from (100, 100) by 20 and
  // 10.
  EXPECT_EQ(panel_.widget_table()[20].left, 120);
  EXPECT_EQ(panel_.widget_table()[20].top, 110);
  // The arrow keys move it by a pixel.
  panel_.Dispatch(*std::make_unique<platform::WindowMessage>(
      platform::KeyMessage(platform::kWmKeyDown, platform::kVkRight)));
  EXPECT_EQ(panel_.widget_table()[20].left, 121);

  // A control of the included menu page is saved into the menu page's own file.
  Click(670, 530);
  ASSERT_EQ(editor->SelectionId(), 30)
      << panel_.widget_table()[30].left << "," << panel_.widget_table()[30].top << " "
      << panel_.widget_table()[30].active;
  editor->ClickLine(UIeditor::kPosX);
  editor->ClickLine(UIeditor::kSaveLayout);
  EXPECT_NE(platform::ReadTextFile(panel_.skin().folder() + "/Layout/Menu.pld")
                .value_or("")
                .find("ID_MENU 4696 4596"),
            std::string::npos);

  // SHOW_ALL_WIDGETS keeps widgets the page hides visible while the editor is active.
  page.hide = true;
  panel_.UpdatePages(false);
  EXPECT_FALSE(panel_.widget_table()[21].visible);
  // The page's Update still calls Show(false) on the next pass; the editor's switch has to win
  // over it.
  editor->ClickLine(UIeditor::kShowAllWidgets);
  panel_.UpdatePages(false);
  EXPECT_TRUE(panel_.widget_table()[21].visible);

  panel_.Dispatch(*std::make_unique<platform::WindowMessage>(
      platform::KeyMessage(platform::kWmKeyDown, platform::kVkF1 + 3)));
  EXPECT_FALSE(editor->Active());
  Click(170, 130);
  EXPECT_EQ(page.commands, 1) << "widgets act again";
}

}  // namespace

namespace {

class GraphTest : public HudTest {};

TEST_F(GraphTest, SamplesInPercentOfTheRangeAndRefusesEmptyRanges) {
  QELgraph graph;
  std::int32_t speed = 1500, centre = 0;
  EXPECT_TRUE(graph.AddTrace("Speed", &speed, 0, 3000, 0));
  EXPECT_TRUE(graph.AddTrace("Centre", &centre, -50, 50, 0));
  EXPECT_FALSE(graph.AddTrace("Flat", &centre, 10, 10, 0)) << "would divide by zero";
  EXPECT_FALSE(graph.AddTrace("Upside", &centre, 10, -10, 0));
  graph.Open(10, 10);
  EXPECT_FALSE(graph.running());
  graph.OnSampleTimer();
  EXPECT_EQ(graph.samples(), 0u) << "RUN must be pressed first";
  graph.SelectTab(1);
  ASSERT_TRUE(graph.running());
  graph.SelectTab(9);  // 10 ms: the sampler's timer is re-armed
  EXPECT_EQ(graph.period(), 10);
  // The sampler thread paces itself; wait for a few samples on the real timer.
  for (int i = 0; i < 500 && graph.samples() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait gives up after 500 sleeps of 10 ms, about 5 seconds, so a sampler that does not run
  // fails here instead of hanging the test.
  ASSERT_GE(graph.samples(), 3u);
  graph.SelectTab(1);  // stopped
  // Both values lie halfway in their ranges, 1500 in 0 to 3000 and 0 in -50 to 50, so both traces
  // sample as 50.
  EXPECT_EQ(graph.SampleAt(0, 0), 50);
  EXPECT_EQ(graph.SampleAt(1, 0), 50);
  EXPECT_EQ(graph.PlotY(50), QELgraph::kPlotHeight / 2 - 50 * QELgraph::kPlotHeight / 200);
  graph.Paint();
  graph.SelectTab(12);  // sample mode
  graph.Paint();
  graph.Close();
  EXPECT_FALSE(graph.IsOpen());
  // A null name and variable make this the call that empties the trace list, unlike the refused
  // ranges above.
  graph.AddTrace(nullptr, nullptr, 0, 0, 0);
  EXPECT_TRUE(graph.Traces().empty());
}

}  // namespace
