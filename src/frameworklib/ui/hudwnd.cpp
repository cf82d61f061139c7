/*
 * Runs a small draggable overlay window drawn into its own bitmap. Open creates the bitmap and
 * fonts and registers with the panel; Paint then draws frame, title and content, while the timer's
 * Refresh redraws the content alone, and both finish with Show. HandlePointer turns screen
 * positions into closing, tab selection, dragging or a body click, using the tab edges that
 * DrawTabs last recorded. Composite blends the same bitmap into a given picture, with black as the
 * transparent colour.
 */
#include "frameworklib/ui/hudwnd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/writefilter.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/font_engine.h"
#include "platform/overlay_window.h"
#include "platform/window_messages.h"

namespace {

constexpr std::size_t kMaxTitle = 63;
constexpr int kCloseSize = 20;

// 0xRRGGBB as the text colour of a drawing context (0x00BBGGRR).
std::uint32_t ColorRef(std::uint32_t rgb) {
  // Red and blue change places and green stays: 0x112233 becomes 0x332211.
  return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
}

}  // namespace

HUDwnd::HUDwnd() = default;

HUDwnd::~HUDwnd() {
  if (open_) {
    // The panel was given this pointer in Open, so it must be taken back before the object goes.
    if (QELpanel* panel = MainPanel()) panel->RemoveOverlay(this);
  }
}

void HUDwnd::Open(int x, int y, int width, int height, const char* title) {
  if (open_) return;
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  title_ = title != nullptr ? std::string(title).substr(0, kMaxTitle) : std::string();
  const int screen_w = QELpanel::GetScreenWidth(), screen_h = QELpanel::GetScreenHeight();
  // A negative position counts from the right or bottom edge: on a screen 1920 wide, x = -10 with
  // width 300 puts the left edge at 1610.
  if (x < 0) x = screen_w + x - width_;
  if (y < 0) y = screen_h + y - height_;
  if (EmbeddedEditionFlag.load()) x = y = 5;
  x_ = x;
  y_ = y;
  bitmap_ = ui::Bitmap(width_, height_);
  dc_.SelectBitmap(&bitmap_);
  // "Arial" bold of the original: the Default skin's face, through the fallback, which is set
  // here when no skin has set it yet (a picture must not depend on what ran before).
  QELfonts::Instance().Default();
  main_font_ = platform::FontEngine::Instance().CreateFont("DejaVu Sans", 14);
  small_font_ = platform::FontEngine::Instance().CreateFont("DejaVu Sans", 10);
  open_ = true;
  tab_count_ = 0;
  dragging_ = false;
  period_ms_ = kRefreshMs;
  due_ms_ = platform::MonotonicMs() + period_ms_;
  if (QELpanel* panel = MainPanel()) {
    panel->AddOverlay(this);
    // Without an X11 display native_ stays null, and the calls that would show, move or resize it
    // are skipped.
    if (platform::DisplayWindow* screen = panel->display(); screen != nullptr && screen->IsX11()) {
      native_ = platform::OverlayWindow::Create(screen->NativeId(), x_, y_, width_, height_, alpha_,
                                                &platform::MainWindowQueue());
    }
  }
  // Comes last because Paint returns at once unless open_ is set, and its Show needs native_ to
  // exist.
  Paint();
}

void HUDwnd::SetAlpha(int alpha) {
  alpha_ = alpha;
  if (native_) native_->SetAlpha(alpha);
}

void HUDwnd::Show() {
  if (native_ && !bitmap_.empty()) native_->Present(bitmap_.data(), bitmap_.width());
}

void HUDwnd::Close() {
  if (!open_) return;
  open_ = false;
  dragging_ = false;
  if (QELpanel* panel = MainPanel()) panel->RemoveOverlay(this);
  native_.reset();
  main_font_.reset();
  small_font_.reset();
  bitmap_ = ui::Bitmap();
  dc_.SelectBitmap(nullptr);
}

// The new bitmap starts zeroed and nothing is drawn here; the frame and title return only with the
// next Paint.
void HUDwnd::Resize(int width, int height) {
  if (!open_) return;
  width_ = std::max(width, 1);
  height_ = std::max(height, 1);
  bitmap_ = ui::Bitmap(width_, height_);
  dc_.SelectBitmap(&bitmap_);
  if (native_) native_->Resize(width_, height_);
}

void HUDwnd::SetRefreshPeriod(unsigned ms) {
  period_ms_ = std::max(ms, 1u);
  due_ms_ = platform::MonotonicMs() + period_ms_;
}

// Returns the milliseconds until the next refresh, or -1 while closed. Missed periods are not made
// up: with period 100 and due time 1000, a call at 1350 refreshes once, sets 1450 and returns 100.
std::int64_t HUDwnd::RunTimers() {
  if (!open_) return -1;
  const std::int64_t now = platform::MonotonicMs();
  if (now >= due_ms_) {
    due_ms_ = now + period_ms_;
    Refresh();
  }
  return std::max<std::int64_t>(due_ms_ - now, 0);
}

void HUDwnd::FillRect(int x, int y, int w, int h, std::uint32_t rgb) {
  dc_.FillSolid(x, y, w, h, 0xFF000000u | rgb);
}

void HUDwnd::FillRound(int x, int y, int w, int h, int radius, std::uint32_t rgb) {
  const std::uint32_t pixel = 0xFF000000u | rgb;
  for (int row = std::max(y, 0); row < std::min(y + h, bitmap_.height()); ++row) {
    for (int col = std::max(x, 0); col < std::min(x + w, bitmap_.width()); ++col) {
      // Distances are zero outside the corner bands. With x = 0, radius 7 and width 300, columns 0
      // and 299 both give 7, and columns 7 to 292 give 0. The outermost corner pixel has 49 + 49 >
      // 49 and is left out.
      const int dx = col < x + radius        ? x + radius - col
                     : col >= x + w - radius ? col - (x + w - radius - 1)
                                             : 0;
      const int dy = row < y + radius        ? y + radius - row
                     : row >= y + h - radius ? row - (y + h - radius - 1)
                                             : 0;
      if (dx * dx + dy * dy <= radius * radius) bitmap_.Row(row)[col] = pixel;
    }
  }
}

void HUDwnd::Text(QELdc& dc, const char* text, int left, int top, int right, int bottom, int format,
                  std::uint32_t rgb) {
  dc.SetTextColor(ColorRef(rgb));
  ui::Rect r{left, top, right, bottom};
  dc.DrawText(text, -1, &r, format | DT_SINGLELINE | DT_NOPREFIX);
}

void HUDwnd::DrawPlotScale(ui::Bitmap& plot, int width, int height, int zoom) {
  plot.Fill(0xFF000000u | 0x646464);
  // A larger zoom packs the marks closer, and zoom must not be zero. For height 200, zoom 100 puts
  // mark 100 at y = 0, while zoom 200 gives scale 100 and puts it at y = 50.
  const int scale = height * 100 / zoom;
  QELdc dc(&plot);
  dc.SelectFontObject(small_font_);
  for (int n = 100; n >= -100; n -= 10) {
    const int y = height / 2 - n * scale / 200;
    if (y >= 0 && y < height) dc.FillSolid(20, y, width - 20, 1, 0xFF000000u | kGrey);
    char label[16];
    std::snprintf(label, sizeof label, "%d", n);
    Text(dc, label, 0, y - 6, 15, y + 6, DT_RIGHT, 0xC0C0C0);
  }
}

// Integer line stepping with both ends included; err decides whether x, y or both advance. From
// (0,0) to (4,2) it sets (0,0), (1,1), (2,1), (3,2) and (4,2).
void HUDwnd::Line(ui::Bitmap& b, int x0, int y0, int x1, int y1, std::uint32_t pixel) {
  const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  while (true) {
    // Points outside are stepped through but not written, so a partly visible line keeps its
    // slope.
    if (x0 >= 0 && x0 < b.width() && y0 >= 0 && y0 < b.height()) b.Row(y0)[x0] = pixel;
    if (x0 == x1 && y0 == y1) break;
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

void HUDwnd::DrawPlot(QELdc& dc, const ui::Bitmap& plot, int x, int y) {
  ui::Bitmap* target = dc.target();
  if (target == nullptr) return;
  // Clips at the right and bottom only; x and y must not be negative.
  for (int row = 0; row < plot.height() && y + row < target->height(); ++row)
    for (int col = 0; col < plot.width() && x + col < target->width(); ++col)
      target->Row(y + row)[x + col] = plot.Row(row)[col];
}

void HUDwnd::Paint() {
  if (!open_) return;
  bitmap_.Fill(0);  // black: transparent
  FillRound(0, 0, width_, height_, 15 / 2, kGrey);
  FillRound(0, 0, width_, kTitleHeight, 15 / 2, kDark);
  FillRect(0, 8, width_, 8, kDark);
  // The close circle.
  for (int row = 2; row < 13; ++row) {
    for (int col = 5; col < 16; ++col) {
      // Doubled coordinates put the centre between pixels, at column 10.5 and row 7.5, without
      // fractions. The limit 100 is then a radius of 5, and values above 64 form the ring outside
      // radius 4.
      const int dx = 2 * col - 21, dy = 2 * row - 15;
      const int d = dx * dx + dy * dy;
      if (d <= 100) bitmap_.Row(row)[col] = 0xFF000000u | (d > 64 ? kFrame : kWhite);
    }
  }
  dc_.SelectFontObject(main_font_);
  Text(dc_, title_.c_str(), 20, 1, width_ - 20, 20, title_centred_ ? DT_CENTER : DT_LEFT, kWhite);
  // Set before the drawing calls so that they can tell a full paint from a Refresh.
  full_paint_ = true;
  DrawBackground(dc_);
  DrawContent(dc_);
  Show();
}

void HUDwnd::Refresh() {
  if (!open_) return;
  dc_.SelectFontObject(main_font_);
  full_paint_ = false;
  // Nothing is erased first, so the content must cover whatever it drew last time.
  DrawContent(dc_);
  Show();
}

// Lays tabs out from the right edge, last label first, and records their edges for HandlePointer.
// The boxes go to bitmap_ through FillRect but the labels go to dc, so dc must draw into bitmap_
// too.
void HUDwnd::DrawTabs(QELdc& dc, const std::vector<const char*>& labels,
                      const std::vector<bool>& active) {
  dc.SelectFontObject(small_font_);
  tab_count_ = 0;
  int right = width_ - 10;
  for (std::size_t i = labels.size(); i-- > 0 && tab_count_ < kMaxTabs;) {
    const int w = dc.GetTextSize(labels[i], -1).cx + 8;
    const int left = right - w;
    const bool on = i < active.size() && active[i];
    if (on) {
      FillRect(left, 2, w, 12, kFrame);
    } else {
      FillRect(left, 2, w, 1, kWhite);
      FillRect(left, 13, w, 1, kWhite);
      FillRect(left, 2, 1, 12, kWhite);
      FillRect(right - 1, 2, 1, 12, kWhite);
    }
    Text(dc, labels[i], left, 3, right, 14, DT_CENTER, on ? kNearBlack : kWhite);
    // The clickable range is a pixel wider on each side. Neighbours share one column, which goes
    // to the right-hand tab because it is tested first.
    tab_left_[static_cast<std::size_t>(tab_count_)] = static_cast<std::int16_t>(left - 1);
    tab_right_[static_cast<std::size_t>(tab_count_)] = static_cast<std::int16_t>(right + 1);
    ++tab_count_;
    right = left - 2;
  }
  dc.SelectFontObject(main_font_);
}

bool HUDwnd::HandlePointer(std::uint32_t message, int sx, int sy, int flags) {
  if (!open_) return false;
  const int x = sx - x_, y = sy - y_;
  const bool inside = x >= 0 && x < width_ && y >= 0 && y < height_;
  // During a drag, events outside still count, so a fast pointer does not lose the window and the
  // release is seen.
  if (!inside && !dragging_) return false;
  switch (message) {
    case platform::kWmLButtonDown:
    case platform::kWmLButtonDblClk:
      if (x < kCloseSize && y < kCloseSize) {
        Close();
        return true;
      }
      if (y < kBodyTop) {
        for (int i = 0; i < tab_count_; ++i) {
          if (x >= tab_left_[static_cast<std::size_t>(i)] &&
              x <= tab_right_[static_cast<std::size_t>(i)]) {
            // Edges were recorded from right to left: with three tabs, i = 0 is the rightmost and
            // selects tab 2.
            SelectTab(tab_count_ - 1 - i);
            return true;
          }
        }
        dragging_ = true;
        grab_x_ = x;
        grab_y_ = y;
        return true;
      }
      OnBodyClick(flags, x, y);
      return true;
    case platform::kWmMouseMove:
      if (dragging_) {
        // Keeps the grabbed point under the pointer: grabbed at (30, 5), a pointer at (130, 65)
        // puts the window at (100, 60).
        x_ = sx - grab_x_;
        y_ = sy - grab_y_;
        if (native_) native_->Move(x_, y_);
      }
      return true;
    case platform::kWmLButtonUp:
      dragging_ = false;
      return true;
    default:
      return inside;
  }
}

void HUDwnd::Composite(ui::Bitmap& picture) const {
  if (!open_) return;
  for (int row = 0; row < height_; ++row) {
    const int py = y_ + row;
    if (py < 0 || py >= picture.height()) continue;
    const std::uint32_t* src = bitmap_.Row(row);
    std::uint32_t* dst = picture.Row(py);
    for (int col = 0; col < width_; ++col) {
      const int px = x_ + col;
      if (px < 0 || px >= picture.width()) continue;
      // The alpha byte is dropped before the test, so even opaque black counts as transparent.
      const std::uint32_t s = src[col] & 0xFFFFFFu;
      if (s == 0) continue;  // the colour key
      const std::uint32_t d = dst[px];
      std::uint32_t out = 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        const int a = static_cast<int>((s >> shift) & 0xFF),
                  b = static_cast<int>((d >> shift) & 0xFF);
        // Weighted mean per channel, rounded down: 200 over 100 with alpha_ 128 gives 38300 / 255
        // = 150.
        out |= static_cast<std::uint32_t>((a * alpha_ + b * (255 - alpha_)) / 255) << shift;
      }
      dst[px] = out;
    }
  }
}
