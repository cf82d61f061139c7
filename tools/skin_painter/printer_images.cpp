/*
 * Draws each picture on a fresh transparent Canvas and writes it as a PNG below one root folder.
 * The shape helpers turn a stroke, ring or drop into a yes-or-no test on points, which Fill
 * samples and passes to Canvas::Over; lettering sets whole pixels from a small built-in font.
 * Within a picture the order of calls is the stacking order, back to front. One Painter passes
 * through all the paint functions, carrying the root and a count of failed writes, so one failure
 * does not stop the rest. PaintPrinterImages makes the folders before any picture is saved.
 */
#include "printer_images.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "canvas.h"
#include "platform/files.h"

namespace skin_painter {

namespace {

using Point = std::pair<double, double>;

// 4 x 4 supersampled fill of whatever the predicate holds for (pixel coordinates).
void Fill(Canvas& c, const std::function<bool(double, double)>& inside, Rgba colour) {
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      int in = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) in += inside(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4);
      }
      if (in != 0) c.Over(x, y, colour, in / 16.0);
    }
  }
}

double SegmentDistance(double px, double py, Point a, Point b) {
  const double dx = b.first - a.first, dy = b.second - a.second;
  const double len2 = dx * dx + dy * dy;
  // t is the place of the foot of the perpendicular along the segment, 0 at a and 1 at b. A
  // segment of no length takes t = 0, which gives the distance to a and avoids dividing by zero.
  double t = len2 > 0 ? ((px - a.first) * dx + (py - a.second) * dy) / len2 : 0;
  // Clamping makes the ends round. From (0,0) to (10,0), the point (13,4) has t = 1.3, cut to 1,
  // so its distance is measured to (10,0) and is 5.
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (a.first + t * dx), py - (a.second + t * dy));
}

// A stroke through the points, width wide, with round ends.
void Stroke(Canvas& c, const std::vector<Point>& pts, double width, Rgba colour) {
  Fill(
      c,
      [&](double x, double y) {
        for (std::size_t i = 1; i < pts.size(); ++i) {
          if (SegmentDistance(x, y, pts[i - 1], pts[i]) <= width / 2) return true;
        }
        return false;
      },
      colour);
}

void Ring(Canvas& c, double cx, double cy, double r, double width, Rgba colour) {
  Fill(
      c, [&](double x, double y) { return std::abs(std::hypot(x - cx, y - cy) - r) <= width / 2; },
      colour);
}

// Capitals, digits, the apostrophe and the blank in 5 x 7 cells (rows from the top, bit 4 the
// left column).
struct Glyph {
  // The character the entry is looked up by; letters are stored as capitals because FindGlyph
  // folds small ones before it compares.
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
    {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {30, 17, 17, 17, 17, 17, 30}},
    {'E', {31, 16, 16, 30, 16, 16, 31}}, {'F', {31, 16, 16, 30, 16, 16, 16}},
    {'G', {14, 17, 16, 23, 17, 17, 15}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
    {'I', {14, 4, 4, 4, 4, 4, 14}},      {'J', {7, 2, 2, 2, 2, 18, 12}},
    {'K', {17, 18, 20, 24, 20, 18, 17}}, {'L', {16, 16, 16, 16, 16, 16, 31}},
    {'M', {17, 27, 21, 21, 17, 17, 17}}, {'N', {17, 17, 25, 21, 19, 17, 17}},
    {'O', {14, 17, 17, 17, 17, 17, 14}}, {'P', {30, 17, 17, 30, 16, 16, 16}},
    {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
    {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
    {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},
    {'W', {17, 17, 17, 21, 21, 21, 10}}, {'X', {17, 17, 10, 4, 10, 17, 17}},
    {'Y', {17, 17, 10, 4, 4, 4, 4}},     {'Z', {31, 1, 2, 4, 8, 16, 31}},
    {'0', {14, 17, 19, 21, 25, 17, 14}}, {'1', {4, 12, 4, 4, 4, 4, 14}},
    {'2', {14, 17, 1, 2, 4, 8, 31}},     {'3', {31, 2, 4, 2, 1, 17, 14}},
    {'4', {2, 6, 10, 18, 31, 2, 2}},     {'5', {31, 16, 30, 1, 1, 17, 14}},
    {'6', {6, 8, 16, 30, 17, 17, 14}},   {'7', {31, 1, 2, 4, 8, 8, 8}},
    {'8', {14, 17, 17, 14, 17, 17, 14}}, {'9', {14, 17, 17, 15, 1, 2, 12}},
    {'\'', {4, 4, 8, 0, 0, 0, 0}},       {' ', {0, 0, 0, 0, 0, 0, 0}},
};

// Small letters are turned into capitals first. The result points into kFont, or is null for a
// character the font lacks, which the caller has to check.
const Glyph* FindGlyph(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

// Width of a text drawn at scale (pixels per font cell).
int TextWidth(const std::string& text, int scale) {
  // A character takes five columns and a blank one; the last blank is taken off again so that
  // centring is not pushed to the left. Ten characters at scale 2 give 10 * 12 - 2 = 118 pixels.
  return text.empty() ? 0 : static_cast<int>(text.size()) * 6 * scale - scale;
}

// x and y are the top left corner of the first cell, and the text is 7 * scale pixels high. Parts
// beyond the canvas are dropped by Over.
void Text(Canvas& c, int x, int y, int scale, const std::string& text, Rgba colour) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph* g = FindGlyph(text[i]);
    // A character without a glyph leaves a gap: the position comes from i, so the following ones
    // keep their places and TextWidth still fits.
    if (g == nullptr) continue;
    const int gx = x + static_cast<int>(i) * 6 * scale;
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        // The mask starts at 16 for column 0 and moves one bit to the right per column, ending at
        // 1 for column 4.
        if ((g->rows[row] & (16 >> col)) == 0) continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) c.Over(gx + col * scale + dx, y + row * scale + dy, colour, 1);
        }
      }
    }
  }
}

void CentredText(Canvas& c, int y, int scale, const std::string& text, Rgba colour) {
  // A 118-pixel text on a canvas 200 wide starts at x = 41. A text wider than the canvas gets a
  // negative start and loses both ends.
  Text(c, (c.w - TextWidth(text, scale)) / 2, y, scale, text, colour);
}

// The drop of the ink icons: a circle with a point on top, in a box of w x h.
bool InDrop(double x, double y, double cx, double top, double r) {
  const double cy = top + r * 2.2;
  if (std::hypot(x - cx, y - cy) <= r) return true;
  if (y < top || y > cy) return false;
  // The point: the tangents from the tip to the circle.
  const double depth = cy - top;
  // The half width grows evenly from 0 at the tip to 1.05 r level with the centre, a little wider
  // than the circle, so that the sides run into it without a notch.
  const double half = r * (y - top) / depth * 1.05;
  return std::abs(x - cx) <= half;
}

// The menu, keypad and operation icons share this colour, so changing it recolours them all
// together.
const Rgba kIconInk = Hex(0x24313F);

// State shared by the paint functions. It must be passed by reference, or the failures counted in
// a copy would be lost.
struct Painter {
  std::string root;
  int failures = 0;
  void Save(const Canvas& c, const std::string& name) {
    // The name is used as given, with only the ending added. A failed write is counted and
    // painting goes on.
    if (!c.Save(root + "/" + name + ".png")) ++failures;
  }
};

void PaintStartupImages(Painter& p) {
  // The start of the initialisation: a power sign over its word on a green key.
  {
    Canvas c(200, 110);
    c.Rounded(0.5, 14, Hex(0x4CC25A), Hex(0x1F7A2E));
    c.Border(0.5, 14, 2, Hex(0x0F4A1A));
    const Rgba white = Hex(0xFFFFFF);
    Fill(
        c,
        [&](double x, double y) {
          const double d = std::hypot(x - 100, y - 44);
          // With the arguments in this order the angle is 0 straight up and grows clockwise.
          // Leaving out 0.55 radians on both sides of it opens a gap of about 63 degrees at the
          // top, where the bar of the power sign goes.
          const double a = std::atan2(x - 100, -(y - 44));
          return std::abs(d - 24) <= 3.5 && std::abs(a) > 0.55;
        },
        white);
    Stroke(c, {{100, 14}, {100, 42}}, 7, white);
    CentredText(c, 84, 2, "INITIALIZE", white);
    p.Save(c, "Initialize");
  }
  // Maintenance: a wrench over its word on a slate key.
  {
    Canvas c(200, 110);
    c.Rounded(0.5, 14, Hex(0x6E8294), Hex(0x3A4957));
    c.Border(0.5, 14, 2, Hex(0x222C36));
    const Rgba white = Hex(0xFFFFFF);
    // The handle ends about 8.5 pixels from the jaw's centre at (120, 24), within the jaw's band
    // of 6.5 to 15, so the two shapes join.
    Stroke(c, {{78, 66}, {114, 30}}, 9, white);
    Fill(
        c,
        [&](double x, double y) {
          const double d = std::hypot(x - 120, y - 24);
          // The jaw: a ring opened towards the upper right.
          return d <= 15 && d >= 6.5 && !(x - 120 > -2 && y - 24 < 2 && (x - 120) - (y - 24) > 6);
        },
        white);
    CentredText(c, 84, 2, "MAINTENANCE", white);
    p.Save(c, "Maintenance");
  }
  // The emergency button: a red mushroom on its yellow collar, small enough to sit above the
  // "Initialize" key of the start-up page.
  {
    Canvas c(80, 80);
    // Discs are stacked from the largest down, so each dark one is left showing as a rim two
    // pixels wide around the bright one above it.
    c.Disc(40, 40, 39, Hex(0x1A1A1A));
    c.Disc(40, 40, 37, Hex(0xF5D311));
    c.Disc(40, 40, 27, Hex(0x7A0A0A));
    c.Disc(40, 40, 25, Hex(0xD81E1E));
    c.Disc(35, 33, 11, Hex(0xFF7A7A, 0.45));
    p.Save(c, "Emergency");
  }
  // The broken safety bus: a warning triangle with a cut link.
  {
    Canvas c(80, 80);
    c.Polygon({{40, 4}, {77, 72}, {3, 72}}, Hex(0x1A1A1A));
    c.Polygon({{40, 11}, {71, 68}, {9, 68}}, Hex(0xF5D311));
    Stroke(c, {{15, 56}, {31, 56}, {36, 48}}, 4, Hex(0x1A1A1A));
    Stroke(c, {{44, 61}, {49, 53}, {65, 53}}, 4, Hex(0x1A1A1A));
    // The round end of this bar reaches y = 43.5 and the dot below starts at 44.5, which keeps the
    // two parts of the exclamation mark apart.
    Stroke(c, {{40, 27}, {40, 41}}, 5, Hex(0x1A1A1A));
    c.Disc(40, 47, 2.5, Hex(0x1A1A1A));
    p.Save(c, "SafetyBusBroken");
  }
}

void PaintBackgrounds(Painter& p) {
  // The boot background under the model's own part.
  {
    Canvas c(800, 600);
    for (int y = 0; y < 600; ++y) {
      // Colour and coverage are both full, so the gradient replaces the empty pixels outright.
      // 599.0 is the last row, so that row gets exactly the second colour; as an integer division
      // the ratio would stay 0 until then.
      for (int x = 0; x < 800; ++x) c.Over(x, y, Mix(Hex(0x1D2B3A), Hex(0x0A0F15), y / 599.0), 1);
    }
    // A row of print heads in the four process colours, faint, across the lower half.
    const unsigned colours[] = {0x00B7EB, 0xE0218A, 0xF5E31D, 0x404040};
    for (int k = 0; k < 4; ++k) {
      const Rgba col = Hex(colours[k], 0.18);
      Fill(
          c,
          [&](double x, double y) {
            // The upper edge of band k climbs by 0.12 pixels a column: band 0 starts at 330 on the
            // left and is near 234 on the right. Bands are 26 high at a spacing of 40, so they do
            // not overlap and their faint colours do not add up.
            const double off = 330 + k * 40 - (x - 0) * 0.12;
            return y >= off && y < off + 26;
          },
          col);
    }
    Text(c, 30, 24, 6, "PLEXA", Hex(0xE8EEF4));
    p.Save(c, "BootGround");
  }
  // The models' parts: the model's name under the maker's.
  const char* models[][2] = {
      {"VZ3", "VZ3"},         {"VZ4", "VZ4"},         {"VZ4x", "VZ4X"},   {"VZ4'16", "VZ4'16"},
      {"VZ4e'17", "VZ4E'17"}, {"VZ5e", "VZ5EVO"},     {"VZ6", "VZ6"},     {"VZ6e", "VZ6EVO"},
      {"VZ7", "VZ7"},         {"VZK", "VZK"},         {"VZK3", "VZKEVO"}, {"VZKOV", "ORVENNA"},
      {"VZK4", "VZK'20"},     {"VZ3e", "VZ3EVO"},
  };
  // The first string of a pair goes into the file name and the second is drawn, so the drawn one
  // should keep to characters in kFont.
  for (const auto& m : models) {
    // The ground stays transparent, unlike that of the boot picture. The text takes rows 82 to
    // 109, clear of the boot picture's own word in rows 24 to 65, so both can be seen when one is
    // laid over the other.
    Canvas c(800, 600);
    Text(c, 32, 82, 4, m[1], Hex(0x7FC8FF));
    p.Save(c, std::string("BootGround-") + m[0]);
  }
  // Standby: a dim moon over its word.
  {
    Canvas c(800, 600);
    for (int y = 0; y < 600; ++y) {
      for (int x = 0; x < 800; ++x) c.Over(x, y, Mix(Hex(0x0E151D), Hex(0x05080B), y / 599.0), 1);
    }
    // A disc of radius 70 with a second disc, shifted up and to the right, taken away: what is
    // left is a crescent on the lower left. (350, 270) is lit, being 54 from the first centre and
    // 92 from the second.
    Fill(
        c,
        [](double x, double y) {
          return std::hypot(x - 400, y - 250) <= 70 && std::hypot(x - 430, y - 225) > 62;
        },
        Hex(0xC9D3DD, 0.55));
    CentredText(c, 360, 4, "STANDBY", Hex(0x8896A6));
    p.Save(c, "BackGround-Standby");
  }
}

void PaintMenuIcons(Painter& p) {
  {
    Canvas c(48, 48);
    // The shaft ends inside the arrow head painted next, which hides its round end.
    Stroke(c, {{40, 36}, {40, 24}, {14, 24}}, 6, kIconInk);
    c.Polygon({{4, 24}, {18, 10}, {18, 38}}, kIconInk);
    p.Save(c, "Icon_Back");
  }
  {
    Canvas c(48, 48);
    Fill(
        c,
        [](double x, double y) {
          const double dx = x - 24, dy = y - 24, r = std::hypot(dx, dy);
          const double a = std::atan2(dy, dx);
          // cos(8a) peaks eight times in a turn, which gives eight teeth. Each is about 18 degrees
          // wide out of its 45, reaching radius 20 where the gaps stop at 15.5.
          const double tooth = std::cos(8 * a) > 0.3 ? 20 : 15.5;
          return r <= tooth && r >= 6;
        },
        kIconInk);
    p.Save(c, "Icon_Settings");
  }
  {
    Canvas c(48, 48);
    const std::pair<double, unsigned> drops[] = {{12, 0x00B7EB}, {24, 0xE0218A}, {36, 0xF5C400}};
    for (const auto& [cx, rgb] : drops) {
      // The drops are 18 wide but only 12 apart, so each later one covers part of the one before;
      // at 0.9 opacity a trace of the lower colour shows through.
      Fill(c, [&](double x, double y) { return InDrop(x, y, cx, 8, 9); }, Hex(rgb, 0.9));
    }
    p.Save(c, "Icon_Inkset");
  }
  {
    Canvas c(48, 48);
    Ring(c, 14, 24, 8, 5, kIconInk);
    Stroke(c, {{22, 24}, {44, 24}}, 5, kIconInk);
    Stroke(c, {{36, 24}, {36, 32}}, 4, kIconInk);
    Stroke(c, {{42, 24}, {42, 30}}, 4, kIconInk);
    p.Save(c, "Icon_Key");
  }
  {
    Canvas c(48, 48);
    // One knob position for each of the three lines; a further line needs a further entry.
    const double knobs[] = {30, 14, 24};
    for (int i = 0; i < 3; ++i) {
      const double y = 10 + i * 14;
      Stroke(c, {{6, y}, {42, y}}, 3, kIconInk);
      c.Disc(knobs[i], y, 5, kIconInk);
    }
    p.Save(c, "Icon_Parameters");
  }
}

void PaintKeypadImages(Painter& p) {
  // The margin is 12 percent of the size, so the 48 and 24 pixel versions have the same shape. Any
  // dir other than 0, 1 or 2 gives the arrow to the right.
  const auto arrow = [&](const std::string& name, int size, int dir) {
    Canvas c(size, size);
    const double s = size, m = s * 0.12;
    std::vector<Point> pts;
    switch (dir) {
      case 0: pts = {{s / 2, m}, {s - m, s - m}, {m, s - m}}; break;          // up
      case 1: pts = {{m, m}, {s - m, m}, {s / 2, s - m}}; break;              // down
      case 2: pts = {{m, s / 2}, {s - m, m}, {s - m, s - m}}; break;          // left
      default: pts = {{m, m}, {s - m, s / 2}, {m, s - m}}; break;             // right
    }
    c.Polygon(pts, kIconInk);
    p.Save(c, name);
  };
  arrow("Arrow_up", 48, 0);
  arrow("Arrow_down", 48, 1);
  arrow("Arrow_left", 48, 2);
  arrow("Arrow_right", 48, 3);
  arrow("Arrow_up_small", 24, 0);
  arrow("Arrow_down_small", 24, 1);
  // The open and closed marks of a page's sections, light on the dark ground beside their titles.
  {
    Canvas c(16, 16);
    c.Polygon({{2, 4}, {14, 4}, {8, 12}}, Hex(0xE8EEF4));
    p.Save(c, "Tree_Open");
  }
  {
    Canvas c(16, 16);
    c.Polygon({{4, 2}, {12, 8}, {4, 14}}, Hex(0xE8EEF4));
    p.Save(c, "Tree_Closed");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{24, 6}, {44, 24}, {38, 24}, {38, 42}, {10, 42}, {10, 24}, {4, 24}}, kIconInk);
    // The door is light paint over the house, not a hole, so it stays light on whatever ground the
    // icon is put.
    c.Polygon({{20, 42}, {20, 30}, {28, 30}, {28, 42}}, Hex(0xE8EEF4));
    p.Save(c, "Icon_Home");
  }
  {
    Canvas c(48, 48);
    Ring(c, 24, 24, 19, 3, kIconInk);
    Stroke(c, {{14, 24}, {34, 24}}, 5, kIconInk);
    Stroke(c, {{24, 14}, {24, 34}}, 5, kIconInk);
    p.Save(c, "Icon_more");
  }
  {
    Canvas c(48, 48);
    Ring(c, 24, 24, 19, 3, kIconInk);
    Stroke(c, {{14, 24}, {34, 24}}, 5, kIconInk);
    p.Save(c, "Icon_less");
  }
  // The heads' up and down keys: the head block with an arrow above or below it.
  for (const bool up : {true, false}) {
    Canvas c(48, 48);
    // The block moves to make room for the arrow: it starts at 26 under an arrow that ends at 16,
    // or at 6 with the arrow starting at 32. The three nozzle tips point down in both.
    const double head_top = up ? 26 : 6;
    c.Polygon({{12, head_top}, {36, head_top}, {36, head_top + 12}, {12, head_top + 12}}, kIconInk);
    for (double x : {16.0, 22.0, 28.0})
      c.Polygon({{x, head_top + 12}, {x + 4, head_top + 12}, {x + 2, head_top + 16}}, kIconInk);
    if (up)
      c.Polygon({{24, 2}, {36, 16}, {12, 16}}, kIconInk);
    else
      c.Polygon({{12, 32}, {36, 32}, {24, 46}}, kIconInk);
    p.Save(c, up ? "Icon_Heads_up" : "Icon_Heads_down");
  }
}

// The tinted images are drawn in a saturated red: a tint gives them its hue, and its
// saturation and value scale theirs.
void PaintTintedImages(Painter& p) {
  {
    Canvas c(13, 13);
    c.Disc(6.5, 6.5, 6.3, Hex(0x8A0000));
    c.Disc(6.5, 6.5, 5.2, Hex(0xFF0000));
    c.Disc(5.2, 5.0, 2.2, Hex(0xFF5A5A, 0.7));
    // Goes straight into the root. The main program writes a different picture of the same name
    // into QEL, so the two folders must stay apart.
    p.Save(c, "Led_Round");
  }
  {
    Canvas c(14, 14);
    c.Rounded(0.5, 3, Hex(0xFF2020), Hex(0xC00000));
    c.Border(0.5, 3, 1.2, Hex(0x700000));
    p.Save(c, "Led_PrintHead");
  }
  {
    Canvas c(40, 56);
    Fill(c, [](double x, double y) { return InDrop(x, y, 20, 2, 16); }, Hex(0xA00000));
    // The inner drop is smaller and starts lower, leaving a dark rim of 2 pixels at the sides and
    // 3.4 at the bottom (53.2 against 49.8).
    Fill(c, [](double x, double y) { return InDrop(x, y, 20, 5, 14); }, Hex(0xFF0000));
    c.Disc(14, 40, 4, Hex(0xFF7070, 0.8));
    p.Save(c, "Icon_InkDrop");
  }
}

// The tank states: overlays laid on the drop, and whole icons that replace it.
void PaintInkStates(Painter& p) {
  const Rgba dark = Hex(0x1A1A1A), white = Hex(0xFFFFFF);
  {
    Canvas c(40, 56);
    Ring(c, 20, 34, 5, 2.5, dark);
    // The body covers the ring from y = 36 down, so that only its upper part remains as the
    // shackle.
    Fill(c, [](double x, double y) { return x >= 12 && x <= 28 && y >= 36 && y <= 50; }, dark);
    c.Disc(20, 42, 2, white);
    p.Save(c, "InkBig_Closed");
  }
  {
    Canvas c(40, 56);
    Stroke(c, {{8, 20}, {32, 52}}, 5, Hex(0xE00000));
    Stroke(c, {{32, 20}, {8, 52}}, 5, Hex(0xE00000));
    p.Save(c, "InkBig_Disabled");
  }
  {
    Canvas c(40, 56);
    const double cx = 28, cy = 44;
    for (int k = 0; k < 4; ++k) {
      // Each stroke runs right through the centre, so four of them at 45 degree steps make a star
      // of eight points.
      const double a = k * std::numbers::pi / 4;
      Stroke(c, {{cx - 9 * std::cos(a), cy - 9 * std::sin(a)}, {cx + 9 * std::cos(a), cy + 9 * std::sin(a)}},
             3, white);
    }
    Ring(c, cx, cy, 3, 1.5, dark);
    p.Save(c, "InkBig_Cleaning");
  }
  {
    Canvas c(40, 56);
    Fill(
        c,
        [](double x, double y) {
          // A flame: a drop standing on its point.
          return InDrop(x, 56 - y + 30, 20, 30, 7);
        },
        Hex(0xFF8C00));
    // The same flip as above: y is mirrored as 86 - y, so a top of 36 puts this tip at y = 50,
    // inside the outer flame, whose tip is at 56.
    Fill(c, [](double x, double y) { return InDrop(x, 56 - y + 30, 20, 36, 4); }, Hex(0xFFE066));
    p.Save(c, "InkBig_Warmup");
  }
  // level is the height of the column above y = 40, where the tube meets the bulb. At 28 the round
  // end reaches y = 9.5, still inside the dark tube, which begins at 3. Both dark parts come first
  // so that the coloured bulb and column run together.
  const auto thermometer = [&](const std::string& name, unsigned rgb, double level) {
    Canvas c(40, 56);
    c.Disc(20, 44, 9, dark);
    Stroke(c, {{20, 8}, {20, 40}}, 10, dark);
    c.Disc(20, 44, 7, Hex(rgb));
    Stroke(c, {{20, 40 - level}, {20, 40}}, 5, Hex(rgb));
    p.Save(c, name);
  };
  thermometer("Icon_Temp_Low", 0x2080FF, 6);
  thermometer("Icon_Temp_High", 0xFF2020, 28);
  // up turns the needle to the right and draws a red arrow pointing up; otherwise the needle leans
  // left and the arrow is blue and points down.
  const auto gauge = [&](const std::string& name, bool up) {
    Canvas c(40, 56);
    Ring(c, 20, 22, 16, 3, dark);
    Stroke(c, {{20, 22}, {up ? 30.0 : 10.0, 14}}, 3, Hex(0xE00000));
    const Rgba a = Hex(up ? 0xE00000 : 0x2080FF);
    if (up)
      c.Polygon({{20, 40}, {30, 52}, {10, 52}}, a);
    else
      c.Polygon({{10, 40}, {30, 40}, {20, 52}}, a);
    p.Save(c, name);
  };
  gauge("Icon_Pressure_Low", false);
  gauge("Icon_Pressure_High", true);
  {
    Canvas c(40, 56);
    Fill(
        c,
        [](double x, double y) {
          return InDrop(x, y, 20, 2, 16) && !InDrop(x, y, 20, 6, 12.5);
        },
        dark);
    // The inner drop ends at 6 + 3.2 * 12.5 = 46, so the part below 44 is just a two-pixel rest of
    // ink at the bottom.
    Fill(c, [](double x, double y) { return InDrop(x, y, 20, 6, 12.5) && y > 44; }, Hex(0xFFB000));
    Stroke(c, {{20, 20}, {20, 32}}, 4, Hex(0xE00000));
    c.Disc(20, 38, 2.2, Hex(0xE00000));
    p.Save(c, "Icon_LowInk");
  }
}

void PaintBoxIcons(Painter& p) {
  // These two go into the subfolder through Canvas::Save directly, past Painter::Save, so each
  // write has to add its own failure to the count.
  const std::string qel = p.root + "/QEL";
  {
    Canvas c(40, 40);
    c.Disc(20, 20, 18, Hex(0x2E9E3E));
    Stroke(c, {{11, 21}, {17, 28}, {29, 13}}, 4.5, Hex(0xFFFFFF));
    if (!c.Save(qel + "/Icon_OK.png")) ++p.failures;
  }
  {
    Canvas c(40, 40);
    c.Disc(20, 20, 18, Hex(0xC62828));
    Stroke(c, {{13, 13}, {27, 27}}, 4.5, Hex(0xFFFFFF));
    Stroke(c, {{27, 13}, {13, 27}}, 4.5, Hex(0xFFFFFF));
    if (!c.Save(qel + "/Icon_Cancel.png")) ++p.failures;
  }
}

// The operation pages' icons: the mode keys, the page buttons, the status block's small unit
// icons and the environment pane (drawn in red: the pane tints them).
void PaintOperationIcons(Painter& p) {
  const Rgba red = Hex(0xD32F2F), green = Hex(0x2E9E3E), blue = Hex(0x1E6FD9), white = Hex(0xFFFFFF);
  {
    Canvas c(48, 48);
    c.Polygon({{12, 8}, {20, 8}, {20, 40}, {12, 40}}, kIconInk);
    c.Polygon({{28, 8}, {36, 8}, {36, 40}, {28, 40}}, kIconInk);
    p.Save(c, "Icon_Pause");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{12, 6}, {42, 24}, {12, 42}}, kIconInk);
    p.Save(c, "Icon_Play");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{16, 4}, {32, 4}, {44, 16}, {44, 32}, {32, 44}, {16, 44}, {4, 32}, {4, 16}}, red);
    c.Polygon({{14, 21}, {34, 21}, {34, 27}, {14, 27}}, white);
    p.Save(c, "Icon_Abort");
  }
  {
    Canvas c(48, 48);
    Fill(
        c,
        [](double x, double y) {
          const double r = std::hypot(x - 24, y - 26);
          const double a = std::atan2(x - 24, -(y - 26));
          // The ring is open by 0.6 radians on both sides of straight up, leaving room for the bar
          // drawn after it.
          return r >= 12 && r <= 17 && std::abs(a) > 0.6;
        },
        kIconInk);
    Stroke(c, {{24, 5}, {24, 24}}, 5, kIconInk);
    p.Save(c, "Icon_Poweroff");
  }
  {
    Canvas c(48, 48);
    c.Disc(24, 24, 20, blue);
    c.Disc(24, 13, 3.5, white);
    Stroke(c, {{24, 21}, {24, 36}}, 6, white);
    p.Save(c, "Icon_Info");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{24, 3}, {46, 43}, {2, 43}}, Hex(0xF2B705));
    c.Polygon({{21.5, 15}, {26.5, 15}, {25.5, 31}, {22.5, 31}}, kIconInk);
    c.Disc(24, 37, 2.8, kIconInk);
    p.Save(c, "Icon_Warning");
  }
  {
    Canvas c(48, 48);
    Stroke(c, {{10, 38}, {30, 18}}, 6, kIconInk);
    Ring(c, 34, 14, 8, 5, kIconInk);
    p.Save(c, "Icon_Maint");
  }
  {
    Canvas c(48, 48);
    Ring(c, 14, 16, 9, 4, kIconInk);
    c.Disc(14, 16, 3, kIconInk);
    c.Polygon({{14, 7}, {44, 7}, {44, 11}, {14, 11}}, kIconInk);
    c.Polygon({{20, 30}, {44, 30}, {44, 42}, {20, 42}}, Hex(0x7A8A9A));
    Stroke(c, {{14, 25}, {20, 36}}, 3, kIconInk);
    p.Save(c, "Icon_Media");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{8, 6}, {40, 6}, {40, 16}, {8, 16}}, kIconInk);
    for (int i = 0; i < 4; ++i) {
      const double x = 12 + i * 8;
      // Each drop is 7 wide at a spacing of 8, so neighbours stay about a pixel apart.
      Fill(c, [&](double px, double py) { return InDrop(px, py, x, 20, 3.5); }, blue);
    }
    Stroke(c, {{8, 40}, {40, 40}}, 4, kIconInk);
    p.Save(c, "Icon_Cleaning");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{4, 30}, {44, 30}, {44, 40}, {4, 40}}, Hex(0x7A8A9A));
    Stroke(c, {{40, 18}, {14, 18}}, 5, kIconInk);
    c.Polygon({{4, 18}, {16, 8}, {16, 28}}, kIconInk);
    p.Save(c, "Icon_BeltBack");
  }
  // The media page's preset keys: add (a green plus) and delete (a bin).
  {
    Canvas c(48, 48);
    Stroke(c, {{24, 8}, {24, 40}}, 8, green);
    Stroke(c, {{8, 24}, {40, 24}}, 8, green);
    p.Save(c, "Icon_Add");
  }
  {
    Canvas c(48, 48);
    Stroke(c, {{8, 12}, {40, 12}}, 4, kIconInk);
    Stroke(c, {{19, 7}, {29, 7}}, 4, kIconInk);
    c.Polygon({{12, 16}, {36, 16}, {33, 43}, {15, 43}}, kIconInk);
    // The slots are white paint over the bin, so they have to follow it.
    for (double x : {19.0, 24.0, 29.0}) Stroke(c, {{x, 21}, {x, 38}}, 2, white);
    p.Save(c, "Icon_Trash");
  }
  // The feeding compensation's keys: the fabric with its feed arrow, less and more.
  for (const bool more : {false, true}) {
    Canvas c(102, 60);
    c.Polygon({{6, 40}, {96, 40}, {96, 52}, {6, 52}}, blue);
    Stroke(c, {{14, 24}, {50, 24}}, 5, kIconInk);
    c.Polygon({{50, 14}, {64, 24}, {50, 34}}, kIconInk);
    // Both keys get the horizontal bar; the upright one below turns it into a plus for the second.
    Stroke(c, {{74, 24}, {94, 24}}, 6, more ? green : red);
    if (more) Stroke(c, {{84, 14}, {84, 34}}, 6, green);
    p.Save(c, more ? "Icon_MediaFeed_More" : "Icon_MediaFeed_Less");
  }
  {
    Canvas c(40, 40);
    Fill(
        c,
        [](double x, double y) {
          const double r = std::hypot(x - 20, y - 26);
          // Limiting y to the centre's row keeps the upper half of the ring as the dial.
          return r >= 13 && r <= 17 && y <= 26;
        },
        kIconInk);
    Stroke(c, {{20, 26}, {29, 14}}, 3, red);
    c.Disc(20, 26, 3, kIconInk);
    p.Save(c, "Icon_Speed");
  }
  {
    Canvas c(40, 40);
    c.Rounded(0.5, 6, Hex(0xE8EEF4), Hex(0xC8D2DC));
    c.Border(0.5, 6, 1.5, kIconInk);
    Stroke(c, {{13, 13}, {27, 27}}, 4, kIconInk);
    Stroke(c, {{27, 13}, {13, 27}}, 4, kIconInk);
    p.Save(c, "Tab_Close");
  }
  {
    Canvas c(36, 36);
    Ring(c, 18, 27, 6, 3, Hex(0xA00000));
    c.Disc(18, 27, 5, Hex(0xFF0000));
    // Drawn after the ring and down to y = 24, past the ring's upper edge at 19.5, so tube and
    // bulb open into each other. The side lines stop at 22 for the same reason.
    c.Polygon({{15, 4}, {21, 4}, {21, 24}, {15, 24}}, Hex(0xFF0000));
    Stroke(c, {{15, 4}, {15, 22}}, 1.5, Hex(0xA00000));
    Stroke(c, {{21, 4}, {21, 22}}, 1.5, Hex(0xA00000));
    p.Save(c, "Icon_Temperature");
  }
  {
    Canvas c(36, 36);
    Fill(c, [](double x, double y) { return InDrop(x, y, 18, 2, 11); }, Hex(0xFF0000));
    c.Disc(14, 24, 3, Hex(0xFF7070, 0.8));
    p.Save(c, "Icon_Humidity");
  }
  // Gives draw an empty 32 x 32 canvas and saves the result. draw runs before this returns, so the
  // callers may capture by reference.
  const auto small = [&](const std::string& name, const std::function<void(Canvas&)>& draw) {
    Canvas c(32, 32);
    draw(c);
    p.Save(c, name);
  };
  small("Icon_Discharge", [&](Canvas& c) {
    c.Polygon({{18, 2}, {8, 18}, {15, 18}, {12, 30}, {24, 12}, {17, 12}}, Hex(0xF5C400));
  });
  small("Icon_Warm", [&](Canvas& c) {
    for (int i = 0; i < 3; ++i) {
      const double x = 8 + i * 8;
      Stroke(c, {{x, 28}, {x + 3, 22}, {x, 16}, {x + 3, 10}, {x, 4}}, 2.5, red);
    }
  });
  small("Icon_Cold", [&](Canvas& c) {
    for (int i = 0; i < 3; ++i) {
      const double a = i * std::numbers::pi / 3;
      // Three full diameters at 60 degree steps make the six arms; with the round ends they reach
      // 14.25 from the centre, inside the half width of 16.
      Stroke(c, {{16 - 13 * std::cos(a), 16 - 13 * std::sin(a)},
                 {16 + 13 * std::cos(a), 16 + 13 * std::sin(a)}},
             2.5, blue);
    }
  });
  small("Icon_Options", [&](Canvas& c) {
    for (int i = 0; i < 3; ++i) c.Disc(7 + i * 9, 16, 3, kIconInk);
  });
  small("Icon_Roll_Loop", [&](Canvas& c) {
    Ring(c, 16, 16, 10, 3, kIconInk);
    c.Polygon({{22, 2}, {30, 8}, {22, 12}}, kIconInk);
  });
  small("Icon_Roll_Stop", [&](Canvas& c) {
    Ring(c, 16, 16, 10, 3, kIconInk);
    c.Polygon({{11, 11}, {21, 11}, {21, 21}, {11, 21}}, red);
  });
  small("Icon_Roll_Pendulum", [&](Canvas& c) {
    Ring(c, 16, 16, 10, 3, kIconInk);
    Stroke(c, {{8, 16}, {24, 16}}, 2.5, kIconInk);
    c.Polygon({{2, 16}, {8, 11}, {8, 21}}, kIconInk);
    c.Polygon({{30, 16}, {24, 11}, {24, 21}}, kIconInk);
  });
  small("Icon_Roll_Auto", [&](Canvas& c) {
    Ring(c, 16, 16, 10, 3, kIconInk);
    // At scale 1 the letter is 5 x 7 pixels, small enough for the ring's inner radius of 8.5.
    Text(c, 12, 13, 1, "A", green);
  });
  small("Icon_No_Grip", [&](Canvas& c) {
    Stroke(c, {{6, 10}, {16, 16}, {6, 22}}, 3, kIconInk);
    Stroke(c, {{26, 10}, {16, 16}, {26, 22}}, 3, kIconInk);
    // The red line comes last so that it crosses out both hooks.
    Stroke(c, {{4, 28}, {28, 4}}, 3, red);
  });
  {
    Canvas c(60, 32);
    c.Polygon({{4, 8}, {56, 8}, {56, 24}, {4, 24}}, Hex(0x7A8A9A));
    for (int i = 0; i < 5; ++i) Stroke(c, {{8.0 + i * 11, 4}, {8.0 + i * 11, 28}}, 2, kIconInk);
    p.Save(c, "icon_selvedge5");
  }
  {
    // The line under the page's top row, with the tab that holds the dryer panel's close key.
    Canvas c(800, 130);
    // A single open path, so the corners join without gaps. It stays 3 pixels inside the right
    // edge, which leaves room for half the stroke's width.
    Stroke(c, {{0, 62}, {744, 62}, {744, 126}, {797, 126}, {797, 62}}, 3, Hex(0x8FA3B8));
    p.Save(c, "Tab_Separator");
  }
  {
    Canvas c(48, 48);
    c.Polygon({{4, 34}, {44, 34}, {44, 42}, {4, 42}}, Hex(0x7A8A9A));
    c.Polygon({{24, 4}, {44, 30}, {4, 30}}, Hex(0xF5C400));
    Stroke(c, {{24, 12}, {24, 22}}, 4, kIconInk);
    c.Disc(24, 26, 2, kIconInk);
    p.Save(c, "Icon_FabricEnd");
  }
  {
    Canvas c(48, 48);
    Stroke(c, {{4, 30}, {18, 30}, {24, 14}, {30, 30}, {44, 30}}, 4, Hex(0x7A8A9A));
    c.Polygon({{24, 34}, {34, 44}, {14, 44}}, red);
    p.Save(c, "Icon_FabricDrop");
  }
}

}  // namespace

int PaintPrinterImages(const std::string& root) {
  Painter p{root};
  // Comes before the painters, as PaintBoxIcons writes into this folder and the others into the
  // root above it. The painters write different files and do not depend on each other's order.
  platform::CreateDirectories(root + "/QEL");
  PaintStartupImages(p);
  PaintBackgrounds(p);
  PaintMenuIcons(p);
  PaintKeypadImages(p);
  PaintTintedImages(p);
  PaintInkStates(p);
  PaintBoxIcons(p);
  PaintOperationIcons(p);
  // The main program adds this to its own count and exits with 1 if the sum is not zero.
  return p.failures;
}

}  // namespace skin_painter
