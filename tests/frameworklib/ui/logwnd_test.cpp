#include "frameworklib/ui/logwnd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/automation/test_support.h"
#include "frameworklib/log.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "platform/clock.h"
#include "platform/display_window.h"

namespace {

platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

class LogPanel : public QELpanel {
 public:
  using QELpanel::Dispatch;
  int monitors = 0;

 protected:
  void ToggleMonitor(int) override { ++monitors; }
};

class LogWindowTest : public ::testing::Test {
 protected:
  void Make(int window_width) {
    panel_ = std::make_unique<LogPanel>();
    panel_->SetLayout(800, 600, 8, 10);
    panel_->SetWindowSize(static_cast<std::int16_t>(window_width), 600);
    panel_->UpdateGrid();
    platform::WindowSpec spec;
    spec.width = window_width + 800;
    screen_ = platform::DisplayWindow::CreateHeadless(spec, nullptr);
    ASSERT_TRUE(panel_->CreateSystemWindow(screen_.get()));
    panel_->CreateLogWindow();
    log_ = panel_->log_window();
    ASSERT_NE(log_, nullptr);
  }
  void Send(std::uint32_t message, int x, int y) {
    platform::WindowMessage m = platform::PointerMessage(
        message, x, y, message == platform::kWmLButtonUp ? 0 : platform::kMkLButton);
    panel_->Dispatch(m);
  }
  static void Lines(int n) {
    for (int i = 0; i < n; ++i) LogPrint(GetLog(), 0, "line %d", i);
  }

  platform::ScopedClock scoped_{TestClock()};
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELapp app_;
  std::unique_ptr<LogPanel> panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
  QELlogwnd* log_ = nullptr;
};

TEST_F(LogWindowTest, DockedBesideAWiderScreenHiddenOnTheLayoutsOwn) {
  Make(1024);
  EXPECT_TRUE(log_->draw());
  EXPECT_EQ(log_->x(), 800);
  Make(800);
  EXPECT_FALSE(log_->draw());
  // A leftward swipe on the panel pulls it over; a rightward one on it puts it away.
  Send(platform::kWmLButtonDown, 700, 300);
  Send(platform::kWmMouseMove, 300, 300);
  Send(platform::kWmLButtonUp, 300, 300);
  EXPECT_TRUE(log_->draw());
  EXPECT_EQ(log_->x(), 0);
  Send(platform::kWmLButtonDown, 100, 300);
  Send(platform::kWmMouseMove, 350, 300);
  Send(platform::kWmLButtonUp, 350, 300);
  EXPECT_FALSE(log_->draw());
  EXPECT_EQ(log_->x(), 800);
  // Embedded by a page: light, its own rectangle.
  panel_->ShowLogWindow(10, 20, 300, 240);
  EXPECT_TRUE(log_->light());
  EXPECT_EQ(log_->visible_lines(), 20);
  panel_->DockLogWindow();
  EXPECT_FALSE(log_->light());
  EXPECT_EQ(log_->visible_lines(), 50);
}

TEST_F(LogWindowTest, StaysAbovePanelPicturesPresentedOverIt) {
  // The screen as presented at a point: the log window's light ground, or the panel's own.
  const auto shown_at = [&](int x, int y) {
    std::vector<std::uint32_t> pixels(800 * 600);
    screen_->ReadShown(pixels.data(), 800, 800, 600);
    return pixels[static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)] & 0xFFFFFFu;
  };
  Make(800);
  panel_->compose().FillSolid(0, 0, 800, 600, 0xFF102030u);
  panel_->SetPresenting(true);
  panel_->ShowLogWindow(10, 20, 300, 240);
  ASSERT_EQ(shown_at(305, 255), 0xF0F0F0u);
  // A page shown whole presents the panel's picture, which holds no log: the log shows again at
  // the next timer, though no line came.
  panel_->Present(0, 0, 0, 0);
  log_->OnTimer();
  EXPECT_EQ(shown_at(305, 255), 0xF0F0F0u);
  panel_->Present(300, 250, 20, 20);
  log_->OnTimer();
  EXPECT_EQ(shown_at(305, 255), 0xF0F0F0u);
  // Docked, it leaves the panel's picture there.
  panel_->DockLogWindow();
  EXPECT_EQ(shown_at(305, 255), 0x102030u);
}

// The picture the remote panel and the web's remote page receive shows the log where the
// operator's screen shows it: embedded by a page, pulled over the panel, and gone once docked.
TEST_F(LogWindowTest, TheRemotePictureShowsTheLogWhereTheScreenDoes) {
  const auto shown_at = [&](int x, int y) {
    std::vector<std::uint32_t> pixels(800 * 600);
    screen_->ReadShown(pixels.data(), 800, 800, 600);
    return pixels[static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)] & 0xFFFFFFu;
  };
  constexpr std::uint32_t kNotPanel = 1;
  const auto remote_at = [](int x, int y) {
    const Picture p = PublishedPicture::Front().Copy();
    if (x >= p.width || y >= p.height) return 0xFFFFFFFFu;
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, p.pixels.data() + (static_cast<std::size_t>(y) * p.width + x) * 4, 4);
    return pixel & 0xFFFFFFu;
  };
  const struct {
    const char* placement;
    std::function<void()> place;
    std::uint32_t expected;  // at (305, 255); kNotPanel: the log's, not the panel's
  } steps[] = {
      {"embedded", [&] { panel_->ShowLogWindow(10, 20, 300, 240); }, 0xF0F0F0u},
      {"panel presented over it", [&] { panel_->Present(0, 0, 0, 0), log_->OnTimer(); },
       0xF0F0F0u},
      {"docked", [&] { panel_->DockLogWindow(); }, 0x102030u},
      {"pulled over the panel",
       [&] {
         Send(platform::kWmLButtonDown, 700, 300);
         Send(platform::kWmMouseMove, 300, 300);
         Send(platform::kWmLButtonUp, 300, 300);
       },
       kNotPanel},
      {"docked again", [&] { panel_->DockLogWindow(); }, 0x102030u},
  };
  PublishedPicture::Front().Clear();
  Make(800);
  panel_->compose().FillSolid(0, 0, 800, 600, 0xFF102030u);
  panel_->SetPresenting(true);
  panel_->Present(0, 0, 0, 0);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.placement);
    step.place();
    if (step.expected == kNotPanel) {
      EXPECT_NE(shown_at(305, 255), 0x102030u);
    } else {
      EXPECT_EQ(shown_at(305, 255), step.expected);
    }
    EXPECT_EQ(remote_at(305, 255), shown_at(305, 255));
    EXPECT_EQ(remote_at(600, 400), shown_at(600, 400));
  }
}

TEST_F(LogWindowTest, FollowsNewLinesUntilDraggedAndAgainAtTheEnd) {
  Make(800);
  log_->ShowOverPanel();
  Lines(120);
  const int shown = log_->shown_count();
  EXPECT_EQ(log_->first_shown(), shown - 50);
  EXPECT_FALSE(log_->scrolled());
  // Dragging the contents down by 120 pixels shows 10 older lines and stops following.
  Send(platform::kWmLButtonDown, 300, 200);
  Send(platform::kWmMouseMove, 300, 320);
  Send(platform::kWmLButtonUp, 300, 320);
  EXPECT_EQ(log_->first_shown(), shown - 60);
  EXPECT_TRUE(log_->scrolled());
  Lines(5);
  EXPECT_EQ(log_->first_shown(), shown - 60) << "the view stays";
  // Back to the newest line: following again.
  Send(platform::kWmLButtonDown, 300, 300);
  Send(platform::kWmMouseMove, 300, 120);  // 15 lines: the 5 new ones are in view
  Send(platform::kWmLButtonUp, 300, 120);
  EXPECT_FALSE(log_->scrolled());
  Lines(3);
  EXPECT_EQ(log_->first_shown(), log_->shown_count() - 50);
  // A double click jumps to the oldest entry.
  Send(platform::kWmLButtonDblClk, 300, 300);
  Send(platform::kWmLButtonUp, 300, 300);
  EXPECT_EQ(log_->first_shown(), 0);
}

TEST_F(LogWindowTest, ButtonsByLevelMarkerAndMonitors) {
  Make(800);
  log_->ShowOverPanel();
  const auto monitors_shown = [&] { return log_->buttons()[1].visible; };
  app_.SetLogin("op", 3, false, 0);
  Send(platform::kWmLButtonDown, 797, 20);
  Send(platform::kWmLButtonUp, 797, 20);
  EXPECT_FALSE(monitors_shown());
  EXPECT_FALSE(log_->draw()) << "the corner docks it";
  log_->ShowOverPanel();
  app_.SetLogin("svc", 4, false, 0);
  Send(platform::kWmLButtonDown, 797, 20);
  Send(platform::kWmLButtonUp, 797, 20);
  EXPECT_TRUE(monitors_shown());
  log_->ShowOverPanel();
  automation_test::LogCapture capture;
  Send(platform::kWmLButtonDown, 700, 180);  // "Insert marker"
  Send(platform::kWmLButtonUp, 700, 180);
  EXPECT_EQ(capture.Count(std::string(100, '-')), 1);
  Send(platform::kWmLButtonDown, 700, 20);  // "QELauto Monitor"
  Send(platform::kWmLButtonUp, 700, 20);
  EXPECT_EQ(panel_->monitors, 1);
  Send(platform::kWmLButtonDown, 700, 600 - 30);  // "Close log"
  EXPECT_FALSE(log_->draw());
}

TEST_F(LogWindowTest, RedrawsAtMostEveryHundredMilliseconds) {
  Make(1024);
  const int before = log_->draws();
  for (int step = 0; step < 10; ++step) {
    Lines(200);
    for (int t = 0; t < 4; ++t) {
      TestClock().AdvanceMs(25);
      panel_->RunTimers();
    }
  }
  EXPECT_LE(log_->draws() - before, 11);
  EXPECT_GE(log_->draws() - before, 5);
}

}  // namespace
