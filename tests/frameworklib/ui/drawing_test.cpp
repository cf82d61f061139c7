/*
 * Exercises the drawing context on small in-memory bitmaps, in two ways. Broad scenes are drawn
 * over a patterned ground and compared with stored pictures, while blending, clipping, shadow
 * placement and lines are checked by numbers worked out in the tests. FrameImage, Icon and Ground
 * build the input in code, so no skin or image file is needed for it. A context keeps its clip
 * region between calls, so the order of SetClip and drawing calls matters, and the table-driven
 * tests give each case a new bitmap and context.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "frameworklib/ui/blur.h"
#include "frameworklib/ui/fonts.h"
#include "frameworklib/ui/qeldc.h"
#include "support/golden.h"

namespace {

using ui::Bitmap;
using ui::Pixel;

// A 40 x 40 frame: four differently coloured 10 x 10 corners, grey edges, a half-transparent
// white centre (premultiplied), a dark line along the border.
Bitmap FrameImage() {
  Bitmap b(40, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool left = x < 10, right = x >= 30, top = y < 10, bottom = y >= 30;
      // White at alpha 128, already multiplied: 255 * 128 / 255 = 128 in each colour.
      std::uint32_t p = Pixel(128, 128, 128, 128);
      if (top && left)
        p = Pixel(0, 0, 255, 255);
      else if (top && right)
        p = Pixel(0, 255, 0, 255);
      else if (bottom && left)
        p = Pixel(255, 0, 0, 255);
      else if (bottom && right)
        p = Pixel(0, 200, 200, 200);
      else if (left || right || top || bottom)
        p = Pixel(90 + x, 90 + y, 90, 255);
      // Has to come after the colour choice, so that the dark line also runs across the corners:
      // (0, 0) ends up as 20, 20, 20 and not as the corner's red.
      if (x == 0 || y == 0 || x == 39 || y == 39) p = Pixel(20, 20, 20, 255);
      b.At(x, y) = p;
    }
  }
  return b;
}

// An opaque gradient ground with a grid, so blurs and blends show.
Bitmap Ground(int w, int h) {
  Bitmap b(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool line = x % 16 == 0 || y % 16 == 0;
      // The remainders keep the ramps within a byte: blue starts again from 0 at x = 128, green
      // from 2 at y = 86 (86 * 3 = 258).
      b.At(x, y) = line ? Pixel(255, 255, 255, 255) : Pixel(x * 2 % 256, y * 3 % 256, 60, 255);
    }
  }
  return b;
}

// A round, soft-edged icon (premultiplied): an image whose silhouette differs from its box.
Bitmap Icon() {
  Bitmap b(24, 24);
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) {
      const int d2 = (x - 12) * (x - 12) + (y - 12) * (y - 12);
      // Works on the squared distance from (12, 12), without a root: opaque inside radius 9, clear
      // from radius 11, and a falling edge between, from 255 at d2 = 81 down to 255 - 39 * 6 = 21
      // at d2 = 120. The edge therefore never goes below zero.
      const int a = d2 < 81 ? 255 : d2 < 121 ? 255 - (d2 - 81) * 6 : 0;
      // The colours are scaled by the alpha because the blending code expects premultiplied
      // pixels; no colour may exceed its alpha.
      b.At(x, y) = Pixel(ui::Div255(40 * a), ui::Div255(200 * a), ui::Div255(240 * a), a);
    }
  }
  return b;
}

struct DrawCase {
  // Serves both as the trace text and as the name of the stored picture, so renaming a case means
  // renaming its picture.
  const char* name;
  std::function<void(QELdc&)> draw;
};

TEST(Drawing, MatchesGoldenPictures) {
  // The lambdas below hold references to these two bitmaps, which must therefore stay alive until
  // the loop at the end has run.
  const Bitmap frame = FrameImage();
  const Bitmap icon = Icon();
  const DrawCase cases[] = {
      {"nine_slice_200x100", [&](QELdc& dc) { dc.DrawImage(10, 10, 200, 100, &frame, -1); }},
      {"nine_slice_alpha_96", [&](QELdc& dc) { dc.DrawImage(5, 20, 150, 60, &frame, 96); }},
      {"nine_slice_smaller_than_corners",
       [&](QELdc& dc) { dc.DrawImage(30, 30, 15, 12, &frame, 255); }},
      {"image_own_size_copy_and_blend",
       [&](QELdc& dc) {
         // Width and height 0 ask for the image's own size, 40 x 40 here, so this copy ends at x =
         // 50, clear of the next one at 60.
         dc.DrawImage(10, 10, 0, 0, &frame, -1);
         dc.DrawImage(60, 10, 0, 0, &frame, 128);
         dc.DrawBitmap(110, 10, &icon, 255);
         dc.DrawBitmap(150, 10, &icon, -1);
       }},
      {"stretched_and_skipped",
       [&](QELdc& dc) {
         dc.DrawStretched(10, 60, 90, 50, &icon, 200, false);
         dc.DrawStretched(120, 60, 90, 50, &icon, 255, true);
       }},
      {"fill_alpha", [&](QELdc& dc) { dc.FillAlpha(20, 20, 120, 60, 255, 0, 0, 100); }},
      {"shadow_glow_r5_a128",
       [&](QELdc& dc) {
         // A negative placement leaves the shadow centred on the box. The solid fill that follows
         // covers the middle, so what remains to be seen is the glow around it.
         dc.DrawShadowBox(60, 40, 100, 40, 5, -1, 128);
         dc.FillSolid(60, 40, 100, 40, Pixel(240, 240, 240, 255));
       }},
      {"shadow_offset_r4_a192",
       [&](QELdc& dc) {
         // A placement of 0 or more moves the shadow right and down by the radius, here 4; the 135
         // is not used as an angle.
         dc.DrawShadowBox(60, 40, 100, 40, 4, 135, 192);
         dc.FillSolid(60, 40, 100, 40, Pixel(240, 240, 240, 255));
       }},
      {"image_shadow_modes",
       [&](QELdc& dc) {
         // Drawn before the icon, which then lies on top of its own shadow.
         dc.DrawImageShadow(30, 30, &icon, 5, 1, 0);
         dc.DrawBitmap(30, 30, &icon, 255);
         dc.DrawImageShadow(130, 30, &frame, 3, -1, 1);
       }},
      {"clip_modes",
       [&](QELdc& dc) {
         dc.SetClip(20, 20, 80, 60, RGN_COPY);
         dc.SetClip(60, 40, 80, 60, RGN_OR);
         dc.SetClip(40, 30, 20, 20, RGN_DIFF);
         // By now the region is 20..99 x 20..79 joined with 60..139 x 40..99, less the hole at
         // 40..59 x 30..49. The new rectangle overlaps it in 130..139 x 40..49; that part drops
         // out and the rest of the rectangle is added.
         dc.SetClip(130, 10, 60, 40, RGN_XOR);
         dc.FillAlpha(0, 0, 240, 140, 0, 0, 255, 160);
         // Resets the clip. The region built above does not meet 150..199 x 90..119, so without
         // this the RGN_AND below would leave nothing to draw in.
         dc.SetClip(0, 0, 0, 0, 0);
         dc.SetClip(150, 90, 50, 30, RGN_AND);
         dc.DrawImage(140, 80, 80, 50, &frame, -1);
       }},
      {"outside_the_surface",
       [&](QELdc& dc) {
         // Reaches the surface with the image's last 15 columns and rows only, while the next call
         // shows just the first 20 of each.
         dc.DrawImage(-25, -25, 0, 0, &frame, 255);
         dc.DrawImage(220, 120, 0, 0, &frame, -1);
         dc.DrawImage(-100, 60, 400, 200, &frame, 255);
         dc.DrawShadowBox(200, -20, 80, 60, 10, 1, 255);
         dc.FillAlpha(-1000, -1000, 5000, 5000, 0, 255, 0, 40);
       }},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ground and context for each case, so that neither pixels nor a clip region carry over
    // to the next picture.
    Bitmap target = Ground(240, 140);
    QELdc dc(&target);
    c.draw(dc);
    EXPECT_TRUE(golden::Matches(c.name, target));
  }
}

TEST(Drawing, NineSliceKeepsCornersSharp) {
  const Bitmap frame = FrameImage();
  Bitmap target(200, 100);
  QELdc dc(&target);
  // The corners are 10 pixels wide, so the right one moves from column 30 of the image to column
  // 190 of the target, and the bottom one from row 30 to row 90.
  dc.DrawImage(0, 0, 200, 100, &frame, -1);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      ASSERT_EQ(target.At(x, y), frame.At(x, y));
      ASSERT_EQ(target.At(190 + x, y), frame.At(30 + x, y));
      ASSERT_EQ(target.At(x, 90 + y), frame.At(x, 30 + y));
      ASSERT_EQ(target.At(190 + x, 90 + y), frame.At(30 + x, 30 + y));
    }
  }
  // The top edge is stretched from the image's 20 middle columns.
  EXPECT_EQ(target.At(10, 5), frame.At(10, 5));
  // Column 189 is the last stretched one and must show column 29, the last of the middle strip; a
  // scale that is slightly off would pull in the corner here.
  EXPECT_EQ(target.At(189, 5), frame.At(29, 5));
}

TEST(Drawing, BlendIsPremultipliedSourceOver) {
  // The rule is source plus destination * (255 - source alpha) / 255, with the source scaled by ca
  // first. For a destination of 200 under a source of 100 with alpha 128 that is 100 + 200 * 127 /
  // 255, rounded to 200, and 100 where the source colour is 0.
  const struct {
    std::uint32_t dst, src;
    int ca;
    std::uint32_t want;
  } cases[] = {
      {Pixel(10, 20, 30, 255), Pixel(0, 0, 0, 0), 255, Pixel(10, 20, 30, 255)},
      {Pixel(10, 20, 30, 255), Pixel(200, 100, 50, 255), 255, Pixel(200, 100, 50, 255)},
      {Pixel(0, 0, 0, 255), Pixel(255, 255, 255, 255), 128, Pixel(128, 128, 128, 255)},
      {Pixel(200, 200, 200, 255), Pixel(100, 0, 0, 128), 255, Pixel(200, 100, 100, 255)},
      {Pixel(0, 0, 0, 0), Pixel(100, 0, 0, 128), 255, Pixel(100, 0, 0, 128)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::BlendPixel(c.dst, c.src, c.ca), c.want) << std::hex << c.dst << " " << c.src;
  }
}

TEST(Drawing, ClipRegionCombinesLikeTheSystem) {
  // Which of four probe points a fill reaches after the combination.
  const struct {
    const char* what;
    int mode;
    bool in_first, in_second, in_both, outside;
  } cases[] = {
      {"and", RGN_AND, false, false, true, false},  {"or", RGN_OR, true, true, true, false},
      {"xor", RGN_XOR, true, true, false, false},   {"diff", RGN_DIFF, true, false, false, false},
      {"copy", RGN_COPY, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bitmap target(100, 100);
    QELdc dc(&target);
    // RGN_COPY replaces whatever clip there was, so the combination below starts from a known
    // rectangle.
    dc.SetClip(0, 0, 60, 60, RGN_COPY);
    dc.SetClip(40, 40, 60, 60, c.mode);
    dc.FillSolid(0, 0, 100, 100, Pixel(1, 1, 1, 255));
    // The rectangles cover 0..59 and 40..99 both ways, so (50, 50) lies in both and (10, 90) in
    // neither. A new bitmap is zero, which makes any nonzero pixel one that the fill reached.
    EXPECT_EQ(target.At(10, 10) != 0, c.in_first);
    EXPECT_EQ(target.At(90, 90) != 0, c.in_second);
    EXPECT_EQ(target.At(50, 50) != 0, c.in_both);
    EXPECT_EQ(target.At(10, 90) != 0, c.outside);
  }
}

// A region that is no longer a rectangle (two overlapping rectangles joined) combined once more:
// every pixel of a fill lands exactly where the combination says, and nowhere else.
TEST(Drawing, ClipRegionOfTwoRectanglesCombinesPixelExactly) {
  // Left and top belong to the rectangle, right and bottom do not: 10 with width 40 covers columns
  // 10 to 49.
  const auto in = [](int x, int y, int l, int t, int w, int h) {
    return x >= l && x < l + w && y >= t && y < t + h;
  };
  const struct {
    const char* what;
    int mode;
    bool (*combine)(bool region, bool third);
  } cases[] = {
      {"and", RGN_AND, [](bool r, bool t) { return r && t; }},
      {"or", RGN_OR, [](bool r, bool t) { return r || t; }},
      {"xor", RGN_XOR, [](bool r, bool t) { return r != t; }},
      {"diff", RGN_DIFF, [](bool r, bool t) { return r && !t; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bitmap target(100, 80);
    QELdc dc(&target);
    dc.SetClip(10, 10, 40, 30, RGN_COPY);
    dc.SetClip(30, 25, 40, 30, RGN_OR);
    // The joined region ends at column 69 and row 54, this rectangle at column 89 and row 74, so
    // both overlap and overhang are tested.
    dc.SetClip(20, 35, 70, 40, c.mode);  // reaches past the bottom edge
    dc.FillSolid(0, 0, 100, 80, Pixel(1, 1, 1, 255));
    int wrong = 0;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 100; ++x) {
        const bool region = in(x, y, 10, 10, 40, 30) || in(x, y, 30, 25, 40, 30);
        // Counts missing and stray pixels alike, and gives one failure per mode instead of one for
        // each of 8,000 pixels.
        wrong += (target.At(x, y) != 0) != c.combine(region, in(x, y, 20, 35, 70, 40));
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Drawing, ShadowPlacementOnlyBySign) {
  const struct {
    int placement;
    int shift;
  } cases[] = {{-1, 0}, {-200, 0}, {0, 4}, {135, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.placement);
    Bitmap target(100, 100);
    QELdc dc(&target);
    dc.DrawShadowBox(40, 40, 20, 20, 4, c.placement, 255);
    // The shadow's centre of mass sits at the box's centre moved by the shift.
    long long sx = 0, sy = 0, sum = 0;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        // The target starts out as zero, so its alpha is the shadow's alone and can serve as the
        // weight of each pixel.
        const int a = ui::Alpha(target.At(x, y));
        sx += static_cast<long long>(a) * x;
        sy += static_cast<long long>(a) * y;
        sum += a;
      }
    }
    // Guards the divisions below against a shadow that drew nothing.
    ASSERT_GT(sum, 0);
    // The box covers 40 to 59, centre 49.5; with the shift of 4 the centre of mass is expected at
    // 53.5.
    EXPECT_NEAR(static_cast<double>(sx) / sum, 49.5 + c.shift, 0.5);
    EXPECT_NEAR(static_cast<double>(sy) / sum, 49.5 + c.shift, 0.5);
  }
}

TEST(Drawing, NullImagesAndNullTargetDrawNothing) {
  Bitmap target = Ground(50, 50);
  const Bitmap before = target;
  QELdc dc(&target);
  dc.DrawImage(0, 0, 20, 20, nullptr, 255);
  dc.DrawStretched(0, 0, 20, 20, nullptr, 255, false);
  dc.DrawBitmap(0, 0, nullptr, -1);
  dc.DrawImageShadow(0, 0, nullptr, 5, 1, 0);
  // Style 7 lies beyond the 0 to 2 that the skin's picture uses, and must leave the pixels alone.
  dc.DrawBevel(0, 0, 20, 20, 7, 0);
  EXPECT_EQ(0, std::memcmp(target.data(), before.data(), 50 * 50 * 4));
  // A context without a bitmap has to accept calls and return, with nothing to compare afterwards.
  QELdc none;
  none.FillAlpha(0, 0, 10, 10, 1, 2, 3, 4);
  none.SetClip(0, 0, 5, 5, RGN_OR);
}

TEST(Drawing, PolylineIsTwoPixelsAntiAliasedAndLaysJoinsOnce) {
  const std::uint32_t white = Pixel(255, 255, 255, 255);
  const std::uint32_t black = Pixel(0, 0, 0, 255);
  const std::uint32_t half = ui::BlendPixel(white, black, 128);
  Bitmap b(40, 40);
  QELdc dc(&b);
  dc.FillSolid(0, 0, 40, 40, white);
  // Along row 10, then down column 30: the centre row is black, its neighbours half.
  const PointF bend[] = {{5, 10}, {30, 10}, {30, 35}};
  dc.DrawPolyline(bend, 3, 2.0f, 0x000000, 255);
  EXPECT_EQ(b.At(15, 10), Pixel(0, 0, 0, 255));
  EXPECT_EQ(b.At(15, 9), half);
  EXPECT_EQ(b.At(15, 11), half);
  EXPECT_EQ(b.At(15, 12), white);
  EXPECT_EQ(b.At(30, 20), Pixel(0, 0, 0, 255));
  EXPECT_EQ(b.At(31, 20), half);
  // The join is covered by both segments and laid once: no darker seam than the line itself.
  EXPECT_EQ(b.At(30, 10), Pixel(0, 0, 0, 255));
  // One pixel away from both segments: laid twice, the half shade would come out darker.
  EXPECT_EQ(b.At(29, 11), half);
  // Diagonally outside the bend, 1.414 from its point: the coverage left is 1.5 - 1.414 = 0.086,
  // and 0.086 * 255 gives about 22.
  EXPECT_EQ(b.At(31, 9), ui::BlendPixel(white, black, 22));
  // The colour is 0x00BBGGRR, like text colours.
  dc.DrawPolyline(std::begin(bend), 2, 2.0f, 0x0000FF, 255);
  EXPECT_EQ(b.At(15, 10), Pixel(0, 0, 255, 255));

  // A point alone, coinciding points, no points, no width: nothing.
  Bitmap c(20, 20);
  QELdc cdc(&c);
  cdc.FillSolid(0, 0, 20, 20, white);
  const PointF same[] = {{5, 5}, {5, 5}, {5, 5}};
  cdc.DrawPolyline(same, 3, 2.0f, 0, 255);
  cdc.DrawPolyline(same, 1, 2.0f, 0, 255);
  cdc.DrawPolyline(nullptr, 2, 2.0f, 0, 255);
  const PointF line[] = {{2, 2}, {18, 2}};
  cdc.DrawPolyline(line, 2, 0.0f, 0, 255);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(c.At(x, y), white) << x << "," << y;

  // Far outside the surface: clipped to it, the part inside drawn, nothing beyond touched.
  const PointF tall[] = {{10, 15}, {10, -1.0e9f}};
  // The work has to be limited to the surface first; stepping along the whole line would mean a
  // billion rows.
  cdc.DrawPolyline(tall, 2, 2.0f, 0, 255);
  EXPECT_EQ(c.At(10, 0), Pixel(0, 0, 0, 255));
  EXPECT_EQ(c.At(10, 15), Pixel(0, 0, 0, 255));
  EXPECT_EQ(c.At(10, 18), white);
  const PointF away[] = {{1.0e9f, 1.0e9f}, {2.0e9f, 1.0e9f}};
  cdc.DrawPolyline(away, 2, 2.0f, 0, 255);
  cdc.SetClip(0, 0, 10, 20, RGN_COPY);
  const PointF across[] = {{0, 5}, {19, 5}};
  cdc.DrawPolyline(across, 2, 2.0f, 0, 255);
  EXPECT_EQ(c.At(5, 5), Pixel(0, 0, 0, 255));
  EXPECT_EQ(c.At(15, 5), white);
}

}  // namespace
