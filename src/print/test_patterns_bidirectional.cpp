// The bidirectional and carriage test prints: what happens between a forward and a backward pass.

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "print/print_control.h"
#include "print/test_patterns.h"

namespace print {
namespace {

// The carriage speeds of the alignment series; an empty entry is skipped but keeps its index.
std::vector<std::string> SeriesSpeeds(int model_id, bool uv) {
  switch (model_id) {
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
      return {"StdSpeed", "HiSpeed", "FastSpeed", "MaxSpeed"};
    default:
      break;
  }
  // The empty entry keeps index 1 taken, so "Max. Speed" stays at index 2, from which the caller
  // derives resolution, row offset, flags and correction.
  if (uv) return {"Std. Speed", "", "Max. Speed"};
  return {"Std. Speed", "High Speed", "Max. Speed"};
}

// Saves "Status.PrintStart" and writes it back however the series ends.
class PrintStartGuard {
 public:
  // The value is read here, so the guard has to exist before the first job of the series starts.
  explicit PrintStartGuard(TestPrintHost* host)
      : host_(host), saved_(host ? host->Parm("Status.PrintStart") : 0) {}
  ~PrintStartGuard() {
    if (host_) host_->SetParm("Status.PrintStart", saved_);
  }
  // A copy would write the saved value back a second time.
  PrintStartGuard(const PrintStartGuard&) = delete;
  PrintStartGuard& operator=(const PrintStartGuard&) = delete;

 private:
  TestPrintHost* host_;
  double saved_;
};

bool HeadsAtCapping(TestPrintHost* host) { return host->GetStatus(33) != 0; }

}  // namespace

// Prints one job of 2 * l lines per speed on the reference channel: l lines for the first pass, l
// for the pass back. In the test (1326) each column of the second pass is shifted by a known
// amount, so the column whose halves meet shows the offset; the check (1327) draws both halves at
// the same x. A failed start or end leaves the loop, but the heads are still capped.
void BidirectionAlignment(PatternRun& run) {
  if (run.host == nullptr) return;
  const TestGeometry& g = run.geometry;
  const bool check = run.id == 1327;
  const int v = g.y > 299 ? 2 : 3;
  const int n = 51;
  const int l = g.usable * g.banks;
  const int r = run.reference_channel;
  // Row positions are laid out in 600ths of an inch and scaled here, truncated: at 300 lines per
  // inch, 670 becomes 335.
  auto lines = [&](int y600) { return y600 * g.y / 600; };
  PrintStartGuard guard(run.host);
  const std::vector<std::string> speeds = SeriesSpeeds(run.host->ModelId(), run.host->UvOption());
  for (int s = 0; s < static_cast<int>(speeds.size()); ++s) {
    const std::string& speed = speeds[static_cast<std::size_t>(s)];
    if (speed.empty()) continue;
    const bool slow = s < 2;
    const int bw = slow ? 300 : 150;
    const int xs = slow ? g.x : 300;
    const int step = Mm(xs, 5);
    // With 600 dpi heads a slow speed has step 118 and width 200 + 52 * 118 + 600 = 6936; a fast
    // one, at 300 dpi, has step 59 and width 3468, the same length on the media.
    const int width = (slow ? 200 : 100) + (n + 1) * step + 2 * bw;
    // Speeds are 600 rows apart: index 3 has its label at 1800, and the check's lowest line ends
    // at 1800 + 100 + 470 = 2370.
    int yb = 600 * s;
    Canvas canvas;
    canvas.Allocate(width, g.usable, 2);
    canvas.SetTextResolution(xs, g.y);
    SetNoPressureRoll(true);
    const int flags = check ? (s % 2 ? 0x1180A : 0x11802) : (s % 2 ? 0x1180E : 0x11806);
    if (!run.Start(check ? "Bidirection alignment check" : "Bidirection alignment test", width,
                   2 * l, xs, g.y, 1, 1, flags)) {
      // No job follows a failed start, so the setting made just before it is taken back here.
      SetNoPressureRoll(false);
      break;
    }
    run.engine->SetParkAtEnd(0);
    Fill(canvas, 0, 0, bw, l - 50, 2);
    const int xb = slow ? bw + 100 : bw + 50;
    char label[96];
    if (check) {
      std::snprintf(label, sizeof label, "%s (%d)", speed.c_str(),
                    run.host->BidirectionalCorrection(s));
    } else {
      std::snprintf(label, sizeof label, "%s", speed.c_str());
    }
    canvas.Text(xb, lines(yb), 1000, 100, 3, label, 0);
    // Steps below the label. Both passes measure from this yb, so it must not change between them.
    yb += 100;
    for (int j = 0; j <= 50; ++j) {
      const int x = xb + 50 + step * j;
      if (check) {
        Solid(canvas, x, lines(yb + 70), x, lines(yb + 270), v);
        continue;
      }
      // The centre line starts at 70, every fifth at 130 and the rest at 170; all end at 270,
      // where the second pass continues.
      const int k = j == 25 ? 0 : j % 5 == 0 ? 60 : 100;
      Solid(canvas, x, lines(yb + 70 + k), x, lines(yb + 270), v);
      if (j % 5 == 0) {
        const std::string number = std::to_string((j - 25) * 10);
        canvas.Text(xb + g.x * 25 / 600 + step * j, lines(yb + 10 + k), 180, 60, 3,
                    number.c_str(), 1);
      }
    }
    run.FeedCanvas(canvas, {r}, l);
    // Without this the first pass's drawing would be fed again with the second.
    canvas.Clear();
    Fill(canvas, width - bw - (slow ? 40 : 20), 0, bw, l - 50, 2);
    for (int j = 0; j <= 50; ++j) {
      const int x = xb + 50 + step * j;
      if (check) {
        Solid(canvas, x, lines(yb + 270), x, lines(yb + 470), v);
      } else {
        // Columns below 25 move left, those above move right. If the pass back lands 5 pixels too
        // far right, the halves meet at j = 20, labelled -50.
        Solid(canvas, x - (25 - j), lines(yb + 270), x - (25 - j), lines(yb + 370), v);
      }
    }
    run.FeedCanvas(canvas, {r}, l);
    if (!run.End()) break;
  }
  run.engine->SetParkAtEnd(0);
  CapHeads(*run.host);
}

// Draws millimetre ticks across the test width at two speeds. The second pass puts its ticks
// directly below those of the first, so a shift between the passes shows as a break at that place
// along the carriage's travel.
void BidirectionLongCheck(PatternRun& run) {
  if (run.host == nullptr) return;
  const TestGeometry& g = run.geometry;
  const int l = g.usable * g.banks;
  const int step = Mm(g.x, 1);
  const int job_width = Mm(g.x, run.settings.test_width_mm);
  PrintStartGuard guard(run.host);
  const char* speeds[] = {"Std. Speed", "High Speed"};
  for (int s = 0; s < 2; ++s) {
    const int yb = g.y * s;
    if (!run.Start("Bidirection long check", job_width, 2 * l, g.x, g.y, 1, 1,
                   s == 0 ? 0x1802 : 0x180A)) {
      break;
    }
    Canvas canvas;
    canvas.SetTextResolution(g.x, g.y);
    // Allocated after the start because the width is that of the running job, which may differ
    // from job_width.
    canvas.Allocate(run.engine->JobWidth(), l, 2);
    run.engine->SetParkAtEnd(0);
    const int width = canvas.Width();
    canvas.Text(0, yb, 1000, 80, 3, speeds[s], 0);
    auto ticks = [&](int y) {
      Fill(canvas, 0, y, 25, 100, 2);
      Fill(canvas, width - 26, y, 25, 100, 2);
      // Below 26 dpi a millimetre truncates to step 0, and the loop would never end without the
      // test on step.
      for (int x = 0; x < width && step > 0; x += step) Solid(canvas, x, y, x, y + 100, 3);
    };
    ticks(yb + 70);
    run.FeedCanvas(canvas, {run.reference_channel}, l);
    canvas.Clear();
    ticks(yb + 170);
    run.FeedCanvas(canvas, {run.reference_channel}, l);
    if (s == 1) run.engine->SetParkAtEnd(1);
    if (!run.End()) break;
  }
  run.engine->SetParkAtEnd(0);
  if (!HeadsAtCapping(run.host)) run.host->ExecuteCommand(kCmdSetCapping | kCmdWait, {1});
}

// The first pass draws single lines, the second a pair 2 pixels to either side, shifted down by e.
// They overlap for one e near the top (rows e to 2e) and one near the bottom (l - 2e to l - e),
// where a single line centred in its pair means that the passes agree.
void PlanarCheck(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int l = g.usable * g.banks;
  const int e = Mm(g.y, 5);
  const int gap = Mm(g.x, 10);
  const int width = Mm(g.x, run.settings.test_width_mm);
  const int dot = run.Dot();
  if (!run.Start("Planar check", width, 2 * l, g.x, g.y, 1, 1, 0x80A)) return;
  Canvas canvas;
  canvas.SetTextResolution(g.x, g.y);
  canvas.Allocate(width, l, 2);
  Fill(canvas, 0, 0, 100, l, dot);
  for (int x = 150; x < width - 10; x += gap) {
    Solid(canvas, x, 0, x, 2 * e, dot);
    Solid(canvas, x, l - 3 * e, x, l - e, dot);
  }
  const std::vector<int> selected = run.SelectedChannels();
  run.FeedCanvas(canvas, selected, l);
  canvas.Clear();
  Fill(canvas, width - 100, 0, 100, l, dot);
  for (int x = 150; x < width - 250; x += gap) {
    Solid(canvas, x + 2, e, x + 2, 3 * e, dot);
    Solid(canvas, x - 2, e, x - 2, 3 * e, dot);
    Solid(canvas, x + 2, l - 2 * e, x + 2, l, dot);
    Solid(canvas, x - 2, l - 2 * e, x - 2, l, dot);
  }
  run.FeedCanvas(canvas, selected, l);
  run.End();
}

void DotsSpeedCheck(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int l = g.usable * g.banks;
  const int e = Mm(g.y, 5);
  const int gap = Mm(g.x, 10);
  const int width = Mm(g.x, run.settings.test_width_mm);
  if (!run.Start("Dots speed check", width, 2 * l, g.x, g.y, 1, 1, 0x80A)) return;
  Canvas canvas;
  canvas.SetTextResolution(g.x, g.y);
  canvas.Allocate(width, l, 2);
  Fill(canvas, 0, 0, 100, l, 3);
  const std::string date = "Date: " + run.short_date_stamp;
  canvas.Text(120, 0, g.nozzles, 100, 3, date.c_str(), kTurned);
  const std::vector<int> selected = run.SelectedChannels();
  // front() needs a non-empty list; with no channel selected or no host the name stays empty.
  const std::string ink =
      selected.empty() || run.host == nullptr ? std::string() : run.host->InkName(selected.front());
  const std::string waveform = "Waveform: " + ink;
  canvas.Text(230, 0, g.nozzles, 100, 3, waveform.c_str(), kTurned);
  if (gap > 0) {
    constexpr int kForward[] = {1, 1, 1, 2, 2, 3};
    // Six columns in a period of seven gaps leave one gap free between groups.
    for (int x = 400; x < width - 10; x += 7 * gap) {
      for (int k = 0; k < 6; ++k) {
        const int p = x + k * gap;
        Solid(canvas, p, 0, p, 2 * e, kForward[k]);
        Solid(canvas, p, l - 3 * e, p, l - e, kForward[k]);
      }
    }
  }
  run.FeedCanvas(canvas, selected, l);
  canvas.Clear();
  Fill(canvas, width - 100, 0, 100, l, 3);
  if (gap > 0) {
    constexpr int kBackward[] = {1, 2, 3, 2, 3, 3};
    // The three tables go together by index: at k = 4 the first pass draws 2 and the second 3,
    // labelled "2 + 3". Change them together.
    constexpr const char* kPairs[] = {"1 + 1", "1 + 2", "1 + 3", "2 + 2", "2 + 3", "3 + 3"};
    for (int x = 400; x < width - 400; x += 7 * gap) {
      for (int k = 0; k < 6; ++k) {
        const int p = x + k * gap;
        const int v = kBackward[k];
        Solid(canvas, p + 2, e, p + 2, 3 * e, v);
        Solid(canvas, p - 2, e, p - 2, 3 * e, v);
        Solid(canvas, p + 2, l - 2 * e, p + 2, l, v);
        Solid(canvas, p - 2, l - 2 * e, p - 2, l, v);
        canvas.Text(p, 3 * e, g.nozzles, 60, 3, kPairs[k], kTurned);
      }
    }
  }
  run.FeedCanvas(canvas, selected, l);
  run.End();
}

// Inks the last band of the first swathe and the first band of the second, which the feed between
// them makes overlap by half a band.
void AdvanceBidirectionCheck(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int l = g.usable * g.banks;
  const int band = Mm(g.y, 57);
  const int gap = Mm(g.x, 10);
  const int width = Mm(g.x, 1200);
  if (!run.Start("Advance bidirectionl check", width, 2 * l, g.x, g.y, 1, 1, 0x800)) return;
  // With l = 2558 and band = 1346 the feed is 1885: the second swathe starts on row 1885 of the
  // first, whose ink runs from 1212 to 2557, so 673 rows overlap.
  run.engine->SetPassFeed(0, l - band / 2);
  Canvas canvas;
  canvas.Allocate(width, 10, 2);
  for (int x = 0; x < width - 10 && gap > 0; x += gap) Solid(canvas, x, 0, x, 8, run.Dot());
  const std::vector<int> selected = run.SelectedChannels();
  for (int swathe = 0; swathe < 2; ++swathe) {
    for (int r = 0; r < l; ++r) {
      // Leaves only this swathe; the next one stops at its own first test.
      if (run.Aborting()) break;
      const bool ink = swathe == 0 ? r >= l - band : r < band;
      if (ink) {
        for (int ch : selected) canvas.CopyRow(0, run.engine->LineSlot(ch));
      }
      run.engine->CommitLine();
    }
  }
  run.End();
}

void XEncoderCheck(PatternRun& run) {
  const TestGeometry& g = run.geometry;
  const int l = g.usable * g.banks;
  const int u = g.usable;
  DirectJob job;
  if (!DirectJobFromSettings(run, job)) return;
  job.name = "X encoder check";
  // One swathe per 150 usable nozzles, the remainder dropped: 2558 gives 17 swathes. This and the
  // flags replace the figures just filled in, so they must come after that call.
  job.height = (u / 150) * l;
  job.flags = 0x2;
  PatternCanvases cv(run);
  for (int i = 0; i < g.colours; ++i) {
    cv[i].Allocate(job.width, 10, job.bits_per_pixel == 2 ? 2 : 4);
    for (int x = 0; x < job.width; x += 200) cv[i].Line(x, 0, x, 10, run.settings.dot_size, ".");
  }
  if (!run.StartDirect(job, false)) return;
  run.engine->SetFirstFeed(0);
  for (int e = 0; e < job.height; ++e) {
    const int m = e % l;
    const int h = e / l;
    // Swathe h inks rows 150h + 1 to 150h + 149 of each of up to three banks, so h = 1 prints 151
    // to 299. With one bank m stays below u, and the other two conditions never hold.
    const bool window = (150 * h < m && m < 150 * (h + 1)) ||
                        (150 * h + u < m && m < 150 * (h + 1) + u) ||
                        (150 * h + 2 * u < m && m < 150 * (h + 1) + 2 * u);
    if (window) {
      for (int i = 0; i < g.colours; ++i) {
        if (run.settings.selected[static_cast<std::size_t>(i)]) {
          cv[i].CopyRow(0, run.engine->LineSlot(i));
        }
      }
    }
    run.engine->CommitLine();
    if (run.Aborting()) break;
  }
  run.End();
}

}  // namespace print
