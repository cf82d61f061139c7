// The internal test prints' feeding rate and start time.
//
// Feeding: "Full density test" and "Vertical lines" at 3200 mm, 8 colours and a 4-bit mode into
// a job whose lines a sink frees at once (every committed line is gone at once, so the figure is
// the pattern's own cost), beside a bare loop copying the same rows into the same slots with a
// commit per line; the medians of nine runs of each. Goals: the pattern adds at most 10 % to the
// bare loop and feeds at least 614 MB/s (four times the fastest mode's 153.5 MB/s).
//
// Start: from TestDrawControl to the first committed line of "X Alignment Check Forward" (3200 mm,
// 8 colours, 2558 nozzles) and "Test draw" (3 banks, 4 heads per colour), beside a memset of the
// same canvas bytes in freshly allocated memory. Goal: under 1 s.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_goals.h"
#include "print/head_control.h"
#include "print/job_engine.h"
#include "print/print_path.h"
#include "print/test_draw_control.h"
#include "print/test_pattern_reference.h"
#include "print/test_patterns.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidthMm = 3200;
constexpr int kColours = 8;

// A job engine whose lines are freed as soon as they are committed: one slot per channel.
class SinkEngine final : public print::TestJobEngine {
 public:
  bool StartInternalJob(const char*, int width, int, int, int, int, int, int flags) override {
    Size(width, (flags & 0x800) ? 2 : 4);
    return true;
  }
  bool StartJob() override { return true; }
  std::span<std::uint8_t> LineSlot(int channel) override {
    if (channel < 0 || channel >= 8) return scratch_;
    return {slots_.data() + static_cast<std::size_t>(channel) * line_, line_};
  }
  bool CommitLine() override {
    if (lines_.load(std::memory_order_relaxed) == 0) {
      first_commit_ns_.store(Clock::now().time_since_epoch().count());
    }
    const long n = lines_.fetch_add(1, std::memory_order_release) + 1;
    if (stop_after_ > 0 && n >= stop_after_) state_.store(6);
    return true;
  }
  bool EndJob(bool) override {
    const bool ok = state_.load() != 6;
    state_.store(0);
    return ok;
  }
  std::int32_t JobState() override { return state_.load(); }
  void SetFirstFeed(double) override {}
  void SetPassFeed(int, double) override {}
  void SetPassFeedCounts(int, int) override {}
  void SetParkAtEnd(int) override {}
  int JobWidth() override { return width_; }
  std::optional<print::PrintModeRow> ActiveMode(int) override {
    print::PrintModeRow row;
    row.label = "D600";
    row.x_resolution = 600;
    row.y_resolution = 600;
    row.passes = 1;
    row.drops_per_dot = 7;  // 4 bits a pixel
    row.grey_level_codes[0] = 1, row.grey_level_codes[1] = 2, row.grey_level_codes[2] = 3;
    return row;
  }
  bool StartDirectJob(const print::DirectJob& d, bool) override {
    Size(d.width, d.bits_per_pixel);
    return true;
  }

  void Reset(long stop_after) {
    lines_.store(0);
    stop_after_ = stop_after;
    first_commit_ns_.store(0);
    state_.store(0);
  }
  long Lines() const { return lines_.load(std::memory_order_acquire); }
  std::size_t LineBytes() const { return line_; }
  Clock::time_point FirstCommit() const {
    return Clock::time_point(Clock::duration(first_commit_ns_.load()));
  }

 private:
  void Size(int width, int bits) {
    width_ = width;
    line_ = static_cast<std::size_t>((static_cast<std::int64_t>(width) * bits + 7) / 8);
    slots_.assign(line_ * 8, 0);
  }
  std::vector<std::uint8_t> slots_;
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(131072);
  std::size_t line_ = 0;
  int width_ = 0;
  std::atomic<long> lines_{0};
  long stop_after_ = 0;
  std::atomic<std::int32_t> state_{0};
  std::atomic<Clock::rep> first_commit_ns_{0};
};

class BenchHost final : public print::reference::PatternHost {
 public:
  print::TestSettings Settings() override { return settings; }
  std::array<print::TestChannel, 8> Channels() override {
    std::array<print::TestChannel, 8> c{};
    c[3] = {1, true};
    return c;
  }
  print::TestSettings settings;
};

void Setup(int heads_per_colour, int banks) {
  (void)print::reference::AddSkinFonts();
  print::SetJobSettingsSource([heads_per_colour] {
    print::JobSettings s;
    s.colors = kColours;
    s.heads_per_color = heads_per_colour;
    return s;
  });
  Heads().bank_count.store(banks);
}

print::PatternRun Run(int id, SinkEngine& engine, BenchHost& host) {
  print::PatternRun run = print::PrepareRun(id);
  run.engine = &engine;
  run.host = &host;
  run.settings = host.settings;
  return run;
}

// The pattern's feeding against the bare loop of the same bytes.
void BM_PatternFeeding(benchmark::State& state, int id) {
  Setup(1, 1);
  SinkEngine engine;
  BenchHost host;
  host.settings.test_width_mm = kWidthMm;
  host.settings.test_length_mm = 400;  // 9448 lines of 8 x 37.8 kB
  host.settings.dot_size = 7;
  host.settings.selected.fill(true);
  // Each kind's median run: a burst of other work on the core moves one run, not the figure.
  std::vector<double> pattern_s, bare_s;
  double bytes = 0;
  // One run before the measured ones: the sink's slots and the heap the canvases come from are
  // mapped by then, as they are for the bare loop, which always runs after a pattern.
  {
    print::PatternRun run = Run(id, engine, host);
    engine.Reset(0);
    print::RunPattern(run);
  }
  for (auto _ : state) {
    print::PatternRun run = Run(id, engine, host);
    engine.Reset(0);
    const auto t0 = Clock::now();
    print::RunPattern(run);
    pattern_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const long lines = engine.Lines();
    const std::size_t line = engine.LineBytes();
    bytes = static_cast<double>(lines) * static_cast<double>(line) * kColours;
    // The bare loop: the same rows into the same slots, a commit per line. "Full density test"
    // copies one row into every colour, "Vertical lines" a row of each colour's own.
    const int sources = id == 1319 ? 1 : kColours;
    std::vector<std::vector<std::uint8_t>> rows(static_cast<std::size_t>(sources),
                                                std::vector<std::uint8_t>(line, 0x77));
    engine.Reset(0);
    const auto t1 = Clock::now();
    for (long e = 0; e < lines; ++e) {
      for (int c = 0; c < kColours; ++c) {
        std::memcpy(engine.LineSlot(c).data(), rows[static_cast<std::size_t>(c % sources)].data(),
                    line);
      }
      engine.CommitLine();
    }
    bare_s.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
    benchmark::DoNotOptimize(engine.LineSlot(0).data());
  }
  const double pattern_run = bench::Percentile(pattern_s, 0.5);
  const double bare_run = bench::Percentile(bare_s, 0.5);
  const double mbps = bytes / pattern_run / 1e6;
  state.counters["pattern_MBps"] = mbps;
  state.counters["bare_MBps"] = bytes / bare_run / 1e6;
  const std::string name = id == 1319 ? "Full density test" : "Vertical lines";
  bench::Goals::Record({name + " feeding time against the bare copy", pattern_run, bare_run, "s",
                        "bare loop of the same rows", bench::Bound::RatioAtMost, 1.10});
  bench::Goals::Record({name + " feeding rate", mbps, 153.5, "MB/s", "the fastest mode's rate",
                        bench::Bound::AtLeast, 614});
}

// From TestDrawControl to the first committed line, against a memset of the canvas bytes.
void BM_TimeToFirstLine(benchmark::State& state, int id) {
  const bool test_draw = id == 25;
  Setup(test_draw ? 4 : 1, test_draw ? 3 : 1);
  static SinkEngine engine;
  static BenchHost host;
  host.settings.test_width_mm = kWidthMm;
  host.settings.selected.fill(true);
  print::SetTestJobEngine(&engine);
  print::SetTestPrintHost(&host);
  const print::TestGeometry g = print::CurrentTestGeometry();
  std::size_t canvas_bytes = 0;
  if (test_draw) {
    const int a = static_cast<int>(g.x * 32 / 25.4) / 16;
    const std::size_t w = static_cast<std::size_t>((16 * a + 100) * g.channels + 350);
    canvas_bytes = (w + 3) / 4 * static_cast<std::size_t>(g.nozzles * g.heads_per_colour) *
                   static_cast<std::size_t>(g.channels);
  } else {
    const std::size_t w = static_cast<std::size_t>(kWidthMm * 600 / 25.4);
    canvas_bytes = (w + 3) / 4 * static_cast<std::size_t>(g.nozzles) * kColours;
  }
  double start_s = 0, memset_s = 0;
  for (auto _ : state) {
    engine.Reset(1);
    const auto t0 = Clock::now();
    print::TestDrawControl(id);
    while (engine.Lines() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    start_s += std::chrono::duration<double>(engine.FirstCommit() - t0).count();
    while (print::TestPrintRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    print::TestDrawControl(0);
    // The canvases' bytes come fresh from the system at every start: so does the reference's.
    const auto t1 = Clock::now();
    std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[canvas_bytes]);
    std::memset(bytes.get(), 0, canvas_bytes);
    benchmark::DoNotOptimize(bytes.get());
    memset_s += std::chrono::duration<double>(Clock::now() - t1).count();
  }
  print::JoinTestPrintThread();
  print::SetTestJobEngine(nullptr);
  print::SetTestPrintHost(nullptr);
  const double n = static_cast<double>(state.iterations());
  state.counters["first_line_ms"] = start_s / n * 1000;
  state.counters["memset_ms"] = memset_s / n * 1000;
  state.counters["canvas_MB"] = static_cast<double>(canvas_bytes) / 1e6;
  bench::Goals::Record({std::string(test_draw ? "Test draw" : "X Alignment Check Forward") +
                            " from TestDrawControl to the first line",
                        start_s / n, memset_s / n, "s", "memset of the canvas bytes",
                        bench::Bound::AtMost, 1.0});
}

}  // namespace

BENCHMARK_CAPTURE(BM_PatternFeeding, full_density, 1319)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(BM_PatternFeeding, vertical_lines, 1320)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK_CAPTURE(BM_TimeToFirstLine, x_alignment_check, 438)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TimeToFirstLine, test_draw, 25)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
PLX_BENCHMARK_MAIN()
