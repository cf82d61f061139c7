/*
 * Runs a full-screen window: it composes a picture, presents it, and turns pointer messages and
 * timers into widget and page calls. Drawing goes into the compose bitmap, which RestoreBackground
 * resets from the background bitmap, and Present copies it to the screen under the drawing mutex.
 * A press is tracked from ButtonDown to ButtonUp through pressed_, which the repeat and long-press
 * timers also use. Commands go to the shown pages first and then to ExecuteCommand, either
 * directly or on the worker thread started by the constructor. RunTimers must be called regularly,
 * since the timers are only a list of due times.
 */
#include "frameworklib/ui/qelwnd.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>

#include "frameworklib/log.h"
#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/page.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/widget.h"
#include "platform/clock.h"
#include "platform/display_window.h"

namespace {

constexpr std::int64_t kDoublePressMs = 200;
// A swipe must go more than 350 pixels left while staying within 80 pixels vertically of where it
// was pressed.
constexpr int kSwipeLeftPx = 350;
constexpr int kSwipeSlackPx = 80;
constexpr int kLongPressSlackPx = 10;
constexpr unsigned kTickMs = 500;
constexpr unsigned kBlinkMs = 150;
constexpr unsigned kRepeatMs = 100;
constexpr unsigned kDefaultLongPressMs = 2000;
constexpr auto kAsyncWait = std::chrono::milliseconds(500);
constexpr int kCursorHideTicks = 40;
// Up to this bitmap width the blur runs on the calling thread; wider pictures get one thread per
// colour channel.
constexpr int kSingleThreadBlurWidth = 1024;

QELwidget& DummyWidget() {
  // Stands in for a widget that was not found, so GetWidget never returns null. Whatever a caller
  // sets on it is seen by every other window that gets it.
  static QELwidget& dummy = *new QELwidget;  // shared by every window, never destroyed
  return dummy;
}

}  // namespace

// The thread starts during construction, so the members Worker uses must be declared ahead of
// worker_ to exist by then.
QELwnd::QELwnd() : worker_([this] { Worker(); }) {}

QELwnd::~QELwnd() {
  // Joined first, so no command of the worker is running while the window leaves the panel's
  // stack. The join waits for a command already in progress.
  StopWorker();
  if (on_stack_) {
    if (QELpanel* panel = MainPanel()) panel->PopWindow(this);
  }
}

void QELwnd::StopWorker() {
  {
    // Set under the mutex so that the worker cannot miss the notification between testing its
    // condition and going to sleep. A command not yet picked up is dropped.
    std::lock_guard lock(async_mu_);
    stop_ = true;
  }
  async_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool QELwnd::CreateSystemWindow(platform::DisplayWindow* screen) {
  // Works once per window: a second call, or a null screen, changes nothing and returns false.
  if (screen_ != nullptr || screen == nullptr) return false;
  const int w = QELpanel::GetScreenWidth(), h = QELpanel::GetScreenHeight();
  compose_bitmap_ = ui::Bitmap(w, h);
  background_bitmap_ = ui::Bitmap(w, h);
  compose_.SelectBitmap(&compose_bitmap_);
  background_.SelectBitmap(&background_bitmap_);
  screen_ = screen;
  SetTimer(kTimerTick, kTickMs);
  if (QELpanel* panel = MainPanel()) {
    panel->PushWindow(this);
    // Remembered so that the destructor pops only a window that was pushed.
    on_stack_ = true;
  }
  return true;
}

void QELwnd::Present(int x, int y, int w, int h) {
  std::lock_guard lock(drawing_mutex_);
  PresentLocked(x, y, w, h);
}

// The caller must hold the drawing mutex. A zero width or height means the whole picture, and
// anything outside the bitmap is cut off.
void QELwnd::PresentLocked(int x, int y, int w, int h) {
  if (!presenting() || screen_ == nullptr || compose_bitmap_.empty()) return;
  if (w == 0 || h == 0) {
    x = y = 0;
    w = compose_bitmap_.width();
    h = compose_bitmap_.height();
  }
  const ui::Rect r = ui::Rect{x, y, x + w, y + h}.Intersect(compose_bitmap_.Bounds());
  if (r.Empty()) return;
  // A window under a pop-up keeps drawing into its own picture (a page's update, the head map)
  // but leaves the screen to the pop-up, as the remote panel does; closing the pop-up presents
  // it whole again.
  QELpanel* panel = MainPanel();
  const QELwnd* front = panel != nullptr ? panel->FrontWindow() : nullptr;
  if (on_stack_ && front != nullptr && front != this) return;
  screen_->Present(compose_bitmap_.Row(r.top) + r.left, compose_bitmap_.width(), r.left, r.top,
                   r.Width(), r.Height());
  // No null test is needed: front equals this only when a panel supplied it.
  if (front == this) panel->OnFrontPresented(*this, r);
  if (panel != nullptr && static_cast<const QELwnd*>(panel) == this) QELpanel::LogWindowCovered();
}

// Wipes widgets from the composed picture by copying the background over them; nothing reaches the
// screen until Present.
void QELwnd::RestoreBackground(int x, int y, int w, int h) {
  if (w == 0 || h == 0) {
    x = y = 0;
    w = background_bitmap_.width();
    h = background_bitmap_.height();
  }
  compose_.CopyFrom(background_bitmap_, x, y, w, h);
}

void QELwnd::SetBackground(const ui::Bitmap* image) {
  if (image == nullptr) {
    const QELpanel* panel = MainPanel();
    image = panel != nullptr ? panel->skin().images().background.get() : nullptr;
  }
  // Without an image or a skin background the old background stays. The compose bitmap is not
  // touched here; RestoreBackground brings the change into it.
  if (image == nullptr) return;
  background_.DrawBitmap(0, 0, image, -1);
}

void QELwnd::PrepareBackground(const ui::Bitmap* ground, int blur_radius, int x, int y, int w,
                               int h) {
  if (background_bitmap_.empty()) return;
  ui::Bitmap& bg = background_bitmap_;
  // Starts from what the screen shows now, so a pop-up can sit on a blurred view of the window
  // below it.
  if (screen_ != nullptr) screen_->ReadShown(bg.data(), bg.width(), bg.width(), bg.height());
  if (blur_radius != 0) {
    if (w == 0 || h == 0) {
      x = y = 0;
      w = bg.width();
      h = bg.height();
    }
    const ui::Rect r = ui::Rect{x, y, x + w, y + h}.Intersect(bg.Bounds());
    if (!r.Empty()) {
      ui::Bitmap scratch = bg;
      ui::BlurRecord records[3];
      // Each channel has its own record and touches only its own bytes, so the three can run side
      // by side. The scratch copy must live until all of them are done, which the joins ensure.
      for (int c = 0; c < 3; ++c) {
        records[c] = {scratch.Channel(c), bg.Channel(c), r.left,      r.top,
                      r.Width(),          r.Height(),    blur_radius, bg.width()};
      }
      if (bg.width() <= kSingleThreadBlurWidth) {
        for (const ui::BlurRecord& rec : records) ui::BlurWorker(rec);
      } else {
        std::thread threads[3];
        for (int c = 0; c < 3; ++c) threads[c] = std::thread(ui::BlurWorker, records[c]);
        for (std::thread& t : threads) t.join();
      }
    }
    // The blur covers only the three colour channels; alpha is then forced to 255 over the whole
    // picture, not just the blurred rectangle.
    for (int row = 0; row < bg.height(); ++row) {
      for (std::uint32_t& p : std::span(bg.Row(row), bg.width())) p |= 0xFF000000u;
    }
  }
  if (ground != nullptr) background_.DrawBitmap(x, y, ground, 255);
  RestoreBackground(0, 0, 0, 0);
}

// A window's own cell size wins over the panel's, and without either a cell is one pixel. Either
// output pointer may be null.
void QELwnd::CellToPixel(double x, double y, int* px, int* py) const {
  const QELpanel* panel = MainPanel();
  const int cw = own_cell_w_ ? own_cell_w_ : panel ? panel->cell_width() : 1;
  const int ch = own_cell_h_ ? own_cell_h_ : panel ? panel->cell_height() : 1;
  const int mx = panel ? panel->x_margin() : 0, my = panel ? panel->y_margin() : 0;
  const auto axis = [](double v, int cell, int margin, int cont, int origin) {
    // -1 continues at the stored position; the origin is subtracted because it is added again
    // below. From 4096 up, the low 12 bits are pixels without a margin: 4396 gives 300. Otherwise
    // it is cells: 2.5 cells of 16 pixels with margin 4 give 44.
    if (v == -1) return cont - origin;
    if (v >= 4096) return static_cast<int>(v) & 0xFFF;
    return static_cast<int>(cell * v) + margin;
  };
  if (px) *px = axis(x, cw, mx, continue_x_, origin_x_) + origin_x_;
  if (py) *py = axis(y, ch, my, continue_y_, origin_y_) + origin_y_;
}

// Same encoding as CellToPixel but without margin or origin, and 0 means one cell.
void QELwnd::SizeToPixel(double w, double h, int* pw, int* ph) const {
  const QELpanel* panel = MainPanel();
  const int cw = own_cell_w_ ? own_cell_w_ : panel ? panel->cell_width() : 1;
  const int ch = own_cell_h_ ? own_cell_h_ : panel ? panel->cell_height() : 1;
  const auto axis = [](double v, int cell) {
    if (v >= 4096) return static_cast<int>(v) & 0xFFF;
    if (v == 0) return cell;
    return static_cast<int>(cell * v);
  };
  if (pw) *pw = axis(w, cw);
  if (ph) *ph = axis(h, ch);
}

void QELwnd::AddActiveWidget(QELwidget* widget) {
  if (widget == nullptr) return;
  std::lock_guard lock(active_mu_);
  active_.push_back(widget);
}

void QELwnd::ClearActiveWidgets() {
  {
    std::lock_guard lock(active_mu_);
    active_.clear();
  }
  // The pressed widget may be one of those just removed, so the press must not keep pointing at
  // it.
  pressed_ = nullptr;
}

QELwidget* QELwnd::GetWidget(int id) {
  std::lock_guard lock(active_mu_);
  for (QELwidget* w : active_) {
    if (w->id == id) return w;
  }
  return &DummyWidget();
}

QELwidget* QELwnd::HitWidget(QELwidget* widget, int x, int y) const {
  // While a blinking asynchronous command runs, no widget is hit, so presses are handled as
  // presses on free ground.
  if (widget == nullptr || async_busy()) return nullptr;
  // Children are tried before their parent. A widget that is its own child would otherwise recurse
  // forever.
  if (widget->child != nullptr && widget->child != widget) {
    if (QELwidget* hit = HitWidget(widget->child, x, y)) return hit;
  }
  // The edges do not count: left 10 with width 5 accepts x from 11 to 14.
  if (x > widget->left && x < widget->left + widget->width && y > widget->top &&
      y < widget->top + widget->height) {
    return widget;
  }
  return nullptr;
}

void QELwnd::SetShownPages(const std::vector<QELpage*>& pages) {
  std::lock_guard lock(pages_mu_);
  // Pages beyond the limit are silently left out, whereas AppendShownPage reports a full list.
  shown_pages_.assign(pages.begin(),
                      pages.begin() + std::min<std::size_t>(pages.size(), kMaxShownPages));
}

std::vector<QELpage*> QELwnd::ShownPages() {
  std::lock_guard lock(pages_mu_);
  return shown_pages_;
}

bool QELwnd::AppendShownPage(QELpage* page) {
  std::lock_guard lock(pages_mu_);
  if (shown_pages_.size() >= static_cast<std::size_t>(kMaxShownPages)) return false;
  shown_pages_.push_back(page);
  return true;
}

bool QELwnd::HandleMessage(platform::WindowMessage& msg) {
  const int x = platform::PointerX(msg.lparam), y = platform::PointerY(msg.lparam);
  const int flags = static_cast<int>(msg.wparam);
  switch (msg.message) {
    case platform::kWmLButtonDown:
      ButtonDown(x, y, flags, platform::MessageTime(msg));
      return true;
    case platform::kWmLButtonDblClk:
      // A quick second press arrives as a double-click message instead of a button-down, so
      // windows that do not want double clicks treat it as an ordinary press.
      if (WantsDoubleClicks())
        DoubleClick(x, y, flags);
      else
        ButtonDown(x, y, flags, platform::MessageTime(msg));
      return true;
    case platform::kWmMouseMove:
      Move(x, y, flags);
      return true;
    case platform::kWmLButtonUp:
      ButtonUp(x, y);
      return true;
    case platform::kWmPaint:
      Present(0, 0, 0, 0);
      return true;
    default:
      return false;
  }
}

void QELwnd::PostMouseMessage(std::uint32_t message, int x, int y) {
  (void)platform::MainWindowQueue().Post(platform::PointerMessage(message, x, y, 4));
}

void QELwnd::ButtonDown(int x, int y, int flags, std::int64_t time_ms) {
  // A press queued while a command ran is dropped, so a double tap does not run it twice.
  if (time_ms < dispatch_end_ms_.load(std::memory_order_acquire)) return;
  press_x_ = pointer_x_ = x;
  press_y_ = pointer_y_ = y;
  button_down_ = true;
  // The first visible widget in the order of adding wins where widgets overlap.
  for (QELwidget* w : active_) {
    if (!w->visible) continue;
    if (QELwidget* hit = HitWidget(w, x, y)) {
      OnPress(false, x, y);
      pressed_ = hit;
      hit->OnPointerDown(flags, x, y);
      return;
    }
  }
  // Free presses at 0, 150 and 250 ms become a single, a double and again a single press.
  if (last_free_press_ms_ < 0 || time_ms - last_free_press_ms_ >= kDoublePressMs) {
    OnPress(true, x, y);
    last_free_press_ms_ = time_ms;
  } else {
    OnDoublePress(true, x, y);
    last_free_press_ms_ = -1;  // a third quick press is a single press again
  }
}

// Unlike ButtonDown, this calls neither OnPress nor OnDoublePress and does not drop presses queued
// during a command. A double click on free ground only records the position.
void QELwnd::DoubleClick(int x, int y, int flags) {
  press_x_ = pointer_x_ = x;
  press_y_ = pointer_y_ = y;
  button_down_ = true;
  for (QELwidget* w : active_) {
    if (!w->visible) continue;
    if (QELwidget* hit = HitWidget(w, x, y)) {
      pressed_ = hit;
      hit->OnPointerDown(flags, x, y);
      return;
    }
  }
}

void QELwnd::Move(int x, int y, int flags) {
  pointer_x_ = x;
  pointer_y_ = y;
  if ((flags & platform::kMkLButton) && button_down_) {
    // From a press at x 500 this needs x below 150. It is tested on every move, so it holds again
    // for each further move beyond that point.
    if (x < press_x_ - kSwipeLeftPx && std::abs(y - press_y_) < kSwipeSlackPx) ShowLogWindow();
    OnDrag(pressed_ == nullptr, x, y);
  }
  if (pressed_ != nullptr) pressed_->OnPointerMove(flags, x, y);
}

void QELwnd::ButtonUp(int x, int y) {
  if (!button_down_) return;
  // Cleared before the callbacks, so a nested CancelPress returns at once and the widget is
  // released only once.
  button_down_ = false;
  QELwidget* const pressed = pressed_;
  if (pressed != nullptr) pressed->Release();
  OnRelease(pressed == nullptr, x, y);
  pressed_ = nullptr;
  // Ends auto-repeat and long press together with the button, whichever of them was running.
  KillTimer(kTimerRepeatDelay);
  KillTimer(kTimerRepeat);
  KillTimer(kTimerLongPress);
}

// Starts only the long-press and user timers; other ids are ignored. The count is the number of
// ticks before a user timer stops, and 0 or less lets it run until stopped.
void QELwnd::StartTimer(int id, unsigned period_ms, std::int16_t count) {
  if (id == kTimerLongPress) {
    SetTimer(id, period_ms == 0 ? kDefaultLongPressMs : period_ms);
  } else if (id >= kTimerUserFirst && id <= kTimerUserLast) {
    countdowns_[id - kTimerUserFirst] = count;
    SetTimer(id, period_ms);
  }
}

void QELwnd::StopTimer(int id) {
  if (id >= kTimerUserFirst && id <= kTimerUserLast) countdowns_[id - kTimerUserFirst] = 0;
  KillTimer(id);
}

void QELwnd::SetTimer(int id, unsigned period_ms) {
  const std::int64_t period = std::max<std::int64_t>(period_ms, 1);
  const std::int64_t due = platform::MonotonicMs() + period;
  // An id has at most one entry; setting it again restarts it from now with the new period.
  for (Timer& t : timers_) {
    if (t.id == id) {
      t.period_ms = period;
      t.due_ms = due;
      return;
    }
  }
  timers_.push_back({id, period, due});
}

void QELwnd::KillTimer(int id) {
  std::erase_if(timers_, [id](const Timer& t) { return t.id == id; });
}

bool QELwnd::TimerRunning(int id) const {
  return std::any_of(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
}

std::int16_t QELwnd::Countdown(int id) const {
  return id >= kTimerUserFirst && id <= kTimerUserLast ? countdowns_[id - kTimerUserFirst] : 0;
}

std::int64_t QELwnd::RunTimers() {
  const std::int64_t now = platform::MonotonicMs();
  // The due ids are collected first because handlers may add or remove timers, which would
  // invalidate an iteration over the list.
  std::vector<int> due;
  for (const Timer& t : timers_) {
    if (t.due_ms <= now) due.push_back(t.id);
  }
  for (int id : due) {
    // A handler before this one may have stopped or restarted it.
    auto it =
        std::find_if(timers_.begin(), timers_.end(), [id](const Timer& t) { return t.id == id; });
    if (it == timers_.end() || it->due_ms > now) continue;
    // Stepping from the due time keeps the rhythm: due 1000 with period 500, handled at 1030, is
    // next due at 1500; handled at 1700 it moves to 2200. This happens before the handler, so a
    // restart made there is kept.
    it->due_ms += it->period_ms;
    if (it->due_ms <= now) it->due_ms = now + it->period_ms;  // missed ticks coalesce
    OnTimer(id);
  }
  // Returns the milliseconds until the next timer, 0 if one is already due and -1 if there is
  // none.
  std::int64_t next = -1;
  for (const Timer& t : timers_) {
    const std::int64_t left = std::max<std::int64_t>(t.due_ms - now, 0);
    if (next < 0 || left < next) next = left;
  }
  return next;
}

void QELwnd::OnTimer(int id) {
  switch (id) {
    case kTimerCursor: {
      static std::atomic<int> ticks{0};  // one count for the whole program
      if (screen_ != nullptr) screen_->ShowCursor(false);
      if (++ticks >= kCursorHideTicks) KillTimer(id);
      break;
    }
    case kTimerTick:
      UpdatePages(true);
      break;
    case kTimerBlink:
      BlinkTick();
      break;
    case kTimerRepeatDelay:
      // The delay fires once: it gives the first repeated press, then hands over to the faster
      // repeat timer.
      KillTimer(id);
      if (pressed_ != nullptr) pressed_->Press();
      SetTimer(kTimerRepeat, kRepeatMs);
      break;
    case kTimerRepeat:
      if (pressed_ != nullptr) pressed_->Press();
      break;
    case kTimerLongPress:
      LongPressTick();
      break;
    default:
      if (id >= kTimerUserFirst && id <= kTimerUserLast) {
        std::int16_t& left = countdowns_[id - kTimerUserFirst];
        // A count of 3 gives three calls, and the timer is removed before the last one so that its
        // handler can start it again. A count already at 0 is left alone.
        if (left >= 1 && --left == 0) KillTimer(id);
        OnUserTimer(id);
      }
      break;
  }
}

void QELwnd::LongPressTick() {
  if (QELwidget* const held = pressed_) {
    // Keeps running while the button stays down: the widget decides what a repeat means. A
    // pop-up that its command opened has ended the press already.
    held->Press();
    if (pressed_ == held) held->Release();
    return;
  }
  // A long press on free ground counts only while the pointer stays within 10 pixels of where it
  // went down, and it fires once per press.
  if (std::abs(pointer_x_ - press_x_) < kLongPressSlackPx &&
      std::abs(pointer_y_ - press_y_) < kLongPressSlackPx) {
    OnLongPress(true, press_x_, press_y_);
  }
  KillTimer(kTimerLongPress);
}

void QELwnd::BlinkTick() {
  QELwidget* w = blinking_.load(std::memory_order_acquire);
  // The worker empties blinking_ when the command ends, and the timer then removes itself here.
  // The timer list has no lock, so the worker does not touch it.
  if (w == nullptr) {
    KillTimer(kTimerBlink);
    return;
  }
  w->SetHighlight(w->highlight() == 1 ? 2 : 1);
  PaintWidget(w);
}

void QELwnd::PaintWidget(QELwidget* widget) {
  std::lock_guard lock(drawing_mutex_);
  widget->Paint();
}

void QELwnd::OfferCommand(int id, bool async) {
  std::vector<QELpage*> pages;
  {
    std::lock_guard lock(pages_mu_);
    // Copied so that a page's handler can change the shown pages without waiting on a lock this
    // thread already holds.
    pages = shown_pages_;
  }
  for (QELpage* page : pages) {
    if (page->OnCommand(id, async)) return;
  }
  ExecuteCommand(id, 0, async);
}

void QELwnd::DispatchCommand(int id, int /*style*/) {
  OfferCommand(id, false);
  // Stamped after the command has finished: ButtonDown drops presses whose time lies before it.
  dispatch_end_ms_.store(platform::MonotonicMs(), std::memory_order_release);
}

int QELwnd::ExecuteAsync(int id, bool blink) {
  std::unique_lock lock(async_mu_);
  // Waits up to half a second for the previous command. If that is still running its id is
  // returned and the new command is not started.
  if (!async_cv_.wait_for(lock, kAsyncWait, [this] { return pending_.load() == 0; })) {
    return pending_.load();
  }
  blinking_.store(nullptr);
  if (blink) {
    async_busy_.store(true, std::memory_order_release);
    for (QELwidget* w : active_) {
      if (w->id == id) {
        blinking_.store(w, std::memory_order_release);
        SetTimer(kTimerBlink, kBlinkMs);
        break;
      }
    }
  }
  // Set last, because this is what wakes the worker: the busy flag and the blinking widget must be
  // in place before a short command can finish.
  pending_.store(id, std::memory_order_release);
  lock.unlock();
  async_cv_.notify_all();
  return id != 0 ? id : 1;
}

void QELwnd::Worker() {
  while (true) {
    int id;
    {
      std::unique_lock lock(async_mu_);
      async_cv_.wait(lock, [this] { return stop_ || pending_.load() != 0; });
      if (stop_) return;
      // The id stays in pending_ while the command runs, which is what makes a second ExecuteAsync
      // wait.
      id = pending_.load();
    }
    LogPrint(GetLog(), 0, "Start async execution ID:%d.%d", id, 0);
    OfferCommand(id, true);
    if (QELwidget* w = blinking_.exchange(nullptr)) {
      // A page shown meanwhile may be rebuilding this widget.
      std::lock_guard rebuild(rebuild_mutex_);
      std::lock_guard lock(drawing_mutex_);
      w->SetHighlight(0);
      w->Paint();
    }
    // Cleared before pending_ is: the other way round, a new command could set the flag and have
    // it wiped by the end of this one.
    async_busy_.store(false, std::memory_order_release);
    {
      std::lock_guard lock(async_mu_);
      pending_.store(0, std::memory_order_release);
    }
    async_cv_.notify_all();
  }
}

void QELwnd::ExecuteCommand(int, int, bool) {}

void QELwnd::EndModal(int result) {
  // The first result stands; later calls are ignored.
  if (modal_ended_) return;
  modal_ended_ = true;
  modal_result_ = result;
}

// Ends the press at the last known pointer position. The real button-up that follows then finds no
// press and does nothing.
void QELwnd::CancelPress() { ButtonUp(pointer_x_, pointer_y_); }
