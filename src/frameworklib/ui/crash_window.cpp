/*
 * Draws the crash lines into one bitmap, takes over the window's input and then presents that
 * picture on the calling thread for good. The way out is ExitImmediately(3), reached from the
 * input hook on a double click, or at once when there is no display to draw on.
 */
#include "frameworklib/ui/crash_window.h"

#include <atomic>
#include <cstdlib>

#include "frameworklib/crash_handler.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/panel.h"
#include "frameworklib/ui/qeldc.h"
#include "platform/clock.h"
#include "platform/crash_signals.h"
#include "platform/display_window.h"
#include "platform/font_engine.h"

namespace ui {
namespace {

constexpr int kLineHeight = 18;
constexpr std::uint32_t kCrashRed = Pixel(0, 0, 160, 255);
// A text colour, not a pixel, so its top byte is zero; kCrashRed is a pixel and needs alpha 255.
constexpr std::uint32_t kWhite = 0x00FFFFFF;

}  // namespace

Bitmap DrawCrashScreen(const std::vector<std::string>& lines, int width, int height) {
  Bitmap out(width, height);
  QELdc dc(&out);
  dc.FillSolid(0, 0, width, height, kCrashRed);
  QELfonts::Instance().Default();  // makes sure the bundled face is the fallback
  dc.SelectFontObject(platform::FontEngine::Instance().CreateFont("Arial", kLineHeight));
  dc.SetTextColor(kWhite);
  int i = 0;
  for (const std::string& line : lines) {
    Rect r{0, kLineHeight * i, width, kLineHeight * (i + 1)};
    dc.DrawText(line.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);
    ++i;
  }
  Rect footer{0, height - kLineHeight, width, height};
  dc.DrawText(kCrashScreenFooter, -1, &footer, DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX);
  return out;
}

void ShowPanelCrashScreen(const std::vector<std::string>& lines) {
  QELpanel* panel = MainPanel();
  platform::DisplayWindow* screen = panel != nullptr ? panel->display() : nullptr;
  if (screen == nullptr) platform::ExitImmediately(3);
  const Bitmap picture =
      DrawCrashScreen(lines, QELpanel::GetScreenWidth(), QELpanel::GetScreenHeight());
  struct Click {
    std::atomic<long long> time{-1};
    int x = 0, y = 0;
  };
  // Static storage lets the hook below use it without capturing anything.
  static Click last;
  // The window's input now goes to the crash screen alone; the panel's loop sees none of it.
  screen->SetInputHook([](const platform::WindowMessage& msg) {
    if (msg.message != platform::kWmLButtonDown) return;
    const long long t = platform::MessageTime(msg);
    const int x = platform::PointerX(msg.lparam), y = platform::PointerY(msg.lparam);
    const long long before = last.time.load();
    // A time of -1 means no press yet. Presses at 1000 and 1400 ms within the slack exit; at 1000
    // and 1600 ms the second becomes the new first press.
    if (before >= 0 && t - before <= kDoubleClickMs &&
        std::abs(x - last.x) <= kDoubleClickSlackPx &&
        std::abs(y - last.y) <= kDoubleClickSlackPx) {
      platform::ExitImmediately(3);
    }
    last.x = x;
    last.y = y;
    // Stored after x and y, so whoever reads this time also sees its position.
    last.time.store(t);
  });
  while (true) {
    // Shown again now and then: the panel's own repaints may still reach the window.
    screen->Present(picture.data(), picture.width(), 0, 0, picture.width(), picture.height());
    platform::SleepMs(500);
  }
}

}  // namespace ui
