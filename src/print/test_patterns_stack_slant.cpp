// The stack, slant and Y alignment test prints: how the heads of a colour join along the media.

#include <algorithm>
#include <cstdio>
#include <string>

#include "print/test_patterns.h"

namespace print {
namespace {

// Canvas A for channel c and, when the reference differs, canvas B for the reference.
std::vector<FeedSource> PairSources(PatternCanvases& cv, int c, int r) {
  // Canvas A comes first. When c is the reference itself, canvas B is left out, so marks drawn on
  // B are not fed. The sources hold canvas addresses, so cv must outlive them.
  std::vector<FeedSource> out{{&cv[0], c}};
  if (r != c) out.push_back({&cv[1], r});
  return out;
}

}  // namespace

// Feeds two swathes with three quarters of the usable nozzles between them. The first carries
// colour bars, join marks and strokes, the second the strokes alone, so that strokes of different
// heads overlap along the media.
void YAlignmentTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int nb = n * g.banks;
  const int k = g.channels;
  const int width = Mm(g.x, 250);
  const int r = run.reference_channel;
  PatternCanvases cv(run);
  cv.Allocate(run, k, width, nb);
  if (!run.Start("Y Alignment test", width, 2 * nb, g.x, g.y, 0, 1, 0x10802)) return;
  run.engine->SetPassFeed(0, g.usable * 3 / 4);
  cv[r].Text(k * 100 + 50, 0, 600, 80, 3, run.date_stamp.c_str(), kTurned);
  // Each of the three strokes is one head long and stands 40 columns right of the one before,
  // which keeps the heads apart where the swathes overlap. Colour i's group starts 150 * (i + 1)
  // columns from the right edge.
  auto strokes = [&](int i) {
    const int xs = width - 150 * (i + 1);
    Solid(cv[i], xs, 0, xs, n, 2);
    Solid(cv[i], xs + 40, n, xs + 40, 2 * n, 2);
    Solid(cv[i], xs + 80, 2 * n, xs + 80, 3 * n, 2);
  };
  for (int i = 0; i < k; ++i) {
    Fill(cv[i], (k - i - 1) * 100, 0, 100, nb, 3);
    for (int y = 0; y < nb; y += 200) {
      // The reference draws the left half of the mark and colour i the right half, meeting at i *
      // 400 + 1150; an offset along the media shows as a step there. For i = 1 the halves run from
      // 1400 to 1550 and from 1550 to 1700. The small square tags the column in which the
      // reference meets itself.
      Solid(cv[r], i * 400 + 1000, y, i * 400 + 1150, y, 2);
      if (i == r) Fill(cv[r], i * 400 + 1075, y + 20, 10, 10, 2);
      Solid(cv[i], i * 400 + 1150, y, i * 400 + 1300, y, 2);
    }
    strokes(i);
  }
  const auto sources = cv.Sources(k);
  run.FeedRows(sources, 0, nb);
  // The sources point at the canvases, so clearing and redrawing changes what the next FeedRows
  // prints without building them again.
  cv.ClearAll();
  for (int i = 0; i < k; ++i) strokes(i);
  run.FeedRows(sources, 0, nb);
  run.End();
}

// Prints full-height strokes for each channel twice, the second swathe shifted so that its strokes
// overlap the end of the first. A slanted head shows as strokes that do not continue each other.
void AllColoursSlantTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int nb = n * g.banks;
  const int k = g.channels;
  const int width = Mm(g.x, 280);
  PatternCanvases cv(run);
  cv.Allocate(run, k, width, nb);
  if (!run.Start("All colours slant test", width, 2 * nb, g.x, g.y, 0, 1, 0x10822)) return;
  // Half a head less than the swathe; a swathe shorter than half a head feeds nothing.
  run.engine->SetPassFeed(0, std::max(0, g.usable * g.banks - n / 2));
  // Channel groups stand 700 columns apart: a bar at 880 and three strokes at 1000, 1200 and 1400,
  // plus 700 for each channel. The bar belongs to the first swathe only, so it is not printed over
  // itself.
  auto draw = [&](int i, bool second_bar) {
    Fill(cv[i], i * 100, 0, 100, nb, 3);
    if (second_bar) Fill(cv[i], i * 700 + 880, 0, 100, nb, 3);
    for (int x : {i * 700 + 1000, i * 700 + 1200, i * 700 + 1400}) Solid(cv[i], x, 0, x, nb, 2);
  };
  for (int i = 0; i < k; ++i) draw(i, true);
  const auto sources = cv.Sources(k);
  run.FeedRows(sources, 0, nb);
  for (int i = 0; i < k; ++i) {
    cv[i].Clear();
    draw(i, false);
  }
  run.FeedRows(sources, 0, nb);
  run.End();
}

// One swathe with a block per channel, channel 0 rightmost. Neighbouring heads print blocks of
// different width, so each join between heads can be found and judged for gap or overlap.
void AllColoursStackAdjust(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int lines = n * g.heads_per_colour;
  const int k = g.channels;
  const int width = Mm(g.x, 280) + 80;
  PatternCanvases cv(run);
  cv.Allocate(run, k, width, lines);
  if (!run.Start("All colours Stack adjust", width, lines, g.x, g.y, 0, 1, 0x10802)) return;
  cv[run.reference_channel].Text(0, 0, 600, 80, 3, run.date_stamp.c_str(), kTurned);
  // The 400 columns held back make room for the left margin of 80 and the gaps of 20 between
  // blocks.
  const int bw = (width - 400) / k;
  for (int i = 0; i < k; ++i) {
    for (int y = 0; y < lines; ++y) {
      // Odd heads are inset by 20 columns on both sides: with bw 300 an even head covers 0 to 300
      // of its block and an odd one 20 to 280.
      const int o = (y / n) % 2 != 0 ? 20 : 0;
      const int x = o + (bw + 20) * (k - i - 1) + 80;
      const int t = bw - 2 * o;
      // The right half gets even rows only, the left half every row, so each join is seen at half
      // and at full density.
      if (y % 2 == 0) Solid(cv[i], x + t / 2, y, x + t, y, 1);
      Solid(cv[i], x, y, x + t / 2, y, 1);
    }
  }
  run.FeedRows(cv.Sources(k), 0, lines);
  run.End();
}

// Prints one channel in a single swathe: three blocks with dot values 1, 2 and 3 on every second
// row, and at the right edge marks that join it to the reference.
void FineStackTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int lines = n * g.heads_per_colour;
  const int width = Mm(g.x, 150);
  const int c = FirstSelectedChannel(run);
  PatternCanvases cv(run);
  cv[0].Allocate(width, lines, 2);
  cv[1].Allocate(width, lines, 2);
  char name[64];
  std::snprintf(name, sizeof name, "Fine stack test (color %d)", c + 1);
  if (!run.Start(name, width, lines, g.x, g.y, 0, 1, 0x10802)) return;
  run.engine->SetPassFeed(0, 0);
  Canvas& a = cv[0];
  Canvas& b = cv[1];
  a.Text(0, 0, 600, 80, 3, run.date_stamp.c_str(), kTurned);
  const int x0 = 150;
  const int seg = (width - 500) / 4;
  for (int y = 0; y < lines; y += 2) {
    // Every other head is shifted by 50 columns, which makes the joins between heads visible in
    // all three blocks.
    const int off = (y / n) % 2 == 0 ? 0 : 50;
    Solid(a, x0 + off, y, x0 + off + seg, y, 1);
    Solid(a, x0 + seg + off + 50, y, x0 + 2 * seg + off + 50, y, 2);
    Solid(a, x0 + 2 * seg + off + 100, y, x0 + 3 * seg + off + 100, y, 3);
  }
  const int x1 = width - 260;
  for (int y = 0; y < lines; y += 200) {
    // The reference half on canvas B ends at x1 + 120, where the channel's half on canvas A
    // begins. If the channel is the reference, B is not fed and only A's half prints.
    Solid(b, x1, y, x1 + 120, y, 1);
    Fill(b, x1 + 60, y + 20, 10, 10, 1);
    Solid(a, x1 + 120, y, x1 + 240, y, 1);
  }
  run.FeedRows(PairSources(cv, c, run.reference_channel), 0, lines);
  run.End();
}

// Prints head blocks, reference join marks and stroke pairs in a first swathe, then only the pairs
// in a second one that overlaps it. In reverse each of the two swathes follows a blank one of
// equal length, hence the 4 * lines announced to Start instead of 2 * lines.
void StackSlantTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool forward = run.settings.forward_reverse == 0;
  const int n = g.nozzles;
  const int lines = n * g.heads_per_colour;
  const int width = Mm(g.x, 120);
  const int c = FirstSelectedChannel(run);
  PatternCanvases cv(run);
  cv[0].Allocate(width, lines, 2);
  cv[1].Allocate(width, lines, 2);
  char name[64];
  std::snprintf(name, sizeof name,
                forward ? "Color %d stack/slant test" : "Color %d stack/slant test reverse", c + 1);
  const bool started = forward
                           ? run.Start(name, width, 2 * lines, g.x, g.y, 0, 1, 0x10822)
                           : run.Start(name, width, 4 * lines, g.x, g.y, 1, 1, 0x10832);
  if (!started) return;
  run.engine->SetPassFeed(0, g.usable * 3 / 4);
  Canvas& a = cv[0];
  Canvas& b = cv[1];
  if (!forward) a.Text(0, 0, 600, 80, 3, run.date_stamp.c_str(), kTurned);
  for (int j = 0; j < g.banks; ++j) {
    int x0 = 0;
    int x1 = 0;
    if (forward) {
      x0 = j % 2 == 0 ? 150 : 200;
      x1 = j % 2 == 0 ? width / 2 - 485 : width / 2 - 400;
    } else {
      x1 = width / 2 - 400;
      x0 = j % 2 == 0 ? width - x1 - 150 : width - x1 - 100;
    }
    for (int y = n * j; y < n * (j + 1); ++y) Solid(a, x0, y, x1, y, 1);
    if (forward) {
      char label[160];
      std::snprintf(label, sizeof label, "%s Row #%d", run.date_stamp.c_str(), j + 1);
      a.Text(0, n * j, 1200, 80, 3, label, kTurned);
    }
  }
  const int xm = width / 2;
  for (int y = 0; y < lines; y += 200) {
    Solid(b, xm, y, xm + 150, y, 2);
    Fill(b, xm + 75, y + 20, 10, 10, 2);
    Solid(a, xm + 150, y, xm + 300, y, 2);
  }
  // Draws two strokes 20 columns apart and a narrow bar for each bank, in both swathes at the same
  // columns. Only the left stroke's dot value differs: 1 in the first swathe, 2 in the second.
  auto pair = [&](bool first) {
    for (int j = 0; j < g.banks; ++j) {
      const int u = forward ? width / 2 + (j % 2 != 0 ? 200 : 0) + 350 : 150 + 200 * j;
      Solid(a, u, n * j, u, n * (j + 1), first ? 1 : 2);
      Solid(a, u + 20, n * j, u + 20, n * (j + 1), 2);
      Fill(a, u + 40, n * j, 5, n, 1);
    }
  };
  pair(true);
  const auto sources = PairSources(cv, c, run.reference_channel);
  if (!forward) run.FeedBlank(lines);
  run.FeedRows(sources, 0, lines);
  // Blocks, labels and join marks must not print again over the overlap, so both canvases are
  // emptied before the pairs are redrawn.
  a.Clear();
  b.Clear();
  pair(false);
  if (!forward) run.FeedBlank(lines);
  run.FeedRows(sources, 0, lines);
  run.End();
}

// Rules sets of close lines with two channels of one head, or with one channel if the head has no
// more. It writes the engine's line slots itself instead of calling FeedRows, because both
// canvases may have to share a slot.
void HeadSlantTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int n = g.nozzles;
  const int width = Mm(g.x, 120);
  // At least 1, since it divides the channel number below.
  const int per_head = std::max(1, g.channels_per_head);
  bool any = false;
  for (bool s : run.settings.selected) any = any || s;
  // Channel 5 on heads of two channels gives head 2, labelled 3. With no channel selected, head 0
  // is tested.
  const int h = any ? FirstSelectedChannel(run) / per_head : 0;
  PatternCanvases cv(run);
  Canvas& a = cv[0];
  Canvas& b = cv[1];
  a.Allocate(width, n, 2);
  b.Allocate(width, n, 2);
  char name[64];
  std::snprintf(name, sizeof name, "Head %d slant test", h + 1);
  if (!run.Start(name, width, n, g.x, g.y, 0, 1, 0x10802)) return;
  run.engine->SetFirstFeed(0);
  a.Box(0, 0, 150, n, 2, "._", ".");
  b.Box(0, 0, 150, n, 2, "_.", ".");
  char label[160];
  std::snprintf(label, sizeof label, "%s - Slant Test Head %d", run.date_stamp.c_str(), h + 1);
  b.Text(160, 0, 2000, 100, 13, label, kTurned);
  int a_channel = h;
  int b_channel = h;
  const int x1 = 300;
  const int x2 = width - 200;
  if (per_head == 1) {
    for (int y = 16; y < n - 50; y += 64) {
      // A's dashes fall over B's gaps one row lower, 8 columns each, so a tilted head changes the
      // step between neighbouring dashes.
      a.Line(x1, y, x2, y, 3, "........________");
      b.Line(x1, y + 1, x2, y + 1, 3, "________........");
    }
  } else if (per_head == 2) {
    // A's line lies midway between two lines of B, 4 rows from each; a slant makes the two gaps
    // unequal.
    a_channel = 2 * h;
    b_channel = 2 * h + 1;
    for (int y = 15; y < n - 50; y += 64) {
      Solid(b, x1, y, x2, y, 3);
      Solid(a, x1, y + 4, x2, y + 4, 3);
      Solid(b, x1, y + 8, x2, y + 8, 3);
    }
  } else {
    // The two channels used here are the first and the fourth of a head of four, and the lines are
    // 2 rows apart.
    a_channel = 4 * h;
    b_channel = 4 * h + 3;
    for (int y = 16; y < n - 50; y += 64) {
      Solid(b, x1, y, x2, y, 3);
      Solid(a, x1, y + 2, x2, y + 2, 3);
      Solid(b, x1, y + 4, x2, y + 4, 3);
    }
  }
  // On a head of one channel both canvases go into the same slot: their rows are merged, so that
  // A's dashes and bar print beside B's.
  std::vector<std::uint8_t> merged;
  for (int r = 0; r < n; ++r) {
    if (run.Aborting()) break;
    if (a_channel == b_channel) {
      const std::span<std::uint8_t> slot = run.engine->LineSlot(a_channel);
      a.CopyRow(r, slot);
      // Sized like the slot and zeroed again for each row, so nothing of the previous row is
      // carried over.
      merged.assign(slot.size(), 0);
      b.CopyRow(r, merged);
      for (std::size_t i = 0; i < slot.size(); ++i) slot[i] |= merged[i];
    } else {
      a.CopyRow(r, run.engine->LineSlot(a_channel));
      b.CopyRow(r, run.engine->LineSlot(b_channel));
    }
    // The line is committed only after both canvases have been copied into it.
    run.engine->CommitLine();
  }
  run.End();
}

}  // namespace print
