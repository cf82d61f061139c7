#include "frameworklib/ui/logwnd.h"

#include <algorithm>
#include <cstring>

#include "frameworklib/log.h"
#include "frameworklib/published_picture.h"
#include "frameworklib/qelapp.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/rpanel.h"
#include "frameworklib/utils.h"
#include "platform/clock.h"
#include "platform/display_window.h"
#include "platform/font_engine.h"

namespace {

// What the log's hook shares with the window. Process-wide and never destroyed: the hook is
// installed once for the life of the process, while panels (and their log windows) come and go.
struct LogView {
  std::atomic<int> first{0};
  std::atomic<bool> scrolled{false};
  std::atomic<int> visible{50};
  std::atomic<bool> redraw{false};
  // The panel presented its picture, which may lie over the window's place.
  std::atomic<bool> covered{false};
  std::atomic<std::int64_t> last_ms{-1};
};

LogView& View() {
  static LogView& view = *new LogView;
  return view;
}

int ShownCount(const QELlog* log) {
  const std::uint64_t produced = log != nullptr ? log->Produced() : 0;
  return static_cast<int>(std::min<std::uint64_t>(produced, QELlogwnd::kRingLines));
}

std::uint64_t FirstEntry(const QELlog* log) {
  const std::uint64_t produced = log != nullptr ? log->Produced() : 0;
  return produced > static_cast<std::uint64_t>(QELlogwnd::kRingLines)
             ? produced - QELlogwnd::kRingLines
             : 0;
}

constexpr std::uint32_t kLightPixel = 0xFFF0F0F0u;
constexpr std::uint32_t kDarkPixel = 0xFF000000u;
constexpr std::uint32_t kButtonPixel = 0xFF808080u;
constexpr std::uint32_t kLightText = 0x00C0C0C0u;  // 0x00BBGGRR
constexpr int kTimeWidth = 70;
constexpr int kCornerSize = 64;
constexpr int kSwipeRightPx = 200;

}  // namespace

QELlogwnd::QELlogwnd(QELpanel& panel)
    : panel_(panel),
      layout_w_(panel.layout_width()),
      layout_h_(panel.layout_height()),
      screen_w_(panel.window_width()) {
  buttons_ = {{{"Close log", -40, 0, true},
               {"QELauto Monitor", 5, 1, true},
               {"QELphase Monitor", 45, 2, true},
               {"VEK204 Monitor", 85, 3, true},
               {"", 125, 4, false},
               {"Insert marker", 165, 5, true}}};
  // "Arial" bold of the original: the Default skin's face (the skin's font files are added).
  font_ = platform::FontEngine::Instance().CreateFont("DejaVu Sans", kLineHeight);
  Place(layout_w_, 0, std::max(panel.log_width(), 1), layout_h_);
  draw_ = layout_w_ < screen_w_;
  View().visible.store(layout_h_ / kLineHeight);
  View().scrolled.store(false);
  if (QELlog* log = GetLog()) log->SetNotifyHook(&QELlogwnd::OnNewLine, &View());
}

QELlogwnd::~QELlogwnd() = default;

void QELlogwnd::Place(int x, int y, int w, int h) {
  x_ = x, y_ = y;
  if (w != w_ || h != h_ || bitmap_.empty()) {
    w_ = w, h_ = h;
    bitmap_ = ui::Bitmap(std::max(w, 1), std::max(h, 1));
    dc_.SelectBitmap(&bitmap_);
  }
}

bool QELlogwnd::scrolled() const { return View().scrolled.load(); }
int QELlogwnd::first_shown() const { return View().first.load(); }
int QELlogwnd::visible_lines() const { return View().visible.load(); }
int QELlogwnd::shown_count() const { return ShownCount(GetLog()); }

void QELlogwnd::Dock() {
  const bool was_over = over_panel();
  Place(layout_w_, 0, std::max(panel_.log_width(), 1), layout_h_);
  draw_ = layout_w_ < screen_w_;
  light_ = false;
  View().scrolled.store(false);
  View().visible.store(layout_h_ / kLineHeight);
  if (was_over) panel_.Present(0, 0, 0, 0);
  Draw();
}

void QELlogwnd::ShowOverPanel() {
  draw_ = true;
  Place(0, 0, w_, h_);
  Draw();
}

void QELlogwnd::Embed(int x, int y, int w, int h) {
  draw_ = true;
  light_ = true;
  Place(x, y, w, h);
  View().visible.store(h / kLineHeight);
  Draw();
}

void QELlogwnd::PutAway() {
  draw_ = false;
  Place(layout_w_, 0, w_, h_);
  panel_.Present(0, 0, 0, 0);
}

void QELlogwnd::OnNewLine(void* context) {
  auto& view = *static_cast<LogView*>(context);
  QELlog* log = GetLog();
  const int shown = ShownCount(log);
  const int visible = view.visible.load();
  if (view.scrolled.load()) {
    // The ring turns under a view that stays on the same lines.
    if (log == nullptr || log->Produced() < static_cast<std::uint64_t>(kRingLines)) return;
    if (view.first.fetch_sub(1) - 1 >= 0) return;
    view.first.store(0);
  } else {
    int first = view.first.load();
    if (first + visible < shown) view.first.store(shown - visible);
  }
  const std::int64_t now = platform::MonotonicMs();
  std::int64_t last = view.last_ms.load();
  if (last < 0) {
    view.last_ms.compare_exchange_strong(last, now);
    return;
  }
  if (now - last >= kRedrawMs && view.last_ms.compare_exchange_strong(last, now)) {
    view.redraw.store(true, std::memory_order_release);
  }
}

void QELlogwnd::OnTimer() {
  const bool asked = View().redraw.exchange(false, std::memory_order_acq_rel);
  const bool covered = View().covered.exchange(false, std::memory_order_acq_rel);
  if (asked || (!scrolled() && shown_count() != drawn_count_))
    Draw();
  else if (covered)
    Present();
}

void QELlogwnd::Draw() {
  QELlog* log = GetLog();
  drawn_count_ = ShownCount(log);
  if (!draw_ || bitmap_.empty()) return;
  ++draws_;
  const std::uint32_t bg = light_ ? kLightPixel : kDarkPixel;
  dc_.SelectFontObject(font_);
  dc_.SetTextColor(light_ ? 0x00000000u : kLightText);
  dc_.FillSolid(0, 0, w_, h_, bg);
  if (log != nullptr && log->TakeCategoryChange()) {
    for (int c = 0; c < QELlog::kCategoryCount; ++c) {
      const std::array<char, 16> name = log->CategoryName(c);
      if (name[0] == '\0') continue;
      category_width_ = std::max(category_width_, dc_.GetTextSize(name.data(), -1).cx + 10);
    }
  }
  const int first = View().first.load();
  const int visible = View().visible.load();
  const std::uint64_t base = FirstEntry(log);
  for (int j = 0; j < visible; ++j) {
    const int y = j * kLineHeight;
    dc_.FillSolid(0, y, layout_w_ - 64, kLineHeight, bg);
    const int k = first + j;
    LogEntry e{};
    if (log == nullptr || k < 0 || k >= drawn_count_ || !log->ReadEntry(base + k, e)) continue;
    char time[kFormatTimeBufferSize];
    FormatTime(time, kTimeClock | kTimeMilliseconds, e.seconds, e.milliseconds, false);
    ui::Rect r{0, y, kTimeWidth, y + kLineHeight};
    dc_.DrawText(time, -1, &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    const std::array<char, 16> name = log->CategoryName(e.category);
    r = {kTimeWidth, y, kTimeWidth + category_width_, y + kLineHeight};
    dc_.DrawText(name.data(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    e.text[sizeof e.text - 1] = '\0';
    r = {kTimeWidth + category_width_, y, layout_w_, y + kLineHeight};
    dc_.DrawText(e.text, -1, &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
  }
  // Red-to-dark bars while the view is near either end.
  const auto bar = [&](int y, int t) {
    const int red = 255 - 255 * t / 20, green = 128 - 128 * t / 20;
    dc_.FillSolid(0, y, layout_w_, 2,
                  0xFF000000u | (static_cast<std::uint32_t>(red) << 16) |
                      (static_cast<std::uint32_t>(green) << 8));
  };
  if (first < 20) bar(0, std::max(first, 0));
  const int distance = drawn_count_ - (first + visible);
  if (distance < 20 && distance >= 0) bar(h_ - 2, distance);
  dc_.SetTextColor(0x00000000u);
  for (const Button& b : buttons_) {
    if (!b.visible || b.caption[0] == '\0') continue;
    const int bx = layout_w_ - 155, by = b.y < 0 ? layout_h_ + b.y : b.y;
    dc_.FillSolid(bx, by, kButtonWidth, kButtonHeight, kButtonPixel);
    ui::Rect r{bx, by + 8, bx + kButtonWidth, by + kButtonHeight - 8};
    dc_.DrawText(b.caption, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  Present();
}

void QELlogwnd::Present() {
  platform::DisplayWindow* screen = panel_.display();
  if (screen == nullptr) screen = panel_.screen();
  if (screen == nullptr || !draw_) return;
  screen->Present(bitmap_.data(), bitmap_.width(), x_, y_, w_, h_);
  PublishOverPanel();
}

void QELlogwnd::PublishOverPanel() {
  // The remote panel and the web's remote picture show the panel's picture: the part of this
  // window that lies over the layout goes into it, as the operator sees it there.
  const ui::Bitmap& front = panel_.compose_bitmap();
  const int pw = front.width(), ph = front.height();
  const ui::Rect r = ui::Rect{x_, y_, x_ + w_, y_ + h_}.Intersect(
      ui::Rect{0, 0, std::min(layout_w_, pw), std::min(layout_h_, ph)});
  if (r.Empty() || bitmap_.empty()) return;
  if (published_.width() != pw || published_.height() != ph) published_ = ui::Bitmap(pw, ph);
  for (int row = r.top; row < r.bottom; ++row) {
    std::memcpy(published_.Row(row) + r.left, bitmap_.Row(row - y_) + (r.left - x_),
                static_cast<std::size_t>(r.Width()) * sizeof(std::uint32_t));
  }
  const PictureRect rect{r.left, r.top, r.Width(), r.Height()};
  PublishedPicture::Front().PublishRect(pw, ph,
                                        reinterpret_cast<const std::uint8_t*>(published_.data()),
                                        rect);
  QELrpanel::Presented(rect);
}

void QELlogwnd::MarkCovered() { View().covered.store(true, std::memory_order_release); }

void QELlogwnd::ButtonAction(int id) {
  switch (id) {
    case 0:
      Dock();
      break;
    case 1:
    case 2:
    case 3:
      panel_.ToggleMonitorKey(platform::kVkF1 + id - 1);
      break;
    case 4:
      if (QELapp* app = GetApp()) app->DumpErrors(nullptr);
      break;
    case 5:
      LogPrint(GetLog(), 0, "%s", std::string(kMarkerLength, '-').c_str());
      break;
    default:
      break;
  }
}

bool QELlogwnd::HandlePointer(std::uint32_t message, int sx, int sy, int flags) {
  const bool inside = sx >= x_ && sx < x_ + w_ && sy >= y_ && sy < y_ + h_;
  if (!captured_ && (!inside || !draw_)) return false;
  const int x = sx - x_, y = sy - y_;
  const int shown = shown_count();
  switch (message) {
    case platform::kWmLButtonDown: {
      for (const Button& b : buttons_) {
        const int bx = layout_w_ - 155, by = b.y < 0 ? layout_h_ + b.y : b.y;
        if (b.visible && b.caption[0] != '\0' && x >= bx && x < bx + kButtonWidth && y >= by &&
            y < by + kButtonHeight) {
          ButtonAction(b.id);
          return true;
        }
      }
      captured_ = true;
      press_x_ = x, press_y_ = y;
      first_at_press_ = View().first.load();
      return true;
    }
    case platform::kWmMouseMove: {
      if (!captured_) return true;
      const int most = shown < 10 ? 0 : shown - 10;
      const int first = std::clamp(first_at_press_ + (press_y_ - y) / kLineHeight, 0, most);
      if (first != View().first.load()) {
        View().first.store(first);
        View().scrolled.store(true);
        Draw();
      }
      if ((flags & platform::kMkLButton) != 0 && x > press_x_ + kSwipeRightPx) {
        captured_ = false;
        PutAway();
      }
      return true;
    }
    case platform::kWmLButtonUp: {
      captured_ = false;
      if (x > layout_w_ - kCornerSize && y < kCornerSize && !light_) {
        const bool was_over = over_panel();
        draw_ = layout_w_ < screen_w_;
        Place(layout_w_, 0, w_, h_);
        const QELapp* app = GetApp();
        const bool service = app != nullptr && app->CurrentLevel() > 3;
        for (Button& b : buttons_) {
          if (b.id != 0 && b.caption[0] != '\0') b.visible = service;
        }
        if (was_over) panel_.Present(0, 0, 0, 0);
        Draw();
      }
      if (View().first.load() + View().visible.load() >= shown) View().scrolled.store(false);
      return true;
    }
    case platform::kWmLButtonDblClk: {
      const int visible = View().visible.load();
      if (!jumped_to_oldest_) {
        View().first.store(0);
      } else if (View().first.load() < shown - visible) {
        View().first.store(shown - visible + 5);
      }
      jumped_to_oldest_ = !jumped_to_oldest_;
      Draw();
      return true;
    }
    default:
      return inside;
  }
}

void QELpanel::DockLogWindow() {
  if (log_window_) log_window_->Dock();
}

void QELpanel::ShowLogWindow(int x, int y, int w, int h) {
  if (log_window_) log_window_->Embed(x, y, w, h);
}

void QELpanel::ShowLogWindow() {
  if (log_window_) log_window_->ShowOverPanel();
}

void QELpanel::LogWindowCovered() { QELlogwnd::MarkCovered(); }
