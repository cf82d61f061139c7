#pragma once
// The framework's window: the base of the main panel and of every modal window over it. It owns
// two layout-sized surfaces (background and compose), the widgets that take pointer input in
// it, the pages shown in it, pointer and timer handling, command dispatch and one asynchronous
// command worker.
//
// Threads: everything runs on the user-interface thread except the worker, which runs page and
// window command handlers (async = true) and may repaint widgets under the drawing mutex. The
// worker is started by the constructor and stopped and joined by StopWorker, which the
// destructor calls first; a derived window whose command handlers use its own members calls
// StopWorker in its own destructor, so that no command runs on a half-destroyed window.
// Time comes from the platform clock (tests step a fake clock and call RunTimers).

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/qeldc.h"
#include "platform/window_messages.h"

class QELwidget;
class QELpage;
namespace platform {
class DisplayWindow;
}

class QELwnd {
 public:
  static constexpr int kTimerCursor = 666;
  static constexpr int kTimerTick = 667;
  static constexpr int kTimerBlink = 668;
  static constexpr int kTimerRepeatDelay = 669;
  static constexpr int kTimerRepeat = 670;
  static constexpr int kTimerLongPress = 671;
  static constexpr int kTimerUserFirst = 672;
  static constexpr int kTimerUserLast = 703;
  static constexpr int kMaxShownPages = 10;

  QELwnd();
  virtual ~QELwnd();
  QELwnd(const QELwnd&) = delete;
  QELwnd& operator=(const QELwnd&) = delete;

  // Hooks; coordinates are client pixels. free: no widget took the pointer.
  virtual void OnPress(bool /*free*/, int /*x*/, int /*y*/) {}
  virtual void OnLongPress(bool /*free*/, int /*x*/, int /*y*/) {}
  virtual void OnDrag(bool /*free*/, int /*x*/, int /*y*/) {}
  virtual void OnRelease(bool /*free*/, int /*x*/, int /*y*/) {}
  virtual void OnDoublePress(bool free, int x, int y) { OnPress(free, x, y); }
  virtual void OnUserTimer(int /*timer_id*/) {}
  virtual void OnValuesChanged() {}
  virtual void OnRefresh(bool /*tick*/) {}

  // System window: the layout-sized surfaces over the given screen (the panel's display
  // window), the 500-ms tick, an entry on the panel's window stack. False when it exists.
  bool CreateSystemWindow(platform::DisplayWindow* screen);
  bool HasSystemWindow() const { return screen_ != nullptr; }
  platform::DisplayWindow* screen() const { return screen_; }

  // Surfaces. A width or height of 0 means the whole layout. Present copies the compose surface
  // to the screen under the drawing mutex (the worker repaints widgets into it);
  // PresentLocked is for a caller that holds the mutex already.
  void Present(int x, int y, int w, int h);
  void PresentLocked(int x, int y, int w, int h);
  void RestoreBackground(int x, int y, int w, int h);
  // The image (null: the skin's background) copied into the background at (0, 0).
  void SetBackground(const ui::Bitmap* image);
  // The background of a modal window: the shown picture, blurred inside the rectangle when
  // blur_radius is not 0, ground laid over it at (x, y), all copied into the compose surface.
  void PrepareBackground(const ui::Bitmap* ground, int blur_radius, int x, int y, int w, int h);
  static ui::Bitmap MakeShadow(const ui::Bitmap& image, int radius, int strength, int mode) {
    return ui::MakeShadow(image, radius, strength, mode);
  }
  QELdc& background() { return background_; }
  QELdc& compose() { return compose_; }
  const ui::Bitmap& compose_bitmap() const { return compose_bitmap_; }
  void SetPresenting(bool on) { presenting_.store(on, std::memory_order_release); }
  bool presenting() const { return presenting_.load(std::memory_order_acquire); }
  std::mutex& drawing_mutex() { return drawing_mutex_; }
  // Held by a page show while it rebuilds the widgets (the user-interface thread, which may
  // show again from within) and by the worker while it repaints the widget of its ended command.
  std::recursive_mutex& rebuild_mutex() { return rebuild_mutex_; }

  // Placement: cells to pixels (see the layout files); -1 continues after the last control,
  // 4096 and above are absolute pixels.
  void CellToPixel(double x, double y, int* px, int* py) const;
  void SizeToPixel(double w, double h, int* pw, int* ph) const;
  void SetOrigin(int x, int y) { origin_x_ = x, origin_y_ = y; }
  void SetCellSize(int w, int h) { own_cell_w_ = w, own_cell_h_ = h; }
  void SetContinue(int right, int bottom) { continue_x_ = right, continue_y_ = bottom; }

  // Widgets that take pointer input, in hit order.
  void AddActiveWidget(QELwidget* widget);
  void ClearActiveWidgets();
  // The first active widget with the id; otherwise one dummy widget, never null.
  QELwidget* GetWidget(int id);
  // Null while a blinking command runs; the child widget when it is hit, else the widget when
  // the point lies strictly inside it, else null.
  QELwidget* HitWidget(QELwidget* widget, int x, int y) const;
  QELwidget* pressed_widget() const { return pressed_; }
  // The point of the last press (client pixels).
  int last_press_x() const { return press_x_; }
  int last_press_y() const { return press_y_; }

  // Widgets the window owns (pop-up windows' buttons and keys); they live as long as it.
  QELwidget* NewWidget();
  // One free widget set up as from a control record, active, appended to the active list.
  QELwidget* AddWidget(double x, double y, double w, double h, const char* caption,
                       const char* image, int id, const char* id_name, int style, bool visible);
  // Repaints every active, visible widget.
  void PaintWidgets();

  // Shown pages: entry 0 the page shown, then the pages it included (at most 10).
  void SetShownPages(const std::vector<QELpage*>& pages);
  std::vector<QELpage*> ShownPages();
  // False (the page is not added) when 10 pages are shown.
  bool AppendShownPage(QELpage* page);

  // One message of the system window (pointer input and paint; the panel adds keys). True
  // when handled.
  virtual bool HandleMessage(platform::WindowMessage& msg);
  // The web remote display's presses and releases: posted with key state 4.
  void PostMouseMessage(std::uint32_t message, int x, int y);

  // Timers. StartTimer: 671 the long press (period 0: 2000 ms), 672..703 countdowns of count
  // ticks; other ids do nothing. StopTimer: any id (a countdown is cleared).
  void StartTimer(int id, unsigned period_ms, std::int16_t count);
  void StopTimer(int id);
  // The system's timer calls: start (or restart) and stop any id.
  void SetTimer(int id, unsigned period_ms);
  void KillTimer(int id);
  bool TimerRunning(int id) const;
  std::int16_t Countdown(int id) const;
  // Fires every timer that is due on the clock; returns the ms until the next one (-1: none).
  std::int64_t RunTimers();

  // Offers the command to the shown pages, else ExecuteCommand; records the end time (presses
  // earlier than it are dropped).
  void DispatchCommand(int id, int style);
  // Starts id on the worker; waits up to 500 ms for a running command, and when it is still
  // running returns its id (the new command is dropped); otherwise returns a non-zero value.
  int ExecuteAsync(int id, bool blink);
  bool async_busy() const { return async_busy_.load(std::memory_order_acquire); }
  int pending_command() const { return pending_.load(std::memory_order_acquire); }
  // Ends the worker after its running command; joins it.
  void StopWorker();

  // Modal windows (pop-ups): EndModal ends the window's modal loop with result (the first call
  // wins).
  void EndModal(int result);
  bool modal_ended() const { return modal_ended_; }
  int modal_result() const { return modal_result_; }
  // Set once a pop-up is completely built (read by other threads: the tests' scripts).
  void SetDrawingReady(bool ready) { drawing_ready_.store(ready, std::memory_order_release); }
  bool drawing_ready() const { return drawing_ready_.load(std::memory_order_acquire); }
  // Ends a press in progress as a release at the last pointer position would (a pop-up that
  // opens on a press lets the press end in the window below it).
  void CancelPress();
  // The widgets that take pointer input (tests and pop-ups).
  const std::vector<QELwidget*>& active_widgets() const { return active_; }

 protected:
  // A command no shown page took; every concrete window defines what its ids mean.
  virtual void ExecuteCommand(int id, int param, bool async);
  // The tick's page refresh (the pages build on it); calls OnRefresh.
  virtual void UpdatePages(bool tick) { OnRefresh(tick); }
  // A swipe to the left: the panel shows its log window.
  virtual void ShowLogWindow() {}
  // Windows of a class that asks for double clicks receive them; others get a second press.
  virtual bool WantsDoubleClicks() const { return false; }
  virtual void OnTimer(int id);

 private:
  // Offers the command to the shown pages in turn, else to ExecuteCommand.
  void OfferCommand(int id, bool async);
  struct Timer {
    int id;
    std::int64_t period_ms;
    std::int64_t due_ms;
  };
  void ButtonDown(int x, int y, int flags, std::int64_t time_ms);
  void DoubleClick(int x, int y, int flags);
  void Move(int x, int y, int flags);
  void ButtonUp(int x, int y);
  void LongPressTick();
  void BlinkTick();
  void Worker();
  void PaintWidget(QELwidget* widget);

  platform::DisplayWindow* screen_ = nullptr;
  bool on_stack_ = false;
  ui::Bitmap background_bitmap_, compose_bitmap_;
  QELdc background_, compose_;
  std::atomic<bool> presenting_{false};
  std::atomic<bool> drawing_ready_{true};
  std::mutex drawing_mutex_;
  std::recursive_mutex rebuild_mutex_;
  bool modal_ended_ = false;
  int modal_result_ = 0;

  int continue_x_ = 0, continue_y_ = 0, origin_x_ = 0, origin_y_ = 0;
  int own_cell_w_ = 0, own_cell_h_ = 0;

  // Changed on the user-interface thread only; an asynchronous command looks a widget up on the
  // worker, so changes and that lookup hold active_mu_.
  std::vector<QELwidget*> active_;
  std::mutex active_mu_;
  std::vector<std::unique_ptr<QELwidget>> owned_widgets_;
  QELwidget* pressed_ = nullptr;
  std::mutex pages_mu_;  // the worker reads the shown pages
  std::vector<QELpage*> shown_pages_;

  int press_x_ = 0, press_y_ = 0, pointer_x_ = 0, pointer_y_ = 0;
  bool button_down_ = false;
  std::atomic<std::int64_t> dispatch_end_ms_{0};
  std::int64_t last_free_press_ms_ = -1;
  std::vector<Timer> timers_;
  std::array<std::int16_t, kTimerUserLast - kTimerUserFirst + 1> countdowns_{};

  std::mutex async_mu_;
  std::condition_variable async_cv_;
  std::atomic<int> pending_{0};
  bool stop_ = false;
  std::atomic<bool> async_busy_{false};
  std::atomic<QELwidget*> blinking_{nullptr};
  std::thread worker_;
};
