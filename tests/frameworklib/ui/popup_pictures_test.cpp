// Pictures of the screen with each pop-up and keyboard shown, and with the log window in each of
// its placements, against golden files (PLX_UPDATE_GOLDEN=1 writes missing or changed ones).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/log.h"
#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/fonts.h"
#include "support/golden.h"
#include "frameworklib/ui/logwnd.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/popups.h"
#include "frameworklib/ui/widget.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "support/temp_dir.h"

namespace {

platform::FakeClock& TestClock() {
  static platform::FakeClock& clock = *new platform::FakeClock;  // the logger outlives tests
  return clock;
}

ui::Bitmap Shown(const platform::DisplayWindow& screen, int w, int h) {
  ui::Bitmap b(w, h);
  screen.ReadShown(b.data(), w, w, h);
  return b;
}

// Every pop-up ends as soon as its picture has been taken.
class PicturePanel : public QELpanel {
 public:
  using QELpanel::Dispatch;
  ui::Bitmap picture;

 protected:
  void OnPopupReady(QELwnd& window) override {
    picture = window.compose_bitmap();
    window.EndModal(-2);
  }
};

class FloatPage : public QELpage {
 public:
  using QELpage::QELpage;
  void Build(QELpage*) override {
    ClearControls();
    AddControls(1, 0, 0, 4096 + 10, 4096 + 10, 4096 + 120, 4096 + 50, nullptr, UI_BUTTON, 40,
                "ID_F", "Float", nullptr);
  }
};

// The Default skin of the source tree, its fonts and images loaded.
void UseDefaultSkin(QELpanel& panel) {
  panel.LoadFonts();
  panel.LoadSkinImages();
  panel.SetBackground(nullptr);
}

class PicturesTest : public ::testing::Test {
 protected:
  PicturesTest() : scoped_(TestClock()) {
    namespace fs = std::filesystem;
    fs::create_directories("Skins");
    fs::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    QELfonts::Instance().Clear();
    QELpage::ClearRegistry();
    panel_.SetLayout(800, 600, 8, 10);
    panel_.UpdateGrid();
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    EXPECT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    UseDefaultSkin(panel_);
    panel_.SetPresenting(true);
  }
  ~PicturesTest() override {
    QELpage::ClearRegistry();
    QELfonts::Instance().Clear();
  }

  testing_support::TempWorkDir dir_;
  platform::ScopedClock scoped_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELapp app_;
  PicturePanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
  std::int16_t number_ = 12;
  QELparm numeric_{
      "Pic.Number", std::int16_t{-100}, std::int16_t{50}, std::int16_t{100}, &number_, 0, "%.0lf"};
  char text_[32] = "abc";
  QELparm text_parm_{"Pic.Text", "abc", text_, 0, "%s", nullptr};
  std::uint8_t choice_ = 1;
  const char* choices_[5] = {"Cotton", "Silk", "Polyester", "Wool", nullptr};
  QELparm choice_parm_{"Pic.Fabric", std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}, &choice_, 0,
                       choices_,     "%.0lf"};
};

// Brightness (0 to 255) of a pixel of a picture.
int Brightness(const ui::Bitmap& b, int x, int y) {
  const std::uint32_t p = b.Row(y)[x];
  return static_cast<int>((((p >> 16) & 0xFF) * 299 + ((p >> 8) & 0xFF) * 587 + (p & 0xFF) * 114) /
                          1000);
}

// Each pop-up over the panel's own screen. The framework draws the texts of the pop-ups and the
// keyboard in black, so the ground right beside each text must be light for it to be read.
TEST_F(PicturesTest, EachPopUpAndKeyboard) {
  FloatPage page("Float");
  const char* two[] = {"<Yes>", "<No>", nullptr};
  const char* one[] = {"<OK>", nullptr};
  struct Point {
    int x, y;
  };
  struct Case {
    const char* golden;
    std::function<void()> open;
    std::vector<Point> beside_text;
  };
  const std::vector<Case> cases = {
      {"popup_confirm", [&] { panel_.ConfirmBox("Start the cleaning now?", two, nullptr); },
       {{330, 240}, {720, 300}}},
      {"popup_error",
       [&] { panel_.ErrorBox("Carriage motor fault", "Drive error 501", two, nullptr); },
       {{330, 240}, {720, 300}, {630, 400}}},
      {"popup_info", [&] { panel_.InfoBox("The job has been printed.", one, nullptr); },
       {{330, 240}, {720, 300}}},
      {"popup_floating_page", [&] { panel_.ShowFloatingPage("Float", 3, 2); }, {{200, 110}}},
      {"popup_option_list",
       [&] {
         QELwidget anchor;
         anchor.left = 200, anchor.top = 120, anchor.width = 160, anchor.height = 50;
         QELpopup list(anchor, "Fabric", choice_parm_.Options(), &choice_parm_, 35);
         list.Run();
       },
       {{215, 127}, {340, 135}, {330, 162}, {330, 197}, {330, 232}, {330, 267}}},
      {"keyboard_numeric", [&] { panel_.EditParameter("Number", &numeric_, false); },
       {{200, 30}, {420, 95}}},
      {"keyboard_text", [&] { panel_.EditParameter("Text", &text_parm_, false); },
       {{200, 30}, {400, 95}}},
      {"keyboard_password", [&] { panel_.EditParameter("Password", &text_parm_, true); },
       {{200, 30}, {400, 95}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    panel_.RestoreBackground(0, 0, 0, 0);
    panel_.Present(0, 0, 0, 0);
    const ui::Bitmap panel_picture = Shown(*screen_, 800, 600);
    panel_.picture = ui::Bitmap();
    c.open();
    ASSERT_FALSE(panel_.picture.empty()) << c.golden << ": no pop-up";
    EXPECT_TRUE(golden::Matches(c.golden, panel_.picture, 8, 60)) << c.golden;
    for (const Point& p : c.beside_text) {
      EXPECT_GE(Brightness(panel_.picture, p.x, p.y), 170) << p.x << "," << p.y;
    }
    if (std::string(c.golden) == "popup_option_list") {
      // The ground is laid evenly over the whole screen: the top-left corner is veiled as the
      // rest of the panel is, not covered by a tile of its own.
      const auto veiled = [&](int x, int y) {
        return static_cast<double>(Brightness(panel_.picture, x, y)) /
               std::max(Brightness(panel_picture, x, y), 1);
      };
      EXPECT_LT(veiled(5, 5), 1.0);
      EXPECT_NEAR(veiled(5, 5), veiled(700, 500), 0.1);
    }
  }
}

TEST_F(PicturesTest, LogWindowPlacements) {
  struct Case {
    const char* golden;
    int window_width;
    std::function<void(QELpanel&)> place;
  };
  const std::vector<Case> cases = {
      {"logwnd_docked_beside", 1024, [](QELpanel&) {}},
      {"logwnd_over_the_panel", 800, [](QELpanel& p) { p.ShowLogWindow(0, 0, 800, 600); }},
      {"logwnd_embedded", 800, [](QELpanel& p) { p.ShowLogWindow(10, 20, 300, 240); }},
  };
  for (const Case& c : cases) {
    PicturePanel panel;
    panel.SetLayout(800, 600, 8, 10);
    panel.SetWindowSize(static_cast<std::int16_t>(c.window_width), 600);
    panel.UpdateGrid();
    platform::WindowSpec spec;
    spec.width = c.window_width + 800;
    auto screen = platform::DisplayWindow::CreateHeadless(spec, nullptr);
    ASSERT_TRUE(panel.CreateSystemWindow(screen.get()));
    UseDefaultSkin(panel);
    panel.CreateLogWindow();
    // Enough lines of this test that no earlier line is in view.
    for (int i = 0; i < 80; ++i) LogPrint(GetLog(), 0, "placement line %d", i);
    c.place(panel);
    LogPrint(GetLog(), 0, "placement line 80");  // the window follows the end
    panel.log_window()->Draw();
    EXPECT_TRUE(golden::Matches(c.golden, Shown(*screen, spec.width, 600), 8, 60)) << c.golden;
  }
}

// The rows of a picture that differ from another's inside a rectangle: where text was drawn.
std::vector<int> InkRows(const ui::Bitmap& with, const ui::Bitmap& without, int left, int right) {
  std::vector<int> rows;
  for (int y = 0; y < with.height(); ++y) {
    for (int x = left; x < right; ++x) {
      if (with.Row(y)[x] != without.Row(y)[x]) {
        rows.push_back(y);
        break;
      }
    }
  }
  return rows;
}

// Runs of consecutive rows: the lines of text.
int Bands(const std::vector<int>& rows) {
  int bands = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (i == 0 || rows[i] != rows[i - 1] + 1) ++bands;
  return bands;
}

// An error box holds six lines of message inside its frame, each line whole, and none of them
// meets the footnote below; a seventh is cut.
TEST_F(PicturesTest, ErrorBoxHoldsSixLinesAboveItsFootnote) {
  const char* ok[] = {"<OK>", nullptr};
  const auto take = [&](const char* message, const char* footnote) {
    panel_.picture = ui::Bitmap();
    panel_.ErrorBox(message, footnote, ok, nullptr);
    return panel_.picture;
  };
  // On an 800 x 600 layout the 760 x 350 frame stands at (20, 65); the text column is
  // 320 to 750.
  constexpr int kFrameTop = 65, kFrameBottom = 65 + 350, kLeft = 320, kRight = 750;
  const ui::Bitmap empty = take("", nullptr);
  const ui::Bitmap note = take("", "Drive error 501");
  const std::vector<int> note_rows = InkRows(note, empty, kLeft, kRight);
  ASSERT_FALSE(note_rows.empty());
  const struct {
    const char* message;
    const char* footnote;
  } cases[] = {
      {"Line one|Line two|Line three|Line four|Line five|Line six", "Drive error 501"},
      {"Line one|Line two|Line three|Line four|Line five|Line six", nullptr},
      {"Line one|Line two|Line three|Line four|Line five|Line six|Line seven", nullptr},
      {"Line one|Line two|Line three|Line four|Line five|Line six|Line seven", "Drive error 501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message + std::string(c.footnote != nullptr ? " with footnote" : ""));
    const ui::Bitmap shown = take(c.message, c.footnote);
    const std::vector<int> rows =
        InkRows(shown, c.footnote != nullptr ? note : empty, kLeft, kRight);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(Bands(rows), 6);
    EXPECT_GT(rows.front(), kFrameTop + 10);
    EXPECT_LT(rows.back(), kFrameBottom - 10);
    if (c.footnote != nullptr) {
      EXPECT_LT(rows.back(), note_rows.front());
    }
  }
}

}  // namespace
