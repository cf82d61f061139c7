// The media feed test prints: a hundred swathes a feeding step apart, whose marks meet when the
// feed is right.

#include <cmath>
#include <string>

#include "print/test_patterns.h"

namespace print {
namespace {

// 29 ink characters and 43 gaps; 15 ink characters and 57 gaps.
const std::string kP29 = std::string(29, '.') + std::string(43, '_');
const std::string kP15 = std::string(15, '.') + std::string(57, '_');
constexpr const char* kP4 = "....____";

}  // namespace

// Draws one swathe on a single canvas and feeds it up to a hundred times with the same feed. Each
// swathe carries solid marks near its top and dashed marks s rows further down, so the dashes of
// one swathe land inside the solid marks of the next when the media moves exactly s rows.
void MediaFeedTest(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const bool cross = run.id == 197;
  const int l = g.usable * g.banks;
  const int width = Mm(g.x, run.settings.test_width_mm);
  // Millimetres to rows, rounded by adding 0.5 before the cut: 10 mm at 600 rows per inch is
  // 236.2, so 236.
  const int s = static_cast<int>(0.5 + run.settings.feed_step_mm * g.y / 25.4);
  const int v = cross ? run.settings.dot_size : 2;
  Canvas canvas;
  canvas.SetTextResolution(g.x, g.y);
  canvas.Allocate(width, l, 2);
  auto line = [&](int x1, int y1, int x2, int y2, std::string_view pattern = ".") {
    canvas.Line(x1, y1, x2, y2, v, pattern);
  };
  if (g.usable == 2558 || g.usable == 664) {
    line(0, 0, width, 0);
    line(200, 2, width, 2, kP29);
    line(200, 6, width, 6, kP29);
    line(0, 8, width, 8);
    // Row s + 4 is the middle of the band between rows 0 and 8, one feed later.
    line(50, s + 4, width - 150, s + 4, kP4);
  } else if (g.usable == 1328 && !cross) {
    line(0, 0, width, 0);
    line(0, 1, width, 1, kP29);
    line(0, 2, width, 2, kP15);
    line(50, s + 3, width - 150, s + 3, kP4);
    line(0, 4, width, 4, kP15);
    line(0, 5, width, 5, kP29);
    line(0, 6, width, 6);
  } else if (g.usable == 1328) {
    for (int x = 0; x + 200 < width; x += 200) {
      line(x + 50, 0, x + 50, 50);
      line(x + 54, 0, x + 54, 50);
      line(x + 50, 54, x + 50, 104);
      line(x + 54, 54, x + 54, 104);
      line(x, 50, x + 50, 50);
      line(x, 54, x + 50, 54);
      line(x + 54, 50, x + 104, 50);
      line(x + 54, 54, x + 104, 54);
      // The arms leave a gap centred on (x + 52, 52); the dashed cross has that same centre s rows
      // lower.
      line(x, s + 52, x + 104, s + 52, kP4);
      line(x + 52, s, x + 52, s + 104, kP4);
    }
  }
  if (!run.Start(cross ? "Feeding cross" : "Feeding test", width, 100 * l, g.x, g.y, 0, 1,
                 0x4800)) {
    return;
  }
  const double encoder = run.host ? run.host->Parm("Motion.Belt.EncoderResolution") : 0.0;
  // Rows to encoder counts by way of inches. Without a host the resolution is 0, and so are the
  // counts.
  const int counts = g.y > 0 ? static_cast<int>(0.5 + s * encoder / g.y) : 0;
  run.engine->SetFirstFeed(0);
  run.engine->SetPassFeedCounts(0, counts);
  run.Log("Test_Feed: Dist=%d Imp=%d", s, counts);
  const FeedSource reference[] = {{&canvas, run.reference_channel}};
  for (int swathe = 0; swathe < 100 && !run.Aborting(); ++swathe) run.FeedRows(reference, 0, l);
  run.End();
}

}  // namespace print
