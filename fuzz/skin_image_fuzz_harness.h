#pragma once
// Decodes any bytes as a skin's image file (PNG, JPEG or TIFF by its content) under the skin's
// limits, then makes the bitmaps the skin makes of it. A decoded image is within the limits and
// holds exactly its pixels; written as PNG and decoded again it gives the same pixels; its
// premultiplied bitmaps (at its size, and fitted into a box) have their size and no colour
// above its alpha, also after a tint. Input: box width, box height, a tint colour's alpha and
// hue byte, then the file. Shared by the fuzz target and the regression test.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "frameworklib/ui/bitmap.h"
#include "frameworklib/ui/images.h"
#include "platform/image_codec.h"

namespace skin_image_fuzz {

inline std::string CheckPremultiplied(const ui::Bitmap& b, int w, int h, const char* what) {
  if (b.width() != w || b.height() != h)
    return std::string(what) + " is " + std::to_string(b.width()) + "x" + std::to_string(b.height());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint32_t p = b.At(x, y);
      const std::uint32_t a = p >> 24;
      if ((p & 0xFF) > a || ((p >> 8) & 0xFF) > a || ((p >> 16) & 0xFF) > a)
        return std::string(what) + ": a colour above its alpha";
    }
  return "";
}

inline std::string CheckImage(std::string_view input) {
  if (input.size() < 4) return "";
  const auto* head = reinterpret_cast<const std::uint8_t*>(input.data());
  const int box_w = 1 + head[0] % 64, box_h = 1 + head[1] % 64;
  const std::uint32_t tint = std::uint32_t{head[2]} << 24 | std::uint32_t{head[3]} * 0x010203u % 0x1000000u;
  const std::string_view file = input.substr(4);
  {
    std::ofstream out("skin.img", std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  platform::ImageLimits limits;
  limits.max_side = ui::kMaxBitmapSide;
  limits.max_pixels = ui::kMaxBitmapPixels;
  const std::optional<platform::DecodedImage> image = platform::DecodeImageFile("skin.img", limits);
  if (!image) return "";
  if (image->width <= 0 || image->height <= 0 || image->width > limits.max_side ||
      image->height > limits.max_side ||
      std::int64_t{image->width} * image->height > limits.max_pixels)
    return "decoded " + std::to_string(image->width) + "x" + std::to_string(image->height) + " beyond the limits";
  if (image->bgra.size() != static_cast<std::size_t>(image->width) * image->height * 4)
    return "pixel bytes do not match the size";

  if (!platform::WritePng("again.png", image->width, image->height, image->bgra.data()))
    return "decoded pixels cannot be written as PNG";
  const std::optional<platform::DecodedImage> again = platform::DecodeImageFile("again.png", limits);
  if (!again || again->width != image->width || again->height != image->height || again->bgra != image->bgra)
    return "the written PNG decodes differently";

  ui::Bitmap plain = ui::PremultipliedImage(*image);
  if (std::string p = CheckPremultiplied(plain, image->width, image->height, "premultiplied"); !p.empty()) return p;
  ui::Tint(plain, tint);
  if (std::string p = CheckPremultiplied(plain, image->width, image->height, "tinted"); !p.empty()) return p;
  ui::Bitmap boxed = ui::FitIntoBox(*image, box_w, box_h);
  if (std::string p = CheckPremultiplied(boxed, box_w, box_h, "fitted"); !p.empty()) return p;
  return "";
}

}  // namespace skin_image_fuzz
