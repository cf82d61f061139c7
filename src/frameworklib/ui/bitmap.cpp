/*
 * Computes rectangle overlaps and owns zeroed pixel storage, which stays empty for a refused size.
 */
#include "frameworklib/ui/bitmap.h"

#include <algorithm>

namespace ui {

Rect Rect::Intersect(const Rect& o) const {
  // Disjoint inputs give inverted edges, which Empty() reports as empty.
  return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
          std::min(bottom, o.bottom)};
}

Bitmap::Bitmap(int width, int height) {
  if (width <= 0 || height <= 0 || !BitmapSizeAllowed(width, height)) return;
  width_ = width;
  height_ = height;
  pixels_.assign(static_cast<std::size_t>(width) * height, 0);
}

void Bitmap::Fill(std::uint32_t pixel) { std::fill(pixels_.begin(), pixels_.end(), pixel); }

}  // namespace ui
