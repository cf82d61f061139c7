/*
 * Draws one day of logged temperature and humidity as two stacked plots, with a scroll bar that
 * picks the day. Paint loads the day list when needed and puts the fixed scales on the window's
 * background, while Update lays the selected day's curves over them and writes the date. Both
 * share days_, selected_ and painted_, so Update does nothing until Paint has stored a window and
 * found at least one day. A scroll command changes selected_ and redraws through Update alone,
 * without repainting the scales.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "app/core/plx_app_core.h"
#include "frameworklib/ui/qeldc.h"
#include "frameworklib/ui/qelwnd.h"
#include "frameworklib/ui/ui_style.h"
#include "frameworklib/ui/widget.h"
#include "frameworklib/utils.h"
#include "platform/clock.h"
#include "platform/font_engine.h"
#include "ui/info_pages.h"

namespace {

constexpr double kPx = 4096;  // a position or size of 4096 + n is n pixels
constexpr int kPlotWidth = 96 * EnvGraph::kSlotWidth;
constexpr std::uint32_t kBlack = ui::Pixel(0, 0, 0, 255);

constexpr std::uint32_t Grey(int v) { return ui::Pixel(v, v, v, 255); }

// The scale font: the skin's sans face at 12 pixels, made once and kept.
std::shared_ptr<platform::Font> ScaleFont() {
  static const std::shared_ptr<platform::Font> font =
      platform::FontEngine::Instance().CreateFont("DejaVu Sans", 12);
  return font;
}

void Text(QELdc& dc, const char* text, int left, int top, int right, int bottom, int format) {
  ui::Rect r{left, top, right, bottom};
  // The rectangles are lower than the font: the text is laid from their top and not cut.
  dc.DrawText(text, -1, &r, format | DT_SINGLELINE | DT_NOCLIP);
}

}  // namespace

namespace EnvGraph {

// Temperature takes 9 pixels a degree with 15 at yb, humidity 5 pixels a percent with 30 at yb.
// Rows grow downwards, so 20 degrees lies at yb - 45 and 50 % at yb - 100. Scales and curves both
// go through here, which keeps them aligned.
int Row(int kind, int value, int yb) {
  return kind == 0 ? yb - 9 * (value - 15) : yb - 5 * (value - 30);
}

void DrawFrame(QELdc& dc, int kind, int x0, int yb) {
  dc.SelectFontObject(ScaleFont());
  dc.SetTextColor(0);
  const int x = x0 + 1;
  if (kind == 0) {
    // Each band fills the degree below t, and its shade deepens away from the untinted 22 to 28
    // range: g is 220 at t = 22 and 130 at t = 16.
    for (int t = 22; t >= 16; --t) {
      const int g = 220 - 15 * (22 - t);
      dc.FillSolid(x, Row(0, t, yb), kPlotWidth, 9, ui::Pixel(255, g, g, 255));
    }
    for (int t = 28; t <= 36; ++t) {
      // These bands fill the degree above t, hence Row of t + 1.
      const int g = 220 - 15 * (t - 28);
      dc.FillSolid(x, Row(0, t + 1, yb), kPlotWidth, 9, ui::Pixel(g, g, 255, 255));
    }
    // Grid lines come after the bands, which would otherwise cover them.
    for (int t = 15; t <= 37; ++t) dc.FillSolid(x, Row(0, t, yb), kPlotWidth, 1, Grey(220));
  } else {
    for (int h = 55; h >= 31; --h) {
      const int g = 220 - 8 * (55 - h);
      dc.FillSolid(x, Row(1, h, yb), kPlotWidth, 5, ui::Pixel(g, 255, 255, 255));
    }
    for (int h = 30; h <= 70; ++h) dc.FillSolid(x, Row(1, h, yb), kPlotWidth, 1, Grey(220));
  }
  char text[16];
  for (int k = 0; k <= 24; ++k) {
    // An hour is four of the 96 slots, so this fixed 24 matches the curves only while kSlotWidth
    // is 6.
    const int hx = x0 + 24 * k;
    dc.FillSolid(hx, yb - kHeight, 1, kHeight, Grey(160));
    std::snprintf(text, sizeof text, "%d", k);
    Text(dc, text, hx - 7, yb, hx + 8, yb + 10, DT_CENTER);
  }
  if (kind == 0) {
    for (int t = 15; t <= 35; t += 5) {
      const int y = Row(0, t, yb);
      std::snprintf(text, sizeof text, "%d\xB0", t);
      Text(dc, text, x0 - 20, y - 8, x0 - 5, y + 2, DT_LEFT);
      dc.FillSolid(x, y, kPlotWidth, 1, Grey(160));
    }
  } else {
    for (int h = 30; h <= 70; h += 5) {
      const int y = Row(1, h, yb);
      std::snprintf(text, sizeof text, "%d%%", h);
      Text(dc, text, x0 - 22, y - 8, x0 - 2, y + 2, DT_LEFT);
      dc.FillSolid(x, y, kPlotWidth, 1, Grey(160));
    }
  }
  dc.SelectFontObject(nullptr);
  // The axes go last because the first hour line and the lowest grid line share their pixels.
  dc.FillSolid(x0, yb, kPlotWidth + 1, 1, kBlack);
  dc.FillSolid(x0, yb - kHeight, 1, kHeight, kBlack);
}

void DrawCurve(QELdc& dc, const EnvironmentDay& day, int kind, int x0, int yb) {
  // A run of slots with samples is one polyline; an empty slot ends it.
  PointF run[96];
  int n = 0;
  // The extra pass at i = 96 reads no slot; its v of 0 flushes a run that lasts to the end of the
  // day.
  for (int i = 0; i <= 96; ++i) {
    // Temperature and humidity alternate in slots: slot 10 has them at 20 and 21. Zero means no
    // sample.
    int v = i < 96 ? day.slots[static_cast<std::size_t>(2 * i + kind)] : 0;
    if (v == 0) {
      dc.DrawPolyline(run, n, 2.0f, 0, 255);
      n = 0;
      continue;
    }
    // Humidity under the scale is drawn along its base line; this must follow the zero test, or
    // empty slots would become points.
    if (kind == 1 && v < 30) v = 30;
    run[n++] = PointF{static_cast<float>(x0 + kSlotWidth * i), static_cast<float>(Row(kind, v, yb))};
  }
}

}  // namespace EnvGraph

void UI_PAGE_Info_EnvHistory::Build(QELpage* target) {
  ClearControls();
  if (target != nullptr && target != this) return;
  IncludePage("MenuInfo", 154);
  AddControls(1, 0, 0, 5, 0, 3, 1, nullptr, UI_PLAIN | UI_RIGHT | UI_FONT_BIG, ID_TEXT1,
              "ID_TEXT1", "", nullptr);
  AddControls(1, 0, 0, kPx + 147, kPx + 546, kPx + 625, 0.7, nullptr, UI_SCROLLBAR, ID_SCROLL,
              "ID_SCROLL", nullptr, nullptr);
}

void UI_PAGE_Info_EnvHistory::Paint(QELwnd* window) {
  QELpage::Paint(window);
  if (window == nullptr) return;
  const std::int64_t quarter = platform::Clock().Now().seconds / 900;
  // The history is reloaded once the clock enters a later quarter of an hour than the one it was
  // loaded in.
  if (!days_.empty() && quarter > loaded_quarter_) ForgetHistory();
  if (days_.empty()) {
    if (PlxAppCore* app = GetAppCore()) days_ = app->EnvironmentLog().LoadHistory();
    // A reload selects the last day in the list, or 0 when there is none.
    selected_ = std::max(0, static_cast<int>(days_.size()) - 1);
    loaded_quarter_ = quarter;
  }
  QELdc& dc = window->background();
  dc.DrawBevel(147, 65, 625, 231, 0, 1);
  EnvGraph::DrawFrame(dc, 0, EnvGraph::kX0, EnvGraph::kTemperatureBase);
  dc.DrawBevel(147, 305, 625, 231, 0, 1);
  EnvGraph::DrawFrame(dc, 1, EnvGraph::kX0, EnvGraph::kHumidityBase);
  window->RestoreBackground(0, 0, 0, 0);
  painted_ = window;
}

void UI_PAGE_Info_EnvHistory::OnEnter() {
  QELwidget* scroll = GetWidget(ID_SCROLL);
  scroll->scroll_pos = selected_;
  scroll->scroll_total = static_cast<int>(days_.size());
  scroll->scroll_page = 1;
  scroll->scroll_step = 7;
}

void UI_PAGE_Info_EnvHistory::Update(bool tick) {
  // The empty test must precede the clamp, whose upper bound would otherwise be -1, below its
  // lower one.
  if (tick || days_.empty() || painted_ == nullptr) return;
  selected_ = std::clamp(selected_, 0, static_cast<int>(days_.size()) - 1);
  const EnvironmentDay& day = days_[static_cast<std::size_t>(selected_)];
  {
    // The lock spans restore, drawing and presenting. Restoring first removes the previous day's
    // curves, and the region, 140 to 780 by 60 to 540, encloses both bevels.
    std::lock_guard lock(painted_->drawing_mutex());
    painted_->RestoreBackground(140, 60, 640, 480);
    QELdc& dc = painted_->compose();
    EnvGraph::DrawCurve(dc, day, 0, EnvGraph::kX0, EnvGraph::kTemperatureBase);
    EnvGraph::DrawCurve(dc, day, 1, EnvGraph::kX0, EnvGraph::kHumidityBase);
    painted_->PresentLocked(140, 60, 640, 480);
  }
  // The days are calendar days of universal time: the date is shown in it too.
  char date[kFormatTimeBufferSize];
  FormatTime(date, kTimeDate, static_cast<std::int64_t>(day.day) * 86400, 0, true);
  GetWidget(ID_TEXT1)->Printf("%s", date);
}

bool UI_PAGE_Info_EnvHistory::OnCommand(int id, bool async) {
  if (id == ID_SCROLL) {
    // The position is taken unchecked, since Update clamps it to the list.
    selected_ = GetWidget(ID_SCROLL)->scroll_pos;
    Update(false);
    return true;
  }
  return OnControl(id, async);
}
