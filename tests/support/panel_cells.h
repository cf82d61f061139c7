#pragma once
// Points of the printer's main panel on its default 800 x 600 layout, for tests that press it
// through the remote panel: 8 x 10 cells of 99 x 59 pixels inside margins of 4 and 5, as the
// pages' layout tables place their controls.

namespace testing_support {

struct PanelPoint {
  int x = 0, y = 0;
};

// The centre of a control at cell (x, y) of size (w, h) cells; a size of 0 takes one cell.
inline PanelPoint CellCentre(double x, double y, double w, double h) {
  constexpr int kCellW = 800 / 8 - 1, kCellH = 600 / 10 - 1;
  constexpr int kMarginX = (800 - 8 * kCellW) / 2, kMarginY = (600 - 10 * kCellH) / 2;
  const int left = static_cast<int>(kCellW * x) + kMarginX;
  const int top = static_cast<int>(kCellH * y) + kMarginY;
  const int width = w == 0 ? kCellW : static_cast<int>(kCellW * w);
  const int height = h == 0 ? kCellH : static_cast<int>(kCellH * h);
  return {left + width / 2, top + height / 2};
}

}  // namespace testing_support
