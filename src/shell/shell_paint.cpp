// Painting of the shell window: one off-screen surface of the window's size, of which only the
// invalidated part is drawn again and shown.
#include <algorithm>

#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/qeldc.h"
#include "platform/font_engine.h"
#include "shell/shell_app.h"
#include "shell/shell_window.h"

namespace shell {
namespace {

constexpr std::uint32_t kBlack = ui::Pixel(0, 0, 0, 255);

constexpr std::uint32_t ColorRef(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(b) << 16;
}

// "Arial" 24 for the title and the status line, "Tahoma" 16 for the buttons; where these are
// not installed the framework's fallback face takes their place at the same height.
std::shared_ptr<platform::Font> ShellFont(const char* family, int height) {
  QELfonts::Instance().Default();  // sets the fallback face up
  return platform::FontEngine::Instance().CreateFont(family, height);
}
std::shared_ptr<platform::Font> TitleFont() {
  static const std::shared_ptr<platform::Font> font = ShellFont("Arial", 24);
  return font;
}
std::shared_ptr<platform::Font> ButtonFont() {
  static const std::shared_ptr<platform::Font> font = ShellFont("Tahoma", 16);
  return font;
}

void FillRect(QELdc& dc, int l, int t, int r, int b, std::uint32_t pixel) {
  if (r > l && b > t) dc.FillSolid(l, t, r - l, b - t, pixel);
}

// A filled rectangle with a one-pixel outline, right and bottom edges excluded (GDI's Rectangle).
void Rectangle(QELdc& dc, int l, int t, int r, int b, std::uint32_t fill, std::uint32_t border) {
  FillRect(dc, l, t, r, b, border);
  FillRect(dc, l + 1, t + 1, r - 1, b - 1, fill);
}

bool Intersects(const ShellWindow::Rect& a, const ShellWindow::Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

void ShellWindow::PaintRect(Rect clip) {
  const auto [W, H] = SurfaceSize();
  if (surface_.width() != W || surface_.height() != H) {
    surface_ = ui::Bitmap(W, H);
    clip = {0, 0, W, H};
  }
  QELdc dc(&surface_);
  // Everything below draws only inside the clip; the rest of the surface keeps what it shows.
  dc.SetClip(clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top, RGN_COPY);
  dc.FillSolid(clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top, kBlack);
  dc.SelectFontObject(TitleFont());
  if (background_) {
    dc.DrawBitmap(0, 0, background_.get(), 255);
  } else {
    dc.SetTextColor(ColorRef(255, 0, 0));
    ui::Rect r{0, 0, W, 50};
    dc.DrawText("Failed to load background image", -1, &r, 0);
  }
  dc.SetTextColor(ColorRef(255, 255, 255));
  if (buttons_shown_) {
    ui::Rect r{0, 0, W - 10, 50};
    dc.DrawText(app_.title().c_str(), -1, &r, DT_RIGHT);
  }
  if (status_visible_ && !status_text_.empty()) {
    std::uint32_t colour = ColorRef(255, 255, 255);
    if (status_is_error_) colour = blink_phase_ ? ColorRef(255, 0, 0) : ColorRef(120, 0, 0);
    dc.SetTextColor(colour);
    const Rect s = StatusRect();
    ui::Rect r{s.left, s.top, s.right, s.bottom};
    dc.DrawText(status_text_.c_str(), -1, &r, 0);
  }
  ForEachButton([&](ShellButton& b) {
    if (b.visible() && Intersects(ButtonRect(b), clip)) PaintButton(dc, b);
  });
  if (prompt_) {
    const Rect box = PromptBox();
    Rectangle(dc, box.left, box.top, box.right, box.bottom, ui::Pixel(240, 240, 240, 255),
              ui::Pixel(64, 64, 64, 255));
    dc.SelectFontObject(ButtonFont());
    dc.SetTextColor(ColorRef(0, 0, 0));
    ui::Rect text{box.left + 16, box.top + 16, box.right - 16, box.bottom - 56};
    dc.DrawText(prompt_->text.c_str(), -1, &text, DT_NOPREFIX);
    const char* labels[2] = {prompt_->yes_no ? "&Yes" : "OK", "&No"};
    for (int i = 0; i < (prompt_->yes_no ? 2 : 1); ++i) {
      const Rect b = PromptButton(prompt_->yes_no, i);
      // No is the default: it carries the thicker frame.
      const bool deflt = prompt_->yes_no ? i == 1 : true;
      Rectangle(dc, b.left, b.top, b.right, b.bottom, ui::Pixel(225, 225, 225, 255),
                deflt ? ui::Pixel(215, 120, 0, 255) : ui::Pixel(112, 112, 112, 255));
      ui::Rect r{b.left, b.top + 8, b.right, b.bottom};
      dc.DrawText(labels[i], -1, &r, DT_CENTER);
    }
  }
  if (display_) {
    const std::uint32_t* first =
        surface_.data() + static_cast<std::ptrdiff_t>(clip.top) * W + clip.left;
    display_->Present(first, W, clip.left, clip.top, clip.right - clip.left,
                      clip.bottom - clip.top);
  }
  if (paint_observer_) paint_observer_(clip);
}

void ShellWindow::PaintButton(QELdc& dc, const ShellButton& b) {
  // The button's window is one pixel narrower and lower than placed.
  const int w = b.width() - 1, h = b.height() - 1;
  if (w <= 0 || h <= 0) return;
  ui::Bitmap item(w, h);
  QELdc item_dc(&item);
  const ButtonColours c = ButtonColour(b.pressed() ? 1 : b.state());
  item_dc.SelectFontObject(ButtonFont());
  item_dc.SetTextColor(ColorRef(0, 0, 0));
  ui::Rect measure{0, 0, 0, 0};
  item_dc.DrawText(b.caption().c_str(), -1, &measure, DT_CALCRECT | DT_CENTER);
  const int caption_h = measure.bottom - measure.top;
  Rectangle(item_dc, 0, 0, w - 1, h - 1, ui::Pixel(c.fill[2], c.fill[1], c.fill[0], 255),
            ui::Pixel(c.border[2], c.border[1], c.border[0], 255));
  ui::Rect r{b.centred() ? 0 : 10, h / 2 - caption_h / 2, w, h};
  item_dc.DrawText(b.caption().c_str(), -1, &r, b.centred() ? DT_CENTER : DT_LEFT);
  dc.DrawBitmap(b.left(), b.top(), &item, 255);
}

}  // namespace shell
