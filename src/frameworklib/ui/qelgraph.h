#pragma once
// QELgraph, the trace graph window: an oscilloscope-like overlay that samples up to eight 32-bit
// values of the running program at a fixed period of 1 to 100 ms and plots their last 700
// samples, sample by sample or against time. Machine units register the values they want to
// watch (AddTrace); an operator page opens the window.
//
// Threads: the sampler runs on a thread of its own, paced by a periodic timer (timerfd); it
// writes the rings and counters, which are atomics the user-interface thread reads for drawing.
// The sampled values belong to other threads and are read with atomic loads. Traces are added on
// the machine control's threads; the table is guarded.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frameworklib/ui/hudwnd.h"

class QELgraph : public HUDwnd {
 public:
  static constexpr int kMaxTraces = 8;
  static constexpr int kRing = 1000;
  static constexpr int kShown = 700;
  static constexpr int kPlotWidth = 720, kPlotHeight = 260;
  static constexpr int kPlotX = 140, kPlotY = 20;

  struct Trace {
    std::string name;
    const std::int32_t* value = nullptr;
    int minimum = 0;
    int maximum = 0;
    int flags = 0;
  };

  QELgraph();
  ~QELgraph() override;

  // Adds a trace (name cut to 31 characters); a null name removes every trace. A name already
  // present, a ninth trace and a range without width (maximum <= minimum) are refused. True when
  // the trace was added.
  bool AddTrace(const char* name, const std::int32_t* value, int minimum, int maximum, int flags);
  std::vector<Trace> Traces() const;

  // Opens at (x, y) with sampling stopped until "RUN"; nothing when open.
  void Open(int x, int y);
  void Close() override;
  void OnSampleTimer() override;
  void DrawBackground(QELdc& dc) override;
  void DrawContent(QELdc& dc) override;
  void OnBodyClick(int flags, int x, int y) override;
  void SelectTab(int index) override;

  bool running() const { return running_.load(); }
  int period() const { return period_ms_.load(); }
  int zoom() const { return zoom_; }
  std::uint64_t samples() const { return counter_.load(std::memory_order_acquire); }
  // The percent value of trace slot at ring position (tests).
  int SampleAt(int slot, int position) const;
  // The y of a percent value in the plot.
  int PlotY(int percent) const {
    return kPlotHeight / 2 - percent * (kPlotHeight * 100 / zoom_) / 200;
  }
  const ui::Bitmap& plot() const { return work_; }

 private:
  struct Slot {
    std::string name;
    const std::int32_t* value = nullptr;
    int minimum = 0, maximum = 0, range = 1;
    bool shown = true;
    int sampling = 0;  // 1 excludes the slot
    std::array<std::atomic<std::int32_t>, kRing> percent{};
    std::array<std::atomic<std::int64_t>, kRing> time_ms{};
    std::array<std::atomic<std::uint8_t>, kRing> tick{};
    std::atomic<std::uint64_t> count{0};
  };

  void SamplerLoop();
  void StopSampler();

  mutable std::mutex mu_;  // guards the trace table's names, pointers and ranges
  std::array<Slot, kMaxTraces> slots_;
  std::atomic<int> count_{0};
  std::atomic<std::uint64_t> counter_{0};
  std::atomic<int> period_ms_{20};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::int64_t last_ms_ = -1;  // sampler thread
  int zoom_ = 100;
  bool time_scaled_ = true, grid_ = false, double_width_ = false;
  int selected_ = -1;
  int cursor_x_ = 0;
  ui::Bitmap background_, work_;
  std::thread sampler_;
};
