/*
 * Records the registered values as percentages of their ranges and draws them as curves over a
 * prepared background. Open starts a thread that calls OnSampleTimer on each tick. While RUN is
 * on, a tick fills one ring position in the sampled slots and then raises the shared sample
 * counter. DrawContent reads that counter first and works back from the newest sample. The mutex
 * keeps names and value pointers steady against AddTrace, while the rings themselves are read
 * without it. Open must come before drawing, because it creates the plot bitmaps.
 */
#include "frameworklib/ui/qelgraph.h"

#include <algorithm>
#include <cstdio>

#include "frameworklib/log.h"
#include "platform/clock.h"
#include "platform/sync.h"

namespace {

constexpr std::size_t kMaxName = 31;
constexpr std::uint32_t kTraceColours[QELgraph::kMaxTraces] = {
    0xFF0000, 0x0000FF, 0x00FF00, 0xFF00FF, 0xFF8000, 0x010101, 0xFFFF00, 0x00FFFF};
// In milliseconds. DrawBackground and SelectTab both map tabs 6 to 11 onto this order, so the
// table and the tab captions must change together.
constexpr int kPeriods[] = {1, 2, 5, 10, 20, 100};
// The percent value that reaches the plot's upper edge, for tabs 2 to 5. With zoom 50, PlotY(50)
// is 130 - 50 * 520 / 200 = 0, the top row.
constexpr int kZooms[] = {100, 50, 25, 12};
constexpr unsigned kGraphRefreshMs = 120;

// The plot bitmaps carry alpha, so a plain colour needs an alpha of 255 to appear opaque.
std::uint32_t Pixel(std::uint32_t rgb) { return 0xFF000000u | rgb; }

}  // namespace

QELgraph::QELgraph() = default;

// Destroying a std::thread that is still joinable ends the program, so the sampler is joined here
// even if Close was never called.
QELgraph::~QELgraph() { StopSampler(); }

bool QELgraph::AddTrace(const char* name, const std::int32_t* value, int minimum, int maximum,
                        int flags) {
  std::lock_guard lock(mu_);
  // Clearing returns false like a refusal. The sampler takes the same lock for each sample, so
  // once this returns it no longer reads the old pointers and their owners may free them.
  if (name == nullptr) {
    for (Slot& s : slots_) {
      s.name.clear();
      s.value = nullptr;
      s.shown = true;
    }
    count_.store(0);
    counter_.store(0);
    return false;
  }
  const std::string trace_name = std::string(name).substr(0, kMaxName);
  const int n = count_.load();
  if (n >= kMaxTraces) return false;
  for (int i = 0; i < n; ++i) {
    // The comparison uses the cut name, so two names that share their first 31 characters count as
    // duplicates.
    if (slots_[static_cast<std::size_t>(i)].name == trace_name) return false;
  }
  if (maximum <= minimum) {
    // The range divides every sample.
    LogPrint(GetLog(), 0, "Graph: trace %s refused, maximum %d not above minimum %d",
             trace_name.c_str(), maximum, minimum);
    return false;
  }
  Slot& s = slots_[static_cast<std::size_t>(n)];
  s.name = trace_name;
  s.value = value;
  s.minimum = minimum;
  s.maximum = maximum;
  s.range = maximum - minimum;
  s.shown = true;
  s.sampling = flags;
  s.count.store(0);
  // Raised last and with release order: DrawContent reads the count with acquire and so finds a
  // completely filled slot.
  count_.store(n + 1, std::memory_order_release);
  return true;
}

std::vector<QELgraph::Trace> QELgraph::Traces() const {
  std::lock_guard lock(mu_);
  std::vector<Trace> out;
  for (int i = 0; i < count_.load(); ++i) {
    const Slot& s = slots_[static_cast<std::size_t>(i)];
    out.push_back({s.name, s.value, s.minimum, s.maximum, s.sampling});
  }
  return out;
}

// The position wraps at the ring size, so 1005 reads entry 5. The slot must be 0 to 7 and the
// position not negative; neither is checked.
int QELgraph::SampleAt(int slot, int position) const {
  return slots_[static_cast<std::size_t>(slot)]
      .percent[static_cast<std::size_t>(position % kRing)]
      .load(std::memory_order_relaxed);
}

void QELgraph::Open(int x, int y) {
  if (IsOpen()) return;
  running_.store(false);
  selected_ = -1;
  SetTitleCentred(false);
  zoom_ = 100;
  background_ = ui::Bitmap(kPlotWidth, kPlotHeight);
  work_ = ui::Bitmap(kPlotWidth, kPlotHeight);
  HUDwnd::Open(x, y, 870, 285, "Graph");
  SetAlpha(255);
  SetRefreshPeriod(kGraphRefreshMs);
  // The stop flag and the last sample time are reset before the thread exists; a stop flag left
  // over from an earlier Close would end the loop at once.
  stop_.store(false);
  last_ms_ = -1;
  sampler_ = std::thread([this] { SamplerLoop(); });
  Paint();
}

// May be called repeatedly: the joinable test makes a second call harmless.
void QELgraph::StopSampler() {
  stop_.store(true);
  if (sampler_.joinable()) sampler_.join();
}

void QELgraph::Close() {
  if (!IsOpen()) return;
  StopSampler();
  // With the bitmaps empty, DrawContent returns at its first test.
  background_ = ui::Bitmap();
  work_ = ui::Bitmap();
  HUDwnd::Close();
}

void QELgraph::SamplerLoop() {
  platform::PeriodicTimer timer;
  int period = period_ms_.load();
  timer.Start(static_cast<std::int64_t>(period) * 1000);
  while (!stop_.load()) {
    // A wait that ends without a tick goes round the loop, so the stop flag is still noticed.
    if (!timer.Wait(100)) continue;
    if (stop_.load()) break;
    OnSampleTimer();
    // A new period takes effect only after the next tick of the old one. The timer gets
    // microseconds, so 20 ms becomes 20000.
    if (const int now = period_ms_.load(); now != period) {
      period = now;
      timer.Start(static_cast<std::int64_t>(period) * 1000);
    }
  }
}

void QELgraph::OnSampleTimer() {
  // The counter stands still while stopped, which freezes the plot at its last samples.
  if (!running_.load()) return;
  // The traces point into the machine's devices: a clear before they are released must not
  // leave this sample reading one.
  std::lock_guard lock(mu_);
  const std::int64_t now = platform::PerfCounter() * 1000 / platform::kPerfCounterFrequency;
  const std::uint64_t counter = counter_.load(std::memory_order_relaxed);
  const std::size_t position = static_cast<std::size_t>(counter % kRing);
  const int period = std::max(period_ms_.load(), 1);
  const int n = count_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    Slot& s = slots_[static_cast<std::size_t>(i)];
    if (s.sampling == 1 || s.value == nullptr) continue;
    const std::int32_t raw = std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(s.value))
                                 .load(std::memory_order_relaxed);
    // Computed as a double and truncated: with range -100 to 100, a raw 50 gives 150 / 200 * 100 =
    // 75. Values outside the range are not clamped and give less than 0 or more than 100.
    const int percent = static_cast<int>(static_cast<double>(raw - s.minimum) / s.range * 100);
    s.percent[position].store(percent, std::memory_order_relaxed);
    s.time_ms[position].store(now, std::memory_order_relaxed);
    // Marks one sample per nominal second: at 20 ms every 50th, at 100 ms every 10th. It counts
    // samples and does not look at the clock.
    s.tick[position].store(
        counter % static_cast<std::uint64_t>(std::max(1000 / period, 1)) == 0 ? 1 : 0,
        std::memory_order_relaxed);
    s.count.fetch_add(1, std::memory_order_relaxed);
  }
  // Mark 2 replaces a second mark when more than two periods have passed since the last sample, at
  // 20 ms more than 40 ms. A pause by RUN counts too; the first sample after Open does not.
  if (last_ms_ >= 0 && now - last_ms_ > 2 * period && n > 0) {
    slots_[0].tick[position].store(2, std::memory_order_relaxed);
  }
  last_ms_ = now;
  // Published after the ring entries, so a reader that acquires this count sees every sample below
  // it.
  counter_.store(counter + 1, std::memory_order_release);
}

void QELgraph::DrawBackground(QELdc& dc) {
  // One flag for each caption below, in the indexes SelectTab uses. LOG at index 0 is never shown
  // active.
  std::vector<bool> active(15, false);
  active[1] = running_.load();
  for (int i = 0; i < 4; ++i) active[static_cast<std::size_t>(2 + i)] = zoom_ == kZooms[i];
  for (int i = 0; i < 6; ++i)
    active[static_cast<std::size_t>(6 + i)] = period_ms_.load() == kPeriods[i];
  active[12] = time_scaled_;
  active[13] = grid_;
  active[14] = double_width_;
  DrawTabs(dc,
           {"LOG", "RUN", "x1", "x2", "x4", "x8", "1ms", "2ms", "5ms", "10ms", "20ms", "100ms",
            "T/S", "Grid", "Zx2"},
           active);
  std::lock_guard lock(mu_);
  for (int i = 0; i < count_.load(); ++i) {
    const Slot& s = slots_[static_cast<std::size_t>(i)];
    const int y = 22 + 14 * i;
    if (selected_ == i) FillRect(19, y, 70, 10, 0xC89B20);
    Text(dc, s.name.c_str(), 20, y - 2, 115, y + 12, DT_LEFT, kWhite);
    FillRect(5, y, 10, 10, s.shown ? kTraceColours[i] : 0x373737);
  }
  DrawPlotScale(background_, kPlotWidth, kPlotHeight, zoom_);
}

void QELgraph::DrawContent(QELdc& dc) {
  if (work_.empty()) return;
  const int n = count_.load(std::memory_order_acquire);
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      const Slot& s = slots_[static_cast<std::size_t>(i)];
      // The count was read before the lock, so the table may have been cleared since; cleared
      // slots have a null value and are skipped.
      if (s.value == nullptr) continue;
      char text[24];
      std::snprintf(text, sizeof text, "     %d",
                    std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(s.value)).load());
      FillRect(55, 20 + 14 * i, 75, 14, kGrey);
      Text(dc, text, 55, 20 + 14 * i, 130, 34 + 14 * i, DT_RIGHT, kWhite);
    }
  }
  // Each frame starts from a fresh copy of the scale, which erases the previous curves.
  work_ = background_;
  const std::uint64_t counter = counter_.load(std::memory_order_acquire);
  const int period = std::max(period_ms_.load(), 1);
  const auto ring = [&](std::uint64_t k) { return static_cast<std::size_t>(k % kRing); };
  if (!time_scaled_) {
    // With fewer than 700 samples the curve fills from the right: 100 samples start at column 600.
    const int first =
        counter < static_cast<std::uint64_t>(kShown) ? kShown - static_cast<int>(counter) : 0;
    for (int i = first; i < kShown; ++i) {
      // Column 699 is the newest sample: with counter 1234 the sum is 3233, entry 233, the same as
      // sample 1233.
      const std::size_t at = ring(counter + kRing * 2 + i - kShown);
      if (n > 0 && slots_[0].tick[at].load(std::memory_order_relaxed) == 1) {
        Line(work_, i + 20, 0, i + 20, kPlotHeight - 1, Pixel(kGrey));
      }
    }
    for (int t = 0; t < n; ++t) {
      const Slot& s = slots_[static_cast<std::size_t>(t)];
      if (!s.shown) continue;
      int px = -1, py = 0;
      for (int i = first; i < kShown; ++i) {
        const int y = PlotY(
            s.percent[ring(counter + kRing * 2 + i - kShown)].load(std::memory_order_relaxed));
        if (px >= 0) Line(work_, px, py, i + 20, y, Pixel(kTraceColours[t]));
        px = i + 20, py = y;
      }
    }
  } else if (counter >= 2) {
    const std::size_t newest = ring(counter - 1);
    const std::int64_t t0 = n > 0 ? slots_[0].time_ms[newest].load(std::memory_order_relaxed) : 0;
    const int scale_x = double_width_ ? 2 : 1;
    // Pixels per second: 50 at 20 ms, or 100 with double width.
    const int second_px = 1000 / period * scale_x;
    // Starts at the last whole second before the newest sample. If that sample is 400 ms into its
    // second at 20 ms, the line is at 720 - 20 = 700, and the others follow to the left.
    for (int x = kPlotWidth - static_cast<int>(t0 % 1000) / period * scale_x; x > 20;
         x -= second_px) {
      Line(work_, x, 0, x, kPlotHeight - 1, Pixel(kGrey));
      if (x - second_px / 2 > 20)
        Line(work_, x - second_px / 2, 0, x - second_px / 2, kPlotHeight - 1, Pixel(0x6E6E6E));
      // At 100 ms a tenth of a second is only one or two pixels, so the fine grid would fill the
      // plot.
      if (grid_ && period < 100) {
        for (int k = 1; k < 10; ++k) {
          const int gx = x - second_px * k / 10;
          if (gx > 20) Line(work_, gx, 0, gx, kPlotHeight - 1, Pixel(0x707070));
        }
      }
    }
    const std::uint64_t depth = std::min<std::uint64_t>(counter, kRing);
    for (int t = 0; t < n; ++t) {
      const Slot& s = slots_[static_cast<std::size_t>(t)];
      if (!s.shown) continue;
      int px = -1, py = 0;
      for (std::uint64_t k = 0; k < depth; ++k) {
        // Walks from the newest sample to the oldest and stops at the left margin, since x only
        // shrinks with age.
        const std::size_t at = ring(counter - 1 - k);
        const std::int64_t age = t0 - s.time_ms[at].load(std::memory_order_relaxed);
        const int x = kPlotWidth - static_cast<int>(age / period) * scale_x;
        if (x <= 20) break;
        const int y = PlotY(s.percent[at].load(std::memory_order_relaxed));
        if (t == 0 && slots_[0].tick[at].load(std::memory_order_relaxed) == 2 && px >= 0 &&
            px - x > 1) {
          for (int gx = x + 1; gx < px; ++gx)
            Line(work_, gx, 2, gx, kPlotHeight - 3, Pixel(0x161616));
        }
        if (px >= 0) Line(work_, px, py, x, y, Pixel(kTraceColours[t]));
        px = x, py = y;
      }
    }
  }
  if (!running_.load() && selected_ >= 0 && !time_scaled_) {
    const int i = std::clamp(cursor_x_ - kPlotX - 20, 0, kShown - 1);
    const Slot& s = slots_[static_cast<std::size_t>(selected_)];
    // The cursor may stand left of the first sample; adding two ring lengths keeps the index from
    // going below zero. The value is rebuilt from whole percents, so with a range of 4000 it moves
    // in steps of 40.
    const int percent =
        s.percent[ring(counter + kRing * 2 + i - kShown)].load(std::memory_order_relaxed);
    char text[24];
    std::snprintf(text, sizeof text, "%d", s.minimum + percent * s.range / 100);
    QELdc plot(&work_);
    Text(plot, text, 30, kPlotHeight - 14, 80, kPlotHeight - 2, DT_LEFT, 0xDCDCDC);
    Line(work_, cursor_x_ - kPlotX, 0, cursor_x_ - kPlotX, kPlotHeight - 1, Pixel(0xD48080));
  }
  DrawPlot(dc, work_, kPlotX, kPlotY);
}

void QELgraph::OnBodyClick(int, int x, int y) {
  const int row = (y - kBodyTop) / kRowHeight;
  cursor_x_ = x;
  const int n = count_.load();
  // The left strip shows or hides a trace and the name area selects or deselects it. A click there
  // outside the eight rows toggles sampling, and a click elsewhere only moves the cursor.
  if (x < 16 || (x >= 21 && x <= 129)) {
    if (row >= 0 && row < kMaxTraces) {
      if (row < n) {
        if (x < 16) {
          std::lock_guard lock(mu_);
          slots_[static_cast<std::size_t>(row)].shown =
              !slots_[static_cast<std::size_t>(row)].shown;
        } else {
          selected_ = selected_ == row ? -1 : row;
        }
      }
    } else {
      running_.store(!running_.load());
    }
    Paint();
  }
}

void QELgraph::SelectTab(int index) {
  if (index == 1) running_.store(!running_.load());
  if (index >= 2 && index <= 5) zoom_ = kZooms[index - 2];
  if (index >= 6 && index <= 11) period_ms_.store(kPeriods[index - 6]);
  if (index == 12) time_scaled_ = !time_scaled_;
  if (index == 13) grid_ = !grid_;
  if (index == 14) double_width_ = !double_width_;
  Paint();
}
