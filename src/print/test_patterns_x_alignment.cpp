// The X alignment test prints: each colour against the reference, forward against reverse
// passes, head rows against each other.

#include <algorithm>
#include <string>

#include "print/test_patterns.h"

namespace print {
namespace {

constexpr int kBoldCentred = kTextBold | 1;

// Fills in the stamp first and n second. Formats with only "%s" ignore n. Text beyond 159
// characters is cut off.
std::string Format(const char* format, const std::string& stamp, int n = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, stamp.c_str(), n);
  return text;
}

// Three lines per tooth (values 1, 2, 3 at 0, 20 and 40 pixels), 60 teeth s apart.
void Comb(Canvas& c, int x0, int s, int y1, int y2) {
  // With s = 60 the lines are 20 pixels apart all the way along; with s = 80 a gap of 40 separates
  // the teeth. The last line stands at x0 + 59 * s + 40, which the canvas width has to allow for.
  for (int k = 0; k < 60; ++k) {
    Solid(c, x0 + s * k, y1, x0 + s * k, y2, 1);
    Solid(c, x0 + s * k + 20, y1, x0 + s * k + 20, y2, 2);
    Solid(c, x0 + s * k + 40, y1, x0 + s * k + 40, y2, 3);
  }
}

}  // namespace

// Prints a block per colour, colour 0 rightmost: a chequerboard whose squares come alternately
// from the reference and from the colour, and beside it rules that run from one into the other. A
// shift in X shows as overlaps and white slits between the squares.
void XAlignmentPattern(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int colours = g.colours;
  const int a = Mm(g.x, 60) / 16;
  const int width = (11 * a + 100) * colours + 350;
  const int r = run.reference_channel;
  PatternCanvases cv(run);
  cv.Allocate(run, colours, width, n * g.heads_per_colour);
  Canvas& ref = cv[r];
  for (int i = 0; i < colours; ++i) {
    const int c = (colours - i - 1) * (11 * a + 100);
    Fill(ref, c, 0, 8 * a, a, 1);
    Fill(ref, c, 0, a, g.usable, 1);
    int row = 0;
    int y = a;
    for (; y + a < n - a; y += a, ++row) {
      // Even k, moved one square right on odd rows: the reference covers columns 0, 2, 4 and then
      // 1, 3, 5. The colour's odd k, moved left on odd rows, fills exactly the squares left free.
      for (int k = 0; k <= 10; k += 2) Fill(ref, c + 100 + a * k + a * (row & 1), y, a, a, 1);
    }
    for (int k = 0; k <= 8; k += 2) Fill(ref, c + 100 + a * k + a * (row & 1), y, a, a + 50, 1);
    // Wipes everything from the sixth square column on, for each block, before the next loop draws
    // the reference's rules into that area. Wiping later would erase them.
    Fill(ref, c + 100 + 5 * a, 0, 6 * a, n, 0);
  }
  for (int i = 0; i < colours; ++i) {
    const int c = (colours - i - 1) * (11 * a + 100);
    Canvas& own = cv[i];
    Fill(own, c, 0, 100, n, 1);
    // The reference has no partner to interlock with, so its own block keeps only the reference
    // squares and the bars.
    if (i == r) continue;
    int row = 0;
    for (int y = a; y + a < n; y += a, ++row) {
      for (int k = 1; k <= 9; k += 2) Fill(own, c + 100 + a * k - a * (row & 1), y, a, a, 1);
    }
    Fill(own, c + 100 + 5 * a, 0, 6 * a, n, 0);
    for (int y = a; y + a < n; y += a) {
      // The colour's rule ends at 8 * a, where the reference's begins on the same row.
      Solid(own, c + 100 + 6 * a, y, c + 100 + 8 * a, y, 1);
      Solid(ref, c + 100 + 8 * a, y, c + 100 + 10 * a, y, 1);
    }
  }
  if (!run.Start("Alignment pattern", width, g.usable, g.x, g.y, 0, 1, 0x10802)) return;
  run.FeedRows(cv.Sources(colours), 0, n * g.heads_per_colour, n);
  run.FeedBlank(25);
  run.End();
}

// Strikes 30 full-height strokes with all selected colours at the same columns, so any colour out
// of place stands beside the others. Id 439 prints one forward swathe; otherwise two swathes are
// fed, of which the first may be blank.
void XFineTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool forward = run.id == 439;
  const int n = g.nozzles;
  const int nb = n * g.banks;
  const int colours = g.colours;
  const int width = Mm(g.x, 250);
  PatternCanvases cv(run);
  cv.Allocate(run, colours, width, nb);
  if (!run.Start("X Fine test", width, forward ? nb : 2 * nb, g.x, g.y, 1, 1, 0x802)) return;
  for (int b = 0; b < g.banks; ++b) run.engine->SetPassFeed(b, 0);
  cv[run.reference_channel].Text(0, 0, 600, 80, 3, run.date_stamp.c_str(), kTurned);
  for (int i = 0; i < colours; ++i) {
    // At least 100, which keeps the first 100 columns free for the stamp.
    const int m = (colours - i) * 100;
    const int x = forward ? m : width - m;
    Fill(cv[i], x, 0, 100, nb, 3);
    Fill(cv[i], width - x, 0, 100, nb, 3);
  }
  const int x0 = forward ? colours * 100 + 200 : 100;
  const int step = (width - x0 - 50) / 30;
  for (int j = 0; j < 30; ++j) {
    for (int i = 0; i < colours; ++i) {
      // Colours that are not selected still print their bars, but no strokes.
      if (run.settings.selected[static_cast<std::size_t>(i)]) {
        Solid(cv[i], x0 + j * step, 0, x0 + j * step, nb, run.Dot());
      }
    }
  }
  const auto sources = cv.Sources(colours);
  if (forward) {
    run.FeedRows(sources, 0, nb);
  } else if (run.settings.direction == 1) {
    // Direction 1 prints the pattern in both swathes, one over the other because the feed is 0.
    // Any other direction leaves the first swathe blank, so that only the second pass prints;
    // either way the 2 * nb lines announced are fed.
    run.FeedRows(sources, 0, nb);
    run.FeedRows(sources, 0, nb);
  } else {
    run.FeedBlank(nb);
    run.FeedRows(sources, 0, nb);
  }
  run.End();
}

// Lays the reference's first head row over the strokes of every head row. The first swathe prints
// all rows of the selected colours; the media then advances n rows at a time, which brings the
// next strip under the reference's first row.
void HeadPerfectOverlay(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool bidi = run.settings.direction != 0;
  const int n = g.nozzles;
  const int b = g.banks;
  const int nb = n * b;
  const int colours = g.colours;
  const int width = Mm(g.x, 150);
  const int x0 = colours * 100 + 200;
  const int r = run.reference_channel;
  PatternCanvases cv(run);
  cv.Allocate(run, colours, width, nb);
  const bool started = bidi ? run.Start("Head perfect overlay", width, 2 * b * nb, g.x, g.y, 1, 1,
                                        0x832)
                            : run.Start("Head perfect overlay", width, b * nb, g.x, g.y, 0, 1,
                                        0x822);
  if (!started) return;
  run.engine->SetPassFeed(0, n);
  const std::string label =
      Format(bidi ? "%s Head Overlay BIDI" : "%s Head Overlay FORWARD", run.date_stamp);
  cv[r].Text(colours * 100 + 50, 0, 1200, 80, 3, label.c_str(), kTurned);
  for (int i = 0; i < colours; ++i) {
    if (!run.settings.selected[static_cast<std::size_t>(i)]) continue;
    Fill(cv[i], (colours - i - 1) * 100, 0, 100, nb, 3);
    for (int j = 0; j < b; ++j) {
      for (int k = 0; k < 25; ++k) {
        Solid(cv[i], x0 + 60 * k, j * n, x0 + 60 * k, (j + 1) * n, run.Dot());
        // Going forward, the strip of row 0 has already moved on by the second swathe, so its
        // reference strokes must go into the first one.
        if (!bidi && j == 0) Solid(cv[r], x0 + 60 * k, 0, x0 + 60 * k, n, run.Dot());
      }
    }
  }
  const auto sources = cv.Sources(colours);
  run.FeedRows(sources, 0, nb);
  for (int i = 0; i < colours; ++i) cv[i].Clear();
  // From here on only the reference's first n rows carry strokes; the other canvases stay empty.
  for (int k = 0; k < 25; ++k) Solid(cv[r], x0 + 60 * k, 0, x0 + 60 * k, n, run.Dot());
  if (bidi) {
    const FeedSource reference[] = {{&cv[r], r}};
    for (int j = 0; j < b; ++j) {
      run.FeedRows(reference, 0, nb);
      // Blanks separate the reference swathes so that they all run in the same direction. With 4
      // banks that makes 1 + 4 + 3 = 8 swathes, the 2 * b announced.
      if (j != b - 1) run.FeedBlank(nb);
    }
  } else {
    for (int j = 1; j < b; ++j) run.FeedRows(sources, 0, nb);
  }
  run.End();
}

// Gives each colour a pair of bands down the head: its own strokes above, the reference's
// continuing them below. A colour shifted in X shows as a break where they meet.
void XAlignmentCheckForward(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int colours = g.colours;
  const int width = Mm(g.x, run.settings.test_width_mm);
  // Half of a colour's share of the rows, with 200 rows kept out: 1328 nozzles and 8 colours give
  // 1128 / 8 / 2 = 70.
  const int band = (n - 200) / colours / 2;
  const int x0 = colours * 100 + 200;
  const int r = run.reference_channel;
  PatternCanvases cv(run);
  cv.Allocate(run, colours, width, n);
  if (!run.Start("X Alignment Check Forward", width, n * g.banks, g.x, g.y, 0, 1, 0x10802)) return;
  run.engine->SetPassFeed(0, 0);
  const std::string label = Format("%s FORWARD", run.date_stamp);
  cv[r].Text(colours * 100 + 50, 0, 1200, 80, 3, label.c_str(), kTurned);
  const int dot = run.Dot();
  for (int i = 0; i < colours; ++i) {
    const int t = 2 * band * i;
    Fill(cv[i], (colours - i - 1) * 100, 0, 100, n, 3);
    Solid(cv[i], x0, t, width - 1, t, dot);
    Solid(cv[r], x0, t + 2 * band - 30, width - 1, t + 2 * band - 30, dot);
    for (int x = x0; x < width; x += 60) {
      // With band 70 and t = 0 the colour runs from row 0 to 40 and the reference from 40 to 110;
      // the next colour starts at 140, leaving a gap of 30.
      Solid(cv[i], x, t, x, t + band - 30, dot);
      Solid(cv[r], x, t + band - 30, x, t + 2 * band - 30, dot);
    }
  }
  run.FeedRows(cv.Sources(colours), 0, n * g.banks, n);
  run.End();
}

// Compares every head row of every channel with the reference's first row by means of combs. The
// first swathe prints all channel combs, the alignment values in use and the reference comb for
// row 0; each later swathe adds the reference comb for the next row, after a feed of n rows.
void XAlignmentTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool forward = run.settings.forward_reverse == 0;
  const int n = g.nozzles;
  const int b = g.banks;
  const int nb = n * b;
  const int channels = g.channels;
  // Keeps 200 rows at 600 per inch free below the combs for the "-" and "+" signs, scaled with the
  // resolution: 400 rows at 1200.
  const int band = (n - g.y * 200 / 600) / channels / 2;
  const int x0 = forward ? channels * 100 + 400 : 100;
  const int s = forward ? 80 : 60;
  // In reverse the comb ends at 100 + 59 * 60 + 40 = 3680 and the colour bars start at 4240; the
  // values and row titles stand in between.
  const int width = forward ? Mm(g.x, 300) : channels * 100 + 4240;
  const int r = run.reference_channel;
  PatternCanvases cv(run);
  cv.Allocate(run, channels, width, nb);
  const bool started =
      forward ? run.Start("X Alignment test Forward", width, nb * b, g.x, g.y, 0, 1, 0x10802)
              : run.Start("X Alignment test Reverse", width, 2 * nb * b, g.x, g.y, 1, 1, 0x10812);
  if (!started) return;
  Canvas& ref = cv[r];
  const char* word = forward ? "%s FORWARD" : "%s REVERSE";
  const std::string title = Format(word, run.date_stamp);
  ref.Text(forward ? channels * 100 + 50 : 0, 0, forward ? 2500 : 1200, 80, 3, title.c_str(),
           kTurned);
  for (int j = 0; j < b; ++j) {
    const std::string row =
        Format(forward ? "%s FORWARD Row%d" : "%s REVERSE Row%d", run.date_stamp, j + 1);
    ref.Text(forward ? channels * 100 + 50 : width - channels * 100 - 120, n * j, 2500, 80, 3,
             row.c_str(), kTurned);
    const int y = n * j + 2 * band * channels + 5;
    ref.Text(x0 + 15 * s, y, 200, 200, 3, "-", kBoldCentred);
    ref.Text(x0 + 45 * s, y, 200, 200, 3, "+", kBoldCentred);
  }
  run.engine->SetPassFeed(0, n);
  if (!forward) run.FeedBlank(nb);
  for (int i = 0; i < channels; ++i) {
    const int bar = forward ? (channels - i - 1) * 100 : width - (channels - i - 1) * 100 - 100;
    Fill(cv[i], bar, 0, 100, nb, 2);
    for (int j = 0; j < b; ++j) {
      const int y0 = 2 * band * i + n * j;
      Comb(cv[i], x0, s, y0, y0 + band);
      // Only row 0 gets its reference comb in this swathe; the others get theirs once the media
      // has brought them under the first row. Stopping 10 rows early keeps it clear of the next
      // channel's comb.
      if (j == 0) Comb(ref, x0, s, y0 + band, y0 + 2 * band - 10);
      const auto& values = forward ? run.settings.forward_alignment : run.settings.reverse_alignment;
      // The mask keeps the bank index within 0 to 7.
      const std::string value =
          std::to_string(values[static_cast<std::size_t>(i)][static_cast<std::size_t>(j & 7)]);
      if (forward) {
        ref.Text(x0 - 200, y0, 300, 60, 3, value.c_str(), kTurned);
      } else {
        ref.Text(width - channels * 100 - 320, y0 + 10, 300, 60, 3, value.c_str(), kTurned);
      }
    }
  }
  const auto sources = cv.Sources(channels);
  run.FeedRows(sources, 0, nb);
  cv.ClearAll();
  const int ref_bar = forward ? (channels - r - 1) * 100 : width - (channels - r - 1) * 100 - 100;
  Fill(ref, ref_bar, 0, 100, n, 2);
  for (int i = 0; i < channels; ++i) {
    const int y0 = 2 * band * i;
    Comb(ref, x0, s, y0 + band, y0 + 2 * band - 10);
  }
  // Starts at 1 because row 0 is done. In reverse each printed swathe has a blank before it, which
  // makes the 2 * b swathes announced.
  for (int j = 1; j < b; ++j) {
    if (!forward) run.FeedBlank(nb);
    run.FeedRows(sources, 0, nb);
  }
  run.End();
}

}  // namespace print
