#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>

#include "frameworklib/parm.h"
#include "frameworklib/parm_registry.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "support/golden.h"
#include "platform/display_window.h"
#include "support/temp_dir.h"

namespace {

constexpr int kPx = 4096;

// Pixels of the w x h block at the picture's top that differ from the block dy rows below it.
int DifferingFromBelow(const ui::Bitmap& pic, int w, int h, int dy) {
  int differing = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) differing += pic.At(x, y) != pic.At(x, y + dy);
  }
  return differing;
}

class WidgetPaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories("Skins");
    fs::copy(std::string(PLX_SOURCE_DIR) + "/data/Skins/Default", "Skins/Default",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    QELfonts::Instance().Clear();
    panel_.SetLayout(800, 600, 8, 10);
    screen_ = platform::DisplayWindow::CreateHeadless(platform::WindowSpec{}, nullptr);
    ASSERT_TRUE(panel_.CreateSystemWindow(screen_.get()));
    panel_.LoadFonts();
    panel_.LoadSkinImages();
    panel_.SetBackground(nullptr);
    app_.SetLogin("operator", 2, false, 0);
  }
  void TearDown() override { QELfonts::Instance().Clear(); }

  QELwidget& Add(int x, int y, int w, int h, const char* caption, std::uint32_t style,
                 QELparm* parm = nullptr) {
    widgets_.emplace_back();
    QELwidget& widget = widgets_.back();
    widget.Setup(&panel_, kPx + x, kPx + y, w != 0 ? kPx + w : 0, h != 0 ? kPx + h : 0, caption,
                 nullptr, static_cast<int>(widgets_.size()), "ID", style, parm);
    widget.active = true;
    return widget;
  }
  // The region of the compose surface that the widgets were drawn into.
  ui::Bitmap Picture(int w, int h) {
    panel_.RestoreBackground(0, 0, 0, 0);
    for (QELwidget& widget : widgets_) widget.Repaint();
    ui::Bitmap out(w, h);
    QELdc dc(&out);
    dc.CopyFrom(panel_.compose_bitmap(), 0, 0, w, h);
    return out;
  }

  testing_support::TempWorkDir dir_;
  ParmRegistry registry_{ParmRegistry::Options{.start_saver_thread = false}};
  ScopedParmRegistry use_registry_{registry_};
  QELapp app_;
  QELpanel panel_;
  std::unique_ptr<platform::DisplayWindow> screen_;
  std::list<QELwidget> widgets_;
};

// One row per kind, one column per state: enabled, disabled, on / pressed, highlighted, above
// the user's level.
TEST_F(WidgetPaintTest, KindsAndStates) {
  const std::uint32_t kinds[] = {
      UI_BUTTON | UI_FONT_SMALL | UI_CENTER,
      UI_BUTTON | UI_FONT_SMALL | UI_LEFT | 1,
      UI_BUTTON | UI_FONT_SMALL | UI_LEFT | UI_THREE_STATE | 2 | UI_VERTICAL_BARS,
      UI_BUTTON | UI_FONT_SMALL | UI_CENTER | UI_LED_ROUND | UI_ICON_RIGHT | 3,
      UI_PLAIN | UI_FONT_MEDIUM | UI_LEFT,
  };
  int row = 0;
  for (std::uint32_t kind : kinds) {
    const int y = 4 + 52 * row++;
    for (int state = 0; state < 5; ++state) {
      const std::uint32_t level = state == 4 ? (5u << UI_LEVEL_SHIFT) : 0;
      QELwidget& w = Add(4 + 120 * state, y, 112, 48, "Start", kind | level);
      if (state == 1) w.Enable(false);
      if (state == 2) w.SetValue(1);
      if (state == 3) w.SetHighlight(1);
    }
  }
  const int y = 4 + 52 * row;
  std::uint8_t v = 0;
  QELparm parm("Paint.Speed", std::uint8_t{0}, std::uint8_t{42}, std::uint8_t{200}, &v, 0, nullptr,
               "%.0lf m/min");
  Add(4, y, 150, 60, "Speed", UI_INPUT | UI_FONT_SMALL, &parm);
  QELwidget& off = Add(164, y, 150, 60, "Off", UI_INPUT | UI_FONT_SMALL);
  off.Enable(false);
  off.Printf("%s", "n/a");
  Add(330, y + 10, 0, 0, "Ready", UI_LED | UI_FONT_SMALL | UI_LEFT | 1);
  Add(440, y + 10, 0, 0, "Fault", UI_LED | UI_FONT_SMALL | UI_RIGHT | 2).SetLed(1, 0, false);
  QELwidget& bar = Add(4, y + 70, 300, 30, "", UI_SCROLLBAR);
  bar.scroll_total = 10, bar.scroll_page = 4, bar.scroll_pos = 3;
  QELwidget& vbar = Add(320, y + 70, 30, 120, "", UI_SCROLLBAR);
  vbar.scroll_total = 3, vbar.scroll_page = 5;
  QELwidget& two = Add(370, y + 70, 150, 60, "Upper\nLower", UI_BUTTON | UI_FONT_SMALL | UI_LEFT);
  (void)two;
  QELwidget& cols = Add(4, y + 140, 300, 30, "A|B|C", UI_PLAIN | UI_FONT_SMALL | UI_LEFT);
  const int stops[] = {(80 << 16), (80 << 16) | DT_CENTER, DT_RIGHT, 0};
  cols.SetColumns(stops);
  EXPECT_TRUE(golden::Matches("widget_kinds_states", Picture(600, y + 200), 48, 200));
}

// A label in the huge font whose text is too wide is drawn in the largest font that fits: the
// same picture as a plain label in that font.
TEST_F(WidgetPaintTest, LeftFitStepsTheFontDown) {
  QELwidget& fit = Add(0, 0, 120, 40, "Temperature", UI_PLAIN | UI_FONT_HUGE | UI_LEFT_FIT);
  QELdc dc;
  int fitted = 1;
  for (int slot = 5; slot > 1; --slot) {
    dc.SelectFontSlot(slot);
    if (dc.GetTextSize(fit.main_text().c_str(), -1).cx <= 110) {
      fitted = slot;
      break;
    }
  }
  ASSERT_LT(fitted, 5);
  QELwidget& plain = Add(0, 50, 120, 40, "Temperature",
                         UI_PLAIN | (static_cast<std::uint32_t>(fitted) << 3) | UI_LEFT);
  fit.SetFillColour(255, 255, 255, 255);
  plain.SetFillColour(255, 255, 255, 255);
  EXPECT_EQ(DifferingFromBelow(Picture(120, 90), 120, 40, 50), 0);
}

// A button's caption too wide for it is drawn whole in the largest smaller font that fits (the
// same picture as that button in that font), never cut; one that fits keeps its own font.
TEST_F(WidgetPaintTest, ButtonCaptionTooWideStepsTheFontDown) {
  const struct {
    const char* caption;
    std::uint32_t font;  // the font the caption is given
  } cases[] = {{"Environment", 0}, {"Environment", UI_FONT_MEDIUM}, {"Heads", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caption) + " font " + std::to_string(c.font));
    widgets_.clear();
    QELwidget& button = Add(0, 0, 96, 56, c.caption, UI_BUTTON | c.font);
    QELdc dc;
    dc.SelectFontSlot(static_cast<int>(c.font >> 3));
    const int room = 96 - 2 * 7;  // inside the button's text margins
    const bool too_wide = dc.GetTextSize(button.main_text().c_str(), -1).cx > room;
    int fitted = static_cast<int>(c.font >> 3);
    if (too_wide) {
      for (fitted = fitted == 0 ? 2 : fitted - 1; fitted > 1; --fitted) {
        dc.SelectFontSlot(fitted);
        if (dc.GetTextSize(button.main_text().c_str(), -1).cx <= room) break;
      }
    }
    EXPECT_EQ(too_wide, std::string(c.caption) == "Environment");
    QELwidget& fixed =
        Add(0, 60, 96, 56, c.caption, UI_BUTTON | (static_cast<std::uint32_t>(fitted) << 3));
    button.SetFillColour(255, 255, 255, 255);
    fixed.SetFillColour(255, 255, 255, 255);
    EXPECT_EQ(DifferingFromBelow(Picture(96, 116), 96, 56, 60), 0);
  }
}

// A button's caption too wide for it even in the tiny font is broken at a space onto the two
// lines of a two-line caption (the same picture as the button given those lines): in the largest
// font, small at most, where both lines fit, and there the longest first line; a caption without
// a space stays one line.
TEST_F(WidgetPaintTest, ButtonCaptionTooWideForTinyWraps) {
  const struct {
    const char* caption;
    const char* drawn_as;
    std::uint32_t drawn_font;
  } cases[] = {
      {"Pressure roll 0.0\xB0", "Pressure roll\n0.0\xB0", UI_FONT_SMALL},
      {"Pressure roll on 0.0\xB0", "Pressure roll\non 0.0\xB0", UI_FONT_SMALL},
      {"Pressure rolls setpoint", "Pressure rolls\nsetpoint", UI_FONT_TINY},
      {"Unbreakabletemperaturereading", "Unbreakabletemperaturereading", UI_FONT_TINY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    widgets_.clear();
    QELwidget& button = Add(0, 0, 86, 78, c.caption, UI_BUTTON | UI_FONT_MEDIUM);
    QELwidget& fixed = Add(0, 80, 86, 78, c.drawn_as, UI_BUTTON | c.drawn_font);
    button.SetFillColour(255, 255, 255, 255);
    fixed.SetFillColour(255, 255, 255, 255);
    EXPECT_EQ(DifferingFromBelow(Picture(86, 158), 86, 78, 80), 0);
  }
}

// An input field bound to a number draws a readout a page writes into it, as an unbound field
// draws the same text, until the field takes its parameter's text again; the parameter keeps
// its value for the command that reads it.
TEST_F(WidgetPaintTest, BoundFieldDrawsTheReadoutUntilEdited) {
  std::int32_t target = 0;
  QELparm parm("Paint.Target", std::int32_t{-100000}, std::int32_t{5}, std::int32_t{100000},
               &target, 0, "%.0lf");
  constexpr std::uint32_t kField = UI_INPUT | UI_FONT_SMALL;
  const auto field = [&](QELparm* bound, const char* readout) {
    widgets_.clear();
    QELwidget& w = Add(0, 0, 150, 60, "Position", kField, bound);
    if (readout != nullptr) w.Printf("%s", readout);
    return Picture(150, 60);
  };
  const auto same = [](const ui::Bitmap& a, const ui::Bitmap& b) {
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) differing += a.At(x, y) != b.At(x, y);
    return differing == 0;
  };
  const ui::Bitmap live = field(nullptr, "1234");
  const ui::Bitmap typed = field(nullptr, "5");
  ASSERT_FALSE(same(live, typed));
  EXPECT_TRUE(same(field(&parm, nullptr), typed)) << "before any readout: the parameter";
  EXPECT_TRUE(same(field(&parm, "1234"), live)) << "the readout";
  EXPECT_EQ(widgets_.back().DrawnValue(), L"1234");
  EXPECT_EQ(parm.Value(), 5);
  widgets_.back().RefreshValue();
  EXPECT_EQ(widgets_.back().DrawnValue(), L"5");
  widgets_.back().Printf("%s", "5");
  widgets_.back().Printf("%s", "1234");
  EXPECT_EQ(widgets_.back().DrawnValue(), L"1234");

  // An option's text is a translation key: drawn translated, never as the raw key.
  std::uint8_t on = 0;
  const char* const kOptions[] = {"<Disabled>", "<Enabled>", nullptr};
  QELparm option("Paint.Option", std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{1}, &on, 0,
                 kOptions, "%.0lf");
  widgets_.clear();
  EXPECT_EQ(Add(0, 0, 150, 60, "Mode", kField, &option).DrawnValue(), L"Disabled");
}

// A value wider than its field is drawn smaller, whole: values that differ only in their first
// character draw differently (cut on the left, they drew the same).
TEST_F(WidgetPaintTest, ValueTooWideForItsFieldIsDrawnSmallerNotCut) {
  constexpr std::uint32_t kReadout = UI_INPUT | UI_SMALL | UI_RIGHT | UI_FONT_TINY;
  const auto drawn = [&](const char* value) {
    widgets_.clear();
    Add(0, 0, 75, 50, "Total time", kReadout).Printf("%s", value);
    return Picture(75, 50);
  };
  const auto differing = [](const ui::Bitmap& a, const ui::Bitmap& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) n += a.At(x, y) != b.At(x, y);
    return n;
  };
  EXPECT_GT(differing(drawn("10:00:00:00"), drawn("70:00:00:00")), 0);
  EXPECT_GT(differing(drawn("1234"), drawn("7234")), 0) << "a value that fits";
}

// A colour the page set survives each text change: Translate's 0 is no colour, not black.
TEST_F(WidgetPaintTest, TextChangeKeepsThePagesColour) {
  QELwidget& label = Add(0, 0, 200, 30, "Winder ready", UI_PLAIN | UI_FONT_SMALL);
  label.SetTextColour(255, 255, 0);
  for (const char* text : {"Winder not ready", "<Winder> not ready"}) {
    SCOPED_TRACE(text);
    label.Printf("%s", text);
    EXPECT_TRUE(label.text_colour_set());
    EXPECT_EQ(label.text_colour(), 0x00FFFFu);
  }
}

// A shown page: a group frame with caption and LED drawn into the background, the caption whole
// over the frame's top line, and widgets placed on the grid inside it.
TEST_F(WidgetPaintTest, PageWithGroupFrame) {
  class FramePage : public QELpage {
   public:
    void Build(QELpage* target) override {
      ClearControls();
      target->AddControls(1, 0, 0, 0.3, 0.6, 3.4, 2.2, nullptr,
                          static_cast<int>(UI_GROUP | UI_FONT_SMALL | UI_LED_ROUND | 1), 40,
                          "ID_FRAME", "Heads", nullptr);
      target->AddControls(3, 1.05, 0, 0.4, 1, 1, 1, nullptr,
                          static_cast<int>(UI_BUTTON | UI_FONT_SMALL | UI_CENTER), 41, "ID_H",
                          "One", "Two", "Three", nullptr);
      target->AddControls(1, 0, 0, 0.4, 2.1, 3, 0, nullptr,
                          static_cast<int>(UI_LED | UI_FONT_SMALL | UI_BOTTOMLEFT | 1), 44,
                          "ID_READY", "Ready", nullptr);
    }
  };
  QELpage::ClearRegistry();
  FramePage page;
  ASSERT_TRUE(QELpage::Register(&page, "FramePage"));
  ASSERT_TRUE(panel_.ShowPage("FramePage"));
  ui::Bitmap out(400, 200);
  QELdc dc(&out);
  dc.CopyFrom(panel_.compose_bitmap(), 0, 0, 400, 200);
  EXPECT_TRUE(golden::Matches("page_group_frame", out, 48, 200));
  QELpage::ClearRegistry();
}

}  // namespace
