#pragma once
// Image names, tints, box fitting and the image cache of the skin loader.
//
// An image name is a name part (everything before the first '#', '(' or '['; at most 39
// characters, a sub-folder joined with '/' or '\') with optional suffixes: "[W,H]" fits the
// image into a box, "#AARRGGBB" tints it, "(X,Y)" places a part of a '+'-joined composite on
// the first part.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frameworklib/ui/bitmap.h"

namespace platform {
struct DecodedImage;
}

namespace ui {

inline constexpr std::size_t kMaxNamePart = 39;
inline constexpr std::size_t kMaxCachedName = 119;  // shorter than the cache's 120 characters
inline constexpr std::size_t kImageCacheEntries = 512;

struct ImageName {
  std::string part;  // cut to kMaxNamePart
  std::optional<std::pair<int, int>> box;
  std::optional<std::uint32_t> colour;  // 0xAARRGGBB
  bool bad_colour = false;               // a '#' without eight hexadecimal digits after it
  std::optional<std::pair<int, int>> position;
};

// Parses one name (one part of a composite); suffixes that do not parse are ignored (a colour
// that does not parse is flagged, for the loader to log), a box outside 1..kMaxBitmapSide is
// ignored.
ImageName ParseImageName(std::string_view name);

// Mask mode (colour alpha 0): a silhouette in the colour with the image's alpha.
void TintMask(Bitmap& image, std::uint32_t argb);
// Hue mode (colour alpha > 0): the pixels take the colour's hue, their saturation and value
// scaled by the colour's, alpha scaled by the colour's alpha. Computed on straight colour and
// stored premultiplied.
void TintHue(Bitmap& image, std::uint32_t argb);
void Tint(Bitmap& image, std::uint32_t argb);

// Straight decoded pixels to a premultiplied bitmap: at their size, or fitted into a box of
// box_w x box_h (scaled by the smaller ratio with bicubic filtering, centred, the rest
// transparent).
Bitmap PremultipliedImage(const platform::DecodedImage& image);
Bitmap FitIntoBox(const platform::DecodedImage& image, int box_w, int box_h);

// Cached bitmaps by full name (byte-wise order, found by bisection). A full cache or a name of
// more than kMaxCachedName characters refuses the entry: Insert then hands the bitmap back.
class ImageCache {
 public:
  Bitmap* Find(std::string_view name) const;
  // The cached bitmap of the name (the one already cached when there is one), or null when
  // refused; bitmap is moved into the cache only when it is entered.
  Bitmap* Insert(std::string_view name, std::unique_ptr<Bitmap>& bitmap);
  void Clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<Bitmap> bitmap;
  };
  std::vector<Entry> entries_;
};

}  // namespace ui
