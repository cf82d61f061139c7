/*
 * Draws images, shadows, lines, fills and text in software onto the bitmap chosen with
 * SelectBitmap, which must come first because nothing is drawn without a target. Every drawing
 * call ends in ForEachSpan, which cuts the rectangle to the surface and the clip region and hands
 * out the row pieces that may be written. Images pass through Copy (overwrite) or Blend (alpha,
 * optionally stretched); text is converted to 32-bit characters, laid out into lines and blended
 * glyph by glyph in DrawWide. The bevel and button images are shared by all drawing contexts
 * behind one mutex, while target, clip, font and colour belong to each context.
 */
#include "frameworklib/ui/qeldc.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/fonts.h"
#include "platform/code_page.h"
#include "platform/font_engine.h"

namespace {

// Width and height of the corner pieces that DrawImage keeps unstretched when it resizes an image.
constexpr int kCorner = 10;
// Opacity of an image's shadow before blurring: a fully opaque pixel gives 192 * 255 / 255 = 192.
constexpr int kShadowStrength = 192;

// Guards the image table below. Both are function-local statics, so they are built on first use
// and do not depend on the initialisation order of other statics.
std::mutex& FrameImagesMutex() {
  static std::mutex mu;
  return mu;
}
ui::FrameImages& FrameImagesStore() {
  static ui::FrameImages images;
  return images;
}

// Negative means fully opaque; otherwise only the low eight bits count, so 256 becomes 0.
int ConstantAlpha(int alpha) { return alpha < 0 ? 255 : (alpha & 0xFF); }

// Source coordinate of destination offset d when n source pixels cover m destination pixels:
// the source pixel under the destination pixel's centre.
int Sample(int d, int n, int m) {
  // Stretching 2 pixels to 4 picks columns 0, 0, 1, 1; shrinking 4 to 2 picks 1 and 3. For 0 <= d
  // < m the result stays below n, so the lookup cannot leave the source piece. The product is
  // formed in 64 bits so that large sizes do not overflow.
  return static_cast<int>((static_cast<std::int64_t>(2 * d + 1) * n) /
                          (2 * static_cast<std::int64_t>(m)));
}

// Each wchar_t becomes one char32_t; surrogate pairs are not joined.
std::u32string Widen(std::wstring_view w) {
  std::u32string out;
  out.reserve(w.size());
  for (wchar_t c : w) out.push_back(static_cast<char32_t>(c));
  return out;
}

// A negative count means the text is null-terminated. Otherwise count is in bytes of the narrow
// text, before the code page conversion, which may yield fewer characters.
std::u32string FromNarrow(const char* text, int count) {
  if (text == nullptr) return {};
  const std::size_t n = count < 0 ? std::strlen(text) : static_cast<std::size_t>(count);
  return Widen(platform::AnsiToWide(std::string_view(text, n)));
}

std::u32string FromWide(const wchar_t* text, int count) {
  if (text == nullptr) return {};
  const std::size_t n = count < 0 ? std::wcslen(text) : static_cast<std::size_t>(count);
  return Widen(std::wstring_view(text, n));
}

// A character marked by a single '&' before it is drawn underlined; the mark rides in a bit no
// code point uses, from the layout to the drawing.
constexpr char32_t kUnderlined = 0x80000000u;
// Has to be applied before any glyph lookup, since a marked value is not a code point.
constexpr char32_t Plain(char32_t c) { return c & ~kUnderlined; }

int LineWidth(platform::Font& font, std::u32string_view line) {
  int w = 0;
  for (char32_t c : line) w += font.GetGlyph(Plain(c)).advance;
  return w;
}

// Cuts the line and appends "..." until it fits width (at least the ellipsis stays).
std::u32string Ellipsize(platform::Font& font, std::u32string line, int width) {
  // With advances of 10 and a width of 75, ten characters (100) are too wide. The dots need 30, so
  // four characters stay (40 + 30 = 70), while a fifth would make 80.
  if (LineWidth(font, line) <= width) return line;
  const int dots = LineWidth(font, U"...");
  int w = 0;
  std::size_t keep = 0;
  while (keep < line.size()) {
    const int a = font.GetGlyph(Plain(line[keep])).advance;
    if (w + a + dots > width) break;
    w += a;
    ++keep;
  }
  line.resize(keep);
  return line + U"...";
}

// Splits text into lines: at line feeds unless single-line, and at spaces where a line would
// pass width when word breaks are asked for. '&' prefixes are removed and mark the next
// character underlined ("&&" stays one plain '&').
std::vector<std::u32string> LayoutLines(platform::Font& font, std::u32string_view text, int format,
                                        int width) {
  std::u32string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (!(format & DT_NOPREFIX) && c == U'&') {
      // A lone '&' at the very end has nothing to mark and is dropped.
      if (i + 1 >= text.size()) continue;
      c = text[++i];
      // Line breaks are never marked: with the extra bit set they would no longer match the tests
      // for a carriage return or line feed below.
      if (c != U'&' && c != U'\n' && c != U'\r') c |= kUnderlined;
    }
    // Dropping carriage returns makes CR LF count as one line break.
    if (c == U'\r') continue;
    if ((format & DT_SINGLELINE) && c == U'\n') c = U' ';
    plain.push_back(c);
  }
  // There is at least one line in the result: empty text gives one empty line, and text ending in
  // a line feed gives an empty last line. Callers can therefore compute a height from the line
  // count.
  std::vector<std::u32string> lines;
  std::size_t at = 0;
  while (true) {
    std::size_t end = plain.find(U'\n', at);
    std::u32string para = plain.substr(at, end == std::u32string::npos ? end : end - at);
    if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE)) {
      // Each round moves the head of the paragraph into lines and shortens the rest. With advances
      // of 10 and a width of 55, "aa bb cc" measures 80; the head before the second space measures
      // 50, so "aa bb" is split off and "cc" remains.
      while (LineWidth(font, para) > width) {
        // The last space that keeps the head within width; a word longer than the line breaks
        // after it.
        std::size_t cut = std::u32string::npos;
        for (std::size_t i = 0; i < para.size(); ++i) {
          if (para[i] == U' ' && LineWidth(font, std::u32string_view(para).substr(0, i)) <= width) {
            cut = i;
          }
        }
        if (cut == std::u32string::npos) cut = para.find(U' ');
        // Without a usable space, or with the cut at the very start, the rest goes out as one line
        // even though it is wider than width. This also keeps an empty head from being pushed.
        if (cut == std::u32string::npos || cut == 0) break;
        lines.push_back(para.substr(0, cut));
        // The whole run of spaces at the break is swallowed, so the next line does not start with
        // blanks.
        std::size_t next = cut;
        while (next < para.size() && para[next] == U' ') ++next;
        para.erase(0, next);
      }
    }
    lines.push_back(std::move(para));
    if (end == std::u32string::npos) break;
    at = end + 1;
  }
  return lines;
}

}  // namespace

namespace ui {

// Only the table of pointers is copied. The images must stay alive as long as bevels or buttons
// may be drawn.
void SetFrameImages(const FrameImages& images) {
  std::lock_guard lock(FrameImagesMutex());
  FrameImagesStore() = images;
}

// Returns a black image whose alpha is the blurred shape. The margin of three radii on each side
// gives the blur room to spread: with radius 4, a 100 x 50 image yields 124 x 74 with the shape
// starting at (12, 12). Mode 0 takes the shape from the source's alpha, other modes from its
// brightness, where 765 is three full channels.
Bitmap MakeShadow(const Bitmap& image, int radius, int strength, int mode) {
  const int r = std::clamp(radius, 0, 256);
  Bitmap out(image.width() + 6 * r, image.height() + 6 * r);
  if (out.empty()) return out;
  for (int j = 0; j < image.height(); ++j) {
    const std::uint32_t* in = image.Row(j);
    std::uint32_t* row = out.Row(3 * r + j) + 3 * r;
    for (int i = 0; i < image.width(); ++i) {
      const std::uint32_t p = in[i];
      const int a =
          mode == 0 ? strength * Alpha(p) / 255 : strength * (Red(p) + Green(p) + Blue(p)) / 765;
      row[i] = Pixel(0, 0, 0, std::clamp(a, 0, 255));
    }
  }
  // Both buffers hold the unblurred shape when the blur starts; the result is taken from out. Only
  // the alpha channel is blurred, the colour stays black.
  Bitmap scratch = out;
  BlurChannel(scratch.Channel(3), out.Channel(3), 0, 0, out.width(), out.height(), r, 0);
  return out;
}

}  // namespace ui

// The target is borrowed, not owned. The clip has to go with the old target because its mask has
// one byte per pixel of that surface and would be indexed with the wrong row length. Font and text
// colour are kept.
void QELdc::SelectBitmap(ui::Bitmap* target) {
  target_ = target;
  clip_on_ = false;
  clip_mask_.clear();
}

template <typename F>
void QELdc::ForEachSpan(ui::Rect r, F&& f) const {
  // The callbacks use target_ without testing it and rely on this return and on the cuts below: f
  // gets only rows inside the surface and non-empty, half-open ranges [x0, x1).
  if (target_ == nullptr) return;
  r = r.Intersect(target_->Bounds());
  if (clip_on_) r = r.Intersect(clip_bounds_);
  if (r.Empty()) return;
  const int stride = target_->width();
  for (int y = r.top; y < r.bottom; ++y) {
    if (!clip_on_ || clip_mask_.empty()) {
      f(y, r.left, r.right);
      continue;
    }
    // The mask covers the whole surface, not just the clip bounds. A row of 0 1 1 0 1 is reported
    // as the two spans [1, 3) and [4, 5).
    const std::uint8_t* m = clip_mask_.data() + static_cast<std::size_t>(y) * stride;
    int x = r.left;
    while (x < r.right) {
      while (x < r.right && !m[x]) ++x;
      const int start = x;
      while (x < r.right && m[x]) ++x;
      if (x > start) f(y, start, x);
    }
  }
}

// Overwrites the target pixels, alpha included, without blending. The rows go through memcpy, so
// src must not share the memory being written.
void QELdc::Copy(int dx, int dy, const ui::Bitmap& src, int sx, int sy, int w, int h) {
  // Only the part of the source rectangle inside the source is read.
  const ui::Rect in = ui::Rect{sx, sy, sx + w, sy + h}.Intersect(src.Bounds());
  // The destination moves by what was cut off at the left and top, so the remaining pixels land
  // where they would have been: with sx = -5 the copy starts 5 pixels further right.
  dx += in.left - sx;
  dy += in.top - sy;
  ForEachSpan({dx, dy, dx + in.Width(), dy + in.Height()}, [&](int y, int x0, int x1) {
    const std::uint32_t* s = src.Row(in.top + y - dy) + in.left + (x0 - dx);
    std::memcpy(target_->Row(y) + x0, s, sizeof(std::uint32_t) * (x1 - x0));
  });
}

void QELdc::Blend(int dx, int dy, int dw, int dh, const ui::Bitmap& src, int sx, int sy, int sw,
                  int sh, int ca) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  // A source rectangle reaching outside the image is cut to it (nothing is read beyond it).
  if (sx < 0 || sy < 0 || sx + sw > src.width() || sy + sh > src.height()) {
    // When stretching, only the source is cut and the destination keeps its size, so what is left
    // of the source fills the whole destination. At equal sizes both are cut together: sx = -4, sw
    // = 10, dx = 20 becomes sx = 0, sw = 6, dx = 24.
    if (dw != sw || dh != sh) {
      const ui::Rect in = ui::Rect{sx, sy, sx + sw, sy + sh}.Intersect(src.Bounds());
      if (in.Empty()) return;
      sx = in.left;
      sy = in.top;
      sw = in.Width();
      sh = in.Height();
    } else {
      const ui::Rect in = ui::Rect{sx, sy, sx + sw, sy + sh}.Intersect(src.Bounds());
      if (in.Empty()) return;
      dx += in.left - sx;
      dy += in.top - sy;
      sx = in.left;
      sy = in.top;
      dw = sw = in.Width();
      dh = sh = in.Height();
    }
  }
  const std::uint32_t c = static_cast<std::uint32_t>(ca);
  if (dw == sw && dh == sh) {
    ForEachSpan({dx, dy, dx + dw, dy + dh}, [&](int y, int x0, int x1) {
      // The pointer is shifted so that source and destination can share the index x. Source pixels
      // that are entirely zero are skipped and leave the target as it was.
      const std::uint32_t* s = src.Row(sy + y - dy) + sx - dx;
      std::uint32_t* d = target_->Row(y);
      for (int x = x0; x < x1; ++x) {
        if (s[x] != 0) d[x] = ui::BlendPixel(d[x], s[x], c);
      }
    });
    return;
  }
  // Stretched: the source column of every destination column, worked out once.
  std::vector<int> columns(static_cast<std::size_t>(dw));
  for (int i = 0; i < dw; ++i) columns[i] = sx + Sample(i, sw, dw);
  ForEachSpan({dx, dy, dx + dw, dy + dh}, [&](int y, int x0, int x1) {
    const std::uint32_t* s = src.Row(sy + Sample(y - dy, sh, dh));
    std::uint32_t* d = target_->Row(y);
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t p = s[columns[x - dx]];
      if (p != 0) d[x] = ui::BlendPixel(d[x], p, c);
    }
  });
}

// A zero width or height means the image's own. At its own size a negative alpha copies,
// transparent pixels included; once resized, the image is always blended, and negative then means
// full opacity. A 30-pixel-wide image drawn 100 wide keeps 10 columns at each end and stretches
// the middle 10 to 80.
void QELdc::DrawImage(int x, int y, int w, int h, const ui::Bitmap* image, int alpha) {
  if (image == nullptr || image->empty()) return;
  const int iw = image->width(), ih = image->height();
  if (w == 0) w = iw;
  if (h == 0) h = ih;
  if (w == iw && h == ih) {
    if (alpha < 0)
      Copy(x, y, *image, 0, 0, iw, ih);
    else
      Blend(x, y, iw, ih, *image, 0, 0, iw, ih, alpha & 0xFF);
    return;
  }
  const int ca = ConstantAlpha(alpha);
  const int k = kCorner;
  // Corners at their size, edges and centre stretched; a piece of no size is left out.
  Blend(x, y, k, k, *image, 0, 0, k, k, ca);
  Blend(x + w - k, y, k, k, *image, iw - k, 0, k, k, ca);
  Blend(x, y + h - k, k, k, *image, 0, ih - k, k, k, ca);
  Blend(x + w - k, y + h - k, k, k, *image, iw - k, ih - k, k, k, ca);
  Blend(x + k, y, w - 2 * k, k, *image, k, 0, iw - 2 * k, k, ca);
  Blend(x + k, y + h - k, w - 2 * k, k, *image, k, ih - k, iw - 2 * k, k, ca);
  Blend(x, y + k, k, h - 2 * k, *image, 0, k, k, ih - 2 * k, ca);
  Blend(x + w - k, y + k, k, h - 2 * k, *image, iw - k, k, k, ih - 2 * k, ca);
  Blend(x + k, y + k, w - 2 * k, h - 2 * k, *image, k, k, iw - 2 * k, ih - 2 * k, ca);
}

// Scales the image as a whole, without fixed corners, and blends even at the image's own size.
void QELdc::DrawStretched(int x, int y, int w, int h, const ui::Bitmap* image, int alpha,
                          bool skip) {
  if (image == nullptr || skip || image->empty()) return;
  if (w == 0) w = image->width();
  if (h == 0) h = image->height();
  Blend(x, y, w, h, *image, 0, 0, image->width(), image->height(), ConstantAlpha(alpha));
}

void QELdc::DrawBitmap(int x, int y, const ui::Bitmap* image, int alpha) {
  if (image == nullptr || image->empty()) return;
  if (alpha < 0)
    Copy(x, y, *image, 0, 0, image->width(), image->height());
  else
    Blend(x, y, image->width(), image->height(), *image, 0, 0, image->width(), image->height(),
          alpha & 0xFF);
}

void QELdc::DrawBevel(int x, int y, int w, int h, int bevel, int variant) {
  // The range check must precede the table lookup. The lock covers just reading the pointer;
  // drawing happens after its release, and DrawImage ignores an entry that is null.
  if (bevel < 0 || bevel > 2 || variant < 0 || variant > 1) return;
  const ui::Bitmap* image;
  {
    std::lock_guard lock(FrameImagesMutex());
    image = FrameImagesStore().bevel[bevel][variant];
  }
  DrawImage(x, y, w, h, image, 255);
}

void QELdc::DrawButtonFrame(int x, int y, int w, int h, int variant, int state) {
  if (variant < 0 || variant > 1 || state < 0 || state > 4) return;
  const ui::Bitmap* image;
  {
    std::lock_guard lock(FrameImagesMutex());
    image = FrameImagesStore().button[variant][state];
  }
  DrawImage(x, y, w, h, image, 255);
}

void QELdc::DrawShadowBox(int x, int y, int w, int h, int radius, int placement, int alpha) {
  if (w <= 0 || h <= 0) return;
  const int r = std::clamp(radius, 0, 256);
  // Same layout as MakeShadow: a box of uniform alpha three radii inside a larger bitmap, so that
  // the blur can spread outwards.
  ui::Bitmap shadow(w + 6 * r, h + 6 * r);
  if (shadow.empty()) return;
  const std::uint32_t p = ui::Pixel(0, 0, 0, alpha & 0xFF);
  for (int j = 0; j < h; ++j) std::fill_n(shadow.Row(3 * r + j) + 3 * r, w, p);
  ui::Bitmap scratch = shadow;
  ui::BlurChannel(scratch.Channel(3), shadow.Channel(3), 0, 0, shadow.width(), shadow.height(), r,
                  0);
  // Removes the margin so that the box lines up with (x, y), or lies one radius further right and
  // down for a placement of 0 or more. With radius 4 the shift is -12 or -8.
  const int shift = placement < 0 ? -3 * r : r - 3 * r;
  Blend(x + shift, y + shift, shadow.width(), shadow.height(), shadow, 0, 0, shadow.width(),
        shadow.height(), 255);
}

// Draws only the shadow, placed as in DrawShadowBox; the image itself is left to the caller.
void QELdc::DrawImageShadow(int x, int y, const ui::Bitmap* image, int radius, int placement,
                            int mode) {
  if (image == nullptr || image->empty()) return;
  const int r = std::clamp(radius, 0, 256);
  const ui::Bitmap shadow = ui::MakeShadow(*image, r, kShadowStrength, mode);
  const int shift = placement < 0 ? -3 * r : r - 3 * r;
  Blend(x + shift, y + shift, shadow.width(), shadow.height(), shadow, 0, 0, shadow.width(),
        shadow.height(), 255);
}

void QELdc::DrawPolyline(const PointF* points, int count, float width, std::uint32_t colorref,
                         int alpha) {
  if (target_ == nullptr || points == nullptr || count < 2 || !(width > 0)) return;
  // Coverage falls from 1 to 0 over one pixel at the edge. A width of 2 gives a reach of 1.5: full
  // coverage up to distance 0.5, half at 1, none from 1.5 on.
  const float reach = width / 2 + 0.5f;  // past it a pixel centre is not covered at all
  float min_x = points[0].x, max_x = min_x, min_y = points[0].y, max_y = min_y;
  for (int i = 1; i < count; ++i) {
    if (!std::isfinite(points[i].x) || !std::isfinite(points[i].y)) return;
    min_x = std::min(min_x, points[i].x), max_x = std::max(max_x, points[i].x);
    min_y = std::min(min_y, points[i].y), max_y = std::max(max_y, points[i].y);
  }
  if (min_x == max_x && min_y == max_y) return;
  // The covered box, cut to the surface before anything is allocated (points may lie far out).
  const float limit = static_cast<float>(std::max(target_->width(), target_->height()) + 1);
  const auto lo = [&](float v) {
    return static_cast<int>(std::floor(std::clamp(v - reach, -1.0f, limit)));
  };
  const auto hi = [&](float v) {
    return static_cast<int>(std::ceil(std::clamp(v + reach, -1.0f, limit))) + 1;
  };
  ui::Rect box{lo(min_x), lo(min_y), hi(max_x), hi(max_y)};
  box = box.Intersect(target_->Bounds());
  if (clip_on_) box = box.Intersect(clip_bounds_);
  if (box.Empty()) return;
  // Each pixel's coverage is the largest any segment gives it, so joins are not laid twice.
  std::vector<float> cover(static_cast<std::size_t>(box.Width()) * box.Height(), 0.0f);
  for (int i = 1; i < count; ++i) {
    const PointF a = points[i - 1], b = points[i];
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    const ui::Rect seg = ui::Rect{lo(std::min(a.x, b.x)), lo(std::min(a.y, b.y)),
                                  hi(std::max(a.x, b.x)), hi(std::max(a.y, b.y))}
                             .Intersect(box);
    for (int y = seg.top; y < seg.bottom; ++y) {
      for (int x = seg.left; x < seg.right; ++x) {
        const float px = static_cast<float>(x) - a.x, py = static_cast<float>(y) - a.y;
        // Position of the nearest point on the segment, 0 at a and 1 at b. The clamp makes the
        // ends round, and a segment of no length counts as a point. For (0,0) to (10,0) with width
        // 2, pixel (11,0) gets t = 1, distance 1 and coverage 0.5.
        const float t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0f, 1.0f) : 0.0f;
        const float ex = px - t * dx, ey = py - t * dy;
        const float c = std::clamp(reach - std::sqrt(ex * ex + ey * ey), 0.0f, 1.0f);
        float& slot = cover[static_cast<std::size_t>(y - box.top) * box.Width() + (x - box.left)];
        slot = std::max(slot, c);
      }
    }
  }
  // The colour value holds red in its low byte, while Pixel takes blue first.
  const std::uint32_t src = ui::Pixel(static_cast<int>((colorref >> 16) & 0xFF),
                                      static_cast<int>((colorref >> 8) & 0xFF),
                                      static_cast<int>(colorref & 0xFF), 255);
  // Alpha is clamped here, so 300 means 255; the other drawing calls keep just the low eight bits.
  const float a = static_cast<float>(std::clamp(alpha, 0, 255));
  ForEachSpan(box, [&](int y, int x0, int x1) {
    std::uint32_t* d = target_->Row(y);
    const float* c = cover.data() + static_cast<std::size_t>(y - box.top) * box.Width() - box.left;
    for (int x = x0; x < x1; ++x) {
      const auto ca = static_cast<std::uint32_t>(std::lround(c[x] * a));
      if (ca != 0) d[x] = ui::BlendPixel(d[x], src, ca);
    }
  });
}

void QELdc::FillAlpha(int x, int y, int w, int h, int red, int green, int blue, int alpha) {
  const std::uint32_t src = ui::Pixel(blue & 0xFF, green & 0xFF, red & 0xFF, 255);
  const std::uint32_t ca = static_cast<std::uint32_t>(alpha & 0xFF);
  ForEachSpan({x, y, x + w, y + h}, [&](int row, int x0, int x1) {
    std::uint32_t* d = target_->Row(row);
    for (int i = x0; i < x1; ++i) d[i] = ui::BlendPixel(d[i], src, ca);
  });
}

// Stores pixel as it is, alpha included, without blending.
void QELdc::FillSolid(int x, int y, int w, int h, std::uint32_t pixel) {
  ForEachSpan({x, y, x + w, y + h}, [&](int row, int x0, int x1) {
    std::fill(target_->Row(row) + x0, target_->Row(row) + x1, pixel);
  });
}

// Uses the same coordinates in source and target, which suits restoring part of a saved picture of
// the surface.
void QELdc::CopyFrom(const ui::Bitmap& src, int x, int y, int w, int h) {
  Copy(x, y, src, x, y, w, h);
}

void QELdc::SetClip(int x, int y, int w, int h, int mode) {
  if (target_ == nullptr) return;
  // An empty rectangle removes the clip whatever the mode, so drawing reaches the whole surface
  // again.
  if (w == 0 || h == 0) {
    clip_on_ = false;
    clip_mask_.clear();
    return;
  }
  const ui::Rect bounds = target_->Bounds();
  const ui::Rect add = ui::Rect{x, y, x + w, y + h}.Intersect(bounds);
  // These cases keep the region a plain rectangle, which needs no mask. If nothing remains, the
  // clip stays on with empty bounds and all drawing is suppressed, unlike having no clip.
  if (mode == RGN_COPY || (mode == RGN_AND && (!clip_on_ || clip_mask_.empty()))) {
    clip_bounds_ = mode == RGN_COPY || !clip_on_ ? add : clip_bounds_.Intersect(add);
    if (clip_bounds_.Empty()) clip_bounds_ = {};
    clip_on_ = true;
    clip_mask_.clear();
    return;
  }
  if (mode < RGN_AND || mode > RGN_DIFF) return;
  // The combination touches only the rows and spans of the current region and the new
  // rectangle; the rest of the mask stays clear.
  const int width = target_->width();
  const auto row = [width](std::vector<std::uint8_t>& m, int y) {
    return m.data() + static_cast<std::size_t>(y) * width;
  };
  // The result is built in a new mask because the old one is still read while the current region
  // is copied in.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(width) * target_->height(), 0);
  // The current region; none counts as the whole surface.
  const ui::Rect cur = clip_on_ ? clip_bounds_ : bounds;
  if (!cur.Empty()) {
    for (int y = cur.top; y < cur.bottom; ++y) {
      std::uint8_t* m = row(mask, y) + cur.left;
      if (clip_mask_.empty())
        std::memset(m, 1, static_cast<std::size_t>(cur.Width()));
      else
        std::memcpy(m, row(clip_mask_, y) + cur.left, static_cast<std::size_t>(cur.Width()));
    }
  }
  if (mode == RGN_AND) {
    // Only the current region's part inside the rectangle stays.
    for (int y = cur.top; !cur.Empty() && y < cur.bottom; ++y) {
      std::uint8_t* m = row(mask, y);
      if (add.Empty() || y < add.top || y >= add.bottom) {
        std::memset(m + cur.left, 0, static_cast<std::size_t>(cur.Width()));
        continue;
      }
      // Clamping to the current region also covers a rectangle beside it. With the region at
      // 0..100 and the rectangle at 30..60, columns 0..30 and 60..100 are cleared; a rectangle
      // entirely to the right gives l = r = 100 and clears the row.
      const int l = std::clamp(add.left, cur.left, cur.right);
      const int r = std::clamp(add.right, cur.left, cur.right);
      std::memset(m + cur.left, 0, static_cast<std::size_t>(l - cur.left));
      std::memset(m + r, 0, static_cast<std::size_t>(cur.right - r));
    }
  } else if (!add.Empty()) {
    for (int y = add.top; y < add.bottom; ++y) {
      std::uint8_t* m = row(mask, y) + add.left;
      const auto n = static_cast<std::size_t>(add.Width());
      if (mode == RGN_OR) {
        std::memset(m, 1, n);
      } else if (mode == RGN_DIFF) {
        std::memset(m, 0, n);
      } else {
        // The mode left here is RGN_XOR, which flips each pixel inside the rectangle.
        for (std::size_t i = 0; i < n; ++i) m[i] = m[i] == 0 ? 1 : 0;
      }
    }
  }
  // The bounding box, looked for where the region can lie.
  ui::Rect scan = cur.Empty() ? ui::Rect{} : cur;
  if (mode == RGN_AND) {
    scan = scan.Empty() || add.Empty() ? ui::Rect{} : scan.Intersect(add);
  } else if (!add.Empty()) {
    scan = scan.Empty() ? add
                        : ui::Rect{std::min(scan.left, add.left), std::min(scan.top, add.top),
                                   std::max(scan.right, add.right),
                                   std::max(scan.bottom, add.bottom)};
  }
  // Starts inside out, so the first row with a set pixel defines it and a region without pixels
  // leaves it empty.
  ui::Rect box{width, target_->height(), 0, 0};
  for (int y = scan.top; !scan.Empty() && y < scan.bottom; ++y) {
    const std::uint8_t* m = row(mask, y);
    int l = scan.left;
    while (l < scan.right && m[l] == 0) ++l;
    if (l == scan.right) continue;
    // The search from the right needs no lower limit, because the row is known to hold a set
    // pixel.
    int r = scan.right;
    while (m[r - 1] == 0) --r;
    box.left = std::min(box.left, l);
    box.right = std::max(box.right, r);
    box.top = std::min(box.top, y);
    box.bottom = std::max(box.bottom, y + 1);
  }
  clip_on_ = true;
  clip_bounds_ = box.Empty() ? ui::Rect{} : box;
  clip_mask_ = std::move(mask);
}

int QELdc::SelectFont(int style) {
  const int previous = font_slot_;
  // Bits 3 to 5 of style hold the font slot: 24 selects slot 3. A slot without a font leaves the
  // selection alone. The result is the previous slot number, not a style value.
  const int slot = (style >> 3) & 7;
  if (QELfonts::Instance().Get(slot)) {
    font_slot_ = slot;
    // A font of the context's own would otherwise keep precedence over the slot in CurrentFont.
    own_font_.reset();
  }
  return previous;
}

std::uint32_t QELdc::SetTextColor(std::uint32_t colorref) {
  const std::uint32_t previous = text_color_;
  text_color_ = colorref & 0xFFFFFF;
  return previous;
}

platform::Font* QELdc::CurrentFont(std::shared_ptr<platform::Font>& hold) const {
  // The context's own font comes first, then the selected slot, then the default. The caller's
  // hold shares ownership, so the returned pointer is valid only while hold lives; it is null if
  // even the default is missing.
  hold = own_font_ ? own_font_ : font_slot_ >= 0 ? QELfonts::Instance().Get(font_slot_) : nullptr;
  if (!hold) hold = QELfonts::Instance().Default();
  return hold.get();
}

int QELdc::DrawText(const char* text, int count, ui::Rect* rect, int format) {
  return DrawWide(FromNarrow(text, count), rect, format);
}

int QELdc::DrawText(const wchar_t* text, int count, ui::Rect* rect, int format) {
  return DrawWide(FromWide(text, count), rect, format);
}

// Returns the height of all lines, or 0 without a rectangle or font. Wrapping and ellipses use the
// rectangle's width on entry, even when only measuring.
int QELdc::DrawWide(std::u32string_view text, ui::Rect* rect, int format) {
  if (rect == nullptr) return 0;
  std::shared_ptr<platform::Font> hold;
  platform::Font* font = CurrentFont(hold);
  if (font == nullptr) return 0;
  const int width = rect->Width();
  std::vector<std::u32string> lines = LayoutLines(*font, text, format, width);
  if (format & DT_END_ELLIPSIS) {
    for (std::u32string& line : lines) line = Ellipsize(*font, std::move(line), width);
  }
  const int line_height = font->height();
  const int total = line_height * static_cast<int>(lines.size());
  // Measuring moves only the right and bottom edges and returns before anything is drawn or
  // recorded, so it needs no target.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const std::u32string& line : lines) widest = std::max(widest, LineWidth(*font, line));
    rect->right = rect->left + widest;
    rect->bottom = rect->top + total;
    return total;
  }
  int top = rect->top;
  // Vertical alignment applies to single-line text only, and DT_BOTTOM wins over DT_VCENTER.
  if (format & DT_SINGLELINE) {
    if (format & DT_BOTTOM)
      top = rect->bottom - line_height;
    else if (format & DT_VCENTER)
      top = rect->top + (rect->Height() - line_height) / 2;
  }
  // DT_NOCLIP lifts just the limit of the text rectangle; the surface and the clip region still
  // apply in ForEachSpan.
  ui::Rect limit =
      (format & DT_NOCLIP) ? ui::Rect{-(1 << 24), -(1 << 24), 1 << 24, 1 << 24} : *rect;
  const std::uint32_t colour =
      ui::Pixel((text_color_ >> 16) & 0xFF, (text_color_ >> 8) & 0xFF, text_color_ & 0xFF, 255);
  ui::Rect ink{};
  for (const std::u32string& line : lines) {
    const int lw = LineWidth(*font, line);
    int pen = rect->left;
    // A line wider than the rectangle overhangs: 70 pixels centred in 50 start 10 left of it, and
    // right-aligned ones 20 left.
    if (format & DT_RIGHT)
      pen = rect->right - lw;
    else if (format & DT_CENTER)
      pen = rect->left + (width - lw) / 2;
    const int baseline = top + font->ascent();
    for (const char32_t marked : line) {
      const platform::Glyph& g = font->GetGlyph(Plain(marked));
      if (marked & kUnderlined) {
        // One pixel under the baseline, as wide as the character's advance.
        const int uy = baseline + std::max(1, font->descent() / 2);
        const ui::Rect under = ui::Rect{pen, uy, pen + g.advance, uy + 1}.Intersect(limit);
        ForEachSpan(under, [&](int y, int x0, int x1) {
          std::uint32_t* d = target_->Row(y);
          for (int x = x0; x < x1; ++x) d[x] = ui::BlendPixel(d[x], colour, 255);
        });
      }
      const int gx = pen + g.left, gy = baseline - g.top;
      // The ink box joins the glyph boxes before clipping; the limit is stored beside it. Text
      // consisting only of blanks without pixels leaves it empty and is not recorded.
      if (recorded_ != nullptr && g.width > 0 && g.height > 0) {
        const ui::Rect glyph{gx, gy, gx + g.width, gy + g.height};
        ink = ink.Empty() ? glyph
                          : ui::Rect{std::min(ink.left, glyph.left), std::min(ink.top, glyph.top),
                                     std::max(ink.right, glyph.right),
                                     std::max(ink.bottom, glyph.bottom)};
      }
      const ui::Rect box = ui::Rect{gx, gy, gx + g.width, gy + g.height}.Intersect(limit);
      ForEachSpan(box, [&](int y, int x0, int x1) {
        const std::uint8_t* cov = g.coverage.data() + static_cast<std::size_t>(y - gy) * g.width;
        std::uint32_t* d = target_->Row(y);
        for (int x = x0; x < x1; ++x) {
          // The glyph's coverage serves as the blend strength, which gives smooth edges.
          const std::uint32_t k = cov[x - gx];
          if (k != 0) d[x] = ui::BlendPixel(d[x], colour, k);
        }
      });
      pen += g.advance;
    }
    top += line_height;
  }
  if (recorded_ != nullptr && !ink.Empty())
    recorded_->push_back({ink, limit, std::u32string(text)});
  return total;
}

// Measures the text as one line, without layout: '&' marks and line feeds count as characters, so
// "&Save" is measured with five. DT_CALCRECT in DrawText gives the size after layout.
TextSize QELdc::GetTextSize(const char* text, int count) {
  std::shared_ptr<platform::Font> hold;
  platform::Font* font = CurrentFont(hold);
  if (font == nullptr) return {};
  return {LineWidth(*font, FromNarrow(text, count)), font->height()};
}

TextSize QELdc::GetTextSize(const wchar_t* text, int count) {
  std::shared_ptr<platform::Font> hold;
  platform::Font* font = CurrentFont(hold);
  if (font == nullptr) return {};
  return {LineWidth(*font, FromWide(text, count)), font->height()};
}
