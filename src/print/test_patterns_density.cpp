// The density, voltage, connection and bitmap test prints: the state of the heads and inks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "print/test_patterns.h"

namespace print {
namespace {

// Raster lines of a length in millimetres at a resolution: 64 bits, clamped to the largest
// height a job record holds (the setting allows lengths far beyond it).
int LinesOfLength(std::int64_t length_mm, int resolution) {
  const double lines = static_cast<double>(length_mm) * resolution / 25.4;
  if (lines <= 0) return 0;
  const double largest = std::numeric_limits<std::int32_t>::max();
  return static_cast<int>(std::min(lines, largest));
}

// Feeds `height` lines, each one the row 0 of the sources, leaving at job state 6.
void FeedRowZero(PatternRun& run, std::span<const FeedSource> sources, int height) {
  for (int e = 0; e < height; ++e) {
    for (const FeedSource& s : sources) s.canvas->CopyRow(0, run.engine->LineSlot(s.channel));
    run.engine->CommitLine();
    if (run.Aborting()) break;
  }
}

}  // namespace

void TestDraw(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int k = g.channels;
  const int a = Mm(g.x, 32) / 16;
  const int width = (16 * a + 100) * k + 350;
  const int l = g.usable * g.banks;
  const int lines = g.nozzles * g.heads_per_colour;
  PatternCanvases cv(run);
  cv.Allocate(run, k, width, lines);
  cv[run.reference_channel].Text(0, 0, 800, 80, 3, run.date_stamp.c_str(), kTurned);
  for (int i = 0; i < k; ++i) {
    const int o = (k - i - 1) * (16 * a + 100) + 120;
    Fill(cv[i], o, 0, 100, l, 1);
    for (int j = 0; j <= 16; ++j) Solid(cv[i], o + 100 + a * j, 0, o + 100 + a * j, l, 1);
    for (int y = 0; y < l; ++y) {
      const int x = o + 100 + (y % 16) * a;
      Solid(cv[i], x, y, x + a - 1, y, 1);
    }
  }
  if (!run.Start("Test draw", width, l, g.x, g.y, 0, 1, 0x10802)) return;
  SetNoPressureRoll(true);
  run.FeedRows(cv.Sources(k), 0, lines);
  run.FeedBlank(25);
  run.End();
}

void DensityOrVerticalLines(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool full = run.id == 1319;
  DirectJob job;
  if (!DirectJobFromSettings(run, job)) return;
  job.name = full ? "Full density test" : "Vertical lines";
  job.height = LinesOfLength(run.settings.test_length_mm, job.y_resolution);
  job.flags = 0x2000;
  const int mode = job.bits_per_pixel == 2 ? 2 : 4;
  PatternCanvases cv(run);
  std::vector<FeedSource> sources;
  // The pattern's canvases are 10 lines high, but only their row 0 is ever fed: they keep that
  // one row, which every drawing below reaches as on the taller canvas, and the start does not
  // wait for nine rows of fresh memory per colour that would never be printed.
  for (int i = 0; i < g.colours; ++i) {
    if (!full || i == 0) cv[i].Allocate(job.width, 1, mode);
    if (run.settings.selected[static_cast<std::size_t>(i)]) {
      sources.push_back({full ? &cv[0] : &cv[i], i});
    }
  }
  if (full) {
    cv[0].Box(0, 0, job.width - 10, 10, run.settings.dot_size, ".", ".");
  } else {
    for (int i = 0; i < g.colours; ++i)
      for (int x = 0; x < job.width; x += 200) cv[i].Line(x, 0, x, 10, run.settings.dot_size, ".");
  }
  if (!run.StartDirect(job, full)) return;
  run.engine->SetFirstFeed(0);
  if (!full) run.engine->SetPassFeed(0, g.usable * g.banks * 3 / 4);
  FeedRowZero(run, sources, job.height);
  run.End();
}

void VoltageAdjust(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool khz30 = run.id == 586;
  const int channel = run.settings.voltage_test_colour;
  if (channel < 0 || channel >= g.channels) {
    run.Log("Test print %d: voltage-test colour %d is not a channel", run.id, channel + 1);
    return;
  }
  const int a = Mm(g.x, 100);
  const int l = g.usable * g.banks;
  Canvas canvas;
  canvas.SetTextResolution(g.x, g.y);
  canvas.Allocate(3 * a, l, 2);
  Fill(canvas, 0, 0, a, l, 3);
  Fill(canvas, a, 0, a, l, 2);
  char name[64];
  std::snprintf(name, sizeof name, "Voltage Adjust %dKHZ Test", khz30 ? 30 : 20);
  if (!run.Start(name, 3 * a, l, g.x, g.y, 0, 1, khz30 ? 0x1080A : 0x10802)) return;
  for (int r = 0; r < l; ++r) {
    if (run.Aborting()) break;
    if (r < g.usable) canvas.CopyRow(r, run.engine->LineSlot(channel));
    run.engine->CommitLine();
  }
  run.End();
}

void PrintBitmap(PatternRun& run) {
  Canvas canvas;
  if (!canvas.LoadBitmap("test_draw")) return;
  const TestGeometry& g = run.geometry;
  if (!run.Start("Print bitmap 'test_draw'", canvas.Width(), canvas.Height(), g.x, g.y, 0, 1,
                 0x802)) {
    return;
  }
  std::vector<FeedSource> sources;
  for (int ch : run.SelectedChannels())
    if (ch < g.channels) sources.push_back({&canvas, ch});
  run.FeedRows(sources, 0, canvas.Height());
  run.End();
}

void HeadsConnectionTest(PatternRun& run) {
  DirectJob job;
  job.name = "Heads connection test";
  job.x_resolution = 600;
  job.y_resolution = 600;
  job.passes = 4;
  job.direction = 1;
  job.drops_per_dot = 3;
  job.bits_per_pixel = 2;
  job.grey_level_codes = {0, 1, 2, 3};
  job.width = Mm(600, run.settings.test_width_mm);
  job.height = LinesOfLength(run.settings.test_length_mm, 600);
  job.flags = 0x2040;
  if (!run.engine->StartDirectJob(job, true)) return;
  run.FeedBlank(job.height);
  run.End();
}

}  // namespace print
