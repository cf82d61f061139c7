#include "print/canvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "print/test_pattern_reference.h"

namespace print {
namespace {

using Points = std::set<std::pair<int, int>>;

// The pixels of a canvas at or above a level, as (x, y).
Points Inked(const Canvas& c) {
  Points out;
  for (int y = 0; y < c.Height(); ++y)
    for (int x = 0; x < c.Width(); ++x)
      if (c.Pixel(x, y) != 0) out.insert({x, y});
  return out;
}

TEST(CanvasTest, PacksPixelsAsTheRingLine) {
  Canvas two;
  ASSERT_NE(two.Allocate(6, 2, 2), nullptr);
  EXPECT_EQ(two.RowBytes(), 2);
  EXPECT_EQ(two.PixelsPerByte(), 4);
  for (int x = 0; x < 4; ++x) two.SetPixel(x, 1, x, 600, 600, 0, 0);
  two.SetPixel(5, 1, 2, 600, 600, 0, 0);
  EXPECT_EQ(two.Raster()[2], 0b00'01'10'11);
  EXPECT_EQ(two.Raster()[3], 0b00'10'00'00);

  Canvas four;
  ASSERT_NE(four.Allocate(3, 1, 4), nullptr);
  EXPECT_EQ(four.RowBytes(), 2);
  EXPECT_EQ(four.PixelsPerByte(), 2);
  four.SetPixel(0, 0, 0xA, 600, 600, 0, 0);
  four.SetPixel(1, 0, 0x5, 600, 600, 0, 0);
  four.SetPixel(2, 0, 0xF, 600, 600, 0, 0);
  EXPECT_EQ(four.Raster()[0], 0xA5);
  EXPECT_EQ(four.Raster()[1], 0xF0);
}

TEST(CanvasTest, SetPixelDoesNotMaskTheValue) {
  const struct {
    const char* what;
    int mode, x, value;
    std::vector<std::uint8_t> before, after;
  } cases[] = {
      {"2-bit value 4 sets its left neighbour", 2, 1, 4, {0x00}, {0x40}},
      {"2-bit value 13 sets 1 and ORs 3 left", 2, 1, 13, {0x00}, {0xD0}},
      {"2-bit value 13 keeps bits on the right", 2, 1, 13, {0x0F}, {0xDF}},
      {"2-bit value 4 at the byte's first pixel is lost", 2, 0, 4, {0x00}, {0x00}},
      {"2-bit value clears only its own two bits", 2, 2, 0, {0xFF}, {0xF3}},
      {"4-bit odd x ORs the high bits into the even one", 4, 1, 0x13, {0x20}, {0x33}},
      {"4-bit even x loses the bits beyond the byte", 4, 0, 0x1F, {0x07}, {0xF7}},
      {"4-bit value 0 erases", 4, 0, 0, {0xEE}, {0x0E}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Canvas canvas;
    ASSERT_NE(canvas.Allocate(c.mode == 2 ? 4 : 2, 1, c.mode), nullptr);
    canvas.Row(0)[0] = c.before[0];
    canvas.SetPixel(c.x, 0, c.value, 600, 600, 0, 0);
    EXPECT_EQ(canvas.Raster()[0], c.after[0]);
  }
}

TEST(CanvasTest, ConvertsAndClipsPoints) {
  const struct {
    const char* what;
    int x, y, xres, yres, xoff, yoff;
    Points want;
  } cases[] = {
      {"600 x 600 is pixels", 7, 3, 600, 600, 0, 0, {{7, 3}}},
      {"300 x 150 truncates", 7, 7, 300, 150, 0, 0, {{3, 1}}},
      {"1200 x 1200 doubles", 3, 2, 1200, 1200, 0, 0, {{6, 4}}},
      {"offset after scaling", 3, 3, 300, 300, 5, 2, {{6, 3}}},
      {"negative truncates towards zero", -1, -1, 300, 300, 0, 0, {{0, 0}}},
      {"outside on the right", 16, 0, 600, 600, 0, 0, {}},
      {"outside below", 0, 8, 600, 600, 0, 0, {}},
      {"outside on the left", -1, 0, 600, 600, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Canvas canvas;
    ASSERT_NE(canvas.Allocate(16, 8, 2), nullptr);
    canvas.SetPixel(c.x, c.y, 3, c.xres, c.yres, c.xoff, c.yoff);
    EXPECT_EQ(Inked(canvas), c.want);
  }
}

// 3 x 2 cells: a diagonal.
constexpr std::uint8_t kStencil[] = {1, 0, 0, 0, 0, 1};

TEST(CanvasTest, DrawsLinesBoxesAndStencils) {
  const struct {
    const char* what;
    void (*draw)(Canvas&);
    Points want;
  } cases[] = {
      {"line whose end points coincide", [](Canvas& c) { c.Line(2, 2, 2, 2, 3, "."); }, {{2, 2}}},
      {"line starting on a gap", [](Canvas& c) { c.Line(2, 2, 2, 2, 3, "_."); }, {}},
      {"horizontal dashes", [](Canvas& c) { c.Line(0, 0, 9, 0, 3, "....____"); },
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {8, 0}, {9, 0}}},
      {"reversed vertical line", [](Canvas& c) { c.Line(1, 4, 1, 0, 3, "._"); },
       {{1, 4}, {1, 2}, {1, 0}}},
      {"shallow diagonal steps x every point",
       [](Canvas& c) { c.Line(0, 0, 3, 1, 3, "."); },
       {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"box of every second column", [](Canvas& c) { c.Box(1, 1, 4, 2, 3, "._", "."); },
       {{1, 1}, {3, 1}, {1, 2}, {3, 2}}},
      {"box of every second row", [](Canvas& c) { c.Box(0, 0, 2, 3, 3, ".", "._"); },
       {{0, 0}, {1, 0}, {0, 2}, {1, 2}}},
      {"box with value 0 erases exactly itself",
       [](Canvas& c) {
         c.Box(0, 0, 5, 4, 3, ".", ".");
         c.Box(1, 1, 3, 2, 0, ".", ".");
       },
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 1}, {4, 1}, {0, 2}, {4, 2},
        {0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 3}}},
      {"stencil repeats its cell",
       [](Canvas& c) { c.StencilBox(0, 0, 6, 2, 3, 2, 3, kStencil); },
       {{0, 0}, {3, 0}, {2, 1}, {5, 1}}},
      {"drawing resolution 300 scales lines",
       [](Canvas& c) {
         c.SetDrawingResolution(300, 300);
         c.Line(0, 2, 5, 2, 3, ".");
       },
       {{0, 1}, {1, 1}, {2, 1}}},
      {"drawing clipped at the edge", [](Canvas& c) { c.Box(14, 6, 4, 4, 3, ".", "."); },
       {{14, 6}, {15, 6}, {14, 7}, {15, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Canvas canvas;
    ASSERT_NE(canvas.Allocate(16, 8, 2), nullptr);
    c.draw(canvas);
    EXPECT_EQ(Inked(canvas), c.want);
  }
}

// Solid boxes and upright or level lines are drawn a row or a byte at a time: every byte must
// come out as the points written one by one in drawing order, partial bytes at both ends, values
// wider than the pixel (which reach the pixels to their left) and clipping included.
TEST(CanvasTest, SolidShapesEqualTheirPointsOneByOne) {
  const struct {
    const char* what;
    bool box;
    int x1, y1, x2, y2;  // a box's x, y, width and height
  } shapes[] = {
      {"box over partial bytes at both ends", true, 1, 1, 17, 3},
      {"box clipped on every side", true, -3, -2, 40, 12},
      {"level line left to right", false, 2, 2, 20, 2},
      {"level line right to left", false, 21, 4, 1, 4},
      {"level line clipped at both ends", false, -5, 3, 30, 3},
      {"upright line clipped at both ends", false, 5, -4, 5, 20},
      {"upright line upwards", false, 22, 6, 22, 0},
      {"single point", false, 3, 5, 3, 5},
  };
  for (int mode : {2, 4}) {
    for (int value : {0, 1, 3, 4, 13, 0x1F, 0x137}) {
      for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s.what << ", mode " << mode << ", value " << value);
        Canvas fast, points;
        ASSERT_NE(fast.Allocate(23, 7, mode), nullptr);
        ASSERT_NE(points.Allocate(23, 7, mode), nullptr);
        for (int y = 0; y < 7; ++y) {  // a background with bits that a shape must clear
          for (int x = 0; x < 23; x += 3) {
            fast.SetPixel(x, y, 1, 600, 600, 0, 0);
            points.SetPixel(x, y, 1, 600, 600, 0, 0);
          }
        }
        if (s.box) {
          fast.Box(s.x1, s.y1, s.x2, s.y2, value, ".", ".");
          for (int i = 0; i < s.y2; ++i)
            for (int j = 0; j < s.x2; ++j)
              points.SetPixel(s.x1 + j, s.y1 + i, value, 600, 600, 0, 0);
        } else {
          fast.Line(s.x1, s.y1, s.x2, s.y2, value, ".");
          const int n = std::max(std::abs(s.x2 - s.x1), std::abs(s.y2 - s.y1));
          const int sx = (s.x2 > s.x1) - (s.x2 < s.x1), sy = (s.y2 > s.y1) - (s.y2 < s.y1);
          for (int k = 0; k <= n; ++k)
            points.SetPixel(s.x1 + k * sx, s.y1 + k * sy, value, 600, 600, 0, 0);
        }
        const std::size_t bytes = static_cast<std::size_t>(fast.RowBytes()) * 7;
        EXPECT_EQ(std::vector<std::uint8_t>(fast.Raster(), fast.Raster() + bytes),
                  std::vector<std::uint8_t>(points.Raster(), points.Raster() + bytes));
      }
    }
  }
}

TEST(CanvasTest, CopyRowStaysInsideRowAndDestination) {
  Canvas canvas;
  ASSERT_NE(canvas.Allocate(6, 2, 2), nullptr);
  canvas.Box(0, 0, 6, 2, 3, ".", ".");
  std::vector<std::uint8_t> slot(4, 0x11);
  canvas.CopyRow(1, slot);
  EXPECT_EQ(slot, (std::vector<std::uint8_t>{0xFF, 0x11, 0x11, 0x11}))
      << "a trailing partial byte is not copied";

  Canvas wide;
  ASSERT_NE(wide.Allocate(64, 1, 4), nullptr);
  wide.Box(0, 0, 64, 1, 15, ".", ".");
  std::vector<std::uint8_t> buffer(8, 0);
  wide.CopyRow(0, std::span(buffer).first(4));
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));

  std::vector<std::uint8_t> untouched(4, 0x11);
  for (int row : {-1, 2}) canvas.CopyRow(row, untouched);
  canvas.Free();
  canvas.CopyRow(0, untouched);
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(4, 0x11));
}

TEST(CanvasTest, WithoutRasterNothingIsDrawn) {
  Canvas canvas;
  EXPECT_EQ(canvas.Allocate(1 << 30, 1 << 20, 4), nullptr) << "refused, not asked of the system";
  EXPECT_EQ(canvas.Allocate(0, 10, 2), nullptr);
  canvas.Box(0, 0, 10, 10, 3, ".", ".");
  canvas.Clear();
  canvas.Text(0, 0, 40, 20, 3, "x", 0);
  EXPECT_EQ(canvas.Raster(), nullptr);
  ASSERT_NE(canvas.Allocate(8, 2, 2), nullptr);
  EXPECT_TRUE(Inked(canvas).empty()) << "a new raster starts blank";
}

// Each glyph pixel turned as the orientation says, then scaled by the text resolution.
Points ExpectedText(const TextBitmap& bm, int turn, int xres, int yres, int x0, int y0, int width,
                    int height) {
  Points out;
  const int w = bm.width;
  const int h = bm.height;
  for (int r = 0; r < h; ++r) {
    for (int j = 0; j < w; ++j) {
      if (!bm.pixels[static_cast<std::size_t>(r * w + j)]) continue;
      int u = j, v = r;
      if (turn == 1) u = h - 1 - r, v = j;
      if (turn == 2) u = w - 1 - j, v = h - 1 - r;
      if (turn == 3) u = r, v = w - 1 - j;
      const int px = x0 + u * xres / 600;
      const int py = y0 + v * yres / 600;
      if (px >= 0 && py >= 0 && px < width && py < height) out.insert({px, py});
    }
  }
  return out;
}

TEST(CanvasTest, TextTurnsAlignsAndScales) {
  ASSERT_TRUE(reference::AddSkinFonts());
  for (int turn = 0; turn < 4; ++turn) {
    for (int align = 0; align < 3; ++align) {
      for (int res : {150, 300, 600, 1200}) {
        const int flags = (turn << 28) | align;
        SCOPED_TRACE("turn " + std::to_string(turn) + " align " + std::to_string(align) +
                     " resolution " + std::to_string(res));
        const TextBitmap bm = RenderTextBitmap(301, 40, "Ag 12", flags);
        ASSERT_EQ(bm.width, 304);
        ASSERT_EQ(bm.height, 40);
        Canvas canvas;
        ASSERT_NE(canvas.Allocate(800, 800, 2), nullptr);
        canvas.SetTextResolution(res, res);
        canvas.Text(20, 30, 301, 40, 2, "Ag 12", flags);
        const Points got = Inked(canvas);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got, ExpectedText(bm, turn, res, res, 20, 30, 800, 800));
        for (const auto& [x, y] : got) ASSERT_EQ(canvas.Pixel(x, y), 2);
      }
    }
  }
}

TEST(CanvasTest, TextPlacementInTheBox) {
  ASSERT_TRUE(reference::AddSkinFonts());
  // The ink's first and last column per alignment.
  auto span = [](const TextBitmap& bm) {
    int first = bm.width, last = -1;
    for (int r = 0; r < bm.height; ++r)
      for (int j = 0; j < bm.width; ++j)
        if (bm.pixels[static_cast<std::size_t>(r * bm.width + j)])
          first = std::min(first, j), last = std::max(last, j);
    return std::pair{first, last};
  };
  const auto left = span(RenderTextBitmap(400, 50, "HH", 0));
  const auto centre = span(RenderTextBitmap(400, 50, "HH", 1));
  const auto right = span(RenderTextBitmap(400, 50, "HH", 2));
  EXPECT_LT(left.first, 10);
  EXPECT_GT(right.second, 380);
  EXPECT_LT(right.second, 399) << "the box's right column is outside the rectangle";
  EXPECT_NEAR((centre.first + centre.second) / 2.0, 199.5, 6);
  EXPECT_EQ(right.second - right.first, left.second - left.first);

  const auto regular = RenderTextBitmap(400, 50, "HH", 0);
  const auto bold = RenderTextBitmap(400, 50, "HH", kTextBold);
  auto count = [](const TextBitmap& bm) {
    return std::count_if(bm.pixels.begin(), bm.pixels.end(), [](auto p) { return p != 0; });
  };
  EXPECT_GT(count(bold), count(regular) * 5 / 4);

  EXPECT_TRUE(RenderTextBitmap(0, 50, "x", 0).pixels.empty());
  EXPECT_TRUE(RenderTextBitmap(100, 0, "x", 0).pixels.empty());
  const auto empty = RenderTextBitmap(100, 20, "", 0);
  EXPECT_EQ(count(empty), 0);
}

TEST(CanvasTest, TurnedDateStampFitsItsBox) {
  ASSERT_TRUE(reference::AddSkinFonts());
  Canvas canvas;
  ASSERT_NE(canvas.Allocate(400, 1200, 2), nullptr);
  canvas.SetTextResolution(600, 600);
  canvas.Text(100, 50, 900, 80, 3, "14/12/2026 18:33:31", 0x10000000);
  const Points got = Inked(canvas);
  ASSERT_FALSE(got.empty());
  for (const auto& [x, y] : got) {
    ASSERT_GE(x, 100);
    ASSERT_LT(x, 180) << "80 pixels along x";
    ASSERT_GE(y, 50);
    ASSERT_LT(y, 50 + 900) << "the rounded box width along y";
  }
  canvas.Free();
  canvas.Text(0, 0, 100, 80, 3, nullptr, 0);  // no raster, no text: nothing
}

TEST(CanvasTest, LoadBitmapKeepsTheFourLuminances) {
  // Grey levels whose luminance rounds to the value: luminance L of grey g is g.
  const int greys[] = {0, 19, 62, 124, 63, 1, 255, 18};
  const int want[] = {3, 3, 3, 3, 0, 0, 0, 0};
  platform::DecodedImage image;
  image.width = 8;
  image.height = 2;
  image.bgra.assign(8 * 2 * 4, 0xFF);
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 3; ++k) image.bgra[static_cast<std::size_t>(i * 4 + k)] = greys[i];
  // A pure red of 124 / 0.2126 = 583 cannot exist; red 255 + blue 255 gives 72.7 -> 73: blank.
  image.bgra[32 + 0] = 255, image.bgra[32 + 1] = 0, image.bgra[32 + 2] = 255;
  std::string asked;
  SetTestImageSource([&](const std::string& name) -> std::optional<platform::DecodedImage> {
    asked = name;
    if (name == "missing") return std::nullopt;
    return image;
  });
  Canvas canvas;
  EXPECT_FALSE(canvas.LoadBitmap("missing"));
  ASSERT_TRUE(canvas.LoadBitmap("test_draw"));
  EXPECT_EQ(asked, "test_draw");
  EXPECT_EQ(canvas.Width(), 18);
  EXPECT_EQ(canvas.Height(), 2);
  EXPECT_EQ(canvas.PixelsPerByte(), 4);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(canvas.Pixel(i, 0), want[i]);
    EXPECT_EQ(canvas.Pixel(i, 1), 0) << "the second row is red and blue";
  }
  for (int x = 8; x < 18; ++x) EXPECT_EQ(canvas.Pixel(x, 0), 0);

  image.bgra.resize(10);  // fewer bytes than the size claims
  EXPECT_FALSE(canvas.LoadBitmap("test_draw"));
  SetTestImageSource(nullptr);
  EXPECT_FALSE(canvas.LoadBitmap("test_draw"));
}

}  // namespace
}  // namespace print
