/*
 * Runs test prints through RunPattern against a recording job engine and compares the jobs with
 * pictures drawn separately here. MakeRun joins a head layout and a choice of settings; Reference
 * passes the run to a drawing function, which fills the level arrays of a Scene, opens a job and
 * appends packed rows as its lines; ExpectSameJobs compares the two. Drawing overwrites earlier
 * pixels, so its order counts, and rows are copied when fed, so a canvas can be cleared and
 * redrawn for the next pass. Patterns without such a drawing are checked by assertions on the
 * recorded jobs.
 */
#include "print/test_patterns.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "print/test_pattern_reference.h"

namespace print {
namespace {

using reference::Job;
using reference::Levels;
using reference::RecordingEngine;
using reference::SlotBytes;

// The reference's picture of one run: its level arrays and the jobs they make.
struct Scene {
  // Only a reference is kept, so the run has to outlive the scene.
  explicit Scene(const PatternRun& r) : run(r) {}
  const PatternRun& run;
  std::array<Levels, 8> cv;
  std::vector<Job> jobs;
  // The feeds size their line slots from this, so it must be set before the first one. Canvases
  // does so; patterns that allocate their own level arrays set it by hand.
  int width = 0;

  const TestGeometry& g() const { return run.geometry; }
  int X() const { return g().x; }
  int N() const { return g().nozzles; }
  int B() const { return g().banks; }
  int C() const { return g().colours; }
  int K() const { return g().channels; }
  int R() const { return run.reference_channel; }
  // Levels are two bits wide, so a dot size of 16 is drawn as 3.
  int Dot() const { return std::min(std::max(run.settings.dot_size, 0), 3); }
  bool Selected(int i) const { return run.settings.selected[static_cast<std::size_t>(i)]; }
  const std::string& Stamp() const { return run.date_stamp; }

  // The reference channel gets a canvas even if it lies beyond count, because texts and comparison
  // lines are drawn on it. The others stay empty: drawing on them does nothing, and their rows
  // pack as zeros.
  void Canvases(int count, int w, int h) {
    width = w;
    for (int i = 0; i < 8; ++i)
      if (i < count || i == R()) cv[static_cast<std::size_t>(i)].Allocate(w, h);
  }
  Levels& At(int i) { return cv[static_cast<std::size_t>(i)]; }
  // Positions are canvas pixels, while the glyphs are scaled by the resolution over 600: at 150
  // lines an inch, four glyph rows fall on one canvas row.
  void Text(int i, int x, int y, int box, int font, const std::string& text, int flags) {
    At(i).Text(x, y, box, font, 3, text, flags, g().x, g().y);
  }
  // Bit 0 is added to the flags because the recording engine adds it too. The job goes to the end
  // of the list, where the feeds, Blank and End find it.
  void Start(const std::string& name, int w, int h, int dir, int flags) {
    Job j;
    j.name = name, j.width = w, j.height = h, j.x_resolution = g().x, j.y_resolution = g().y;
    j.direction = dir, j.passes = 1, j.flags = flags | 1;
    jobs.push_back(j);
  }
  // Rows of canvases 0 to count - 1 into their channels.
  void Feed(int count, int first, int rows, int modulo = 0) {
    std::vector<int> all;
    for (int i = 0; i < count; ++i) all.push_back(i);
    FeedOnly(all, first, rows, modulo);
  }
  void FeedOnly(const std::vector<int>& canvases, int first, int rows, int modulo = 0) {
    for (int r = 0; r < rows; ++r) {
      const int row = modulo > 0 ? (first + r) % modulo : first + r;
      std::map<int, std::vector<std::uint8_t>> line;
      for (int i : canvases) line[i] = At(i).Packed(row, SlotBytes(width));
      jobs.back().lines.push_back(std::move(line));
    }
  }
  // An empty map stands for a line committed without a slot being asked for.
  void Blank(int n) {
    for (int r = 0; r < n; ++r) jobs.back().lines.emplace_back();
  }
  // Rows of two canvases into channels; into one channel they merge (OR).
  void FeedTwo(const Levels& a, int ca, const Levels* b, int cb, int rows) {
    for (int r = 0; r < rows; ++r) {
      std::map<int, std::vector<std::uint8_t>> line;
      line[ca] = a.Packed(r, SlotBytes(width));
      if (b != nullptr) {
        const auto bytes = b->Packed(r, SlotBytes(width));
        // With different channels this inserts the second row under its own channel. With the same
        // channel the entry already holds the first row, nothing is inserted, and the bytes are
        // ORed into it.
        auto [it, fresh] = line.try_emplace(cb, bytes);
        if (!fresh)
          for (std::size_t i = 0; i < bytes.size(); ++i) it->second[i] |= bytes[i];
      }
      jobs.back().lines.push_back(std::move(line));
    }
  }
  // With nothing selected the one-colour patterns fall back to the reference channel.
  int FirstSelected() const {
    for (int i = 0; i < 8; ++i)
      if (Selected(i)) return i;
    return R();
  }
  Levels a, b;  // the two-canvas patterns' A and B
  void End() { jobs.back().ended = true; }
};

// The number is passed even to formats that have no place for it; snprintf ignores surplus
// arguments.
std::string Fmt(const char* format, const std::string& stamp, int n = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, stamp.c_str(), n);
  return text;
}

// "Alignment pattern" (446).
void Alignment(Scene& s) {
  // At 600 dots an inch the square side is 1417 / 16 = 88 pixels. A colour's column is then 11 x
  // 88 + 100 = 1068 wide, and four colours with the margin of 350 make 4622.
  const int a = static_cast<int>(s.X() * 60 / 25.4) / 16;
  const int C = s.C(), N = s.N(), U = s.g().usable;
  const int w = (11 * a + 100) * C + 350;
  s.Canvases(C, w, N * s.g().heads_per_colour);
  Levels& ref = s.At(s.R());
  for (int i = 0; i < C; ++i) {
    // Columns run from right to left: colour 0 gets the rightmost, the last colour starts at x =
    // 0.
    const int c = (C - i - 1) * (11 * a + 100);
    ref.Box(c, 0, 8 * a, a, 1);
    ref.Box(c, 0, a, U, 1);
    int row = 0, y = a;
    // The loop stops at the first row that would come within one square of the head's end. That
    // row is drawn after it, 50 lines taller than the others and with row still giving the right
    // shift.
    while (y + a < N - a) {
      for (int k = 0; k <= 10; k += 2) ref.Box(c + 100 + a * k + (row % 2 ? a : 0), y, a, a, 1);
      ++row;
      y += a;
    }
    for (int k = 0; k <= 8; k += 2) ref.Box(c + 100 + a * k + (row % 2 ? a : 0), y, a, a + 50, 1);
    // Level 0 erases the right half of the squares. The comparison lines of the second loop go
    // into this space, so the whole reference canvas has to be cleared before they are drawn.
    ref.Box(c + 100 + 5 * a, 0, 6 * a, N, 0);
  }
  for (int i = 0; i < C; ++i) {
    const int c = (C - i - 1) * (11 * a + 100);
    s.At(i).Box(c, 0, 100, N, 1);
    if (i == s.R()) continue;
    int row = 0;
    // Row 0 takes squares 1, 3, 5 and so on where the reference has 0, 2, 4; row 1 moves left to
    // 0, 2, 4 where the reference has moved right to 1, 3, 5. Together they fill a checkerboard,
    // so a shift between the colours shows as gaps and overlaps.
    for (int y = a; y + a < N; y += a, ++row)
      for (int k = 1; k <= 9; k += 2) s.At(i).Box(c + 100 + a * k - (row % 2 ? a : 0), y, a, a, 1);
    s.At(i).Box(c + 100 + 5 * a, 0, 6 * a, N, 0);
    for (int y = a; y + a < N; y += a) {
      // The colour draws the left two squares' width of a line and the reference carries it on at
      // the same height, so an offset between them shows as a step at the joint.
      s.At(i).Line(c + 100 + 6 * a, y, c + 100 + 8 * a, y, 1);
      ref.Line(c + 100 + 8 * a, y, c + 100 + 10 * a, y, 1);
    }
  }
  s.Start("Alignment pattern", w, U, 0, 0x10802);
  // Only the first N rows are drawn; the modulo repeats them for the further heads of a colour.
  // The lines fed, 25 blank ones included, are not tied to the announced height of U: for one head
  // of 2558 nozzles it is 2583 against 2558.
  s.Feed(C, 0, N * s.g().heads_per_colour, N);
  s.Blank(25);
  s.End();
}

// "X Fine test" (439, 440).
void FineTest(Scene& s, bool forward) {
  const int C = s.C(), NB = s.N() * s.B();
  const int w = static_cast<int>(s.X() * 250 / 25.4);
  s.Canvases(C, w, NB);
  s.Start("X Fine test", w, forward ? NB : 2 * NB, 1, 0x802);
  // No feed after any of the passes, so they print over the same stretch of media.
  for (int b = 0; b < s.B(); ++b) s.jobs.back().pass_feeds[b] = 0;
  // 0x10000000 is turn 1 in Levels::Text: bitmap column j becomes canvas row j, so the stamp runs
  // down the canvas.
  s.Text(s.R(), 0, 0, 600, 80, s.Stamp(), 0x10000000);
  for (int i = 0; i < C; ++i) {
    // Both directions put a colour's two bars at the same places, m and w - m. For the last colour
    // m is 100, and its right bar ends exactly at the canvas edge.
    const int m = (C - i) * 100;
    const int x = forward ? m : w - m;
    s.At(i).Box(x, 0, 100, NB, 3);
    s.At(i).Box(w - x, 0, 100, NB, 3);
  }
  const int x0 = forward ? C * 100 + 200 : 100;
  // For four colours the canvas is 5905 wide: the forward step is (5905 - 600 - 50) / 30 = 175,
  // the reverse one, starting at x = 100, is 191.
  const int step = (w - x0 - 50) / 30;
  for (int j = 0; j < 30; ++j)
    for (int i = 0; i < C; ++i)
      if (s.Selected(i)) s.At(i).Line(x0 + j * step, 0, x0 + j * step, NB, s.Dot());
  // Both reverse variants come to the 2 x NB lines announced. Direction 1 inks both passes; any
  // other value leaves the first blank, so that only the returning pass prints.
  if (forward) {
    s.Feed(C, 0, NB);
  } else if (s.run.settings.direction == 1) {
    s.Feed(C, 0, NB);
    s.Feed(C, 0, NB);
  } else {
    s.Blank(NB);
    s.Feed(C, 0, NB);
  }
  s.End();
}

// "Head perfect overlay" (445).
void Overlay(Scene& s) {
  // Direction 2 counts as bidirectional here, unlike in the fine test above, where only 1 does.
  const bool bidi = s.run.settings.direction != 0;
  const int C = s.C(), N = s.N(), B = s.B(), NB = N * B, R = s.R();
  const int w = static_cast<int>(s.X() * 150 / 25.4);
  const int x0 = C * 100 + 200;
  s.Canvases(C, w, NB);
  if (bidi) {
    s.Start("Head perfect overlay", w, 2 * B * NB, 1, 0x832);
  } else {
    s.Start("Head perfect overlay", w, B * NB, 0, 0x822);
  }
  // The media moves on by one bank between passes, so the reference's first bank meets another
  // bank's lines in the following pass.
  s.jobs.back().pass_feeds[0] = N;
  s.Text(R, C * 100 + 50, 0, 1200, 80,
         Fmt(bidi ? "%s Head Overlay BIDI" : "%s Head Overlay FORWARD", s.Stamp()), 0x10000000);
  for (int i = 0; i < C; ++i) {
    if (!s.Selected(i)) continue;
    s.At(i).Box((C - i - 1) * 100, 0, 100, NB, 3);
    for (int j = 0; j < B; ++j) {
      for (int k = 0; k < 25; ++k) {
        // The line's end point, row (j + 1) x N, is also the next bank's first row; on the last
        // bank it falls off the canvas and Set drops it.
        s.At(i).Line(x0 + 60 * k, j * N, x0 + 60 * k, (j + 1) * N, s.Dot());
        if (!bidi && j == 0) s.At(R).Line(x0 + 60 * k, 0, x0 + 60 * k, N, s.Dot());
      }
    }
  }
  s.Feed(C, 0, NB);
  // The first pass was copied when fed. From here on only the reference's N rows are wanted, so
  // that no colour is printed twice.
  for (int i = 0; i < C; ++i) s.At(i).Clear();
  for (int k = 0; k < 25; ++k) s.At(R).Line(x0 + 60 * k, 0, x0 + 60 * k, N, s.Dot());
  // Bidirectional: the first pass, then B reference passes with B - 1 blank ones between them,
  // which is 2 x B x NB lines. Otherwise 1 + (B - 1) passes make B x NB. The reference passes
  // carry one channel in the first case; in the second all colours are fed, the cleared ones as
  // zeros.
  if (bidi) {
    for (int j = 0; j < B; ++j) {
      s.FeedOnly({R}, 0, NB);
      if (j != B - 1) s.Blank(NB);
    }
  } else {
    for (int j = 1; j < B; ++j) s.Feed(C, 0, NB);
  }
  s.End();
}

// "X Alignment Check Forward" (438).
void CheckForward(Scene& s) {
  const int C = s.C(), N = s.N(), R = s.R();
  const int w = static_cast<int>(s.run.settings.test_width_mm * s.X() / 25.4);
  // Two bands a colour, with 200 lines left over: (2558 - 200) / 4 / 2 = 294. The division runs
  // from left to right, and rounding it in one step could give another band.
  const int band = (N - 200) / C / 2, x0 = C * 100 + 200;
  s.Canvases(C, w, N);
  s.Start("X Alignment Check Forward", w, N * s.B(), 0, 0x10802);
  s.jobs.back().pass_feeds[0] = 0;
  s.Text(R, C * 100 + 50, 0, 1200, 80, Fmt("%s FORWARD", s.Stamp()), 0x10000000);
  for (int i = 0; i < C; ++i) {
    const int t = 2 * band * i;
    s.At(i).Box((C - i - 1) * 100, 0, 100, N, 3);
    // A colour's strip is 2 x band high. Its own lines fill the upper part and the reference
    // continues them from t + band - 30, that is from 264 to 558 for a band of 294. This leaves 30
    // lines free above the next strip.
    s.At(i).Line(x0, t, w - 1, t, s.Dot());
    s.At(R).Line(x0, t + 2 * band - 30, w - 1, t + 2 * band - 30, s.Dot());
    for (int x = x0; x < w; x += 60) {
      s.At(i).Line(x, t, x, t + band - 30, s.Dot());
      s.At(R).Line(x, t + band - 30, x, t + 2 * band - 30, s.Dot());
    }
  }
  // The canvas is one head high, and the modulo prints the same picture with all banks.
  s.Feed(C, 0, N * s.B(), N);
  s.End();
}

// Draws 60 groups of three lines of level 1, 2 and 3, 20 pixels apart. A spacing of 60 makes them
// one even comb; 80 leaves a gap of 40 pixels after each group.
void Teeth(Levels& c, int x0, int sp, int y1, int y2) {
  for (int k = 0; k < 60; ++k)
    for (int t = 0; t < 3; ++t) c.Line(x0 + sp * k + 20 * t, y1, x0 + sp * k + 20 * t, y2, t + 1);
}

// "X Alignment test Forward" and "Reverse" (437).
void AlignmentTest(Scene& s) {
  const bool fwd = s.run.settings.forward_reverse == 0;
  const int K = s.K(), N = s.N(), B = s.B(), NB = N * B, R = s.R();
  // The 200 lines kept free for the marks are given at 600 lines an inch and scaled: at 150 they
  // are 50, so 664 nozzles and 8 channels give (664 - 50) / 8 / 2 = 38.
  const int band = (N - s.g().y * 200 / 600) / K / 2;
  const int x0 = fwd ? K * 100 + 400 : 100, sp = fwd ? 80 : 60;
  const int w = fwd ? static_cast<int>(s.X() * 300 / 25.4) : K * 100 + 4240;
  s.Canvases(K, w, NB);
  if (fwd) {
    s.Start("X Alignment test Forward", w, NB * B, 0, 0x10802);
  } else {
    s.Start("X Alignment test Reverse", w, 2 * NB * B, 1, 0x10812);
  }
  if (fwd) {
    s.Text(R, K * 100 + 50, 0, 2500, 80, Fmt("%s FORWARD", s.Stamp()), 0x10000000);
  } else {
    s.Text(R, 0, 0, 1200, 80, Fmt("%s REVERSE", s.Stamp()), 0x10000000);
  }
  for (int j = 0; j < B; ++j) {
    if (fwd) {
      s.Text(R, K * 100 + 50, N * j, 2500, 80, Fmt("%s FORWARD Row%d", s.Stamp(), j + 1),
             0x10000000);
    } else {
      s.Text(R, w - K * 100 - 120, N * j, 2500, 80, Fmt("%s REVERSE Row%d", s.Stamp(), j + 1),
             0x10000000);
    }
    // The signs go below the last strip, at groups 15 and 45 of the 60, halfway into the left and
    // right halves of the comb.
    s.Text(R, x0 + 15 * sp, N * j + 2 * band * K + 5, 200, 200, "-", 0x40000001);
    s.Text(R, x0 + 45 * sp, N * j + 2 * band * K + 5, 200, 200, "+", 0x40000001);
  }
  s.jobs.back().pass_feeds[0] = N;
  // The reverse job prints on the way back only, so a blank pass comes before each inked one. That
  // doubles its lines to 2 x NB x B.
  if (!fwd) s.Blank(NB);
  for (int i = 0; i < K; ++i) {
    // The reverse bars are the mirror image of the forward ones: the last channel's bar is at x =
    // 0 forward and at w - 100 in reverse.
    s.At(i).Box(fwd ? (K - i - 1) * 100 : w - (K - i - 1) * 100 - 100, 0, 100, NB, 2);
    for (int j = 0; j < B; ++j) {
      const int y0 = 2 * band * i + N * j;
      Teeth(s.At(i), x0, sp, y0, y0 + band);
      // The reference draws its half of the strip with the first bank only. The feed of N lines
      // brings that bank on to the other banks' teeth in the passes that follow.
      if (j == 0) Teeth(s.At(R), x0, sp, y0 + band, y0 + 2 * band - 10);
      const auto& table = fwd ? s.run.settings.forward_alignment : s.run.settings.reverse_alignment;
      const std::string v = std::to_string(table[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
      if (fwd) {
        s.Text(R, x0 - 200, y0, 300, 60, v, 0x10000000);
      } else {
        s.Text(R, w - K * 100 - 320, y0 + 10, 300, 60, v, 0x10000000);
      }
    }
  }
  s.Feed(K, 0, NB);
  // Unused canvases are empty, and clearing them does nothing. After this only the reference's bar
  // and teeth are left, one head high.
  for (auto& c : s.cv) c.Clear();
  s.At(R).Box(fwd ? (K - R - 1) * 100 : w - (K - R - 1) * 100 - 100, 0, 100, N, 2);
  for (int i = 0; i < K; ++i) Teeth(s.At(R), x0, sp, 2 * band * i + band, 2 * band * i + 2 * band - 10);
  for (int j = 1; j < B; ++j) {
    if (!fwd) s.Blank(NB);
    s.Feed(K, 0, NB);
  }
  s.End();
}

// "Y Alignment test" (451).
void YAlignment(Scene& s) {
  const int K = s.K(), N = s.N(), NB = N * s.B(), R = s.R();
  const int w = static_cast<int>(s.X() * 250 / 25.4);
  s.Canvases(K, w, NB);
  s.Start("Y Alignment test", w, 2 * NB, 0, 0x10802);
  // Integer arithmetic before the value becomes a double: 2558 x 3 / 4 is 1918, not 1918.5. The
  // pattern must round the same way for the comparison to hold.
  s.jobs.back().pass_feeds[0] = s.g().usable * 3 / 4;
  s.Text(R, K * 100 + 50, 0, 600, 80, s.Stamp(), 0x10000000);
  // One stroke for each of three banks, 40 pixels further right for the next. With fewer banks the
  // later strokes lie below the canvas and are dropped. They print in both passes, so the banks'
  // strokes overlap after the feed.
  auto strokes = [&](int i) {
    const int xs = w - 150 * (i + 1);
    s.At(i).Line(xs, 0, xs, N, 2);
    s.At(i).Line(xs + 40, N, xs + 40, 2 * N, 2);
    s.At(i).Line(xs + 80, 2 * N, xs + 80, 3 * N, 2);
  };
  for (int i = 0; i < K; ++i) {
    s.At(i).Box((K - i - 1) * 100, 0, 100, NB, 3);
    for (int y = 0; y < NB; y += 200) {
      // The reference draws the left half of a mark and the channel the right half at the same
      // height, so a feed or mounting offset shows as a step. The small square marks the
      // reference's own group.
      s.At(R).Line(i * 400 + 1000, y, i * 400 + 1150, y, 2);
      if (i == R) s.At(R).Box(i * 400 + 1075, y + 20, 10, 10, 2);
      s.At(i).Line(i * 400 + 1150, y, i * 400 + 1300, y, 2);
    }
    strokes(i);
  }
  s.Feed(K, 0, NB);
  for (auto& c : s.cv) c.Clear();
  for (int i = 0; i < K; ++i) strokes(i);
  s.Feed(K, 0, NB);
  s.End();
}

// "All colours slant test" (449).
void AllSlant(Scene& s) {
  const int K = s.K(), N = s.N(), NB = N * s.B();
  const int w = static_cast<int>(s.X() * 280 / 25.4);
  s.Canvases(K, w, NB);
  s.Start("All colours slant test", w, 2 * NB, 0, 0x10822);
  // The feed leaves half a head of overlap: 2558 - 1279 = 1279 for one full bank. A swathe shorter
  // than half a head would make it negative, so it stops at 0.
  const int feed = s.g().usable * s.B() - N / 2;
  s.jobs.back().pass_feeds[0] = feed < 0 ? 0 : feed;
  for (int i = 0; i < K; ++i) {
    s.At(i).Box(i * 100, 0, 100, NB, 3);
    s.At(i).Box(i * 700 + 880, 0, 100, NB, 3);
    for (int x = i * 700 + 1000; x <= i * 700 + 1400; x += 200) s.At(i).Line(x, 0, x, NB, 2);
  }
  s.Feed(K, 0, NB);
  // The second pass repeats the edge bar and the three lines but not the bar at 880.
  for (int i = 0; i < K; ++i) {
    s.At(i).Clear();
    s.At(i).Box(i * 100, 0, 100, NB, 3);
    for (int x = i * 700 + 1000; x <= i * 700 + 1400; x += 200) s.At(i).Line(x, 0, x, NB, 2);
  }
  s.Feed(K, 0, NB);
  s.End();
}

// "All colours Stack adjust" (447).
void StackAdjust(Scene& s) {
  const int K = s.K(), N = s.N(), L = N * s.g().heads_per_colour;
  const int w = static_cast<int>(s.X() * 280 / 25.4) + 80;
  s.Canvases(K, w, L);
  s.Start("All colours Stack adjust", w, L, 0, 0x10802);
  s.Text(s.R(), 0, 0, 600, 80, s.Stamp(), 0x10000000);
  // For four channels the canvas is 6694 wide and a block (6694 - 400) / 4 = 1573.
  const int bw = (w - 400) / K;
  for (int i = 0; i < K; ++i) {
    for (int y = 0; y < L; ++y) {
      // Heads with an odd number are drawn 20 pixels narrower on both sides, which makes the
      // border between two stacked heads visible.
      const int o = (y / N) % 2 == 1 ? 20 : 0;
      const int x = o + (bw + 20) * (K - i - 1) + 80, t = bw - 2 * o;
      // The left half is inked on all lines, the right half on even lines only, so it shows half
      // the density.
      if (y % 2 == 0) s.At(i).Line(x + t / 2, y, x + t, y, 1);
      s.At(i).Line(x, y, x + t / 2, y, 1);
    }
  }
  s.Feed(K, 0, L);
  s.End();
}

// "Fine stack test (color %d)" (450).
void FineStack(Scene& s) {
  const int N = s.N(), L = N * s.g().heads_per_colour, c = s.FirstSelected(), R = s.R();
  const int w = static_cast<int>(s.X() * 150 / 25.4);
  s.width = w;
  s.a.Allocate(w, L);
  s.b.Allocate(w, L);
  s.Start("Fine stack test (color " + std::to_string(c + 1) + ")", w, L, 0, 0x10802);
  s.jobs.back().pass_feeds[0] = 0;
  s.a.Text(0, 0, 600, 80, 3, s.Stamp(), 0x10000000, s.g().x, s.g().y);
  // (3543 - 500) / 4 = 760 pixels for a segment. Three of them follow each other with levels 1, 2
  // and 3, shifted by 50 on heads with an odd number.
  const int seg = (w - 500) / 4;
  for (int y = 0; y < L; y += 2) {
    const int off = (y / N) % 2 == 0 ? 0 : 50;
    s.a.Line(150 + off, y, 150 + off + seg, y, 1);
    s.a.Line(150 + seg + off + 50, y, 150 + 2 * seg + off + 50, y, 2);
    s.a.Line(150 + 2 * seg + off + 100, y, 150 + 3 * seg + off + 100, y, 3);
  }
  const int x1 = w - 260;
  for (int y = 0; y < L; y += 200) {
    s.b.Line(x1, y, x1 + 120, y, 1);
    s.b.Box(x1 + 60, y + 20, 10, 10, 1);
    s.a.Line(x1 + 120, y, x1 + 240, y, 1);
  }
  // If the tested colour is the reference itself, the second canvas is left out altogether, not
  // merged: the marks then show only their right half.
  s.FeedTwo(s.a, c, R != c ? &s.b : nullptr, R, L);
  s.End();
}

// "Color %d stack/slant test" and its reverse (448).
void StackSlant(Scene& s) {
  const bool fwd = s.run.settings.forward_reverse == 0;
  const int N = s.N(), L = N * s.g().heads_per_colour, c = s.FirstSelected(), R = s.R();
  const int w = static_cast<int>(s.X() * 120 / 25.4);
  s.width = w;
  s.a.Allocate(w, L);
  s.b.Allocate(w, L);
  const std::string name = "Color " + std::to_string(c + 1) + " stack/slant test";
  if (fwd) {
    s.Start(name, w, 2 * L, 0, 0x10822);
  } else {
    s.Start(name + " reverse", w, 4 * L, 1, 0x10832);
  }
  s.jobs.back().pass_feeds[0] = s.g().usable * 3 / 4;
  if (!fwd) s.a.Text(0, 0, 600, 80, 3, s.Stamp(), 0x10000000, s.g().x, s.g().y);
  for (int j = 0; j < s.B(); ++j) {
    // The forward block ends left of the middle and shifts with the bank: for a width of 2834 it
    // runs from 150 to 932 or from 200 to 1017. The reverse one is drawn from right to left, from
    // 1667 or 1717 down to 1017, which Line handles by its sign.
    int x0, x1;
    if (fwd) {
      x0 = j % 2 ? 200 : 150;
      x1 = j % 2 ? w / 2 - 400 : w / 2 - 485;
    } else {
      x1 = w / 2 - 400;
      x0 = j % 2 ? w - x1 - 100 : w - x1 - 150;
    }
    // Banks can outnumber the heads of a colour, as in the layout with three banks and one head;
    // the rows past L are then dropped by Set.
    for (int y = N * j; y < N * (j + 1); ++y) s.a.Line(x0, y, x1, y, 1);
    if (fwd)
      s.a.Text(0, N * j, 1200, 80, 3, Fmt("%s Row #%d", s.Stamp(), j + 1), 0x10000000, s.g().x,
               s.g().y);
  }
  for (int y = 0; y < L; y += 200) {
    s.b.Line(w / 2, y, w / 2 + 150, y, 2);
    s.b.Box(w / 2 + 75, y + 20, 10, 10, 2);
    s.a.Line(w / 2 + 150, y, w / 2 + 300, y, 2);
  }
  // The first line of the group takes level 1 in the first pass and 2 in the second, while its
  // neighbours stay the same. The bars are all that the second pass prints.
  auto bars = [&](int first_value) {
    for (int j = 0; j < s.B(); ++j) {
      const int u = fwd ? w / 2 + (j % 2 ? 200 : 0) + 350 : 150 + 200 * j;
      s.a.Line(u, N * j, u, N * (j + 1), first_value);
      s.a.Line(u + 20, N * j, u + 20, N * (j + 1), 2);
      s.a.Box(u + 40, N * j, 5, N, 1);
    }
  };
  bars(1);
  // Reverse: a blank pass before each of the two inked ones, which gives the 4 x L lines
  // announced.
  if (!fwd) s.Blank(L);
  s.FeedTwo(s.a, c, R != c ? &s.b : nullptr, R, L);
  s.a.Clear();
  s.b.Clear();
  bars(2);
  if (!fwd) s.Blank(L);
  s.FeedTwo(s.a, c, R != c ? &s.b : nullptr, R, L);
  s.End();
}

// "Head %d slant test" (584), with one-channel heads merging A and B.
void HeadSlant(Scene& s) {
  const int N = s.N(), per = s.g().channels_per_head;
  bool any = false;
  for (int i = 0; i < 8; ++i) any = any || s.Selected(i);
  // With nothing selected head 1 is tested. FirstSelected alone would answer with the reference
  // channel and could lead to another head.
  const int h = any ? s.FirstSelected() / per : 0;
  const int w = static_cast<int>(s.X() * 120 / 25.4);
  s.width = w;
  s.a.Allocate(w, N);
  s.b.Allocate(w, N);
  s.Start("Head " + std::to_string(h + 1) + " slant test", w, N, 0, 0x10802);
  s.jobs.back().first_feed = 0;
  // The two canvases share the bar column by column: A inks the even pixels, B the odd ones.
  s.a.Box(0, 0, 150, N, 2, "._");
  s.b.Box(0, 0, 150, N, 2, "_.");
  // Value 13 is more than a level: the pixel gets 13 & 3 = 1, and its left neighbour ORs in the
  // next two bits, 3, if both lie in the same group of four.
  s.b.Text(160, 0, 2000, 100, 13, Fmt("%s - Slant Test Head %d", s.Stamp(), h + 1), 0x10000000,
           s.g().x, s.g().y);
  const int first = per == 2 ? 15 : 16;
  for (int y = first; y < N - 50; y += 64) {
    // On one-channel heads the canvases take turns within a line, eight pixels on and eight off,
    // with B one line below A. Other heads get whole lines from B, A and B, 4 lines apart for two
    // channels a head and 2 for four.
    if (per == 1) {
      s.a.Line(300, y, w - 200, y, 3, "........________");
      s.b.Line(300, y + 1, w - 200, y + 1, 3, "________........");
    } else {
      const int step = per == 2 ? 4 : 2;
      s.b.Line(300, y, w - 200, y, 3);
      s.a.Line(300, y + step, w - 200, y + step, 3);
      s.b.Line(300, y + 2 * step, w - 200, y + 2 * step, 3);
    }
  }
  // One channel a head puts both canvases into the same channel, where FeedTwo merges them.
  // Otherwise they go to the head's first and last channel: for head index 1 these are 2 and 3
  // with two channels, 4 and 7 with four.
  const int ca = per == 1 ? h : per * h;
  const int cb = per == 1 ? h : per == 2 ? 2 * h + 1 : 4 * h + 3;
  s.FeedTwo(s.a, ca, &s.b, cb, N);
  s.End();
}

// The carriage speeds of the bidirectional series by model and "-uv".
std::vector<std::string> Speeds(int model, bool uv) {
  // The empty name with "-uv" keeps its place, so the maximum speed still has index 2, on which
  // its size, position and flags depend.
  if (model == 8 || (model >= 10 && model <= 14)) return {"StdSpeed", "HiSpeed", "FastSpeed", "MaxSpeed"};
  if (uv) return {"Std. Speed", "", "Max. Speed"};
  return {"Std. Speed", "High Speed", "Max. Speed"};
}

// Feeds `lines` lines of one level array into channels, its row r while r is below its height.
void FeedCanvas(Scene& s, const Levels& c, int height, const std::vector<int>& channels, int lines) {
  // Lines from height on have no channels at all, where Feed would give zero rows. With U rows and
  // L lines only the first bank's stretch is inked.
  for (int r = 0; r < lines; ++r) {
    std::map<int, std::vector<std::uint8_t>> line;
    if (r < height)
      for (int ch : channels) line[ch] = c.Packed(r, SlotBytes(s.width));
    s.jobs.back().lines.push_back(std::move(line));
  }
}

std::vector<int> SelectedOf(const Scene& s) {
  std::vector<int> out;
  for (int i = 0; i < 8; ++i)
    if (s.Selected(i)) out.push_back(i);
  return out;
}

// "Bidirection alignment test" and "check" (1326, 1327): the jobs; the host's part is checked
// by its own test.
void BidirectionSeries(Scene& s, int model, bool uv) {
  const bool check = s.run.id == 1327;
  const int Y = s.g().y, U = s.g().usable, L = U * s.B(), v = Y > 299 ? 2 : 3;
  const auto speeds = Speeds(model, uv);
  for (int sp = 0; sp < static_cast<int>(speeds.size()); ++sp) {
    if (speeds[static_cast<std::size_t>(sp)].empty()) continue;
    // From the third speed on the job has 300 dots an inch and half the pixel sizes: a step of 59
    // instead of 118 and a width of 3468 instead of 6936, which is the same width on paper.
    const int bw = sp < 2 ? 300 : 150, xs = sp < 2 ? s.X() : 300;
    const int step = static_cast<int>(xs * 5 / 25.4);
    const int w = (sp < 2 ? 200 : 100) + 52 * step + 2 * bw;
    // Counted in 600ths of an inch and scaled by Y / 600 where it is drawn, so the speeds' rows
    // come one inch below each other at any resolution.
    int yb = 600 * sp;
    s.width = w;
    Levels c;
    c.Allocate(w, U);
    Job j;
    j.name = check ? "Bidirection alignment check" : "Bidirection alignment test";
    j.width = w, j.height = 2 * L, j.x_resolution = xs, j.y_resolution = Y, j.direction = 1;
    j.passes = 1;
    // Odd speeds add 8 to the flags, and the test adds 4 to those of the check.
    j.flags = 1 | (check ? (sp % 2 ? 0x1180A : 0x11802) : (sp % 2 ? 0x1180E : 0x11806));
    j.park_at_end = 0;
    s.jobs.push_back(j);
    c.Box(0, 0, bw, L - 50, 2);
    const int xb = sp < 2 ? bw + 100 : bw + 50;
    const std::string name = speeds[static_cast<std::size_t>(sp)];
    // The check prints the correction in use; sp x 11 - 7 is what
    // PatternHost::BidirectionalCorrection answers, so -7 for the first speed and 4 for the
    // second.
    const std::string label =
        check ? name + " (" + std::to_string(sp * 11 - 7) + ")" : name;
    c.Text(xb, yb * Y / 600, 1000, 100, 3, label, 0, xs, Y);
    yb += 100;
    for (int k = 0; k <= 50; ++k) {
      const int x = xb + 50 + step * k;
      if (check) {
        c.Line(x, (yb + 70) * Y / 600, x, (yb + 270) * Y / 600, v);
      } else {
        // The middle line, k = 25, is the longest, every fifth one is shorter, and the rest are
        // the shortest. The labels run from -250 at k = 0 to 250 at k = 50.
        const int up = k == 25 ? 0 : k % 5 == 0 ? 60 : 100;
        c.Line(x, (yb + 70 + up) * Y / 600, x, (yb + 270) * Y / 600, v);
        if (k % 5 == 0)
          c.Text(xb + s.X() * 25 / 600 + step * k, (yb + 10 + up) * Y / 600, 180, 60, 3,
                 std::to_string((k - 25) * 10), 1, xs, Y);
      }
    }
    FeedCanvas(s, c, U, {s.R()}, L);
    c.Clear();
    c.Box(w - bw - (sp < 2 ? 40 : 20), 0, bw, L - 50, 2);
    for (int k = 0; k <= 50; ++k) {
      const int x = xb + 50 + step * k;
      if (check) {
        c.Line(x, (yb + 270) * Y / 600, x, (yb + 470) * Y / 600, v);
      } else {
        c.Line(x - (25 - k), (yb + 270) * Y / 600, x - (25 - k), (yb + 370) * Y / 600, v);
      }
    }
    FeedCanvas(s, c, U, {s.R()}, L);
    s.End();
  }
}

// "Bidirection long check" (1316).
void LongCheck(Scene& s) {
  const int L = s.g().usable * s.B(), step = static_cast<int>(s.X() / 25.4);
  const int jw = static_cast<int>(s.run.settings.test_width_mm * s.X() / 25.4);
  // The canvas has the widened width that JobWidth reports: 2834 pixels become 2848. The
  // right-hand mark hangs on that edge.
  const int w = (jw + 31) / 32 * 32;
  const char* names[] = {"Std. Speed", "High Speed"};
  for (int sp = 0; sp < 2; ++sp) {
    const int yb = s.g().y * sp;
    Job j;
    j.name = "Bidirection long check";
    j.width = jw, j.height = 2 * L, j.x_resolution = s.X(), j.y_resolution = s.g().y;
    j.direction = 1, j.passes = 1, j.flags = 1 | (sp == 0 ? 0x1802 : 0x180A);
    // Only the job of the last speed asks for parking at its end.
    j.park_at_end = sp == 1 ? 1 : 0;
    s.jobs.push_back(j);
    s.width = jw;  // the slots are the job's as it was started
    Levels c;
    c.Allocate(w, L);
    c.Text(0, yb, 1000, 80, 3, names[sp], 0, s.X(), s.g().y);
    // Two passes, the second drawn 100 lines lower; clearing in between also removes the speed's
    // name, so it prints once.
    for (int y : {yb + 70, yb + 170}) {
      if (y == yb + 170) c.Clear();
      c.Box(0, y, 25, 100, 2);
      c.Box(w - 26, y, 25, 100, 2);
      for (int x = 0; x < w; x += step) c.Line(x, y, x, y + 100, 3);
      FeedCanvas(s, c, L, {s.R()}, L);
    }
    s.End();
  }
}

// "Planar check" (1317) and "Dots speed check" (455).
void PlanarOrDots(Scene& s, bool dots) {
  const int L = s.g().usable * s.B(), Y = s.g().y;
  const int e = static_cast<int>(Y * 5 / 25.4), gap = static_cast<int>(s.X() * 10 / 25.4);
  const int w = static_cast<int>(s.run.settings.test_width_mm * s.X() / 25.4);
  s.Start(dots ? "Dots speed check" : "Planar check", w, 2 * L, 1, 0x80A);
  s.width = w;
  Levels c;
  c.Allocate(w, L);
  const int bar = dots ? 3 : s.Dot();
  c.Box(0, 0, 100, L, bar);
  const std::vector<int> selected = SelectedOf(s);
  if (dots) {
    c.Text(120, 0, s.N(), 100, 3, "Date: " + s.run.short_date_stamp, 0x10000000, s.X(), Y);
    const std::string ink = selected.empty() ? "" : "Ink" + std::to_string(selected[0]);
    c.Text(230, 0, s.N(), 100, 3, "Waveform: " + ink, 0x10000000, s.X(), Y);
    // These levels and bv below make the pairs named in the labels: the first pass prints the left
    // figure and the second the right one, so the fourth place is 2 and 2, "2 + 2".
    const int fv[] = {1, 1, 1, 2, 2, 3};
    for (int x = 400; x < w - 10; x += 7 * gap)
      for (int k = 0; k < 6; ++k) {
        c.Line(x + k * gap, 0, x + k * gap, 2 * e, fv[k]);
        c.Line(x + k * gap, L - 3 * e, x + k * gap, L - e, fv[k]);
      }
  } else {
    for (int x = 150; x < w - 10; x += gap) {
      c.Line(x, 0, x, 2 * e, bar);
      c.Line(x, L - 3 * e, x, L - e, bar);
    }
  }
  // With no channel selected the lines are still fed, each without a channel.
  FeedCanvas(s, c, L, selected, L);
  c.Clear();
  c.Box(w - 100, 0, 100, L, bar);
  const int bv[] = {1, 2, 3, 2, 3, 3};
  const char* pairs[] = {"1 + 1", "1 + 2", "1 + 3", "2 + 2", "2 + 3", "3 + 3"};
  // Four short lines, 2 pixels to either side of the first pass's line. They start e lines lower,
  // so half of their length lies beside that line and half stands alone, at the top and at the
  // bottom.
  auto four = [&](int p, int v) {
    c.Line(p + 2, e, p + 2, 3 * e, v);
    c.Line(p - 2, e, p - 2, 3 * e, v);
    c.Line(p + 2, L - 2 * e, p + 2, L, v);
    c.Line(p - 2, L - 2 * e, p - 2, L, v);
  };
  if (dots) {
    for (int x = 400; x < w - 400; x += 7 * gap)
      for (int k = 0; k < 6; ++k) {
        four(x + k * gap, bv[k]);
        c.Text(x + k * gap, 3 * e, s.N(), 60, 3, pairs[k], 0x10000000, s.X(), Y);
      }
  } else {
    for (int x = 150; x < w - 250; x += gap) four(x, bar);
  }
  FeedCanvas(s, c, L, selected, L);
  s.End();
}

// "Advance bidirectionl check" (1318).
void Advance(Scene& s) {
  const int L = s.g().usable * s.B();
  const int band = static_cast<int>(s.g().y * 57 / 25.4), gap = static_cast<int>(s.X() * 10 / 25.4);
  const int w = static_cast<int>(s.X() * 1200 / 25.4);
  s.Start("Advance bidirectionl check", w, 2 * L, 1, 0x800);
  // The first pass inks its last band and the second its first. Feeding L - band / 2 makes them
  // overlap by half a band: with L = 2558 and a band of 1346 the second begins at 1885, 673 lines
  // before the first ends.
  s.jobs.back().pass_feeds[0] = L - band / 2;
  s.width = w;
  Levels c;
  c.Allocate(w, 10);
  for (int x = 0; x < w - 10; x += gap) c.Line(x, 0, x, 8, s.Dot());
  const auto selected = SelectedOf(s);
  for (int sw = 0; sw < 2; ++sw)
    for (int r = 0; r < L; ++r) {
      std::map<int, std::vector<std::uint8_t>> line;
      // Row 0 is enough, as the vertical lines look the same in all rows that are fed. Lines
      // outside the band have no channels.
      if (sw == 0 ? r >= L - band : r < band)
        for (int ch : selected) line[ch] = c.Packed(0, SlotBytes(w));
      s.jobs.back().lines.push_back(std::move(line));
    }
  s.End();
}

// "Test draw" (25).
void TestDrawRef(Scene& s) {
  const int K = s.K(), L = s.g().usable * s.B();
  // 755 / 16 = 47 pixels for a step at 600 dots an inch.
  const int a = static_cast<int>(s.X() * 32 / 25.4) / 16;
  const int w = (16 * a + 100) * K + 350;
  s.Canvases(K, w, s.N() * s.g().heads_per_colour);
  s.Text(s.R(), 0, 0, 800, 80, s.Stamp(), 0x10000000);
  for (int i = 0; i < K; ++i) {
    const int o = (K - i - 1) * (16 * a + 100) + 120;
    s.At(i).Box(o, 0, 100, L, 1);
    for (int j = 0; j <= 16; ++j) s.At(i).Line(o + 100 + a * j, 0, o + 100 + a * j, L, 1);
    // A staircase: row y inks one step's width at place y mod 16, so a field between two of the 17
    // vertical lines shows the nozzles of one remainder, and a missing nozzle leaves a gap in its
    // field.
    for (int y = 0; y < L; ++y) s.At(i).Line(o + 100 + (y % 16) * a, y, o + 100 + (y % 16) * a + a - 1, y, 1);
  }
  s.Start("Test draw", w, L, 0, 0x10802);
  s.Feed(K, 0, s.N() * s.g().heads_per_colour);
  s.Blank(25);
  s.End();
}

// "Voltage Adjust %dKHZ Test" (586, 587).
void VoltageRef(Scene& s) {
  // Three fields of 100 mm: level 3, level 2 and one left empty. U rows are inked, so the banks
  // after the first feed lines without channels.
  const int a = static_cast<int>(s.X() * 100 / 25.4), U = s.g().usable, L = U * s.B();
  const int ch = s.run.settings.voltage_test_colour;
  s.width = 3 * a;
  Levels c;
  c.Allocate(3 * a, L);
  c.Box(0, 0, a, L, 3);
  c.Box(a, 0, a, L, 2);
  const bool k30 = s.run.id == 586;
  s.Start(k30 ? "Voltage Adjust 30KHZ Test" : "Voltage Adjust 20KHZ Test", 3 * a, L, 0,
          k30 ? 0x1080A : 0x10802);
  FeedCanvas(s, c, U, {ch}, L);
  s.End();
}

// "Feeding test" and "Feeding cross" (1329, 197).
void FeedingRef(Scene& s, double encoder) {
  const bool cross = s.run.id == 197;
  const int U = s.g().usable, L = U * s.B(), Y = s.g().y;
  const int w = static_cast<int>(s.run.settings.test_width_mm * s.X() / 25.4);
  // Adding 0.5 rounds to the nearest line: 50 mm at 600 lines an inch is 1181. The encoder counts
  // further down are made from this rounded figure: 1181 x 1000 / 600 gives 1968.
  const int st = static_cast<int>(0.5 + s.run.settings.feed_step_mm * Y / 25.4);
  // The cross takes the dot size as it is, without the clamp of Dot.
  const int v = cross ? s.run.settings.dot_size : 2;
  // Both dash patterns repeat after 72 pixels.
  const std::string p29 = std::string(29, '.') + std::string(43, '_');
  const std::string p15 = std::string(15, '.') + std::string(57, '_');
  s.width = w;
  Levels c;
  c.Allocate(w, L);
  // The marks depend on the usable nozzles. A count that fits no branch, such as 641, still makes
  // the whole job, but with rows of zeros.
  if (U == 2558 || U == 664) {
    c.Line(0, 0, w, 0, v);
    c.Line(200, 2, w, 2, v, p29);
    c.Line(200, 6, w, 6, v, p29);
    c.Line(0, 8, w, 8, v);
    c.Line(50, st + 4, w - 150, st + 4, v, "....____");
  } else if (U == 1328 && !cross) {
    c.Line(0, 0, w, 0, v);
    c.Line(0, 1, w, 1, v, p29);
    c.Line(0, 2, w, 2, v, p15);
    c.Line(50, st + 3, w - 150, st + 3, v, "....____");
    c.Line(0, 4, w, 4, v, p15);
    c.Line(0, 5, w, 5, v, p29);
    c.Line(0, 6, w, 6, v);
  } else if (U == 1328) {
    for (int x = 0; x + 200 < w; x += 200) {
      for (int dx : {50, 54}) {
        c.Line(x + dx, 0, x + dx, 50, v);
        c.Line(x + dx, 54, x + dx, 104, v);
      }
      for (int dy : {50, 54}) {
        c.Line(x, dy, x + 50, dy, v);
        c.Line(x + 54, dy, x + 104, dy, v);
      }
      c.Line(x, st + 52, x + 104, st + 52, v, "....____");
      c.Line(x + 52, st, x + 52, st + 104, v, "....____");
    }
  }
  s.Start(cross ? "Feeding cross" : "Feeding test", w, 100 * L, 0, 0x4800);
  s.jobs.back().first_feed = 0;
  s.jobs.back().pass_feed_counts[0] = static_cast<int>(0.5 + st * encoder / Y);
  for (int k = 0; k < 100; ++k) FeedCanvas(s, c, L, {s.R()}, L);
  s.End();
}

// An id without a drawing gives an empty list, which ExpectPatternMatchesReference refuses, so a
// missing case can't pass as a match. The encoder figure of 1000 has to equal the parameter the
// tests give the host.
std::vector<Job> Reference(const PatternRun& run, int model = 0, bool uv = false) {
  Scene s(run);
  if (run.id == 1326 || run.id == 1327) BidirectionSeries(s, model, uv);
  switch (run.id) {
    case 446: Alignment(s); break;
    case 439: FineTest(s, true); break;
    case 440: FineTest(s, false); break;
    case 445: Overlay(s); break;
    case 438: CheckForward(s); break;
    case 437: AlignmentTest(s); break;
    case 451: YAlignment(s); break;
    case 449: AllSlant(s); break;
    case 447: StackAdjust(s); break;
    case 450: FineStack(s); break;
    case 448: StackSlant(s); break;
    case 584: HeadSlant(s); break;
    case 1316: LongCheck(s); break;
    case 1317: PlanarOrDots(s, false); break;
    case 455: PlanarOrDots(s, true); break;
    case 1318: Advance(s); break;
    case 25: TestDrawRef(s); break;
    case 586:
    case 587: VoltageRef(s); break;
    case 1329:
    case 197: FeedingRef(s, 1000); break;
    default: break;
  }
  return s.jobs;
}

// A head kind with a bank and colour layout; small test widths keep the jobs quick.
struct Layout {
  const char* what;
  // MakeRun limits colours x heads to 8 channels.
  int nozzles, y, channels_per_head, usable, banks, colours, heads_per_colour, heads;
};

// Tests pick these by index, so a new layout belongs at the end. Adding or moving one also changes
// which choice it is paired with.
constexpr Layout kLayouts[] = {
    {"2558 nozzles, 4 colours", 2558, 600, 1, 2558, 1, 4, 1, 1},
    {"2558 nozzles, U < N, 2 banks, HPC 4", 2558, 600, 1, 2400, 2, 4, 4, 1},
    {"1328 nozzles, 6 colours, 2 banks, HPC 2", 1328, 300, 2, 1300, 2, 6, 2, 1},
    {"664 nozzles, 4 colours x 2 heads = K 8, 3 banks, odd U", 664, 150, 4, 641, 3, 4, 1, 2},
    {"664 nozzles, 1 colour", 664, 150, 4, 664, 1, 1, 1, 1},
};

// The channels are used only to find the reference channel.
struct Choice {
  const char* what;
  std::array<bool, 8> selected;
  std::array<TestChannel, 8> channels;
  int forward_reverse, direction, dot;
};

constexpr std::array<bool, 8> kNone{};
constexpr std::array<bool, 8> kAll{true, true, true, true, true, true, true, true};
// The second channel, number 1 in the recorded lines.
constexpr std::array<bool, 8> kOne{false, true};
constexpr std::array<TestChannel, 8> kBlackOn2{{{8, true}, {11, true}, {1, true}, {6, true}}};
constexpr std::array<TestChannel, 8> kNoBlack{{{8, true}, {11, true}, {6, true}, {6, true}}};

// The three differ in selection, reference channel, direction and dot size at once. A dot size of
// 16 tests the clamp to level 3.
constexpr Choice kChoices[] = {
    {"all selected, black on 2, forward, bidirectional, dot 2", kAll, kBlackOn2, 0, 1, 2},
    {"one selected, no black, reverse, unidirectional, dot 16", kOne, kNoBlack, 1, 0, 16},
    {"none selected, black on 2, reverse, smart, dot 1", kNone, kBlackOn2, 1, 2, 1},
};

// The host is left to the caller, who must set it before running a pattern that needs one. The run
// keeps a pointer to the engine, which has to live as long.
PatternRun MakeRun(int id, const Layout& l, const Choice& c, RecordingEngine& engine) {
  PatternRun run;
  run.id = id;
  run.engine = &engine;
  run.geometry = {600, l.y, l.nozzles, l.usable, l.banks, l.channels_per_head,
                  l.colours, l.heads_per_colour, std::min(8, l.colours * l.heads)};
  run.settings.selected = c.selected;
  run.settings.forward_reverse = c.forward_reverse;
  run.settings.direction = c.direction;
  run.settings.dot_size = c.dot;
  run.settings.test_width_mm = 120;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      // The values differ between channels and banks, so a pattern that mixes up the two indices
      // or the two tables prints other numbers and fails the comparison.
      run.settings.forward_alignment[i][j] = i * 10 - j;
      run.settings.reverse_alignment[i][j] = -i * 7 + j;
    }
  run.reference_channel = ChooseReferenceChannel(c.channels, run.geometry.channels);
  // Fixed stamps, so that both drawings set the same text.
  run.date_stamp = "14/12/2026 18:33:31";
  run.short_date_stamp = "14/12/26 18:33:31";
  return run;
}

// Compares job by job and line by line, saying where the first difference is.
void ExpectSameJobs(const std::vector<Job>& got, const std::vector<Job>& want) {
  // Assertions here leave only this function, not the calling test. The comparison covers neither
  // the record of a direct job nor the clearing before it; tests of such jobs look at those
  // themselves.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j) {
    SCOPED_TRACE("job " + std::to_string(j) + " \"" + want[j].name + "\"");
    EXPECT_EQ(got[j].name, want[j].name);
    EXPECT_EQ(got[j].width, want[j].width);
    EXPECT_EQ(got[j].height, want[j].height);
    EXPECT_EQ(got[j].x_resolution, want[j].x_resolution);
    EXPECT_EQ(got[j].y_resolution, want[j].y_resolution);
    EXPECT_EQ(got[j].direction, want[j].direction);
    EXPECT_EQ(got[j].passes, want[j].passes);
    EXPECT_EQ(got[j].flags, want[j].flags);
    EXPECT_EQ(got[j].first_feed, want[j].first_feed);
    EXPECT_EQ(got[j].pass_feeds, want[j].pass_feeds);
    EXPECT_EQ(got[j].pass_feed_counts, want[j].pass_feed_counts);
    EXPECT_EQ(got[j].park_at_end, want[j].park_at_end);
    EXPECT_EQ(got[j].ended, want[j].ended);
    ASSERT_EQ(got[j].lines.size(), want[j].lines.size());
    for (std::size_t r = 0; r < got[j].lines.size(); ++r) {
      // Channels and bytes must both agree. It ends at the first differing line, since one
      // misplaced mark would otherwise report thousands.
      if (got[j].lines[r] != want[j].lines[r]) {
        ADD_FAILURE() << "line " << r << " differs";
        return;
      }
    }
  }
}

// Each layout with one of the choices in turn, so that every pattern meets every choice.
void ExpectPatternMatchesReference(int id, int model = 0, bool uv = false) {
  ASSERT_TRUE(reference::AddSkinFonts());
  std::size_t k = 0;
  for (const Layout& l : kLayouts) {
    // Five layouts meet choices 0, 1, 2, 0 and 1.
    const Choice& c = kChoices[k++ % std::size(kChoices)];
    SCOPED_TRACE("id " + std::to_string(id) + ", " + l.what + ", " + c.what);
    RecordingEngine engine;
    reference::PatternHost host;
    host.model = model;
    host.uv = uv;
    host.parms["Motion.Belt.EncoderResolution"] = 1000;
    PatternRun run = MakeRun(id, l, c, engine);
    run.host = &host;
    RunPattern(run);
    const std::vector<Job> want = Reference(run, model, uv);
    ASSERT_FALSE(want.empty());
    ExpectSameJobs(engine.jobs, want);
  }
}

TEST(TestPatternsTest, AlignmentPatternMatchesTheReference) { ExpectPatternMatchesReference(446); }
TEST(TestPatternsTest, XFineTestForwardMatchesTheReference) { ExpectPatternMatchesReference(439); }
TEST(TestPatternsTest, XFineTestReverseMatchesTheReference) { ExpectPatternMatchesReference(440); }
TEST(TestPatternsTest, HeadPerfectOverlayMatchesTheReference) {
  ExpectPatternMatchesReference(445);
}
TEST(TestPatternsTest, XAlignmentCheckMatchesTheReference) { ExpectPatternMatchesReference(438); }
TEST(TestPatternsTest, XAlignmentTestMatchesTheReference) { ExpectPatternMatchesReference(437); }
TEST(TestPatternsTest, YAlignmentTestMatchesTheReference) { ExpectPatternMatchesReference(451); }
TEST(TestPatternsTest, StackAdjustMatchesTheReference) { ExpectPatternMatchesReference(447); }
TEST(TestPatternsTest, FineStackTestMatchesTheReference) { ExpectPatternMatchesReference(450); }
TEST(TestPatternsTest, AllColoursSlantMatchesTheReference) { ExpectPatternMatchesReference(449); }
TEST(TestPatternsTest, StackSlantMatchesTheReference) { ExpectPatternMatchesReference(448); }
TEST(TestPatternsTest, HeadSlantMatchesTheReference) { ExpectPatternMatchesReference(584); }

TEST(TestPatternsTest, BidirectionAlignmentTestMatchesTheReference) {
  const struct {
    int model;
    // empty
    bool uv;
  } machines[] = {{0, false}, {0, true}, {8, false}};
  for (const auto& m : machines) {
    SCOPED_TRACE("model " + std::to_string(m.model) + (m.uv ? " -uv" : ""));
    ExpectPatternMatchesReference(1326, m.model, m.uv);
  }
}
TEST(TestPatternsTest, BidirectionAlignmentCheckMatchesTheReference) {
  ExpectPatternMatchesReference(1327, 10, false);
}
TEST(TestPatternsTest, BidirectionLongCheckMatchesTheReference) {
  ExpectPatternMatchesReference(1316);
}
TEST(TestPatternsTest, PlanarCheckMatchesTheReference) { ExpectPatternMatchesReference(1317); }
TEST(TestPatternsTest, DotsSpeedCheckMatchesTheReference) { ExpectPatternMatchesReference(455); }
TEST(TestPatternsTest, AdvanceBidirectionCheckMatchesTheReference) {
  ExpectPatternMatchesReference(1318);
}

// The series end parked and capped unless the heads are at capping height or an alarm says
// otherwise; an aborted job stops the series; "Status.PrintStart" comes back on every path.
TEST(TestPatternsTest, BidirectionSeriesEndings) {
  ASSERT_TRUE(reference::AddSkinFonts());
  // Command texts are built as PatternHost::ExecuteCommand records them, code first and then the
  // arguments in decimal. The 5000 is the capping position given to the host below.
  const std::string x_to_capping = "Command " + std::to_string(0x4000 | 4) + " 5000 0 30 0 0 0";
  const std::string close_capping = "Command " + std::to_string(0x4000 | 10) + " 1";
  // std::to_string writes a double with six decimals, hence 12.000000.
  const std::string restore = "SetParm Status.PrintStart 12.000000";
  const struct {
    const char* what;
    int id, at_capping;
    std::uint32_t alarms;
    int abort_at, fail_start, jobs;
    std::vector<std::string> want;
  } cases[] = {
      {"parked and capped", 1326, 0, 0, -1, 0, 3, {x_to_capping, close_capping, restore}},
      {"already at capping height", 1326, 1, 0, -1, 0, 3, {restore}},
      {"cover open", 1327, 0, 0x1, -1, 0, 3, {restore}},
      {"fold", 1327, 0, 0x4, -1, 0, 3, {restore}},
      {"end of media does not hold it", 1327, 0, 0x10, -1, 0, 3,
       {x_to_capping, close_capping, restore}},
      {"aborted first job", 1326, 0, 0, 100, 0, 1, {x_to_capping, close_capping, restore}},
      {"failed second start", 1326, 1, 0, -1, 2, 2, {restore}},
      {"long check capped", 1316, 0, 0, -1, 0, 2, {close_capping, restore}},
      {"long check aborted", 1316, 1, 0, 10, 0, 1, {restore}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingEngine engine;
    // The engine counts committed lines over all jobs, so 100 lies within the first one. A start
    // that fails is still recorded, which is why the failed second start expects two jobs.
    engine.abort_at_line = c.abort_at;
    engine.fail_start_at = c.fail_start;
    reference::PatternHost host;
    host.at_capping = c.at_capping;
    host.alarms = c.alarms;
    // Written straight into the map, so these values don't appear among the recorded commands;
    // only what the pattern sets does.
    host.parms = {{"Status.PrintStart", 12},
                  {"Motion.Carriage.CappingPosition", 5000},
                  {"Motion.Carriage.JogSpeed", 20},
                  {"Motion.Carriage.MaxSpeedRange", 150}};
    PatternRun run = MakeRun(c.id, kLayouts[4], kChoices[0], engine);
    run.host = &host;
    RunPattern(run);
    EXPECT_EQ(static_cast<int>(engine.jobs.size()), c.jobs);
    EXPECT_EQ(host.commands, c.want);
    EXPECT_FALSE(NoPressureRoll()) << "no job left it set";
  }
}

TEST(TestPatternsTest, XEncoderCheckWalksDownTheHeads) {
  RecordingEngine engine;
  PrintModeRow row;
  row.label = "B600";
  row.x_resolution = 600, row.y_resolution = 600, row.passes = 1, row.drops_per_dot = 3;
  row.grey_level_codes[0] = 1, row.grey_level_codes[1] = 2, row.grey_level_codes[2] = 3;
  engine.modes = {row};
  PatternRun run = MakeRun(441, kLayouts[3], kChoices[0], engine);  // 641 of 664, 3 banks
  run.settings.dot_size = 2;
  run.settings.test_width_mm = 50;
  RunPattern(run);
  ASSERT_EQ(engine.jobs.size(), 1u);
  const Job& j = engine.jobs[0];
  ASSERT_TRUE(j.direct.has_value());
  EXPECT_FALSE(j.cleared_first);
  // 641 / 150 gives 4 steps down the head, each with a swathe of 1923 lines, so the job has 7692.
  const int U = 641, L = U * 3, width = static_cast<int>(50 * 600 / 25.4);
  EXPECT_EQ(j.direct->grey_level_codes, (std::array<int, 4>{0, 2, 3, 4}));
  EXPECT_EQ(j.direct->bits_per_pixel, 2);
  EXPECT_EQ(j.direct->width, width);
  EXPECT_EQ(j.direct->height, (U / 150) * L);
  EXPECT_EQ(j.direct->flags, 0x2);
  EXPECT_EQ(j.first_feed, std::optional<double>(0));
  ASSERT_EQ(static_cast<int>(j.lines.size()), (U / 150) * L);
  for (int e = 0; e < static_cast<int>(j.lines.size()); ++e) {
    const int m = e % L, h = e / L;
    bool window = false;
    for (int b = 0; b < 3; ++b) window = window || (150 * h + b * U < m && m < 150 * (h + 1) + b * U);
    ASSERT_EQ(j.lines[static_cast<std::size_t>(e)].size(), window ? 4u : 0u) << "line " << e;
  }
  // Lines at 0, 200, 400, ... of level 2 in the 2-bit row.
  const auto& row0 = j.lines[1].at(0);
  // Level 2 in the top two bits of a byte is 0x80. Four pixels share a byte, so x = 200 is in byte
  // 50.
  EXPECT_EQ(row0[0], 0x80);
  EXPECT_EQ(row0[50], 0x80);
  EXPECT_EQ(row0[1], 0);

  RecordingEngine past;
  PatternRun refused = MakeRun(441, kLayouts[3], kChoices[0], past);
  // The engine has one active mode, so index 3 finds none and no job may be started.
  refused.settings.print_mode = 3;  // past the active modes
  RunPattern(refused);
  EXPECT_TRUE(past.jobs.empty());
}

TEST(TestPatternsTest, TestDrawMatchesTheReference) { ExpectPatternMatchesReference(25); }
TEST(TestPatternsTest, VoltageAdjustMatchesTheReference) {
  ExpectPatternMatchesReference(586);
  ExpectPatternMatchesReference(587);
}

TEST(TestPatternsTest, TestDrawSetsTheNoPressureRollFlagForItsJob) {
  RecordingEngine engine;
  PatternRun run = MakeRun(25, kLayouts[4], kChoices[0], engine);
  engine.abort_at_line = 1;  // look at the flag while the job runs
  bool seen = false;
  struct Probe final : TestJobEngine {
    RecordingEngine& inner;
    bool& seen;
    Probe(RecordingEngine& e, bool& s) : inner(e), seen(s) {}
    bool StartInternalJob(const char* n, int w, int h, int x, int y, int d, int p, int f) override {
      return inner.StartInternalJob(n, w, h, x, y, d, p, f);
    }
    bool StartJob() override { return inner.StartJob(); }
    std::span<std::uint8_t> LineSlot(int c) override { return inner.LineSlot(c); }
    // The flag is read while a line is being committed, as EndJob of the inner engine clears it
    // and nothing could be seen after the run.
    bool CommitLine() override {
      seen = seen || NoPressureRoll();
      return inner.CommitLine();
    }
    bool EndJob(bool a) override { return inner.EndJob(a); }
    std::int32_t JobState() override { return inner.JobState(); }
    void SetFirstFeed(double l) override { inner.SetFirstFeed(l); }
    void SetPassFeed(int i, double l) override { inner.SetPassFeed(i, l); }
    void SetPassFeedCounts(int i, int c) override { inner.SetPassFeedCounts(i, c); }
    void SetParkAtEnd(int v) override { inner.SetParkAtEnd(v); }
    int JobWidth() override { return inner.JobWidth(); }
    std::optional<PrintModeRow> ActiveMode(int i) override { return inner.ActiveMode(i); }
    bool StartDirectJob(const DirectJob& d, bool c) override { return inner.StartDirectJob(d, c); }
  } probe(engine, seen);
  run.engine = &probe;
  RunPattern(run);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(NoPressureRoll()) << "the job end clears it";
}

TEST(TestPatternsTest, MediaFeedTestsMatchTheReference) {
  const Layout heads[] = {
      {"2558", 2558, 600, 1, 2558, 1, 4, 1, 1},
      {"1328", 1328, 300, 2, 1328, 1, 4, 1, 1},
      {"664", 664, 150, 4, 664, 1, 4, 1, 1},
      {"641 of 664: no marks", 664, 150, 4, 641, 1, 4, 1, 1},
  };
  for (int id : {1329, 197}) {
    for (const Layout& l : heads) {
      // With a step of 0 the dashed line comes among the fixed ones and the encoder counts are 0;
      // 50 mm covers the rounding.
      for (double step : {0.0, 50.0}) {
        SCOPED_TRACE(std::to_string(id) + " " + l.what + " step " + std::to_string(step));
        RecordingEngine engine;
        reference::PatternHost host;
        host.parms["Motion.Belt.EncoderResolution"] = 1000;
        PatternRun run = MakeRun(id, l, kChoices[0], engine);
        run.host = &host;
        // A narrow job, 472 pixels, because these patterns feed 100 swathes.
        run.settings.test_width_mm = 20;
        run.settings.feed_step_mm = step;
        RunPattern(run);
        ExpectSameJobs(engine.jobs, Reference(run));
      }
    }
  }
}

// A test length far beyond a job's height starts a job of the largest height, not a wrapped
// one; the abort ends it.
TEST(TestPatternsTest, LongTestsClampTheirHeight) {
  PrintModeRow row;
  row.label = "D600";
  row.x_resolution = 600, row.y_resolution = 600, row.passes = 2, row.drops_per_dot = 7;
  row.grey_level_codes[0] = 1, row.grey_level_codes[1] = 2, row.grey_level_codes[2] = 3;
  row.high_quality = 1;
  const struct {
    int id;
    // 64 bits wide, since 1000000000 mm at 600 lines an inch are about 23.6 thousand million
    // lines, far more than an int can hold.
    std::int64_t length_mm;
    int want_height;
    bool cleared;
  } cases[] = {
      {1319, 1000000000, 2147483647, true},
      {1320, 1000000000, 2147483647, false},
      {1319, 100000, 2362204, true},  // int(100000 x 600 / 25.4)
      {0, 1000000000, 2147483647, true},  // the heads connection test
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    RecordingEngine engine;
    engine.modes = {row};
    // Without the abort the largest job would run through more than two thousand million lines.
    engine.abort_at_line = 50;
    PatternRun run = MakeRun(c.id, kLayouts[0], kChoices[0], engine);
    run.settings.test_length_mm = c.length_mm;
    run.settings.test_width_mm = 50;
    run.settings.dot_size = 7;
    if (c.id == 0) {
      HeadsConnectionTest(run);
    } else {
      RunPattern(run);
    }
    ASSERT_EQ(engine.jobs.size(), 1u);
    ASSERT_TRUE(engine.jobs[0].direct.has_value());
    EXPECT_EQ(engine.jobs[0].direct->height, c.want_height);
    EXPECT_EQ(engine.jobs[0].cleared_first, c.cleared);
    EXPECT_EQ(engine.commits, 50);
    if (c.id == 1319) {
      EXPECT_EQ(engine.jobs[0].direct->bits_per_pixel, 4);
      EXPECT_EQ(engine.jobs[0].direct->high_quality, 1);
      EXPECT_EQ(engine.jobs[0].direct->flags, 0x2000);
      // Level 7 over the width less 10 pixels, 4 bits a pixel, into all four colours.
      const auto& line = engine.jobs[0].lines[0];
      ASSERT_EQ(line.size(), 4u);
      // Two pixels of 4 bits, both level 7.
      EXPECT_EQ(line.at(0)[0], 0x77);
    }
  }
}

TEST(TestPatternsTest, PrintBitmapOfTheSkinImage) {
  platform::DecodedImage image;
  image.width = 6;
  image.height = 3;
  image.bgra.assign(6 * 3 * 4, 0);  // black: luminance 0, level 3
  bool have = false;
  // The source refers to locals of this test by reference. It is withdrawn right after the second
  // run, before an ASSERT can leave the test early.
  SetTestImageSource([&](const std::string& name) -> std::optional<platform::DecodedImage> {
    if (!have || name != "test_draw") return std::nullopt;
    return image;
  });
  RecordingEngine none;
  PatternRun run = MakeRun(1332, kLayouts[0], kChoices[1], none);  // channel 1 selected
  RunPattern(run);
  EXPECT_TRUE(none.jobs.empty()) << "no image, no job";

  have = true;
  RecordingEngine engine;
  run.engine = &engine;
  RunPattern(run);
  SetTestImageSource(nullptr);
  ASSERT_EQ(engine.jobs.size(), 1u);
  EXPECT_EQ(engine.jobs[0].name, "Print bitmap 'test_draw'");
  // The 6 pixels are widened to 16, so a line has 4 bytes. Six pixels of level 3 are twelve set
  // bits, 0xFF and 0xF0, and the rest is empty.
  EXPECT_EQ(engine.jobs[0].width, 16);
  EXPECT_EQ(engine.jobs[0].height, 3);
  EXPECT_EQ(engine.jobs[0].flags, 0x803);
  ASSERT_EQ(engine.jobs[0].lines.size(), 3u);
  const std::map<int, std::vector<std::uint8_t>> want{{1, {0xFF, 0xF0, 0x00, 0x00}}};
  for (const auto& line : engine.jobs[0].lines) EXPECT_EQ(line, want);
}

// Nine jobs, one per XT number, each with the number set on every bank's head of the channel;
// the numbers come back at the end, also after an abort or a failed start, and an empty head
// position prints as a record of time 0 without a serial.
TEST(TestPatternsTest, HeadParmsSweepRestoresTheXtNumbers) {
  ASSERT_TRUE(reference::AddSkinFonts());
  const struct {
    const char* what;
    int id, abort_at, fail_start, jobs;
  } cases[] = {
      {"A: all nine", 435, -1, 0, 9},
      {"B: aborted in the second job", 436, 2 * 2558 + 30, 0, 2},
      {"A: third start fails", 435, -1, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both banks make a job 2 x 2558 lines long, so the abort comes 30 lines into the second.
    RecordingEngine engine;
    engine.abort_at_line = c.abort_at;
    engine.fail_start_at = c.fail_start;
    reference::PatternHost host;
    host.at_capping = 1;
    host.empty_position = 1;
    const bool hi = c.id == 435;
    // The parameter names count from 1: channel 1 is Color2, and its two banks are Row1 and Row2.
    // Different start values, 4 and 7, show whether a bank gets its own number back.
    const std::string row1 = hi ? "HeadsParms.Color2Row1.HiSpeed.XT" : "HeadsParms.Color2Row1.StdSpeed.XT";
    const std::string row2 = hi ? "HeadsParms.Color2Row2.HiSpeed.XT" : "HeadsParms.Color2Row2.StdSpeed.XT";
    host.parms = {{row1, 4}, {row2, 7}};
    Layout two_banks = kLayouts[0];
    two_banks.banks = 2;
    PatternRun run = MakeRun(c.id, two_banks, kChoices[1], engine);  // channel 1 selected
    run.host = &host;
    RunPattern(run);
    ASSERT_EQ(static_cast<int>(engine.jobs.size()), c.jobs);
    for (int j = 0; j < c.jobs; ++j) {
      const Job& job = engine.jobs[static_cast<std::size_t>(j)];
      EXPECT_EQ(job.name, "Head Parms Test XT:" + std::to_string(j + 1));
      ASSERT_TRUE(job.direct.has_value());
      EXPECT_TRUE(job.cleared_first);
      EXPECT_EQ(job.direct->grey_level_codes,
                hi ? (std::array<int, 4>{0, 1, 2, 3}) : (std::array<int, 4>{0, 2, 3, 4}));
      EXPECT_EQ(job.direct->width, 8152);
      EXPECT_EQ(job.direct->flags, 0x1002);
    }
    EXPECT_EQ(host.parms[row1], 4);
    EXPECT_EQ(host.parms[row2], 7);
    // Set to each XT number before its job, per bank, then written back.
    const std::string set1 = "SetParm " + row1 + " 1.000000";
    EXPECT_EQ(host.commands.front(), set1);
    EXPECT_EQ(host.commands.back(), "SetParm " + row2 + " 7.000000");
    if (c.jobs == 9) {
      // The first job's lines carry the identity; later ones only their blocks.
      auto identity_ink = [&](int job) {
        int ink = 0;
        for (int y = 0; y < 2558; ++y) {
          const auto& bytes = engine.jobs[static_cast<std::size_t>(job)].lines[static_cast<std::size_t>(y)].at(1);
          // Bytes 25 to 99 are pixels 100 to 399 at four pixels a byte.
          for (int b = 25; b < 100; ++b) ink += bytes[static_cast<std::size_t>(b)] != 0;
        }
        return ink;
      };
      EXPECT_GT(identity_ink(0), 1000) << "the identity texts at x = 100 to 400";
      EXPECT_EQ(identity_ink(1), 0);
    }
  }
}

TEST(TestPatternsTest, AllLevelsTestDrawPrintsEveryLevel) {
  ASSERT_TRUE(reference::AddSkinFonts());
  RecordingEngine engine;
  reference::PatternHost host;
  host.empty_position = 0;
  PatternRun run = MakeRun(1315, kLayouts[0], kChoices[1], engine);  // channel 1
  run.host = &host;
  RunPattern(run);
  ASSERT_EQ(engine.jobs.size(), 1u);
  const Job& job = engine.jobs[0];
  // 47 pixels, which makes the job 1000 + 64 x 47 = 4008 wide.
  const int a = static_cast<int>(600 * 32 / 25.4) / 16;
  EXPECT_EQ(job.width, 1000 + 64 * a);
  EXPECT_EQ(job.flags, 0x10003);
  ASSERT_EQ(job.lines.size(), 2558u + 25u);
  // The bars of levels 4, 3, 2, 1 at x = 400, 400 + 16a + 100, ... in 4-bit pixels.
  const auto& row = job.lines[5].at(1);
  for (int g = 4; g >= 1; --g) {
    const int x = 400 + (4 - g) * (16 * a + 100);
    // A byte holds two pixels of the same level, so level 4 gives 0x44. The bars begin at x = 400,
    // 1252, 2104 and 2956.
    EXPECT_EQ(row[static_cast<std::size_t>(x / 2)], g * 16 + g) << "level " << g;
  }
  EXPECT_EQ(row[0], 0x44) << "the bar of level 4 at x = 0";
}

TEST(TestPatternsTest, SlantPassFeedNeverWrapsBelowZero) {
  // Two of 664 usable nozzles in one bank: the swathe is shorter than half a head.
  RecordingEngine engine;
  PatternRun run = MakeRun(449, kLayouts[4], kChoices[0], engine);
  // The pass feed would be 2 - 332 = -330.
  run.geometry.usable = 2;
  RunPattern(run);
  ASSERT_EQ(engine.jobs.size(), 1u);
  EXPECT_EQ(engine.jobs[0].pass_feeds, (std::map<int, double>{{0, 0}}));
}

TEST(TestPatternsTest, HeadSlantOnOneChannelHeadsPrintsBothCanvases) {
  ASSERT_TRUE(reference::AddSkinFonts());
  RecordingEngine engine;
  PatternRun run = MakeRun(584, kLayouts[0], kChoices[0], engine);
  RunPattern(run);
  ASSERT_EQ(engine.jobs.size(), 1u);
  const auto& lines = engine.jobs[0].lines;
  ASSERT_EQ(lines.size(), 2558u);
  // The bar: A inks the even columns, B the odd ones; merged, the first byte is all level 2.
  ASSERT_EQ(lines[100].size(), 1u);
  // Level 2 in all four pixels is binary 10101010.
  EXPECT_EQ(lines[100].begin()->second[0], 0xAA);
  // A's dashes on line 16, B's on line 17.
  EXPECT_EQ(lines[16].begin()->second[75], 0xFF);
  // Byte 75 holds pixels 300 to 303, where A's dash begins; B starts with eight empty pixels, so
  // its first ink is at 308, in byte 77.
  EXPECT_EQ(lines[17].begin()->second[77], 0xFF);
}

TEST(TestPatternsTest, AFailedJobStartEndsThePattern) {
  for (int id : {446, 439, 440, 445, 438, 437, 451, 449, 447, 450, 448, 584, 1326, 1327, 1316,
                 1317, 455, 1318, 441, 25, 1319, 1320, 586, 587, 1329, 197}) {
    SCOPED_TRACE(id);
    RecordingEngine engine;
    engine.fail_start_at = 1;
    // One mode is needed by the patterns that look one up; without it they would end before their
    // start and the test would prove nothing.
    engine.modes.resize(1);
    reference::PatternHost host;
    PatternRun run = MakeRun(id, kLayouts[0], kChoices[0], engine);
    run.host = &host;
    RunPattern(run);
    EXPECT_EQ(engine.commits, 0);
    // empty
    EXPECT_EQ(engine.slot_calls, 0);
  }
}

TEST(TestPatternsTest, AnAbortLeavesTheLineLoop) {
  for (int id : {446, 439, 440, 445, 438, 437, 451, 449, 447, 450, 448, 584, 1326, 1327, 1316,
                 1317, 455, 1318, 441, 25, 1319, 1320, 586, 587, 1329, 197}) {
    SCOPED_TRACE(id);
    RecordingEngine engine;
    engine.abort_at_line = 10;
    engine.modes.resize(1);
    engine.modes[0].x_resolution = 600;
    engine.modes[0].y_resolution = 600;
    reference::PatternHost host;
    PatternRun run = MakeRun(id, kLayouts[1], kChoices[0], engine);
    run.host = &host;
    RunPattern(run);
    // Exactly 10 means that the job state is looked at after every line, blank ones included. A
    // series must not open its next job, and the aborted one still has to be ended.
    EXPECT_EQ(engine.commits, 10);
    ASSERT_EQ(engine.jobs.size(), 1u);
    EXPECT_TRUE(engine.jobs[0].ended);
  }
}

}  // namespace
}  // namespace print
