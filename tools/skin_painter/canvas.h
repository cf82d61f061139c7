/*
 * Shapes are laid one after another onto a grid that starts fully transparent. Each shape method
 * works out how much of a pixel it covers, from 0 to 1, and hands that to Over, which blends the
 * colour onto what is already there, so later calls paint on top. Channels run from 0 to 1 and are
 * not multiplied by alpha; Save turns them into bytes at the end.
 */
#pragma once
// The painter's canvas: straight-colour pixels with anti-aliased shapes, saved as PNG.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/image_codec.h"

namespace skin_painter {

struct Rgba {
  double r, g, b, a;
};

inline Rgba Mix(Rgba x, Rgba y, double t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

// Coverage of a rounded rectangle (inset by inset, corner radius rad) at the pixel centre.
inline double RoundedCoverage(int w, int h, double inset, double rad, int x, int y) {
  const double px = x + 0.5, py = y + 0.5;
  const double l = inset, t = inset, r = w - inset, b = h - inset;
  // The nearest point of the core left after taking rad off each side. std::clamp needs its bounds
  // in order, so inset + rad must not exceed half of w or of h.
  const double cx = std::clamp(px, l + rad, r - rad), cy = std::clamp(py, t + rad, b - rad);
  const double d = std::hypot(px - cx, py - cy) - rad;
  const double edge = std::min({px - l, r - px, py - t, b - py});
  // The edge ramp is one pixel wide: halfway down a side with inset 0.5, column 0 has d = 0 and
  // gets 0.5, column 1 has d = -1 and gets 1.
  return std::clamp(
      std::max(d > 0 ? 0.5 - d : 0.5 + std::min(-d, 0.5), 0.0) * (edge > -0.5 ? 1 : 0), 0.0, 1.0);
}

// Straight colour painter: the picture is built straight and written straight.
struct Canvas {
  int w, h;
  std::vector<Rgba> px;
  Canvas(int width, int height)
      : w(width), h(height), px(static_cast<std::size_t>(width) * height, {0, 0, 0, 0}) {}
  void Over(int x, int y, Rgba c, double cover) {
    if (x < 0 || y < 0 || x >= w || y >= h || cover <= 0) return;
    Rgba& d = px[static_cast<std::size_t>(y) * w + x];
    const double a = c.a * cover;
    const double out_a = a + d.a * (1 - a);
    // With no alpha left the divisions below would be by zero.
    if (out_a <= 0) return;
    // These three lines read the old d.a, so it is set last. Half-covered opaque white on an empty
    // pixel gives a = out_a = 0.5: the colour stays white and only alpha drops.
    d.r = (c.r * a + d.r * d.a * (1 - a)) / out_a;
    d.g = (c.g * a + d.g * d.a * (1 - a)) / out_a;
    d.b = (c.b * a + d.b * d.a * (1 - a)) / out_a;
    d.a = out_a;
  }
  // A rounded rectangle filled with a vertical gradient from top to bottom colour.
  void Rounded(double inset, double rad, Rgba top, Rgba bottom) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        Over(x, y, Mix(top, bottom, h > 1 ? y / (h - 1.0) : 0),
             RoundedCoverage(w, h, inset, rad, x, y));
      }
    }
  }
  // The ring between two rounded rectangles.
  void Border(double inset, double rad, double thick, Rgba c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double outer = RoundedCoverage(w, h, inset, rad, x, y);
        const double inner = RoundedCoverage(w, h, inset + thick, std::max(rad - thick, 0.0), x, y);
        Over(x, y, c, outer - inner);
      }
    }
  }
  void Disc(double cx, double cy, double r, Rgba c) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        Over(x, y, c, std::clamp(r - d + 0.5, 0.0, 1.0));
      }
    }
  }
  void Polygon(std::vector<std::pair<double, double>> pts, Rgba c) {
    // 4 x 4 supersampled even-odd fill.
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        int in = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) {
            const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
            bool inside = false;
            for (std::size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
              const auto [xi, yi] = pts[i];
              const auto [xj, yj] = pts[j];
              // The first test holds only for an edge that crosses the sample's row, so yj - yi is
              // not zero in the division.
              if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi)
                inside = !inside;
            }
            in += inside;
          }
        }
        Over(x, y, c, in / 16.0);
      }
    }
  }
  bool Save(const std::string& path) const {
    std::vector<std::uint8_t> bytes(px.size() * 4);
    for (std::size_t i = 0; i < px.size(); ++i) {
      const auto q = [](double v) {
        return static_cast<std::uint8_t>(std::clamp(v * 255 + 0.5, 0.0, 255.0));
      };
      // Blue goes first in each pixel; q rounds, so 0.5 becomes 128.
      bytes[4 * i] = q(px[i].b);
      bytes[4 * i + 1] = q(px[i].g);
      bytes[4 * i + 2] = q(px[i].r);
      bytes[4 * i + 3] = q(px[i].a);
    }
    return platform::WritePng(path, w, h, bytes.data());
  }
};

inline Rgba Hex(unsigned rgb, double a = 1) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, a};
}

}  // namespace skin_painter
