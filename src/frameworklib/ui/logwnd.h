#pragma once
// The log window: the newest lines of the process-wide log, live, on the operator screen. It
// stays docked right of the layout on a wider screen, is pulled over the panel with a leftward
// swipe, put away with a rightward one, or embedded by a page in a rectangle of its own (light
// mode). Its right-hand column holds buttons for the diagnostic windows and a marker line.
//
// Threads: the log's new-line hook runs on whatever thread writes a line; it only moves the
// first shown line (atomic, kept in a process-wide view that outlives every window) and asks
// for a redraw. Drawing, input and the 100-ms timer run on the user-interface thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/qeldc.h"

class QELpanel;
namespace platform {
class Font;
}

class QELlogwnd {
 public:
  static constexpr int kLineHeight = 12;
  static constexpr int kRingLines = 8192;
  static constexpr int kButtonWidth = 150, kButtonHeight = 35;
  static constexpr int kButtonCount = 6;
  static constexpr std::int64_t kRedrawMs = 100;
  static constexpr int kMarkerLength = 163;

  struct Button {
    const char* caption;
    int y;  // from the top; negative: from the layout's bottom
    int id;
    bool visible;
  };

  explicit QELlogwnd(QELpanel& panel);
  ~QELlogwnd();
  QELlogwnd(const QELlogwnd&) = delete;
  QELlogwnd& operator=(const QELlogwnd&) = delete;

  // Placements.
  void Dock();
  void ShowOverPanel();
  void Embed(int x, int y, int w, int h);

  // Pointer input in screen pixels; true when the log window took it.
  bool HandlePointer(std::uint32_t message, int x, int y, int flags);
  // Timer 1 (100 ms) of the window and the hook's redraw requests.
  void OnTimer();
  void Draw();

  bool draw() const { return draw_; }
  bool light() const { return light_; }
  bool scrolled() const;
  int first_shown() const;
  int visible_lines() const;
  int shown_count() const;
  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return w_; }
  int height() const { return h_; }
  const std::array<Button, kButtonCount>& buttons() const { return buttons_; }
  const ui::Bitmap& bitmap() const { return bitmap_; }
  int draws() const { return draws_; }
  // Over the panel (covering part of the layout).
  bool over_panel() const { return x_ < layout_w_ && draw_; }

  // A child window stays above its parent: once the panel presented its picture, the next timer
  // shows the window again (any thread; the panel presents from its worker too).
  static void MarkCovered();

  // The log's hook (any thread).
  static void OnNewLine(void* view);

 private:
  void Place(int x, int y, int w, int h);
  void Present();
  // Puts the part of the window over the layout into the published picture.
  void PublishOverPanel();
  void ButtonAction(int id);
  void PutAway();

  QELpanel& panel_;
  // The screen is the panel's window: wider than the layout, the docked log shows beside it.
  int layout_w_, layout_h_, screen_w_;
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  bool draw_ = false, light_ = false;
  ui::Bitmap bitmap_;
  ui::Bitmap published_;  // panel-sized: only the window's own rectangle is ever written
  QELdc dc_;
  std::shared_ptr<platform::Font> font_;
  int category_width_ = 40;
  int drawn_count_ = -1;
  std::array<Button, kButtonCount> buttons_;
  bool captured_ = false;
  int press_x_ = 0, press_y_ = 0, first_at_press_ = 0;
  bool jumped_to_oldest_ = false;
  int draws_ = 0;
};
