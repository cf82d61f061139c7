#pragma once
// Points of the printer's main panel on its default 800 x 600 layout, for tests that press it
// through the remote panel: 8 x 10 cells of 99 x 59 pixels inside margins of 4 and 5, as the
// pages' layout tables place their controls.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

struct PanelPoint {
  int x = 0, y = 0;
};

inline constexpr int kPanelCellW = 800 / 8 - 1, kPanelCellH = 600 / 10 - 1;
inline constexpr int kPanelMarginX = (800 - 8 * kPanelCellW) / 2;
inline constexpr int kPanelMarginY = (600 - 10 * kPanelCellH) / 2;

// The centre of a control at cell (x, y) of size (w, h) cells; a size of 0 takes one cell.
inline PanelPoint CellCentre(double x, double y, double w, double h) {
  const int left = static_cast<int>(kPanelCellW * x) + kPanelMarginX;
  const int top = static_cast<int>(kPanelCellH * y) + kPanelMarginY;
  const int width = w == 0 ? kPanelCellW : static_cast<int>(kPanelCellW * w);
  const int height = h == 0 ? kPanelCellH : static_cast<int>(kPanelCellH * h);
  return {left + width / 2, top + height / 2};
}

// A pixel of a panel picture (0x00RRGGBB, rows of `width`), as R, G, B; black outside it.
struct PanelRgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const PanelRgb&) const = default;
};
inline PanelRgb PicturePixel(const std::vector<std::uint32_t>& picture, int width, int x, int y) {
  const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                         static_cast<std::size_t>(x);
  if (x < 0 || y < 0 || width <= x || at >= picture.size()) return {};
  const std::uint32_t v = picture[at];
  return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
          static_cast<int>(v & 0xFF)};
}

}  // namespace testing_support
