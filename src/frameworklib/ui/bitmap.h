#pragma once
// A 32-bit bitmap: premultiplied pixels, bytes blue, green, red, alpha (one std::uint32_t each,
// 0xAARRGGBB on this little-endian platform), rows without padding. Images, shadows and the
// window surfaces are all of this kind.

#include <cstdint>
#include <vector>

namespace ui {

// The largest bitmap the loader and the drawing code make; a file or name that claims more is
// refused before anything is allocated.
inline constexpr int kMaxBitmapSide = 8192;
inline constexpr std::int64_t kMaxBitmapPixels = 16 * 1024 * 1024;

inline bool BitmapSizeAllowed(std::int64_t w, std::int64_t h) {
  return w >= 0 && h >= 0 && w <= kMaxBitmapSide && h <= kMaxBitmapSide &&
         w * h <= kMaxBitmapPixels;
}

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  Rect Intersect(const Rect& o) const;
};

class Bitmap {
 public:
  Bitmap() = default;
  // Zeroed (fully transparent); a size that is not allowed gives an empty bitmap.
  Bitmap(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  Rect Bounds() const { return {0, 0, width_, height_}; }

  std::uint32_t* Row(int y) { return pixels_.data() + static_cast<std::size_t>(y) * width_; }
  const std::uint32_t* Row(int y) const {
    return pixels_.data() + static_cast<std::size_t>(y) * width_;
  }
  std::uint32_t& At(int x, int y) { return Row(y)[x]; }
  std::uint32_t At(int x, int y) const { return Row(y)[x]; }
  std::uint32_t* data() { return pixels_.data(); }
  const std::uint32_t* data() const { return pixels_.data(); }
  // The byte of channel c (0 blue, 1 green, 2 red, 3 alpha) of pixel 0.
  std::uint8_t* Channel(int c) { return reinterpret_cast<std::uint8_t*>(pixels_.data()) + c; }

  void Fill(std::uint32_t pixel);

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

inline constexpr std::uint32_t Pixel(int b, int g, int r, int a) {
  return static_cast<std::uint32_t>(b) | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(a) << 24;
}
inline constexpr int Blue(std::uint32_t p) { return p & 0xFF; }
inline constexpr int Green(std::uint32_t p) { return (p >> 8) & 0xFF; }
inline constexpr int Red(std::uint32_t p) { return (p >> 16) & 0xFF; }
inline constexpr int Alpha(std::uint32_t p) { return p >> 24; }

// x / 255 rounded to nearest, exact for 0 <= x <= 255 * 255.
inline constexpr std::uint32_t Div255(std::uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// Lays the premultiplied pixel src, scaled by constant alpha ca, over dst.
inline std::uint32_t BlendPixel(std::uint32_t dst, std::uint32_t src, std::uint32_t ca) {
  std::uint32_t b = Blue(src), g = Green(src), r = Red(src), a = Alpha(src);
  if (ca != 255) {
    b = Div255(b * ca);
    g = Div255(g * ca);
    r = Div255(r * ca);
    a = Div255(a * ca);
  }
  if (a == 255) return Pixel(b, g, r, a);
  const std::uint32_t keep = 255 - a;
  return Pixel(b + Div255(Blue(dst) * keep), g + Div255(Green(dst) * keep),
               r + Div255(Red(dst) * keep), a + Div255(Alpha(dst) * keep));
}

}  // namespace ui
