#pragma once
// The head-up display window: the framework's small diagnostic overlay, topmost and slightly
// translucent, with a dark title bar, a close circle at its left, optional buttons ("tabs") at
// its right and a grey body in which a subclass draws. It can be dragged by its title bar. Pure
// black is transparent (the colour key), so text that must look black is drawn in 0x010101.
//
// An overlay draws into a picture of its own; the panel hands it the pointer where it lies and
// runs its timers. When the panel shows on X11 the picture also goes to an override-redirect
// window over the panel's (translucent through an ARGB visual, or cut by a shape mask), whose
// clicks come back through the panel's queue; headless, the panel composites the open overlays
// over its picture. Overlays never reach the picture sent to remote panels.
//
// Threads: user-interface thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/qeldc.h"

namespace platform {
class Font;
class OverlayWindow;
}

class HUDwnd {
 public:
  static constexpr int kTitleHeight = 15;
  static constexpr int kBodyTop = 20;
  static constexpr int kRowHeight = 14;
  static constexpr int kMaxTabs = 16;
  static constexpr int kAlpha = 240;
  static constexpr unsigned kRefreshMs = 500;
  // Colours as 0xRRGGBB.
  static constexpr std::uint32_t kGrey = 0x808080, kDark = 0x282828, kFrame = 0xC8C8C8,
                                 kWhite = 0xFFFFFF, kNearBlack = 0x010101;

  HUDwnd();
  virtual ~HUDwnd();
  HUDwnd(const HUDwnd&) = delete;
  HUDwnd& operator=(const HUDwnd&) = delete;

  // Opens at (x, y) (negative: from the right or bottom edge of the screen); nothing when open.
  void Open(int x, int y, int width, int height, const char* title);
  virtual void Close();
  virtual void DrawContent(QELdc& /*dc*/) {}
  virtual void OnSampleTimer() {}
  virtual void DrawBackground(QELdc& /*dc*/) {}
  virtual void OnBodyClick(int /*flags*/, int /*x*/, int /*y*/) {}
  virtual void SelectTab(int /*index*/) {}
  // A key (WM_CHAR or WM_KEYDOWN) offered before the panel's windows; true when taken.
  virtual bool HandleKey(std::uint32_t /*message*/, int /*key*/) { return false; }

  bool IsOpen() const { return open_; }
  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const std::string& title() const { return title_; }
  void SetTitleCentred(bool centred) { title_centred_ = centred; }
  void SetAlpha(int alpha);
  // Restarts the refresh timer with another period.
  void SetRefreshPeriod(unsigned ms);
  bool full_paint() const { return full_paint_; }

  // Pointer input in screen pixels; true when the overlay took it.
  bool HandlePointer(std::uint32_t message, int sx, int sy, int flags);
  // The whole window (WM_PAINT) and the timer's refresh of the values.
  void Paint();
  void Refresh();
  // Runs the refresh timer when due; the milliseconds until it is due again.
  std::int64_t RunTimers();
  // The overlay laid over a picture of the screen: black is transparent, the rest blended with
  // the window's alpha.
  void Composite(ui::Bitmap& picture) const;
  const ui::Bitmap& bitmap() const { return bitmap_; }
  // The window on the X display when the panel shows on one (null headless).
  platform::OverlayWindow* native() const { return native_.get(); }

 protected:
  // Title-bar buttons drawn from the right edge leftwards (labels from the left); their x ranges
  // are stored for the hit test.
  void DrawTabs(QELdc& dc, const std::vector<const char*>& labels, const std::vector<bool>& active);
  // Text in 0xRRGGBB colour.
  void Text(QELdc& dc, const char* text, int left, int top, int right, int bottom, int format,
            std::uint32_t rgb);
  void FillRect(int x, int y, int w, int h, std::uint32_t rgb);
  // A plot's background: dark grey with a line and a label every 10 % from 100 down to -100,
  // spread by the zoom (percent of the full scale shown).
  void DrawPlotScale(ui::Bitmap& plot, int width, int height, int zoom);
  // A straight line of one pixel colour, clipped to the bitmap.
  static void Line(ui::Bitmap& b, int x0, int y0, int x1, int y1, std::uint32_t pixel);
  // Lays a finished plot into the picture at (x, y), clipped to it.
  static void DrawPlot(QELdc& dc, const ui::Bitmap& plot, int x, int y);
  // A new size for an open window; the caller repaints.
  void Resize(int width, int height);
  QELdc& dc() { return dc_; }
  std::shared_ptr<platform::Font> main_font_, small_font_;

 private:
  void FillRound(int x, int y, int w, int h, int radius, std::uint32_t rgb);
  // Shows the picture on the overlay's own window, when it has one.
  void Show();

  bool open_ = false;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  std::string title_;
  bool title_centred_ = true;
  int alpha_ = kAlpha;
  bool full_paint_ = false;
  ui::Bitmap bitmap_;
  QELdc dc_;
  int tab_count_ = 0;
  std::array<std::int16_t, kMaxTabs> tab_left_{}, tab_right_{};
  bool dragging_ = false;
  int grab_x_ = 0, grab_y_ = 0;
  unsigned period_ms_ = kRefreshMs;
  std::int64_t due_ms_ = 0;
  std::unique_ptr<platform::OverlayWindow> native_;
};
